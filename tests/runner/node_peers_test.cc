// The runner against peers that nobody here wrote: the official TypeScript
// MCP SDK as a client of the permission relay server, and the real claude CLI
// (its version probe, its handshake with the relay server, and its failure
// when not logged in). Both come from the npm registry and are installed once
// into a cache folder by tests/tools/install-node-peers.sh; a failed install
// fails these tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/fs_util.h"
#include "core/text.h"
#include "runner/orchestrator.h"
#include "runner/permission_mcp.h"
#include "runner/process.h"
#include "runner/runner_fixtures.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

constexpr const char* kSdkPackage = "@modelcontextprotocol/sdk@1.32.2";
constexpr const char* kCliPackage = "@anthropic-ai/claude-code@2.1.328";
constexpr const char* kCliVersionText = "2.1.328 (Claude Code)";

// NALTO_NODE_PEERS_DIR, else <XDG cache or ~/.cache>/nalto-tests/node-peers:
// outside the build folder so that fresh clones and CI runs on one machine
// share the (large) install.
fs::path peers_cache_dir() {
  if (auto dir = env_nonempty("NALTO_NODE_PEERS_DIR")) return *dir;
  if (auto xdg = env_nonempty("XDG_CACHE_HOME")) return fs::path(*xdg) / "nalto-tests" / "node-peers";
  return home_dir() / ".cache" / "nalto-tests" / "node-peers";
}

// Installs (or finds) one package and returns its prefix folder. Records a
// fatal failure when the install fails.
fs::path install_peer(const std::string& spec) {
  ProcessOptions opts;
  opts.argv = {"/bin/bash", (testing::tools_dir() / "install-node-peers.sh").string(), peers_cache_dir().string(),
               spec};
  opts.timeout = 15min;
  ProcessResult r = run_process(opts);
  if (r.exit_status != 0) {
    ADD_FAILURE() << "installing " << spec << " failed (status " << r.exit_status << "):\n" << r.stderr_text;
    return {};
  }
  return fs::path(std::string(strip(r.stdout_text)));
}

Json J(const std::string& text) { return Json::parse(text); }

