// The per-project runner of the `claude` CLI: one ProjectOrchestrator per
// project keeps the project's conversation id in `.claude/session.txt`, writes
// `.claude/mcp.json` before each run, runs the CLI in the project folder and
// turns its output lines into StreamEvents as they arrive.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "runner/claude_cli.h"
#include "runner/process.h"

namespace nalto {

namespace fs = std::filesystem;

struct OrchestratorConfig {
  fs::path claude_binary;
  // The program that starts the permission relay server, then its arguments.
  std::vector<std::string> permission_mcp_command;
  // Absent: the CLI's own default model.
  std::optional<std::string> model;
  bool operator==(const OrchestratorConfig&) const = default;
};

// Input of the one-call form run_claude. `session_id` and `is_first_turn` are
// informative only: the project's session.txt decides whether a run resumes.
struct ClaudeInvocation {
  fs::path project_dir;
  std::string session_id;
  std::string rendered_prompt;
  bool is_first_turn = true;
  std::vector<std::string> allowed_tools = default_allowed_tools();
  bool operator==(const ClaudeInvocation&) const = default;
};

// Receives the events of one run, in order, as each output line arrives. An
// exception thrown by the consumer ends the run: the CLI is killed and the
// exception propagates out of run_stage.
using EventConsumer = std::function<void(const StreamEvent&)>;

class ProjectOrchestrator {
 public:
  // Loads the session id from `<project_dir>/.claude/session.txt` when that
  // file exists (an empty or blank file counts as no session).
  ProjectOrchestrator(fs::path project_dir, OrchestratorConfig config);

  const fs::path& project_dir() const { return project_dir_; }
  const OrchestratorConfig& config() const { return config_; }
  const fs::path& session_path() const { return session_path_; }
  const fs::path& mcp_config_path() const { return mcp_config_path_; }

  // True while no session id is known.
  bool is_first_turn() const;
  std::optional<std::string> session_id() const;

  // One CLI run for `prompt`, its events passed to `consumer` as they arrive
  // and ending with exactly one TurnComplete or TurnFailed unless the run
  // fails outright. Runs of one orchestrator never overlap: a second caller
  // waits until the first run has ended; orchestrators of different projects
  // run side by side.
  //
  // With `stop`, the run can be ended from another thread (ProcessStop):
  // the CLI's process group is terminated, and the run ends with
  // TurnFailed{<exit status>, <the stop's message>, <who stopped it>} in
  // place of any terminal event the CLI printed after the request. A stop
  // that comes after the CLI's own terminal event changes nothing.
  //
  // Throws, before any event: ValidationError for an empty
  // permission_mcp_command; ProcessStartError when the CLI cannot be started
  // (mcp.json has been written by then). A failure to read the CLI's output
  // is thrown after the synthetic terminal event has been passed on.
  //
  // With a `stage_id`, the relay server's environment (through mcp.json)
  // names the project (its folder name) and the stage, so that its prompts
  // say which run asks.
  void run_stage(const std::string& prompt, const EventConsumer& consumer,
                 const std::vector<std::string>& allowed_tools = default_allowed_tools(),
                 std::shared_ptr<ProcessStop> stop = nullptr,
                 const std::optional<std::string>& stage_id = std::nullopt);

 private:
  void remember_session(const std::string& id);

  const fs::path project_dir_;
  const OrchestratorConfig config_;
  const fs::path claude_dir_;
  const fs::path session_path_;
  const fs::path mcp_config_path_;

  // Held for the whole of a run; serialises the runs of this project.
  Mutex run_mutex_;
  // The running thread replaces session_id_ while other threads may read it.
  mutable Mutex state_mutex_;
  std::optional<std::string> session_id_ GUARDED_BY(state_mutex_);
};

// The one-call form: finds `claude` on the PATH (a NotFoundError "`claude` not
// on PATH" when it is absent), builds a transient orchestrator for the
// invocation's project with the relay command of the development layout
// (the operator's executable beside the running one, then
// "--permission-mcp"), and runs the invocation's prompt through it.
void run_claude(const ClaudeInvocation& invocation, const EventConsumer& consumer);

}  // namespace nalto
