/*
 * Exercises the handling of a project's `workflow_ref` string: parsing it, listing the references
 * a vault offers, loading the workflow it names with the project's overlay applied, and migrating
 * a legacy `playbook:` or `builder:` reference to `<id>@v1`. The tests work on real folders in a
 * temporary vault, with central workflows under `workflows/<id>`, their published copies under
 * `versions/`, and projects under `projects/<slug>`. acme_workflow() is the common base:
 * central_with_versions() publishes it, and the migration tests edit a copy of it to serve as a
 * project's snapshot. Tests of refusals map the tree with files_of() after the setup and again
 * after the call, so equal maps mean that nothing was written. Where log lines matter, the
 * LogCapture has to exist before the call under test.
 */
#include "projects/workflow_refs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "projects/overrides.h"
#include "projects/project_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/vault_fixture.h"
#include "workflows/playbooks.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::VaultFixture;
using testing::write_text;

// Captures log lines at level info for the life of the object.
using testing::LogCapture;

// Every file and folder below `root` with its bytes, to show that an
// operation changed nothing.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are relative to `root`, and the map sorts them, so two calls compare equal whatever
    // order the directory iterator yields.
    const std::string rel = fs::relative(e.path(), root).string();
    // Folders are recorded under a marker so that an empty folder that appears or vanishes also
    // makes the maps differ. Timestamps are not part of the map, so a file rewritten with the same
    // bytes counts as unchanged.
    out[rel] = e.is_regular_file() ? read_text(e.path()) : "<dir>";
  }
  return out;
}

// Sets the name and prompt and leaves the other fields at their defaults. No id is given here; on
// disk a stage is addressed by its position and name, so "Draft spec" in second place becomes
// stg::02-draft-spec.
Stage stage(std::string name, std::string prompt) {
  Stage s;
  s.name = std::move(name);
  s.prompt = std::move(prompt);
  return s;
}

// Three stages: stg::01-intake, stg::02-draft-spec, stg::03-review (gate).
Workflow acme_workflow() {
  Workflow wf;
  wf.id = "acme";
  wf.name = "Acme delivery";
  wf.description = "Intake to reviewed spec";
  wf.created = Date{2025, 1, 2};
  wf.updated = DateTime{Date{2025, 1, 3}, 9, 0, 0, 0, std::nullopt};
  Stage intake = stage("Intake", "Summarise the intake notes.");
  intake.operator_inputs = {OperatorInput{"", "client_name", "Client name", "short_text", true, {}}};
  intake.artifact_outputs = {"notes/summary.md"};
  Stage draft = stage("Draft spec", "Draft the spec from the summary.");
  // The stages form a chain: notes/summary.md goes from Intake to Draft spec, and spec.md from
  // there to Review.
  draft.artifact_inputs = {"notes/summary.md"};
  draft.artifact_outputs = {"spec.md"};
  Stage review = stage("Review", "Review the spec.");
  review.gate = true;
  review.artifact_inputs = {"spec.md"};
  review.artifact_outputs = {"qa/review.md"};
  wf.stages = {intake, draft, review};
  return wf;
}

// A project folder in a vault, written by hand as a person or an older
// version of the operator would have left it.
struct ProjectFiles {
  // The members below just build paths and don't check that anything exists, so a test can put a
  // folder where a file belongs, or the reverse, to provoke a failure.
  fs::path dir;
  fs::path index() const { return dir / kIndexFilename; }
  fs::path events() const { return dir / kEventsFilename; }
  fs::path overlay() const { return dir / kOverrideFilename; }
  // Holds the project's own copy of the workflow from the legacy scheme. A completed migration
  // deletes it.
  fs::path snapshot() const { return dir / "workflow"; }
};

// `ref_line` is pasted into the front matter as it is, so it must be empty or end in a newline;
// otherwise the closing `---` would land on the same line. Only the index is written. An overlay,
// events log or snapshot left by an earlier call with the same slug stays in place, which some
// tests rely on and others have to clear.
ProjectFiles write_project(const fs::path& vault, const std::string& slug, const std::string& ref_line,
                           const std::string& phase = "stg::02-draft-spec") {
  ProjectFiles p{vault / "projects" / slug};
  write_text(p.index(), "---\ntags:\n- ai-translator-project\nclient: Acme Corp\nphase: " + phase +
                            "\nphase_entered: '2025-01-31'\n" + ref_line + "---\n\n# Acme Corp\n");
  return p;
}

// A central workflow `acme` whose versions v1..v`count` differ in the
// intake prompt; v1 holds acme_workflow() as it is.
fs::path central_with_versions(const fs::path& vault, int count) {
  Workflow wf = acme_workflow();
  save_workflow(vault, wf);
  const fs::path dir = vault / "workflows/acme";
  // Each round saves the draft and then publishes it, so the draft ends up equal to the last
  // version. With `count` 2, v1 has the prompt "Summarise the intake notes." while v2 and the
  // draft have "Intake, revision 2.", which lets a test tell from the prompt what was loaded.
  for (int n = 1; n <= count; ++n) {
    if (n > 1) {
      wf.stages[0].prompt = "Intake, revision " + std::to_string(n) + ".";
      save_workflow(vault, wf);
    }
    // Ties the loop counter to the folder name that publish() chose, since the tests go on to use
    // paths such as versions/v2.
    EXPECT_EQ(publish(dir), "v" + std::to_string(n));
  }
  return dir;
}

