#include "http/app.h"

#include <httplib.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/log.h"
#include "http/connection_probe.h"
#include "http/static_files.h"

namespace nalto::http {

namespace {

const log::Logger kLog("http");
const log::Logger kAccessLog("access");

constexpr size_t PAYLOAD_MAX_BYTES = 32 * 1024 * 1024;
constexpr size_t KEEP_ALIVE_MAX_COUNT = 100;
constexpr time_t KEEP_ALIVE_TIMEOUT_S = 5;
constexpr time_t READ_TIMEOUT_S = 10;
constexpr time_t WRITE_TIMEOUT_S = 10;
constexpr const char* CORS_ALLOW_METHODS = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr const char* CORS_MAX_AGE_S = "600";

// cpp-httplib listens with a backlog of 5: a burst of connections (a page
// loading its assets next to a few open streams) overflows it and the client
// retries only after a second. bind() raises it.
constexpr int LISTEN_BACKLOG = 128;

// Every request reaches the catch-all handlers below under this path; the
// real path is taken from the request target (see App::App).
constexpr const char* CATCH_ALL_PATH = "*";

Response detail_response(int status, const Json& detail) { return Response::json(nalto::detail(detail), status); }

bool is_state_changing(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::optional<std::string> header_of(const httplib::Request& raw, const char* name) {
  if (!raw.has_header(name)) return std::nullopt;
  return raw.get_header_value(name);
}

Json missing_body_faults() {
  Json fault = Json::object();
  fault["type"] = "missing";
  fault["loc"] = Json::array({"body"});
  fault["msg"] = "Field required";
  fault["input"] = nullptr;
  return Json::array({fault});
}

Json invalid_json_faults(const Json::parse_error& e) {
  std::string message = e.what();
  // Drop the library's "[json.exception.parse_error.101] " prefix.
  if (!message.empty() && message.front() == '[') {
    size_t close = message.find("] ");
    if (close != std::string::npos) message = message.substr(close + 2);
  }
  Json fault = Json::object();
  fault["type"] = "json_invalid";
  // The parser counts the offending byte from 1; the position is from 0.
  fault["loc"] = Json::array({"body", e.byte > 0 ? e.byte - 1 : 0});
  fault["msg"] = "JSON decode error";
  fault["input"] = Json::object();
  fault["ctx"] = Json::object({{"error", message}});
  return Json::array({fault});
}

// The StreamSink of one chunked response. Lives for one call of the content
// provider, on the worker thread serving the connection.
class ChunkSink final : public StreamSink {
 public:
  ChunkSink(httplib::DataSink& sink, const ConnectionProbe& probe, const std::atomic<bool>& stopping)
      : sink_(sink), probe_(probe), stopping_(stopping) {}

  bool write(std::string_view data) override {
    if (!connected()) return false;
    // An empty chunk would end the response (and httplib treats a zero-length
    // write as the end of data), so there is nothing to send.
    if (data.empty()) return true;
    if (!sink_.write(data.data(), data.size())) gone_ = true;
    return !gone_;
  }

  bool connected() override {
    if (!gone_ && (stopping_.load() || !sink_.is_writable() || probe_.peer_gone())) gone_ = true;
    return !gone_;
  }

  bool gone() const { return gone_; }

 private:
  httplib::DataSink& sink_;
  const ConnectionProbe& probe_;
  const std::atomic<bool>& stopping_;
  bool gone_ = false;
};

// Bounds what the allocator keeps of a load it has served. By default glibc
// gives each thread that allocates under contention an arena of its own (up
// to eight per core) and keeps the freed memory of each for reuse, so a
// service that once answered many connections at once holds the peak of all
// of them for good; a large answer (a listing of megabytes) also raises the
// threshold below which freed memory is kept rather than returned. Two
// arenas (one per core of the machines this runs on), and blocks from
// 256 KiB up mapped on their own and returned when freed, keep the resident
// size near what the service needs now. Once per process, before the first
// worker runs.
void bound_allocator() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr int kArenas = 2;
    constexpr int kMmapThresholdBytes = 256 * 1024;
    constexpr int kTrimThresholdBytes = 1024 * 1024;
    mallopt(M_ARENA_MAX, kArenas);
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  });
#endif
}

}  // namespace

