/*
 * Checks the translation between the runner and the claude CLI with fixed inputs, so no process is
 * started. On the way in, the tests pin the argument list and the MCP configuration; on the way
 * out, they feed parsed output lines to the session-id and event parsers and compare the typed
 * results. A last step turns events back into JSON text. Most tests are tables whose rows share
 * one loop, so a new case is normally a new row. The tests share no state and can run in any
 * order.
 */
#include "runner/claude_cli.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace nalto {
namespace {

// Throws on malformed text, so a typing error in a table row ends the test with an exception
// instead of passing as "no event".
Json J(const char* text) { return Json::parse(text); }

TEST(ClaudeCliTest, BuildCommandFirstTurnResumeAndModel) {
  // Whole vectors are compared, so both the order and the splitting of arguments count. The prompt
  // stays one element with its newline intact, and the tool list is one element joined by commas.
  const std::vector<std::string> first = {"/opt/claude",
                                          "-p",
                                          "Do the thing,\nplease",
                                          "--output-format",
                                          "stream-json",
                                          "--verbose",
                                          "--include-partial-messages",
                                          "--allowedTools",
                                          "Read,Write,Edit",
                                          "--permission-mode",
                                          "acceptEdits",
                                          "--permission-prompt-tool",
                                          "mcp__nalto__request_permission",
                                          "--mcp-config",
                                          "/p/.claude/mcp.json"};
  EXPECT_EQ(build_command("/opt/claude", "Do the thing,\nplease", std::nullopt, default_allowed_tools(),
                          "/p/.claude/mcp.json", std::nullopt),
            first);

  // Works on a copy, so each expectation starts again from the unchanged first-turn list. It also
  // states the rule under test: optional flags are appended after the fixed arguments and change
  // nothing before them.
  auto with = [&](std::vector<std::string> tail) {
    auto v = first;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(build_command("/opt/claude", "Do the thing,\nplease", "abc", default_allowed_tools(), "/p/.claude/mcp.json",
                          std::nullopt),
            with({"--resume", "abc"}));
  // With both options present, --resume and its id come before --model.
  EXPECT_EQ(build_command("/opt/claude", "Do the thing,\nplease", "abc", default_allowed_tools(), "/p/.claude/mcp.json",
                          "opus"),
            with({"--resume", "abc", "--model", "opus"}));
  EXPECT_EQ(build_command("/opt/claude", "Do the thing,\nplease", std::nullopt, default_allowed_tools(),
                          "/p/.claude/mcp.json", "opus"),
            with({"--model", "opus"}));

  // Index 8 is the value after --allowedTools at index 7. An entry with its own punctuation, such
  // as Bash(git:*), must come through unescaped.
  auto custom = build_command("claude", "x", std::nullopt, {"Read", "Bash(git:*)"}, "m.json", std::nullopt);
  EXPECT_EQ(custom[8], "Read,Bash(git:*)");
}

TEST(ClaudeCliTest, ExtractSessionId) {
  struct Case {
    const char* line;
    // Empty means the line gives no session to resume.
    std::optional<std::string> id;
  };
  // An id is taken only when type is "system" and subtype is "init"; rows that break either
  // condition yield nothing even with a good id. The number 42 becomes the text "42", while an
  // empty string, null or a missing key counts as no id. The array row shows that a line which is
  // not an object is passed over without an exception.
  const Case cases[] = {
      {R"({"type": "system", "subtype": "init", "session_id": "abc"})", "abc"},
      {R"({"type": "system", "subtype": "init", "session_id": 42})", "42"},
      {R"({"type": "system", "subtype": "init", "session_id": ""})", std::nullopt},
      {R"({"type": "system", "subtype": "init", "session_id": null})", std::nullopt},
      {R"({"type": "system", "subtype": "init"})", std::nullopt},
      {R"({"type": "system", "subtype": "status", "session_id": "abc"})", std::nullopt},
      {R"({"type": "result", "subtype": "init", "session_id": "abc"})", std::nullopt},
      {R"({"type": "assistant", "session_id": "abc"})", std::nullopt},
      {R"([1, 2])", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the JSON line in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(extract_session_id(J(c.line)), c.id);
  }
}

TEST(ClaudeCliTest, ParseEventTable) {
  struct Case {
    const char* line;
    std::optional<StreamEvent> event;
  };
  // Missing parts and wrong types are treated differently. A text delta without text still gives
  // an event with an empty string, and a tool input that is not an object is replaced by {}, but
  // content that is not an array gives no event. Text blocks of a tool result are joined with a
  // newline ("a" and "b" give "a\nb"), and an image block is kept as its JSON text. Only a boolean
  // true in is_error makes a failure, so "yes" still completes the turn. The reason comes from
  // error, then from result when error is empty or absent.
  const Case cases[] = {
      // Text deltas.
      {R"({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "Hé"}}})",
       TokenDelta{"Hé"}},
      {R"({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta"}}})",
       TokenDelta{""}},
      {R"({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "input_json_delta", "partial_json": "{"}}})",
       std::nullopt},
      {R"({"type": "stream_event", "event": {"type": "message_start"}})", std::nullopt},
      {R"({"type": "stream_event", "event": "content_block_delta"})", std::nullopt},
      {R"({"type": "stream_event"})", std::nullopt},
      // Tool uses: the first tool_use block only.
      {R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "hi"}, {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "ls"}}, {"type": "tool_use", "name": "Write", "input": {}}]}})",
       ToolUse{"Bash", J(R"({"command": "ls"})")}},
      {R"({"type": "assistant", "message": {"content": ["junk", 3, {"type": "tool_use", "name": "Read", "input": [1]}]}})",
       ToolUse{"Read", Json::object()}},
      {R"({"type": "assistant", "message": {"content": [{"type": "tool_use"}]}})", ToolUse{"", Json::object()}},
      {R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "only text"}]}})", std::nullopt},
      {R"({"type": "assistant", "message": {"content": {"type": "tool_use"}}})", std::nullopt},
      {R"({"type": "assistant", "message": "text"})", std::nullopt},
      {R"({"type": "assistant"})", std::nullopt},
      // Tool results: tool is the tool-use id; ok is not is_error.
      {R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t1", "content": "done"}]}})",
       ToolResult{"t1", true, "done"}},
      {R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t2", "is_error": true, "content": "boom"}]}})",
       ToolResult{"t2", false, "boom"}},
      {R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t3", "is_error": false, "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]}]}})",
       ToolResult{"t3", true, "a\nb"}},
      {R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t4", "content": [{"type": "image", "source": {}}]}]}})",
       ToolResult{"t4", true, R"({"type": "image", "source": {}})"}},
      {R"({"type": "user", "message": {"content": [{"type": "tool_result"}]}})", ToolResult{"", true, ""}},
      {R"({"type": "user", "message": {"content": [{"type": "text", "text": "prompt"}]}})", std::nullopt},
      // Results.
      {R"({"type": "result", "subtype": "success", "is_error": false, "result": "ok"})", TurnComplete{"success"}},
      {R"({"type": "result", "subtype": "error_max_turns"})", TurnComplete{"error_max_turns"}},
      {R"({"type": "result"})", TurnComplete{""}},
      {R"({"type": "result", "subtype": "error_during_execution", "is_error": true, "error": "API down"})",
       TurnFailed{0, "API down"}},
      // A failure reported only in `result` (as a CLI that is not logged in
      // does) still carries its reason.
      {R"({"type": "result", "subtype": "success", "is_error": true, "result": "Not logged in · Please run /login"})",
       TurnFailed{0, "Not logged in · Please run /login"}},
      {R"({"type": "result", "is_error": true, "error": "", "result": "fallback"})", TurnFailed{0, "fallback"}},
      {R"({"type": "result", "is_error": true, "error": "preferred", "result": "fallback"})",
       TurnFailed{0, "preferred"}},
      {R"({"type": "result", "is_error": true})", TurnFailed{0, ""}},
      {R"({"type": "result", "subtype": "x", "is_error": "yes"})", TurnComplete{"x"}},
      // Everything else.
      {R"({"type": "system", "subtype": "init", "session_id": "abc"})", std::nullopt},
      {R"({"type": "rate_limit_event"})", std::nullopt},
      {R"({"no_type": true})", std::nullopt},
      {R"({"type": 7})", std::nullopt},
      {R"("result")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Compares the event's type as well as its fields, so a TurnComplete never matches a
    // TurnFailed with similar text.
    EXPECT_EQ(parse_event(J(c.line)), c.event);
  }
}

