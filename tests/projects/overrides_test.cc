/*
 * Exercises the overlay file of a project folder: loading it, applying it to a workflow, and
 * saving or clearing the patch of one stage. Tests that touch the disk put an overlay text under a
 * temporary root, then compare the loaded value, the exact file text or the error. Most tests of
 * applying skip the disk and build the overlay in memory, then compare the result with a workflow
 * changed by hand. The version in the file must equal the pin given to load and save, whereas
 * clearing takes no pin.
 */
#include "projects/overrides.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/log.h"
#include "core/validation.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using testing::LogCapture;

Stage stage(std::string id, std::string name, std::string prompt) {
  Stage s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.prompt = std::move(prompt);
  return s;
}

// Built afresh on each call, so a test can compare a result or an input with an untouched copy.
// Both stages carry values that a patch can replace or remove.
Workflow sample_workflow() {
  Workflow wf;
  wf.id = "client-spec";
  wf.name = "Client spec";
  wf.description = "Intake to spec";
  Stage intake = stage("stg::01-intake", "Intake", "Summarise the notes.");
  intake.artifact_outputs = {"notes/summary.md"};
  OperatorInput in;
  in.id = "oi::01-intake::client_name";
  in.key = "client_name";
  in.label = "Client name";
  in.type = "short_text";
  in.required = true;
  intake.operator_inputs = {in};
  Stage draft = stage("stg::02-draft-spec", "Draft spec", "Draft the spec.");
  // Set so that a null override has something to remove; on an unset field that case would pass
  // even if the patch were ignored.
  draft.capability_pack_override = "documents-with-web";
  wf.stages = {intake, draft};
  return wf;
}

// The overlay of a project folder `p` under a temporary root.
struct Project {
  TempDir tmp;
  fs::path dir() const { return tmp / "p"; }
  fs::path overlay() const { return dir() / kOverrideFilename; }
  // The front matter must end with a line feed, because the closing fence is appended directly
  // after it.
  void write(std::string_view front_matter) const {
    write_text(overlay(), "---\n" + std::string(front_matter) + "---\n");
  }
  // Turns an absent overlay into an exception, so callers can use the result without checking an
  // optional. Tests bound to another version pass their own pin.
  Overrides load(std::string_view pin = "v1") const {
    auto ov = load_overrides(dir(), pin);
    if (!ov) throw std::runtime_error("no overlay");
    return *ov;
  }
};

// Parsing real YAML gives a patch the same value types as one read from a file: `true` is a
// boolean, `'true'` is text.
yaml::Value patch_of(std::string_view yaml_text) { return yaml::load(yaml_text); }

// With only a version given, this is the overlay that changes nothing.
Overrides overlay(std::string version, StagePatches stages = {}, yaml::Map fields = {}) {
  return Overrides{std::move(version), std::move(stages), std::move(fields)};
}

// --- loading ---------------------------------------------------------------

