/*
 * Exercises the permission prompt path in four layers: the reply value with its JSON form, the
 * in-process bridge, the HTTP relay to the operator's service, and the MCP server that puts these
 * behind line-based JSON-RPC. Relay tests start a scripted HTTP server on loopback, put its
 * address in the environment and compare both the reply and the prompt that arrived. Server tests
 * run the serving loop on its own thread and talk to it through pipes, so a call travels from pipe
 * to server to relay or bridge and back. Objects are declared in dependency order: endpoint or
 * bridge first, then environment, then server, so that the serving thread is gone before anything
 * it uses is destroyed.
 */
#include "runner/permission_mcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ext/stdio_filebuf.h>
#include <thread>

#include "core/errors.h"
#include "runner/process.h"
#include "runner/runner_fixtures.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Throws on malformed text, so a typo in a literal ends the test instead of comparing against a
// wrong value.
Json J(const char* text) { return Json::parse(text); }

TEST(PermissionResponseTest, JsonFormAndBehaviorCheck) {
  struct Case {
    PermissionResponse response;
    const char* json;
  };
  // An absent optional leaves its key out, while a present but empty one is written: std::nullopt
  // gives no "message", "" gives "message": "".
  const Case cases[] = {
      {PermissionResponse("allow"), R"({"behavior": "allow"})"},
      {PermissionResponse("allow", Json::object()), R"({"behavior": "allow", "updatedInput": {}})"},
      {PermissionResponse("allow", J(R"({"command": "ls"})"), "ok"),
       R"({"behavior": "allow", "updatedInput": {"command": "ls"}, "message": "ok"})"},
      {PermissionResponse("deny"), R"({"behavior": "deny"})"},
      {PermissionResponse("deny", std::nullopt, ""), R"({"behavior": "deny", "message": ""})"},
      {PermissionResponse("deny", std::nullopt, "Denied by translator (deny)"),
       R"j({"behavior": "deny", "message": "Denied by translator (deny)"})j"},
  };
  // Comparing text rather than parsed values also pins the order of the keys.
  for (const auto& c : cases) EXPECT_EQ(spaced_json(c.response.to_json()), c.json);

  // The check is exact, including case: "Allow" is refused although "allow" is accepted.
  for (const char* bad : {"maybe", "", "Allow"}) {
    try {
      PermissionResponse r(bad);
      // Reached when the constructor did not throw; without it an accepted bad value would pass
      // unnoticed.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("behavior must be 'allow' or 'deny', got '") + bad + "'");
    }
  }
}

TEST(PermissionBridgeTest, SubmittersReceiveResponsesInTheOrderTheyWereResolved) {
  PermissionBridge bridge;
  std::optional<PermissionResponse> first, second;
  // The request is taken before the second thread starts, which fixes t1 ahead of t2. Starting
  // both threads at once would leave the order to the scheduler and make the later checks random.
  std::thread a([&] { first = bridge.submit({"t1", "Bash", J(R"({"command": "ls"})")}); });
  EXPECT_EQ(bridge.take_request(5s), (PermissionRequest{"t1", "Bash", J(R"({"command": "ls"})")}));
  std::thread b([&] { second = bridge.submit({"t2", "WebFetch", Json::object()}); });
  EXPECT_EQ(bridge.take_request(5s), (PermissionRequest{"t2", "WebFetch", Json::object()}));
  // Both requests have been handed out although neither is answered yet, so taking a request
  // removes it and a further take times out with nothing.
  EXPECT_EQ(bridge.take_request(10ms), std::nullopt);
  // resolve() names no request; the pairing rests on order alone. The first response, deny, must
  // therefore reach t1 and the second, allow, t2.
  bridge.resolve(PermissionResponse("deny", std::nullopt, "no"));
  bridge.resolve(PermissionResponse("allow"));
  // The threads write `first` and `second` without a lock, so both joins must come before the
  // values are read.
  a.join();
  b.join();
  EXPECT_EQ(first, PermissionResponse("deny", std::nullopt, "no"));
  EXPECT_EQ(second, PermissionResponse("allow"));

  // A response resolved before anyone asks waits for the next submitter.
  bridge.resolve(PermissionResponse("allow", Json::object()));
  // This one thread both resolves and asks, so the response has to be in place before the call
  // that waits for it.
  EXPECT_EQ(handle_permission("t3", "Bash", Json::object(), &bridge), R"({"behavior": "allow", "updatedInput": {}})");
}

