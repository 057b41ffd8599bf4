// The real executable, started as a user would: `workflow-operator
// --headless`.
#include <signal.h>

#include <cstring>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/fs_util.h"
#include "http/startup.h"
#include "core/text.h"
#include "operator/operator_fixture.h"
#include "operator/src/run_journal.h"
#include "operator/src/shell.h"
#include "runner/process.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using nalto::testing::read_text;
using nalto::testing::TempDir;
using nalto::testing::write_text;

// The service exports its own address before it starts: the `claude
// --version` probe that start-up runs to heal the configured path is a child
// of the service, and it already sees the new address (an earlier value is
// replaced).
TEST(HeadlessOperator, ExportsItsAddressBeforeServingOnTheConfiguredPort) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path seen = tmp / "api-url-seen-by-child";
  const fs::path claude = tmp / "bin" / "claude";
  write_text(claude, "#!/bin/sh\nprintf '%s' \"$WORKFLOW_OPERATOR_API_URL\" > '" + seen.string() +
                         "'\necho '2.1.0 (Claude Code)'\n");
  fs::permissions(claude, fs::perms::owner_all);
  fs::create_directories(tmp / "vault" / "projects");
  write_config(OnboardingConfig{claude, tmp / "vault", "Ada", std::nullopt, std::nullopt},
               home / ".config" / "workflow-operator" / "config.json");

  const int port = http::free_loopback_port();
  ProcessOptions options;
  options.argv = {testing::operator_binary().string(), "--headless"};
  options.env = {{"HOME", home.string()},
                 {"WORKFLOW_OPERATOR_API_PORT", std::to_string(port)},
                 {"WORKFLOW_OPERATOR_API_URL", "http://stale.example:1"},
                 {"WORKFLOW_OPERATOR_KNOWLEDGE_REPO", std::nullopt}};
  ChildProcess service(options);
  ASSERT_NO_THROW(http::wait_for_server(port, 20.0));
  EXPECT_EQ(read_text(seen), "http://127.0.0.1:" + std::to_string(port));

  // The permission relay answers on that address.
  testing::StreamClient stream(port, "GET", "/api/permissions/stream");
  ASSERT_EQ(stream.wait_status(), 200);
  httplib::Client client("127.0.0.1", port);
  auto unknown =
      client.Post("/api/permissions/respond", R"({"prompt_id": "x", "decision": "deny"})", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"detail":"Unknown prompt_id"})");
  stream.stop();
}

// `--browser` does what `--headless` does (the address exported before
// start-up, the API on the configured port) and serves the page of the
// front-end folder too, printing the address to open; `--headless` serves no
// page; a missing front-end folder is reported and the API still answers.
TEST(BrowserOperator, ServesThePageOnlyInBrowserModeAndExportsItsAddress) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path seen = tmp / "api-url-seen-by-child";
  const fs::path claude = tmp / "bin" / "claude";
  write_text(claude, "#!/bin/sh\nprintf '%s' \"$WORKFLOW_OPERATOR_API_URL\" > '" + seen.string() +
                         "'\necho '2.1.0 (Claude Code)'\n");
  fs::permissions(claude, fs::perms::owner_all);
  fs::create_directories(tmp / "vault" / "projects");
  write_config(OnboardingConfig{claude, tmp / "vault", "Ada", std::nullopt, std::nullopt},
               home / ".config" / "workflow-operator" / "config.json");
  const std::string page = "<!doctype html><title>Operator page</title>\n";
  write_text(tmp / "dist" / "index.html", page);

  struct Case {
    const char* flag;
    fs::path dist;
    bool page_served;
  };
  const std::vector<Case> cases = {
      {"--browser", tmp / "dist", true},
      {"--headless", tmp / "dist", false},
      {"--browser", tmp / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.dist.string());
    fs::remove(seen);
    const int port = http::free_loopback_port();
    ProcessOptions options;
    options.argv = {testing::operator_binary().string(), c.flag};
    options.env = {{"HOME", home.string()},
                   {"WORKFLOW_OPERATOR_API_PORT", std::to_string(port)},
                   {"WORKFLOW_OPERATOR_API_URL", "http://stale.example:1"},
                   {"WORKFLOW_OPERATOR_FRONTEND_DIST", c.dist.string()},
                   {"WORKFLOW_OPERATOR_KNOWLEDGE_REPO", std::nullopt}};
    options.timeout = 60s;
    ChildProcess service(options);
    const bool browser = std::string(c.flag) == "--browser";
    if (browser) {
      EXPECT_EQ(service.read_line(), "Open http://127.0.0.1:" + std::to_string(port) + "/ in your browser");
    }
    ASSERT_NO_THROW(http::wait_for_server(port, 20.0));
    EXPECT_EQ(read_text(seen), "http://127.0.0.1:" + std::to_string(port));
    httplib::Client client("127.0.0.1", port);
    auto projects = client.Get("/api/projects");
    ASSERT_TRUE(projects);
    EXPECT_EQ(projects->status, 200) << projects->body;
    auto root = client.Get("/");
    ASSERT_TRUE(root);
    if (c.page_served) {
      EXPECT_EQ(root->status, 200);
      EXPECT_EQ(root->body, page);
    } else {
      EXPECT_EQ(root->status, 404);
    }
    ::kill(service.pid(), SIGTERM);
    service.wait();
    const bool reported = service.stderr_text().find("workflow-operator: no front-end folder found (set "
                                                     "$WORKFLOW_OPERATOR_FRONTEND_DIST") != std::string::npos;
    EXPECT_EQ(reported, browser && !c.page_served) << service.stderr_text();
  }
}

