// Answers kept between requests: every change another program can make to a
// file an answer was read from must drop the answer.
#include "core/stamped_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/beneath.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Ten seconds on: every file written by the test has settled by then.
int64_t later() { return wall_clock_ns() + 10'000'000'000; }

// Sets a file's times back to what `before` had (a foreign tool restoring
// the modification time after a same-size edit).
void restore_times(const fs::path& p, const struct stat& before) {
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct Folder {
  TempDir tmp;
  fs::path root = tmp / "wf";
  Folder() {
    write_text(root / "workflow.md", "index\n");
    for (const char* name : {"a", "b", "c", "d"}) write_text(root / "stages" / (std::string(name) + ".md"), "stage\n");
  }
  // Reads the folder's files as a loader does, stamping each.
  FileStamps read_all() const {
    FileStamps reads;
    EXPECT_TRUE(read_file_beneath(root, root / "workflow.md", &reads));
    for (const char* name : {"a", "b", "c", "d"}) {
      EXPECT_TRUE(read_file_beneath(root, root / "stages" / (std::string(name) + ".md"), &reads));
    }
    return reads;
  }
};

TEST(StampedCacheTest, EveryKindOfForeignChangeDropsTheKeptAnswer) {
  struct Case {
    const char* what;
    const char* file;  // one file the change touches
    std::function<void(const fs::path& root)> change;
  };
  const Case cases[] = {
      {"same-size edit with its modification time put back", "stages/b.md",
       [](const fs::path& root) {
         const fs::path p = root / "stages/b.md";
         struct stat before;
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         write_text(p, "STAGE\n");
         restore_times(p, before);
       }},
      {"longer edit", "workflow.md", [](const fs::path& root) { write_text(root / "workflow.md", "index, edited\n"); }},
      {"replaced by a rename (a sync client's or editor's save)", "stages/c.md",
       [](const fs::path& root) {
         write_text(root / "stages/.c.tmp", "stage\n");
         fs::rename(root / "stages/.c.tmp", root / "stages/c.md");
       }},
      {"replaced by a link to a file of the same content", "stages/d.md",
       [](const fs::path& root) {
         write_text(root / "copy.md", "stage\n");
         fs::remove(root / "stages/d.md");
         fs::create_symlink("../copy.md", root / "stages/d.md");
       }},
      {"removed", "stages/a.md", [](const fs::path& root) { fs::remove(root / "stages/a.md"); }},
      {"made read-only", "workflow.md", [](const fs::path& root) { fs::permissions(root / "workflow.md", fs::perms::owner_read); }},
      {"folder replaced by a copy", "stages/a.md",
       [](const fs::path& root) {
         fs::copy(root, root.parent_path() / "copy", fs::copy_options::recursive);
         fs::remove_all(root);
         fs::rename(root.parent_path() / "copy", root);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    StampedCache<std::string> cache(1 << 20);
    const std::string answer = "answer";
    // The whole folder (looked at from a handle on it), and the changed
    // file alone (looked at by its path).
    cache.put("wf", folder.read_all(), answer, 6, later());
    FileStamps one;
    ASSERT_TRUE(read_file_beneath(folder.root, folder.root / c.file, &one));
    cache.put("one", one, answer, 6, later());
    for (const char* key : {"wf", "one"}) {
      ASSERT_NE(cache.find(key), nullptr) << key;
      ASSERT_EQ(*cache.find(key), "answer") << key << " found again while nothing changed";
    }
    c.change(folder.root);
    EXPECT_EQ(cache.find("wf"), nullptr);
    EXPECT_EQ(cache.find("one"), nullptr);
    EXPECT_EQ(cache.bytes(), 0u) << "the stale answers are let go";
  }
}

TEST(StampedCacheTest, KeepsNothingItCouldNotCheck) {
  Folder folder;
  StampedCache<std::string> cache(1 << 20);
  const std::string value = "answer";
  // Written just now: a second write within the same tick of the file
  // clock could leave every stamp as it is.
  // Each is handed back all the same, unkept.
  EXPECT_EQ(*cache.put("fresh", folder.read_all(), value, 6), "answer");
  EXPECT_EQ(cache.find("fresh"), nullptr);
  // Made from no file (from the clock, say).
  cache.put("timeless", {}, value, 6, later());
  EXPECT_EQ(cache.find("timeless"), nullptr);
  // Larger than the whole cache.
  EXPECT_EQ(*cache.put("huge", folder.read_all(), value, 2 << 20, later()), "answer");
  EXPECT_EQ(cache.find("huge"), nullptr);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(StampedCacheTest, LeastRecentlyUsedAnswersGoFirstBeyondTheLimit) {
  Folder folder;
  const FileStamps reads = folder.read_all();
  StampedCache<std::string> cache(10'000);
  const std::string value = "answer";
  cache.put("a", reads, value, 3000, later());
  cache.put("b", reads, value, 3000, later());
  ASSERT_NE(cache.find("a"), nullptr);  // "a" is now the more recent
  cache.put("c", reads, value, 3000, later());
  EXPECT_NE(cache.find("a"), nullptr);
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_NE(cache.find("c"), nullptr);
  EXPECT_LE(cache.bytes(), 10'000u);
}

}  // namespace
}  // namespace nalto