// Regular expression for the start of the event that a migration logs. The time is matched by its
// shape because it is the moment of the run, and the same phase stands on both sides of the arrow
// because migrating does not move the project. The caller appends the new reference and a newline.
// It fits projects written with the default phase of write_project().
const std::string kEventLine =
    "- \\*\\*\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\*\\* \u00b7 stg::02-draft-spec \u2192 stg::02-draft-spec "
    "\u00b7 system \u00b7 migrated_to_central_workflow \u2192 ";

// --- parsing ---------------------------------------------------------------

TEST(WorkflowRefParse, Grammar) {
  struct Case {
    std::string ref;
    std::optional<ParsedRef> expected;  // nothing: invalid
  };
  // The three helpers show which fields each kind fills: a version reference has its pin, a draft
  // reference has neither pin nor source, and a legacy reference has a source but no pin.
  auto version = [](std::string id, std::string v) { return ParsedRef{id, RefKind::kVersion, v, std::nullopt}; };
  auto draft = [](std::string id) { return ParsedRef{id, RefKind::kDraft, std::nullopt, std::nullopt}; };
  auto legacy = [](std::string source, std::string id) { return ParsedRef{id, RefKind::kLegacy, std::nullopt, source}; };
  const std::vector<Case> cases = {
      {"acme@v1", version("acme", "v1")},
      {"acme@v007", version("acme", "v007")},  // used as written
      {"a-b-2@v10", version("a-b-2", "v10")},
      {"acme-@v1", version("acme-", "v1")},
      {"acme@draft", draft("acme")},
      {"playbook:acme", legacy("playbook", "acme")},
      {"builder:client-spec", legacy("builder", "client-spec")},
      {"Acme@v1", std::nullopt},
      {"acme@v", std::nullopt},
      {"acme@latest", std::nullopt},
      {"acme@Draft", std::nullopt},
      {"1acme@v1", std::nullopt},
      {"acme_x@v1", std::nullopt},
      {"acme@v1 ", std::nullopt},
      {" acme@v1", std::nullopt},
      {"acme@v1\n", std::nullopt},     // no end-of-line leeway
      {"acme@v\u0661", std::nullopt},  // ARABIC-INDIC DIGIT ONE: digits are ASCII
      {"acme@v1@v2", std::nullopt},
      {"git:acme", std::nullopt},
      {"builder:Acme", std::nullopt},
      {"playbook:acme@v1", std::nullopt},
      {"playbook:", std::nullopt},
      {"\u00e4cme@v1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote_literal(c.ref));
    if (c.expected) {
      EXPECT_EQ(parse_ref(c.ref), *c.expected);
    } else {
      // Caught by hand rather than with EXPECT_THROW because the message is compared as well. The
      // ADD_FAILURE after the call reports a reference that was accepted by mistake.
      try {
        parse_ref(c.ref);
        ADD_FAILURE() << "parsed";
      } catch (const WorkflowRefError& e) {
        EXPECT_EQ(e.what(), "Invalid workflow_ref " + quote_literal(c.ref) +
                                ": expected '<id>@vN', '<id>@draft', or '<source>:<id>'");
      }
    }
  }
  // The message shows the reference as a quoted literal.
  try {
    // The text contains a single quote, so the literal switches to double quotes, and the newline
    // is shown as a backslash and n. The message therefore stays on one line.
    parse_ref("it's\n");
    ADD_FAILURE() << "parsed";
  } catch (const WorkflowRefError& e) {
    EXPECT_STREQ(e.what(), "Invalid workflow_ref \"it's\\n\": expected '<id>@vN', '<id>@draft', or '<source>:<id>'");
  }
  // The pin is what an overlay's `override_version` is compared with, so a draft yields the word
  // "draft" and a legacy reference, which cannot carry an overlay binding, yields nothing.
  EXPECT_EQ(parse_ref("acme@v3").pin(), "v3");
  EXPECT_EQ(parse_ref("acme@draft").pin(), "draft");
  EXPECT_EQ(parse_ref("builder:acme").pin(), std::nullopt);
}

TEST(WorkflowRefParse, PlaybookRefId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"playbook-client-proposal", "client-proposal"},
      {"client-proposal", "client-proposal"},
      {"playbook-playbook-x", "playbook-x"},  // one prefix only
      {"Playbook-x", "Playbook-x"},           // case-sensitive
      {"playbook-", ""},
  };
  // The prefix is taken off the front once, hyphen included. A name without it passes through
  // unchanged, and the bare prefix gives an empty id rather than an error.
  for (const auto& [name, id] : cases) EXPECT_EQ(playbook_ref_id(name), id) << name;
}

// --- picker rows -----------------------------------------------------------