// Gives access to the listening socket, which httplib keeps to itself.
class App::Server : public httplib::Server {
 public:
  socket_t listening_socket() const { return svr_sock_; }
};

// ---- HttpError ----

HttpError::HttpError(int status, Json detail)
    : Error(detail.is_string() ? detail.get<std::string>() : detail.dump(-1, ' ', false, Json::error_handler_t::replace)), status_(status), detail_(std::move(detail)) {}

void raise_body_faults(const RecordValidationError& error) { throw HttpError(422, error.to_json("body")); }

// ---- Request ----

Request::Request(const httplib::Request& raw, PathParams params) : raw_(raw), params_(std::move(params)) {
  auto [path, query] = split_target(raw_.target);
  path_ = path;
  query_ = parse_query(query);
}

const std::string& Request::method() const { return raw_.method; }
const std::string& Request::target() const { return raw_.target; }
const std::string& Request::remote_addr() const { return raw_.remote_addr; }
const std::string& Request::body() const { return raw_.body; }

const std::string& Request::path_param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  throw std::out_of_range("no path parameter '" + std::string(name) + "'");
}

std::optional<std::string> Request::query(std::string_view name) const {
  for (const auto& [key, value] : query_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Request::query_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : query_) {
    if (key == name) out.push_back(value);
  }
  return out;
}

std::optional<std::string> Request::header(std::string_view name) const {
  std::string key(name);
  if (!raw_.has_header(key)) return std::nullopt;
  return raw_.get_header_value(key);
}

const Json& Request::json() {
  if (!json_) {
    if (raw_.body.empty()) throw HttpError(422, missing_body_faults());
    try {
      json_ = Json::parse(raw_.body);
    } catch (const Json::parse_error& e) {
      throw HttpError(422, invalid_json_faults(e));
    }
  }
  return *json_;
}

std::optional<Json> Request::json_opt() {
  if (!json_ && raw_.body.empty()) return std::nullopt;
  return json();
}

// ---- Response ----

Response Response::json(const Json& body, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::stream(std::string content_type, StreamProducer producer, int status) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.producer = std::move(producer);
  return r;
}

Response& Response::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---- App ----

App::App() : server_(std::make_unique<Server>()) {
  bound_allocator();
  auto& svr = *server_;
  svr.new_task_queue = [this] { return new GrowingTaskQueue(worker_options_, stats_); };
  svr.set_payload_max_length(PAYLOAD_MAX_BYTES);
  svr.set_keep_alive_max_count(KEEP_ALIVE_MAX_COUNT);
  svr.set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT_S);
  svr.set_read_timeout(READ_TIMEOUT_S);
  svr.set_write_timeout(WRITE_TIMEOUT_S);
  // httplib writes a response as its head and then its body (or each chunk
  // of a stream) in separate sends. With Nagle's algorithm on, the second
  // send of a small response waits for the client's delayed ACK of the
  // first: about 40 ms per request on a kept-alive connection. The option is
  // set on the listening socket, and Linux hands it to every accepted one.
  svr.set_tcp_nodelay(true);

  // cpp-httplib matches its handlers with std::regex against the decoded
  // path, which both loses the encoded slashes that routing must see and
  // recurses once per character of the path. Routing happens in dispatch()
  // on the raw target instead, so the path httplib looks at is replaced by a
  // fixed token before its own routing runs. (The request object is not
  // const itself; httplib only hands it out as const.)
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    {
      std::lock_guard lock(answering_mu_);
      answering_.emplace(req.remote_addr, req.remote_port);
    }
    auto& request = const_cast<httplib::Request&>(req);
    request.path = CATCH_ALL_PATH;
    // The service answers only on loopback, where compression costs far more
    // than it saves: httplib compresses text with brotli at its best (and
    // slowest) quality whenever a browser offers it, which took seconds for a
    // 1 MB file. Answers go out as they are.
    request.headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  const std::string pattern = R"(\*)";
  svr.Get(pattern, handler);
  svr.Post(pattern, handler);
  svr.Put(pattern, handler);
  svr.Patch(pattern, handler);
  svr.Delete(pattern, handler);
  svr.Options(pattern, handler);

  // httplib calls its logger once the response has been written.
  svr.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    {
      std::lock_guard lock(answering_mu_);
      answering_.erase({req.remote_addr, req.remote_port});
    }
    if (!access_log_) return;
    kAccessLog.info("%s:%d - \"%s %s %s\" %d", req.remote_addr.c_str(), req.remote_port, req.method.c_str(),
                    req.target.c_str(), req.version.c_str(), res.status);
  });
}