TEST(OverridesLoad, BindingAndShape) {
  Project p;
  fs::create_directories(p.dir());
  EXPECT_FALSE(load_overrides(p.dir(), "v1").has_value()) << "no file, no overlay";
  // Puts a directory at the overlay's own path, so a mere check that the path exists would not be
  // enough.
  fs::create_directories(p.overlay());
  EXPECT_FALSE(load_overrides(p.dir(), "v1").has_value()) << "a folder of that name is not an overlay";
  // The directory is empty, so remove can delete it; otherwise the write below could not create a
  // file there.
  fs::remove(p.overlay());

  // A binding with no other keys is a complete overlay: it loads with no patches, and applying it
  // gives back an equal workflow.
  p.write("override_version: v1\n");
  EXPECT_EQ(p.load(), overlay("v1"));
  EXPECT_EQ(apply(sample_workflow(), p.load()), sample_workflow());

  // Mixes a normal patch, an entry whose value is text, an integer stage id and a top-level key
  // that has no effect on a workflow.
  p.write(
      "override_version: draft\n"
      "name: Renamed\n"
      "notes: kept but ignored\n"
      "stages:\n"
      "  stg::01-intake: {gate: true}\n"
      "  stg::02-draft-spec: not a mapping\n"
      "  7: {prompt: x}\n");
  const Overrides ov = p.load("draft");
  EXPECT_EQ(ov.override_version, "draft");
  // Three entries were written, but the one for stg::02-draft-spec is dropped because its value is
  // not a mapping. That does not fail the load.
  ASSERT_EQ(ov.stages.size(), 2u);
  EXPECT_EQ(ov.stages[0].first, "stg::01-intake");
  EXPECT_EQ(ov.stages[0].second, patch_of("{gate: true}"));
  EXPECT_EQ(ov.stages[1].first, "7") << "stage ids are converted to text";
  // The top-level keys other than `override_version` and `stages` end up here, whether or not
  // applying them has an effect.
  EXPECT_EQ(ov.workflow_fields, (yaml::Map{{"name", "Renamed"}, {"notes", "kept but ignored"}}));
  EXPECT_EQ(*ov.stage_patch("stg::01-intake"), patch_of("{gate: true}"));
  // A null pointer means there is no patch, so a dropped entry looks the same as a stage that was
  // never mentioned.
  EXPECT_EQ(ov.stage_patch("stg::02-draft-spec"), nullptr);
}