TEST(WorkflowRefDiscover, RowsPerWorkflowFolder) {
  TempDir tmp;
  const fs::path vault = tmp.path();
  EXPECT_TRUE(discover(vault).empty()) << "no workflows/ folder";

  const fs::path acme = central_with_versions(vault, 2);
  // Adds a v10 beside v1 and v2 to check that versions are ordered by number. Compared as text,
  // "v2" would come after "v10" and the row would pin the wrong one.
  fs::copy(acme / "versions/v1", acme / "versions/v10", fs::copy_options::recursive);
  Workflow beta = acme_workflow();
  beta.id = "beta";
  beta.name = "Beta";
  beta.description = "";
  beta.stages.resize(1);
  // Saved but not published, so its row has to offer the draft and carry no pinned version.
  save_workflow(vault, beta);
  // A folder whose index names another id is still addressed by its folder.
  Workflow other = beta;
  other.id = "other";
  // The index says `other` while the folder is `gamma`. The expected row takes the id from the
  // folder and the name "Beta" from the index, because load_ref() finds a workflow by its folder.
  write_workflow_folder(vault / "workflows/gamma", other);
  // Left out: unreadable, hidden, a name no reference can spell, a file.
  fs::create_directories(vault / "workflows/broken/stages");
  write_workflow_folder(vault / "workflows/.trash", beta);
  // The underscore is outside the id grammar, as the refusal of `acme_x@v1` in the parsing test
  // shows, so a row for this folder could not be loaded by its reference.
  write_workflow_folder(vault / "workflows/my_flow", beta);
  write_text(vault / "workflows/notes.md", "not a workflow\n");

  // The vectors are compared in order, so this also fixes the sorting by folder name.
  const std::vector<RefSummary> expected = {
      {"acme@v10", "acme", "Acme delivery", "Intake to reviewed spec", 3, "v10"},
      {"beta@draft", "beta", "Beta", "", 1, std::nullopt},
      {"gamma@draft", "gamma", "Beta", "", 1, std::nullopt},
  };
  EXPECT_EQ(discover(vault), expected);
  // Compared as text, which fixes the order of the keys and requires a missing pin to appear as
  // null rather than be left out.
  EXPECT_EQ(to_json(expected[1]).dump(),
            R"({"ref":"beta@draft","workflow_id":"beta","name":"Beta","description":"","stage_count":1,)"
            R"("pinned_version":null})");
  // Every row's reference loads.
  for (const auto& row : discover(vault)) EXPECT_NO_THROW(load_ref(row.ref, vault)) << row.ref;
}

// --- loading ---------------------------------------------------------------

