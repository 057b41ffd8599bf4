// Run streams over real HTTP: a stage run of the stand-in CLI with a late
// listener and a permission prompt relayed by the operator executable;
// listeners that vanish; and many open streams beside ordinary requests.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include "core/fs_util.h"
#include "operator/operator_fixture.h"
#include "operator/src/api.h"
#include "operator/src/run_stream.h"
#include "operator/src/service.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using nalto::testing::read_text;
using nalto::testing::ScopedEnv;
using nalto::testing::write_text;
using testing::eventually;
using testing::frame_event;
using testing::install_fake_claude;
using testing::intake_workflow;
using testing::publish_workflow;
using testing::OperatorWorld;
using testing::StreamClient;

class StreamHttpTest : public ::testing::Test {
 protected:
  void start(const fs::path& claude, const std::function<void(ServiceOptions&)>& adjust = {}) {
    world_.configure(world_.config(claude));
    world_.add_knowledge_repo();
    publish_workflow(world_.vault(), intake_workflow(/*with_tool=*/false));
    project_ = world_.make_project("acme", "stg::01-intake", "intake@v1");
    ServiceOptions options = world_.options();
    if (adjust) adjust(options);
    state_ = std::make_shared<AppState>(options);
    auto app = create_app(state_);
    server_ = std::make_unique<test::TestServer>(std::move(app));
    api_url_ = std::make_unique<ScopedEnv>("WORKFLOW_OPERATOR_API_URL",
                                           ("http://127.0.0.1:" + std::to_string(server_->port())).c_str());
  }
  http::App& app() { return server_->app(); }

  OperatorWorld world_;
  fs::path project_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestServer> server_;
  std::unique_ptr<ScopedEnv> api_url_;
};