TEST(NodePeersTest, OfficialMcpSdkClientListsAndCallsTheRelayTool) {
  std::optional<fs::path> node = find_executable("node");
  ASSERT_TRUE(node) << "node is not on PATH";
  fs::path sdk = install_peer(kSdkPackage);
  ASSERT_FALSE(sdk.empty());

  // The operator's endpoint: answers only once both concurrent prompts have
  // arrived, allow for Bash, deny for anything else.
  struct Endpoint {
    httplib::Server server;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Json> bodies;
    std::thread serving;
    int port = 0;
    Endpoint() {
      server.Post("/api/permissions/prompt", [this](const httplib::Request& req, httplib::Response& res) {
        Json body = Json::parse(req.body);
        std::unique_lock lock(mutex);
        bodies.push_back(body);
        arrived.notify_all();
        arrived.wait_for(lock, 20s, [&] { return bodies.size() >= 2; });
        std::string decision = body["tool"] == "Bash" ? "allow-session" : "deny";
        res.set_content(Json{{"prompt_id", "p"}, {"decision", decision}}.dump(), "application/json");
      });
      port = server.bind_to_any_port("127.0.0.1");
      serving = std::thread([this] { server.listen_after_bind(); });
    }
    ~Endpoint() {
      server.stop();
      serving.join();
    }
  } endpoint;

  Json calls = J(R"([
    {"name": "request_permission", "arguments": {"tool_use_id": "toolu_1", "tool_name": "Bash", "input": {"command": "make"}}},
    {"name": "request_permission", "arguments": {"tool_use_id": "toolu_2", "tool_name": "WebFetch", "input": {"url": "https://example.org"}}},
    {"name": "request_permission", "arguments": {"tool_use_id": "toolu_3"}},
    {"name": "no_such_tool", "arguments": {}}
  ])");
  ProcessOptions opts;
  opts.argv = {node->string(), (testing::tools_dir() / "mcp_sdk_client.cjs").string(), sdk.string(),
               testing::operator_binary().string(), "--permission-mcp"};
  opts.env["WORKFLOW_OPERATOR_API_URL"] = "http://127.0.0.1:" + std::to_string(endpoint.port) + "/";
  opts.env["MCP_SDK_CALLS"] = calls.dump();
  opts.timeout = 60s;
  ProcessResult r = run_process(opts);
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  Json out = J(r.stdout_text);

  EXPECT_EQ(out["server"]["name"], "nalto");
  ASSERT_EQ(out["tools"].size(), 1u);
  EXPECT_EQ(out["tools"][0]["name"], "request_permission");
  EXPECT_EQ(out["tools"][0]["inputSchema"]["required"], J(R"(["tool_use_id", "tool_name", "input"])"));

  const Json& results = out["calls"];
  ASSERT_EQ(results.size(), 4u) << out.dump();
  EXPECT_EQ(results[0]["result"]["content"], J(R"([{"type": "text", "text": "{\"behavior\": \"allow\"}"}])"));
  EXPECT_EQ(results[1]["result"]["content"][0]["text"],
            R"j({"behavior": "deny", "message": "Denied by translator (deny)"})j");
  EXPECT_EQ(results[2]["error"]["code"], -32602);
  EXPECT_EQ(results[3]["error"]["code"], -32602);

  std::lock_guard lock(endpoint.mutex);
  ASSERT_EQ(endpoint.bodies.size(), 2u);
  std::set<std::string> relayed;
  for (const auto& b : endpoint.bodies) relayed.insert(spaced_json(b));
  EXPECT_EQ(relayed, (std::set<std::string>{
                         R"({"tool": "Bash", "tool_input": {"command": "make"}, "reason": null})",
                         R"({"tool": "WebFetch", "tool_input": {"url": "https://example.org"}, "reason": null})"}));
}

// The real CLI, isolated from the machine's own account: a fresh home, no
// credentials in its environment, no update checks or other traffic.
class RealClaudeCli {
 public:
  RealClaudeCli(const fs::path& prefix, const fs::path& dir) : wrapper_(dir / "bin" / "claude") {
    fs::path real = prefix / "node_modules" / ".bin" / "claude";
    fs::create_directories(dir / "home");
    std::string home = (dir / "home").string();
    write_text(wrapper_,
               "#!/bin/sh\n"
               "unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN CLAUDE_CODE_OAUTH_TOKEN ANTHROPIC_BASE_URL "
               "CLAUDE_CONFIG_DIR\n"
               "export HOME='" +
                   home + "' XDG_CONFIG_HOME='" + home +
                   "/.config'\n"
                   "export DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1\n"
                   "exec '" +
                   real.string() + "' \"$@\"\n");
    testing::make_executable(wrapper_);
  }
  const fs::path& binary() const { return wrapper_; }

 private:
  fs::path wrapper_;
};

TEST(NodePeersTest, RealClaudeCliHandshakesWithTheRelayAndReportsNotLoggedIn) {
  fs::path prefix = install_peer(kCliPackage);
  ASSERT_FALSE(prefix.empty());
  TempDir tmp;
  RealClaudeCli cli(prefix, tmp.path());

  ProcessOptions version;
  version.argv = {cli.binary().string(), "--version"};
  version.timeout = 60s;
  ProcessResult v = run_process(version);
  EXPECT_EQ(v.exit_status, 0) << v.stderr_text;
  EXPECT_EQ(strip(v.stdout_text), kCliVersionText);

  // A stage run through the orchestrator, with a tap between the CLI and the
  // relay server that logs their conversation.
  fs::path project = tmp / "projects" / "acme";
  fs::create_directories(project);
  fs::path tap_log = tmp / "mcp.jsonl";
  OrchestratorConfig config{cli.binary(),
                            {"/usr/bin/python3", (testing::tools_dir() / "mcp_tap.py").string(), tap_log.string(),
                             testing::operator_binary().string(), "--permission-mcp"},
                            std::nullopt};
  ProjectOrchestrator orchestrator(project, config);
  std::vector<StreamEvent> events;
  orchestrator.run_stage("Say hello.", [&](const StreamEvent& e) { events.push_back(e); });

  // Without its model the CLI reports the failure in the result line's
  // `result` only; the event carries that text.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), StreamEvent(TurnFailed{0, "Not logged in \u00b7 Please run /login"}));
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const StreamEvent& e) { return is_terminal(e); }), 1);
  // The init line's session id was kept.
  ASSERT_TRUE(orchestrator.session_id().has_value());
  EXPECT_EQ(testing::read_text(project / ".claude" / "session.txt"), *orchestrator.session_id());

  // The handshake, in order: discovery probe refused with -32601, then
  // initialize with 2025-11-25 echoed, initialized, tools/list.
  std::vector<Json> to_server, from_server;
  for (const auto& line : split_lines(testing::read_text(tap_log))) {
    Json entry = J(line);
    (entry["dir"] == "to_server" ? to_server : from_server).push_back(J(entry["line"].get<std::string>()));
  }
  ASSERT_GE(to_server.size(), 4u);
  EXPECT_EQ(to_server[0]["method"], "server/discover");
  EXPECT_EQ(to_server[0]["id"], "server-discover-probe-1");
  EXPECT_EQ(to_server[1]["method"], "initialize");
  EXPECT_EQ(to_server[1]["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(to_server[2]["method"], "notifications/initialized");
  EXPECT_EQ(to_server[3]["method"], "tools/list");
  ASSERT_GE(from_server.size(), 3u);
  EXPECT_EQ(from_server[0]["id"], "server-discover-probe-1");
  EXPECT_EQ(from_server[0]["error"]["code"], -32601);
  EXPECT_EQ(from_server[1]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(from_server[1]["result"]["serverInfo"]["name"], "nalto");
  EXPECT_EQ(from_server[2]["result"]["tools"][0]["name"], "request_permission");
}

}  // namespace
}  // namespace nalto