// The operator's permission endpoint, scripted per test: `answer` decides
// the status and body of each prompt; every request is kept.
class PromptEndpoint {
 public:
  // `delay` is the longest time the reply is held back; release() cuts it short.
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  // `body` holds nlohmann's discarded value when the request was not valid JSON, so a bad prompt
  // is still recorded and counted.
  struct Seen {
    std::string path;
    std::string content_type;
    Json body;
  };

  PromptEndpoint() {
    // Matches a POST to whatever path, so a wrong path shows up in seen() instead of as a 404 from
    // the endpoint. The handler runs on the HTTP server's worker threads, possibly several at
    // once, hence the lock around the shared members.
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<Answer(const Json&)> answer;
      Json body = Json::parse(req.body, nullptr, false);
      {
        // Recording the prompt and copying the answer function happen under one lock. A later
        // answer() call therefore does not change what an already recorded prompt gets.
        std::lock_guard lock(mutex_);
        seen_.push_back({req.path, req.get_header_value("Content-Type"), body});
        answer = answer_;
        arrived_.notify_all();
      }
      // Called with the mutex released, because an answer function may itself call
      // wait_for_prompts(), which locks the same mutex. Holding it here would deadlock, and would
      // also keep a second prompt from being recorded.
      Answer a = answer(body);
      if (a.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // New prompts notify the same condition variable, so the predicate looks at released_
        // alone; an arriving prompt must not end another prompt's delay.
        arrived_.wait_for(lock, a.delay, [&] { return released_; });
      }
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    // The port is bound on the constructing thread, before the listener starts, so url() is valid
    // as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PromptEndpoint() {
    // Delayed handlers must be let go first: the listening thread finishes after its workers do,
    // so the join could otherwise last as long as the delay, up to 60 s in the cancellation test.
    release();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(std::function<Answer(const Json&)> f) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(f);
  }
  void answer_all(Answer a) {
    answer([a](const Json&) { return a; });
  }
  // Ends every delayed answer now.
  void release() {
    // The flag is never reset, so prompts that arrive after a release are not delayed either.
    std::lock_guard lock(mutex_);
    released_ = true;
    arrived_.notify_all();
  }
  // Waits until `n` prompts have arrived.
  bool wait_for_prompts(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Counts prompts since construction, not since the previous call: a test that has already seen
    // one prompt waits for its next one with n = 2. Gives false when the limit passes first.
    return arrived_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> seen() {
    // Returns a copy, so the caller can inspect it without the lock while handlers keep appending.
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards released_, answer_ and seen_, which the test thread and the HTTP workers share.
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool released_ = false;
  // Until a test sets its own answer, prompts are denied, so an allow in a test has to come from
  // that test's script.
  std::function<Answer(const Json&)> answer_ = [](const Json&) { return Answer{200, R"({"decision": "deny"})"}; };
  std::vector<Seen> seen_;
};

PromptEndpoint::Answer decision(const std::string& d) {
  return {200, Json{{"prompt_id", "p-1"}, {"decision", d}}.dump()};
}

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which asks the kernel to pick a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname() overwrites addr with the port actually chosen, so it has to run while the socket
  // is still open.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it is put into a URL.
  return ntohs(addr.sin_port);
}

TEST(PermissionRelayTest, EveryAnswerOfTheServiceMapsToAReply) {
  PromptEndpoint endpoint;
  struct Case {
    const char* name;
    PromptEndpoint::Answer answer;
    const char* reply;
  };
  // The cases fall into two groups. A successful answer holding a JSON object is judged by its
  // decision: the two allow values give a bare allow, others a deny naming the decision, where a
  // missing one reads as "deny" and a null one as "null". An error status, a body that is not JSON
  // or JSON of another kind gives a deny without message, even when the text contains
  // "allow-once".
  const Case cases[] = {
      {"allow-once", decision("allow-once"), R"({"behavior": "allow"})"},
      {"allow-session", decision("allow-session"), R"({"behavior": "allow"})"},
      {"deny", decision("deny"), R"j({"behavior": "deny", "message": "Denied by translator (deny)"})j"},
      {"unknown decision", decision("sometimes"),
       R"j({"behavior": "deny", "message": "Denied by translator (sometimes)"})j"},
      {"no decision",
       {200, R"({"prompt_id": "p-1"})"},
       R"j({"behavior": "deny", "message": "Denied by translator (deny)"})j"},
      {"decision not text",
       {200, R"({"decision": null})"},
       R"j({"behavior": "deny", "message": "Denied by translator (null)"})j"},
      {"a JSON list", {200, R"([{"decision": "allow-once"}])"}, R"({"behavior": "deny"})"},
      {"JSON but no object", {200, R"("allow-once")"}, R"({"behavior": "deny"})"},
      {"not JSON", {200, "allow-once"}, R"({"behavior": "deny"})"},
      {"empty body", {200, ""}, R"({"behavior": "deny"})"},
      {"error status", {500, R"({"decision": "allow-once"})"}, R"({"behavior": "deny"})"},
      {"missing route", {404, R"({"detail": "Not Found"})"}, R"({"behavior": "deny"})"},
  };
  ScopedEnv env(kRelayEnvVar, endpoint.url().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint.answer_all(c.answer);
    // The null bridge selects the relay path, which takes its address from the environment set
    // above.
    EXPECT_EQ(handle_permission("toolu_9", "Bash", J(R"({"command": "rm -rf build"})"), nullptr), c.reply);
  }
  // Every prompt went out alike: JSON, without the tool-use id, reason null.
  auto seen = endpoint.seen();
  // One prompt per case: an unusable answer is not followed by a second attempt.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "/api/permissions/prompt");
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(spaced_json(s.body), R"({"tool": "Bash", "tool_input": {"command": "rm -rf build"}, "reason": null})");
  }
}

