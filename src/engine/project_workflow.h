// The per-project stage state machine: which stage a project is at, the
// prompt its run sends to the `claude` CLI, and the transitions that move it
// (approval, refused at a QA gate unless the review's verdict is ready; the
// gate override; the revert to an earlier stage).
//
// A project's phase is the `phase` field of its index.md: the id of the stage
// it is at, or `closed` once the last stage has been approved. Every
// transition goes through advance_phase of the project store, which rewrites
// index.md and appends one line to events.md; this module only decides
// whether a transition is allowed, where it goes and what the event line
// says. A refused transition writes nothing.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "engine/qa_verdict.h"
#include "projects/project_store.h"
#include "runner/orchestrator.h"
#include "workflows/model.h"

namespace nalto {

namespace fs = std::filesystem;

// An action does not fit the project's phase ("project is already closed").
class WorkflowStateError : public Error {
  using Error::Error;
};

// Approval refused at a gate stage whose review does not read as ready. The
// fields come from the gate's QAVerdictResult; the service builds its answer
// from them, not from the message.
class WorkflowGateBlockedError : public Error {
 public:
  WorkflowGateBlockedError(std::string stage_id, const QAVerdictResult& result);

  std::string stage_id;
  QAVerdict verdict;
  std::optional<std::string> token;
  std::optional<std::string> reasoning_excerpt;
};

// A stage's place in the front-end's stage rail.
enum class StageState { kDone, kCurrent, kPending };
// "done", "current", "pending".
std::string_view to_string(StageState state);

struct StageStatus {
  Stage stage;
  StageState state = StageState::kPending;
  bool operator==(const StageStatus&) const = default;
};

// A gate's review as approval reads it.
struct GateReview {
  std::string stage_id;
  QAVerdictResult result;
  // Whether the review (the stage's first output file) exists.
  bool review_found = false;
  bool operator==(const GateReview&) const = default;
};

// Replaces, in one left-to-right pass, each placeholder whose key has a value
// that is not empty or blank by that value exactly as stored. Placeholders
// without such a value stay literally, so the model and the user see which
// field was left empty; inserted values are not scanned again. An empty map
// returns the body unchanged.
std::string substitute_inputs(std::string_view prompt_body, const std::map<std::string, std::string>& values);

// "## Reference files (use the Read tool with these absolute paths)", the
// repository root, then "- <absolute path>" for each of the reference files
// that exists under it: claude-ai/prompts.md, question-library.md,
// bit-us-list.md, spec-template.md and retro-template.md, in this order.
// Lines joined by LF, no final line break.
std::string render_reference_preamble(const fs::path& knowledge_repo);

// "## Where to put your draft", "Write your draft to: <path>", an empty line
// and the instruction to use the Write tool and keep the draft out of the
// chat. Lines joined by LF, no final line break.
std::string render_output_instruction(const fs::path& output_path);

// One status per stage, in stage order: stages before the one whose id is
// `current_phase` are done, it is current, the rest pending. A phase that
// names no stage ("closed", or a stage the workflow no longer has) makes
// every stage done.
std::vector<StageStatus> compute_stage_statuses(const std::vector<Stage>& stages, std::string_view current_phase);

// A project folder paired with the project's effective workflow (the pinned
// version with the project's overrides applied). It keeps no other state:
// every operation reads index.md afresh, so it sees the file as it is now.
// Cheap to build; the service makes one per request.
//
// Errors common to the operations that need the current stage: a phase that
// matches no stage fails with ValidationError "Project phase '{phase}' does
// not match any stage in workflow '{workflow_id}'"; read_project's errors
// pass through.
class ProjectWorkflow {
 public:
  // `project_dir` is made absolute, so every path this object hands out is.
  ProjectWorkflow(fs::path project_dir, Workflow workflow);

  const fs::path& project_dir() const { return project_dir_; }
  const Workflow& workflow() const { return workflow_; }

  // The project as index.md holds it now.
  ProjectMeta project() const;

  // The stage whose id is the phase.
  const Stage& current_stage() const;
  // The stage after the current one; nothing after the last.
  std::optional<Stage> next_stage() const;

