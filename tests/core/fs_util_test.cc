// Reading a file in one open and read, with the read itself telling whether
// there is a regular file.
#include "core/fs_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace nalto {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(ReadRegularFile, ReadsFilesWholeAndAnswersNothingForWhatIsNoFile) {
  TempDir tmp;
  const std::string large(200'000, 'x');  // more than any one buffer of the old reader
  write_text(tmp / "small.md", "---\nname: A\n---\nbody\n");
  write_text(tmp / "large.md", large);
  write_text(tmp / "empty.md", "");
  fs::create_directories(tmp / "folder");
  fs::create_symlink(tmp / "small.md", tmp / "link.md");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"small.md", "---\nname: A\n---\nbody\n"},
      {"large.md", large},
      {"empty.md", ""},
      {"link.md", "---\nname: A\n---\nbody\n"},
      {"missing.md", std::nullopt},
      {"missing/index.md", std::nullopt},
      {"small.md/index.md", std::nullopt},  // a file where a folder should be
      {"folder", std::nullopt},
      {"pipe", std::nullopt},  // never waited on for a writer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::read_regular_file(tmp / c.path), c.expected) << c.path;
  }
}

// Ids for permission prompts came from a seeded engine; they now come from
// the operating system. The format stays: lower-case hex, as many digits as
// asked for, odd counts included.
// Writers of one file each write their own hidden temporary: none renames
// away or overwrites another's, the file is always one writer's whole
// text, and nothing is left beside it. A name near the longest allowed
// still gets a temporary.
TEST(AtomicWrite, WritersOfOneFileNeverMeetAndLeaveNothingBehind) {
  for (const std::string& name : {std::string("workflow.md"), std::string(250, 'n') + ".md"}) {
    SCOPED_TRACE(name.size());
    TempDir tmp;
    const fs::path target = tmp / name;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 50; ++i) {
          try {
            atomic_write(target, "writer " + std::to_string(w) + "\n");
          } catch (const std::exception&) {
            ++failures;
          }
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(read_file(target).rfind("writer ", 0), 0u);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(tmp.path())) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{name});
  }
}

TEST(RandomHex, IdsFromTheOperatingSystemKeepTheirFormat) {
  std::set<std::string> seen;
  for (size_t digits : {1u, 7u, 16u, 32u, 33u}) {
    for (int i = 0; i < 50; ++i) {
      const std::string id = random_hex(digits);
      ASSERT_EQ(id.size(), digits);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      if (digits >= 16) {
        EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
      }
    }
  }
  // Every digit value turns up in both the high and the low half of a byte.
  std::set<char> even, odd;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_hex(2);
    even.insert(id[0]);
    odd.insert(id[1]);
  }
  EXPECT_EQ(even.size(), 16u);
  EXPECT_EQ(odd.size(), 16u);
}

// Appending through a stream reported whatever errno held afterwards; the
// failure must name the call that failed and its own error.
TEST(AppendFile, FailureReportsTheFailingCallsOwnError) {
  TempDir tmp;
  detail::append_file(tmp / "notes.md", "one\n");
  detail::append_file(tmp / "notes.md", "two\n");
  EXPECT_EQ(testing::read_text(tmp / "notes.md"), "one\ntwo\n");

  const struct {
    fs::path path;
    int expected;
  } cases[] = {
      {tmp.path(), EISDIR},
      {tmp / "missing-folder/notes.md", ENOENT},
      {tmp / "notes.md/inside", ENOTDIR},
  };
  for (const auto& c : cases) {
    errno = 0;
    try {
      detail::append_file(c.path, "x");
      ADD_FAILURE() << "no failure for " << c.path;
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code().value(), c.expected) << c.path << ": " << e.what();
      EXPECT_EQ(e.path1(), c.path);
      EXPECT_NE(std::string(e.what()).find("open"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace nalto