App::~App() { stop(); }

App& App::route(std::string method, std::string_view pattern, Handler handler, Body body) {
  routes_.push_back(Route{std::move(method), RoutePattern(pattern), std::move(handler), body});
  return *this;
}

void App::set_static_dir(std::filesystem::path dir) { static_dir_ = std::move(dir); }
void App::set_cors_origins(std::vector<std::string> origins) { cors_.allowed_origins = std::move(origins); }
void App::set_access_log(bool on) { access_log_ = on; }
void App::set_payload_max_length(size_t bytes) { server_->set_payload_max_length(bytes); }
void App::set_worker_options(TaskQueueOptions options) { worker_options_ = options; }
void App::on_startup(std::function<void()> hook) { startup_hooks_.push_back(std::move(hook)); }

int App::bind(const std::string& host, int port) {
  if (host != "127.0.0.1" && host != "::1") {
    throw std::invalid_argument("the service binds the loopback interface only, not " + host);
  }
  if (!started_up_) {
    started_up_ = true;
    for (auto& hook : startup_hooks_) hook();
  }
  host_ = host;
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ < 0) port_ = 0;
  } else if (server_->bind_to_port(host, port)) {
    port_ = port;
  } else {
    port_ = 0;
  }
  if (port_ == 0) throw RuntimeError("Could not bind " + host + ":" + std::to_string(port));
#ifndef _WIN32
  // Listening again on a listening socket only changes its backlog.
  ::listen(server_->listening_socket(), LISTEN_BACKLOG);
#endif
  return port_;
}

void App::serve() {
  if (stopping_) return;
  server_->listen_after_bind();
}

void App::listen(const std::string& host, int port) {
  bind(host, port);
  serve();
}

int App::start(const std::string& host, int port) {
  int bound = bind(host, port);
  background_ = std::thread([this] {
    try {
      serve();
    } catch (const std::exception& e) {
      kLog.error("HTTP server failed: %s", e.what());
    }
  });
  // stop() only takes effect once the server runs its accept loop, so wait
  // for it (the port already accepts connections: they queue until then).
  while (!server_->is_running() && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void App::stop() {
  stopping_ = true;
  server_->stop();
  // Workers keep an idle keep-alive connection open for its whole time-out;
  // ending their reads lets them go now. Connections still answering finish
  // their response first (streams end through stopping_).
  stop_reading_connections(host_, port_, [this](const std::string& addr, int port) {
    std::lock_guard lock(answering_mu_);
    return answering_.count({addr, port}) > 0;
  });
  if (background_.joinable()) background_.join();
}

void App::dispatch(const httplib::Request& raw, httplib::Response& out) {
  auto origin = header_of(raw, "Origin");
  Response res = answer(raw, origin);
  bool has_cors_headers = false;  // a preflight answer carries its own
  for (const auto& h : res.headers) has_cors_headers |= h.first == "Access-Control-Allow-Origin";
  if (origin && cors_.allows(*origin) && !has_cors_headers) {
    res.with_header("Access-Control-Allow-Origin", *origin).with_header("Vary", "Origin");
  }
  deliver(std::move(res), raw, out);
}

Response App::answer(const httplib::Request& raw, const std::optional<std::string>& origin) {
  // A page on a foreign name that resolves to 127.0.0.1 (DNS rebinding)
  // still sends its own name as Host. A request without any Host header
  // cannot come from such a page and is let through.
  if (auto host = header_of(raw, "Host"); host && !is_loopback_host(*host)) {
    return detail_response(403, "Host not allowed");
  }

  if (raw.method == "OPTIONS" && origin && raw.has_header("Access-Control-Request-Method")) {
    if (!cors_.allows(*origin)) return Response::text("Disallowed CORS origin", 400);
    Response res = Response::text("OK", 200);
    res.with_header("Access-Control-Allow-Origin", *origin)
        .with_header("Access-Control-Allow-Methods", CORS_ALLOW_METHODS)
        .with_header("Access-Control-Max-Age", CORS_MAX_AGE_S)
        .with_header("Vary", "Origin");
    if (auto requested = header_of(raw, "Access-Control-Request-Headers")) {
      res.with_header("Access-Control-Allow-Headers", *requested);
    }
    return res;
  }

  if (is_state_changing(raw.method) && origin && !is_loopback_origin(*origin)) {
    return detail_response(403, "Cross-origin request refused");
  }

  auto raw_path = split_target(raw.target).first;
  const std::string method = raw.method == "HEAD" ? "GET" : raw.method;
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    auto params = route.pattern.match(raw_path);
    if (!params) continue;
    if (route.method == method) {
      Request req(raw, std::move(*params));
      return call_route(route, req);
    }
    allowed.push_back(route.method);
  }
  if (method == "GET") {
    if (auto file = static_file(raw_path)) return std::move(*file);
  }
  if (allowed.empty()) return detail_response(404, "Not Found");
  std::string allow;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (std::find(allowed.begin(), allowed.begin() + i, allowed[i]) != allowed.begin() + i) continue;
    allow += allow.empty() ? allowed[i] : ", " + allowed[i];
  }
  return detail_response(405, "Method Not Allowed").with_header("Allow", allow);
}