// A configured operator for the real executable: a vault with the intake
// workflow, the project `acme` on its first stage and the knowledge
// repository; settings in $HOME; the stand-in CLI following `steps`,
// recording its runs.
class OperatorHome {
 public:
  explicit OperatorHome(const Json& steps) {
    world_.add_knowledge_repo();
    testing::publish_workflow(world_.vault(), testing::intake_workflow(/*with_tool=*/false));
    project_ = world_.make_project("acme", "stg::01-intake", "intake@v1");
    const fs::path claude = testing::install_fake_claude(world_.root() / "fake", steps, record());
    write_config(world_.config(claude), home() / ".config" / "workflow-operator" / "config.json");
  }
  fs::path home() const { return world_.root() / "home"; }
  fs::path record() const { return world_.root() / "record.jsonl"; }
  const fs::path& project() const { return project_; }
  fs::path history() const { return project_ / ".history" / "stg::01-intake.jsonl"; }
  fs::path never() const { return world_.root() / "never"; }

  std::unique_ptr<ChildProcess> start(const std::string& flag, int port) const {
    ProcessOptions options;
    options.argv = {testing::operator_binary().string(), flag};
    options.env = {{"HOME", home().string()},
                   {"WORKFLOW_OPERATOR_API_PORT", std::to_string(port)},
                   {"WORKFLOW_OPERATOR_FRONTEND_DIST", (world_.root() / "no-dist").string()},
                   {"WORKFLOW_OPERATOR_KNOWLEDGE_REPO", std::nullopt}};
    options.timeout = 120s;
    auto service = std::make_unique<ChildProcess>(options);
    http::wait_for_server(port, 20.0);
    return service;
  }

 private:
  testing::OperatorWorld world_;
  fs::path project_;
};

// The last line of a history file as an event.
Json last_history_event(const fs::path& history) {
  const auto lines = split_lines(read_text(history));
  return lines.empty() ? Json() : Json::parse(lines.back());
}

// SIGTERM, SIGINT or SIGHUP during a stage run, in each foreground mode:
// the operator stops the run as the Stop route does (its stream ends with
// the stop event, its history is written, the CLI and its relay are gone)
// and exits cleanly.
TEST(HeadlessOperator, AStopSignalDuringARunStopsTheRunAndExitsCleanly) {
  struct Case {
    const char* flag;
    int sig;
  };
  const std::vector<Case> cases = {{"--headless", SIGTERM}, {"--headless", SIGINT}, {"--browser", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + ::strsignal(c.sig));
    OperatorHome at(Json::array({Json{{"init", nullptr}}, Json{{"text", "working "}},
                                 Json{{"wait_for_file", "/nonexistent/never"}, {"timeout", 600}}}));
    const int port = http::free_loopback_port();
    auto service = at.start(c.flag, port);
    testing::StreamClient run(port, "POST", "/api/projects/acme/stage/run", "{}");
    ASSERT_TRUE(run.wait_frames(1, 30s)) << service->stderr_text();
    const auto pids = testing::recorded_cli_pids(at.record());
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(testing::process_running(pids[0]));

    ::kill(service->pid(), c.sig);
    EXPECT_EQ(service->wait(), 0) << service->stderr_text();
    ASSERT_TRUE(run.wait_finished(30s));
    const Json stopped = {{"type", "turn_failed"},
                          {"exit_code", -SIGTERM},
                          {"stderr_tail", "Stopped because the operator was closing"},
                          {"interrupted_by", "shutdown"}};
    EXPECT_EQ(testing::frame_event(run.frames().back()), stopped);
    EXPECT_EQ(last_history_event(at.history()), stopped);
    EXPECT_EQ(split_lines(read_text(at.history())).size(), run.frames().size());
    EXPECT_FALSE(fs::exists(run_journal_path(at.project(), "stg::01-intake")));
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(pids[0]); }));
  }
}

