// The containment rule every vault path goes through, and the helpers that
// open, read, append, replace and remove through it.
#include "core/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/fs_util.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// <tmp>/vault is the root; <tmp>/outside holds what links must not reach.
struct Tree {
  TempDir tmp;
  fs::path root = tmp / "vault";
  fs::path outside = tmp / "outside";
  Tree() {
    write_text(root / "projects/a/notes.md", "inside\n");
    write_text(root / "shared/x.md", "shared\n");
    write_text(outside / "secret.md", "secret\n");
    fs::create_directories(outside / "dir");
    fs::create_symlink(root / "shared/x.md", root / "projects/a/abs-inside.md");
    fs::create_symlink("../../shared/x.md", root / "projects/a/rel-inside.md");
    fs::create_symlink(outside / "secret.md", root / "projects/a/abs-out.md");
    fs::create_symlink("../../../outside/secret.md", root / "projects/a/rel-out.md");
    fs::create_symlink("abs-out.md", root / "projects/a/chain-out.md");
    fs::create_symlink("rel-inside.md", root / "projects/a/chain-in.md");
    fs::create_symlink(outside / "dir", root / "projects/a/dir-out");
    fs::create_symlink(outside / "nothing.md", root / "projects/a/dangling-out.md");
    fs::create_symlink("missing.md", root / "projects/a/dangling-in.md");
    fs::create_symlink("loop2", root / "projects/a/loop1");
    fs::create_symlink("loop1", root / "projects/a/loop2");
    fs::create_symlink(root, tmp / "vault-link");
  }
};

TEST(ResolveBeneath, TellsInsideOutsideAndMissingForEveryKindOfPath) {
  Tree t;
  const fs::path a = t.root / "projects/a";
  const fs::path canon_root = fs::canonical(t.root);
  struct Case {
    fs::path path;
    Leaf leaf;
    Containment expected;
    fs::path resolved;  // relative to the root; checked when inside
  };
  const Case cases[] = {
      {a / "notes.md", Leaf::kMustExist, Containment::kInside, "projects/a/notes.md"},
      {"projects/a/notes.md", Leaf::kMustExist, Containment::kInside, "projects/a/notes.md"},  // relative to the root
      {t.root, Leaf::kMustExist, Containment::kInside, ""},                                    // the root itself
      {a / "abs-inside.md", Leaf::kMustExist, Containment::kInside, "shared/x.md"},
      {a / "rel-inside.md", Leaf::kMustExist, Containment::kInside, "shared/x.md"},
      {a / "chain-in.md", Leaf::kMustExist, Containment::kInside, "shared/x.md"},
      {a / "abs-out.md", Leaf::kMustExist, Containment::kOutside, {}},
      {a / "rel-out.md", Leaf::kMustExist, Containment::kOutside, {}},
      {a / "chain-out.md", Leaf::kMustExist, Containment::kOutside, {}},
      {a / "dir-out", Leaf::kMustExist, Containment::kOutside, {}},
      {a / "dir-out/new.md", Leaf::kMayBeMissing, Containment::kOutside, {}},  // creation below a link out
      {a / "../../../outside/secret.md", Leaf::kMustExist, Containment::kOutside, {}},
      {a / "dangling-out.md", Leaf::kMustExist, Containment::kMissing, {}},
      {a / "dangling-out.md", Leaf::kMayBeMissing, Containment::kOutside, {}},  // would create outside
      {a / "dangling-in.md", Leaf::kMayBeMissing, Containment::kInside, "projects/a/missing.md"},
      {a / "new.md", Leaf::kMustExist, Containment::kMissing, {}},
      {a / "new.md", Leaf::kMayBeMissing, Containment::kInside, "projects/a/new.md"},  // leaf for creation
      {a / "new/deeper/file.md", Leaf::kMayBeMissing, Containment::kInside, "projects/a/new/deeper/file.md"},
      {a / "new/../../../../outside/x.md", Leaf::kMayBeMissing, Containment::kOutside, {}},
      // ".." after a missing element goes back up, and the link after it is
      // still resolved.
      {a / "new/../abs-out.md", Leaf::kMayBeMissing, Containment::kOutside, {}},
      {a / "new/../rel-inside.md", Leaf::kMayBeMissing, Containment::kInside, "shared/x.md"},
      {a / "notes.md/child", Leaf::kMayBeMissing, Containment::kMissing, {}},  // a file where a folder should be
      {a / "loop1", Leaf::kMustExist, Containment::kMissing, {}},
      {a / std::string(300, 'x'), Leaf::kMustExist, Containment::kMissing, {}},
      {a / std::string(300, 'x'), Leaf::kMayBeMissing, Containment::kMissing, {}},
      {t.tmp / "vault-link/projects/a/notes.md", Leaf::kMustExist, Containment::kInside, "projects/a/notes.md"},
  };
  // Below a root given as it was resolved before (through a link to it,
  // here), the answers are the same.
  const Resolved root = resolve_beneath(t.tmp / "vault-link", t.tmp / "vault-link", Leaf::kMustExist);
  ASSERT_EQ(root.status, Containment::kInside);
  for (const Case& c : cases) {
    for (const Resolved& r : {resolve_beneath(t.root, c.path, c.leaf), resolve_beneath(root, c.path, c.leaf)}) {
      EXPECT_EQ(r.status, c.expected) << c.path;
      if (c.expected == Containment::kInside) {
        EXPECT_EQ(r.path, c.resolved.empty() ? canon_root : canon_root / c.resolved) << c.path;
      }
    }
  }
  EXPECT_EQ(resolve_beneath(Resolved{}, a / "notes.md", Leaf::kMustExist).status, Containment::kMissing)
      << "below a root that did not resolve";
  // A root reached through a link works the same.
  EXPECT_EQ(resolve_beneath(t.tmp / "vault-link", a / "rel-out.md", Leaf::kMustExist).status, Containment::kOutside);
  // A root that does not exist yet is taken as written.
  EXPECT_EQ(resolve_beneath(t.tmp / "no-such-root", a / "notes.md", Leaf::kMustExist).status, Containment::kOutside);
  EXPECT_EQ(resolve_beneath(t.tmp / "no-such-root", t.tmp / "no-such-root/x/y.md", Leaf::kMayBeMissing).status,
            Containment::kInside);
}

