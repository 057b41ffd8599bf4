// Reading a file in one open and read, with the read itself telling whether
// there is a regular file.
#include "core/fs_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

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
    EXPECT_EQ(read_regular_file(tmp / c.path), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace nalto
