/*
 * Exercises saving, loading, listing and deleting workflows kept as folders: a `workflow.md` index
 * with YAML front matter, plus one Markdown file per stage under `stages/`. Each test works in its
 * own `TempDir`, either saving a `Workflow` and checking the text on disk, or writing files by
 * hand and checking what loads. Stage order and membership come from the index's `stages` list,
 * and stage and input ids are rebuilt at load from file names and keys. Two kinds of failure are
 * kept apart: `WorkflowIOError` for a folder or file that cannot be used as a workflow, and
 * `RecordValidationError` for values that break a record's rules.
 */
#include "workflows/workflow_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/dates.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

using nalto::testing::dt;

// Each call builds a fresh, equal value, so a test may change its copy freely. `schema_version`
// and `capability_pack` stay unset here; the `1` and `documents` in the expected index are their
// defaults. The timestamps carry microseconds so that a loss of precision would show.
Workflow example_workflow() {
  Workflow wf;
  wf.id = "client-onboarding";
  wf.name = "Client onboarding";
  wf.created = dt(2025, 3, 1, 9, 15, 2, 123456);
  wf.updated = dt(2025, 3, 4, 16, 40, 11, 654321);
  Stage intake;
  intake.name = "Intake";
  intake.prompt = "Run the intake.";
  Stage proposal;
  proposal.name = "Write proposal";
  proposal.prompt = "Write the proposal for {{inputs.client_name}} in a {{inputs.tone}} tone.";
  // The first field, the id, is empty because it is not written to the file; a load fills it in
  // from the stage file and the key.
  proposal.operator_inputs = {
      OperatorInput{"", "client_name", "Client name", "short_text", true, {}},
      OperatorInput{"", "tone", "Tone", "select", false, {"formal", "friendly"}},
  };
  proposal.artifact_outputs = {"spec.md"};
  wf.stages = {intake, proposal};
  return wf;
}

TEST(WorkflowFolder, WritesTheDocumentedFilesByteForByte) {
  TempDir tmp;
  save_workflow(tmp.path(), example_workflow());
  const auto folder = tmp / "workflows/client-onboarding";
  // Key order, the quoting of empty text and the six-digit fraction are all part of the format, so
  // a change in the YAML writer's style fails here even if the result would still load.
  EXPECT_EQ(read_text(folder / "workflow.md"),
            "---\n"
            "id: client-onboarding\n"
            "name: Client onboarding\n"
            "description: ''\n"
            "schema_version: 1\n"
            "capability_pack: documents\n"
            "created: 2025-03-01 09:15:02.123456\n"
            "updated: 2025-03-04 16:40:11.654321\n"
            "stages:\n"
            "- 01-intake.md\n"
            "- 02-write-proposal.md\n"
            "---\n");
  // `options` appears just for the `select` input; the `short_text` one has no such line. Unset
  // values are still written, as `''`, `[]` or `null`. One blank line separates the front matter
  // from the prompt, and the prompt's `{{...}}` placeholders are stored unexpanded.
  EXPECT_EQ(read_text(folder / "stages/02-write-proposal.md"),
            "---\n"
            "name: Write proposal\n"
            "goal: ''\n"
            "operator_inputs:\n"
            "- key: client_name\n"
            "  label: Client name\n"
            "  type: short_text\n"
            "  required: true\n"
            "- key: tone\n"
            "  label: Tone\n"
            "  type: select\n"
            "  required: false\n"
            "  options:\n"
            "  - formal\n"
            "  - friendly\n"
            "artifact_inputs: []\n"
            "artifact_outputs:\n"
            "- spec.md\n"
            "gate: false\n"
            "capability_pack_override: null\n"
            "---\n"
            "\n"
            "Write the proposal for {{inputs.client_name}} in a {{inputs.tone}} tone.\n");
  // Nothing but the layout: no temporary is left behind.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    entries.push_back(std::filesystem::relative(e.path(), folder).string());
  }
  // Directory iteration order is unspecified, so the entries are sorted before they are compared.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"stages", "stages/01-intake.md", "stages/02-write-proposal.md", "workflow.md"}));
}