// The run the relay serves comes from its environment (which the run's
// mcp.json sets) and travels with every prompt, after the fields that
// were always there.
TEST(PermissionRelayTest, TheRelayMessageNamesTheRunWhenTheEnvironmentDoes) {
  PromptEndpoint endpoint;
  endpoint.answer_all(decision("allow-once"));
  ScopedEnv url(kRelayEnvVar, endpoint.url().c_str());
  struct Case {
    const char* project;
    const char* stage;
    const char* body;
  };
  // An empty variable counts as absent: the pair "", "" gives the same body as two nulls. Each
  // field stands alone, so a project without a stage is still sent.
  const Case cases[] = {
      {"acme", "stg::01-intake",
       R"({"tool": "Bash", "tool_input": {}, "reason": null, "project": "acme", "stage_id": "stg::01-intake"})"},
      {"acme", nullptr, R"({"tool": "Bash", "tool_input": {}, "reason": null, "project": "acme"})"},
      {"", "", R"({"tool": "Bash", "tool_input": {}, "reason": null})"},
      {nullptr, nullptr, R"({"tool": "Bash", "tool_input": {}, "reason": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScopedEnv project(kRelayProjectEnvVar, c.project);
    ScopedEnv stage(kRelayStageEnvVar, c.stage);
    EXPECT_EQ(handle_permission("toolu_1", "Bash", Json::object(), nullptr), R"({"behavior": "allow"})");
    // The call above returns after its prompt was answered and calls run one at a time, so the
    // last recorded prompt belongs to this case.
    EXPECT_EQ(spaced_json(endpoint.seen().back().body), c.body);
  }
}

TEST(PermissionRelayTest, AddressesWithTrailingSlashesOrAPathPostToTheSamePlace) {
  PromptEndpoint endpoint;
  endpoint.answer_all(decision("allow-once"));
  // Trailing slashes are dropped from the base before the fixed route is appended, while a path in
  // the base stays: "/operator//" becomes "/operator" and then "/operator/api/permissions/prompt".
  const std::pair<std::string, std::string> cases[] = {
      {endpoint.url(), "/api/permissions/prompt"},
      {endpoint.url() + "/", "/api/permissions/prompt"},
      {endpoint.url() + "///", "/api/permissions/prompt"},
      {endpoint.url() + "/operator//", "/operator/api/permissions/prompt"},
  };
  for (const auto& [base, path] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(detail::relay_permission(base, "WebFetch", Json::object()), PermissionResponse("allow"));
    EXPECT_EQ(endpoint.seen().back().path, path);
  }
}

TEST(PermissionRelayTest, NoAddressUnreachableOrTooSlowDeniesWithoutMessage) {
  // The cast gives both list elements the type const char*; a plain nullptr beside "" would leave
  // the list's type undeducible.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env(kRelayEnvVar, value);
    EXPECT_EQ(handle_permission("t", "Bash", Json::object(), nullptr), R"({"behavior": "deny"})");
  }
  std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
  {
    ScopedEnv env(kRelayEnvVar, unreachable.c_str());
    EXPECT_EQ(handle_permission("t", "Bash", Json::object(), nullptr), R"({"behavior": "deny"})");
  }
  // A port above 65535, a scheme other than HTTP and a missing host: each must come back as a
  // deny, not as an exception.
  for (const char* bad : {"http://127.0.0.1:99999", "ftp://127.0.0.1:1/", "http://"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(detail::relay_permission(bad, "Bash", Json::object(), 2s), PermissionResponse("deny"));
  }

  PromptEndpoint endpoint;
  PromptEndpoint::Answer slow = decision("allow-once");
  // The endpoint would allow after 3 s but the relay gives up after 300 ms. The 2500 ms bound
  // below lies between the two: it fails if the relay sits out the delay, yet leaves about 2.2 s
  // of slack for a slow machine.
  slow.delay = 3s;
  endpoint.answer_all(slow);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detail::relay_permission(endpoint.url(), "Bash", Json::object(), 300ms), PermissionResponse("deny"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// Runs McpServer::serve on a thread over two pipes, as the CLI would.
class ServerHarness {
 public:
  // A null `bridge` makes the server use the relay. A given one is used from the serving thread,
  // so it must outlive the harness.
  explicit ServerHarness(PermissionBridge* bridge = nullptr) {
    int in[2], out[2];
    // Close-on-exec keeps child processes from inheriting the pipe ends. An inherited write end
    // would hold the server's input open after end_input() closed it here.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The harness keeps and closes these two ends itself; the other two belong to the stream
    // buffers below, which close them when destroyed.
    to_server_ = in[1];
    from_server_ = out[0];
    in_buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(in[0], std::ios::in);
    out_buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(out[1], std::ios::out);
    in_ = std::make_unique<std::istream>(in_buf_.get());
    out_ = std::make_unique<std::ostream>(out_buf_.get());
    thread_ = std::thread([this, bridge] {
      build_server(bridge).serve(*in_, *out_);
      // Set after serve() has returned; end_input() polls it because std::thread offers no join
      // with a time limit.
      served_ = true;
    });
  }
  ~ServerHarness() {
    // serve() reads until its input ends, so closing the input must precede the join, which would
    // otherwise block. The reading end is closed last, so the server never writes to a pipe
    // without a reader.
    end_input();
    if (thread_.joinable()) thread_.join();
    ::close(from_server_);
  }

  void send_line(std::string_view line) {
    // The protocol frames messages by newline, so text and terminator go out together in one
    // write. The text itself must not contain a newline.
    std::string data(line);
    data += '\n';
    ASSERT_EQ(::write(to_server_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void send(const Json& message) { send_line(message.dump()); }
  // Returns the next line the server writes, whatever its id, so it suits moments when no other
  // reply is outstanding. Null `params` leave the key out instead of sending a null.
  Json request(const Json& id, const std::string& method, Json params = nullptr) {
    Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = std::move(params);
    send(msg);
    return reply();
  }

  // The next line the server wrote, as JSON; null when none came in time.
  Json reply(std::chrono::milliseconds limit = 10s) {
    // The deadline is fixed once, so output trickling in without a newline cannot stretch the
    // limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read may bring several replies; what follows the newline stays in buf_ for the next
      // call. Complete lines already buffered are returned before the clock is looked at.
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{from_server_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides whether
      // to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_server_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Closes the server's input and waits for serve() to return; false when it
  // did not return within `limit`.
  bool end_input(std::chrono::milliseconds limit = 10s) {
    // May be called repeatedly: tests call it and the destructor calls it again. The -1 prevents a
    // second close, which could hit an unrelated descriptor that had been given the same number.
    if (to_server_ >= 0) {
      ::close(to_server_);
      to_server_ = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!served_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return served_;
  }

 private:
  int to_server_ = -1;
  int from_server_ = -1;
  // Declared before the streams that point at them, so the buffers are destroyed after those
  // streams.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> in_buf_, out_buf_;
  std::unique_ptr<std::istream> in_;
  std::unique_ptr<std::ostream> out_;
  std::thread thread_;
  // Atomic because the serving thread writes it while the test thread polls it.
  std::atomic<bool> served_{false};
  // Bytes read from the server but not yet returned by reply().
  std::string buf_;
};

Json call_params(const std::string& tool_use_id, const std::string& tool_name, Json input = Json::object()) {
  return {{"name", "request_permission"},
          {"arguments", {{"tool_use_id", tool_use_id}, {"tool_name", tool_name}, {"input", std::move(input)}}}};
}

// The reply text of a successful tools/call answer.
std::string call_text(const Json& reply) {
  // The permission reply is JSON carried as a string inside the result's single content item, so
  // callers compare it as text.
  EXPECT_FALSE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["result"]["isError"], false);
  EXPECT_EQ(reply["result"]["content"].size(), 1u);
  EXPECT_EQ(reply["result"]["content"][0]["type"], "text");
  return reply["result"]["content"][0]["text"].get<std::string>();
}

TEST(McpServerTest, HandshakeOfTheClaudeCliAndToolListing) {
  ServerHarness server;
  // The CLI first probes for the newer discovery protocol; a server of the
  // handshake generation answers "method not found" so the CLI falls back.
  Json probe = server.request("server-discover-probe-1", "server/discover",
                              J(R"({"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28"}})"));
  EXPECT_EQ(probe["id"], "server-discover-probe-1");
  EXPECT_EQ(probe["error"]["code"], -32601);

  // A version the server knows is echoed back; an unknown one such as 2099-01-01 is answered with
  // 2025-11-25, leaving it to the client whether to go on.
  const std::pair<const char*, const char*> versions[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"},
  };
  // Starts at 0 on purpose of coverage: zero is a valid request id and must be echoed, not taken
  // for a missing one.
  int id = 0;
  for (const auto& [asked, answered] : versions) {
    Json init = server.request(id, "initialize",
                               {{"protocolVersion", asked},
                                {"capabilities", Json::object()},
                                {"clientInfo", {{"name", "claude-code"}, {"version", "2.1.328"}}}});
    EXPECT_EQ(init, (Json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"result",
                           {{"protocolVersion", answered},
                            {"capabilities", {{"tools", {{"listChanged", false}}}}},
                            {"serverInfo", {{"name", "nalto"}, {"version", "1.0.0"}}}}}}));
    ++id;
  }
  // A notification has no id and gets no answer; if it did, the tools/list request below would
  // read that line as its own reply.
  server.send(J(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"));

  Json list = server.request(7, "tools/list");
  ASSERT_EQ(list["result"]["tools"].size(), 1u);
  const Json& tool = list["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "request_permission");
  EXPECT_EQ(tool["inputSchema"]["type"], "object");
  EXPECT_EQ(tool["inputSchema"]["required"], J(R"(["tool_use_id", "tool_name", "input"])"));
  EXPECT_EQ(tool["inputSchema"]["properties"]["tool_use_id"]["type"], "string");
  EXPECT_EQ(tool["inputSchema"]["properties"]["tool_name"]["type"], "string");
  EXPECT_EQ(tool["inputSchema"]["properties"]["input"]["type"], "object");

  EXPECT_EQ(server.request("p", "ping"), J(R"({"jsonrpc": "2.0", "id": "p", "result": {}})"));
  EXPECT_TRUE(server.end_input());
}

TEST(McpServerTest, BadInputIsAnsweredWithJsonRpcErrorsAndServingGoesOn) {
  ServerHarness server;
  // Json(nullptr) and std::nullopt differ here: the first expects an error whose id is null,
  // because no usable id could be read, the second expects silence. An empty `message` means the
  // error text is not compared.
  struct Case {
    std::string line;
    std::optional<Json> id;  // nothing: the line gets no answer
    int code = 0;
    std::string message = "";
  };
  auto call = [](Json params) {
    return Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"}, {"params", params}}.dump();
  };
  // The codes follow JSON-RPC: -32700 for text that does not parse, -32600 for JSON that is no
  // valid request, -32601 for an unknown method, -32602 for bad parameters. A usable id is echoed
  // even in an error, but an object as id is answered with null. Argument problems are collected
  // into one message: tool_name 5 with input missing reports both, joined by "; ". Messages
  // carrying a result or error are responses, so they get no answer despite their ids.
  const Case cases[] = {
      {"garbage", Json(nullptr), -32700},
      {R"({"jsonrpc": "2.0", "id": 1, "method": "ping")", Json(nullptr), -32700},
      {"\xff\xfe{}", Json(nullptr), -32700},
      // Arguments nested far too deep are refused when parsed, not copied.
      {R"({"jsonrpc": "2.0", "id": 12, "method": "tools/call", "params": {"name": "request_permission", "arguments": )" +
           std::string(60'000, '[') + "}}",
       Json(nullptr), -32700},
      {"[1, 2]", Json(nullptr), -32600},
      {"42", Json(nullptr), -32600},
      {R"({"jsonrpc": "2.0", "id": 5})", Json(5), -32600},
      {R"({"jsonrpc": "2.0", "id": 6, "method": 7})", Json(6), -32600},
      {R"({"id": 7, "method": "ping"})", Json(7), -32600},
      {R"({"jsonrpc": "2.0", "id": {"x": 1}, "method": "ping"})", Json(nullptr), -32600},
      {R"({"jsonrpc": "2.0", "id": 8, "method": "resources/list"})", Json(8), -32601},
      {call(J(R"({"name": "request_permission"})")), Json(9), -32602, "Invalid params: arguments are required"},
      {call(J(R"({"name": "request_permission", "arguments": null})")), Json(9), -32602,
       "Invalid params: arguments are required"},
      {call(J(R"({"name": "request_permission", "arguments": {"tool_use_id": "t", "tool_name": 5}})")), Json(9), -32602,
       "Invalid arguments for tool request_permission: tool_name: Input should be a valid string; input: Field "
       "required"},
      {call(
           J(R"({"name": "request_permission", "arguments": {"tool_use_id": "t", "tool_name": "Bash", "input": []}})")),
       Json(9), -32602, "Invalid arguments for tool request_permission: input: Input should be a valid dictionary"},
      {call(J(R"({"name": "delete_everything", "arguments": {}})")), Json(9), -32602,
       "Unknown tool: 'delete_everything'"},
      {call(J(R"({"arguments": {}})")), Json(9), -32602, "Invalid params: name is required"},
      {call(J(R"([1])")), Json(9), -32602, "Invalid params: params must be an object"},
      {R"({"jsonrpc": "2.0", "method": "notifications/unknown"})", std::nullopt},
      {R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 99}})", std::nullopt},
      {R"({"jsonrpc": "2.0", "id": 10, "result": {}})", std::nullopt},
      {R"({"jsonrpc": "2.0", "id": 11, "error": {"code": 1, "message": "x"}})", std::nullopt},
      {"", std::nullopt},
      {"   \r", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    server.send_line(c.line);
    // A ping after every line shows the server still serves and that the
    // bad line got exactly the answer expected (or none).
    std::string ping_id = "alive-" + std::to_string(n++);
    server.send(Json{{"jsonrpc", "2.0"}, {"id", ping_id}, {"method", "ping"}});
    if (c.id) {
      // The error must precede the ping's answer, so replies are read in the order the lines were
      // sent.
      Json error = server.reply();
      EXPECT_EQ(error["jsonrpc"], "2.0");
      EXPECT_EQ(error["id"], *c.id);
      EXPECT_EQ(error["error"]["code"], c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(error["error"]["message"], c.message);
      }
    }
    // For a line that expects silence this is the first reply read, so an unwanted answer would
    // show up here as a wrong id.
    EXPECT_EQ(server.reply()["id"], ping_id);
  }
  EXPECT_TRUE(server.end_input());
}

TEST(McpServerTest, PromptsArrivingWhileOthersArePendingAreRelayedAtOnce) {
  PromptEndpoint endpoint;
  // Neither prompt is answered before both have reached the service: a
  // server that relayed one prompt at a time would never get there.
  endpoint.answer([&](const Json& body) {
    // Runs on the endpoint's handler threads, so both prompts block here until the second has been
    // recorded. If only one arrives within 10 s, `both` is false and the Bash call is denied,
    // which fails the check on reply 1.
    bool both = endpoint.wait_for_prompts(2, 10s);
    return decision(both && body["tool"] == "Bash" ? "allow-once" : "deny");
  });
  ScopedEnv env(kRelayEnvVar, endpoint.url().c_str());
  ServerHarness server;
  server.send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", call_params("t1", "Bash")}});
  server.send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", call_params("t2", "WebFetch")}});
  // Keyed by id because the two calls run side by side and may finish in either order.
  std::map<int, std::string> replies;
  for (int i = 0; i < 2; ++i) {
    Json r = server.reply();
    ASSERT_FALSE(r.is_null());
    replies[r["id"].get<int>()] = call_text(r);
  }
  EXPECT_EQ(replies[1], R"({"behavior": "allow"})");
  EXPECT_EQ(replies[2], R"j({"behavior": "deny", "message": "Denied by translator (deny)"})j");
  EXPECT_TRUE(server.end_input());
}

TEST(McpServerTest, CancelledAndAbandonedPromptsStopWaiting) {
  PromptEndpoint endpoint;
  PromptEndpoint::Answer never = decision("allow-once");
  // Longer than any wait in this test, so an answer can come only from the server giving up, not
  // from the endpoint.
  never.delay = 60s;
  endpoint.answer_all(never);
  ScopedEnv env(kRelayEnvVar, endpoint.url().c_str());
  ServerHarness server;

  // A call that the client cancels gets no answer; the server serves on.
  server.send(Json{{"jsonrpc", "2.0"}, {"id", 20}, {"method", "tools/call"}, {"params", call_params("t20", "Bash")}});
  // Waiting for the prompt ensures the cancellation meets a call that is already pending at the
  // service.
  ASSERT_TRUE(endpoint.wait_for_prompts(1, 10s));
  server.send(
      J(R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 20, "reason": "user"}})"));
  // Had the cancelled call been answered before the ping, the id read here would be 20.
  EXPECT_EQ(server.request(21, "ping")["id"], 21);

  // The input ends while a prompt is pending: the server stops waiting for
  // the user, answers deny and returns, long before the relay's limit.
  server.send(Json{{"jsonrpc", "2.0"}, {"id", 22}, {"method", "tools/call"}, {"params", call_params("t22", "Bash")}});
  // The count is 2 because the cancelled prompt is included.
  ASSERT_TRUE(endpoint.wait_for_prompts(2, 10s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.end_input(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The reply was written before serve() returned and still sits in the pipe, whose reading end
  // stays open until the harness is destroyed.
  Json last = server.reply(2s);
  EXPECT_EQ(last["id"], 22);
  EXPECT_EQ(call_text(last), R"({"behavior": "deny"})");
  EXPECT_TRUE(server.reply(200ms).is_null());  // nothing for the cancelled call
}

TEST(McpServerTest, CallsGoThroughTheBridgeWhenOneIsGiven) {
  // Declared before the server so that it is still alive when the serving thread is joined.
  PermissionBridge bridge;
  ServerHarness server(&bridge);
  server.send(Json{{"jsonrpc", "2.0"},
                   {"id", "a"},
                   {"method", "tools/call"},
                   {"params", call_params("t1", "Bash", J(R"({"command": "ls"})"))}});
  // The test thread plays the operator: it takes the request that the serving side submitted, then
  // resolves it. The changed command in the response shows that the reply really comes from the
  // bridge.
  EXPECT_EQ(bridge.take_request(10s), (PermissionRequest{"t1", "Bash", J(R"({"command": "ls"})")}));
  bridge.resolve(PermissionResponse("allow", J(R"({"command": "ls -la"})")));
  Json r = server.reply();
  EXPECT_EQ(r["id"], "a");
  EXPECT_EQ(call_text(r), R"({"behavior": "allow", "updatedInput": {"command": "ls -la"}})");
  EXPECT_TRUE(server.end_input());
}

TEST(McpServerTest, OperatorExecutableServesWithTheFlagAnywhere) {
  // Standard input is the null device: the server sees the end of its input
  // at once and exits 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"--permission-mcp"},
                                        std::vector<std::string>{"--verbose", "--permission-mcp", "extra"}}) {
    // The program path becomes argv[0]; the flag is tried both alone and between other arguments.
    args.insert(args.begin(), testing::operator_binary().string());
    ProcessOptions opts;
    opts.argv = args;
    opts.timeout = 20s;
    // The whole result is compared, so stray output fails the test as well as a nonzero exit code.
    EXPECT_EQ(run_process(opts), (ProcessResult{0, "", ""}));
  }
}

}  // namespace
}  // namespace nalto
