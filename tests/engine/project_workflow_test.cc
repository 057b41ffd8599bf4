#include "engine/project_workflow.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/regex.h"
#include "core/text.h"
#include "projects/overrides.h"
#include "projects/workflow_refs.h"
#include "runner/runner_fixtures.h"
#include "support/temp_dir.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
using Opt = std::optional<std::string>;

// Starts with its own blank line, so it is appended straight after the output path with no
// separator. Both World::instruction and the ReferencePreamble test compare against this text
// exactly, so a change in the rendered wording must be made here too.
const std::string kInstructionTail =
    "\n\nUse the Write tool to save the file. After writing, briefly tell me in chat what you wrote and ask any "
    "clarifying questions you have. Do NOT paste the full draft contents back to me in chat \u2014 they are "
    "already in the file and we can keep the chat focused on review.";

// Builds a stage from just the fields these tests vary. The name is a copy of the id, so a test
// that needs distinct names, such as the EffectiveWorkflow one, has to set them afterwards.
Stage stage(std::string id, std::string prompt, std::vector<std::string> inputs, std::vector<std::string> outputs,
            bool gate = false) {
  Stage s;
  s.id = std::move(id);
  s.name = s.id;
  s.prompt = std::move(prompt);
  s.artifact_inputs = std::move(inputs);
  s.artifact_outputs = std::move(outputs);
  s.gate = gate;
  return s;
}

// The four stages of the test workflow: an intake with a placeholder-filled
// prompt and an input file, a draft written into a subfolder, a QA gate that
// reads the draft, and a wrap-up stage with no output file.
Workflow test_workflow() {
  Workflow wf;
  wf.id = "acme";
  wf.name = "Acme";
  // Order matters: tests index into this list, with stages[2] as the gate and stages[3] as the
  // stage without output. The QA input is the same path as the draft output, which makes one stage
  // feed the next. The intake prompt spells its two placeholders with and without inner spaces, so
  // both forms go through prompt rendering.
  wf.stages = {
      stage("stg::01-intake", "Intake for {{ inputs.client_name }} ({{inputs.region}}).", {"brief.md"}, {"intake.md"}),
      stage("stg::02-draft", "Draft the spec for {{ inputs.client_name }}.", {}, {"drafts/spec.md"}),
      stage("stg::03-qa", "Review the draft.", {"drafts/spec.md"}, {"qa/review.md"}, true),
      stage("stg::04-wrap-up", "Notes only.", {}, {}),
  };
  return wf;
}

// A vault with the project `acme` on the workflow's first stage, and a
// knowledge repository holding two of the five reference files.
class World {
 public:
  // Leaves the project with an index.md but no events.md, since neither creating a project nor
  // updating index fields logs an event. Tests that need an existing log must approve a stage
  // first.
  World() {
    write_text(repo() / "claude-ai/prompts.md", "# Prompts\n");
    write_text(repo() / "claude-ai/spec-template.md", "# Spec\n");
    create_project(tmp_ / "vault", "acme", "Acme", "stg::01-intake", "acme@v1");
    // The region is deliberately blank. A blank value does not fill its placeholder, so the
    // rendered intake prompt reads "Intake for Acme Corp ({{inputs.region}})." and covers a filled
    // and an unfilled input at once.
    yaml::Map intake{{yaml::Value("client_name"), yaml::Value("Acme Corp")},
                     {yaml::Value("region"), yaml::Value("   ")}};
    // Input values are nested under the id of the stage they belong to, so these two apply to the
    // intake and to no other stage.
    update_index_fields(
        project_dir(),
        {{"stage_inputs", yaml::Value(yaml::Map{{yaml::Value("stg::01-intake"), yaml::Value(intake)}})}});
  }

  fs::path root() const { return tmp_.path(); }
  fs::path repo() const { return tmp_ / "quillstone"; }
  fs::path project_dir() const { return tmp_ / "vault/projects/acme"; }
  // Builds a fresh object on each call, over the same project folder. Tests pass a modified
  // workflow here to try a different stage setup without touching the project's files.
  ProjectWorkflow pw(Workflow wf = test_workflow()) const { return ProjectWorkflow(project_dir(), std::move(wf)); }
  std::string phase() const { return read_project(project_dir()).phase; }
  // Writes the phase straight into index.md, bypassing the state machine and its checks. That is
  // how tests reach phases no approval could produce, such as "stg::09-gone", and it adds no line
  // to events.md.
  void set_phase(const std::string& phase) const {
    update_index_fields(project_dir(), {{"phase", yaml::Value(phase)}});
  }
  void write(const std::string& rel, const std::string& text) const { write_text(project_dir() / rel, text); }

  // Lists the two reference files the constructor wrote, in the order the renderer uses. Adding
  // another reference file to the constructor would change the rendered preamble, so this text
  // would have to follow.
  std::string preamble() const {
    const std::string r = repo().string();
    return "## Reference files (use the Read tool with these absolute paths)\nKnowledge repo root: " + r + "\n- " + r +
           "/claude-ai/prompts.md\n- " + r + "/claude-ai/spec-template.md";
  }
  // The path is absolute, built from the project folder, because the prompt must name a place that
  // does not depend on the reader's working directory.
  std::string instruction(const std::string& rel) const {
    return "## Where to put your draft\nWrite your draft to: " + (project_dir() / rel).string() + kInstructionTail;
  }

  // The last line of events.md.
  std::string last_event_line() const {
    auto lines = split_lines(read_text(project_dir() / "events.md"));
    return lines.empty() ? "" : lines.back();
  }

