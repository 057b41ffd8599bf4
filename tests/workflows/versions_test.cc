/*
 * Runs publishing, listing, pinning, deletion and overwriting of numbered workflow versions
 * against real folders in a temporary directory. A test typically builds a Vault, changes the
 * draft by saving it again, calls the function under test and then reads back files, log text or
 * the error. Where a call must change nothing, a tree_of snapshot taken just before it is compared
 * with one taken after. The concurrent test instead gives every saved draft its own stage names,
 * so that the contents of a version folder identify the draft it came from.
 */
#include "workflows/versions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "workflows/workflow_io.h"

namespace nalto {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;
using testing::write_text;

// Captures log lines at level info for the life of the object.
using testing::LogCapture;

// Other tests index into this shape: stage 0 needs an operator input with two options, and stage 1
// needs two artifact outputs. Removing any of these makes the change table below read past the end
// of a vector.
Workflow base_workflow() {
  Workflow wf;
  wf.id = "client-spec";
  wf.name = "Client spec";
  wf.created = Date{2025, 3, 1};
  wf.updated = DateTime{Date{2025, 3, 4}, 16, 40, 11, 0, std::nullopt};
  Stage intake;
  intake.name = "Intake";
  intake.prompt = "Run the intake.";
  intake.operator_inputs = {OperatorInput{"", "tone", "Tone", "select", false, {"formal", "friendly"}}};
  Stage draft;
  draft.name = "Draft";
  draft.prompt = "Write the draft.";
  draft.artifact_outputs = {"draft.md", "notes.md"};
  wf.stages = {intake, draft};
  return wf;
}

// A vault with one workflow draft saved from `wf`.
struct Vault {
  // Members initialize in declaration order, so tmp must stay before root, and root before wf_dir.
  // The constructor body saves the draft only once all three exist.
  TempDir tmp;
  fs::path root = tmp.path();
  fs::path wf_dir = root / "workflows/client-spec";
  explicit Vault(const Workflow& wf = base_workflow()) { save_workflow(root, wf); }
  // Replaces the draft. wf_dir is fixed to client-spec, so a workflow passed here should keep that
  // id for the tests to look in the right folder.
  void save(const Workflow& wf) { save_workflow(root, wf); }
  // Puts ref into the YAML unquoted, so a caller can pass a quoted string or a list as well as
  // plain text. Each project is written in phase closed, so the pins found in these tests show
  // that a closed project still holds its version.
  void pin(const std::string& slug, const std::string& ref, const std::string& extra = "") {
    write_text(root / "projects" / slug / "index.md",
               "---\nclient: " + slug + "\nphase: closed\nphase_entered: 2025-01-31\nworkflow_ref: " + ref + "\n" +
                   extra + "---\n\n# " + slug + "\n");
  }
};

TEST(Versions, FirstPublishCopiesTheDraftAndRecordsIt) {
  Vault v;
  // Read before publishing, because publish adds a key to the draft's index while the copy in v1
  // must equal the earlier text.
  const std::string draft_index = read_text(v.wf_dir / "workflow.md");
  write_text(v.wf_dir / "stages/assets/logo.txt", "kept\n");  // the whole stages/ tree is copied
  LogCapture log;
  EXPECT_EQ(publish(v.wf_dir), "v1");
  const fs::path v1 = v.wf_dir / "versions/v1";
  EXPECT_EQ(read_text(v1 / "workflow.md"), draft_index);
  EXPECT_EQ(read_text(v1 / "stages/01-intake.md"), read_text(v.wf_dir / "stages/01-intake.md"));
  EXPECT_EQ(read_text(v1 / "stages/assets/logo.txt"), "kept\n");
  // The draft folder contains versions/, so copying it whole would nest older versions inside each
  // new one.
  EXPECT_FALSE(fs::exists(v1 / "versions"));
  // By now the draft carries latest_version and the v1 copy does not, so this also shows that the
  // key plays no part in workflow equality.
  EXPECT_EQ(load_workflow(v1), load_workflow(v.wf_dir));

  // The draft gains `latest_version`; its other keys stay as they were.
  std::string expected = draft_index;
  // The last fence closes the front matter, so inserting there makes the new key its last line.
  expected.insert(expected.rfind("---\n"), "latest_version: v1\n");
  EXPECT_EQ(read_text(v.wf_dir / "workflow.md"), expected);
  EXPECT_NE(log.text().find("INFO    versions: Published v1 for workflow client-spec\n"), std::string::npos)
      << log.text();

  // Unchanged: the same version, and not one byte or time stamp written.
  const auto before = tree_of(v.root, true);
  EXPECT_EQ(publish(v.wf_dir), "v1");
  EXPECT_EQ(tree_of(v.root, true), before);
  EXPECT_NE(log.text().find("INFO    versions: Publish no-op: draft matches v1 for client-spec\n"), std::string::npos);
}

TEST(Versions, NewVersionOnlyWhenTheDraftDiffersInSubstance) {
  struct Case {
    const char* change;
    std::function<void(Workflow&)> apply;
    const char* expected;
  };
  // Each entry changes a fresh base workflow. Expecting v1 means publish saw no difference that
  // counts: the workflow's name, description and times do not, nor do trailing blanks in a prompt.
  // Stage fields, their order and the capability pack do.
  const std::vector<Case> cases = {
      {"nothing", [](Workflow&) {}, "v1"},
      {"workflow name", [](Workflow& w) { w.name = "Renamed"; }, "v1"},
      {"description and times",
       [](Workflow& w) {
         w.description = "New words";
         w.updated.date.year = 2026;
       },
       "v1"},
      {"prompt only in trailing blanks", [](Workflow& w) { w.stages[0].prompt += "\n\n  "; }, "v1"},
      {"one prompt", [](Workflow& w) { w.stages[0].prompt = "Run it again."; }, "v2"},
      {"stage order", [](Workflow& w) { std::swap(w.stages[0], w.stages[1]); }, "v2"},
      {"stage rename", [](Workflow& w) { w.stages[1].name = "First draft"; }, "v2"},
      {"gate", [](Workflow& w) { w.stages[1].gate = true; }, "v2"},
      {"goal", [](Workflow& w) { w.stages[1].goal = "Aim"; }, "v2"},
      {"pack override", [](Workflow& w) { w.stages[1].capability_pack_override = "documents"; }, "v2"},
      {"capability pack", [](Workflow& w) { w.capability_pack = "documents-with-web"; }, "v2"},
      {"input label", [](Workflow& w) { w.stages[0].operator_inputs[0].label = "Voice"; }, "v2"},
      {"input option order",
       [](Workflow& w) {
         std::swap(w.stages[0].operator_inputs[0].options[0], w.stages[0].operator_inputs[0].options[1]);
       },
       "v2"},
      {"input required", [](Workflow& w) { w.stages[0].operator_inputs[0].required = true; }, "v2"},
      {"output order", [](Workflow& w) { std::swap(w.stages[1].artifact_outputs[0], w.stages[1].artifact_outputs[1]); },
       "v2"},
      {"input files", [](Workflow& w) { w.stages[1].artifact_inputs = {"brief.md"}; }, "v2"},
      {"stage added", [](Workflow& w) { w.stages.push_back(w.stages[1]); }, "v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // A new vault for every case, since version numbers follow the folders present and a v2 left
    // by one case would shift the next.
    Vault v;
    ASSERT_EQ(publish(v.wf_dir), "v1");
    Workflow changed = base_workflow();
    c.apply(changed);
    v.save(changed);
    EXPECT_EQ(publish(v.wf_dir), c.expected);
    // Counts the folders too, so a version that was created but not reported would show.
    EXPECT_EQ(list_versions(v.wf_dir).size(), std::string(c.expected) == "v1" ? 1u : 2u);
  }
}

TEST(Versions, ListingTakesOnlyNumberedFoldersInNumericOrder) {
  TempDir tmp;
  EXPECT_TRUE(list_versions(tmp.path()).empty());
  // Made out of order on purpose. Sorting as text would put v10 before v2, and v01 has the same
  // number as v1 yet is listed as a version of its own.
  for (const char* d : {"v10", "v9", "v2", "v1", "v01", "v2.bak", "notes", "V3", "v"}) {
    fs::create_directories(tmp / "versions" / d);
  }
  write_text(tmp / "versions/v4", "a file, not a folder");
  EXPECT_EQ(list_versions(tmp.path()), (std::vector<std::string>{"v01", "v1", "v2", "v9", "v10"}));

  // Numbers past any machine integer still order and count on.
  fs::create_directories(tmp / "versions/v99999999999999999999");
  // Twenty nines is about 1e20, above the unsigned 64-bit maximum of about 1.8e19, so parsing into
  // an integer would overflow and could misplace this folder.
  EXPECT_EQ(list_versions(tmp.path()).back(), "v99999999999999999999");
}

TEST(Versions, NumberingFollowsTheFoldersAndSkipsDamagedVersions) {
  Vault v;
  ASSERT_EQ(publish(v.wf_dir), "v1");
  // A damaged latest version is followed by a fresh one.
  write_text(v.wf_dir / "versions/v1/workflow.md", "---\nstages: [missing.md]\n---\n");
  // The draft is unchanged, but v1 now names a stage file that does not exist and cannot be loaded
  // for comparison, so publish moves on to v2 and does not fail.
  EXPECT_EQ(publish(v.wf_dir), "v2");
  // The folders decide the number, not the recorded key.
  fs::create_directories(v.wf_dir / "versions/v9");
  // The draft records v2 while the highest folder is v9, so the next number is 9 + 1 = 10. The
  // empty v9 has nothing to compare against either.
  EXPECT_EQ(publish(v.wf_dir), "v10");
  EXPECT_NE(read_text(v.wf_dir / "workflow.md").find("latest_version: v10\n"), std::string::npos);
}

TEST(Versions, PublishRefusals) {
  TempDir tmp;
  fs::create_directories(tmp / "workflows/empty");
  try {
    publish(tmp / "workflows/empty");
    ADD_FAILURE() << "no error";
  } catch (const NoVersionsError& e) {
    EXPECT_EQ(e.what(), "No workflow.md at " + (tmp / "workflows/empty").string());
  }

  // With a version to compare against, an unreadable draft is an error and
  // nothing is written; without one, the draft is copied unread.
  Vault v;
  ASSERT_EQ(publish(v.wf_dir), "v1");
  write_text(v.wf_dir / "workflow.md", "---\nstages: [gone.md]\n---\n");
  // Taken after the draft is broken, so the comparison covers only what the failing publish does.
  const auto before = tree_of(v.root, true);
  EXPECT_THROW(publish(v.wf_dir), WorkflowIOError);
  EXPECT_EQ(tree_of(v.root, true), before);
  fs::remove_all(v.wf_dir / "versions");
  EXPECT_EQ(publish(v.wf_dir), "v1");
}

TEST(Versions, PinsCountExactReferencesOfVisibleProjects) {
  Vault v;
  EXPECT_TRUE(pinned_projects(v.root, "client-spec", "v1").empty());  // no projects/ folder
  // Written before a-open, while the expected list is in name order.
  v.pin("b-closed", "client-spec@v1");
  v.pin("a-open", "client-spec@v1");
  // YAML reads \x40 in double quotes as @, so a search of the raw file text would miss this pin.
  v.pin("c-escaped", "\"client-spec\\x40v1\"");  // the same text, spelled with an escape
  // client-spec@v1 is a prefix of this reference, so a prefix or substring match would wrongly
  // count it for v1.
  v.pin("d-other-version", "client-spec@v10");
  v.pin("e-other-workflow", "other@v1");
  v.pin("f-draft", "client-spec@draft");
  v.pin(".deleted-acme-20250131T091403Z-abc123", "client-spec@v1");
  v.pin(".hidden", "client-spec@v1");
  // A YAML list holding the reference, not a string, so it is no pin.
  v.pin("g-not-text", "[client-spec@v1]");
  // The list left open makes the whole front matter unreadable. Such a project is passed over
  // without an error, even though its workflow_ref line looks right.
  write_text(v.root / "projects/h-bad-yaml/index.md", "---\nworkflow_ref: client-spec@v1\nx: [\n---\n");
  write_text(v.root / "projects/i-no-index/notes.md", "workflow_ref: client-spec@v1\n");
  write_text(v.root / "projects/j-file", "workflow_ref: client-spec@v1\n");
  write_text(v.root / "projects/k-not-utf8/index.md", "---\nworkflow_ref: client-spec@v1\nc: \"\xE9\"\n---\n");
  EXPECT_EQ(pinned_projects(v.root, "client-spec", "v1"),
            (std::vector<std::string>{"a-open", "b-closed", "c-escaped"}));
  EXPECT_EQ(pinned_projects(v.root, "client-spec", "v10"), (std::vector<std::string>{"d-other-version"}));
}

TEST(Versions, DeleteRefusesPinnedAndRewritesLatestFromTheFolders) {
  Vault v;
  Workflow wf = base_workflow();
  // A different prompt each time, as publishing an unchanged draft would return the existing
  // version and leave fewer than three.
  for (const char* prompt : {"one", "two", "three"}) {
    wf.stages[0].prompt = prompt;
    v.save(wf);
    publish(v.wf_dir);
  }
  ASSERT_EQ(list_versions(v.wf_dir), (std::vector<std::string>{"v1", "v2", "v3"}));
  v.pin("acme", "client-spec@v3");
  v.pin("beta", "client-spec@v3");

  const auto before = tree_of(v.root, true);
  try {
    delete_version(v.wf_dir, "v3", v.root);
    ADD_FAILURE() << "no error";
  } catch (const VersionInUseError& e) {
    EXPECT_STREQ(e.what(), "client-spec@v3 is pinned by 2 project(s): acme, beta");
    EXPECT_EQ(e.workflow_id(), "client-spec");
    EXPECT_EQ(e.version(), "v3");
    EXPECT_EQ(e.pins(), (std::vector<std::string>{"acme", "beta"}));
  }
  EXPECT_EQ(tree_of(v.root, true), before);

  fs::remove_all(v.root / "projects");
  LogCapture log;
  delete_version(v.wf_dir, "v3", v.root);
  EXPECT_EQ(list_versions(v.wf_dir), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_NE(read_text(v.wf_dir / "workflow.md").find("latest_version: v2\n"), std::string::npos);
  EXPECT_NE(log.text().find("versions: Deleted client-spec/v3 \u2014 2 versions remain\n"), std::string::npos)
      << log.text();
  // The number is given out again.
  EXPECT_EQ(publish(v.wf_dir), "v3");

  // A missing version is no error and still rewrites the key from the folders.
  fs::remove_all(v.wf_dir / "versions/v3");
  // Removing v3 by hand leaves the draft still recording v3. Deleting v7, which never existed,
  // brings the key back to v2.
  delete_version(v.wf_dir, "v7", v.root);
  EXPECT_NE(read_text(v.wf_dir / "workflow.md").find("latest_version: v2\n"), std::string::npos);

  delete_version(v.wf_dir, "v2", v.root);
  delete_version(v.wf_dir, "v1", v.root);
  // With no folder left the key is removed, not left empty or pointing at a deleted version.
  EXPECT_EQ(read_text(v.wf_dir / "workflow.md").find("latest_version"), std::string::npos);
  EXPECT_NO_THROW(load_workflow(v.wf_dir));  // the draft still reads
}

TEST(Versions, OverwriteGuardsPinsUnlessForced) {
  Vault v;
  ASSERT_EQ(publish(v.wf_dir), "v1");
  v.pin("acme", "client-spec@v1");
  Workflow changed = base_workflow();
  changed.stages[0].prompt = "Changed after publishing.";
  // Dropping the second stage leaves v1 with a stage file the draft no longer has, which the check
  // after the forced overwrite relies on.
  changed.stages.pop_back();
  v.save(changed);

  const auto before = tree_of(v.root, true);
  try {
    overwrite_version(v.wf_dir, "v1", v.root);
    ADD_FAILURE() << "no error";
  } catch (const VersionInUseError& e) {
    EXPECT_STREQ(e.what(), "client-spec@v1 is pinned by 1 project(s): acme");
    EXPECT_EQ(e.pins(), std::vector<std::string>{"acme"});
  }
  EXPECT_EQ(tree_of(v.root, true), before);

  LogCapture log;
  // Forcing returns the projects whose pinned version was changed under them, so the caller can
  // still report them.
  EXPECT_EQ(overwrite_version(v.wf_dir, "v1", v.root, true), std::vector<std::string>{"acme"});
  EXPECT_EQ(load_workflow(v.wf_dir / "versions/v1"), load_workflow(v.wf_dir));
  EXPECT_FALSE(fs::exists(v.wf_dir / "versions/v1/stages/02-draft.md"));  // replaced, not merged
  EXPECT_NE(log.text().find("versions: Overwrote client-spec/v1 (force=True, 1 active pins)\n"), std::string::npos);

  fs::remove_all(v.root / "projects");
  EXPECT_TRUE(overwrite_version(v.wf_dir, "v1", v.root).empty());
  EXPECT_NE(log.text().find("(force=False, 0 active pins)\n"), std::string::npos);

  try {
    // Overwriting needs an existing version and does not create v2, though it would be the next
    // number.
    overwrite_version(v.wf_dir, "v2", v.root);
    ADD_FAILURE() << "no error";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.what(), (v.wf_dir / "versions/v2").string());
  }
  // v1 is still there, so the error comes from the absent draft. The unchanged tree then shows
  // that v1 is not cleared before the draft is looked for.
  fs::remove(v.wf_dir / "workflow.md");
  const auto without_draft = tree_of(v.root, true);
  try {
    overwrite_version(v.wf_dir, "v1", v.root);
    ADD_FAILURE() << "no error";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.what(), (v.wf_dir / "workflow.md").string());
  }
  EXPECT_EQ(tree_of(v.root, true), without_draft);
}

TEST(Versions, TextsThatAreNotVersionNamesTouchNothing) {
  Vault v;
  ASSERT_EQ(publish(v.wf_dir), "v1");
  write_text(v.root / "sentinel.md", "outside the workflow\n");
  const auto before = tree_of(v.root, true);
  // Several of these resolve to real folders when simply joined to versions/: "v1/.." is versions/
  // itself and ".." is the workflow folder. Checking only that the path exists would let a delete
  // or overwrite reach them.
  for (const std::string bad : {"..", "v1/../..", "../v1", "v1/..", ".", "", "v", "V1", "v-1", "v1 ", "v1/", "/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(detail::is_version_name(bad));
    EXPECT_THROW(version_path(v.wf_dir, bad), ValidationError);
    // Forced, so the refusal cannot come from the pin guard.
    EXPECT_THROW(overwrite_version(v.wf_dir, bad, v.root, true), NotFoundError);
    EXPECT_NO_THROW(delete_version(v.wf_dir, bad, v.root));
    EXPECT_EQ(tree_of(v.root, true), before);
  }
  try {
    overwrite_version(v.wf_dir, "..", v.root);
  } catch (const NotFoundError& e) {
    // The message holds the joined path as given, with ".." not resolved.
    EXPECT_EQ(e.what(), (v.wf_dir / "versions/..").string());
  }
}

// The draft that writer `writer` saves in its round `round`: stage names of
// its own, so that any file of another draft in a version shows.
Workflow writer_draft(int writer, int round) {
  Workflow wf = base_workflow();
  // Gives one to three stages by writer: writer 3 gets 1 + 3 % 3 = 1, writer 5 gets 1 + 5 % 3 = 3.
  // With differing counts, a mixed folder also shows by its number of files.
  wf.stages.resize(1 + writer % 3, wf.stages[0]);
  for (size_t i = 0; i < wf.stages.size(); ++i) {
    wf.stages[i].name = "w" + std::to_string(writer) + " r" + std::to_string(round) + " s" + std::to_string(i);
    wf.stages[i].prompt = "Prompt " + wf.stages[i].name + ".";
  }
  return wf;
}

// Which of `drafts` the version folder holds, file for file (its stages/
// holds exactly that draft's files, each as written); -1 when none.
int draft_in(const fs::path& version_dir, const std::vector<Workflow>& drafts) {
  // Compared as a set, since directory iteration has no fixed order. One extra or absent file
  // rules a draft out before any content is read.
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(version_dir / "stages")) files.insert(e.path().filename().string());
  for (size_t d = 0; d < drafts.size(); ++d) {
    const auto names = detail::stage_file_names(drafts[d]);
    if (files != std::set<std::string>(names.begin(), names.end())) continue;
    bool same = true;
    for (size_t i = 0; i < names.size(); ++i) {
      same = same && read_text(version_dir / "stages" / names[i]) == detail::render_stage_file(drafts[d].stages[i]);
    }
    // The stage files alone do not prove the index fits them, so it must also load and list as
    // many stages. Its other fields are not compared.
    if (same && load_workflow(version_dir).stages.size() == names.size()) return static_cast<int>(d);
  }
  return -1;
}

// Writers of one workflow in threads of one process (the folder lock is
// taken through separate opens, which exclude each other here too), each
// saving its own drafts and then publishing, or overwriting v1: every call
// succeeds, every version holds one whole draft that was saved, and no two
// published versions the same one.
TEST(Versions, ConcurrentSavesPublishesAndOverwritesKeepEveryVersionWhole) {
  Vault v;
  // Publishing first gives the overwriting writers a v1 to replace; without it they could fail
  // with NotFoundError.
  ASSERT_EQ(publish(v.wf_dir), "v1");
  constexpr int kWriters = 8;
  constexpr int kRounds = 4;
  std::vector<Workflow> drafts;
  for (int w = 0; w < kWriters; ++w)
    for (int r = 0; r < kRounds; ++r) drafts.push_back(writer_draft(w, r));
  // Sized before the threads start, and each thread appends only to its own entry, so no lock is
  // needed.
  std::vector<std::vector<std::string>> answered(kWriters);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives them through the joins below.
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        try {
          // Saving and publishing are separate calls, so another writer may save in between and
          // this publish may take that writer's draft. The checks therefore ask for some saved
          // draft, not the writer's own.
          v.save(writer_draft(w, r));
          // Writers 3 and 7 overwrite; the other six publish.
          if (w % 4 == 3) {
            overwrite_version(v.wf_dir, "v1", v.root, true);
          } else {
            answered[w].push_back(publish(v.wf_dir));
          }
        } catch (const std::exception& e) {
          // Caught inside the thread, as an exception leaving a thread function ends the process.
          ++failures;
          ADD_FAILURE() << "writer " << w << ": " << e.what();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures, 0);

  // A set, because two publishes may answer with the same version when the draft did not change
  // between them. v1 comes from the publish before the threads.
  std::set<std::string> versions_answered = {"v1"};
  for (const auto& list : answered) versions_answered.insert(list.begin(), list.end());
  drafts.push_back(base_workflow());  // the first v1, unless overwritten
  const auto listed = list_versions(v.wf_dir);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), versions_answered);
  std::set<int> drafts_seen;
  for (const auto& version : listed) {
    const int d = draft_in(v.wf_dir / "versions" / version, drafts);
    EXPECT_NE(d, -1) << version << " is not one saved draft";
    // v1 is exempt, since an overwrite can put a draft there that was also published under another
    // number. Each writer's draft is saved only once, so it cannot come back as the draft after a
    // later save.
    if (version != "v1") {
      EXPECT_TRUE(drafts_seen.insert(d).second) << version << " repeats a draft";
    }
  }
  // Also catches working folders that an interrupted or finished call would leave beside the
  // versions.
  for (const auto& e : fs::directory_iterator(v.wf_dir / "versions")) {
    EXPECT_TRUE(detail::is_version_name(e.path().filename().string())) << "left behind: " << e.path();
  }
}

