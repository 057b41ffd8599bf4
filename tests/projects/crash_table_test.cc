// Every write path of the vault, crashed at every one of its steps. After a
// power cut and a restart (the start-up sweep run by a clock past the
// margin), each file holds its content from before the write or from after
// it, whole; no temporary of ours is left; and a write that returned (was
// answered) is all there, even when the folders' unsynced entries are lost.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/vault.h"
#include "projects/comments.h"
#include "projects/overrides.h"
#include "projects/project_store.h"
#include "support/faulty_vault.h"
#include "support/temp_dir.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto {
namespace {

using testing::FaultyVaultEnv;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using PowerCut = FaultyVaultEnv::PowerCut;

// Every regular file below `root` by its path relative to it, with the
// names the apps make at random written alike (tombstones) and what is not
// content left out: hidden staging folders of versions/, which no reader
// takes for a version, and the folder locks.
using Tree = std::map<std::string, std::string>;

// One open thread, written alike on every run (a thread added through the
// store gets a random id).
constexpr const char* kOneThread =
    "- [ ] **Ada** \u00b7 2026-05-18 14:32 <!-- c-20260518143205412-9f3a61c2 -->\n\nTighten the scope.\n";

Tree tree_of(const fs::path& root) {
  static const std::regex kTombstone(R"(\.deleted-(.*)-\d{8}T\d{6}Z-[0-9a-f]{6})");
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && it->path().parent_path().filename() == "versions" && name.starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || name.ends_with(".lock")) continue;
    const std::string rel = std::regex_replace(it->path().lexically_relative(root).string(), kTombstone, ".deleted-$1");
    out[rel] = read_text(it->path());
  }
  return out;
}

std::vector<std::string> own_temporaries_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (is_own_temporary(e.path().filename().string())) out.push_back(e.path().string());
  return out;
}

Workflow workflow(std::string_view prompt_tail) {
  Workflow wf;
  wf.id = "intake";
  wf.name = "Client intake";
  wf.created = DateTime{{2025, 3, 1}, 9, 15, 2, 0, std::nullopt};
  wf.updated = DateTime{{2025, 3, 4}, 16, 40, 11, 0, std::nullopt};
  for (const char* name : {"Intake", "Draft", "Review"}) {
    Stage s;
    s.name = name;
    s.prompt = std::string("Do the ") + name + " " + std::string(prompt_tail) + ".";
    wf.stages.push_back(std::move(s));
  }
  return wf;
}

const char* const kIndex =
    "---\ntags: [ai-translator-project]\nclient: Acme\nphase: stg::01-intake\nphase_entered: 2025-01-31\n"
    "workflow_ref: intake@v1\n---\n# Acme\n";

struct WritePath {
  const char* name;
  std::function<void(const fs::path& vault)> prepare;  // the state before, written without faults
  std::function<void(const fs::path& vault)> write;    // the write under test
  // What must hold of the files as a whole, beyond each file being whole.
  std::function<bool(const Tree&)> whole = nullptr;
};

// A version is all there or not there.
bool version_whole(const Tree& t) {
  const bool index = t.count("workflows/intake/versions/v1/workflow.md");
  for (const char* stage : {"01-intake.md", "02-draft.md", "03-review.md"})
    if (t.count(std::string("workflows/intake/versions/v1/stages/") + stage) != index) return false;
  return true;
}

const WritePath kWritePaths[] = {
    {"workflow save", [](const fs::path& v) { save_workflow(v, workflow("well")); },
     [](const fs::path& v) {
       Workflow wf = workflow("better");
       wf.stages.pop_back();  // a stage file removed as well
       save_workflow(v, wf);
     }},
    {"publish", [](const fs::path& v) { save_workflow(v, workflow("well")); },
     [](const fs::path& v) { publish(v / "workflows/intake"); }, version_whole},
    {"version overwrite",
     [](const fs::path& v) {
       save_workflow(v, workflow("well"));
       publish(v / "workflows/intake");
       save_workflow(v, workflow("better"));
     },
     [](const fs::path& v) { overwrite_version(v / "workflows/intake", "v1", v, false); }, version_whole},
    {"version delete",
     [](const fs::path& v) {
       save_workflow(v, workflow("well"));
       publish(v / "workflows/intake");
     },
     [](const fs::path& v) { delete_version(v / "workflows/intake", "v1", v); }, version_whole},
    {"project create", [](const fs::path& v) { fs::create_directories(v / "projects"); },
     [](const fs::path& v) { create_project(v, "acme", "Acme", "stg::01-intake", "intake@v1"); }},
    {"project delete", [](const fs::path& v) { write_text(v / "projects/acme/index.md", kIndex); },
     [](const fs::path& v) { delete_project(v / "projects/acme"); },
     // In its place or in its tombstone, never neither nor both.
     [](const Tree& t) { return t.count("projects/acme/index.md") + t.count("projects/.deleted-acme/index.md") == 1; }},
    {"index update and event", [](const fs::path& v) { write_text(v / "projects/acme/index.md", kIndex); },
     [](const fs::path& v) { advance_phase(v / "projects/acme", "stg::02-draft", "Intake approved", "Ada"); }},
    {"overlay update", [](const fs::path& v) { write_text(v / "projects/acme/index.md", kIndex); },
     [](const fs::path& v) {
       save_override(v / "projects/acme", "v1", "stg::01-intake", yaml::Value(yaml::Map{{yaml::Value("prompt"), yaml::Value("Shorter.")}}));
     }},
    {"comment resolved",
     [](const fs::path& v) {
       write_text(v / "projects/acme/index.md", kIndex);
       write_text(v / "projects/acme/comments.md", kOneThread);
     },
     [](const fs::path& v) {
       const std::string id = read_comments(v / "projects/acme").at(0).id;
       set_status(v / "projects/acme", id, ThreadStatus::kResolved, "Ben");
     }},
    {"last comment deleted",
     [](const fs::path& v) {
       write_text(v / "projects/acme/index.md", kIndex);
       write_text(v / "projects/acme/comments.md", kOneThread);
     },
     [](const fs::path& v) { delete_thread(v / "projects/acme", read_comments(v / "projects/acme").at(0).id); }},
    {"note saved", [](const fs::path& v) { write_text(v / "projects/acme/notes.md", "first draft\n"); },
     [](const fs::path& v) { Vault(v).replace(v / "projects/acme/notes.md", "second draft\n"); }},
    {"event appended", [](const fs::path& v) { write_text(v / "projects/acme/index.md", kIndex); },
     [](const fs::path& v) { append_event(v / "projects/acme", "Acme", "", "stg::01-intake", "Ada", "Created"); }},
    {"stage history appended",
     [](const fs::path& v) { write_text(v / "projects/acme/.history/stg::01-intake.jsonl", "{\"type\":\"start\"}\n"); },
     [](const fs::path& v) {
       Vault(v).create_directories(v / "projects/acme/.history");
       Vault(v).append(v / "projects/acme/.history/stg::01-intake.jsonl", "{\"type\":\"text\"}\n{\"type\":\"end\"}\n");
     }},
    {"settings file", [](const fs::path& v) { write_text(v.parent_path() / "config/config.json", "{\"a\": 1}\n"); },
     [](const fs::path& v) { atomic_write(v.parent_path() / "config/config.json", "{\n  \"a\": 2\n}\n"); }},
};

