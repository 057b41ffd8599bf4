// Streaming responses: frames arrive as written, long streams do not starve
// other requests, and clients that vanish free their worker threads.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "core/log.h"
#include "http/app.h"
#include "http/channel.h"
#include "http/stream.h"
#include "support/http_fixture.h"

namespace nalto::http {
namespace {

using namespace std::chrono_literals;
using test::TestServer;

// Polls `pred` until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Reads from `fd` until `marker` has arrived (or `timeout` passes).
std::string read_until(int fd, const std::string& marker, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    got += test::read_some(fd, 20ms);
  }
  return got;
}

std::string stream_request(const TestServer& server, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + server.host_header() + "\r\nAccept: text/event-stream\r\n\r\n";
}

// Routes:
//   GET /api/frames?n=N    writes N frames, then ends
//   GET /api/feed          streams what the test pushes into `feed`
//   GET /api/forever       waits for events that never come
//   GET /api/ticker        writes a frame every 10 ms until a write fails
//   GET /api/ping          an ordinary request
//   GET /api/throws        a producer that throws after one frame
struct StreamingApp {
  std::shared_ptr<Channel<std::string>> feed = std::make_shared<Channel<std::string>>();
  std::atomic<int> producers_running{0};
  std::atomic<int> producers_ended{0};
  std::atomic<bool> ticker_stopped{false};

  std::unique_ptr<App> make() {
    auto app = std::make_unique<App>();
    app->set_access_log(false);
    app->get("/api/frames", [](Request& req) {
      int n = std::stoi(req.query("n").value_or("3"));
      return Response::stream("text/event-stream", [n](StreamSink& sink) {
        for (int i = 0; i < n; ++i) {
          if (!sink.write("data: {\"i\": " + std::to_string(i) + "}\n\n")) return;
        }
      });
    });
    app->get("/api/feed", [this](Request&) {
      return Response::stream("text/event-stream", [this](StreamSink& sink) { pump(sink, *feed, 50ms); });
    });
    app->get("/api/forever", [this](Request&) {
      return Response::stream("text/event-stream", [this](StreamSink& sink) {
        ++producers_running;
        Channel<std::string> never;
        pump(sink, never, 50ms);
        --producers_running;
        ++producers_ended;
      });
    });
    app->get("/api/ticker", [this](Request&) {
      return Response::stream("text/event-stream", [this](StreamSink& sink) {
        while (sink.write("data: tick\n\n")) std::this_thread::sleep_for(10ms);
        ticker_stopped = true;
      });
    });
    app->get("/api/ping", [](Request&) { return Response::json({{"pong", true}}); });
    app->get("/api/throws", [](Request&) {
      return Response::stream("text/event-stream", [](StreamSink& sink) {
        sink.write("data: 1\n\n");
        throw std::runtime_error("producer failed");
      });
    });
    return app;
  }
};

class StreamingTest : public ::testing::Test {
 protected:
  StreamingApp fixture;
  TestServer server{fixture.make()};
};

TEST_F(StreamingTest, FramesArriveInOrderAndTheStreamEnds) {
  auto res = server.get("/api/frames?n=3");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->body, "data: {\"i\": 0}\n\ndata: {\"i\": 1}\n\ndata: {\"i\": 2}\n\n");
  // A stream with nothing to send still ends properly.
  res = server.get("/api/frames?n=0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "");
}

TEST_F(StreamingTest, FramesAreDeliveredLiveWithoutKeepAliveTraffic) {
  int fd = test::open_raw(server.port(), stream_request(server, "/api/feed"));
  ASSERT_GE(fd, 0);
  std::string head = test::read_some(fd, 300ms);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // Several poll intervals pass with nothing on the wire.
  EXPECT_EQ(test::read_some(fd, 300ms), "");
  fixture.feed->push("data: {\"n\": 1}\n\n");
  std::string chunk = read_until(fd, "\n\n", 2000ms);
  EXPECT_NE(chunk.find("data: {\"n\": 1}\n\n"), std::string::npos) << chunk;
  fixture.feed->close();
  std::string tail = read_until(fd, "0\r\n\r\n", 2000ms);
  EXPECT_NE(tail.find("0\r\n\r\n"), std::string::npos) << tail;  // the chunked end marker
  test::close_socket(fd);
}

TEST_F(StreamingTest, LongStreamsDoNotStarveOtherRequests) {
  int a = test::open_raw(server.port(), stream_request(server, "/api/forever"));
  int b = test::open_raw(server.port(), stream_request(server, "/api/forever"));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(eventually([&] { return fixture.producers_running == 2; }, 2000ms));
  // Ordinary requests, several at a time, while both streams stay open.
  auto started = std::chrono::steady_clock::now();
  std::vector<std::future<int>> replies;
  for (int i = 0; i < 20; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      auto res = server.make_client()->Get("/api/ping");
      return res ? res->status : -1;
    }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(fixture.producers_running, 2);
  test::close_socket(a);
  test::close_socket(b);
}

TEST_F(StreamingTest, DepartedClientsLeaveNoWorkerBusy) {
  // Regression: a provider that never writes while its client is gone was
  // called again forever by the server library and held its thread.
  for (int i = 0; i < 10; ++i) {
    int fd = test::open_raw(server.port(), stream_request(server, "/api/forever"));
    ASSERT_GE(fd, 0);
    read_until(fd, "\r\n\r\n", 2000ms);  // the response has started
    test::close_socket(fd);
  }
  EXPECT_TRUE(eventually([&] { return fixture.producers_ended == 10; }, 3000ms)) << fixture.producers_ended;
  EXPECT_TRUE(eventually([&] { return server.app().busy_workers() == 0; }, 3000ms)) << server.app().busy_workers();
  auto started = std::chrono::steady_clock::now();
  auto client = server.make_client();
  for (int i = 0; i < 50; ++i) {
    auto res = client->Get("/api/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(StreamingTest, WriteReportsADepartedClient) {
  int fd = test::open_raw(server.port(), stream_request(server, "/api/ticker"));
  ASSERT_GE(fd, 0);
  EXPECT_NE(test::read_some(fd, 300ms).find("data: tick"), std::string::npos);
  test::close_socket(fd);
  EXPECT_TRUE(eventually([&] { return fixture.ticker_stopped.load(); }, 3000ms));
  EXPECT_TRUE(eventually([&] { return server.app().busy_workers() == 0; }, 3000ms));
}

TEST_F(StreamingTest, ProducerExceptionEndsTheStreamAndKeepsTheServer) {
  std::string captured;
  log::detail::capture_to(&captured);
  auto res = server.get("/api/throws");
  log::detail::capture_to(nullptr);
  EXPECT_NE(captured.find("ERROR   server: Exception in a response stream: producer failed"), std::string::npos)
      << captured;
  // The connection is cut: the client sees an incomplete or failed response.
  EXPECT_TRUE(!res || res->body.find("data: 1") != std::string::npos);
  EXPECT_EQ(server.get("/api/ping")->status, 200);
  EXPECT_TRUE(eventually([&] { return server.app().busy_workers() == 0; }, 3000ms));
}

TEST(StreamingStop, StopEndsOpenStreams) {
  StreamingApp fixture;
  auto app = fixture.make();
  int port = app->start();
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(test::open_raw(port, "GET /api/forever HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return fixture.producers_running == 3; }, 2000ms));
  auto started = std::chrono::steady_clock::now();
  app->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(fixture.producers_ended, 3);
  EXPECT_EQ(app->worker_threads(), 0);
  for (int fd : fds) test::close_socket(fd);
}

}  // namespace
}  // namespace nalto::http
