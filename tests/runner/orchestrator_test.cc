#include "runner/orchestrator.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <signal.h>
#include <thread>

#include "core/beneath.h"
#include "core/errors.h"
#include "core/text.h"
#include "runner/process.h"
#include "runner/runner_fixtures.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

using namespace std::chrono_literals;
using testing::FakeClaude;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

Json J(const char* text) { return Json::parse(text); }

// The events without the run's figures: the stand-in reports a time of its
// own with every result, so tests of other events leave them aside (the
// figures have a test of their own).
std::vector<StreamEvent> without_figures(std::vector<StreamEvent> events) {
  std::erase_if(events, [](const StreamEvent& e) { return std::holds_alternative<RunUsage>(e); });
  return events;
}

// A project folder and a stand-in CLI in one temporary folder.
class OrchestratorTest : public ::testing::Test {
 protected:
  OrchestratorTest() : project_(tmp_ / "projects" / "acme"), fake_(tmp_ / "fake") { fs::create_directories(project_); }

  OrchestratorConfig config(std::optional<std::string> model = std::nullopt) const {
    return OrchestratorConfig{fake_.binary(), testing::relay_command(), std::move(model)};
  }

  // Runs one stage and returns every event but the run's figures.
  static std::vector<StreamEvent> run(ProjectOrchestrator& o, const std::string& prompt = "Hello") {
    std::vector<StreamEvent> events;
    o.run_stage(prompt, [&](const StreamEvent& e) { events.push_back(e); });
    return without_figures(std::move(events));
  }

  std::vector<std::string> expected_args(const std::string& prompt, std::vector<std::string> tail = {}) const {
    std::vector<std::string> args =
        build_command(fake_.binary().string(), prompt, std::nullopt, default_allowed_tools(),
                      project_ / ".claude" / "mcp.json", std::nullopt);
    args.erase(args.begin());  // the record holds the arguments after the program
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  TempDir tmp_;
  fs::path project_;
  FakeClaude fake_;
};

TEST_F(OrchestratorTest, ArgumentListsOfFirstAndLaterTurnsAndTheSessionFile) {
  fake_.script(J(R"([{"init": "abc"}, {"reply": "Hi there"}, {"result": {}}])"));
  ProjectOrchestrator o(project_, config());
  EXPECT_TRUE(o.is_first_turn());

  auto events = run(o, "First prompt");
  EXPECT_EQ(read_text(project_ / ".claude" / "session.txt"), "abc");
  EXPECT_FALSE(o.is_first_turn());
  EXPECT_EQ(o.session_id(), "abc");
  EXPECT_EQ(events, (std::vector<StreamEvent>{TokenDelta{"Hi "}, TokenDelta{"there"}, TurnComplete{"success"}}));
  EXPECT_EQ(read_text(project_ / ".claude" / "mcp.json"),
            "{\n  \"mcpServers\": {\n    \"nalto\": {\n      \"command\": \"" + testing::operator_binary().string() +
                "\",\n      \"args\": [\n        \"--permission-mcp\"\n      ]\n    }\n  }\n}");

  fake_.script(J(R"([{"init": null}, {"reply": "Again"}, {"result": {}}])"));
  run(o, "Second prompt");
  // A new orchestrator (after a restart) picks the session up from the file
  // and passes the configured model last.
  ProjectOrchestrator with_model(project_, config("opus"));
  EXPECT_EQ(with_model.session_id(), "abc");
  run(with_model, "Third prompt");

  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], expected_args("First prompt"));
  EXPECT_EQ(runs[0].size(), 14u);
  EXPECT_EQ(runs[1], expected_args("Second prompt", {"--resume", "abc"}));
  EXPECT_EQ(runs[2], expected_args("Third prompt", {"--resume", "abc", "--model", "opus"}));
  for (const auto& start : fake_.records("start")) {
    EXPECT_EQ(start["cwd"], fs::canonical(project_).string());
    EXPECT_EQ(start["stdin_devnull"], true);
  }
}

// A run given its stage names the project (its folder) and the stage in the
// relay server's environment; a run without one leaves mcp.json as before.
TEST_F(OrchestratorTest, ARunOfAStageGivesTheRelayItsProjectAndStage) {
  fake_.script(J(R"([{"init": null}, {"result": {}}])"));
  ProjectOrchestrator o(project_, config());
  o.run_stage(
      "Prompt", [](const StreamEvent&) {}, default_allowed_tools(), nullptr, "stg::02-review");
  auto with_stage = J(read_text(project_ / ".claude" / "mcp.json").c_str());
  EXPECT_EQ(with_stage["mcpServers"]["nalto"]["env"],
            J(R"({"WORKFLOW_OPERATOR_PROJECT": "acme", "WORKFLOW_OPERATOR_STAGE": "stg::02-review"})"));
  run(o);
  auto without = J(read_text(project_ / ".claude" / "mcp.json").c_str());
  EXPECT_FALSE(without["mcpServers"]["nalto"].contains("env"));
}

