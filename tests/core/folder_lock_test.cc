#include "core/folder_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "core/fs_util.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

// Two locks of one folder in one process exclude each other (they are two
// opens of it), and nothing is added to the folder.
TEST(FolderLock, LocksOfOneFolderTakeTurnsWithinOneProcess) {
  TempDir tmp;
  const fs::path folder = tmp / "workflows/spec";
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const FolderLock lock = FolderLock::acquire_creating(folder);
        const int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(1ms);
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(fs::is_empty(folder));
}

// A waiter whose folder is removed by the holder gets nothing (it never
// locks a folder that no longer has its name); acquire_creating makes the
// folder again and locks the new one.
TEST(FolderLock, AWaiterNeverHoldsAFolderRemovedMeanwhile) {
  TempDir tmp;
  const fs::path folder = tmp / "spec";
  for (const bool creating : {false, true}) {
    SCOPED_TRACE(creating);
    fs::create_directories(folder);
    std::optional<FolderLock> held = FolderLock::acquire(folder);
    ASSERT_TRUE(held);
    auto waiter = std::async(std::launch::async, [&] {
      if (creating) return std::optional<FolderLock>(FolderLock::acquire_creating(folder));
      return FolderLock::acquire(folder);
    });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    fs::remove(folder);
    held.reset();
    const std::optional<FolderLock> got = waiter.get();
    EXPECT_EQ(got.has_value(), creating);
    EXPECT_EQ(fs::is_directory(folder), creating);
  }
  EXPECT_FALSE(FolderLock::acquire(tmp / "missing"));
  write_text(tmp / "file", "x");
  EXPECT_FALSE(FolderLock::acquire(tmp / "file"));
}

}  // namespace
}  // namespace nalto