TEST(OpenBeneath, ReadsInsideLinksAndRefusesLinksOut) {
  Tree t;
  const fs::path a = t.root / "projects/a";
  EXPECT_EQ(read_file_beneath(t.root, a / "notes.md"), "inside\n");
  EXPECT_EQ(read_file_beneath(t.root, a / "rel-inside.md"), "shared\n");
  EXPECT_EQ(read_file_beneath(t.root, a / "abs-inside.md"), "shared\n");
  EXPECT_EQ(read_file_beneath(t.root, a / "missing.md"), std::nullopt);
  for (const char* name : {"abs-out.md", "rel-out.md", "chain-out.md"}) {
    EXPECT_THROW(read_file_beneath(t.root, a / name), OutsideRootError) << name;
    EXPECT_THROW(append_file_beneath(t.root, a / name, "x"), OutsideRootError) << name;
  }
  EXPECT_THROW(append_file_beneath(t.root, a / "dangling-out.md", "x"), OutsideRootError);
  EXPECT_FALSE(fs::exists(t.outside / "nothing.md"));
  EXPECT_EQ(read_text(t.outside / "secret.md"), "secret\n");
  // Bounded by the project folder, a link to elsewhere in the vault is out.
  EXPECT_THROW(read_file_beneath(a, a / "rel-inside.md"), OutsideRootError);
}

// A link swapped in while files are being read must never be followed: a
// writer flips notes.md between a file and a link out while a reader reads
// it through the containment helpers.
TEST(OpenBeneath, ALinkSwappedInMeanwhileIsNeverFollowed) {
  Tree t;
  const fs::path a = t.root / "projects/a";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      fs::remove(a / "flip.tmp", ec);
      if (i % 2) {
        fs::create_symlink(t.outside / "secret.md", a / "flip.tmp", ec);
      } else {
        write_text(a / "flip.tmp", "inside\n");
      }
      fs::rename(a / "flip.tmp", a / "notes.md", ec);
    }
  });
  int read_inside = 0;
  for (int i = 0; i < 3000; ++i) {
    try {
      const std::optional<std::string> text = read_file_beneath(t.root, a / "notes.md");
      ASSERT_NE(text, std::optional<std::string>("secret\n"));
      if (text) ++read_inside;
    } catch (const OutsideRootError&) {
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(read_inside, 0);
}

TEST(AppendBeneath, PipesAreRefusedAtOnceAndNeverWaitedOn) {
  Tree t;
  const fs::path pipe = t.root / "projects/a/pipe.md";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] {
    EXPECT_EQ(read_file_beneath(t.root, pipe), std::nullopt);
    EXPECT_THROW(append_file_beneath(t.root, pipe, "x"), NotRegularFileError);
    EXPECT_THROW(last_byte_beneath(t.root, pipe), NotRegularFileError);
  });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Unblock the stuck open so the test can end, then fail.
    const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ADD_FAILURE() << "a pipe in the vault blocked";
    done.wait();
    ::close(fd);
  }
}

TEST(AtomicWriteBeneath, ReplacesALinkInsteadOfWritingThroughIt) {
  Tree t;
  const fs::path a = t.root / "projects/a";
  atomic_write_beneath(t.root, a / "abs-out.md", "mine\n");
  EXPECT_EQ(read_text(t.outside / "secret.md"), "secret\n");
  EXPECT_FALSE(fs::is_symlink(a / "abs-out.md"));
  EXPECT_EQ(read_text(a / "abs-out.md"), "mine\n");
  // Through a folder that links out, nothing is written.
  EXPECT_THROW(atomic_write_beneath(t.root, a / "dir-out/new.md", "x"), OutsideRootError);
  EXPECT_TRUE(fs::is_empty(t.outside / "dir"));
  // No temporary is left beside the file.
  for (const auto& e : fs::directory_iterator(a)) EXPECT_FALSE(is_own_temporary(e.path().filename().string()));
}

