#include "runner/orchestrator.h"

#include <exception>
#include <system_error>

#include "core/beneath.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/text.h"
#include "runner/permission_mcp.h"
#include "runner/process.h"

namespace nalto {

namespace {

const log::Logger kLog("orchestrator");

// The project's .claude/ folder and its files stay inside the project
// folder: a link there that leads out is never read or written through.
std::optional<std::string> load_session_id(const fs::path& project_dir, const fs::path& session_path) {
  std::optional<std::string> text;
  try {
    text = read_file_beneath(project_dir, session_path);
  } catch (const OutsideRootError& e) {
    kLog.warning("Not reading the session: %s", e.what());
  }
  if (!text) return std::nullopt;
  std::string id(strip(*text));
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

ProjectOrchestrator::ProjectOrchestrator(fs::path project_dir, OrchestratorConfig config)
    : project_dir_(std::move(project_dir)),
      config_(std::move(config)),
      claude_dir_(project_dir_ / kClaudeSubdir),
      session_path_(claude_dir_ / kSessionFilename),
      mcp_config_path_(claude_dir_ / kMcpConfigFilename),
      session_id_(load_session_id(project_dir_, session_path_)) {}

bool ProjectOrchestrator::is_first_turn() const {
  MutexLock lock(state_mutex_);
  return !session_id_.has_value();
}

std::optional<std::string> ProjectOrchestrator::session_id() const {
  MutexLock lock(state_mutex_);
  return session_id_;
}

void ProjectOrchestrator::remember_session(const std::string& id) {
  create_directories_beneath(project_dir_, claude_dir_);
  atomic_write_beneath(project_dir_, session_path_, id);
  MutexLock lock(state_mutex_);
  session_id_ = id;
}

void ProjectOrchestrator::run_stage(const std::string& prompt, const EventConsumer& consumer,
                                    const std::vector<std::string>& allowed_tools,
                                    std::shared_ptr<ProcessStop> stop,
                                    const std::optional<std::string>& stage_id) {
  MutexLock run_lock(run_mutex_);

  std::vector<std::pair<std::string, std::string>> relay_env;
  if (stage_id) {
    relay_env = {{kRelayProjectEnvVar, project_dir_.filename().string()}, {kRelayStageEnvVar, *stage_id}};
  }
  Json mcp_config = render_mcp_config(config_.permission_mcp_command, relay_env);
  create_directories_beneath(project_dir_, claude_dir_);
  atomic_write_beneath(project_dir_, mcp_config_path_, indented_json(mcp_config, 2));

  ProcessOptions options;
  options.argv = build_command(config_.claude_binary.string(), prompt, session_id(), allowed_tools, mcp_config_path_,
                               config_.model);
  options.cwd = project_dir_;
  // Only this much of standard error is ever reported; the rest is dropped
  // as it arrives so that a flood cannot grow without bound.
  options.stderr_keep_bytes = kStderrTailBytes;
  options.stop = stop;
  kLog.debug("Starting %s in %s", config_.claude_binary.c_str(), project_dir_.c_str());
  ChildProcess child(std::move(options));

  bool terminal_passed = false;
  std::exception_ptr read_failure;
  for (;;) {
    std::optional<std::string> line;
    try {
      line = child.read_line();
    } catch (const std::exception&) {
      read_failure = std::current_exception();
      break;
    }
    if (!line) break;
    std::optional<Json> payload = parse_json(*line);
    if (!payload || !payload->is_object()) continue;
    if (auto id = extract_session_id(*payload)) remember_session(*id);
    if (auto event = parse_event(*payload)) {
      if (is_terminal(*event)) {
        // The end of a stopped run is the stop, whatever the CLI said as it
        // went.
        if (stop && stop->requested()) continue;
        terminal_passed = true;
        // The run's cost and time come first, so that a reader of the
        // transcript finds them before the end of their run.
        if (auto usage = parse_run_usage(*payload)) consumer(*usage);
      }
      consumer(*event);
    }
  }

  int status;
  try {
    status = child.wait();
  } catch (const std::exception&) {
    if (!read_failure) read_failure = std::current_exception();
    child.kill();
    status = child.exit_status().value_or(-1);
  }

  if (!terminal_passed) {
    if (std::optional<StopReason> stopped = stop ? stop->requested() : std::nullopt) {
      kLog.info("claude was stopped (%s) with status %d", stopped->by.c_str(), status);
      consumer(TurnFailed{status, stopped->message, stopped->by});
    } else if (status == 0) {
      consumer(TurnComplete{"exit_0"});
    } else {
      std::string tail(strip(to_valid_utf8(child.stderr_text())));
      kLog.info("claude exited with status %d without a result line", status);
      consumer(TurnFailed{status, std::move(tail)});
    }
  }
  if (read_failure) std::rethrow_exception(read_failure);
}

namespace {

// The command that starts the permission relay server from the development
// layout: the operator's executable (the build names it) beside the running
// executable (the running executable itself when it has no such sibling),
// then "--permission-mcp".
std::vector<std::string> default_permission_mcp_command() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {NALTO_PERMISSION_RELAY_EXECUTABLE, "--permission-mcp"};
  fs::path sibling = self.parent_path() / NALTO_PERMISSION_RELAY_EXECUTABLE;
  if (find_executable(sibling.string())) return {sibling.string(), "--permission-mcp"};
  return {self.string(), "--permission-mcp"};
}

}  // namespace

void run_claude(const ClaudeInvocation& invocation, const EventConsumer& consumer) {
  std::optional<fs::path> binary = find_executable("claude");
  if (!binary) throw NotFoundError("`claude` not on PATH");
  ProjectOrchestrator orchestrator(invocation.project_dir,
                                   OrchestratorConfig{*binary, default_permission_mcp_command(), std::nullopt});
  orchestrator.run_stage(invocation.rendered_prompt, consumer, invocation.allowed_tools);
}

}  // namespace nalto