// The world of one run: a vault (and a settings folder beside it) prepared
// without faults, then the environment installed with a clock that stands
// still, so that every run writes the same times.
struct CrashRun {
  TempDir tmp;
  FaultyVaultEnv env{tmp / "scratch"};
  fs::path vault = tmp / "vault";
  explicit CrashRun(const WritePath& path) {
    fs::create_directories(vault);
    fs::create_directories(tmp / "config");
    path.prepare(vault);
    env.set_now(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + std::chrono::hours(16));
  }
  Tree trees() const {
    Tree t = tree_of(vault);
    for (auto& [rel, text] : tree_of(tmp / "config")) t["config/" + rel] = text;
    return t;
  }
};

TEST(CrashTable, EveryWritePathCrashedAtEveryStepLeavesEachFileOldOrNewAndLosesNothingAnswered) {
  for (const WritePath& path : kWritePaths) {
    SCOPED_TRACE(path.name);
    // A clean run: the state before and after, and how many steps it takes.
    Tree before;
    Tree after;
    size_t steps = 0;
    {
      CrashRun run(path);
      before = run.trees();
      ScopedVaultEnv use(run.env);
      run.env.reset();
      path.write(run.vault);
      steps = run.env.steps();
      after = run.trees();
      // Answered: even with every unsynced entry lost, all of it is there.
      run.env.power_cut(PowerCut::kEntriesLost);
      EXPECT_EQ(run.trees(), after) << "lost after the answer";
    }
    ASSERT_GT(steps, 0u);
    ASSERT_NE(before, after);
    for (size_t n = 1; n <= steps; ++n) {
      for (const PowerCut how : {PowerCut::kEntriesKept, PowerCut::kEntriesLost}) {
        SCOPED_TRACE("crash at step " + std::to_string(n) +
                     (how == PowerCut::kEntriesKept ? ", entries kept" : ", entries lost"));
        CrashRun run(path);
        ScopedVaultEnv use(run.env);
        run.env.crash_at(n);
        EXPECT_THROW(path.write(run.vault), testing::ProcessCrashed);
        const std::vector<std::string> log = run.env.log();
        run.env.power_cut(how);
        // The restart: the sweep, by a clock past the margin.
        // (The files' times come from the kernel's clock, not the test's.)
        run.env.set_now(std::chrono::system_clock::now() + kStaleTemporaryMargin + std::chrono::hours(1));
        for (const auto& dir : fs::recursive_directory_iterator(run.tmp.path()))
          if (dir.is_directory()) remove_stale_temporaries(dir.path(), run.env.now() - kStaleTemporaryMargin);
        EXPECT_EQ(own_temporaries_below(run.vault), std::vector<std::string>{});
        const Tree now = run.trees();
        for (const auto& [rel, text] : now) {
          const auto old_it = before.find(rel);
          const auto new_it = after.find(rel);
          const bool is_old = old_it != before.end() && old_it->second == text;
          const bool is_new = new_it != after.end() && new_it->second == text;
          EXPECT_TRUE(is_old || is_new) << rel << " holds neither its old nor its new content: '" << text
                                        << "'\nsteps: " << ::testing::PrintToString(log);
        }
        // A file is missing only where the write was to remove or move it.
        for (const auto& [rel, text] : before) {
          if (!now.count(rel)) {
            EXPECT_FALSE(after.count(rel) && after.at(rel) == text) << rel << " vanished";
          }
        }
        if (path.whole) {
          EXPECT_TRUE(path.whole(now)) << ::testing::PrintToString(now);
        }
      }
    }
  }
}

}  // namespace
}  // namespace nalto