TEST(OverridesLoad, Refusals) {
  Project p;
  // Messages begin with the full overlay path, which differs per run, so the expected texts are
  // built from it.
  const std::string path = p.overlay().string();
  struct Case {
    std::string file;
    std::string pin;
    std::string message;
    // True when the file names a version other than the pin; false when it has no usable version
    // at all.
    bool mismatch;
  };
  // The integer 1 counts as missing, since the binding must be text and is not converted as stage
  // ids are. Values in the messages are quoted in the Python manner: v1 gets single quotes, while
  // it's contains one and so gets double quotes.
  const std::vector<Case> cases = {
      {"---\noverride_version: 1\n---\n", "v1", path + ": missing `override_version`", false},
      {"---\nstages: {}\n---\n", "v1", path + ": missing `override_version`", false},
      {"just a note, no front matter\n", "v1", path + ": missing `override_version`", false},
      {"---\noverride_version: v1\n---\n", "v2", path + ": override_version='v1' != pinned_version='v2'", true},
      {"---\noverride_version: v1\n---\n", "draft", path + ": override_version='v1' != pinned_version='draft'", true},
      {"---\noverride_version: \"it's\"\n---\n", "v1", path + ": override_version=\"it's\" != pinned_version='v1'",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_text(p.overlay(), c.file);
    try {
      load_overrides(p.dir(), c.pin);
      ADD_FAILURE() << "no error";
    } catch (const OverrideVersionMismatch& e) {
      // The flag checks which error type was thrown, not only its text, so callers can tell a
      // wrong version from a missing one.
      EXPECT_TRUE(c.mismatch);
      EXPECT_EQ(e.what(), c.message);
    } catch (const ValidationError& e) {
      EXPECT_FALSE(c.mismatch);
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Front matter that is not valid YAML surfaces as the parser's own error type, without the path
  // prefix checks made above.
  write_text(p.overlay(), "---\noverride_version: [unclosed\n---\n");
  EXPECT_THROW(load_overrides(p.dir(), "v1"), yaml::YamlError);
}

// --- applying --------------------------------------------------------------

TEST(OverridesApply, StagePatchKeyByKey) {
  // Each case applies one patch to the second stage and makes the same change by hand on a copy.
  // Comparing whole workflows also proves that the other stage and the unnamed fields stay as they
  // were.
  const Workflow base = sample_workflow();
  struct Case {
    std::string patch;
    std::function<void(Stage&)> expect;  // the change to the draft-spec stage
  };
  const std::vector<Case> cases = {
      {"{prompt: New prompt}", [](Stage& s) { s.prompt = "New prompt"; }},
      {"{goal: A goal, name: Renamed}",
       [](Stage& s) {
         s.goal = "A goal";
         s.name = "Renamed";
       }},
      {"{artifact_inputs: [a.md, 7, true]}",
       [](Stage& s) {
         // Items that are not text are converted, and a boolean takes its Python spelling: 7
         // becomes "7", but true becomes "True" with a capital.
         s.artifact_inputs = {"a.md", "7", "True"};
       }},
      {"{artifact_outputs: []}", [](Stage& s) { s.artifact_outputs = {}; }},
      {"{gate: true}", [](Stage& s) { s.gate = true; }},
      {"{capability_pack_override: null}", [](Stage& s) { s.capability_pack_override.reset(); }},
      {"{capability_pack_override: 3}", [](Stage& s) { s.capability_pack_override = "3"; }},
      {"{operator_inputs: []}", [](Stage& s) { s.operator_inputs = {}; }},
      {"{operator_inputs: [{key: client_name}]}",
       [](Stage& s) {
         // With only a key given, id and label both fall back to the key, the type is short_text,
         // the input is optional and there are no options.
         s.operator_inputs = {OperatorInput{"client_name", "client_name", "client_name", "short_text", false, {}}};
       }},
      {"{operator_inputs: [{key: tone, id: t1, label: Tone, type: select, required: 1, options: [formal, 2], "
       "extra: dropped}]}",
       [](Stage& s) {
         // `required` goes by truthiness, so 1 gives true. The option 2 becomes text, and the
         // unknown key `extra` is dropped without a warning.
         s.operator_inputs = {OperatorInput{"t1", "tone", "Tone", "select", true, {"formal", "2"}}};
       }},
      {"{operator_inputs: [{key: a, required: ''}, {key: b, required: [x], label: null}]}",
       [](Stage& s) {
         // More truthiness: the empty text gives false, and a list with one item gives true. A
         // null label counts as absent, so b is labelled by its key.
         s.operator_inputs = {OperatorInput{"a", "a", "a", "short_text", false, {}},
                              OperatorInput{"b", "b", "b", "short_text", true, {}}};
       }},
      // Replacement, not merge: the patch's list is the whole list.
      {"{prompt: P, gate: true, artifact_outputs: [spec.md]}",
       [](Stage& s) {
         s.prompt = "P";
         s.gate = true;
         s.artifact_outputs = {"spec.md"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    const Overrides ov = overlay("v1", {{"stg::02-draft-spec", patch_of(c.patch)}});
    // The copy's stage at index 1 is the one the patch names by id, so the two lines must be
    // changed together.
    Workflow expected = base;
    c.expect(expected.stages[1]);
    // Created before apply so that it catches what apply logs, and anew for each case so that one
    // case's warnings cannot fail the next.
    LogCapture log;
    EXPECT_EQ(apply(base, ov), expected);
    EXPECT_EQ(log.text(), "") << "accepted keys warn about nothing";
  }
  EXPECT_EQ(base, sample_workflow()) << "the input is not changed";
}

TEST(OverridesApply, UnknownAndMistypedKeysAreSkippedWithAWarning) {
  const Workflow base = sample_workflow();
  // Only `goal` is usable. The others fail for different reasons: `gate` is text rather than a
  // boolean, `prompt` is null, `colour` is unknown, `artifact_inputs` and `operator_inputs` are
  // not lists, 5 is not a text key, and `name` is a list. One bad key must not cost the stage its
  // good ones.
  const Overrides ov =
      overlay("v1", {{"stg::02-draft-spec", patch_of("{gate: 'true', prompt: null, colour: red, goal: Kept, "
                                                     "artifact_inputs: a.md, operator_inputs: {key: x}, 5: five, "
                                                     "name: [x]}")}});
  LogCapture log;
  Workflow expected = base;
  expected.stages[1].goal = "Kept";
  EXPECT_EQ(apply(base, ov), expected);
  // Keys are shown as the log shows them: text in single quotes, the integer 5 bare. Matching up
  // to the line feed ensures each has a complete line of its own.
  for (const char* key : {"'gate'", "'prompt'", "'colour'", "'artifact_inputs'", "'operator_inputs'", "5", "'name'"}) {
    EXPECT_NE(log.text().find(std::string("WARNING overrides: Ignoring unknown / mistyped override key ") +
                              key + " on stg::02-draft-spec\n"),
              std::string::npos)
        << key << "\n"
        << log.text();
  }
}

TEST(OverridesApply, UnknownStagesAndWorkflowFields) {
  const Workflow base = sample_workflow();
  // `schema_version` and `id` are included to show that an overlay cannot change them, even with
  // values present.
  yaml::Map fields = {{"name", "Renamed"},
                      {"description", "Other"},
                      {"capability_pack", "documents-with-code"},
                      {"schema_version", 9},
                      {"id", "elsewhere"}};
  // The patch names a stage the workflow does not have. It is ignored with a warning; no stage is
  // added for it.
  Overrides ov = overlay("v1", {{"stg::09-gone", patch_of("{gate: true}")}}, fields);
  LogCapture log;
  Workflow expected = base;
  expected.name = "Renamed";
  expected.description = "Other";
  expected.capability_pack = "documents-with-code";
  EXPECT_EQ(apply(base, ov), expected) << "only name, description and capability_pack take effect";
  EXPECT_NE(log.text().find("WARNING overrides: Overlay references unknown stage stg::09-gone in workflow "
                            "client-spec \u2014 ignored\n"),
            std::string::npos)
      << log.text();

  // Values the record could not hold are left out, with a warning.
  ov.workflow_fields = {{"name", 42}, {"capability_pack", "documents-with-magic"}, {"description", yaml::Null{}}};
  // Removes the patch for the unknown stage, so this second round tests the workflow fields alone.
  ov.stages.clear();
  // The integer name, the unaccepted pack and the null description each leave the base value
  // standing.
  EXPECT_EQ(apply(base, ov), base);
  // The capture still holds the warnings of the first round, so the search is for a text which
  // that round, with its valid pack, did not log.
  EXPECT_NE(log.text().find("Ignoring mistyped workflow-level override 'capability_pack' in workflow client-spec"),
            std::string::npos);
}

// A wrongly typed key is skipped with a warning, but once `operator_inputs` is a list, a bad entry
// in it throws instead of being dropped.
TEST(OverridesApply, MalformedOperatorInputsFail) {
  const Workflow base = sample_workflow();
  // The argument is a YAML list in flow style. The patched workflow is discarded, since only the
  // error matters here.
  auto apply_inputs = [&](std::string_view inputs) {
    apply(base, overlay("v1", {{"stg::01-intake", patch_of("{operator_inputs: " + std::string(inputs) + "}")}}));
  };
  try {
    // The first entry is valid, so the error shows that one bad entry fails the whole list.
    apply_inputs("[{key: ok}, plain text]");
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    // Both sides are C strings, so EXPECT_STREQ is needed to compare their text; EXPECT_EQ would
    // compare pointers.
    EXPECT_STREQ(e.what(), "operator_inputs entry must be a dict, got str");
  }
  try {
    apply_inputs("[[a, b]]");
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "operator_inputs entry must be a dict, got list");
  }
  // An absent key and an unacceptable one are different errors: the first is a missing entry,
  // while `Client` with its capital, or the type `number`, fails the check of the finished record.
  EXPECT_THROW(apply_inputs("[{label: No key}]"), MissingEntryError);
  EXPECT_THROW(apply_inputs("[{key: Client}]"), RecordValidationError);
  EXPECT_THROW(apply_inputs("[{key: client, type: number}]"), RecordValidationError);
  EXPECT_THROW(apply_inputs("[{key: null}]"), RecordValidationError) << "None breaks the key pattern";
  // A text would be taken apart letter by letter as a list of options.
  try {
    apply_inputs("[{key: tone, type: select, options: formal}]");
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "operator_inputs entry options must be a list, got str");
  }
}

// --- saving and clearing ---------------------------------------------------

TEST(OverridesSave, WritesTheFileAndReplacesAStagePatchWhole) {
  Project p;
  fs::create_directories(p.dir());
  // No overlay exists yet, so this save creates the file and takes the binding from the pin.
  save_override(p.dir(), "v1", "stg::02-draft-spec",
                patch_of("{gate: true, prompt: \"Draft the specification in the client's house style.\"}"));
  // The patch was given in flow style with a quoted prompt, but is written as block YAML with
  // quotes only where needed. An apostrophe inside the text does not need them.
  EXPECT_EQ(read_text(p.overlay()),
            "---\n"
            "override_version: v1\n"
            "stages:\n"
            "  stg::02-draft-spec:\n"
            "    gate: true\n"
            "    prompt: Draft the specification in the client's house style.\n"
            "---\n");
  // No temporary file may be left beside the overlay after a save.
  EXPECT_FALSE(fs::exists(p.dir() / (std::string(kOverrideFilename) + ".tmp")));

  // The goal looks like a date, so its quotes must survive the write; without them it would read
  // back as a date.
  save_override(p.dir(), "v1", "stg::01-intake", patch_of("{goal: '2025-01-31'}"));
  // Saves the same stage again without `gate`. The new patch takes the place of the old one, so
  // gate must vanish rather than be merged in.
  save_override(p.dir(), "v1", "stg::02-draft-spec", patch_of("{prompt: Second}"));
  // Stages keep the order in which they were first saved: stg::02-draft-spec stays ahead of
  // stg::01-intake, and replacing its patch does not move it.
  EXPECT_EQ(read_text(p.overlay()),
            "---\n"
            "override_version: v1\n"
            "stages:\n"
            "  stg::02-draft-spec:\n"
            "    prompt: Second\n"
            "  stg::01-intake:\n"
            "    goal: '2025-01-31'\n"
            "---\n");
  Workflow expected = sample_workflow();
  expected.stages[0].goal = "2025-01-31";
  expected.stages[1].prompt = "Second";
  EXPECT_EQ(apply(sample_workflow(), p.load()), expected) << "the earlier gate patch is gone";
}

TEST(OverridesSave, KeepsOtherKeysAndRefusesAnotherBinding) {
  Project p;
  // Has a field ahead of the binding, text where the stage mapping belongs, and a body after the
  // front matter, to show what a save keeps and what it replaces.
  const std::string hand_written =
      "---\n"
      "description: Our variant\n"
      "override_version: v2\n"
      "stages: not a mapping\n"
      "---\n"
      "\n"
      "Why this project differs.\n";
  write_text(p.overlay(), hand_written);

  for (const char* pin : {"v1", "draft"}) {
    try {
      save_override(p.dir(), pin, "stg::01-intake", patch_of("{gate: true}"));
      ADD_FAILURE() << "no error";
    } catch (const OverrideVersionMismatchError& e) {
      EXPECT_EQ(e.what(), p.overlay().string() + ": override_version='v2' != pinned_version='" + pin + "'");
    }
    // The version is compared before anything is written, so a refused save leaves the file the
    // same to the byte.
    EXPECT_EQ(read_text(p.overlay()), hand_written);
  }

  // With the right pin the unusable `stages` text gives way to a mapping, while the description,
  // the key order and the body stay.
  save_override(p.dir(), "v2", "stg::01-intake", patch_of("{gate: true}"));
  EXPECT_EQ(read_text(p.overlay()),
            "---\n"
            "description: Our variant\n"
            "override_version: v2\n"
            "stages:\n"
            "  stg::01-intake:\n"
            "    gate: true\n"
            "---\n"
            "\n"
            "Why this project differs.\n");

  // A file without a binding is not adopted by a save. It is refused as a mismatch, with the
  // absent version shown as None, whereas load calls the same file one with a missing version.
  write_text(p.overlay(), "---\nstages: {}\n---\n");
  try {
    save_override(p.dir(), "v1", "stg::01-intake", patch_of("{gate: true}"));
    ADD_FAILURE() << "no error";
  } catch (const OverrideVersionMismatchError& e) {
    EXPECT_EQ(e.what(), p.overlay().string() + ": override_version=None != pinned_version='v1'");
  }
  EXPECT_EQ(read_text(p.overlay()), "---\nstages: {}\n---\n");
}

// The file is deleted once only the binding is left. A remaining patch, a workflow field or a body
// keeps it.
TEST(OverridesClear, RewritesOrDeletes) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing: no file
    std::string stage_id;
    std::optional<std::string> after;  // nothing: no file
  };
  // Already in the form the store writes, so the expected text holds whether or not the file is
  // rewritten.
  const std::string two = "---\noverride_version: v1\nstages:\n  a:\n    gate: true\n  b:\n    prompt: B\n---\n";
  // An overlay with no `stages` key is deleted although there was no patch to remove. An empty
  // patch such as `b: {}` still counts as a patch and keeps the file. A `stages` list is left
  // alone, down to its flow style.
  const std::vector<Case> cases = {
      {"one of two", two, "a", "---\noverride_version: v1\nstages:\n  b:\n    prompt: B\n---\n"},
      {"a stage without a patch", two, "zzz", two},
      {"the last patch", "---\noverride_version: v1\nstages:\n  a: {gate: true}\n---\n", "a", std::nullopt},
      {"the last patch, a workflow field left",
       "---\noverride_version: v1\ndescription: Kept\nstages:\n  a: {gate: true}\n---\n", "a",
       "---\noverride_version: v1\ndescription: Kept\nstages: {}\n---\n"},
      {"the last patch, a body left", "---\noverride_version: v1\nstages:\n  a: {gate: true}\n---\n\nA note.\n", "a",
       "---\noverride_version: v1\nstages: {}\n---\n\nA note.\n"},
      {"no stages key", "---\noverride_version: v1\n---\n", "a", std::nullopt},
      {"binding not checked", "---\noverride_version: v9\nstages:\n  a: {gate: true}\n  b: {}\n---\n", "a",
       "---\noverride_version: v9\nstages:\n  b: {}\n---\n"},
      {"stages not a mapping", "---\noverride_version: v1\nstages: [a]\n---\n", "a",
       "---\noverride_version: v1\nstages: [a]\n---\n"},
      {"no file", std::nullopt, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    // The folder exists in the case without a file too, so that case tests a missing overlay, not
    // a missing project.
    fs::create_directories(p.dir());
    if (c.before) write_text(p.overlay(), *c.before);
    clear_override(p.dir(), c.stage_id);
    if (c.after) {
      // ASSERT stops the test here, so a missing file is reported as such and never reaches the
      // read.
      ASSERT_TRUE(fs::exists(p.overlay()));
      EXPECT_EQ(read_text(p.overlay()), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(p.overlay()));
    }
  }
}

TEST(Overrides, SaveLoadApplyRoundTrip) {
  Project p;
  fs::create_directories(p.dir());
  // Texts that would read back as other types, and non-ASCII text.
  const yaml::Value patch = patch_of(
      "{prompt: \"Écrivez la spec — 'vite'.\\n\\nSecond paragraph.\", artifact_outputs: ['true', '1.5', 'null'], "
      "operator_inputs: [{key: deadline, label: '2025-01-31', type: long_text, required: true, options: []}]}");
  save_override(p.dir(), "v3", "stg::01-intake", patch);
  const Overrides ov = p.load("v3");
  ASSERT_EQ(ov.stages.size(), 1u);
  // Compares typed values, so 'true', '1.5' and 'null' would fail here if they had lost their
  // quotes on the way to disk.
  EXPECT_EQ(ov.stages[0].second, patch);
  const Workflow wf = apply(sample_workflow(), ov);
  // The doubled backslashes in the source leave `\n` for YAML to turn into line feeds, so this
  // checks that a blank line inside a prompt survives.
  EXPECT_EQ(wf.stages[0].prompt, "Écrivez la spec — 'vite'.\n\nSecond paragraph.");
  EXPECT_EQ(wf.stages[0].artifact_outputs, (std::vector<std::string>{"true", "1.5", "null"}));
  // The entry gave no id, so it takes the key. The label that looks like a date is still text.
  EXPECT_EQ(wf.stages[0].operator_inputs,
            (std::vector<OperatorInput>{{"deadline", "deadline", "2025-01-31", "long_text", true, {}}}));
}

}  // namespace
}  // namespace nalto