// kill -9 of the operator during a run: the CLI does not outlive it, and
// the next start turns the run's journal into its history entry, with every
// event the client had seen and the crash's end.
TEST(HeadlessOperator, ARunSurvivesAKilledOperatorInItsHistory) {
  OperatorHome at(Json::array({Json{{"init", nullptr}}, Json{{"text", "one "}}, Json{{"text", "two "}},
                               Json{{"text", "three"}},
                               Json{{"wait_for_file", "/nonexistent/never"}, {"timeout", 600}}}));
  const int port = http::free_loopback_port();
  auto service = at.start("--headless", port);
  std::vector<std::string> seen;
  {
    testing::StreamClient run(port, "POST", "/api/projects/acme/stage/run", "{}");
    ASSERT_TRUE(run.wait_frames(3, 30s)) << service->stderr_text();
    seen = run.frames();
    const auto pids = testing::recorded_cli_pids(at.record());
    ASSERT_EQ(pids.size(), 1u);
    ::kill(service->pid(), SIGKILL);
    EXPECT_EQ(service->wait(), -SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(pids[0]); }))
        << "claude outlived the killed operator";
  }
  EXPECT_FALSE(fs::exists(at.history()));
  EXPECT_TRUE(fs::exists(run_journal_path(at.project(), "stg::01-intake")));

  const int again = http::free_loopback_port();
  auto restarted = at.start("--headless", again);
  httplib::Client client("127.0.0.1", again);
  Json history;
  EXPECT_TRUE(testing::eventually([&] {
    auto res = client.Get("/api/projects/acme/history/stg::01-intake");
    if (!res || res->status != 200) return false;
    history = Json::parse(res->body);
    return !history.empty();
  }));
  Json expected = Json::array();
  for (const auto& f : seen) expected.push_back(testing::frame_event(f));
  expected.push_back(crash_event());
  EXPECT_EQ(history, expected);
  // The recovery (on a thread of its own, while the service answers) removes
  // the journal just after the history entry is written.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(run_journal_path(at.project(), "stg::01-intake")); }));
  ::kill(restarted->pid(), SIGTERM);
  EXPECT_EQ(restarted->wait(), 0) << restarted->stderr_text();
}

// kill -9 of the operator in a loop, each time during a stage run: every
// restart admits a new run, no CLI outlives its operator, and the history
// ends up holding every run, each with every event its client had seen (all
// written to the journal before the kill) and the crash's end, in order.
TEST(HeadlessOperator, RepeatedKillsDuringRunsLoseNoStreamedEvent) {
  constexpr int kKills = 4;
  OperatorHome at(Json::array({Json{{"init", nullptr}}, Json{{"text", "one "}}, Json{{"text", "two "}},
                               Json{{"text", "three"}},
                               Json{{"wait_for_file", "/nonexistent/never"}, {"timeout", 600}}}));
  Json expected = Json::array();
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i + 1));
    const int port = http::free_loopback_port();
    auto service = at.start("--headless", port);
    testing::StreamClient run(port, "POST", "/api/projects/acme/stage/run", "{}");
    ASSERT_TRUE(run.wait_frames(3, 30s)) << service->stderr_text();
    for (const auto& f : run.frames()) expected.push_back(testing::frame_event(f));
    expected.push_back(crash_event());
    const auto pids = testing::recorded_cli_pids(at.record());
    ASSERT_EQ(pids.size(), static_cast<size_t>(i + 1));
    ::kill(service->pid(), SIGKILL);
    EXPECT_EQ(service->wait(), -SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_running(pids.back()); }))
        << "claude outlived the killed operator";
    EXPECT_TRUE(fs::exists(run_journal_path(at.project(), "stg::01-intake")));
  }

  const int port = http::free_loopback_port();
  auto restarted = at.start("--headless", port);
  httplib::Client client("127.0.0.1", port);
  Json history;
  EXPECT_TRUE(testing::eventually([&] {
    auto res = client.Get("/api/projects/acme/history/stg::01-intake");
    if (!res || res->status != 200) return false;
    history = Json::parse(res->body);
    return history.size() >= expected.size();
  }));
  EXPECT_EQ(history, expected);
  EXPECT_FALSE(fs::exists(run_journal_path(at.project(), "stg::01-intake")));
  for (const int pid : testing::recorded_cli_pids(at.record())) EXPECT_FALSE(testing::process_running(pid)) << pid;
  ::kill(restarted->pid(), SIGTERM);
  EXPECT_EQ(restarted->wait(), 0) << restarted->stderr_text();
}

