// The permission relay over real HTTP: streams, prompts, answers, refusals,
// abandoned prompts, and the operator executable's relay mode in the loop.
#include "operator/src/permissions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>

#include "operator/operator_fixture.h"
#include "operator/src/api.h"
#include "runner/permission_mcp.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::frame_event;
using testing::OperatorWorld;
using testing::StreamClient;

bool is_prompt_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

class PermissionsTest : public ::testing::Test {
 protected:
  PermissionsTest() : state_(std::make_shared<AppState>(world_.options())), server_(create_app(state_)) {}

  PermissionRelay& relay() { return *state_->permissions(); }
  std::string prompt_body(const std::string& tool, const Json& input) {
    return Json{{"tool", tool}, {"tool_input", input}, {"reason", nullptr}}.dump();
  }
  httplib::Result respond(const std::string& id, const std::string& decision) {
    return server_.post_json("/api/permissions/respond", {{"prompt_id", id}, {"decision", decision}});
  }
  // Opens a permission stream and waits until the service has registered it.
  std::unique_ptr<StreamClient> open_stream() {
    const size_t before = relay().stream_count();
    auto s = std::make_unique<StreamClient>(server_.port(), "GET", "/api/permissions/stream");
    EXPECT_EQ(s->wait_status(), 200);
    EXPECT_TRUE(eventually([&] { return relay().stream_count() == before + 1; }));
    return s;
  }

  OperatorWorld world_;
  std::shared_ptr<AppState> state_;
  test::TestServer server_;
};

// A user (or a test) may answer the moment the prompt reaches the stream,
// before its asker has begun to wait: the answer still reaches the asker.
TEST_F(PermissionsTest, AnAnswerGivenAsSoonAsThePromptIsOutIsNotLost) {
  auto sub = PermissionRelay::subscribe(state_->permissions());
  std::thread user([&] {
    for (std::string frame; sub->channel->pop(frame) == http::PopResult::kItem;) {
      const Json payload = Json::parse(frame.substr(frame.find('{')));
      ASSERT_TRUE(relay().respond(payload["prompt_id"], "allow-once"));
    }
  });
  for (int i = 0; i < 200; ++i) {
    const auto answer =
        relay().ask({"Bash", Json::object(), std::nullopt, std::nullopt, std::nullopt}, [] { return true; });
    ASSERT_EQ(answer.decision, "allow-once") << "prompt " << i;
  }
  sub->channel->close();
  user.join();
  EXPECT_EQ(relay().pending_count(), 0u);
}

TEST_F(PermissionsTest, OnePromptReachesEveryStreamAndOneAnswerResolvesIt) {
  auto first = open_stream();
  auto second = open_stream();
  EXPECT_EQ(first->content_type(), "text/event-stream");

  StreamClient prompt(server_.port(), "POST", "/api/permissions/prompt",
                      prompt_body("Bash", {{"command", "rm -rf build"}, {"note", "caf\xc3\xa9"}}));
  ASSERT_TRUE(first->wait_frames(1));
  ASSERT_TRUE(second->wait_frames(1));
  EXPECT_EQ(first->frames(), second->frames());
  const std::string frame = first->frames()[0];
  const Json payload = frame_event(frame);
  const std::string id = payload["prompt_id"];
  EXPECT_TRUE(is_prompt_id(id)) << id;
  EXPECT_EQ(id[12], '4');  // a random UUID's version digit
  EXPECT_EQ(frame, "data: {\"prompt_id\": \"" + id +
                       "\", \"tool\": \"Bash\", \"tool_input\": {\"command\": \"rm -rf build\", \"note\": "
                       "\"caf\\u00e9\"}, \"reason\": null, \"project\": null, \"stage_id\": null}\n\n");
  EXPECT_EQ(relay().pending_count(), 1u);
  EXPECT_FALSE(prompt.finished());  // waiting for the user

  auto answered = respond(id, "allow-session");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 204);
  EXPECT_EQ(answered->body, "");
  ASSERT_TRUE(prompt.wait_finished());
  EXPECT_EQ(prompt.wait_status(), 200);
  EXPECT_EQ(Json::parse(prompt.body()), Json({{"prompt_id", id}, {"decision", "allow-session"}}));
  EXPECT_EQ(relay().pending_count(), 0u);

  auto again = respond(id, "deny");
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(Json::parse(again->body), Json({{"detail", "Unknown prompt_id"}}));
}

