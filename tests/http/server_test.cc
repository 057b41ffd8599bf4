// The server under hostile and careless clients: pipelining, bodies without
// framing, oversized requests, slow clients, deeply nested JSON.
#include "http/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/app.h"
#include "support/faulty_vault.h"
#include "support/http_fixture.h"

namespace nalto::http {
namespace {

using namespace std::chrono_literals;
using test::TestServer;

int count_of(std::string_view text, std::string_view part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::unique_ptr<App> make_app() {
  auto app = std::make_unique<App>();
  app->set_access_log(false);
  app->set_payload_max_length(200 * 1024);
  app->get("/api/echo/{word}", [](Request& req) { return Response::json({{"word", req.path_param("word")}}); });
  app->put("/api/doc", [](Request& req) { return Response::json({{"type", req.json().type_name()}}); }, Body::kJson);
  return app;
}

TEST(HostileClients, PipelinedRequestsAreAllAnsweredInOrderAtOnce) {
  TestServer server(make_app());
  auto started = std::chrono::steady_clock::now();
  std::string out = test::raw_exchange(server.port(),
                                       "GET /api/echo/one HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                       "GET /api/echo/two HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                       "GET /api/echo/three HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // A stalled connection would answer the first and then wait out the
  // keep-alive time-out (seconds) before closing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  size_t one = out.find("\"one\""), two = out.find("\"two\""), three = out.find("\"three\"");
  ASSERT_NE(three, std::string::npos) << out;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_EQ(count_of(out, "HTTP/1.1 200 OK"), 3) << out;
}

TEST(HostileClients, OversizedOrUnframedRequestsAreRefusedAtOnceAndTheServerGoesOn) {
  TestServer server(make_app());
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const std::vector<Case> cases = {
      {"body without any length is empty", "PUT /api/doc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 422"},
      {"chunked body over the limit",
       "PUT /api/doc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "20000\r\n" + std::string(0x20000, ' ') + "\r\n20000\r\n" + std::string(0x20000, ' ') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"sized body over the limit",
       "PUT /api/doc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300000\r\n\r\n" + std::string(300'000, ' '),
       "HTTP/1.1 413"},
      {"header fields over the limit", "GET /api/echo/a HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"head ending in a bare LF and a CRLF", "GET /api/echo/a HTTP/1.1\r\nHost: 127.0.0.1\n\r\n", "HTTP/1.1 400"},
      {"head with CR line ends", "GET /api/echo/a HTTP/1.1\rHost: 127.0.0.1\r\r", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    std::string out = test::raw_exchange(server.port(), c.request, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
    EXPECT_EQ(out.rfind(c.status_line, 0), 0u) << c.name << ": " << out.substr(0, 200);
  }
  EXPECT_EQ(test::json_of(server.get("/api/echo/still")), Json({{"word", "still"}}));
}

TEST(HostileClients, DeeplyNestedJsonIsRefusedWithoutHarm) {
  TestServer server(make_app());
  auto put = [&](const std::string& body) { return server.send("PUT", "/api/doc", body, "application/json"); };
  auto res = put(std::string(100'000, '['));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  Json fault = test::json_of(res)["detail"][0];
  EXPECT_EQ(fault["type"], "json_invalid");
  EXPECT_EQ(fault["loc"], Json::array({"body", kMaxJsonDepth}));

  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(put(nested(kMaxJsonDepth + 1))->status, 422);
  EXPECT_EQ(test::json_of(put(nested(kMaxJsonDepth))), Json({{"type", "array"}}));
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(test::json_of(put("[\"" + std::string(1000, '[') + "\"]")), Json({{"type", "array"}}));
}

// Clients that open connections and trickle (or never finish) a request head
// hold no worker, and each is closed once its head is overdue (by the
// clock the test moves on).
TEST(HostileClients, SlowClientsTakeNoWorkerAndAreClosedWhenOverdue) {
  nalto::testing::FakeClock clock;
  ScopedVaultEnv use_clock(clock);
  auto stats = std::make_shared<WorkerStats>();
  ServerOptions options;
  options.head_timeout = 1h;
  Server server(
      options, [](RawRequest& req) { return Response::json({{"target", req.target}}); }, nullptr, stats);
  int port = server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });

  constexpr int kSlow = 600;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = test::open_raw(port, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: ");
    ASSERT_GE(fd, 0) << i;
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);  // the server has read what they sent
  EXPECT_EQ(stats->threads.load(), 0);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(2s);
  auto res = client.Get("/normal");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"target":"/normal"})");

  clock.advance(options.head_timeout + 1s);
  int closed = 0;
  for (int fd : slow) {
    // Closed by the server at its next sweep: end of file (possibly after
    // nothing at all).
    std::string rest = test::read_some(fd, 5s);
    char byte;
    if (rest.empty() && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
    test::close_socket(fd);
  }
  EXPECT_EQ(closed, kSlow);
  server.stop();
  serving.join();
}

// A body that goes on trickling in, a byte now and then, is cut off once
// its own deadline has passed, as an overdue head is: each byte arriving in
// time is not enough.
TEST(HostileClients, ATricklingBodyIsClosedAtItsDeadline) {
  ServerOptions options;
  options.body_timeout = 300ms;
  options.io_timeout = 5s;  // far more than the client takes between bytes
  Server server(
      options, [](RawRequest& req) { return Response::json({{"size", req.body.size()}}); }, nullptr,
      std::make_shared<WorkerStats>());
  int port = server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });

  int fd = test::open_raw(port, "PUT /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n");
  ASSERT_GE(fd, 0);
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // One byte per 100 ms would take 10 s for the whole body.
  for (int i = 0; i < 30 && !closed; ++i) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    std::string answer = test::read_some(fd, 100ms);
    EXPECT_EQ(answer, "");  // no answer: the body never arrived
    char byte;
    closed = ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  test::close_socket(fd);

  // A body that arrives within its time is read as ever.
  httplib::Client client("127.0.0.1", port);
  auto res = client.Put("/fast", std::string(1000, 'x'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"size":1000})");
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace nalto::http
