// The vault's door: every change durable before it returns (the steps in
// their order, a failed step leaving the old file and no temporary, a crash
// at any step leaving the old content or the new, whole), and the handle
// rules holding when the tree changes between two steps.
#include "core/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "support/faulty_vault.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

using testing::FaultyVaultEnv;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::optional<std::string> content_of(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
  return read_text(p);
}

std::vector<std::string> own_temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (is_own_temporary(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// Both writes used to rename before any sync and never synced the folder:
// after a power cut a replaced file could be empty while the answer said it
// was saved.
TEST(VaultWrites, EachChangeIsSyncedBeforeItReturnsInTheOrderThatKeepsItWhole) {
  TempDir tmp;
  FaultyVaultEnv env(tmp / "scratch");
  ScopedVaultEnv use(env);
  const fs::path root = tmp / "vault";
  write_text(root / "w/workflow.md", "old\n");
  const Vault vault(root);

  auto steps_of = [&](const std::function<void()>& change) {
    env.reset();
    change();
    std::vector<std::string> kinds;
    for (const std::string& line : env.log()) kinds.push_back(line.substr(0, line.find(" /")));
    return kinds;
  };
  using Steps = std::vector<std::string>;
  EXPECT_EQ(steps_of([&] { vault.replace(root / "w/workflow.md", "new\n"); }),
            (Steps{"create", "write", "sync file", "rename", "sync folder"}));
  EXPECT_EQ(read_text(root / "w/workflow.md"), "new\n");
  // A new file is made whole, as a replace makes it: never there empty.
  EXPECT_EQ(steps_of([&] { vault.append(root / "w/events.md", "one\n"); }),
            (Steps{"create", "write", "sync file", "rename", "sync folder"}));
  EXPECT_EQ(steps_of([&] { vault.append(root / "w/events.md", "two\n"); }), (Steps{"write", "sync file"}));
  EXPECT_EQ(read_text(root / "w/events.md"), "one\ntwo\n");
  EXPECT_EQ(steps_of([&] { vault.create_directories(root / "w/a/b"); }),
            (Steps{"make folder", "sync folder", "make folder", "sync folder"}));
  EXPECT_EQ(steps_of([&] { vault.remove_all(root / "w/a"); }), (Steps{"remove", "remove", "sync folder"}));
  EXPECT_FALSE(fs::exists(root / "w/a"));
  // The settings writer outside the vault takes the same replace.
  EXPECT_EQ(steps_of([&] { atomic_write(tmp / "config.json", "{}\n"); }),
            (Steps{"create", "write", "sync file", "rename", "sync folder"}));
}

TEST(VaultWrites, AFailedStepLeavesTheOldFileAndNoTemporary) {
  TempDir tmp;
  FaultyVaultEnv env(tmp / "scratch");
  ScopedVaultEnv use(env);
  const fs::path root = tmp / "vault";
  write_text(root / "w/workflow.md", "old\n");
  const Vault vault(root);
  env.reset();
  vault.replace(root / "w/workflow.md", "old\n");
  const size_t steps = env.steps();
  ASSERT_EQ(steps, 5u);
  // The last step (the folder's sync) fails after the rename: the new text
  // is in place, but the caller is told it may not survive.
  for (size_t n = 1; n < steps; ++n) {
    SCOPED_TRACE(n);
    env.fail_at(n);
    EXPECT_THROW(vault.replace(root / "w/workflow.md", "new\n"), testing::InjectedFault);
    EXPECT_EQ(read_text(root / "w/workflow.md"), "old\n");
    EXPECT_EQ(own_temporaries_in(root / "w"), std::vector<std::string>{});
  }
}

TEST(VaultWrites, ACrashAtAnyStepLeavesTheOldTextOrTheNewWholeAndAnAnsweredWriteSurvives) {
  for (const auto how : {FaultyVaultEnv::PowerCut::kEntriesKept, FaultyVaultEnv::PowerCut::kEntriesLost}) {
    for (size_t n = 1;; ++n) {
      SCOPED_TRACE("crash at step " + std::to_string(n));
      TempDir tmp;
      FaultyVaultEnv env(tmp / "scratch");
      ScopedVaultEnv use(env);
      const fs::path root = tmp / "vault";
      write_text(root / "w/workflow.md", "old text\n");
      write_text(root / "w/events.md", "- one\n");
      const Vault vault(root);
      env.crash_at(n);
      bool answered = false;
      try {
        vault.replace(root / "w/workflow.md", "new text\n");
        vault.append(root / "w/events.md", "- two\n");
        vault.replace(root / "w/new.md", "made\n");
        answered = true;
      } catch (const testing::ProcessCrashed&) {
      }
      env.power_cut(how);
      const auto index = content_of(root / "w/workflow.md");
      EXPECT_TRUE(index == "old text\n" || index == "new text\n") << index.value_or("(none)");
      const auto events = content_of(root / "w/events.md");
      EXPECT_TRUE(events == "- one\n" || events == "- one\n- two\n") << events.value_or("(none)");
      const auto made = content_of(root / "w/new.md");
      EXPECT_TRUE(!made || made == "made\n") << *made;
      if (answered) {
        // Every step was taken: nothing of it may be lost.
        EXPECT_EQ(index, "new text\n");
        EXPECT_EQ(events, "- one\n- two\n");
        EXPECT_EQ(made, "made\n");
        break;
      }
    }
  }
}

// A vault environment that changes the tree just before a chosen step, as
// another program could between two of our steps.
class RacingEnv : public VaultEnv {
 public:
  RacingEnv(WriteStep step, fs::path at, std::function<void()> race)
      : step_(step), at_(std::move(at)), race_(std::move(race)) {}
  void before(WriteStep step, const fs::path& path, const fs::path&) override {
    if (step == step_ && path == at_ && race_) std::exchange(race_, nullptr)();
  }

 private:
  WriteStep step_;
  fs::path at_;
  std::function<void()> race_;
};

// Removing and making folders checked a path and then acted on it: a folder
// swapped for a link in between was not followed, but the removal then
// failed with an error the service answered 500. Now every step acts from a
// handle: the link is removed as a link, and nothing outside is touched.
TEST(VaultRaces, AFolderSwappedForALinkMidwayIsNeverFollowedAndNeverAnError) {
  TempDir tmp;
  const fs::path root = tmp / "vault";
  const fs::path outside = tmp / "outside";
  write_text(outside / "keep.md", "keep\n");
  write_text(outside / "b/keep.md", "keep\n");
  auto swap_for_link = [&](const fs::path& folder) {
    return [&, folder] {
      fs::rename(folder, folder.parent_path() / ".moved");
      fs::create_directory_symlink(outside, folder);
    };
  };
  {
    write_text(root / "projects/a/one.md", "1");
    write_text(root / "projects/a/two.md", "2");
    RacingEnv env(WriteStep::kRemove, root / "projects/a/one.md", swap_for_link(root / "projects/a"));
    ScopedVaultEnv use(env);
    EXPECT_NO_THROW(detail::remove_all_beneath(root, root / "projects/a"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "projects/a")));
    EXPECT_EQ(read_text(outside / "keep.md"), "keep\n");
    EXPECT_EQ(read_text(outside / "b/keep.md"), "keep\n");
  }
  {
    fs::create_directories(root / "w/x");
    RacingEnv env(WriteStep::kMakeFolder, root / "w/x/b", swap_for_link(root / "w/x"));
    ScopedVaultEnv use(env);
    try {
      create_directories_beneath(root, root / "w/x/b/c");
    } catch (const OutsideRootError&) {
      // A clear refusal is as good as making the folders in the moved one.
    }
    EXPECT_FALSE(fs::exists(outside / "b/c"));
    EXPECT_EQ(read_text(outside / "b/keep.md"), "keep\n");
  }
}

TEST(VaultRaces, ARenameOfAnEntryGoneMeanwhileIsNotFound) {
  TempDir tmp;
  const fs::path root = tmp / "vault";
  fs::create_directories(root / "projects/acme");
  RacingEnv env(WriteStep::kRename, root / "projects/acme", [&] { fs::remove(root / "projects/acme"); });
  ScopedVaultEnv use(env);
  EXPECT_THROW(rename_beneath(root, root / "projects/acme", root / "projects/.gone", Replace::kNever), NotFoundError);
}

TEST(VaultReads, ListAndStatTellWhatIsThereWithoutGoingOut) {
  TempDir tmp;
  const fs::path root = tmp / "vault";
  write_text(root / "p/b.md", "bb");
  write_text(root / "p/a.md", "a");
  fs::create_directories(root / "p/sub");
  write_text(tmp / "outside/secret.md", "secret");
  fs::create_symlink(tmp / "outside/secret.md", root / "p/out.md");
  fs::create_symlink("a.md", root / "p/in.md");
  const Vault vault(root);
  const auto entries = vault.list(root / "p");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<VaultEntry>{{"a.md", EntryKind::kFile},
                                               {"b.md", EntryKind::kFile},
                                               {"in.md", EntryKind::kLink},
                                               {"out.md", EntryKind::kLink},
                                               {"sub", EntryKind::kFolder}}));
  EXPECT_EQ(vault.stat(root / "p/in.md")->size, 1);
  EXPECT_EQ(vault.stat(root / "p/in.md")->kind, EntryKind::kFile);
  EXPECT_EQ(vault.stat(root / "p/missing.md"), std::nullopt);
  EXPECT_THROW(vault.stat(root / "p/out.md"), OutsideRootError);
  EXPECT_EQ(vault.list(root / "p/a.md"), std::nullopt);
  fs::create_directory_symlink(tmp / "outside", root / "p/dir-out");
  EXPECT_THROW(vault.list(root / "p/dir-out"), OutsideRootError);
}

TEST(VaultClock, IsTheEnvironmentsAndATestSetsIt) {
  TempDir tmp;
  testing::FakeClock clock;
  const auto start = clock.now();
  {
    ScopedVaultEnv use(clock);
    EXPECT_EQ(Vault(tmp.path()).now(), start);
    clock.advance(std::chrono::hours(1));
    EXPECT_EQ(vault_env().now(), start + std::chrono::hours(1));
  }
  EXPECT_NE(&vault_env(), &clock);
}

}  // namespace
}  // namespace nalto