TEST_F(OrchestratorTest, BlankSessionFileMeansFirstTurnAndEveryInitLineIsKept) {
  write_text(project_ / ".claude" / "session.txt", " \n\t\n");
  ProjectOrchestrator o(project_, config());
  EXPECT_TRUE(o.is_first_turn());

  // A run that fails before its init line stores nothing.
  fake_.script(J(R"([{"stderr": "boom"}, {"exit": 1}])"));
  EXPECT_EQ(run(o), (std::vector<StreamEvent>{TurnFailed{1, "boom"}}));
  EXPECT_TRUE(o.is_first_turn());

  // Two init lines in one run: the latest wins, in memory and on disk.
  fake_.script(J(R"([{"init": "first"}, {"init": "second"}, {"result": {}}])"));
  run(o);
  EXPECT_EQ(o.session_id(), "second");
  EXPECT_EQ(read_text(project_ / ".claude" / "session.txt"), "second");
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(std::count(runs[1].begin(), runs[1].end(), "--resume"), 0);
}

// The project's .claude/ folder was made, written and read by path: with
// .claude a link out of the project, a stage run wrote mcp.json and the
// session file outside, and a session file there was read in.
TEST_F(OrchestratorTest, AClaudeFolderLinkingOutIsNeitherReadNorWritten) {
  const fs::path outside = tmp_ / "outside";
  write_text(outside / "session.txt", "stolen-session");
  fs::create_directory_symlink(outside, project_ / ".claude");
  ProjectOrchestrator o(project_, config());
  EXPECT_TRUE(o.is_first_turn());
  fake_.script(J(R"([{"init": "abc"}, {"result": {}}])"));
  try {
    run(o);
  } catch (const std::exception&) {
    // Refused before the CLI starts: as good as a failed turn.
  }
  EXPECT_FALSE(fs::exists(outside / "mcp.json"));
  EXPECT_EQ(read_text(outside / "session.txt"), "stolen-session");
  EXPECT_TRUE(fake_.runs().empty());
}

// The figures of the CLI's result line come just before the end they report
// on; a result line without them, or a stopped run, has none.
TEST_F(OrchestratorTest, TheResultLinesFiguresComeJustBeforeTheEndOfTheRun) {
  fake_.script(J(R"([{"init": "s"}, {"text": "t"}, {"result": {"duration_ms": 1500, "duration_api_ms": 1200,
      "num_turns": 2, "total_cost_usd": 0.125, "usage": {"input_tokens": 10, "output_tokens": 20,
      "cache_read_input_tokens": 30, "cache_creation_input_tokens": 40}}}])"));
  ProjectOrchestrator o(project_, config());
  std::vector<StreamEvent> events;
  o.run_stage("x", [&](const StreamEvent& e) { events.push_back(e); });
  EXPECT_EQ(events, (std::vector<StreamEvent>{TokenDelta{"t"}, RunUsage{0.125, 1500, 1200, 2, 10, 20, 30, 40},
                                              TurnComplete{"success"}}));

  fake_.script(J(R"([{"init": "s"}, {"line": {"type": "result", "subtype": "success", "is_error": false}}])"));
  events.clear();
  o.run_stage("x", [&](const StreamEvent& e) { events.push_back(e); });
  EXPECT_EQ(events, (std::vector<StreamEvent>{TurnComplete{"success"}}));
}

TEST_F(OrchestratorTest, EventsReachTheConsumerWhileTheCliStillRuns) {
  // The stand-in sends one delta, then blocks until the consumer has seen it
  // and released it. Events that were only delivered after the CLI ended
  // would never release it (its wait then fails the run).
  fs::path release = tmp_ / "release";
  fake_.script(Json::array({J(R"({"init": "s1"})"), J(R"({"text": "early"})"),
                            Json{{"wait_for_file", release.string()}, {"timeout", 20}}, J(R"({"text": "late"})"),
                            J(R"({"result": {}})")}));
  ProjectOrchestrator o(project_, config());
  std::vector<StreamEvent> events;
  bool seen_while_running = false;
  o.run_stage("go", [&](const StreamEvent& e) {
    if (e == StreamEvent{TokenDelta{"early"}}) {
      seen_while_running = fake_.records("end").empty();
      write_text(release, "");
    }
    events.push_back(e);
  });
  EXPECT_TRUE(seen_while_running);
  EXPECT_EQ(without_figures(events),
            (std::vector<StreamEvent>{TokenDelta{"early"}, TokenDelta{"late"}, TurnComplete{"success"}}));
}

