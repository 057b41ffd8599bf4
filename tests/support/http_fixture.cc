#include "support/http_fixture.h"

#include <optional>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace nalto::test {

TestServer::TestServer(std::unique_ptr<http::App> app) : owned_(std::move(app)), app_(owned_.get()) {
  port_ = app_->start();
  client_ = make_client();
}

TestServer::TestServer(http::App& app) : app_(&app) {
  port_ = app_->start();
  client_ = make_client();
}

TestServer::~TestServer() {
  client_.reset();
  app_->stop();
}

std::string TestServer::host_header() const { return "127.0.0.1:" + std::to_string(port_); }

std::unique_ptr<httplib::Client> TestServer::make_client() const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client->set_read_timeout(10, 0);
  client->set_connection_timeout(5, 0);
  client->set_keep_alive(false);
  client->set_url_encode(false);
  return client;
}

httplib::Result TestServer::get(const std::string& path, const httplib::Headers& headers) {
  return client_->Get(path, headers);
}

httplib::Result TestServer::del(const std::string& path, const httplib::Headers& headers) {
  return client_->Delete(path, headers);
}

httplib::Result TestServer::post_json(const std::string& path, const Json& body, const httplib::Headers& headers) {
  return client_->Post(path, headers, body.dump(), "application/json");
}

httplib::Result TestServer::put_json(const std::string& path, const Json& body, const httplib::Headers& headers) {
  return client_->Put(path, headers, body.dump(), "application/json");
}

httplib::Result TestServer::send(const std::string& method, const std::string& path, const std::string& body,
                                 const std::string& content_type, const httplib::Headers& headers) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  req.body = body;
  if (!content_type.empty()) req.set_header("Content-Type", content_type);
  return client_->send(req);
}

namespace {

// The route pattern with each parameter ("{slug}", "{path:path}") as "x".
std::string example_path(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    i = pattern.find('}', i);
    out += 'x';
  }
  return out;
}

}  // namespace

void expect_only_own_origins(TestServer& server, const std::vector<std::string>& dev_origins) {
  const std::string port = std::to_string(server.port());
  struct Caller {
    std::string name;
    std::optional<std::string> origin;
    bool allowed;
  };
  std::vector<Caller> callers = {
      {"own page", "http://127.0.0.1:" + port, true},
      {"own page by name", "http://localhost:" + port, true},
      {"program without Origin", std::nullopt, true},
      {"page on another local port", "http://127.0.0.1:" + std::to_string(server.port() + 1), false},
      {"page on another local port by name", "http://localhost:5999", false},
      {"foreign host", "https://evil.example", false},
      {"opaque origin", "null", false},
  };
  for (const auto& origin : dev_origins) callers.push_back({"development server " + origin, origin, true});
  int routes = 0;
  for (const auto& [method, pattern] : server.app().route_list()) {
    const bool changes = method != "GET";
    const std::string path = example_path(pattern);
    ++routes;
    for (const auto& caller : callers) {
      // A GET from an allowed caller may open a stream that never ends.
      if (!changes && caller.allowed) continue;
      httplib::Headers headers;
      if (caller.origin) headers.emplace("Origin", *caller.origin);
      auto res = server.send(method, path, changes ? "{}" : "", changes ? "application/json" : "", headers);
      const std::string what = method + " " + path + " from " + caller.name;
      if (!res) {
        ADD_FAILURE() << what << ": no response: " << httplib::to_string(res.error());
        continue;
      }
      if (caller.allowed) {
        EXPECT_NE(res->status, 403) << what << ": " << res->body;
      } else {
        EXPECT_EQ(res->status, 403) << what;
        EXPECT_EQ(res->body, R"({"detail":"Cross-origin request refused"})") << what;
      }
    }
  }
  EXPECT_GT(routes, 0);
}

Json json_of(const httplib::Result& res) {
  if (!res) {
    ADD_FAILURE() << "no response: " << httplib::to_string(res.error());
    return nullptr;
  }
  auto parsed = parse_json(res->body);
  if (!parsed) {
    ADD_FAILURE() << "response body is not JSON: " << res->body;
    return nullptr;
  }
  return *parsed;
}

int open_raw(int port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  return fd;
}

std::string read_some(int fd, std::chrono::milliseconds timeout, size_t max_bytes) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < max_bytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max_bytes - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void close_socket(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string raw_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  int fd = open_raw(port, request);
  if (fd < 0) {
    ADD_FAILURE() << "could not connect to port " << port;
    return {};
  }
  std::string out = read_some(fd, timeout, 1 << 24);
  close_socket(fd);
  return out;
}

std::optional<std::string> gunzip(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    status = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (status != Z_STREAM_END || zs.avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace nalto::test