// A stage run of the stand-in CLI streamed frame by frame; a second listener
// attaching midway gets the same frames; the tool request goes through the
// relay server (the operator executable, started by the CLI from mcp.json)
// to the permission stream and is answered there; the transcript is the
// stage's history.
TEST_F(StreamHttpTest, StageRunWithALateListenerAndARelayedPermissionPrompt) {
  const fs::path gate = world_.root() / "go-on";
  start(install_fake_claude(world_.root() / "fake",
                            Json::array({{{"init", nullptr}},
                                         {{"text", "h\xc3\xa9llo "}},
                                         {{"wait_for_file", gate.string()}, {"timeout", 30}},
                                         {{"text", "world"}},
                                         {{"use_tool", {{"name", "Bash"}, {"input", {{"command", "ls"}}}}}},
                                         {{"result", Json::object()}}})));
  StreamClient permissions(server_->port(), "GET", "/api/permissions/stream");
  ASSERT_EQ(permissions.wait_status(), 200);
  ASSERT_TRUE(eventually([&] { return state_->permissions()->stream_count() == 1; }));

  StreamClient first(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_EQ(first.wait_status(), 200);
  ASSERT_TRUE(first.wait_frames(1, 30s));
  EXPECT_EQ(first.frames()[0], "data: {\"type\": \"token\", \"text\": \"h\\u00e9llo \"}\n\n");

  StreamClient second(server_->port(), "GET", "/api/projects/acme/stage/stream");
  ASSERT_EQ(second.wait_status(), 200);
  ASSERT_TRUE(second.wait_frames(1));  // the replay
  write_text(gate, "");

  ASSERT_TRUE(permissions.wait_frames(1, 30s));
  const Json prompt = frame_event(permissions.frames()[0]);
  EXPECT_EQ(prompt["tool"], "Bash");
  EXPECT_EQ(prompt["tool_input"], Json({{"command", "ls"}}));
  // The relay knows its run from mcp.json; the service adds the names.
  EXPECT_EQ(prompt["project"], "acme");
  EXPECT_EQ(prompt["stage_id"], "stg::01-intake");
  EXPECT_EQ(prompt["client"], "Client acme");
  EXPECT_EQ(prompt["stage_name"], "Intake");
  // The tool use has reached the run before the user answers (as it has
  // when a person reads the prompt), so the answer follows it.
  ASSERT_TRUE(first.wait_frames(3, 30s));
  auto answer =
      server_->post_json("/api/permissions/respond", {{"prompt_id", prompt["prompt_id"]}, {"decision", "allow-once"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);

  ASSERT_TRUE(first.wait_finished(30s));
  ASSERT_TRUE(second.wait_finished(30s));
  const auto frames = first.frames();
  EXPECT_EQ(second.frames(), frames);
  std::vector<std::string> types;
  for (const auto& f : frames) types.push_back(frame_event(f)["type"]);
  // The answer is recorded where the agent asked: after the use, before its result.
  EXPECT_EQ(types,
            (std::vector<std::string>{"token", "token", "tool_use", "permission", "tool_result", "usage", "turn_complete"}));
  EXPECT_EQ(frame_event(frames[3]), Json({{"type", "permission"},
                                          {"tool", "Bash"},
                                          {"tool_input", {{"command", "ls"}}},
                                          {"decision", "allow-once"},
                                          {"prompt_id", prompt["prompt_id"]}}));
  EXPECT_TRUE(frame_event(frames[4])["ok"].get<bool>()) << frames[4];
  EXPECT_EQ(first.body(), second.body());

  // The history file holds the transcript, one event text a line.
  std::string expected_history;
  for (const auto& f : frames) expected_history += f.substr(6, f.size() - 8) + "\n";
  EXPECT_EQ(read_text(project_ / ".history" / "stg::01-intake.jsonl"), expected_history);

  // A listener after the close gets the whole run, then the end.
  StreamClient late(server_->port(), "GET", "/api/projects/acme/stage/stream");
  ASSERT_TRUE(late.wait_finished());
  EXPECT_EQ(late.frames(), frames);
}

Json stop_event(int exit_code, const StopReason& reason) {
  return Json{{"type", "turn_failed"}, {"exit_code", exit_code}, {"stderr_tail", reason.message},
              {"interrupted_by", reason.by}};
}

// The lines of the history file for these frames.
std::string history_of(const std::vector<std::string>& frames) {
  std::string out;
  for (const auto& f : frames) out += f.substr(6, f.size() - 8) + "\n";
  return out;
}

// The Stop route during a run whose CLI waits for a permission prompt: the
// prompt is denied and gone, the CLI and its relay end, the stream ends with
// the stop event, the history holds the run as stopped, the run's journal is
// gone, and what the agent wrote stays. Then nothing runs: 404.
TEST_F(StreamHttpTest, StopEndsTheRunItsProcessesAndItsPromptAndRecordsTheRunAsStopped) {
  const fs::path record = world_.root() / "record.jsonl";
  const fs::path kept = world_.vault() / "projects" / "acme" / "kept.md";
  start(install_fake_claude(
      world_.root() / "fake",
      Json::array({{{"init", nullptr}},
                   {{"text", "Drafting "}},
                   {{"use_tool", {{"name", "Write"}, {"input", {{"file_path", kept.string()}, {"content", "kept\n"}}}}}},
                   {{"use_tool", {{"name", "Bash"}, {"input", {{"command", "make everything"}}}}}},
                   {{"text", "never shown"}},
                   {{"result", Json::object()}}}),
      record));
  StreamClient permissions(server_->port(), "GET", "/api/permissions/stream");
  ASSERT_EQ(permissions.wait_status(), 200);
  ASSERT_TRUE(eventually([&] { return state_->permissions()->stream_count() == 1; }));

  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_EQ(run.wait_status(), 200);
  ASSERT_TRUE(permissions.wait_frames(1, 30s));  // the Bash prompt waits
  EXPECT_EQ(state_->permissions()->pending_count(), 1u);
  const fs::path journal = run_journal_path(project_, "stg::01-intake");
  EXPECT_TRUE(fs::exists(journal));
  const auto pids = testing::recorded_cli_pids(record);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(testing::process_running(pids[0]));

  auto stopped = server_->post_json("/api/projects/acme/stage/stop", Json::object());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  EXPECT_EQ(Json::parse(stopped->body), (Json{{"stage_id", "stg::01-intake"}, {"stopped", true}}));
  // The route answers once the run has closed.
  EXPECT_TRUE(state_->runs().latest("acme")->done());
  EXPECT_EQ(state_->permissions()->pending_count(), 0u);

  ASSERT_TRUE(run.wait_finished(30s));
  const auto frames = run.frames();
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(testing::frame_event(frames[0]), (Json{{"type", "token"}, {"text", "Drafting "}}));
  EXPECT_EQ(testing::frame_event(frames.back()), stop_event(-SIGTERM, kUserStop));
  for (const auto& f : frames) EXPECT_EQ(f.find("never shown"), std::string::npos) << f;
  EXPECT_EQ(read_text(project_ / ".history" / "stg::01-intake.jsonl"), history_of(frames));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(read_text(kept), "kept\n");
  EXPECT_TRUE(eventually([&] { return !testing::process_running(pids[0]); }));

  auto again = server_->post_json("/api/projects/acme/stage/stop", Json::object());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, R"({"detail":"No stage run or chat reply is in flight for this project"})");
  auto unknown = server_->post_json("/api/projects/nobody/stage/stop", Json::object());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

// A CLI that ignores SIGTERM is killed once the grace period has passed (a
// grace of nothing here, so the test does not wait for it).
TEST_F(StreamHttpTest, ARunThatIgnoresTheStopIsKilledAfterTheGracePeriod) {
  const fs::path ready = world_.root() / "ready";
  start(install_fake_claude(world_.root() / "fake",
                            Json::array({{{"ignore_signal", SIGTERM}},
                                         {{"init", nullptr}},
                                         {{"text", "one"}},
                                         {{"wait_for_file", (world_.root() / "never").string()}, {"timeout", 600}}})),
        [](ServiceOptions& o) { o.stop_grace = std::chrono::milliseconds(0); });
  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_TRUE(run.wait_frames(1, 30s));
  auto stopped = server_->post_json("/api/projects/acme/stage/stop", Json::object());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  ASSERT_TRUE(run.wait_finished(30s));
  EXPECT_EQ(testing::frame_event(run.frames().back()), stop_event(-SIGKILL, kUserStop));
}

// Shutting down stops every run as the Stop route does, and no run starts
// any more.
TEST_F(StreamHttpTest, ShutdownStopsTheRunsAndRefusesNewOnes) {
  start(install_fake_claude(world_.root() / "fake",
                            Json::array({{{"init", nullptr}},
                                         {{"text", "one"}},
                                         {{"wait_for_file", (world_.root() / "never").string()}, {"timeout", 600}}})));
  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_TRUE(run.wait_frames(1, 30s));
  stop_all_runs(*state_);
  ASSERT_TRUE(run.wait_finished(30s));
  const auto frames = run.frames();
  EXPECT_EQ(testing::frame_event(frames.back()), stop_event(-SIGTERM, kShutdownStop));
  EXPECT_EQ(read_text(project_ / ".history" / "stg::01-intake.jsonl"), history_of(frames));
  auto refused = server_->post_json("/api/projects/acme/stage/run", Json::object());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"detail":"The operator is shutting down"})");
}

// A journal that a crash left for a stage becomes its history entry before
// the stage's next run is recorded after it.
TEST_F(StreamHttpTest, AJournalLeftByACrashIsRecoveredBeforeTheNextRunOfItsStage) {
  start(install_fake_claude(world_.root() / "fake",
                            Json::array({{{"init", nullptr}}, {{"text", "new run"}}, {{"result", Json::object()}}})));
  const std::string before = R"({"type": "token", "text": "before the crash"})";
  write_text(run_journal_path(project_, "stg::01-intake"),
             R"({"run_journal": 1, "stage_id": "stg::01-intake", "instance": "0123456789abcdef"})"
             "\n" +
                 before + "\n");
  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_TRUE(run.wait_finished(30s));
  EXPECT_EQ(read_text(project_ / ".history" / "stg::01-intake.jsonl"),
            before + "\n" + detail::event_text(crash_event()) + "\n" + history_of(run.frames()));
  EXPECT_FALSE(fs::exists(run_journal_path(project_, "stg::01-intake")));
}

// Opens a stream on a raw connection, waits for the response to begin and
// drops the connection, as a reloaded page does.
void connect_and_vanish(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  const int fd = test::open_raw(port, request);
  ASSERT_GE(fd, 0);
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    head += test::read_some(fd, 50ms, 4096);
  }
  EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  test::close_socket(fd);
}