TEST(WorkflowFolder, RoundTripsWithRuntimeIds) {
  TempDir tmp;
  save_workflow(tmp.path(), example_workflow());
  Workflow back = load_workflow(tmp / "workflows/client-onboarding");
  Workflow expected = example_workflow();
  // The ids are the sole difference between what was saved and what comes back. A stage id is
  // `stg::` plus the file name without `.md`; an input id is `oi::`, that same stem, `::` and the
  // key.
  expected.stages[0].id = "stg::01-intake";
  expected.stages[1].id = "stg::02-write-proposal";
  expected.stages[1].operator_inputs[0].id = "oi::02-write-proposal::client_name";
  expected.stages[1].operator_inputs[1].id = "oi::02-write-proposal::tone";
  EXPECT_EQ(back, expected);
}

TEST(WorkflowFolder, StageFileNames) {
  // A run of other characters collapses to a single dash: the ` & ` in "Intake & triage" gives
  // `intake-triage`, and the accented letters of "Résumé" count as such characters, giving
  // `r-sum`. Inner underscores stay, but a name made only of dashes, underscores and punctuation
  // falls back to `untitled`. The position is padded to two digits and grows past them at 100.
  const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
      {"Intake & triage", 1, "01-intake-triage.md"},
      {"   ", 2, "02-untitled.md"},
      {"Résumé review", 3, "03-r-sum-review.md"},
      {"Cover_Letter Final", 6, "06-cover_letter-final.md"},
      {"Review", 100, "100-review.md"},
      {"--__!!", 4, "04-untitled.md"},
  };
  for (const auto& [name, pos, expected] : cases) EXPECT_EQ(detail::stage_file_name(name, pos), expected) << name;
}

TEST(WorkflowFolder, ReadsHandEditedFiles) {
  TempDir tmp;
  const auto folder = tmp / "workflows/hand";
  // CR LF line breaks, a prompt holding `---` lines, YAML values that read as
  // other types, a stage without a name, list order deciding stage order.
  write_text(folder / "workflow.md",
             "---\r\nid: hand\r\nname: yes\r\ndescription: 2025-01-31\r\ncreated: 2025-01-31\r\n"
             "updated: 2025-02-01 10:00:00\r\nstages: [02-b.md, 03-review.md]\r\n---\r\n");
  write_text(folder / "stages/02-b.md",
             "---\nname: 1e3\ngoal: ~\ngate: yes\nartifact_inputs: [1, true]\n---\n\n\n  First line\n---\nmore\n---\n");
  write_text(folder / "stages/03-review.md", "---\ngoal: check\n---\nReview it.\n");
  write_text(folder / "stages/notes.txt", "ignored");
  Workflow wf = load_workflow(folder);
  // An unquoted `yes` parses as a YAML boolean, and a boolean read into a text field becomes
  // `True`. By contrast `1e3` below keeps its spelling, and the null `~` becomes empty text.
  EXPECT_EQ(wf.name, "True");
  EXPECT_EQ(wf.description, "2025-01-31");
  EXPECT_EQ(wf.created, Timestamp{(Date{2025, 1, 31})});
  EXPECT_EQ(wf.updated, dt(2025, 2, 1, 10, 0, 0));
  ASSERT_EQ(wf.stages.size(), 2u);
  EXPECT_EQ(wf.stages[0].id, "stg::02-b");
  EXPECT_EQ(wf.stages[0].name, "1e3");
  EXPECT_EQ(wf.stages[0].goal, "");
  EXPECT_TRUE(wf.stages[0].gate);
  EXPECT_EQ(wf.stages[0].artifact_inputs, (std::vector<std::string>{"1", "True"}));
  // The first `---` after the opening one ends the front matter; later ones belong to the prompt.
  // Blank lines and indentation before the first text are dropped, as is the final line break.
  EXPECT_EQ(wf.stages[0].prompt, "First line\n---\nmore\n---");
  // A stage without a name takes its file's stem, number included. That is why the save below
  // yields `02-03-review.md`: the new position 2 is put in front of the name `03-review`.
  EXPECT_EQ(wf.stages[1].name, "03-review");

  // A save renames the files after the stages' names and drops the old ones.
  save_workflow(tmp.path(), wf);
  EXPECT_TRUE(std::filesystem::exists(folder / "stages/01-1e3.md"));
  EXPECT_TRUE(std::filesystem::exists(folder / "stages/02-03-review.md"));
  EXPECT_FALSE(std::filesystem::exists(folder / "stages/02-b.md"));
  EXPECT_FALSE(std::filesystem::exists(folder / "stages/03-review.md"));
  // The clean-up of old stage files leaves this unrelated file alone.
  EXPECT_TRUE(std::filesystem::exists(folder / "stages/notes.txt"));
  Workflow again = load_workflow(folder);
  // Texts that look like a boolean, a date or a number must come back unchanged from a save, or
  // each cycle of load and save could alter the workflow.
  EXPECT_EQ(again.name, "True");
  EXPECT_EQ(again.description, "2025-01-31");
  EXPECT_EQ(again.stages[0].name, "1e3");
  EXPECT_EQ(again.stages[0].prompt, "First line\n---\nmore\n---");
}