TEST_F(PermissionsTest, BodiesThatBreakTheirRulesAre422) {
  struct Case {
    std::string path;
    std::string body;
    Json loc;
  };
  const std::vector<Case> cases = {
      {"/api/permissions/respond", R"({"prompt_id": "x", "decision": "allow-always"})", {"body", "decision"}},
      {"/api/permissions/respond", R"({"prompt_id": "x"})", {"body", "decision"}},
      {"/api/permissions/respond", R"({"decision": "deny"})", {"body", "prompt_id"}},
      {"/api/permissions/respond", R"({"prompt_id": 7, "decision": "deny"})", {"body", "prompt_id"}},
      {"/api/permissions/prompt", R"({"tool_input": {}})", {"body", "tool"}},
      {"/api/permissions/prompt", R"({"tool": "Bash", "tool_input": [1]})", {"body", "tool_input"}},
      {"/api/permissions/prompt", R"({"tool": "Bash", "reason": 3})", {"body", "reason"}},
      {"/api/permissions/prompt", R"([])", {"body"}},
  };
  for (const auto& c : cases) {
    auto res = server_.send("POST", c.path, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << c.body;
    const Json detail = Json::parse(res->body)["detail"];
    ASSERT_TRUE(detail.is_array()) << res->body;
    EXPECT_EQ(detail[0]["loc"], c.loc) << res->body;
  }
  EXPECT_EQ(relay().pending_count(), 0u);
  // Valid decisions for an unknown prompt: 404, whichever decision.
  for (const auto& d : kPermissionDecisions) EXPECT_EQ(respond("0123456789abcdef0123456789abcdef", d)->status, 404);
}

TEST_F(PermissionsTest, SeveralPromptsWaitAtOnceAndEachGetsItsOwnAnswer) {
  auto stream = open_stream();
  const std::vector<std::string> tools = {"Bash", "WebFetch", "Grep"};
  std::vector<std::unique_ptr<StreamClient>> prompts;
  for (const auto& t : tools) {
    prompts.push_back(std::make_unique<StreamClient>(server_.port(), "POST", "/api/permissions/prompt",
                                                     prompt_body(t, Json::object())));
  }
  ASSERT_TRUE(stream->wait_frames(3));
  std::map<std::string, std::string> id_of_tool;
  for (const auto& f : stream->frames()) id_of_tool[frame_event(f)["tool"]] = frame_event(f)["prompt_id"];
  ASSERT_EQ(id_of_tool.size(), 3u);
  std::set<std::string> ids;
  for (const auto& [tool, id] : id_of_tool) ids.insert(id);
  EXPECT_EQ(ids.size(), 3u);
  // Answered in reverse order, each with another decision; and a prompt
  // posted before a stream opened is not replayed on it.
  auto late = open_stream();
  const std::vector<std::string> decisions = {"deny", "allow-once", "allow-session"};
  for (int i = 2; i >= 0; --i) {
    EXPECT_EQ(respond(id_of_tool[tools[i]], decisions[i])->status, 204);
    ASSERT_TRUE(prompts[i]->wait_finished());
    EXPECT_EQ(Json::parse(prompts[i]->body())["decision"], decisions[i]);
    EXPECT_EQ(Json::parse(prompts[i]->body())["prompt_id"], id_of_tool[tools[i]]);
  }
  EXPECT_TRUE(late->frames().empty());
}

// What a front-end opening its stream late finds: the prompts still waiting,
// oldest first, each exactly as its stream frame carried it.
TEST_F(PermissionsTest, PendingListsTheWaitingPromptsOldestFirstAsTheStreamSentThem) {
  auto pending = [&] {
    auto res = server_.get("/api/permissions/pending");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    return Json::parse(res->body);
  };
  EXPECT_EQ(pending(), Json::array());

  auto stream = open_stream();
  StreamClient first(server_.port(), "POST", "/api/permissions/prompt",
                     Json{{"tool", "Bash"}, {"tool_input", {{"command", "ls"}}}, {"reason", "needs a listing"}}.dump());
  ASSERT_TRUE(stream->wait_frames(1));
  StreamClient second(server_.port(), "POST", "/api/permissions/prompt", R"({"tool": "WebFetch"})");
  ASSERT_TRUE(stream->wait_frames(2));
  const Json sent = Json::array({frame_event(stream->frames()[0]), frame_event(stream->frames()[1])});
  ASSERT_EQ(sent[1]["tool_input"], nullptr);  // defaults filled in as on the stream
  // Ordered comparison: the key order of each payload is the stream's too.
  EXPECT_EQ(pending(), sent);

  EXPECT_EQ(respond(sent[0]["prompt_id"].get<std::string>(), "deny")->status, 204);
  ASSERT_TRUE(first.wait_finished());
  EXPECT_EQ(pending(), Json::array({sent[1]}));
  EXPECT_EQ(respond(sent[1]["prompt_id"].get<std::string>(), "allow-once")->status, 204);
  ASSERT_TRUE(second.wait_finished());
  EXPECT_EQ(pending(), Json::array());
}

TEST_F(PermissionsTest, APromptWhoseCallerWentAwayIsDropped) {
  auto stream = open_stream();
  const std::string body = prompt_body("Bash", Json::object());
  const std::string request =
      "POST /api/permissions/prompt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = test::open_raw(server_.port(), request);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(stream->wait_frames(1));
  const std::string id = frame_event(stream->frames()[0])["prompt_id"];
  EXPECT_EQ(relay().pending_count(), 1u);
  test::close_socket(fd);
  EXPECT_TRUE(eventually([&] { return relay().pending_count() == 0; }, 3s));
  EXPECT_EQ(respond(id, "allow-once")->status, 404);
  EXPECT_EQ(server_.get("/api/permissions/pending")->body, "[]");
}

// Under load, a prompt answered the moment it reached the stream once came
// back to the relay as a 200 answer without a body ("not a JSON object"), so
// a command the user allowed was denied: the service published the prompt
// and began to wait for it in two steps, and an answer that came in between
// was taken out of the table before the wait looked it up. Here many relay
// posts run side by side, each answered over HTTP as soon as its frame
// arrives, while busy threads keep every core loaded; every one must come
// back allowed.
TEST_F(PermissionsTest, PromptsAnsweredTheMomentTheyArriveAreAllowedUnderLoad) {
  constexpr int kRelays = 8;
  constexpr int kPromptsEach = 25;
  constexpr int kTotal = kRelays * kPromptsEach;
  auto stream = open_stream();

  std::atomic<bool> done{false};
  std::vector<std::thread> hogs;
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
    hogs.emplace_back([&] {
      volatile uint64_t spin = 0;
      while (!done.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  // The user: answers every frame once, at once, over HTTP.
  std::atomic<int> answered{0};
  std::thread user([&] {
    auto client = server_.make_client();
    size_t seen = 0;
    while (seen < static_cast<size_t>(kTotal) && stream->wait_frames(seen + 1, 60s)) {
      const auto frames = stream->frames();
      for (; seen < frames.size(); ++seen) {
        const Json body = {{"prompt_id", frame_event(frames[seen])["prompt_id"]}, {"decision", "allow-once"}};
        auto res = client->Post("/api/permissions/respond", body.dump(), "application/json");
        if (res && res->status == 204) ++answered;
      }
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.port());
  std::atomic<int> allowed{0};
  std::vector<std::string> other;
  std::mutex other_mu;
  std::vector<std::thread> relays;
  for (int r = 0; r < kRelays; ++r) {
    relays.emplace_back([&, r] {
      for (int i = 0; i < kPromptsEach; ++i) {
        const Json input = {{"command", "echo " + std::to_string(r) + "-" + std::to_string(i)}};
        PermissionResponse reply = nalto::detail::relay_permission(url, "Bash", input, 60s);
        if (reply == PermissionResponse("allow")) {
          ++allowed;
        } else {
          std::lock_guard lock(other_mu);
          other.push_back(spaced_json(reply.to_json()));
        }
      }
    });
  }
  for (auto& t : relays) t.join();
  user.join();
  done = true;
  for (auto& t : hogs) t.join();
  EXPECT_EQ(answered.load(), kTotal);
  EXPECT_EQ(allowed.load(), kTotal) << ::testing::PrintToString(other);
  EXPECT_EQ(relay().pending_count(), 0u);
}

// The operator executable in relay mode, fed MCP messages on its standard
// input as the claude CLI feeds them.
class RelayProcess {
 public:
  explicit RelayProcess(const std::string& api_url) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("WORKFLOW_OPERATOR_API_URL", api_url.c_str(), 1);
      const std::string exe = testing::operator_binary().string();
      ::execl(exe.c_str(), exe.c_str(), "--permission-mcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~RelayProcess() {
    if (to_ >= 0) ::close(to_);
    ::close(from_);
    int status = 0;
    // The relay ends when its input ends; do not wait for ever if it does not.
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  void send(const Json& message) {
    const std::string line = message.dump() + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next reply line; null when none comes within `limit`.
  Json reply(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        Json j = Json::parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        return j;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

Json tools_call(int id, const std::string& tool_name, const Json& input) {
  return {
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "tools/call"},
      {"params",
       {{"name", "request_permission"},
        {"arguments", {{"tool_use_id", "toolu_" + std::to_string(id)}, {"tool_name", tool_name}, {"input", input}}}}}};
}

TEST_F(PermissionsTest, TheRelayServerAsksTheUserThroughTheServiceAndRelaysTheAnswer) {
  auto stream = open_stream();
  RelayProcess relay_process("http://127.0.0.1:" + std::to_string(server_.port()) + "/");
  relay_process.send({{"jsonrpc", "2.0"},
                      {"id", 0},
                      {"method", "initialize"},
                      {"params",
                       {{"protocolVersion", "2025-06-18"},
                        {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "claude-code"}, {"version", "2.1.0"}}}}}});
  const Json init = relay_process.reply();
  ASSERT_EQ(init["result"]["serverInfo"]["name"], "nalto") << init.dump();
  relay_process.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  struct Case {
    std::string tool;
    std::string decision;
    std::string reply_text;
  };
  const std::vector<Case> cases = {
      {"Bash", "deny", R"j({"behavior": "deny", "message": "Denied by translator (deny)"})j"},
      {"WebFetch", "allow-once", R"({"behavior": "allow"})"},
      {"Bash", "allow-session", R"({"behavior": "allow"})"},
  };
  int call_id = 1;
  for (const auto& c : cases) {
    const Json input = {{"command", "make " + c.tool}};
    relay_process.send(tools_call(call_id, c.tool, input));
    ASSERT_TRUE(stream->wait_frames(static_cast<size_t>(call_id), std::chrono::seconds(20)));
    const Json payload = frame_event(stream->frames().back());
    EXPECT_EQ(payload["tool"], c.tool);
    EXPECT_EQ(payload["tool_input"], input);
    EXPECT_EQ(payload["reason"], nullptr);
    EXPECT_EQ(respond(payload["prompt_id"], c.decision)->status, 204);
    const Json reply = relay_process.reply();
    EXPECT_EQ(reply["id"], call_id) << reply.dump();
    EXPECT_EQ(reply["result"]["content"][0]["text"], c.reply_text) << reply.dump();
    ++call_id;
  }
  EXPECT_EQ(relay().pending_count(), 0u);
}

}  // namespace
}  // namespace nalto::op