TEST_F(StreamHttpTest, ListenersThatConnectAndVanishLeaveNoWorkerBusy) {
  const fs::path gate = world_.root() / "end-run";
  start(install_fake_claude(world_.root() / "fake", Json::array({{{"init", nullptr}},
                                                                 {{"text", "one"}},
                                                                 {{"wait_for_file", gate.string()}, {"timeout", 60}},
                                                                 {{"result", Json::object()}}})));
  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_TRUE(run.wait_frames(1, 30s));
  auto active = state_->runs().latest("acme");
  ASSERT_TRUE(active);
  ASSERT_TRUE(eventually([&] { return app().busy_workers() == 1; }));  // the run's own listener

  for (int i = 0; i < 10; ++i) {
    connect_and_vanish(server_->port(), "GET", "/api/permissions/stream");
    connect_and_vanish(server_->port(), "GET", "/api/projects/acme/stage/stream");
  }
  // Each departed client is noticed by the connection check within one poll
  // interval, without any event or keep-alive traffic.
  EXPECT_TRUE(eventually([&] { return app().busy_workers() == 1; }, 5s)) << app().busy_workers();
  EXPECT_EQ(state_->permissions()->stream_count(), 0u);
  EXPECT_EQ(active->subscriber_count(), 1u);

  // The listener of the run itself vanishes mid-run: the run goes on, and
  // ends in the history.
  run.stop();
  EXPECT_TRUE(eventually([&] { return app().busy_workers() == 0; }, 5s)) << app().busy_workers();
  EXPECT_EQ(active->subscriber_count(), 0u);
  write_text(gate, "");
  EXPECT_TRUE(eventually([&] { return active->done(); }, 30s));
  EXPECT_EQ(read_stage_history(project_, "stg::01-intake").size(), 3u);  // the token, the figures, the end
}