TEST(WorkflowFolder, ValuesOfUnexpectedKindsStillReadByTheRecordRules) {
  TempDir tmp;
  // Quoted texts where numbers and dates are expected take the general path.
  write_text(tmp / "workflows/odd/workflow.md",
             "---\nschema_version: '2'\ncreated: '2025-01-31'\nupdated: '2025-02-01T10:00:00'\n---\n");
  Workflow wf = load_workflow(tmp / "workflows/odd");
  EXPECT_EQ(wf.schema_version, 2);
  EXPECT_EQ(wf.created, Timestamp{(Date{2025, 1, 31})});
  EXPECT_EQ(wf.updated, dt(2025, 2, 1, 10, 0, 0));
}

TEST(WorkflowFolder, IndexWithoutFrontMatterUsesFolderName) {
  TempDir tmp;
  write_text(tmp / "workflows/plain/workflow.md", "just text\n");
  Workflow wf = load_workflow(tmp / "workflows/plain");
  // Without front matter the file counts as an index with no values, not as an error: id and name
  // come from the folder, and the rest from defaults.
  EXPECT_EQ(wf.id, "plain");
  EXPECT_EQ(wf.name, "plain");
  EXPECT_EQ(wf.capability_pack, "documents");
  EXPECT_TRUE(wf.stages.empty());
  // With no `updated` value the workflow still gets a timestamp, one that falls on the current
  // local day.
  EXPECT_EQ(wf.updated.date, today_local());
}

TEST(WorkflowFolder, InputsAndPromptsAreNormalisedOnWrite) {
  TempDir tmp;
  Workflow wf = example_workflow();
  // Two stages may share a name because the position prefix keeps their files, and so their ids,
  // distinct: `01-review.md` and `02-review.md`.
  wf.stages[0].name = "Review";
  wf.stages[1].name = "Review";
  // Options on an input that is not a `select` are dropped on save, while a `select` without
  // options still writes an explicit empty list.
  wf.stages[1].operator_inputs[0].options = {"ignored"};
  wf.stages[1].operator_inputs[1].options = {};
  wf.stages[1].prompt = "\n\n  Indented start.  \n\n";
  save_workflow(tmp.path(), wf);
  const auto folder = tmp / "workflows/client-onboarding";
  const std::string text = read_text(folder / "stages/02-review.md");
  EXPECT_NE(text.find("  type: select\n  required: false\n  options: []\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ignored"), std::string::npos);
  Workflow back = load_workflow(folder);
  EXPECT_EQ(back.stages[0].id, "stg::01-review");
  EXPECT_EQ(back.stages[1].id, "stg::02-review");
  EXPECT_EQ(back.stages[1].prompt, "Indented start.");
}

TEST(WorkflowFolder, ReadErrors) {
  TempDir tmp;
  const auto root = tmp / "workflows";
  write_text(root / "missing-stage/workflow.md", "---\nstages: [01-a.md]\n---\n");
  write_text(root / "broken/workflow.md", "---\nname: [unclosed\n---\n");
  write_text(root / "bad-inputs/workflow.md", "---\nstages: [01-a.md]\n---\n");
  write_text(root / "bad-inputs/stages/01-a.md", "---\noperator_inputs: text\n---\n");
  write_text(root / "bad-entry/workflow.md", "---\nstages: [01-a.md]\n---\n");
  write_text(root / "bad-entry/stages/01-a.md", "---\noperator_inputs: [x]\n---\n");
  // A folder that exists but has no index gets a different message from a path that does not
  // exist, which is the `nowhere` case.
  std::filesystem::create_directories(root / "empty");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nowhere", "Not a workflow folder: " + (root / "nowhere").string()},
      {"empty", "Missing workflow.md in " + (root / "empty").string()},
      {"missing-stage",
       "workflow.md references missing stage file: " + (root / "missing-stage/stages/01-a.md").string()},
      {"broken", "Could not parse workflow.md in " + (root / "broken").string() + ": "},
      {"bad-inputs", "operator_inputs must be a list in " + (root / "bad-inputs/stages/01-a.md").string()},
      {"bad-entry", "operator_inputs[0] must be a mapping in " + (root / "bad-entry/stages/01-a.md").string()},
  };
  for (const auto& [name, message] : cases) {
    try {
      load_workflow(root / name);
      // This records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << name << " loaded";
    } catch (const WorkflowIOError& e) {
      // Only the start of the message is compared, because in the `broken` case the parser's own
      // wording follows the final colon.
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message) << name;
    }
  }
}