TEST(WorkflowRefLoad, ReferencesAndTheirRefusals) {
  TempDir tmp;
  const fs::path vault = tmp.path();
  const fs::path acme = central_with_versions(vault, 2);
  // A version is looked up by its folder name, not by its number. With v007 on disk, `acme@v007`
  // loads, while `acme@v7` is refused in the list below.
  fs::copy(acme / "versions/v1", acme / "versions/v007", fs::copy_options::recursive);

  EXPECT_EQ(load_ref("acme@v1", vault), load_workflow(acme / "versions/v1"));
  EXPECT_EQ(load_ref("acme@v1", vault).stages[0].prompt, "Summarise the intake notes.");
  EXPECT_EQ(load_ref("acme@v2", vault).stages[0].prompt, "Intake, revision 2.");
  EXPECT_EQ(load_ref("acme@v007", vault), load_workflow(acme / "versions/v007"));
  // The draft is the workflow folder itself, beside its `versions` folder.
  EXPECT_EQ(load_ref("acme@draft", vault), load_workflow(acme));

  // Breaks v2 for the refusal list below, so it has to come after the checks that load v2.
  fs::remove(acme / "versions/v2/stages/02-draft-spec.md");
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"builder:acme", "Legacy ref 'builder:acme' cannot be loaded directly \u2014 run migration first."},
      {"nope@v1", "No workflow at " + (vault / "workflows/nope").string()},
      {"acme@v3", "No such version at " + (acme / "versions/v3").string()},
      {"acme@v7", "No such version at " + (acme / "versions/v7").string()},
      {"acme@v2", "Could not load workflow 'acme@v2': workflow.md references missing stage file: " +
                      (acme / "versions/v2/stages/02-draft-spec.md").string()},
      {"acme@latest", "Invalid workflow_ref 'acme@latest': expected '<id>@vN', '<id>@draft', or '<source>:<id>'"},
  };
  // Every kind of failure has to arrive as a WorkflowRefError, including the missing stage file,
  // whose own message is wrapped with the reference in front.
  for (const auto& [ref, message] : refusals) {
    try {
      load_ref(ref, vault);
      ADD_FAILURE() << ref << " loaded";
    } catch (const WorkflowRefError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // A record-rule failure is converted too.
  write_text(acme / "workflow.md", "---\nid: Not-Valid\n---\n");
  try {
    load_ref("acme@draft", vault);
    ADD_FAILURE() << "loaded";
  } catch (const WorkflowRefError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Could not load workflow 'acme@draft': ")) << e.what();
  }
}

TEST(WorkflowRefLoad, ProjectWorkflowWithItsOverlay) {
  TempDir tmp;
  const fs::path vault = tmp.path();
  central_with_versions(vault, 2);
  const ProjectFiles p = write_project(vault, "acme-site", "workflow_ref: acme@draft\n");
  EXPECT_EQ(load_for_project(p.dir, vault), load_ref("acme@draft", vault)) << "no overlay";

  // The overlay is bound to the pin "draft" and patches two fields of one stage. The comparison
  // with `expected` covers the whole workflow, so it also shows that unpatched fields and stages
  // come through unchanged.
  save_override(p.dir, "draft", "stg::03-review", yaml::load("{gate: false, prompt: Our review.}"));
  Workflow expected = load_ref("acme@draft", vault);
  expected.stages[2].gate = false;
  expected.stages[2].prompt = "Our review.";
  EXPECT_EQ(load_for_project(p.dir, vault), expected);
  // In std::filesystem the filename() of a path that ends in a separator is empty, so a project
  // name taken straight from such a path would be lost.
  EXPECT_EQ(load_for_project(p.dir.string() + "/", vault), expected) << "a trailing separator";

  // The same overlay under a version pin is a binding mismatch.
  write_project(vault, "acme-site", "workflow_ref: acme@v1\n");
  try {
    load_for_project(p.dir, vault);
    ADD_FAILURE() << "loaded";
  } catch (const OverrideVersionMismatchError& e) {
    EXPECT_EQ(e.what(), p.overlay().string() + ": override_version='draft' != pinned_version='v1'");
  }
}

// Every refusal of loading a project's workflow leaves the project's files
// as they were.
TEST(WorkflowRefLoad, ProjectRefusalsChangeNothing) {
  TempDir tmp;
  const fs::path vault = tmp.path();
  central_with_versions(vault, 1);
  struct Case {
    std::string ref_line;
    std::string overlay;  // empty: none
    std::function<void(const std::exception&)> check;
  };
  // Builds a check for both the exception type and its full text. The returned lambda holds a copy
  // of `text`, since it runs long after this parameter is gone.
  auto message = [](std::string text) {
    return [text](const std::exception& e) {
      EXPECT_NE(dynamic_cast<const WorkflowRefError*>(&e), nullptr);
      EXPECT_EQ(e.what(), text);
    };
  };
  // An empty reference is treated like an absent one. The last three cases have a valid reference
  // to an existing version, so the refusal comes from the overlay: another binding, no binding,
  // and a patch with a value of the wrong type.
  const std::vector<Case> cases = {
      {"", "", message("acme-site has no workflow_ref")},
      {"workflow_ref: ''\n", "", message("acme-site has no workflow_ref")},
      {"workflow_ref: builder:acme\n", "",
       message("acme-site still uses legacy ref 'builder:acme' \u2014 run migrate_legacy_project first.")},
      {"workflow_ref: acme@v1.0\n", "",
       message("Invalid workflow_ref 'acme@v1.0': expected '<id>@vN', '<id>@draft', or '<source>:<id>'")},
      {"workflow_ref: acme@v2\n", "", message("No such version at " + (vault / "workflows/acme/versions/v2").string())},
      {"workflow_ref: acme@v1\n", "---\noverride_version: v2\nstages: {}\n---\n",
       [](const std::exception& e) { EXPECT_NE(dynamic_cast<const OverrideVersionMismatchError*>(&e), nullptr); }},
      {"workflow_ref: acme@v1\n", "---\nstages: {}\n---\n",
       [](const std::exception& e) { EXPECT_TRUE(std::string(e.what()).ends_with(": missing `override_version`")); }},
      {"workflow_ref: acme@v1\n",
       "---\noverride_version: v1\nstages:\n  stg::01-intake:\n    operator_inputs: [x]\n---\n",
       [](const std::exception& e) { EXPECT_STREQ(e.what(), "operator_inputs entry must be a dict, got str"); }},
  };
  // All cases share one project folder, so each round rewrites the index and events log and then
  // sets or removes the overlay.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref_line + c.overlay);
    const ProjectFiles p = write_project(vault, "acme-site", c.ref_line);
    write_text(p.events(),
               "# Events \u2014 Acme Corp\n\n- **2025-01-31T09:00:00Z** \u00b7 a \u2192 b \u00b7 Ann \u00b7 ok\n");
    if (c.overlay.empty()) {
      // fs::remove returns false for a missing file instead of throwing, so this also works in the
      // first round.
      fs::remove(p.overlay());
    } else {
      write_text(p.overlay(), c.overlay);
    }
    // Taken after the setup is complete, so the later comparison sees just what load_for_project()
    // did.
    const auto before = files_of(p.dir);
    try {
      load_for_project(p.dir, vault);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      c.check(e);
    }
    EXPECT_EQ(files_of(p.dir), before);
  }
  EXPECT_THROW(load_for_project(vault / "projects/missing", vault), NotFoundError);
}

// --- legacy migration --------------------------------------------------------