TEST(HeadlessOperator, APortThatIsNotANumberEndsWithItsName) {
  TempDir tmp;
  ProcessOptions options;
  options.argv = {testing::operator_binary().string(), "--headless"};
  options.env = {{"HOME", tmp.path().string()}, {"WORKFLOW_OPERATOR_API_PORT", "eighty"}};
  options.timeout = 20s;
  const ProcessResult result = run_process(options);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.stderr_text.find("WORKFLOW_OPERATOR_API_PORT"), std::string::npos) << result.stderr_text;
}

TEST(OperatorShell, RunModesAndExportedAddress) {
  EXPECT_TRUE(detail::has_flag({"--verbose", "--headless"}, kHeadlessFlag));
  EXPECT_FALSE(detail::has_flag({"--headless=1"}, kHeadlessFlag));
  EXPECT_TRUE(detail::has_flag({"x", "--permission-mcp", "y"}, kPermissionMcpFlag));
  struct ModeCase {
    std::vector<std::string> args;
    http::RunMode mode;
  };
  const std::vector<ModeCase> modes = {
      {{}, http::RunMode::kWindow},
      {{"x", "--browser"}, http::RunMode::kBrowser},
      {{"--browser", "--headless"}, http::RunMode::kHeadless},
      {{"--serve"}, http::RunMode::kWindow},  // the builder's alias only
      {{"--browser=1"}, http::RunMode::kWindow},
  };
  for (const auto& c : modes) EXPECT_EQ(shell::run_mode(description(), c.args), c.mode) << ::testing::PrintToString(c.args);
  nalto::testing::ScopedEnv restore(kApiUrlEnv, "http://127.0.0.1:1/");
  detail::export_api_url(43210);
  EXPECT_EQ(env(kApiUrlEnv), std::optional<std::string>("http://127.0.0.1:43210"));
}

TEST(OperatorShell, FrontEndFolderRules) {
  TempDir tmp;
  fs::create_directories(tmp / "exe" / "frontend_dist");
  fs::create_directories(tmp / "src" / "apps" / "operator" / "frontend" / "dist");
  {
    nalto::testing::ScopedEnv dist(kFrontendDistEnv, (tmp / "mine").c_str());
    EXPECT_EQ(shell::detail::resolve_frontend_dist(description(), tmp / "exe", tmp / "src"),
              std::nullopt);  // a missing folder: nothing
    fs::create_directories(tmp / "mine");
    EXPECT_EQ(shell::detail::resolve_frontend_dist(description(), tmp / "exe", tmp / "src"), tmp / "mine");
  }
  nalto::testing::ScopedEnv unset(kFrontendDistEnv, "");
  EXPECT_EQ(shell::detail::resolve_frontend_dist(description(), tmp / "exe", tmp / "src"),
            tmp / "exe" / "frontend_dist");
  EXPECT_EQ(shell::detail::resolve_frontend_dist(description(), tmp / "none", tmp / "src"),
            tmp / "src" / "apps" / "operator" / "frontend" / "dist");
  EXPECT_EQ(shell::detail::resolve_frontend_dist(description(), tmp / "none", tmp / "none"), std::nullopt);
}

}  // namespace
}  // namespace nalto::op