TEST(WorkflowFolder, RuleBreakingValuesAreValidationFailures) {
  TempDir tmp;
  const std::vector<std::string> indexes = {
      "---\nid: Bad_Id\n---\n",
      "---\ncapability_pack: everything\n---\n",
      "---\ncreated: not a date\n---\n",
  };
  // These indexes parse as YAML and have the right shape; it is a single value in each that breaks
  // a rule. Every pass rewrites the same `workflow.md`.
  for (const auto& index : indexes) {
    write_text(tmp / "workflows/x/workflow.md", index);
    EXPECT_THROW(load_workflow(tmp / "workflows/x"), RecordValidationError) << index;
  }
  write_text(tmp / "workflows/x/workflow.md", "---\nstages: [01-a.md]\n---\n");
  // The entry is a proper mapping, unlike the `[x]` in ReadErrors, so the key with a space and the
  // unknown type fail as values and not as file structure.
  write_text(tmp / "workflows/x/stages/01-a.md", "---\noperator_inputs:\n- key: Bad Key\n  type: dropdown\n---\n");
  EXPECT_THROW(load_workflow(tmp / "workflows/x"), RecordValidationError);
}

// A float schema_version was converted to an integer without a range check
// (undefined behaviour for 1e30); whole floats in range still read.
TEST(WorkflowFolder, SchemaVersionFloatOutOfRangeIsAValidationFailureNotUndefined) {
  TempDir tmp;
  // `9.3e18` lies just above the largest signed 64-bit integer, about 9.22e18, so it probes the
  // edge of the range. `.nan` compares false with every bound, so a check that only asks "too
  // small or too large?" would let it through.
  for (const char* version : {"1e30", "-1e30", "9.3e18", ".inf", "-.inf", ".nan"}) {
    write_text(tmp / "workflows/x/workflow.md", std::string("---\nschema_version: ") + version + "\n---\n");
    EXPECT_THROW(load_workflow(tmp / "workflows/x"), RecordValidationError) << version;
  }
  write_text(tmp / "workflows/x/workflow.md", "---\nschema_version: 2.0\n---\n");
  EXPECT_EQ(load_workflow(tmp / "workflows/x").schema_version, 2);
}