TEST(ClaudeCliTest, EventKindsAndJsonForm) {
  struct Case {
    StreamEvent event;
    std::string_view kind;
    bool terminal;
    const char* json;
  };
  const Case cases[] = {
      {TokenDelta{"caf\u00e9"}, "token", false, R"({"type": "token", "text": "caf\u00e9"})"},
      {ToolUse{"Bash", J(R"({"command": "ls", "timeout": 5})")}, "tool_use", false,
       R"({"type": "tool_use", "tool": "Bash", "tool_input": {"command": "ls", "timeout": 5}})"},
      {ToolResult{"toolu_1", false, "no"}, "tool_result", false,
       R"({"type": "tool_result", "tool": "toolu_1", "ok": false, "output": "no"})"},
      {TurnComplete{"success"}, "turn_complete", true, R"({"type": "turn_complete", "stop_reason": "success"})"},
      {TurnFailed{-9, "killed"}, "turn_failed", true,
       R"({"type": "turn_failed", "exit_code": -9, "stderr_tail": "killed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::event_kind(c.event), c.kind);
    EXPECT_EQ(is_terminal(c.event), c.terminal);
    // Compares text, not parsed values, so key order and spacing are part of the expectation.
    EXPECT_EQ(spaced_json(stream_event_to_json(c.event)), c.json);
  }
}

TEST(ClaudeCliTest, RenderMcpConfig) {
  // The first element of the command becomes "command" and the rest become "args".
  EXPECT_EQ(spaced_json(render_mcp_config({"/usr/bin/workflow-operator", "--permission-mcp"})),
            R"({"mcpServers": {"nalto": {"command": "/usr/bin/workflow-operator", "args": ["--permission-mcp"]}}})");
  // With no further elements "args" is still written, as an empty array, whereas "env" is left out
  // when no variables are given.
  EXPECT_EQ(spaced_json(render_mcp_config({"relay"})),
            R"({"mcpServers": {"nalto": {"command": "relay", "args": []}}})");
  EXPECT_EQ(
      spaced_json(render_mcp_config({"relay", "--permission-mcp"}, {{"WORKFLOW_OPERATOR_PROJECT", "acme"},
                                                                    {"WORKFLOW_OPERATOR_STAGE", "stg::01-intake"}})),
      R"({"mcpServers": {"nalto": {"command": "relay", "args": ["--permission-mcp"], "env": )"
      R"({"WORKFLOW_OPERATOR_PROJECT": "acme", "WORKFLOW_OPERATOR_STAGE": "stg::01-intake"}}}})");
  try {
    render_mcp_config({});
    // Reached only when nothing was thrown; without it, a call that accepts the empty command
    // would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "permission_mcp_command must not be empty");
  }
}

}  // namespace
}  // namespace nalto