Response App::call_route(const Route& route, Request& req) {
  try {
    if (route.body != Body::none) {
      auto content_type = req.header("Content-Type");
      if (!req.body().empty() && !(content_type && is_json_content_type(*content_type))) {
        return detail_response(415, "Request body must be JSON (Content-Type: application/json)");
      }
      if (route.body == Body::json) {
        req.json();
      } else {
        req.json_opt();
      }
    }
    return route.handler(req);
  } catch (const HttpError& e) {
    return detail_response(e.status(), e.detail());
  } catch (const std::exception& e) {
    kLog.error("Exception in %s %s: %s", req.method().c_str(), req.target().c_str(), e.what());
  } catch (...) {
    kLog.error("Exception in %s %s: unknown exception", req.method().c_str(), req.target().c_str());
  }
  return Response::text("Internal Server Error", 500);
}

std::optional<Response> App::static_file(std::string_view raw_path) const {
  if (!static_dir_) return std::nullopt;
  auto file = resolve_static_file(*static_dir_, raw_path);
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return Response::text(std::move(content).str(), 200, content_type_for(*file));
}

void App::deliver(Response res, const httplib::Request& raw, httplib::Response& out) {
  out.status = res.status;
  for (auto& [name, value] : res.headers) out.headers.emplace(std::move(name), std::move(value));
  if (res.producer) {
    auto producer = std::make_shared<StreamProducer>(std::move(res.producer));
    out.set_chunked_content_provider(
        res.content_type, [this, producer, local_addr = raw.local_addr, local_port = raw.local_port,
                           remote_addr = raw.remote_addr, remote_port = raw.remote_port](size_t, httplib::DataSink& sink) {
          // Called once: the producer runs for the whole stream. Returning
          // without done() after the client left would make httplib call the
          // provider again forever, so every path out ends the stream.
          ConnectionProbe probe(local_addr, local_port, remote_addr, remote_port);
          ChunkSink chunks(sink, probe, stopping_);
          try {
            (*producer)(chunks);
          } catch (const std::exception& e) {
            kLog.error("Exception in a response stream: %s", e.what());
            return false;
          } catch (...) {
            kLog.error("Exception in a response stream: unknown exception");
            return false;
          }
          if (chunks.gone()) return false;
          sink.done();
          return true;
        });
  } else if (!res.content_type.empty()) {
    out.set_content(std::move(res.body), res.content_type);
  }
}

}  // namespace nalto::http