TEST(WorkflowRefMigration, BuilderSnapshotBecomesTheMissingCentralWorkflow) {
  VaultFixture fx;
  const fs::path vault = fx.vault();
  const ProjectFiles p = write_project(vault, "acme-site", "workflow_ref: builder:acme\n");
  // No central `acme` exists in this vault, so the snapshot is the one source from which the
  // workflow can be rebuilt.
  Workflow snap = acme_workflow();
  snap.id = "acme-snapshot";  // the copy's own index may name another id
  write_workflow_folder(p.snapshot(), snap);
  // Read now because the migration deletes the folder. Using the copy read from disk as the
  // expectation means that both sides of the comparisons below have been through a save and a
  // load.
  const Workflow snapshot = load_workflow(p.snapshot());

  LogCapture log;
  ASSERT_TRUE(migrate_legacy_project(p.dir, vault, fx.skills_root(), fx.knowledge_repo()));

  const fs::path central = vault / "workflows/acme";
  const Workflow draft = load_workflow(central);
  EXPECT_EQ(draft.id, "acme") << "the central index names its folder";
  EXPECT_EQ(draft.stages, snapshot.stages);
  // The adopted snapshot is published at once, because the project's new reference needs a v1 to
  // point to.
  EXPECT_EQ(list_versions(central), std::vector<std::string>{"v1"});
  EXPECT_EQ(load_workflow(central / "versions/v1").stages, snapshot.stages);

  const ProjectMeta meta = read_project(p.dir);
  EXPECT_EQ(meta.workflow_ref, "acme@v1");
  EXPECT_EQ(meta.phase, "stg::02-draft-spec");
  EXPECT_FALSE(fs::exists(p.overlay())) << "the snapshot is v1: nothing to keep";
  // There was no events log before, so the migration has to create it with its heading. Matching
  // the whole text shows that it holds exactly one entry.
  EXPECT_TRUE(Regex("# Events \u2014 Acme Corp\n\n" + kEventLine + "acme@v1\n").full_match(read_text(p.events())))
      << read_text(p.events());
  EXPECT_FALSE(fs::exists(p.snapshot()));
  EXPECT_TRUE(
      log.has("INFO    workflow_refs: Central builder workflow 'acme' missing; adopting snapshot from "
              "acme-site as new central\n"))
      << log.text();
  EXPECT_TRUE(
      log.has("INFO    workflow_refs: Migrated acme-site: workflow_ref 'builder:acme' \u2192 'acme@v1' "
              "(overrides=0 stages)\n"))
      << log.text();
  EXPECT_EQ(load_for_project(p.dir, vault).stages, snapshot.stages);

  // A second migration finds a modern reference and touches nothing.
  const auto before = files_of(vault);
  // Returns false for "nothing done". The whole vault is compared, so a second publish in the
  // central folder would be noticed as well as a change to the project.
  EXPECT_FALSE(migrate_legacy_project(p.dir, vault, fx.skills_root(), fx.knowledge_repo()));
  EXPECT_EQ(files_of(vault), before);
}

TEST(WorkflowRefMigration, SnapshotChangesBecomeOverlayPatchesOnV1) {
  VaultFixture fx;
  const fs::path vault = fx.vault();
  // Versions 2 to 4 differ from v1 in the intake prompt while the snapshot keeps v1's. A
  // comparison with v4 would therefore add a patch for stg::01-intake, which the overlay text
  // below rules out.
  central_with_versions(vault, 4);
  const ProjectFiles p = write_project(vault, "acme-site", "workflow_ref: builder:acme\n");
  write_text(
      p.events(),
      "# Events \u2014 Acme Corp\n\n- **2025-01-31T09:00:00Z** \u00b7 stg::01-intake \u00b7 Ann \u00b7 created\n");
  Workflow snap = acme_workflow();
  // Of these three changes one becomes a patch: the prompt of stage 2. The goal is not among the
  // compared fields, and the fourth stage has no counterpart in v1, hence "overrides=1 stages" in
  // the log.
  snap.stages[1].prompt = "Draft the spec in the client's house style.";
  snap.stages[2].goal = "Not compared";
  snap.stages.push_back(stage("Extra", "A stage v1 lacks."));
  write_workflow_folder(p.snapshot(), snap);

  LogCapture log;
  ASSERT_TRUE(migrate_legacy_project(p.dir, vault, fx.skills_root(), fx.knowledge_repo()));

  EXPECT_EQ(read_project(p.dir).workflow_ref, "acme@v1") << "always v1, even with v4 published";
  EXPECT_EQ(read_text(p.overlay()),
            "---\n"
            "override_version: v1\n"
            "stages:\n"
            "  stg::02-draft-spec:\n"
            "    prompt: Draft the spec in the client's house style.\n"
            "---\n");
  const std::string events = read_text(p.events());
  // The existing entry must survive word for word, with the new one appended after it.
  EXPECT_TRUE(Regex("# Events \u2014 Acme Corp\n\n- \\*\\*2025-01-31T09:00:00Z\\*\\* \u00b7 stg::01-intake \u00b7 Ann "
                    "\u00b7 created\n" +
                    kEventLine + "acme@v1\n")
                  .full_match(events))
      << events;
  EXPECT_FALSE(fs::exists(p.snapshot()));
  // A central workflow already exists, so the snapshot must not be used to replace it.
  EXPECT_FALSE(log.has("adopting snapshot"));
  EXPECT_TRUE(log.has("Migrated acme-site: workflow_ref 'builder:acme' \u2192 'acme@v1' (overrides=1 stages)"));
  EXPECT_EQ(list_versions(vault / "workflows/acme").size(), 4u) << "nothing published";

  const Workflow wf = load_for_project(p.dir, vault);
  const Workflow v1 = load_ref("acme@v1", vault);
  ASSERT_EQ(wf.stages.size(), 3u) << "an overlay cannot add stages";
  EXPECT_EQ(wf.stages[0], v1.stages[0]);
  EXPECT_EQ(wf.stages[1].prompt, "Draft the spec in the client's house style.");
  // Equal to v1 as a whole, so the snapshot's changed goal did not come through.
  EXPECT_EQ(wf.stages[2], v1.stages[2]);

  const auto before = files_of(vault);
  EXPECT_FALSE(migrate_legacy_project(p.dir, vault, fx.skills_root(), fx.knowledge_repo()));
  EXPECT_EQ(files_of(vault), before);
}