  // The project folder joined with the current stage's first artifact input
  // (output); nothing when the stage declares none.
  std::optional<fs::path> stage_input_path() const;
  std::optional<fs::path> stage_output_path() const;

  // The prompt of the current stage: the reference preamble, the output
  // instruction (when the stage has an output file), the feedback (when
  // given and not empty) followed by "---", the stage prompt with the
  // project's input values for the stage, and "---" with the input file's
  // content (when the stage has one and it exists), the pieces separated by
  // one blank line. A stage without an output file still renders.
  // Throws ValidationError when the input file is not UTF-8 text.
  std::string render_prompt(const fs::path& knowledge_repo,
                            const std::optional<std::string>& feedback = std::nullopt) const;

  // Runs the current stage's prompt through the project's orchestrator with
  // the default allowed tools, passing each event to `consumer` as it
  // arrives. Throws ValidationError "Stage '{stage_id}' has no
  // artifact_outputs; operator runs require a target output file." before
  // anything starts when the stage has no output file; the orchestrator's
  // errors pass through.
  void run_current_stage(ProjectOrchestrator& orchestrator, const fs::path& knowledge_repo,
                         const std::optional<std::string>& feedback, const EventConsumer& consumer) const;

  // Replaces the current stage's output file with `content` (atomically,
  // creating missing parent folders) and returns its path. Throws the
  // no-artifact_outputs ValidationError above, and ValidationError "Stage
  // '{stage_id}' output path {path} lies outside the project folder" when
  // the declared path climbs out of the project (an absolute path, `..`).
  fs::path write_output(std::string_view content) const;

  // Moves the project to the next stage, or to "closed" after the last, with
  // `summary` as the event summary. Throws WorkflowStateError "project is
  // already closed"; WorkflowGateBlockedError at a gate whose verdict is not
  // ready; advance_phase's errors (an empty approver).
  ProjectMeta approve_and_advance(const std::string& summary, const std::string& approver) const;

  // The verdict of the current stage's review when it is a gate, nothing
  // otherwise. Changes nothing. A missing output file (or none declared)
  // reads as BLOCKED without token or excerpt; any other failure to read it,
  // a file that is not UTF-8 included, is thrown.
  std::optional<QAVerdictResult> evaluate_current_gate() const;

  // What approval would read at the current stage when it is a gate: the
  // verdict and whether the review file was there to read (a missing one
  // reads as BLOCKED without token, like a review that states no verdict, and
  // the page tells the two apart). Nothing when the stage is not a gate.
  // Changes nothing; throws as evaluate_current_gate.
  std::optional<GateReview> review_current_gate() const;

  // Advances past a gate whatever its review says, recording "OVERRIDE-GATE:
  // {summary} — reason: {reason}" (or "OVERRIDE-GATE: {reason}" for a blank
  // summary), both parts trimmed. Throws WorkflowStateError "project is
  // already closed"; ValidationError when the stage is not a gate or the
  // reason is blank.
  ProjectMeta override_gate(const std::string& summary, const std::string& override_reason,
                            const std::string& approver) const;

  // Moves the project back to an earlier stage (any stage from "closed"),
  // recording "REVERTED: {reason}" with the reason trimmed. Deletes nothing:
  // later stages' output files and the stored input values stay. Throws
  // ValidationError for an unknown stage id, a target that is the current
  // stage or later, and a phase that is not in the workflow.
  ProjectMeta revert_to_stage(const std::string& stage_id, const std::string& reason,
                              const std::string& approver) const;

 private:
  const Stage& stage_for_phase(const std::string& phase) const;
  // The id of the stage after `stage`, or "closed" after the last.
  std::string phase_after(const Stage& stage) const;
  std::optional<fs::path> output_path_of(const Stage& stage) const;
  fs::path require_output_path(const Stage& stage) const;
  std::string render_prompt_for(const ProjectMeta& project, const Stage& stage, const fs::path& knowledge_repo,
                                const std::optional<std::string>& feedback) const;
  QAVerdictResult evaluate_gate(const Stage& stage) const;
  GateReview review_gate(const Stage& stage) const;

  fs::path project_dir_;
  Workflow workflow_;
};

}  // namespace nalto
