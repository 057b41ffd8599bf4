/*
 * Builds the command line and MCP config for a Claude CLI run and turns the JSON lines the run
 * prints into typed events. build_command asks for streamed JSON and names a permission tool, and
 * render_mcp_config declares the server that tool name refers to. Each parsed output line can be
 * offered to extract_session_id, parse_event and parse_run_usage independently, since they look
 * for different things in it. Fields of an unexpected shape become empty values or no result, not
 * errors. Nothing here starts a process or keeps state between calls.
 */
#include "runner/claude_cli.h"

#include "core/errors.h"
#include "core/text.h"

namespace nalto {

namespace {

// The CLI names an MCP tool `mcp__<server>__<tool>`, so this key must stay equal to the middle
// part of kPermissionToolName; if only one changes, the CLI looks for the permission tool on a
// server the config does not declare.
constexpr const char* kPermissionServerKey = "nalto";
constexpr const char* kPermissionToolName = "mcp__nalto__request_permission";

// Static, because object_member hands out a reference to it that must outlive the call.
const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

// A member of an object, or null when the value is no object or lacks it.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Never yields a non-object, so lookups can be chained through missing levels: a payload without
// `message` simply ends in a null `content`.
const Json& object_member(const Json& object, const char* key) {
  const Json& v = member(object, key);
  return v.is_object() ? v : empty_object();
}

// A field "taken as text": a string as it is, an absent field or null as the
// empty string, any other value as its JSON text.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string();
  return spaced_json(value);
}

// Only a JSON boolean counts: the text "true" and the number 1 are both false here.
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// The first object block of `message.content` whose `type` is `block_type`.
const Json* first_block(const Json& payload, const char* block_type) {
  const Json& content = member(object_member(payload, "message"), "content");
  if (!content.is_array()) return nullptr;
  for (const Json& block : content) {
    if (!block.is_object()) continue;
    const Json& type = member(block, "type");
    if (type.is_string() && type.get<std::string>() == block_type) return &block;
  }
  return nullptr;
}

// A tool result's `content`: a string unchanged; a list of content blocks as
// the text of its text blocks, one a line, with any other block as its JSON.
std::string tool_result_text(const Json& content) {
  // Covers a plain string, and also absent content, which as_text turns into the empty string.
  if (!content.is_array()) return as_text(content);
  std::vector<std::string> parts;
  for (const Json& block : content) {
    const Json& type = member(block, "type");
    const Json& text = member(block, "text");
    if (type.is_string() && type.get<std::string>() == "text" && text.is_string()) {
      parts.push_back(text.get<std::string>());
    } else {
      // Also reached by list items that are not objects, since member gives null for both of their
      // fields.
      parts.push_back(spaced_json(block));
    }
  }
  return join(parts, "\n");
}

bool type_is(const Json& object, const char* type) {
  const Json& t = member(object, "type");
  return t.is_string() && t.get<std::string>() == type;
}

}  // namespace

const std::vector<std::string>& default_allowed_tools() {
  static const std::vector<std::string> tools = {"Read", "Write", "Edit"};
  return tools;
}

// Resolved at compile time from the static `kind` of the alternative held, so a new event type
// without one does not compile.
std::string_view detail::event_kind(const StreamEvent& event) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kind; }, event);
}

