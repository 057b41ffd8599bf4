// The contract with the `claude` command-line tool: the argument list of a
// run, the JSON lines it prints and how they become the run's events, and the
// MCP configuration file that makes it start the permission relay server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_util.h"

namespace nalto {

namespace fs = std::filesystem;

inline constexpr const char* kClaudeSubdir = ".claude";
inline constexpr const char* kSessionFilename = "session.txt";
inline constexpr const char* kMcpConfigFilename = "mcp.json";
// Bytes of the CLI's standard error kept for a failure report.
inline constexpr size_t kStderrTailBytes = 4096;

// Tools the CLI may use without a permission prompt: Read, Write, Edit.
const std::vector<std::string>& default_allowed_tools();

// The events of one CLI run. Every consumer handles exactly these six.

// A chunk of the model's reply text.
struct TokenDelta {
  static constexpr std::string_view kind = "token";
  std::string text;
  bool operator==(const TokenDelta&) const = default;
};

// The model called a tool.
struct ToolUse {
  static constexpr std::string_view kind = "tool_use";
  std::string tool;                  // the tool's name
  Json tool_input = Json::object();  // its arguments (always an object)
  bool operator==(const ToolUse&) const = default;
};

// A tool call finished.
struct ToolResult {
  static constexpr std::string_view kind = "tool_result";
  std::string tool;  // the tool-use id of the call (not the tool's name)
  bool ok = true;
  std::string output;
  bool operator==(const ToolResult&) const = default;
};

// The turn ended normally.
struct TurnComplete {
  static constexpr std::string_view kind = "turn_complete";
  std::string stop_reason;
  bool operator==(const TurnComplete&) const = default;
};

// The turn failed: either the CLI reported it (exit_code 0 and its error
// text) or the CLI ended badly without saying so (its exit status, minus the
// signal number for a signal, and the tail of its standard error). A run
// ended from outside is one too: `interrupted_by` then says who ended it
// ("user", "shutdown", "crash") and `stderr_tail` holds the message for the
// user.
struct TurnFailed {
  static constexpr std::string_view kind = "turn_failed";
  int exit_code = 0;
  std::string stderr_tail;
  std::optional<std::string> interrupted_by = {};
  bool operator==(const TurnFailed&) const = default;
};

// What the CLI's final "result" line reports about the run, passed on just
// before the terminal event it ends with: cost in US dollars
// (`total_cost_usd`), wall and API time (`duration_ms`, `duration_api_ms`),
// model turns (`num_turns`) and tokens (`usage.input_tokens`,
// `usage.output_tokens`, `usage.cache_read_input_tokens`,
// `usage.cache_creation_input_tokens`). A field the line lacks is absent
// (null in JSON), never 0. A run that ends without a result line (stopped,
// crashed) has no such event.
struct RunUsage {
  static constexpr std::string_view kind = "usage";
  std::optional<double> cost_usd;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> duration_api_ms;
  std::optional<int64_t> num_turns;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_write_tokens;
  bool operator==(const RunUsage&) const = default;
};

// The usage a "result" line reports; nothing when it reports none of it.
std::optional<RunUsage> parse_run_usage(const Json& result_line);

using StreamEvent = std::variant<TokenDelta, ToolUse, ToolResult, TurnComplete, TurnFailed, RunUsage>;

// Whether the event ends a turn (TurnComplete or TurnFailed).
bool is_terminal(const StreamEvent& event);

// The event's JSON object as the operator streams and stores it: `type`
// first, then the record's fields in declaration order, e.g.
// {"type": "tool_result", "tool": "toolu_1", "ok": true, "output": "..."};
// an optional field that is not set is left out.
Json stream_event_to_json(const StreamEvent& event);

// The CLI's argument list for one run, binary first. `session_id` adds
// "--resume <id>", `model` adds "--model <name>" at the end.
std::vector<std::string> build_command(const std::string& binary, const std::string& prompt,
                                       const std::optional<std::string>& session_id,
                                       const std::vector<std::string>& allowed_tools, const fs::path& mcp_config_path,
                                       const std::optional<std::string>& model);

// The session id that an output line reports: a "system"/"init" line with a
// non-empty `session_id`. Nothing for any other line.
std::optional<std::string> extract_session_id(const Json& payload);

// The event that one output line yields, if any (at most one per line).
// Lines of unknown types, and fields that are missing or of the wrong shape,
// never fail: they yield nothing or count as empty.
std::optional<StreamEvent> parse_event(const Json& payload);

// The MCP configuration that makes the CLI start the permission relay server:
// {"mcpServers": {"nalto": {"command": <first>, "args": [<rest>...]}}},
// with "env": {<name>: <value>, ...} after "args" when `env` is not empty
// (the CLI adds these to the relay server's environment).
// Throws ValidationError "permission_mcp_command must not be empty".
Json render_mcp_config(const std::vector<std::string>& permission_mcp_command,
                       const std::vector<std::pair<std::string, std::string>>& env = {});

namespace detail {

// The event's `kind` tag ("token", "tool_use", ...).
std::string_view event_kind(const StreamEvent& event);

}  // namespace detail

}  // namespace nalto
