#include "core/shared_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nalto {
namespace {

using namespace std::chrono_literals;

// A build that returns its run's number and, while `hold` is set, waits
// until it is released: callers asking meanwhile find a run under way.
struct HeldBuild {
  std::atomic<int> runs{0};
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::shared_ptr<const int> operator()() {
    const int n = ++runs;
    ++started;
    if (n == 1) released.wait();
    return std::make_shared<const int>(n);
  }
};

void wait_for(const std::atomic<int>& counter, int value) {
  while (counter.load() < value) std::this_thread::sleep_for(1ms);
}

// Callers that come while a run is under way share the next run, never the
// one under way, and one run serves them all.
TEST(SharedRuns, CallersDuringARunShareTheNextOne) {
  SharedRuns<int> runs;
  HeldBuild build;
  auto first = std::async(std::launch::async, [&] { return *runs.get("list", [&] { return build(); }); });
  wait_for(build.started, 1);
  std::vector<std::future<int>> later;
  for (int i = 0; i < 6; ++i)
    later.push_back(std::async(std::launch::async, [&] { return *runs.get("list", [&] { return build(); }); }));
  std::this_thread::sleep_for(50ms);  // let them queue behind the held run
  build.release.set_value();
  EXPECT_EQ(first.get(), 1);
  for (auto& f : later) EXPECT_GE(f.get(), 2);
  // The six waited together; one that arrived after the second run began
  // would take a third.
  EXPECT_LE(build.runs.load(), 3);
  // Once nobody waits, a new caller starts a run of its own.
  const int runs_before = build.runs.load();
  EXPECT_EQ(*runs.get("list", [&] { return build(); }), runs_before + 1);
}

TEST(SharedRuns, EveryWaiterOfAFailedRunGetsItsErrorAndTheNextRunStartsAfresh) {
  SharedRuns<int> runs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  auto failing = [&]() -> std::shared_ptr<const int> {
    ++started;
    released.wait();
    throw std::runtime_error("unreadable");
  };
  auto holder = std::async(std::launch::async, [&] { return runs.get("list", failing); });
  wait_for(started, 1);
  std::vector<std::future<std::shared_ptr<const int>>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(std::async(std::launch::async, [&] { return runs.get("list", failing); }));
  std::this_thread::sleep_for(50ms);
  release.set_value();
  EXPECT_THROW(holder.get(), std::runtime_error);
  for (auto& w : waiters) EXPECT_THROW(w.get(), std::runtime_error);
  EXPECT_EQ(*runs.get("list", [] { return std::make_shared<const int>(7); }), 7);
}

// Runs of different keys (two vaults) do not wait for each other.
TEST(SharedRuns, KeysRunIndependently) {
  SharedRuns<int> runs;
  HeldBuild held;
  auto blocked = std::async(std::launch::async, [&] { return *runs.get("a", [&] { return held(); }); });
  wait_for(held.started, 1);
  EXPECT_EQ(*runs.get("b", [] { return std::make_shared<const int>(42); }), 42);
  held.release.set_value();
  EXPECT_EQ(blocked.get(), 1);
}

}  // namespace
}  // namespace nalto