  // Runs `refused`, which must throw E with `message`, and checks that
  // index.md and events.md (present or not) are byte for byte as before.
  template <typename E>
  void expect_refused(const std::function<void()>& refused, const std::string& message) const {
    // The snapshot is taken before the call and compared after it whether or not anything was
    // thrown, so a call that wrongly succeeds also shows which state it changed. An exception of a
    // type other than E is not caught here and fails the test by escaping it.
    const auto before = files();
    try {
      refused();
      ADD_FAILURE() << "not refused; expected: " << message;
    } catch (const E& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(files(), before);
  }

 private:
  // A missing file maps to nullopt and an empty one to an empty string, so a refusal that created
  // an empty events.md would still be noticed. Other files in the project are not compared.
  std::map<std::string, Opt> files() const {
    std::map<std::string, Opt> out;
    for (const char* name : {"index.md", "events.md"}) {
      std::error_code ec;
      out[name] = fs::exists(project_dir() / name, ec) ? Opt(read_text(project_dir() / name)) : std::nullopt;
    }
    return out;
  }

  TempDir tmp_;
};

// "- **2025-01-31T09:14:03Z** · {rest}"
void expect_event(const std::string& line, const std::string& rest) {
  // Matches the shape of the timestamp rather than its value, since the clock differs from run to
  // run. The trailing separator is part of the pattern, so the match ends exactly where the
  // comparable remainder of the line begins.
  static const Regex stamp(R"(^- \*\*\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\*\* · )");
  auto m = stamp.search(line);
  // Guards the use of the match below. A failed ASSERT returns from this helper but not from the
  // calling test, which carries on with its remaining checks.
  ASSERT_TRUE(m.has_value()) << line;
  EXPECT_EQ(line.substr(m->end), rest);
}

// --- prompt pieces -------------------------------------------------------------

TEST(SubstituteInputs, PlaceholdersAndValues) {
  struct Case {
    const char* body;
    std::map<std::string, std::string> values;
    const char* expected;
  };
  // Each body is substituted once with its own value map. The near misses at the end, a split
  // opening brace and a missing closing one, must come back untouched even though a value for the
  // key exists.
  const std::vector<Case> cases = {
      {"Hello {{inputs.target_company}}!", {{"target_company", "Initech"}}, "Hello Initech!"},
      {"Hello {{ \t inputs.target_company \n }}!", {{"target_company", "Initech"}}, "Hello Initech!"},
      // Blank or missing values leave the placeholder for the model and the user to see.
      {"Hello {{inputs.target_company}}!", {{"target_company", " \t\n"}}, "Hello {{inputs.target_company}}!"},
      {"Hello {{inputs.target_company}}!", {{"target_company", ""}}, "Hello {{inputs.target_company}}!"},
      {"Hello {{inputs.target_company}}!", {{"other", "x"}}, "Hello {{inputs.target_company}}!"},
      {"Hello {{ inputs.target_company }}!", {}, "Hello {{ inputs.target_company }}!"},
      // The key rule: lower case first, case matters, no other characters.
      {"{{inputs.Target}} {{INPUTS.target}} {{inputs.target-x}}",
       {{"Target", "A"}, {"target", "B"}, {"target-x", "C"}},
       "{{inputs.Target}} {{INPUTS.target}} {{inputs.target-x}}"},
      {"{{inputs.a1_b}}", {{"a1_b", "ok"}}, "ok"},
      // Values go in untrimmed and are not scanned again.
      {"[{{inputs.a}}][{{inputs.b}}]", {{"a", "  padded "}, {"b", "{{inputs.a}}"}}, "[  padded ][{{inputs.a}}]"},
      {"{{inputs.a}}{{inputs.a}} {{inputs.b}}", {{"a", "x"}, {"b", "ü€"}}, "xx ü€"},
      {"{ {inputs.a}} {{inputs.a}", {{"a", "x"}}, "{ {inputs.a}} {{inputs.a}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(substitute_inputs(c.body, c.values), c.expected);
  }
}

// Begins with one existing file and then adds three more, so the preamble is seen to follow what
// is on disk at the time of the call instead of a remembered list.
TEST(ReferencePreamble, ListsOnlyExistingFilesInTheFixedOrder) {
  TempDir tmp;
  const fs::path repo = tmp / "repo";
  const std::string r = repo.string();
  write_text(repo / "claude-ai/prompts.md", "x");
  EXPECT_EQ(render_reference_preamble(repo),
            "## Reference files (use the Read tool with these absolute paths)\nKnowledge repo root: " + r + "\n- " + r +
                "/claude-ai/prompts.md");

  // Written in reverse order; listed in the fixed order, the missing
  // question library left out.
  for (const char* f : {"retro-template.md", "spec-template.md", "bit-us-list.md"}) {
    write_text(repo / "claude-ai" / f, "x");
  }
  EXPECT_EQ(render_reference_preamble(repo),
            "## Reference files (use the Read tool with these absolute paths)\nKnowledge repo root: " + r + "\n- " + r +
                "/claude-ai/prompts.md\n- " + r + "/claude-ai/bit-us-list.md\n- " + r +
                "/claude-ai/spec-template.md\n- " + r + "/claude-ai/retro-template.md");

  EXPECT_EQ(render_output_instruction("/p/acme/drafts/spec.md"),
            "## Where to put your draft\nWrite your draft to: /p/acme/drafts/spec.md" + kInstructionTail);
}

// Pins the order of the prompt's parts: reference preamble, output instruction, optional feedback,
// stage prompt, optional input file. Parts are separated by a blank line, but a "---" rule stands
// between feedback and prompt and again between prompt and input file, so a missing part must take
// its rule away with it.
TEST(RenderPrompt, ExactTextWithAndWithoutFeedbackAndInputFile) {
  struct Case {
    const char* name;
    std::string phase;
    Opt feedback;
    std::map<std::string, std::string> files;  // project-relative path -> content
    // Built from the world's preamble P and instruction I(path).
    std::function<std::string(const World&)> expected;
  };
  // The client name is filled in while the region stays a placeholder, because the stored region
  // is three spaces and blank values are not substituted.
  const std::string intake = "Intake for Acme Corp ({{inputs.region}}).";
  const std::vector<Case> cases = {
      {"no feedback, input declared but missing",
       "stg::01-intake",
       std::nullopt,
       {},
       [&](const World& w) { return w.preamble() + "\n\n" + w.instruction("intake.md") + "\n\n" + intake; }},
      {"no feedback, input file present",
       "stg::01-intake",
       std::nullopt,
       {{"brief.md", "# Brief\nLine two\n"}},
       [&](const World& w) {
         // The input file is appended as it stands, including its final newline. Nothing is
         // trimmed, so the prompt ends in a newline here and does not in the cases where the file
         // holds just "B".
         return w.preamble() + "\n\n" + w.instruction("intake.md") + "\n\n" + intake + "\n\n---\n\n# Brief\nLine two\n";
       }},
      {"feedback and input file",
       "stg::01-intake",
       "Shorter, please.\nAnd warmer.",
       {{"brief.md", "B"}},
       [&](const World& w) {
         return w.preamble() + "\n\n" + w.instruction("intake.md") +
                "\n\nTranslator feedback for this re-run:\nShorter, please.\nAnd warmer.\n\n---\n\n" + intake +
                "\n\n---\n\nB";
       }},
      {"empty feedback is none",
       "stg::01-intake",
       "",
       {{"brief.md", "B"}},
       [&](const World& w) {
         return w.preamble() + "\n\n" + w.instruction("intake.md") + "\n\n" + intake + "\n\n---\n\nB";
       }},
      {"blank feedback counts",
       "stg::01-intake",
       "  ",
       {},
       [&](const World& w) {
         // Unlike input values, feedback is not tested for blankness: two spaces still produce the
         // feedback section and appear in it unchanged. Just an absent or empty string leaves the
         // section out.
         return w.preamble() + "\n\n" + w.instruction("intake.md") +
                "\n\nTranslator feedback for this re-run:\n  \n\n---\n\n" + intake;
       }},
      // Input values are per stage: the intake's values do not fill the draft.
      {"values of another stage are not used",
       "stg::02-draft",
       std::nullopt,
       {},
       [](const World& w) {
         return w.preamble() + "\n\n" + w.instruction("drafts/spec.md") +
                "\n\nDraft the spec for {{ inputs.client_name }}.";
       }},
      {"gate reads the draft",
       "stg::03-qa",
       std::nullopt,
       {{"drafts/spec.md", "# Spec\n"}},
       [](const World& w) {
         return w.preamble() + "\n\n" + w.instruction("qa/review.md") + "\n\nReview the draft.\n\n---\n\n# Spec\n";
       }},
      {"no output file: no instruction",
       "stg::04-wrap-up",
       std::nullopt,
       {},
       [](const World& w) { return w.preamble() + "\n\nNotes only."; }},
      {"no output file, with feedback",
       "stg::04-wrap-up",
       "More.",
       {},
       [](const World& w) {
         return w.preamble() + "\n\nTranslator feedback for this re-run:\nMore.\n\n---\n\nNotes only.";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case keeps a brief.md written by one case from turning up in the prompt of
    // the next.
    World w;
    w.set_phase(c.phase);
    for (const auto& [rel, text] : c.files) w.write(rel, text);
    EXPECT_EQ(w.pw().render_prompt(w.repo(), c.feedback), c.expected(w));
  }
}

// Separates two kinds of unusable input. Something at the path that is not a regular file counts
// as no input and the prompt is rendered without it, whereas a file with undecodable content stops
// the rendering.
TEST(RenderPrompt, InputThatIsNotAFileOrNotUtf8) {
  World w;
  fs::create_directories(w.project_dir() / "brief.md");  // a folder where the input file would be
  EXPECT_EQ(w.pw().render_prompt(w.repo()),
            w.preamble() + "\n\n" + w.instruction("intake.md") + "\n\nIntake for Acme Corp ({{inputs.region}}).");

  // The folder is empty, so a plain remove is enough, and it has to go before a file can be
  // written under the same name.
  fs::remove(w.project_dir() / "brief.md");
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a newline follows where a continuation
  // byte would have to be, so the text is invalid.
  w.write("brief.md", "caf\xe9\n");
  EXPECT_THROW(w.pw().render_prompt(w.repo()), ValidationError);
}

// --- stages and their files -------------------------------------------------------

TEST(StageStatuses, RailForEveryKindOfPhase) {
  using S = StageState;
  const auto stages = test_workflow().stages;
  struct Case {
    const char* phase;
    std::vector<S> expected;
  };
  // Stages before the current one are done and those after it are pending. For "stg::03-qa" that
  // gives done, done, current, pending. A phase that matches no stage has no current stage and
  // marks the whole rail done, so an unknown id looks the same as "closed" here.
  const std::vector<Case> cases = {
      {"stg::01-intake", {S::kCurrent, S::kPending, S::kPending, S::kPending}},
      {"stg::03-qa", {S::kDone, S::kDone, S::kCurrent, S::kPending}},
      {"stg::04-wrap-up", {S::kDone, S::kDone, S::kDone, S::kCurrent}},
      {"closed", {S::kDone, S::kDone, S::kDone, S::kDone}},
      {"stg::09-gone", {S::kDone, S::kDone, S::kDone, S::kDone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    const auto statuses = compute_stage_statuses(stages, c.phase);
    // The sizes must agree before the loop, which indexes the statuses and the expected states by
    // stage position.
    ASSERT_EQ(statuses.size(), stages.size());
    for (size_t i = 0; i < stages.size(); ++i) {
      EXPECT_EQ(statuses[i], (StageStatus{stages[i], c.expected[i]}));
    }
  }
  EXPECT_TRUE(compute_stage_statuses({}, "closed").empty());
  EXPECT_EQ(to_string(S::kDone), "done");
  EXPECT_EQ(to_string(S::kCurrent), "current");
  EXPECT_EQ(to_string(S::kPending), "pending");
}

TEST(ProjectWorkflowStages, CurrentNextAndFilesFollowIndexMd) {
  World w;
  // Kept for the whole test on purpose: the later phase changes go through the world, and this
  // object must pick them up from index.md on its next call.
  const auto pw = w.pw();
  EXPECT_EQ(pw.current_stage().id, "stg::01-intake");
  EXPECT_EQ(pw.next_stage()->id, "stg::02-draft");
  EXPECT_EQ(pw.stage_input_path(), w.project_dir() / "brief.md");
  EXPECT_EQ(pw.stage_output_path(), w.project_dir() / "intake.md");

  // The same object sees a phase changed behind its back.
  w.set_phase("stg::04-wrap-up");
  EXPECT_EQ(pw.current_stage().id, "stg::04-wrap-up");
  // The last stage has no successor and declares no files, so all three lookups return nullopt
  // instead of throwing. Having no files is a normal state for a stage; trouble starts when
  // something needs the output path.
  EXPECT_EQ(pw.next_stage(), std::nullopt);
  EXPECT_EQ(pw.stage_input_path(), std::nullopt);
  EXPECT_EQ(pw.stage_output_path(), std::nullopt);

  // Methods that need a current stage refuse both a closed project and an unknown phase, with the
  // same message. This is stricter than compute_stage_statuses, which accepts these phases.
  for (const char* phase : {"closed", "stg::09-gone"}) {
    w.set_phase(phase);
    const std::string msg = std::string("Project phase '") + phase + "' does not match any stage in workflow 'acme'";
    w.expect_refused<ValidationError>([&] { pw.current_stage(); }, msg);
    w.expect_refused<ValidationError>([&] { pw.render_prompt(w.repo()); }, msg);
    w.expect_refused<ValidationError>([&] { pw.evaluate_current_gate(); }, msg);
  }
}

TEST(ProjectWorkflowStages, WriteOutput) {
  World w;
  w.set_phase("stg::02-draft");
  const auto pw = w.pw();
  // The drafts/ folder does not exist yet.
  EXPECT_EQ(pw.write_output("first ✓"), w.project_dir() / "drafts/spec.md");
  EXPECT_EQ(pw.write_output("second"), w.project_dir() / "drafts/spec.md");
  EXPECT_EQ(read_text(w.project_dir() / "drafts/spec.md"), "second");
  // Counts the entries in the folder after two writes. Exactly one means the second write replaced
  // the first and no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(w.project_dir() / "drafts"), fs::directory_iterator()), 1);

  w.set_phase("stg::04-wrap-up");
  w.expect_refused<ValidationError>(
      [&] { pw.write_output("x"); },
      "Stage 'stg::04-wrap-up' has no artifact_outputs; operator runs require a target output file.");

  // A declared output that climbs out of the project is never written.
  for (const std::string out : {"../escape.md", "drafts/../../escape.md", "/tmp/escape.md"}) {
    SCOPED_TRACE(out);
    Workflow wf = test_workflow();
    // The phase is still the wrap-up stage set above, so giving that stage an output makes it the
    // target of the write.
    wf.stages[3].artifact_outputs = {out};
    const fs::path target = (w.project_dir() / out).lexically_normal();
    w.expect_refused<ValidationError>(
        [&] { w.pw(wf).write_output("x"); },
        "Stage 'stg::04-wrap-up' output path " + (w.project_dir() / out).string() + " lies outside the project folder");
    std::error_code ec;
    // The first two targets lie inside the temporary directory, so a file there could come from
    // this test alone. /tmp is shared with other programs, and a file found there would prove
    // nothing.
    if (out != "/tmp/escape.md") {
      EXPECT_FALSE(fs::exists(target, ec));
    }
  }
}

// --- approval and gates ------------------------------------------------------------

TEST(Approve, WalksEveryStageToClosedThenRefuses) {
  World w;
  const auto pw = w.pw();
  // Written up front because the third approval, from the QA gate, reads it. Without a ready
  // verdict the walk would stop at that stage.
  w.write("qa/review.md", "Verdict: READY TO HAND OFF\n");
  // Non-gate stages are approved without looking at their files (intake.md
  // and drafts/spec.md were never written).
  const std::vector<std::string> phases = {"stg::02-draft", "stg::03-qa", "stg::04-wrap-up", "closed"};
  // Tracks the stage being left, since the event line names both ends of the move. It is updated
  // at the end of each round, after the line has been checked.
  std::string from = "stg::01-intake";
  for (size_t i = 0; i < phases.size(); ++i) {
    const std::string summary = "step " + std::to_string(i);
    const ProjectMeta meta = pw.approve_and_advance(summary, "Dana");
    EXPECT_EQ(meta.phase, phases[i]);
    EXPECT_EQ(meta.last_event, summary);
    // The date of entry is a local date, while the stamp in the events log is in UTC, so the two
    // can name different days.
    EXPECT_EQ(meta.phase_entered, today_local());
    EXPECT_EQ(w.phase(), phases[i]);
    expect_event(w.last_event_line(), from + " → " + phases[i] + " · Dana · " + summary);
    from = phases[i];
  }
  // One line per approval on top of two lines that belong to no move. A summary that was logged
  // twice or spread over lines would change the count.
  EXPECT_EQ(split_lines(read_text(w.project_dir() / "events.md")).size(), 2u + phases.size());

  // A closed project raises WorkflowStateError from both calls, not the ValidationError that an
  // unknown phase gives, so callers can tell a finished project from a broken one.
  w.expect_refused<WorkflowStateError>([&] { pw.approve_and_advance("again", "Dana"); }, "project is already closed");
  w.expect_refused<WorkflowStateError>([&] { pw.override_gate("", "because", "Dana"); }, "project is already closed");
}

TEST(Approve, EmptyApproverAndUnknownPhaseAreRefused) {
  World w;
  // The approver's name ends up in the event line, so an empty one is turned down before the phase
  // moves.
  w.expect_refused<ValidationError>([&] { w.pw().approve_and_advance("s", ""); },
                                    "approver is required so the events log has attribution");
  w.set_phase("stg::09-gone");
  w.expect_refused<ValidationError>([&] { w.pw().approve_and_advance("s", "Dana"); },
                                    "Project phase 'stg::09-gone' does not match any stage in workflow 'acme'");
}

TEST(Gate, VerdictOfTheReviewDecidesApproval) {
  struct Case {
    const char* name;
    Opt review;  // qa/review.md; nothing: no file
    QAVerdict verdict;
    Opt token;
    bool excerpt;
  };
  // Anything short of a recognised ready phrase blocks the gate, including a missing or empty
  // review. The token and the excerpt come together: both are present when a verdict phrase was
  // found and both are absent otherwise.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, QAVerdict::kBlocked, std::nullopt, false},
      {"empty file", "", QAVerdict::kBlocked, std::nullopt, false},
      {"no verdict phrase", "# QA\n\nLooks fine overall.\n", QAVerdict::kBlocked, std::nullopt, false},
      {"blocked", "# QA\n\nVerdict: **BLOCKED**\n", QAVerdict::kBlocked, "BLOCKED", true},
      {"not blocked is blocked", "Nothing here is not blocked, READY TO HAND OFF.\n", QAVerdict::kBlocked, "BLOCKED",
       true},
      {"ready to hand off", "# QA\n\nVerdict: READY TO HAND OFF\n", QAVerdict::kReady, "READY TO HAND OFF", true},
      {"ready with deferrals", "verdict:\n_ready with deferrals_", QAVerdict::kReady, "READY WITH DEFERRALS", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.set_phase("stg::03-qa");
    if (c.review) w.write("qa/review.md", *c.review);
    const auto pw = w.pw();

    const auto result = pw.evaluate_current_gate();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->verdict, c.verdict);
    EXPECT_EQ(result->token, c.token);
    EXPECT_EQ(result->reasoning_excerpt.has_value(), c.excerpt);
    // Evaluating a gate is a pure look at the review: the phase is unchanged even when the verdict
    // is ready.
    EXPECT_EQ(w.phase(), "stg::03-qa");

    if (c.verdict == QAVerdict::kReady) {
      EXPECT_EQ(pw.approve_and_advance("passed", "Dana").phase, "stg::04-wrap-up");
      continue;
    }
    const auto before_index = read_text(w.project_dir() / "index.md");
    try {
      pw.approve_and_advance("passed", "Dana");
      ADD_FAILURE() << "approved a blocked gate";
    } catch (const WorkflowGateBlockedError& e) {
      // The exception carries the same verdict, token and excerpt as the evaluation just made, so
      // a caller can explain the refusal without reading the review again.
      EXPECT_EQ(e.stage_id, "stg::03-qa");
      EXPECT_EQ(e.verdict, QAVerdict::kBlocked);
      EXPECT_EQ(e.token, result->token);
      EXPECT_EQ(e.reasoning_excerpt, result->reasoning_excerpt);
    }
    EXPECT_EQ(read_text(w.project_dir() / "index.md"), before_index);
    // No approval has succeeded in this world, so the log must not exist at all; creating it
    // during a refusal would already be a change.
    EXPECT_FALSE(fs::exists(w.project_dir() / "events.md"));
  }
}

TEST(Gate, BlockedMessageAndRefusalLeavesFilesUnchanged) {
  World w;
  w.set_phase("stg::02-draft");
  // Moves the project from the draft to the QA gate and creates the log, so the refusals below are
  // checked against a real events.md and not just against its absence.
  w.pw().approve_and_advance("draft done", "Dana");  // events.md exists from here on
  const auto pw = w.pw();

  w.write("qa/review.md", "# QA\n\nVerdict: BLOCKED \u2014 two gaps remain.\n");
  // The final newline of the review is missing from the message because the excerpt is trimmed,
  // while the line breaks inside it stay.
  w.expect_refused<WorkflowGateBlockedError>(
      [&] { pw.approve_and_advance("s", "Dana"); },
      "Gate stage 'stg::03-qa' verdict is blocked ('BLOCKED'); reasoning: # QA\n\nVerdict: BLOCKED \u2014 two gaps "
      "remain.");

  // The message shows 200 characters (code points, not bytes) of the excerpt.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  w.write("qa/review.md", "Verdict: BLOCKED " + accents);
  // "Verdict: BLOCKED " takes 17 of the 200 characters, which leaves 183 accented letters. Each is
  // two bytes in UTF-8, hence 183 * 2 bytes of the string. Cutting by bytes would show fewer
  // letters and could split one in half.
  w.expect_refused<WorkflowGateBlockedError>([&] { pw.approve_and_advance("s", "Dana"); },
                                             "Gate stage 'stg::03-qa' verdict is blocked ('BLOCKED'); reasoning: "
                                             "Verdict: BLOCKED " +
                                                 accents.substr(0, 183 * 2));

  fs::remove(w.project_dir() / "qa/review.md");
  w.expect_refused<WorkflowGateBlockedError>(
      [&] { pw.approve_and_advance("s", "Dana"); },
      "Gate stage 'stg::03-qa' verdict is blocked (no token); reasoning: no reasoning found in gate output");

  // A gate that declares no output file is blocked too.
  Workflow wf = test_workflow();
  // With no output path there is no review to read, so the result equals that of a missing review
  // and the message is the same. The gate stays shut, and approval cannot pass it.
  wf.stages[2].artifact_outputs.clear();
  EXPECT_EQ(w.pw(wf).evaluate_current_gate(), (QAVerdictResult{QAVerdict::kBlocked, std::nullopt, std::nullopt}));
  w.expect_refused<WorkflowGateBlockedError>(
      [&] { w.pw(wf).approve_and_advance("s", "Dana"); },
      "Gate stage 'stg::03-qa' verdict is blocked (no token); reasoning: no reasoning found in gate output");

  // A review that is there but cannot be read is an error, not a verdict.
  fs::create_directories(w.project_dir() / "qa/review.md");
  EXPECT_THROW(pw.evaluate_current_gate(), fs::filesystem_error);
  EXPECT_THROW(pw.approve_and_advance("s", "Dana"), fs::filesystem_error);
  fs::remove(w.project_dir() / "qa/review.md");
  // The byte 0xFF cannot occur in UTF-8. The ready phrase in front of it does not help: the text
  // is rejected as a whole before a verdict is drawn from it.
  w.write("qa/review.md", "Verdict: READY TO HAND OFF \xff\n");
  EXPECT_THROW(pw.approve_and_advance("s", "Dana"), ValidationError);
  EXPECT_EQ(w.phase(), "stg::03-qa");

  // Not a gate: no verdict at all.
  w.set_phase("stg::01-intake");
  EXPECT_EQ(pw.evaluate_current_gate(), std::nullopt);
}

TEST(Override, SummaryFormsAndRefusals) {
  struct Case {
    const char* summary;
    const char* reason;
    const char* review;  // nullptr: no review file
    const char* recorded;
  };
  // Summary and reason are both trimmed. A blank summary leaves the reason alone after the prefix,
  // while any other is kept and followed by the reason, so "  Ship it " and "\n deadline \n" give
  // "Ship it", a dash and "reason: deadline".
  const std::vector<Case> cases = {
      {"", "client signed off by phone", nullptr, "OVERRIDE-GATE: client signed off by phone"},
      {"  \t", "  reason  ", "Verdict: BLOCKED\n", "OVERRIDE-GATE: reason"},
      {"  Ship it ", "\n deadline \n", "Verdict: BLOCKED\n", "OVERRIDE-GATE: Ship it \u2014 reason: deadline"},
      // A ready gate may be overridden as well.
      {"anyway", "belt and braces", "Verdict: READY TO HAND OFF\n",
       "OVERRIDE-GATE: anyway \u2014 reason: belt and braces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    World w;
    w.set_phase("stg::03-qa");
    if (c.review) w.write("qa/review.md", c.review);
    const ProjectMeta meta = w.pw().override_gate(c.summary, c.reason, "Dana");
    EXPECT_EQ(meta.phase, "stg::04-wrap-up");
    EXPECT_EQ(meta.last_event, c.recorded);
    expect_event(w.last_event_line(), std::string("stg::03-qa → stg::04-wrap-up · Dana · ") + c.recorded);
  }

  // Overriding a last-stage gate closes the project.
  World w;
  Workflow wf = test_workflow();
  // Without the wrap-up stage the QA gate is the last one, so the override has no next stage to
  // enter and moves the phase to "closed".
  wf.stages.pop_back();
  w.set_phase("stg::03-qa");
  EXPECT_EQ(w.pw(wf).override_gate("", "done", "Dana").phase, "closed");

  World r;
  const auto pw = r.pw();
  // Summary, reason and approver are all valid here, so the refusal comes from the stage alone:
  // the intake is not a gate and has to be approved the normal way.
  r.expect_refused<ValidationError>(
      [&] { pw.override_gate("s", "reason", "Dana"); },
      "Stage 'stg::01-intake' is not a gate; override_gate only applies to stages declared with `gate: true`.");
  r.set_phase("stg::03-qa");
  // The reason is judged after trimming, so whitespace does not pass as an explanation. A blank
  // summary, in contrast, is accepted.
  r.expect_refused<ValidationError>([&] { pw.override_gate("s", " \t\n ", "Dana"); },
                                    "override_reason must be a non-blank explanation");
  r.expect_refused<ValidationError>([&] { pw.override_gate("s", "reason", ""); },
                                    "approver is required so the events log has attribution");
  r.set_phase("stg::09-gone");
  r.expect_refused<ValidationError>([&] { pw.override_gate("s", "reason", "Dana"); },
                                    "Project phase 'stg::09-gone' does not match any stage in workflow 'acme'");
}

// --- revert ---------------------------------------------------------------------

TEST(Revert, MovesBackAndKeepsFiles) {
  struct Case {
    const char* from;
    const char* to;
    const char* reason;
    const char* recorded;
  };
  // A revert may skip stages, and it can reopen a closed project, even at its last stage. The
  // reason is optional here, unlike for an override: a blank one leaves the bare prefix with its
  // trailing space.
  const std::vector<Case> cases = {
      {"stg::03-qa", "stg::01-intake", "  wrong brief ", "REVERTED: wrong brief"},
      {"stg::02-draft", "stg::01-intake", "redo", "REVERTED: redo"},
      {"closed", "stg::04-wrap-up", " \t", "REVERTED: "},
      {"closed", "stg::01-intake", "from the top", "REVERTED: from the top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    World w;
    w.set_phase(c.from);
    w.write("drafts/spec.md", "kept");
    // Read before the revert so that the stage inputs can be compared with those afterwards. Going
    // back must not lose what was entered for the stages.
    const ProjectMeta before = read_project(w.project_dir());
    const ProjectMeta meta = w.pw().revert_to_stage(c.to, c.reason, "Dana");
    EXPECT_EQ(meta.phase, c.to);
    EXPECT_EQ(meta.last_event, c.recorded);
    EXPECT_EQ(meta.stage_inputs, before.stage_inputs);
    EXPECT_EQ(read_text(w.project_dir() / "drafts/spec.md"), "kept");
    expect_event(w.last_event_line(), std::string(c.from) + " → " + c.to + " · Dana · " + c.recorded);
  }
}

TEST(Revert, Refusals) {
  struct Case {
    const char* phase;
    const char* target;
    const char* approver;
    std::string message;
  };
  // The error lists the valid ids in workflow order inside brackets, so adding or renaming a stage
  // in test_workflow changes this text.
  const std::string ids = "['stg::01-intake', 'stg::02-draft', 'stg::03-qa', 'stg::04-wrap-up']";
  const std::vector<Case> cases = {
      {"stg::03-qa", "stg::03-qa", "Dana",
       "Cannot revert to 'stg::03-qa': it is the current stage or later (current phase: 'stg::03-qa')"},
      {"stg::02-draft", "stg::04-wrap-up", "Dana",
       "Cannot revert to 'stg::04-wrap-up': it is the current stage or later (current phase: 'stg::02-draft')"},
      {"stg::01-intake", "stg::01-intake", "Dana",
       "Cannot revert to 'stg::01-intake': it is the current stage or later (current phase: 'stg::01-intake')"},
      {"stg::03-qa", "stg::09-gone", "Dana", "Unknown stage id 'stg::09-gone'; expected one of " + ids},
      {"stg::03-qa", "intake", "Dana", "Unknown stage id 'intake'; expected one of " + ids},
      {"closed", "it's", "Dana", "Unknown stage id \"it's\"; expected one of " + ids},
      {"stg::09-gone", "stg::01-intake", "Dana", "Project phase 'stg::09-gone' is not in workflow"},
      {"stg::03-qa", "stg::01-intake", "", "approver is required so the events log has attribution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    World w;
    // Approving once creates the log before the phase is overwritten with the one under test. Each
    // refusal is therefore compared with an events.md that has content.
    w.set_phase("stg::02-draft");
    w.pw().approve_and_advance("so events.md exists", "Dana");
    w.set_phase(c.phase);
    w.expect_refused<ValidationError>([&] { w.pw().revert_to_stage(c.target, "why", c.approver); }, c.message);
  }
}

// The service's path: the pinned version with the project's overlay, loaded
// by reference, is the workflow the state machine runs.
TEST(EffectiveWorkflow, OverlayOnThePinnedVersionDrivesPromptFilesAndGate) {
  TempDir tmp;
  const fs::path vault = tmp / "vault";
  Workflow wf = test_workflow();
  const std::vector<std::string> names = {"Intake", "Draft", "QA", "Wrap up"};
  for (size_t i = 0; i < names.size(); ++i) wf.stages[i].name = names[i];
  save_workflow(vault, wf);
  // The references to "acme@v1" and the overrides saved for "v1" below rely on this version name,
  // so the test stops here if it differs.
  ASSERT_EQ(publish(vault / "workflows/acme"), "v1");
  const Workflow v1 = load_ref("acme@v1", vault);
  ASSERT_EQ(v1.stages.size(), 4u);
  // The ids are taken from the loaded version instead of being written out, so the test does not
  // depend on them coming through saving and publishing unchanged.
  const std::string intake = v1.stages[0].id, draft = v1.stages[1].id, qa = v1.stages[2].id;

  create_project(vault, "acme", "Acme", intake, "acme@v1");
  const fs::path dir = vault / "projects/acme";
  update_index_fields(
      dir,
      {{"stage_inputs",
        yaml::Value(yaml::Map{
            {yaml::Value(intake), yaml::Value(yaml::Map{{yaml::Value("client_name"), yaml::Value("Acme Corp")}})}})}});
  save_override(dir, "v1", intake,
                yaml::Value(yaml::Map{{yaml::Value("prompt"), yaml::Value("Overlaid for {{ inputs.client_name }}.")}}));
  // The draft stage becomes a gate writing elsewhere.
  save_override(dir, "v1", draft,
                yaml::Value(yaml::Map{
                    {yaml::Value("gate"), yaml::Value(true)},
                    {yaml::Value("artifact_outputs"), yaml::Value(yaml::Seq{yaml::Value("qa/draft-review.md")})}}));

  // The overrides must be saved before this line, because the object works on the workflow handed
  // to it here. The phase, by contrast, is read from the project again on later calls.
  const ProjectWorkflow pw(dir, load_for_project(dir, vault));
  // Compares just the end of the prompt, so the reference section for a repository folder that was
  // never created is left out of the check. No brief.md exists either, so nothing follows the
  // overlaid text.
  EXPECT_TRUE(ends_with(pw.render_prompt(tmp / "no-repo"), "\n\nOverlaid for Acme Corp."));
  EXPECT_EQ(pw.approve_and_advance("intake done", "Dana").phase, draft);
  EXPECT_EQ(pw.stage_output_path(), dir / "qa/draft-review.md");
  // The draft is a gate only through its override, and the review it now points to does not exist
  // yet, so approval is blocked. Once a ready verdict is written to the overridden path, the same
  // object lets it through.
  EXPECT_THROW(pw.approve_and_advance("draft done", "Dana"), WorkflowGateBlockedError);
  write_text(dir / "qa/draft-review.md", "Verdict: READY WITH DEFERRALS\n");
  EXPECT_EQ(pw.approve_and_advance("draft done", "Dana").phase, qa);
}

// --- running a stage through the stand-in CLI --------------------------------------------

TEST(RunCurrentStage, SendsTheRenderedPromptAndPassesEveryEventOn) {
  World w;
  testing::FakeClaude fake(w.root() / "fake");
  // The stand-in's default turn replies, then writes the draft named by the
  // prompt's "Write your draft to:" line. No tool here needs the permission
  // relay, so any program stands in for it.
  ProjectOrchestrator orchestrator(w.project_dir(), OrchestratorConfig{fake.binary(), {"/bin/true"}, std::nullopt});
  w.set_phase("stg::02-draft");
  const auto pw = w.pw();

  std::vector<StreamEvent> events;
  // Returns once the turn is over: the events, the recorded run and the written draft are all
  // checked straight afterwards without waiting.
  pw.run_current_stage(orchestrator, w.repo(), "Be brief.", [&](const StreamEvent& e) { events.push_back(e); });

  // Rendering again after the run gives the same text, because the draft stage declares no input
  // file and the new draft is therefore not pulled into its prompt.
  const std::string prompt = pw.render_prompt(w.repo(), "Be brief.");
  EXPECT_NE(prompt.find("Translator feedback for this re-run:\nBe brief."), std::string::npos);
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  auto expected = build_command(fake.binary().string(), prompt, std::nullopt, {"Read", "Write", "Edit"},
                                w.project_dir() / ".claude/mcp.json", std::nullopt);
  expected.erase(expected.begin());
  EXPECT_EQ(runs[0], expected);

  const fs::path out = w.project_dir() / "drafts/spec.md";
  EXPECT_TRUE(starts_with(read_text(out), "# Draft\n\nTurn 1 of session "));
  // Keeps front() and back() valid and leaves room for more than the two events they check. The
  // exact number is left open, as a reply may arrive in any number of pieces.
  ASSERT_GE(events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<TokenDelta>(events.front()));
  EXPECT_EQ(events.back(), StreamEvent(TurnComplete{"success"}));
  size_t writes = 0;
  for (const auto& e : events) {
    if (const auto* use = std::get_if<ToolUse>(&e)) {
      // The tool must be given the absolute path from the prompt. Counting the uses as well makes
      // sure the loop did not pass merely because no tool event arrived.
      EXPECT_EQ(use->tool, "Write");
      EXPECT_EQ(use->tool_input["file_path"], out.string());
      ++writes;
    }
  }
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(w.phase(), "stg::02-draft");  // a run never moves the phase
}

TEST(RunCurrentStage, RefusedBeforeAnythingStarts) {
  World w;
  testing::FakeClaude fake(w.root() / "fake");
  ProjectOrchestrator orchestrator(w.project_dir(), OrchestratorConfig{fake.binary(), {"/bin/true"}, std::nullopt});
  // Counts events instead of storing them, since the one thing to show is that none arrives.
  size_t events = 0;
  const auto consume = [&](const StreamEvent&) { ++events; };

  // This stage exists and could be rendered as a prompt, but a run needs a file to write to, so it
  // is refused with the same message as write_output.
  w.set_phase("stg::04-wrap-up");
  w.expect_refused<ValidationError>(
      [&] { w.pw().run_current_stage(orchestrator, w.repo(), std::nullopt, consume); },
      "Stage 'stg::04-wrap-up' has no artifact_outputs; operator runs require a target output file.");
  w.set_phase("closed");
  w.expect_refused<ValidationError>([&] { w.pw().run_current_stage(orchestrator, w.repo(), std::nullopt, consume); },
                                    "Project phase 'closed' does not match any stage in workflow 'acme'");

  EXPECT_EQ(events, 0u);
  EXPECT_TRUE(fake.runs().empty());
  // A run's command points to mcp.json inside this folder. Its absence shows that the refusal came
  // before any preparation for starting the program.
  EXPECT_FALSE(fs::exists(w.project_dir() / ".claude"));
}

}  // namespace
}  // namespace nalto