namespace {

std::optional<int64_t> count_of(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float() && v.get<double>() >= 0 && v.get<double>() < 9.0e18) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

Json or_null(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// Does not check the line's `type`; any object with at least one usable figure gives a result.
// parse_event never returns a RunUsage, so a caller wanting both the outcome and the figures of a
// result line has to call both.
std::optional<RunUsage> parse_run_usage(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  RunUsage u;
  if (const Json& cost = member(line, "total_cost_usd"); cost.is_number()) u.cost_usd = cost.get<double>();
  u.duration_ms = count_of(member(line, "duration_ms"));
  u.duration_api_ms = count_of(member(line, "duration_api_ms"));
  u.num_turns = count_of(member(line, "num_turns"));
  const Json& usage = member(line, "usage");
  if (usage.is_object()) {
    u.input_tokens = count_of(member(usage, "input_tokens"));
    u.output_tokens = count_of(member(usage, "output_tokens"));
    u.cache_read_tokens = count_of(member(usage, "cache_read_input_tokens"));
    u.cache_write_tokens = count_of(member(usage, "cache_creation_input_tokens"));
  }
  // A figure of 0 is still a figure: `num_turns: 0` sets the optional, so the record differs from
  // the empty one and is returned.
  if (u == RunUsage{}) return std::nullopt;
  return u;
}

// RunUsage is not terminal, so usage alone does not end a turn.
bool is_terminal(const StreamEvent& event) {
  return std::holds_alternative<TurnComplete>(event) || std::holds_alternative<TurnFailed>(event);
}

Json stream_event_to_json(const StreamEvent& event) {
  Json out = Json::object();
  out["type"] = std::string(detail::event_kind(event));
  if (const auto* e = std::get_if<TokenDelta>(&event)) {
    out["text"] = e->text;
  } else if (const auto* e = std::get_if<ToolUse>(&event)) {
    out["tool"] = e->tool;
    out["tool_input"] = e->tool_input;
  } else if (const auto* e = std::get_if<ToolResult>(&event)) {
    out["tool"] = e->tool;
    out["ok"] = e->ok;
    out["output"] = e->output;
  } else if (const auto* e = std::get_if<TurnComplete>(&event)) {
    out["stop_reason"] = e->stop_reason;
  } else if (const auto* e = std::get_if<TurnFailed>(&event)) {
    out["exit_code"] = e->exit_code;
    out["stderr_tail"] = e->stderr_tail;
    // Left out when unset, unlike the usage figures below, which keep their keys and are written
    // as null.
    if (e->interrupted_by) out["interrupted_by"] = *e->interrupted_by;
  } else if (const auto* e = std::get_if<RunUsage>(&event)) {
    out["cost_usd"] = e->cost_usd ? Json(*e->cost_usd) : Json();
    out["duration_ms"] = or_null(e->duration_ms);
    out["duration_api_ms"] = or_null(e->duration_api_ms);
    out["num_turns"] = or_null(e->num_turns);
    out["input_tokens"] = or_null(e->input_tokens);
    out["output_tokens"] = or_null(e->output_tokens);
    out["cache_read_tokens"] = or_null(e->cache_read_tokens);
    out["cache_write_tokens"] = or_null(e->cache_write_tokens);
  }
  return out;
}

std::vector<std::string> build_command(const std::string& binary, const std::string& prompt,
                                       const std::optional<std::string>& session_id,
                                       const std::vector<std::string>& allowed_tools, const fs::path& mcp_config_path,
                                       const std::optional<std::string>& model) {
  // One element per argument, with no shell quoting applied to the prompt. In `-p` mode the CLI
  // requires `--verbose` for `stream-json`, and `--include-partial-messages` produces the
  // `stream_event` lines that parse_event turns into TokenDelta. The default tools are joined as
  // `Read,Write,Edit`.
  std::vector<std::string> cmd = {binary,
                                  "-p",
                                  prompt,
                                  "--output-format",
                                  "stream-json",
                                  "--verbose",
                                  "--include-partial-messages",
                                  "--allowedTools",
                                  join(allowed_tools, ","),
                                  "--permission-mode",
                                  "acceptEdits",
                                  "--permission-prompt-tool",
                                  kPermissionToolName,
                                  "--mcp-config",
                                  mcp_config_path.string()};
  // Continues an earlier conversation, using an id such as extract_session_id returns.
  if (session_id) {
    cmd.push_back("--resume");
    cmd.push_back(*session_id);
  }
  if (model) {
    cmd.push_back("--model");
    cmd.push_back(*model);
  }
  return cmd;
}

// Only the `system` line of subtype `init` is considered, and an empty id counts as none, so a
// returned id is never empty. A numeric id 42 comes back as "42".
std::optional<std::string> extract_session_id(const Json& payload) {
  if (!type_is(payload, "system")) return std::nullopt;
  const Json& subtype = member(payload, "subtype");
  if (!subtype.is_string() || subtype.get<std::string>() != "init") return std::nullopt;
  const Json& id = member(payload, "session_id");
  if (id.is_string()) {
    if (id.get<std::string>().empty()) return std::nullopt;
    return id.get<std::string>();
  }
  // An id sent as a number is still an id; anything else is not one.
  if (id.is_number()) return id.dump();
  return std::nullopt;
}

std::optional<StreamEvent> parse_event(const Json& payload) {
  const Json& type = member(payload, "type");
  if (!type.is_string()) return std::nullopt;
  // A reference into `payload`, not a copy; get_ref would throw on a non-string, which the check
  // above rules out.
  const std::string& t = type.get_ref<const std::string&>();

  // Other stream events, and deltas that are not text, give no event.
  if (t == "stream_event") {
    const Json& event = object_member(payload, "event");
    if (!type_is(event, "content_block_delta")) return std::nullopt;
    const Json& delta = object_member(event, "delta");
    if (!type_is(delta, "text_delta")) return std::nullopt;
    return TokenDelta{as_text(member(delta, "text"))};
  }
  // Only tool calls are taken from a whole assistant message; its text gives no event here, as
  // text is reported through the deltas.
  if (t == "assistant") {
    const Json* block = first_block(payload, "tool_use");
    if (!block) return std::nullopt;
    const Json& input = member(*block, "input");
    // Input that is not an object becomes `{}`, so consumers can rely on an object.
    return ToolUse{as_text(member(*block, "name")), input.is_object() ? input : Json::object()};
  }
  if (t == "user") {
    const Json* block = first_block(payload, "tool_result");
    if (!block) return std::nullopt;
    // The block identifies its call by id, not by tool name. A missing `is_error` means success.
    return ToolResult{as_text(member(*block, "tool_use_id")), !is_true(member(*block, "is_error")),
                      tool_result_text(member(*block, "content"))};
  }
  if (t == "result") {
    if (is_true(member(payload, "is_error"))) {
      // The CLI does not always fill `error` (a run that is not logged in
      // reports its reason in `result` only): an empty failure text would
      // tell the user nothing, so `result` stands in for a missing `error`.
      const Json& error = member(payload, "error");
      std::string text = error.is_string() && !error.get<std::string>().empty() ? error.get<std::string>()
                                                                                : as_text(member(payload, "result"));
      // The failure is read from the stream, not from the process ending, so the exit code is
      // given as 0 and the reason travels in the text.
      return TurnFailed{0, std::move(text)};
    }
    return TurnComplete{as_text(member(payload, "subtype"))};
  }
  // Unknown types are ignored, as are `system` lines, whose session id extract_session_id reads.
  return std::nullopt;
}

Json render_mcp_config(const std::vector<std::string>& permission_mcp_command,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  // Must come first: front() on an empty vector is undefined.
  if (permission_mcp_command.empty()) throw ValidationError("permission_mcp_command must not be empty");
  Json server = Json::object();
  server["command"] = permission_mcp_command.front();
  // Set even without arguments, so a one-word command gets `[]`; {"a", "b", "c"} gives command "a"
  // and args ["b", "c"].
  server["args"] = Json::array();
  for (size_t i = 1; i < permission_mcp_command.size(); ++i) server["args"].push_back(permission_mcp_command[i]);
  if (!env.empty()) {
    Json vars = Json::object();
    // When a name occurs twice, the later value wins.
    for (const auto& [name, value] : env) vars[name] = value;
    server["env"] = std::move(vars);
  }
  Json servers = Json::object();
  servers[kPermissionServerKey] = std::move(server);
  Json config = Json::object();
  config["mcpServers"] = std::move(servers);
  return config;
}

}  // namespace nalto