TEST(WorkflowRefMigration, EveryComparedFieldIsPatchedWithTheSnapshotValue) {
  VaultFixture fx;
  const fs::path vault = fx.vault();
  central_with_versions(vault, 1);
  const ProjectFiles p = write_project(vault, "acme-site", "workflow_ref: builder:acme\n");
  Workflow snap = acme_workflow();
  Stage& intake = snap.stages[0];
  intake.prompt = "New intake.";
  // The first input differs from v1 in its label alone and the second is new. The patch still
  // lists both in full, since an overlay replaces the list as a whole and does not merge entries.
  // The option "true" is a string that YAML would read as a boolean if it were written without
  // quotes.
  intake.operator_inputs = {OperatorInput{"", "client_name", "Client", "short_text", true, {}},
                            OperatorInput{"", "tone", "Tone", "select", false, {"formal", "true"}}};
  intake.artifact_inputs = {"notes/raw.md"};
  // An emptied list is a change too. It must be written as `[]`, because a field left out of the
  // patch means that v1's value applies.
  intake.artifact_outputs = {};
  intake.gate = true;
  intake.goal = "Not compared";
  intake.capability_pack_override = "documents-with-web";  // not compared
  write_workflow_folder(p.snapshot(), snap);

  ASSERT_TRUE(migrate_legacy_project(p.dir, vault, fx.skills_root(), fx.knowledge_repo()));
  // Comparing the full text fixes the order of the fields, and the absence of `goal` and
  // `capability_pack_override` shows that those are not compared.
  EXPECT_EQ(read_text(p.overlay()),
            "---\n"
            "override_version: v1\n"
            "stages:\n"
            "  stg::01-intake:\n"
            "    prompt: New intake.\n"
            "    operator_inputs:\n"
            "    - key: client_name\n"
            "      label: Client\n"
            "      type: short_text\n"
            "      required: true\n"
            "      options: []\n"
            "    - key: tone\n"
            "      label: Tone\n"
            "      type: select\n"
            "      required: false\n"
            "      options:\n"
            "      - formal\n"
            "      - 'true'\n"
            "    artifact_inputs:\n"
            "    - notes/raw.md\n"
            "    artifact_outputs: []\n"
            "    gate: true\n"
            "---\n");
  const Stage got = load_for_project(p.dir, vault).stages[0];
  EXPECT_EQ(got.prompt, "New intake.");
  // The first field was empty when the inputs were built and holds the key after loading, so the
  // expected values spell it out.
  EXPECT_EQ(got.operator_inputs,
            (std::vector<OperatorInput>{OperatorInput{"client_name", "client_name", "Client", "short_text", true, {}},
                                        OperatorInput{"tone", "tone", "Tone", "select", false, {"formal", "true"}}}));
  EXPECT_EQ(got.artifact_inputs, snap.stages[0].artifact_inputs);
  EXPECT_TRUE(got.artifact_outputs.empty());
  EXPECT_TRUE(got.gate);
  // Both uncompared fields fall back to what v1 has, so the snapshot's values for them are gone
  // after the migration.
  EXPECT_EQ(got.goal, "");
  EXPECT_EQ(got.capability_pack_override, std::nullopt);
}