// Processes of the group `pgid` that have not ended (zombies left to a
// reaper count as ended).
int live_group_members(pid_t pgid) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_text(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;
    }
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state, ppid, group;
    rest >> state >> ppid >> group;
    if (state != "Z" && group == std::to_string(pgid)) ++n;
  }
  return n;
}

// A stop ends the CLI and everything in its process group (the relay server
// it started), and the run with the stop's terminal event carrying the
// CLI's exit status; a stop before the CLI starts ends it at its start.
TEST_F(OrchestratorTest, AStopEndsTheCliWithItsGroupAndTheRunWithTheStopEvent) {
  const fs::path ready = tmp_ / "ready";
  fake_.script(Json::array({J(R"({"init": "s1"})"), J(R"({"text": "partial"})"), Json{{"touch", ready.string()}},
                            Json{{"wait_for_file", (tmp_ / "never").string()}, {"timeout", 600}}}));
  const StopReason reason{"user", "Stopped by the user"};
  ProjectOrchestrator o(project_, config());
  auto stop = std::make_shared<ProcessStop>();
  std::vector<StreamEvent> events;
  std::thread runner([&] {
    o.run_stage("go", [&](const StreamEvent& e) { events.push_back(e); }, default_allowed_tools(), stop);
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(ready));
  const auto starts = fake_.records("start");
  ASSERT_EQ(starts.size(), 1u);
  const pid_t cli = starts[0]["pid"].get<pid_t>();
  EXPECT_GE(live_group_members(cli), 2);  // the CLI and its relay server
  stop->request(reason);
  runner.join();
  EXPECT_EQ(events, (std::vector<StreamEvent>{TokenDelta{"partial"}, TurnFailed{-SIGTERM, reason.message, "user"}}));
  const auto gone_deadline = std::chrono::steady_clock::now() + 10s;
  while (live_group_members(cli) > 0 && std::chrono::steady_clock::now() < gone_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(live_group_members(cli), 0);

  events.clear();
  auto early = std::make_shared<ProcessStop>();
  early->request(reason);
  o.run_stage("go", [&](const StreamEvent& e) { events.push_back(e); }, default_allowed_tools(), early);
  EXPECT_EQ(events, (std::vector<StreamEvent>{TurnFailed{-SIGTERM, reason.message, "user"}}));
  EXPECT_EQ(stream_event_to_json(events[0]).dump(),
            R"({"type":"turn_failed","exit_code":-15,"stderr_tail":"Stopped by the user","interrupted_by":"user"})");
}

TEST_F(OrchestratorTest, TerminalEventOfEveryEnding) {
  std::string flood = "HEAD" + std::string(5000, 'a');
  for (int i = 0; flood.size() < 9990; ++i) flood += "line " + std::to_string(i) + "\n";
  flood.resize(9990);
  flood += "  TAIL  \n\n";
  ASSERT_EQ(flood.size(), 10000u);
  std::string flood_tail(strip(std::string_view(flood).substr(flood.size() - 4096)));

  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\u00e9";
  accents += "x";  // 6001 bytes: the last 4096 begin inside an "é"
  std::string accents_tail = "\uFFFD";
  for (int i = 0; i < 2047; ++i) accents_tail += "\u00e9";
  accents_tail += "x";

  struct Case {
    const char* name;
    Json script;
    std::vector<StreamEvent> events;
  };
  std::vector<Case> cases = {
      {"exit 0 without a result line",
       J(R"([{"init": "s"}, {"text": "t"}, {"exit": 0}])"),
       {TokenDelta{"t"}, TurnComplete{"exit_0"}}},
      {"exit 2 after 10,000 bytes of standard error",
       Json::array({Json{{"stderr", flood}}, J(R"({"exit": 2})")}),
       {TurnFailed{2, flood_tail}}},
      {"undecodable bytes at the cut and inside the tail",
       Json::array({Json{{"stderr", accents}}, J(R"({"exit": 3})")}),
       {TurnFailed{3, accents_tail}}},
      {"invalid UTF-8",
       J(R"([{"stderr_hex": "626164ff fe20656e64"}, {"exit": 1}])"),
       {TurnFailed{1, "bad\uFFFD\uFFFD end"}}},
      {"killed by a signal",
       J(R"([{"text": "t"}, {"stderr": "dying\n"}, {"signal": 9}])"),
       {TokenDelta{"t"}, TurnFailed{-9, "dying"}}},
      {"error result, then a failing exit adds nothing",
       J(R"([{"init": "s"}, {"result": {"subtype": "error_during_execution", "is_error": true, "error": "API down"}}, {"stderr": "x"}, {"exit": 1}])"),
       {TurnFailed{0, "API down"}}},
      {"a failure reported only in result",
       J(R"([{"init": "s"}, {"result": {"is_error": true, "result": "Not logged in \u00b7 Please run /login"}}, {"exit": 1}])"),
       {TurnFailed{0, "Not logged in \u00b7 Please run /login"}}},
      {"events after the terminal event still pass",
       J(R"([{"result": {"subtype": "success"}}, {"text": "after"}, {"exit": 0}])"),
       {TurnComplete{"success"}, TokenDelta{"after"}}},
      {"lines that are not JSON objects are skipped",
       J(R"([{"raw": ""}, {"raw": "plain text"}, {"line": [1, 2]}, {"line": 7}, {"raw": "{broken"}, {"text": "ok"}, {"result": {}}])"),
       {TokenDelta{"ok"}, TurnComplete{"success"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.script(c.script);
    ProjectOrchestrator o(project_, config());
    EXPECT_EQ(run(o), c.events);
  }
}

TEST_F(OrchestratorTest, MissingBinaryFailsBeforeAnyEventAndReleasesTheLock) {
  ProjectOrchestrator o(project_, OrchestratorConfig{tmp_ / "nowhere" / "claude", testing::relay_command(), {}});
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second attempt would hang on a held lock
    int events = 0;
    try {
      o.run_stage("x", [&](const StreamEvent&) { ++events; });
      ADD_FAILURE() << "started";
    } catch (const ProcessStartError& e) {
      EXPECT_EQ(std::string(e.what()), "No such file or directory: '" + (tmp_ / "nowhere" / "claude").string() + "'");
    }
    EXPECT_EQ(events, 0);
  }
  EXPECT_TRUE(fs::exists(project_ / ".claude" / "mcp.json"));
}

TEST_F(OrchestratorTest, EmptyRelayCommandFailsBeforeAnythingStarts) {
  ProjectOrchestrator o(project_, OrchestratorConfig{fake_.binary(), {}, {}});
  try {
    run(o);
    ADD_FAILURE() << "ran";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "permission_mcp_command must not be empty");
  }
  EXPECT_TRUE(fake_.runs().empty());
  EXPECT_FALSE(fs::exists(project_ / ".claude" / "mcp.json"));
}

TEST_F(OrchestratorTest, RunsOfOneProjectQueueWhileProjectsRunSideBySide) {
  fake_.script(J(R"([{"init": "s"}, {"sleep": 0.4}, {"result": {}}])"));
  ProjectOrchestrator o(project_, config());
  {
    std::thread a([&] { run(o); });
    std::thread b([&] { run(o); });
    a.join();
    b.join();
  }
  auto starts = fake_.records("start");
  auto ends = fake_.records("end");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(ends.size(), 2u);
  std::vector<std::pair<double, int>> timeline;  // +1 at a start, -1 at an end
  for (const auto& s : starts) timeline.emplace_back(s["t"].get<double>(), 1);
  for (const auto& e : ends) timeline.emplace_back(e["t"].get<double>(), -1);
  std::sort(timeline.begin(), timeline.end());
  int running = 0;
  for (const auto& [t, d] : timeline) {
    running += d;
    EXPECT_LE(running, 1) << "two runs of one project overlapped";
  }

  // Two projects: each stand-in waits until the other has started, which
  // only ever happens when both run at once.
  fs::path other = tmp_ / "projects" / "globex";
  fs::create_directories(other);
  FakeClaude fake_b(tmp_ / "fake-b");
  fake_.script(
      Json::array({Json{{"touch", (tmp_ / "a-started").string()}},
                   Json{{"wait_for_file", (tmp_ / "b-started").string()}, {"timeout", 20}}, J(R"({"result": {}})")}));
  fake_b.script(
      Json::array({Json{{"touch", (tmp_ / "b-started").string()}},
                   Json{{"wait_for_file", (tmp_ / "a-started").string()}, {"timeout", 20}}, J(R"({"result": {}})")}));
  ProjectOrchestrator oa(project_, config());
  ProjectOrchestrator ob(other, OrchestratorConfig{fake_b.binary(), testing::relay_command(), {}});
  std::vector<StreamEvent> ea, eb;
  std::thread ta([&] { oa.run_stage("a", [&](const StreamEvent& e) { ea.push_back(e); }); });
  std::thread tb([&] { ob.run_stage("b", [&](const StreamEvent& e) { eb.push_back(e); }); });
  ta.join();
  tb.join();
  EXPECT_EQ(without_figures(ea), (std::vector<StreamEvent>{TurnComplete{"success"}}));
  EXPECT_EQ(without_figures(eb), (std::vector<StreamEvent>{TurnComplete{"success"}}));
}

TEST_F(OrchestratorTest, ConsumerThatThrowsEndsTheRunAndFreesTheProject) {
  fake_.script(J(R"([{"init": "s"}, {"text": "one"}, {"sleep": 60}, {"result": {}}])"));
  ProjectOrchestrator o(project_, config());
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(o.run_stage("x", [](const StreamEvent&) { throw std::runtime_error("listener gone"); }),
               std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  fake_.script(J(R"([{"init": "s"}, {"result": {}}])"));
  EXPECT_EQ(run(o), (std::vector<StreamEvent>{TurnComplete{"success"}}));
}

// A stand-in for the operator's permission endpoint that answers every
// prompt with a fixed decision and keeps the bodies it received.
struct DecisionEndpoint {
  explicit DecisionEndpoint(std::string decision) {
    server.Post("/api/permissions/prompt", [this, decision](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        bodies.push_back(Json::parse(req.body));
      }
      res.set_content(Json{{"prompt_id", "p1"}, {"decision", decision}}.dump(), "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~DecisionEndpoint() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::vector<Json> bodies;
};

TEST_F(OrchestratorTest, ToolOutsideTheAllowedListIsPutToTheUserThroughTheRelay) {
  struct Case {
    const char* decision;
    ToolResult result;
  };
  const Case cases[] = {
      {"allow-once", {"", true, R"(Bash ran with {"command": "make test"})"}},
      {"deny", {"", false, "Denied by translator (deny)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    DecisionEndpoint endpoint(c.decision);
    FakeClaude fake(tmp_ / (std::string("fake-") + c.decision), {{"WORKFLOW_OPERATOR_API_URL", endpoint.url() + "/"}});
    fake.script(J(R"([{"init": "s"}, {"use_tool": {"name": "Read", "input": {"file_path": "a.md"}}},
                      {"use_tool": {"name": "Bash", "input": {"command": "make test"}}}, {"result": {}}])"));
    fs::path project = tmp_ / "projects" / c.decision;
    fs::create_directories(project);
    ProjectOrchestrator o(project, OrchestratorConfig{fake.binary(), testing::relay_command(), {}});
    auto events = run(o);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], StreamEvent(ToolUse{"Read", J(R"({"file_path": "a.md"})")}));
    EXPECT_EQ(std::get<ToolResult>(events[1]).ok, true);
    EXPECT_EQ(events[2], StreamEvent(ToolUse{"Bash", J(R"({"command": "make test"})")}));
    ToolResult result = std::get<ToolResult>(events[3]);
    EXPECT_TRUE(starts_with(result.tool, "toolu_"));
    result.tool.clear();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(events[4], StreamEvent(TurnComplete{"success"}));
    // Only the tool outside the allowed list was relayed, without its id.
    std::lock_guard lock(endpoint.mutex);
    EXPECT_EQ(endpoint.bodies,
              (std::vector<Json>{J(R"({"tool": "Bash", "tool_input": {"command": "make test"}, "reason": null})")}));
  }
}

TEST_F(OrchestratorTest, UnscriptedStandInWritesTheDraftAndContinuesTheConversation) {
  // The stand-in's own behaviour, which end-to-end tests elsewhere rely on:
  // it writes the draft the prompt names and counts the turns it resumes.
  fs::path draft = project_ / "01-brief.md";
  std::string prompt = "## Where to put your draft\nWrite your draft to: " + draft.string() + "\n\nDo it.";
  ProjectOrchestrator o(project_, config());
  auto first = run(o, prompt);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(std::get<ToolUse>(first[first.size() - 3]).tool, "Write");
  EXPECT_EQ(std::get<ToolUse>(first[first.size() - 3]).tool_input["file_path"], draft.string());
  EXPECT_TRUE(std::get<ToolResult>(first[first.size() - 2]).ok);
  EXPECT_EQ(first.back(), StreamEvent(TurnComplete{"success"}));
  EXPECT_TRUE(starts_with(read_text(draft), "# Draft\n\nTurn 1 of session " + *o.session_id()));

  auto second = run(o, "Thanks, now shorten it.");
  std::string reply;
  for (const auto& e : second) {
    if (const auto* t = std::get_if<TokenDelta>(&e)) reply += t->text;
  }
  EXPECT_TRUE(starts_with(reply, "Turn 2: ")) << reply;
  EXPECT_EQ(second.back(), StreamEvent(TurnComplete{"success"}));
}

TEST_F(OrchestratorTest, RunClaudeFindsClaudeOnPathAndStartsTheRelayBesideIt) {
  fake_.script(J(R"([{"init": "from-path"}, {"result": {}}])"));
  ClaudeInvocation inv{project_, "ignored", "Prompt", false};
  {
    testing::ScopedEnv path("PATH", ((fake_.binary().parent_path()).string() + ":/usr/bin:/bin").c_str());
    std::vector<StreamEvent> events;
    run_claude(inv, [&](const StreamEvent& e) { events.push_back(e); });
    EXPECT_EQ(without_figures(events), (std::vector<StreamEvent>{TurnComplete{"success"}}));
  }
  EXPECT_EQ(read_text(project_ / ".claude" / "session.txt"), "from-path");
  auto config = J(read_text(project_ / ".claude" / "mcp.json").c_str());
  EXPECT_EQ(config["mcpServers"]["nalto"]["command"], testing::operator_binary().string());
  EXPECT_EQ(config["mcpServers"]["nalto"]["args"], J(R"(["--permission-mcp"])"));
  // The relay really started: the stand-in's init line reported it connected.
  auto mcp = fake_.records("mcp");
  ASSERT_FALSE(mcp.empty());

  testing::ScopedEnv path("PATH", (tmp_ / "empty").string().c_str());
  try {
    run_claude(inv, [](const StreamEvent&) {});
    ADD_FAILURE() << "ran";
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "`claude` not on PATH");
  }
}

// 1,000 output lines a second reach the consumer whole, in order and
// promptly. Each line carries the stand-in's CLOCK_MONOTONIC stamp, the
// clock behind std::chrono::steady_clock here, so the consumer measures
// each event's delay from the CLI's write to its delivery.
TEST_F(OrchestratorTest, StressThousandLinesPerSecondArriveInOrderWithLowLatency) {
  constexpr int kLines = 3000;
  fake_.script(Json::array(
      {J(R"({"init": "s"})"), Json{{"stream", {{"count", kLines}, {"rate", 1000}}}}, J(R"({"result": {}})")}));
  ProjectOrchestrator o(project_, config());
  std::vector<double> latency_ms;
  int next = 0;
  bool in_order = true;
  o.run_stage("stress", [&](const StreamEvent& e) {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto* delta = std::get_if<TokenDelta>(&e);
    if (!delta) return;
    int index = 0;
    long long stamp_ns = 0;
    if (std::sscanf(delta->text.c_str(), "%d %lld", &index, &stamp_ns) != 2 || index != next) in_order = false;
    ++next;
    latency_ms.push_back(std::chrono::duration<double, std::milli>(now - std::chrono::nanoseconds(stamp_ns)).count());
  });
  EXPECT_TRUE(in_order);
  ASSERT_EQ(latency_ms.size(), static_cast<size_t>(kLines));
  std::vector<double> sorted = latency_ms;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) { return sorted[static_cast<size_t>(p * (sorted.size() - 1))]; };
  double mean = 0;
  for (double v : sorted) mean += v / sorted.size();
  std::printf("stream latency over %d events at 1000/s: mean %.3f ms, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", kLines,
              mean, pct(0.5), pct(0.99), sorted.back());
  RecordProperty("latency_p50_ms", std::to_string(pct(0.5)));
  RecordProperty("latency_p99_ms", std::to_string(pct(0.99)));
  RecordProperty("latency_max_ms", std::to_string(sorted.back()));
  EXPECT_GE(sorted.front(), 0.0);
  // A sanity bound only: the CI machine is shared and small.
  EXPECT_LT(pct(0.5), 250.0);
}

}  // namespace
}  // namespace nalto