struct Latency {
  double p50_ms, p95_ms, max_ms;
};

Latency measure_list(test::TestServer& server, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = server.get("/api/projects");
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(res && res->status == 200);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

// 50 listeners on a run that streams tokens all along, plus a permission
// stream, beside a stream of ordinary requests.
TEST_F(StreamHttpTest, FiftyOpenListenersDoNotDelayOrdinaryRequests) {
  const fs::path gate = world_.root() / "end-run";
  start(install_fake_claude(world_.root() / "fake", Json::array({{{"init", nullptr}},
                                                                 {{"stream", {{"count", 400}, {"rate", 200}}}},
                                                                 {{"wait_for_file", gate.string()}, {"timeout", 60}},
                                                                 {{"result", Json::object()}}})));
  const Latency idle = measure_list(*server_, 200);

  StreamClient permissions(server_->port(), "GET", "/api/permissions/stream");
  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_TRUE(run.wait_frames(1, 30s));
  std::vector<std::unique_ptr<StreamClient>> listeners;
  for (int i = 0; i < 50; ++i) {
    listeners.push_back(std::make_unique<StreamClient>(server_->port(), "GET", "/api/projects/acme/stage/stream"));
  }
  for (auto& l : listeners) ASSERT_EQ(l->wait_status(), 200);
  ASSERT_TRUE(eventually([&] { return app().busy_workers() >= 52; })) << app().busy_workers();
  const Latency loaded = measure_list(*server_, 200);
  const size_t frames_meanwhile = run.frames().size();

  std::cout << "[ measure  ] GET /api/projects (one project), 200 sequential requests: idle p50 " << idle.p50_ms << " ms, p95 "
            << idle.p95_ms << " ms, max " << idle.max_ms << " ms; with 50 run listeners + 1 permission stream "
            << "(run streaming 200 tokens/s, " << frames_meanwhile << " frames so far): p50 " << loaded.p50_ms
            << " ms, p95 " << loaded.p95_ms << " ms, max " << loaded.max_ms << " ms; worker threads "
            << app().worker_threads() << "\n";
  EXPECT_LT(loaded.p50_ms, 50.0);
  EXPECT_LT(loaded.max_ms, 1000.0);

  write_text(gate, "");
  ASSERT_TRUE(run.wait_finished(60s));
  const auto frames = run.frames();
  EXPECT_EQ(frames.size(), 402u);  // 400 tokens, the run's figures, then turn_complete
  for (auto& l : listeners) {
    ASSERT_TRUE(l->wait_finished(30s));
    EXPECT_EQ(l->frames(), frames);
  }
}

}  // namespace
}  // namespace nalto::op