TEST(Versions, CopyReplacesTheTargetAndKeepsFileTimes) {
  TempDir tmp;
  write_text(tmp / "src/workflow.md", "---\nid: x\n---\n");
  write_text(tmp / "src/stages/01-a.md", "a");
  write_text(tmp / "src/stages/deep/er/b.bin", "b");
  write_text(tmp / "src/versions/v1/workflow.md", "never copied");
  write_text(tmp / "src/other.md", "never copied");
  // Two days back, so a copy stamped with the current time cannot pass as one that kept its time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(tmp / "src/workflow.md", old_time);
  fs::last_write_time(tmp / "src/stages/01-a.md", old_time);
  // The target exists beforehand with a file the source lacks, which tells replacing from merging.
  write_text(tmp / "dst/stale.md", "removed");

  detail::copy_workflow_tree(tmp / "src", tmp / "dst");
  EXPECT_EQ(read_text(tmp / "dst/workflow.md"), "---\nid: x\n---\n");
  EXPECT_EQ(read_text(tmp / "dst/stages/deep/er/b.bin"), "b");
  EXPECT_EQ(fs::last_write_time(tmp / "dst/workflow.md"), old_time);
  EXPECT_EQ(fs::last_write_time(tmp / "dst/stages/01-a.md"), old_time);
  for (const char* absent : {"dst/stale.md", "dst/versions", "dst/other.md"}) EXPECT_FALSE(fs::exists(tmp / absent));
}

}  // namespace
}  // namespace nalto