TEST(WorkflowRefMigration, PlaybookReferenceIngestsTheMatchingSkill) {
  VaultFixture fx;
  const fs::path vault = fx.vault();
  // A broken playbook sorted first is skipped; a playbook of another id is
  // not taken.
  fx.write_skill("playbook-aaa", "---\nworkflow_schema_version: [\n---\n");
  fx.write_skill("playbook-b", "---\nname: playbook-other\nworkflow_schema_version: 1\nworkflow:\n  stages: []\n---\n");
  const Playbook pb = load_playbook(fx.skills_root() / "playbook-client-proposal/SKILL.md");
  // Resolved from the same skill that the migration will ingest, so the gate changed on the next
  // line is the one difference between the snapshot and v1.
  Workflow snap = resolve_to_workflow(pb, fx.knowledge_repo());
  snap.stages[1].gate = false;  // the project had switched its QA gate off
  const ProjectFiles p =
      write_project(vault, "acme-site", "workflow_ref: playbook:client-proposal\n", "stg::02-qa-review");
  write_workflow_folder(p.snapshot(), snap);

  ASSERT_TRUE(migrate_legacy_project(p.dir, vault, fx.skills_root(), fx.knowledge_repo()));
  const fs::path central = vault / "workflows/client-proposal";
  EXPECT_EQ(list_versions(central), std::vector<std::string>{"v1"});
  // The central workflow comes from the skill, not from the snapshot, so its gate is still on. The
  // project's own choice goes into its overlay. A missing `builder:` workflow is handled the other
  // way, by adopting the snapshot.
  EXPECT_TRUE(load_workflow(central / "versions/v1").stages[1].gate);
  EXPECT_EQ(read_project(p.dir).workflow_ref, "client-proposal@v1");
  EXPECT_EQ(read_text(p.overlay()), "---\noverride_version: v1\nstages:\n  stg::02-qa-review:\n    gate: false\n---\n");
  EXPECT_FALSE(load_for_project(p.dir, vault).stages[1].gate);
  EXPECT_FALSE(fs::exists(p.snapshot()));

  // An existing central workflow without versions is published, not
  // ingested again.
  fs::remove_all(central / "versions");
  const ProjectFiles q = write_project(vault, "second", "workflow_ref: playbook:client-proposal\n");
  write_workflow_folder(q.snapshot(), resolve_to_workflow(pb, fx.knowledge_repo()));
  ASSERT_TRUE(migrate_legacy_project(q.dir, vault, fx.skills_root(), fx.knowledge_repo()));
  EXPECT_EQ(list_versions(central), std::vector<std::string>{"v1"});
  EXPECT_EQ(read_project(q.dir).workflow_ref, "client-proposal@v1");
  // This snapshot equals v1, so there are no patches and no overlay file is created.
  EXPECT_FALSE(fs::exists(q.overlay()));
}