TEST(RemoveAllBeneath, RemovesOnlyWhatIsInside) {
  Tree t;
  const fs::path a = t.root / "projects/a";
  write_text(t.outside / "dir/keep.md", "keep\n");
  // A folder below a link out is refused; the link itself may go.
  EXPECT_THROW(detail::remove_all_beneath(t.root, a / "dir-out/keep.md"), OutsideRootError);
  EXPECT_TRUE(fs::exists(t.outside / "dir/keep.md"));
  detail::remove_all_beneath(t.root, a / "dir-out");
  EXPECT_FALSE(fs::exists(fs::symlink_status(a / "dir-out")));
  EXPECT_TRUE(fs::exists(t.outside / "dir/keep.md"));
  detail::remove_all_beneath(t.root, a / "gone");  // nothing there: nothing happens
  EXPECT_THROW(detail::remove_all_beneath(t.root, t.root), OutsideRootError);
}

TEST(OwnTemporaries, OnlyTheOneHiddenFormIsOurs) {
  const std::string name = temporary_name("comments.md");
  EXPECT_TRUE(name.starts_with(".comments.md.nalto-")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  EXPECT_TRUE(is_own_temporary(name)) << name;
  EXPECT_LE(temporary_name(std::string(255, 'x')).size(), 255u);
  EXPECT_TRUE(is_own_temporary(temporary_name(std::string(255, 'x'))));
  struct Case {
    const char* name;
    bool ours;
  };
  const Case cases[] = {
      {".comments.md.nalto-0a1b2c3d.tmp", true},
      {".x.nalto-deadbeef.tmp", true},
      // Names users give their files, and what earlier releases wrote: a
      // file we cannot tell from the user's is the user's.
      {"comments.md.0a1b2c3d.tmp", false},
      {".comments.md.0a1b2c3d.tmp", false},
      {"backup.20250101.tmp", false},
      {".notes.md.tmp", false},
      {"x.deadbeef.tmp", false},
      {"report.12345678.tmp", false},
      {"notes.md.deadbeef.tmp", false},
      {"comments.md.nalto-0a1b2c3d.tmp", false},
      {".comments.md.nalto-0A1B2C3D.tmp", false},
      {".comments.md.nalto-0a1b2c3.tmp", false},
      {".nalto-0a1b2c3d.tmp", false},
      {"..nalto-0a1b2c3d.tmp", false},
      {"notes.tmp", false},
      {"report.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_temporary(c.name), c.ours) << c.name;
}

TEST(OwnTemporaries, TheSweepRemovesOnlyOursAndOnlyWhenOlderThanItsLimit) {
  TempDir tmp;
  const auto now = std::chrono::system_clock::now();
  const auto file_now = fs::file_time_type::clock::now();
  const auto limit = now - std::chrono::minutes(1);
  // Each file, how long ago it was last written, whether the sweep removes it.
  struct Case {
    const char* name;
    std::chrono::minutes age;
    bool removed;
  };
  const Case cases[] = {
      {".comments.md.nalto-0a1b2c3d.tmp", std::chrono::minutes(10), true},
      {".notes.md.nalto-12345678.tmp", std::chrono::minutes(0), false},  // being written now
      {"backup.20250101.tmp", std::chrono::minutes(10), false},
      {".notes.md.tmp", std::chrono::minutes(10), false},
      {"x.deadbeef.tmp", std::chrono::minutes(10), false},
      {"report.12345678.tmp", std::chrono::minutes(10), false},
      {"notes.md.deadbeef.tmp", std::chrono::minutes(10), false},
      {".comments.md.0a1b2c3d.tmp", std::chrono::minutes(10), false},
      {"report.md", std::chrono::minutes(10), false},
  };
  for (const Case& c : cases) {
    write_text(tmp / c.name, "text");
    fs::last_write_time(tmp / c.name, file_now - c.age);
  }
  write_text(tmp / "elsewhere.md", "keep");
  fs::create_symlink(tmp / "elsewhere.md", tmp / ".x.md.nalto-abcdef01.tmp");
  fs::create_directories(tmp / ".y.md.nalto-abcdef02.tmp");
  EXPECT_EQ(remove_stale_temporaries(tmp.path(), limit), 1u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(tmp / ".x.md.nalto-abcdef01.tmp"));
  EXPECT_TRUE(fs::is_directory(tmp / ".y.md.nalto-abcdef02.tmp"));
  EXPECT_EQ(read_text(tmp / "elsewhere.md"), "keep");
  // A folder that is a link is not swept through.
  TempDir other;
  write_text(other / ".a.md.nalto-0a1b2c3d.tmp", "half");
  fs::last_write_time(other / ".a.md.nalto-0a1b2c3d.tmp", file_now - std::chrono::minutes(10));
  fs::create_symlink(other.path(), tmp / "linked");
  EXPECT_EQ(remove_stale_temporaries(tmp / "linked", limit), 0u);
  EXPECT_TRUE(fs::exists(other / ".a.md.nalto-0a1b2c3d.tmp"));
}

}  // namespace
}  // namespace nalto
