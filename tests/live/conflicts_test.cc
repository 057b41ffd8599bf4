#include "live/conflicts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/conflict_copy.h"
#include "projects/project_store.h"
#include "support/temp_dir.h"
#include "workflows/workflow_io.h"

namespace nalto::live {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Folders named like conflict copies are never projects or workflows, and a
// save of a workflow leaves its stage files' conflict copies alone.
TEST(ConflictCopies, AreNeverListedAsProjectsOrWorkflows) {
  TempDir tmp;
  const fs::path vault = tmp / "vault";
  const std::vector<std::string> copies = {
      "acme.sync-conflict-20261217-101500-ABCDEFG",
      "acme (conflicted copy 2026-12-17)",
      "acme (Ana's conflicted copy 2026-12-17)",
      "acme (conflicted copy 2026-12-17 101500)",
      "acme_conflict-20261217-101500",
      "acme.orig",
  };
  create_project(vault, "acme", "Acme", "stg::a", std::nullopt);
  Workflow wf;
  wf.id = "acme";
  wf.name = "Acme flow";
  Stage stage;
  stage.name = "Intake";
  stage.prompt = "Do it.";
  wf.stages = {stage};
  save_workflow(vault, wf);
  for (const auto& name : copies) {
    fs::copy(vault / "projects/acme", vault / "projects" / name, fs::copy_options::recursive);
    fs::copy(vault / "workflows/acme", vault / "workflows" / name, fs::copy_options::recursive);
  }
  EXPECT_EQ(project_folder_names(vault), std::vector<std::string>{"acme"});
  ASSERT_EQ(list_projects(vault).size(), 1u);
  const auto folders = workflow_folders(vault);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename(), "acme");

  // A conflict copy of a stage file survives a save of the workflow.
  const fs::path stages = vault / "workflows/acme/stages";
  const std::string stage_file = fs::directory_iterator(stages)->path().filename().string();
  const std::string copy = fs::path(stage_file).stem().string() + ".sync-conflict-20261217-101500-ABCDEFG.md";
  write_text(stages / copy, "theirs");
  save_workflow(vault, wf);
  EXPECT_EQ(read_text(stages / copy), "theirs");
  EXPECT_EQ(load_workflow(vault / "workflows/acme").stages.size(), 1u);
}

class ConflictsTest : public ::testing::Test {
 protected:
  ConflictsTest() {
    write_text(item() / "index.md", "ours\n");
    write_text(item() / "index.sync-conflict-20261217-101500-ABCDEFG.md", "theirs\n");
    write_text(item() / "notes (conflicted copy 2026-12-17).md", "orphan\n");
    write_text(item() / "stages/01-a.md", "a\n");
    write_text(item() / "stages/01-a_conflict-20261217-101500.md", "a theirs\n");
  }
  fs::path root() const { return tmp_ / "vault"; }
  fs::path item() const { return root() / "workflows/acme"; }
  // The hidden entries of the folder: the trash.
  std::vector<std::string> trash(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".deleted-")) out.push_back(name);
    }
    return out;
  }
  TempDir tmp_;
};

TEST_F(ConflictsTest, FoundBesideTheirOriginals) {
  const std::vector<ConflictEntry> expected = {
      {"index.sync-conflict-20261217-101500-ABCDEFG.md", "index.md", true},
      {"notes (conflicted copy 2026-12-17).md", "notes.md", false},
      {"stages/01-a_conflict-20261217-101500.md", "stages/01-a.md", true},
  };
  EXPECT_EQ(find_conflicts(root(), item(), {"stages"}), expected);
  EXPECT_EQ(find_conflicts(root(), item()).size(), 2u);
  const ConflictSides sides = read_conflict(root(), item(), "stages/01-a_conflict-20261217-101500.md", {"stages"});
  EXPECT_EQ(sides.copy, "a theirs\n");
  EXPECT_EQ(sides.original, "a\n");
  EXPECT_THROW(read_conflict(root(), item(), "index.md"), NotFoundError);
  EXPECT_THROW(read_conflict(root(), item(), "../acme/index.md"), NotFoundError);
}

TEST_F(ConflictsTest, KeepingOneSendsTheOtherToTheTrash) {
  // Keep the copy: it takes the original's place; the original is trashed.
  const fs::path trashed = resolve_conflict(root(), item(), "index.sync-conflict-20261217-101500-ABCDEFG.md", true);
  EXPECT_EQ(read_text(item() / "index.md"), "theirs\n");
  EXPECT_FALSE(fs::exists(item() / "index.sync-conflict-20261217-101500-ABCDEFG.md"));
  ASSERT_EQ(trash(item()), std::vector<std::string>{trashed.filename().string()});
  EXPECT_EQ(read_text(trashed), "ours\n");
  EXPECT_TRUE(trashed.filename().string().starts_with(".deleted-index.md-"));

  // Keep the original: the copy is trashed, the original untouched.
  const fs::path copy_trashed =
      resolve_conflict(root(), item(), "stages/01-a_conflict-20261217-101500.md", false, {"stages"});
  EXPECT_EQ(read_text(item() / "stages/01-a.md"), "a\n");
  EXPECT_EQ(read_text(copy_trashed), "a theirs\n");
  EXPECT_EQ(copy_trashed.parent_path(), item() / "stages");

  // A copy whose original is gone takes its name.
  resolve_conflict(root(), item(), "notes (conflicted copy 2026-12-17).md", true);
  EXPECT_EQ(read_text(item() / "notes.md"), "orphan\n");
  EXPECT_TRUE(find_conflicts(root(), item(), {"stages"}).empty());
  // The trash is hidden: it holds no conflict copies to show.
  EXPECT_THROW(resolve_conflict(root(), item(), "notes (conflicted copy 2026-12-17).md", true), NotFoundError);
}