TEST(WorkflowRefMigration, NothingToMigrateTouchesNothing) {
  VaultFixture fx;
  const fs::path vault = fx.vault();
  central_with_versions(vault, 1);
  // `setup` prepares the snapshot, and `warns` says whether the log must mention an unreadable
  // one.
  struct Case {
    std::string name;
    std::string ref_line;
    std::function<void(const ProjectFiles&)> setup;
    bool warns;
  };
  // The first four cases get a readable snapshot, so the reference alone decides that there is
  // nothing to do. An invalid reference is passed over here, whereas load_for_project() throws on
  // it.
  auto with_snapshot = [](const ProjectFiles& p) { write_workflow_folder(p.snapshot(), acme_workflow()); };
  const std::vector<Case> cases = {
      {"no reference", "", with_snapshot, false},
      {"a version pin", "workflow_ref: acme@v1\n", with_snapshot, false},
      {"a draft pin", "workflow_ref: acme@draft\n", with_snapshot, false},
      {"an invalid reference", "workflow_ref: git:acme\n", with_snapshot, false},
      {"no snapshot folder", "workflow_ref: builder:acme\n", [](const ProjectFiles&) {}, false},
      {"a snapshot file, not a folder", "workflow_ref: builder:acme\n",
       [](const ProjectFiles& p) { write_text(p.snapshot(), "x"); }, false},
      {"an unreadable snapshot", "workflow_ref: builder:acme\n",
       [](const ProjectFiles& p) { fs::create_directories(p.snapshot() / "stages"); }, true},
      {"a snapshot naming a missing stage", "workflow_ref: playbook:nowhere\n",
       [with_snapshot](const ProjectFiles& p) {
         // No skill matches `nowhere`, which would raise an error if it were looked up. A result
         // of false with a warning shows that the snapshot is read before the skills are searched.
         with_snapshot(p);
         fs::remove(p.snapshot() / "stages/01-intake.md");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` refers to an element of the vector, so the pointer difference is its index: the projects
    // are named p-0, p-1 and so on and don't disturb each other.
    const ProjectFiles p = write_project(vault, "p-" + std::to_string(&c - cases.data()), c.ref_line);
    c.setup(p);
    const auto before = files_of(vault);
    LogCapture log;
    EXPECT_FALSE(migrate_legacy_project(p.dir, vault, fx.skills_root(), fx.knowledge_repo()));
    EXPECT_EQ(files_of(vault), before);
    // Compares the log check with `warns` instead of asserting it, so a warning in a quiet case
    // fails as well.
    EXPECT_EQ(log.has("WARNING workflow_refs: Legacy snapshot at " + p.snapshot().string() +
                      " is unreadable; aborting migration\n"),
              c.warns)
        << log.text();
  }
  EXPECT_THROW(migrate_legacy_project(vault / "projects/missing", vault, fx.skills_root(), fx.knowledge_repo()),
               NotFoundError);
}

// A refused migration leaves the project's index, events log, overlay and
// snapshot exactly as they were: the project is still legacy.
TEST(WorkflowRefMigration, RefusalsLeaveTheProjectAsItWas) {
  VaultFixture fx;
  const fs::path vault = fx.vault();
  central_with_versions(vault, 1);
  struct Case {
    std::string name;
    std::string ref_line;
    std::string overlay;  // empty: none
    std::function<void(const std::exception&)> check;
  };
  // The first case fails while finding the central workflow, and the other two fail when the patch
  // is to be saved, because the migration binds to v1 while the overlay names v2 or nothing. An
  // absent binding raises the same error type as a wrong one.
  const std::vector<Case> cases = {
      {"no matching skill", "workflow_ref: playbook:unknown\n", "",
       [&](const std::exception& e) {
         EXPECT_NE(dynamic_cast<const WorkflowRefError*>(&e), nullptr);
         EXPECT_EQ(e.what(),
                   "Cannot migrate playbook 'unknown': no matching skill found in " + fx.skills_root().string());
       }},
      {"an overlay bound to another version", "workflow_ref: builder:acme\n",
       "---\noverride_version: v2\nstages:\n  stg::01-intake: {gate: true}\n---\n",
       [&](const std::exception& e) { EXPECT_NE(dynamic_cast<const OverrideVersionMismatchError*>(&e), nullptr); }},
      {"an overlay without a binding", "workflow_ref: builder:acme\n", "---\nstages: {}\n---\n",
       [&](const std::exception& e) { EXPECT_NE(dynamic_cast<const OverrideVersionMismatchError*>(&e), nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProjectFiles p = write_project(vault, "acme-site", c.ref_line);
    write_text(
        p.events(),
        "# Events \u2014 Acme Corp\n\n- **2025-01-31T09:00:00Z** \u00b7 stg::01-intake \u00b7 Ann \u00b7 created\n");
    // The slug is the same in every round, so the overlay and, below, the snapshot are cleared to
    // keep one case from inheriting the files of the one before.
    fs::remove(p.overlay());
    if (!c.overlay.empty()) write_text(p.overlay(), c.overlay);
    Workflow snap = acme_workflow();
    // Gives the migration something to save. A snapshot equal to v1 yields no patch, and the two
    // overlay cases depend on one being saved.
    snap.stages[1].prompt = "Changed.";
    fs::remove_all(p.snapshot());
    write_workflow_folder(p.snapshot(), snap);
    // Covers the project folder and not the whole vault, so the test makes no statement about
    // central workflows after a refusal.
    const auto before = files_of(p.dir);
    try {
      migrate_legacy_project(p.dir, vault, fx.skills_root(), fx.knowledge_repo());
      ADD_FAILURE() << "migrated";
    } catch (const std::exception& e) {
      c.check(e);
    }
    EXPECT_EQ(files_of(p.dir), before);
  }
}

// The reference is rewritten only after the patches are saved and the
// snapshot is deleted last: a failure before the rewrite leaves a project
// that migrates again, a failure after it a migrated one.
TEST(WorkflowRefMigration, StepOrderDecidesWhatAFailureLeaves) {
  VaultFixture fx;
  const fs::path vault = fx.vault();
  central_with_versions(vault, 1);
  Workflow snap = acme_workflow();
  snap.stages[0].prompt = "Changed.";

  // Before the rewrite: the overlay refuses the patch.
  const ProjectFiles p = write_project(vault, "early", "workflow_ref: builder:acme\n");
  write_workflow_folder(p.snapshot(), snap);
  // The patch is to be bound to v1, so an overlay bound to v9 makes the save fail while the index
  // still has the legacy reference.
  write_text(p.overlay(), "---\noverride_version: v9\n---\n");
  EXPECT_THROW(migrate_legacy_project(p.dir, vault, fx.skills_root(), fx.knowledge_repo()),
               OverrideVersionMismatchError);
  // Removing the overlay is all it takes to try again: the reference and the snapshot are both
  // still there, and the change to the intake prompt arrives in the project.
  fs::remove(p.overlay());
  ASSERT_TRUE(migrate_legacy_project(p.dir, vault, fx.skills_root(), fx.knowledge_repo()));
  EXPECT_EQ(read_project(p.dir).workflow_ref, "acme@v1");
  EXPECT_EQ(load_for_project(p.dir, vault).stages[0].prompt, "Changed.");

  // After the rewrite: the events log cannot be appended to.
  const ProjectFiles q = write_project(vault, "late", "workflow_ref: builder:acme\n");
  write_workflow_folder(q.snapshot(), snap);
  // A folder in place of the log file makes the append fail without relying on file permissions.
  fs::create_directories(q.events());
  // Accepts any exception, since the point is the state left behind and not the kind of error.
  EXPECT_ANY_THROW(migrate_legacy_project(q.dir, vault, fx.skills_root(), fx.knowledge_repo()));
  EXPECT_EQ(read_project(q.dir).workflow_ref, "acme@v1");
  // The patches were saved before the reference was rewritten, so the project already loads with
  // its own changes although the migration threw.
  EXPECT_TRUE(fs::exists(q.overlay()));
  EXPECT_TRUE(fs::is_directory(q.snapshot())) << "the snapshot is deleted last";
  const auto before = files_of(q.dir);
  // The reference is now a version pin, so the call returns false before doing anything, and the
  // leftover snapshot folder and the blocked log stay as they are.
  EXPECT_FALSE(migrate_legacy_project(q.dir, vault, fx.skills_root(), fx.knowledge_repo()));
  EXPECT_EQ(files_of(q.dir), before);
}

}  // namespace
}  // namespace nalto
