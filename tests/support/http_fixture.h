// Serving an http::App to a test over real HTTP.
//
//   auto app = create_app(...);          // std::unique_ptr<http::App>
//   test::TestServer server(std::move(app));
//   auto res = server.get("/api/health");
//   EXPECT_EQ(res->status, 200);
//   EXPECT_EQ(test::json_of(res)["status"], "ok");
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "http/app.h"

namespace nalto::test {

// Starts the app on 127.0.0.1 and a port the system chooses, on a
// background thread; stops it (and joins its workers) on destruction.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<http::App> app);
  // Serves an app that the test keeps; it must outlive the server.
  explicit TestServer(http::App& app);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  http::App& app() { return *app_; }
  int port() const { return port_; }
  std::string host_header() const;  // "127.0.0.1:<port>"

  // A client for this server: read time-out 10 s, no keep-alive, paths sent
  // exactly as written (no client-side percent-encoding).
  std::unique_ptr<httplib::Client> make_client() const;
  httplib::Client& client() { return *client_; }

  // Shorthands on client(); `headers` are added to the request.
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {});
  httplib::Result del(const std::string& path, const httplib::Headers& headers = {});
  httplib::Result post_json(const std::string& path, const Json& body, const httplib::Headers& headers = {});
  httplib::Result put_json(const std::string& path, const Json& body, const httplib::Headers& headers = {});
  // A body sent as it is, with the given Content-Type ("" for none).
  httplib::Result send(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& content_type, const httplib::Headers& headers = {});

 private:
  std::unique_ptr<http::App> owned_;
  http::App* app_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

// Sends every route of the server's app that changes state (POST, PUT,
// PATCH, DELETE; each path parameter "x", the body "{}") from each kind of
// caller: the service's own pages, `dev_origins` (pages the app lets in as
// well), a program without Origin, a page on another local port, a foreign
// host and an opaque ("null") origin. Records a failure wherever one of
// the last three is not refused with 403 or one of the others is. Streams
// that take a GET are sent from the refused callers as well.
void expect_only_own_origins(TestServer& server, const std::vector<std::string>& dev_origins);

// The response body parsed as JSON; records a test failure (and returns
// null) when there is no response or the body is not JSON.
Json json_of(const httplib::Result& res);

// Writes `request` (raw bytes) to 127.0.0.1:`port` and returns everything the
// server sends until it closes the connection or `timeout` passes. For
// requests a client library would not send as written.
std::string raw_exchange(int port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Opens a connection and sends `request` on it, keeping the socket open; the
// caller closes it with close_socket(). -1 on failure.
int open_raw(int port, std::string_view request);
// Reads what is available within `timeout` (at most `max_bytes`).
std::string read_some(int fd, std::chrono::milliseconds timeout, size_t max_bytes = 65536);
void close_socket(int fd);

// `data`, a gzip member, inflated; nothing when it is not one.
std::optional<std::string> gunzip(const std::string& data);

}  // namespace nalto::test