TEST(WorkflowFolder, ListingSkipsWhatCannotBeRead) {
  TempDir tmp;
  Workflow a = example_workflow();
  a.id = "alpha";
  Workflow b = example_workflow();
  b.id = "beta";
  // Saved in reverse order, so that the expected list cannot come from the order of creation.
  save_workflow(tmp.path(), b);
  save_workflow(tmp.path(), a);
  // The folder name and the id differ on purpose. The listing reports the id from the index but
  // sorts by folder name, with capitals before lower case: `Zed` comes ahead of `alpha` and
  // `beta`, although `other-id` would sort last.
  write_text(tmp / "workflows/Zed/workflow.md", "---\nid: other-id\n---\n");
  std::filesystem::create_directories(tmp / "workflows/no-index");
  write_text(tmp / "workflows/missing/workflow.md", "---\nstages: [01-x.md]\n---\n");
  // This index would load on its own; the folder is left out because its name starts with a dot.
  write_text(tmp / "workflows/.trash/workflow.md", "---\nid: trash\n---\n");
  write_text(tmp / "workflows/invalid/workflow.md", "---\ncapability_pack: everything\n---\n");
  write_text(tmp / "workflows/file.md", "not a folder");
  // Link loops: a stage file, an index and a whole folder that name
  // themselves. Each is one unreadable workflow, not a failed listing.
  write_text(tmp / "workflows/loop-stage/workflow.md", "---\nstages: [01-x.md]\n---\n");
  std::filesystem::create_directories(tmp / "workflows/loop-stage/stages");
  std::filesystem::create_symlink("01-x.md", tmp / "workflows/loop-stage/stages/01-x.md");
  std::filesystem::create_directories(tmp / "workflows/loop-index");
  std::filesystem::create_symlink("workflow.md", tmp / "workflows/loop-index/workflow.md");
  std::filesystem::create_symlink("loop-folder", tmp / "workflows/loop-folder");
  std::vector<std::string> ids;
  for (const auto& wf : list_workflows(tmp.path())) ids.push_back(wf.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"other-id", "alpha", "beta"}));
  EXPECT_TRUE(list_workflows(tmp / "nowhere").empty());
  // Read alone, each is the reader's own refusal.
  for (const char* name : {"loop-stage", "loop-index", "loop-folder"}) {
    // Resolving a link loop is a file system error, and the reader has to report it as its own
    // exception type instead of letting the library's escape.
    EXPECT_THROW(load_workflow(tmp / "workflows" / name), WorkflowIOError) << name;
  }
}

// A save replaces the index, then removes the stage files it no longer
// names; a reader meanwhile still gets one whole workflow (it reads again
// when the index changed under it), never a missing stage file.
TEST(WorkflowFolder, ReadersDuringSavesGetOneWholeWorkflow) {
  TempDir tmp;
  std::vector<Workflow> drafts(2, example_workflow());
  // The drafts differ in stage count and share no stage file name: one has `01-intake.md` and
  // `02-write-proposal.md`, the other `01-kick-off.md`. Every switch between them therefore
  // removes the files that the previous index named.
  drafts[1].stages.pop_back();
  drafts[1].stages[0].name = "Kick-off";
  save_workflow(tmp.path(), drafts[0]);
  const auto folder = tmp / "workflows/client-onboarding";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The folder starts with draft 0 and `i % 2` begins at 1, so each of the 200 saves changes the
    // content.
    for (int i = 1; i <= 200; ++i) save_workflow(tmp.path(), drafts[i % 2]);
    done = true;
  });
  int failures = 0;
  std::string first_failure;
  while (!done) {
    // Exceptions are counted here instead of ending the test, because leaving the scope with the
    // writer still joinable would terminate the process. Only this thread touches the counter, so
    // it need not be atomic.
    try {
      const size_t stages = load_workflow(folder).stages.size();
      if (stages != 1 && stages != 2) ++failures;
    } catch (const std::exception& e) {
      if (failures++ == 0) first_failure = e.what();
    }
  }
  writer.join();
  EXPECT_EQ(failures, 0) << first_failure;
}

TEST(WorkflowFolder, Deleting) {
  TempDir tmp;
  save_workflow(tmp.path(), example_workflow());
  // An id becomes a folder name under `workflows`, so one containing `../` would reach outside it.
  // Deleting and saving both refuse such an id.
  EXPECT_THROW(delete_workflow(tmp.path(), "../x"), WorkflowIOError);
  Workflow escape;
  escape.id = "../escape";
  EXPECT_THROW(save_workflow(tmp.path(), escape), WorkflowIOError);
  // Deleting a workflow that does not exist counts as done, not as an error.
  EXPECT_NO_THROW(delete_workflow(tmp.path(), "no-such"));

  // A draft with published versions is refused before anything is removed.
  write_text(tmp / "workflows/client-onboarding/versions/v1/workflow.md", "---\n---\n");
  EXPECT_THROW(delete_workflow(tmp.path(), "client-onboarding"), WorkflowIOError);
  EXPECT_TRUE(std::filesystem::exists(tmp / "workflows/client-onboarding/workflow.md"));
  // With the published version gone, the same delete goes through, which shows that the versions
  // alone caused the refusal.
  std::filesystem::remove_all(tmp / "workflows/client-onboarding/versions");

  delete_workflow(tmp.path(), "client-onboarding");
  EXPECT_FALSE(std::filesystem::exists(tmp / "workflows/client-onboarding"));
}

}  // namespace
}  // namespace nalto