// A project's copies in its sub-folders (deliverables, stage outputs) are
// found beside their originals, however deep, and resolved in place; hidden
// folders (the run history, the trash) and links are not looked into.
TEST(ConflictCopies, InAProjectsSubFolders) {
  TempDir tmp;
  const fs::path root = tmp / "vault";
  const fs::path project = root / "projects/acme";
  struct Case {
    std::string file;      // written in the project folder
    std::string original;  // the entry's original; "" when the file is no copy that is shown
    bool original_exists = false;
  };
  const std::vector<Case> cases = {
      {"deliverables/report.md", ""},
      {"deliverables/report.sync-conflict-20261217-101500-ABCDEFG.md", "deliverables/report.md", true},
      {"files/deliverables/report (conflicted copy 2026-12-17).md", "files/deliverables/report.md", false},
      {"drafts/intake-summary.md", ""},
      {"drafts/intake-summary (Ana's conflicted copy 2026-12-17).md", "drafts/intake-summary.md", true},
      {"qa/review.md", ""},
      {"qa/review_conflict-20261217-101500.md", "qa/review.md", true},
      {"qa/review-laptop.md", ""},  // an ordinary name
      {"a/b/c/d/e/deep.md.orig", "a/b/c/d/e/deep.md", false},
      {"a/b/c/d/e/f/too-deep.sync-conflict-20261217-101500-ABCDEFG.md", ""},  // below the depth looked into
      {".history/run.sync-conflict-20261217-101500-ABCDEFG.jsonl", ""},
      {"refs/.deleted-x.md-20261217T101500Z-abcdef/x.sync-conflict-20261217-101500-ABCDEFG.md", ""},
      {"old (conflicted copy 2026-12-17)/inside.sync-conflict-20261217-101500-ABCDEFG.md", ""},  // a copied folder
      {"notes.sync-conflict-20261217-101500-ABCDEFG.md", "notes.md", false},
  };
  for (const Case& c : cases) write_text(project / c.file, c.file);
  fs::create_directories(root / "elsewhere");
  write_text(root / "elsewhere/x.sync-conflict-20261217-101500-ABCDEFG.md", "outside");
  fs::create_directory_symlink(root / "elsewhere", project / "linked");

  std::vector<ConflictEntry> expected;
  for (const Case& c : cases) {
    if (!c.original.empty()) expected.push_back({c.file, c.original, c.original_exists});
  }
  std::vector<ConflictEntry> found = find_conflicts(root, project, {}, true);
  const auto by_path = [](const ConflictEntry& a, const ConflictEntry& b) { return a.path < b.path; };
  std::sort(found.begin(), found.end(), by_path);
  std::sort(expected.begin(), expected.end(), by_path);
  EXPECT_EQ(found, expected);
  // Without descending, only the project folder's own.
  EXPECT_EQ(find_conflicts(root, project).size(), 1u);

  // Keep the copy of a deliverable: in its own folder, the original to that folder's trash.
  const fs::path trashed =
      resolve_conflict(root, project, "deliverables/report.sync-conflict-20261217-101500-ABCDEFG.md", true, {}, true);
  EXPECT_EQ(read_text(project / "deliverables/report.md"), "deliverables/report.sync-conflict-20261217-101500-ABCDEFG.md");
  EXPECT_EQ(trashed.parent_path(), project / "deliverables");
  EXPECT_EQ(read_text(trashed), "deliverables/report.md");
  // Keep the other: the copy goes to the trash beside it.
  const fs::path copy_trashed = resolve_conflict(root, project, "qa/review_conflict-20261217-101500.md", false, {}, true);
  EXPECT_EQ(copy_trashed.parent_path(), project / "qa");
  EXPECT_EQ(read_text(project / "qa/review.md"), "qa/review.md");
  EXPECT_EQ(find_conflicts(root, project, {}, true).size(), expected.size() - 2);
  // Not a copy of the project: refused.
  EXPECT_THROW(read_conflict(root, project, "linked/x.sync-conflict-20261217-101500-ABCDEFG.md", {}, true),
               NotFoundError);
  EXPECT_THROW(read_conflict(root, project, "deliverables/report.md", {}, true), NotFoundError);
}

}  // namespace
}  // namespace nalto::live
