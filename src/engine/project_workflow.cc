/*
 * Walks a project through the stages of its workflow: renders the prompt of the current stage,
 * hands it to the orchestrator, stores the stage's output, and moves the phase forward or back.
 * The object holds just the project folder and the workflow; the phase is read again from the
 * project through read_project when a method needs it, and changes only through advance_phase.
 * Stages are handled as references into the workflow's own list, whose order decides what comes
 * next and what counts as earlier. A gate stage lets approve_and_advance through only when the
 * verdict parsed from its first output file is ready; override_gate passes it with a stated reason
 * instead. Paths come from the stage definitions and are read and written through helpers confined
 * to the project folder.
 */
#include "engine/project_workflow.h"

#include <system_error>
#include <utility>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/regex.h"
#include "core/text.h"

namespace nalto {

namespace {

// Knowledge-repository files offered to the model, in this order; the
// preamble lists those that exist.
const std::vector<std::string> kReferenceFiles = {
    "claude-ai/prompts.md",       "claude-ai/question-library.md", "claude-ai/bit-us-list.md",
    "claude-ai/spec-template.md", "claude-ai/retro-template.md",
};

// An operator-input placeholder in a stage prompt: `{{ inputs.<key> }}`, with
// optional white space inside the braces; the key follows the operator-input
// key rule. Letter case matters.
constexpr const char* kMustacheInputRe = "\\{\\{\\s*inputs\\.([a-z][a-z0-9_]*)\\s*\\}\\}";

// The phase of a project whose last stage has been approved.
constexpr const char* kClosedPhase = "closed";

// Characters of the reasoning excerpt that the gate-blocked message shows.
constexpr size_t kGateMessageExcerptChars = 200;

// Built on first use and then shared by later substitutions, so the pattern is compiled once.
const Regex& mustache_input_re() {
  static const Regex re(kMustacheInputRe, 0, Regex::Mode::kCompiled);
  return re;
}

// The first `n` code points of a UTF-8 text.
std::string_view first_code_points(std::string_view s, size_t n) {
  // Counts lead bytes and cuts just before the one that would start code point n + 1, so a
  // multi-byte character is never split. With "aéb" and n = 2 the cut falls at byte 3, after both
  // bytes of "é". The result is a view into `s` and lives no longer than it; a text of n code
  // points or fewer comes back whole.
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {  // a lead byte starts the next code point
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// Builds the text for the base class of WorkflowGateBlockedError. Only the excerpt shown here is
// shortened; the error's own field keeps it in full.
std::string gate_blocked_message(const std::string& stage_id, const QAVerdictResult& result) {
  std::string msg = "Gate stage " + quote_literal(stage_id) + " verdict is " + std::string(to_string(result.verdict));
  // The service never shows this message (it answers with the fields), so an
  // absent token only needs to read plainly.
  msg += result.token ? " (" + quote_literal(*result.token) + ")" : std::string(" (no token)");
  msg += "; reasoning: ";
  if (result.reasoning_excerpt) {
    msg += first_code_points(*result.reasoning_excerpt, kGateMessageExcerptChars);
  } else {
    msg += "no reasoning found in gate output";
  }
  return msg;
}

// A file's whole text, which must be a regular file inside the project
// folder (a link within it counts) and UTF-8. A missing file throws
// std::filesystem::filesystem_error "no such file", something else there (a
// folder, a pipe: never waited on) the same with "invalid argument"; one
// leading out of the folder, ValidationError.
std::string read_utf8_file(const fs::path& project_dir, const fs::path& path) {
  std::optional<std::string> text;
  try {
    // An empty optional covers both a missing file and an entry that is not a regular file; the
    // second look further down tells the two apart.
    text = read_file_beneath(project_dir, path);
  } catch (const OutsideRootError&) {
    throw ValidationError(path.string() + " lies outside the project folder");
  }
  if (!text) {
    // Stays true when the look-up itself throws, so such a path is reported as missing. The
    // distinction matters to review_gate, which takes "no such file" as a blocked verdict but
    // passes "invalid argument" on to its caller.
    bool missing = true;
    try {
      missing = !entry_kind_beneath(project_dir, path);
    } catch (const std::exception&) {
    }
    throw fs::filesystem_error(
        "read", path,
        std::make_error_code(missing ? std::errc::no_such_file_or_directory : std::errc::invalid_argument));
  }
  if (!is_valid_utf8(*text)) throw ValidationError(path.string() + " is not UTF-8 text");
  return *text;
}

// `rel` joined to the project folder. An absolute `rel` replaces the folder,
// as joining does everywhere else in the system; write_output guards against
// that.
fs::path project_file(const fs::path& project_dir, const std::string& rel) {
  return (project_dir / fs::path(rel)).make_preferred();
}

// Whether `p` (which need not exist yet) resolves strictly below `root`.
bool lies_inside(const fs::path& root, const fs::path& p) {
  const Resolved r = resolve_beneath(root, p, Leaf::kMayBeMissing);
  // The root itself is refused too, since an output has to be a file below the folder and not the
  // folder.
  return r.status == Containment::kInside && r.path != r.root;
}

}  // namespace

// The base class is initialised before the members, so the message is built from `stage_id_`
// before that string is moved into the field.
WorkflowGateBlockedError::WorkflowGateBlockedError(std::string stage_id_, const QAVerdictResult& result)
    : Error(gate_blocked_message(stage_id_, result)),
      stage_id(std::move(stage_id_)),
      verdict(result.verdict),
      token(result.token),
      reasoning_excerpt(result.reasoning_excerpt) {}

std::string_view to_string(StageState state) {
  switch (state) {
    case StageState::kDone:
      return "done";
    case StageState::kCurrent:
      return "current";
    case StageState::kPending:
      return "pending";
  }
  // Reached only by a value outside the three enumerators; the switch has no default case.
  return "pending";
}

// Fills placeholders in one pass over the original prompt, so a placeholder that appears inside an
// inserted value is not expanded in turn. Keys without a value, or with a blank one, keep their
// placeholder text.
std::string substitute_inputs(std::string_view prompt_body, const std::map<std::string, std::string>& values) {
  if (values.empty()) return std::string(prompt_body);
  std::string out;
  out.reserve(prompt_body.size());
  // End of the part of the prompt already handled. For "Hi {{ inputs.name }}!" with name = "Ann"
  // the match spans 3 to 20: "Hi " is copied, "Ann" added, `copied` becomes 20, and the tail "!"
  // follows after the loop. A skipped match leaves `copied` alone, so its text goes out with the
  // next copy.
  size_t copied = 0;
  for (const auto& m : mustache_input_re().find_all(prompt_body)) {
    const auto it = values.find(std::string(m.group(1)));
    if (it == values.end() || strip(it->second).empty()) continue;  // stays literally
    out.append(prompt_body, copied, m.start - copied);
    // The value goes in as stored; stripping only serves the blank test.
    out += it->second;
    copied = m.end;
  }
  out.append(prompt_body, copied);
  return out;
}

std::string render_reference_preamble(const fs::path& knowledge_repo) {
  const fs::path root = fs::absolute(knowledge_repo).make_preferred();
  std::vector<std::string> lines = {
      "## Reference files (use the Read tool with these absolute paths)",
      "Knowledge repo root: " + root.string(),
  };
  for (const auto& rel : kReferenceFiles) {
    const fs::path full = (root / fs::path(rel)).make_preferred();
    // A look-up that throws leaves this false, so an unreachable reference file is left off the
    // list instead of failing the whole prompt.
    bool exists = false;
    try {
      exists = stat_beneath(root, full).has_value();
    } catch (const std::exception&) {
    }
    if (exists) lines.push_back("- " + full.string());
  }
  return join(lines, "\n");
}

std::string render_output_instruction(const fs::path& output_path) {
  return "## Where to put your draft\n"
         "Write your draft to: " +
         fs::path(output_path).make_preferred().string() +
         "\n"
         "\n"
         "Use the Write tool to save the file. After writing, briefly tell me in chat what you wrote and ask any "
         "clarifying questions you have. Do NOT paste the full draft contents back to me in chat \u2014 they are "
         "already in the file and we can keep the chat focused on review.";
}

// Unlike stage_for_phase, this does not throw on a phase that matches no stage: a closed project
// and an unknown phase both show every stage as done. If two stages share an id, the first one is
// current.
std::vector<StageStatus> compute_stage_statuses(const std::vector<Stage>& stages, std::string_view current_phase) {
  size_t current = stages.size();
  for (size_t i = 0; i < stages.size(); ++i) {
    if (stages[i].id == current_phase) {
      current = i;
      break;
    }
  }
  std::vector<StageStatus> out;
  out.reserve(stages.size());
  for (size_t i = 0; i < stages.size(); ++i) {
    // With no stage matching, `current` is past the end and every stage is done.
    const StageState state = i < current ? StageState::kDone : i == current ? StageState::kCurrent : StageState::kPending;
    out.push_back(StageStatus{stages[i], state});
  }
  return out;
}

// --- ProjectWorkflow ---------------------------------------------------------

ProjectWorkflow::ProjectWorkflow(fs::path project_dir, Workflow workflow)
    : project_dir_(fs::absolute(project_dir).make_preferred()), workflow_(std::move(workflow)) {}

ProjectMeta ProjectWorkflow::project() const { return read_project(project_dir_); }

// Returns a reference into `workflow_.stages`, not a copy; next_stage and phase_after rely on this
// to work out the position from the address. The closed phase throws like any other phase without
// a stage, so callers that accept closed projects test for it first.
const Stage& ProjectWorkflow::stage_for_phase(const std::string& phase) const {
  for (const auto& stage : workflow_.stages) {
    if (stage.id == phase) return stage;
  }
  throw ValidationError("Project phase " + quote_literal(phase) + " does not match any stage in workflow " +
                        quote_literal(workflow_.id));
}

const Stage& ProjectWorkflow::current_stage() const { return stage_for_phase(project().phase); }

std::optional<Stage> ProjectWorkflow::next_stage() const {
  const Stage& current = current_stage();
  // The index is the distance from the start of the vector, which is valid only because
  // current_stage returns an element of that same vector.
  const size_t i = static_cast<size_t>(&current - workflow_.stages.data());
  if (i + 1 < workflow_.stages.size()) return workflow_.stages[i + 1];
  return std::nullopt;
}

// `stage` must be an element of `workflow_.stages`; a copy would make the pointer difference
// meaningless. With three stages, the one at index 1 gives the id at index 2, and the one at index
// 2 gives the closed phase.
std::string ProjectWorkflow::phase_after(const Stage& stage) const {
  const size_t i = static_cast<size_t>(&stage - workflow_.stages.data());
  return i + 1 < workflow_.stages.size() ? workflow_.stages[i + 1].id : std::string(kClosedPhase);
}

// Only the first declared output is used, both as the file a run writes and as the review a gate
// reads. The path is joined but not checked for existence or containment here.
std::optional<fs::path> ProjectWorkflow::output_path_of(const Stage& stage) const {
  if (stage.artifact_outputs.empty()) return std::nullopt;
  return project_file(project_dir_, stage.artifact_outputs.front());
}

fs::path ProjectWorkflow::require_output_path(const Stage& stage) const {
  auto path = output_path_of(stage);
  if (!path) {
    throw ValidationError("Stage " + quote_literal(stage.id) +
                          " has no artifact_outputs; operator runs require a target output file.");
  }
  return *path;
}

std::optional<fs::path> ProjectWorkflow::stage_input_path() const {
  const Stage& stage = current_stage();
  if (stage.artifact_inputs.empty()) return std::nullopt;
  return project_file(project_dir_, stage.artifact_inputs.front());
}

std::optional<fs::path> ProjectWorkflow::stage_output_path() const { return output_path_of(current_stage()); }

std::string ProjectWorkflow::render_prompt_for(const ProjectMeta& project, const Stage& stage,
                                               const fs::path& knowledge_repo,
                                               const std::optional<std::string>& feedback) const {
  // The order is reference files, output instruction, feedback, stage prompt, then the input
  // file's text, with a blank line between pieces. Pieces that do not apply are left out
  // altogether, so no empty gaps appear.
  std::vector<std::string> pieces;
  pieces.push_back(render_reference_preamble(knowledge_repo));
  if (auto out = output_path_of(stage)) pieces.push_back(render_output_instruction(*out));
  // Feedback of blanks still counts; only an empty text is no feedback.
  if (feedback && !feedback->empty()) {
    pieces.push_back("Translator feedback for this re-run:\n" + *feedback);
    pieces.push_back("---");
  }
  static const std::map<std::string, std::string> no_values;
  const auto stored = project.stage_inputs.find(stage.id);
  // A stage with no stored values gets the empty map, for which substitute_inputs returns the
  // prompt unchanged.
  pieces.push_back(substitute_inputs(stage.prompt, stored == project.stage_inputs.end() ? no_values : stored->second));
  if (!stage.artifact_inputs.empty()) {
    const fs::path input = project_file(project_dir_, stage.artifact_inputs.front());
    // Only a regular file is read: a folder or a pipe at that path would fail
    // or hang the read. One through a link out is refused by the read.
    bool file = true;
    try {
      const std::optional<VaultStat> st = stat_beneath(project_dir_, input);
      // An input that does not exist yet gives no stat and is skipped without an error. A path
      // leading out keeps `file` true on purpose, so that read_utf8_file raises its
      // ValidationError.
      file = st && st->kind == EntryKind::kFile;
    } catch (const OutsideRootError&) {
    }
    if (file) {
      pieces.push_back("---");
      pieces.push_back(read_utf8_file(project_dir_, input));
    }
  }
  return join(pieces, "\n\n");
}

std::string ProjectWorkflow::render_prompt(const fs::path& knowledge_repo,
                                           const std::optional<std::string>& feedback) const {
  // One read of the index, so that the stage and its input values agree.
  const ProjectMeta meta = project();
  return render_prompt_for(meta, stage_for_phase(meta.phase), knowledge_repo, feedback);
}

void ProjectWorkflow::run_current_stage(ProjectOrchestrator& orchestrator, const fs::path& knowledge_repo,
                                        const std::optional<std::string>& feedback,
                                        const EventConsumer& consumer) const {
  const ProjectMeta meta = project();
  const Stage& stage = stage_for_phase(meta.phase);
  // Called for its check alone: a stage without an output file is refused before the prompt is
  // rendered or the orchestrator starts.
  require_output_path(stage);
  const std::string prompt = render_prompt_for(meta, stage, knowledge_repo, feedback);
  orchestrator.run_stage(prompt, consumer, default_allowed_tools());
}

fs::path ProjectWorkflow::write_output(std::string_view content) const {
  const Stage& stage = current_stage();
  const fs::path path = require_output_path(stage);
  // Checked before any folder is created, so a refused path leaves nothing behind on disk. This
  // also stops an absolute output path, which project_file lets replace the project folder.
  if (!lies_inside(project_dir_, path)) {
    throw ValidationError("Stage " + quote_literal(stage.id) + " output path " + path.string() +
                          " lies outside the project folder");
  }
  try {
    create_directories_beneath(project_dir_, path.parent_path());
    // Needs the parent folders from the step above. Both helpers can still report a path leading
    // out while they work, and that ends in the same ValidationError as the earlier check.
    atomic_write_beneath(project_dir_, path, content);
  } catch (const OutsideRootError&) {
    throw ValidationError("Stage " + quote_literal(stage.id) + " output path " + path.string() +
                          " lies outside the project folder");
  }
  return path;
}

GateReview ProjectWorkflow::review_gate(const Stage& stage) const {
  // Starts as blocked with no review found, which is the answer for a stage without outputs and
  // for a review not yet written. Neither can therefore pass approve_and_advance.
  GateReview review{stage.id, QAVerdictResult{QAVerdict::kBlocked, std::nullopt, std::nullopt}, false};
  const auto path = output_path_of(stage);
  if (!path) return review;
  std::string text;
  try {
    text = read_utf8_file(project_dir_, *path);
  } catch (const fs::filesystem_error& e) {
    // Only a review that is not there reads as blocked; any other failure to
    // read it is the caller's to report.
    if (e.code() == std::errc::no_such_file_or_directory) return review;
    throw;
  }
  // Set once the file has been read, whatever the verdict, so a caller can tell a review that
  // blocks from one that is absent.
  review.review_found = true;
  review.result = parse_qa_verdict(text);
  return review;
}

// Does not look at `stage.gate`; callers test that first.
QAVerdictResult ProjectWorkflow::evaluate_gate(const Stage& stage) const { return review_gate(stage).result; }

std::optional<QAVerdictResult> ProjectWorkflow::evaluate_current_gate() const {
  const Stage& stage = current_stage();
  // No value means the stage is not a gate, which differs from a gate whose review is missing:
  // that one yields a blocked verdict.
  if (!stage.gate) return std::nullopt;
  return evaluate_gate(stage);
}

std::optional<GateReview> ProjectWorkflow::review_current_gate() const {
  const Stage& stage = current_stage();
  if (!stage.gate) return std::nullopt;
  return review_gate(stage);
}

ProjectMeta ProjectWorkflow::approve_and_advance(const std::string& summary, const std::string& approver) const {
  const ProjectMeta meta = project();
  // Tested before the stage look-up, which would otherwise report the closed phase as one that
  // matches no stage.
  if (meta.phase == kClosedPhase) throw WorkflowStateError("project is already closed");
  const Stage& stage = stage_for_phase(meta.phase);
  if (stage.gate) {
    // The review is read afresh at the moment of approval, so an edit made since an earlier
    // evaluation counts. Any verdict other than ready stops here, before the project is changed.
    const QAVerdictResult result = evaluate_gate(stage);
    if (result.verdict != QAVerdict::kReady) throw WorkflowGateBlockedError(stage.id, result);
  }
  return advance_phase(project_dir_, phase_after(stage), summary, approver);
}

ProjectMeta ProjectWorkflow::override_gate(const std::string& summary, const std::string& override_reason,
                                           const std::string& approver) const {
  // The review file is not read on this path, so an override works whether the review is missing,
  // unreadable or already ready.
  const ProjectMeta meta = project();
  if (meta.phase == kClosedPhase) throw WorkflowStateError("project is already closed");
  const Stage& stage = stage_for_phase(meta.phase);
  if (!stage.gate) {
    throw ValidationError("Stage " + quote_literal(stage.id) +
                          " is not a gate; override_gate only applies to stages declared with `gate: true`.");
  }
  const std::string_view reason = strip(override_reason);
  // Judged after stripping, so a reason made of blanks is refused before the phase moves.
  if (reason.empty()) throw ValidationError("override_reason must be a non-blank explanation");
  const std::string_view trimmed_summary = strip(summary);
  // The prefix marks the recorded event as an override. Summary "ok" with reason " late " gives
  // "OVERRIDE-GATE: ok — reason: late"; a blank summary gives "OVERRIDE-GATE: late".
  std::string event = "OVERRIDE-GATE: ";
  if (trimmed_summary.empty()) {
    event += reason;
  } else {
    event += std::string(trimmed_summary) + " \u2014 reason: " + std::string(reason);
  }
  return advance_phase(project_dir_, phase_after(stage), event, approver);
}

ProjectMeta ProjectWorkflow::revert_to_stage(const std::string& stage_id, const std::string& reason,
                                             const std::string& approver) const {
  const auto& stages = workflow_.stages;
  size_t target = stages.size();
  std::vector<std::string> quoted_ids;
  for (size_t i = 0; i < stages.size(); ++i) {
    // The first match wins, as in stage_for_phase. The loop still runs to the end because the
    // error message lists every id.
    if (stages[i].id == stage_id && target == stages.size()) target = i;
    quoted_ids.push_back(quote_literal(stages[i].id));
  }
  if (target == stages.size()) {
    throw ValidationError("Unknown stage id " + quote_literal(stage_id) + "; expected one of [" +
                          join(quoted_ids, ", ") + "]");
  }

  const ProjectMeta meta = project();
  // The number of stages stands for "after the last stage", which is where a closed project is, so
  // it can be reverted to any stage, the last included.
  size_t position = stages.size();
  if (meta.phase != kClosedPhase) {
    size_t i = 0;
    while (i < stages.size() && stages[i].id != meta.phase) ++i;
    // Without this test an unknown phase would keep the position past the end and be treated like
    // a closed project.
    if (i == stages.size()) throw ValidationError("Project phase " + quote_literal(meta.phase) + " is not in workflow");
    position = i;
  }
  // Only strictly earlier stages are allowed. With stages a, b, c and phase b the position is 1: a
  // (0) passes, while b (1) and c (2) are refused.
  if (target >= position) {
    throw ValidationError("Cannot revert to " + quote_literal(stage_id) +
                          ": it is the current stage or later (current phase: " + quote_literal(meta.phase) + ")");
  }
  // No gate is consulted when going back. A blank reason is accepted and leaves just the prefix in
  // the event.
  return advance_phase(project_dir_, stage_id, "REVERTED: " + std::string(strip(reason)), approver);
}

}  // namespace nalto
