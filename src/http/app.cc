/*
 * Answers HTTP requests on a loopback port from registered handlers, a static folder and an error
 * table. bind runs the startup hooks and creates the server, whose callback hands each request to
 * dispatch; that gets an answer and then adds compression and the shared headers. Host and Origin
 * are checked before a route is looked up, and call_route reads the JSON body before the handler
 * runs. Exceptions become answers in a fixed order: HttpError, the error table, a plain 500.
 * Routes and settings are read without a lock while requests are served, so they must be in place
 * before serving starts.
 */
#include "http/app.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <stdexcept>

#include "core/beneath.h"
#include "core/log.h"
#include "http/gzip.h"
#include "http/server.h"
#include "http/static_files.h"

namespace nalto::http {

namespace {

const log::Logger kLog("app");
const log::Logger kAccessLog("access");

// Sent in each preflight answer, whatever the path's own routes accept; the real request can still
// end in 405.
constexpr const char* kCorsAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr const char* kCorsMaxAgeS = "600";

// {"detail": detail} with `status`.
Response detail_response(int status, const Json& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  return Response::json(body, status);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter for bytes from 0x80 up: where char is signed they would reach
           // tolower as negative values, which is undefined behaviour.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> header_of(const RawRequest& raw, const char* name) {
  auto value = raw.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

Json missing_body_faults() {
  Json fault = Json::object();
  fault["type"] = "missing";
  fault["loc"] = Json::array({"body"});
  fault["msg"] = "Field required";
  fault["input"] = nullptr;
  return Json::array({fault});
}

// The offset goes into `loc` as given, without the shift by one that invalid_json_faults makes for
// the parser's positions.
Json too_deep_faults(size_t offset) {
  Json fault = Json::object();
  fault["type"] = "json_invalid";
  fault["loc"] = Json::array({"body", offset});
  fault["msg"] = "JSON decode error";
  fault["input"] = Json::object();
  fault["ctx"] = Json::object({{"error", json_too_deep_message(offset)}});
  return Json::array({fault});
}

// `byte` counts from 1, as the parser does; 0 when it names no byte.
Json invalid_json_faults(const Json::exception& e, size_t byte) {
  std::string message = e.what();
  // Drop the library's "[json.exception.parse_error.101] " prefix.
  if (!message.empty() && message.front() == '[') {
    size_t close = message.find("] ");
    if (close != std::string::npos) message = message.substr(close + 2);
  }
  // A fault at the fifth byte gives `byte` 5 and the location ["body", 4]. An unknown position
  // stays 0, because 0 - 1 in size_t would wrap to a huge number.
  Json fault = Json::object();
  fault["type"] = "json_invalid";
  // The parser counts the offending byte from 1; the position is from 0.
  fault["loc"] = Json::array({"body", byte > 0 ? byte - 1 : 0});
  fault["msg"] = "JSON decode error";
  fault["input"] = Json::object();
  fault["ctx"] = Json::object({{"error", message}});
  return Json::array({fault});
}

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
  // A process may build more than one App; the first sets the limits and later ones find them set.
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr int kArenas = 2;
    constexpr int kMmapThresholdBytes = 256 * 1024;
    constexpr int kTrimThresholdBytes = 1024 * 1024;
    mallopt(M_ARENA_MAX, kArenas);
    // Setting a threshold by hand also switches off glibc's dynamic adjustment, which would
    // otherwise raise the mmap threshold when large mapped blocks are freed.
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  });
#endif
}

}  // namespace

// ---- HttpError ----

HttpError::HttpError(int status, Json detail)
    : Error(detail.is_string() ? detail.get<std::string>() : detail.dump(-1, ' ', false, Json::error_handler_t::replace)), status_(status), detail_(std::move(detail)) {}

// Does not return. Called from a handler, it ends in call_route, which sends the faults as a 422
// answer.
void raise_body_faults(const RecordValidationError& error) { throw HttpError(422, error.to_json("body")); }

// ---- Request ----

Request::Request(const RawRequest& raw, PathParams params) : raw_(raw), params_(std::move(params)) {
  auto [path, query] = split_target(raw_.target);
  path_ = path;
  query_ = parse_query(query);
}

const std::string& Request::method() const { return raw_.method; }
const std::string& Request::target() const { return raw_.target; }
const std::string& Request::remote_addr() const { return raw_.remote_addr; }
const std::string& Request::body() const { return raw_.body; }

// The name must be one that the route's pattern captures. A miss throws std::out_of_range, which
// call_route treats like any other exception: the error table is asked, then a 500 is sent. The
// reference is valid as long as the Request.
const std::string& Request::path_param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  throw std::out_of_range("no path parameter '" + std::string(name) + "'");
}

// The first of several equal names wins: for "a=1&a=2" this gives "1", while query_all gives both.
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
  auto value = raw_.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Parses on the first call and keeps the result, so a handler that calls it after call_route gets
// the stored value. A failed parse leaves json_ unset, and a further call throws again.
const Json& Request::json() {
  if (!json_) {
    if (raw_.body.empty()) throw HttpError(422, missing_body_faults());
    // The nesting is checked on the raw text, so a body that is too deep is refused before a tree
    // is built from it.
    if (auto deep = json_too_deep(raw_.body)) throw HttpError(422, too_deep_faults(*deep));
    try {
      json_ = Json::parse(raw_.body);
    } catch (const Json::parse_error& e) {
      throw HttpError(422, invalid_json_faults(e, e.byte));
    } catch (const Json::out_of_range& e) {
      // A number beyond the range of a double ("1e400"): the parser names
      // no position.
      throw HttpError(422, invalid_json_faults(e, 0));
    }
  }
  return *json_;
}

// Only an empty body gives nothing. A body of "null" gives a JSON null, and malformed text still
// throws the 422 of json().
std::optional<Json> Request::json_opt() {
  if (!json_ && raw_.body.empty()) return std::nullopt;
  return json();
}

// ---- Response ----

Response Response::json(const Json& body, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  // With `replace`, bytes that are not UTF-8 become U+FFFD; the default handler would throw and
  // turn the whole answer into an error.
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

// The answer becomes a co-owner of the text, so many answers can send one string without copying
// it. The text must not change while an answer holds it.
Response Response::shared_text(std::shared_ptr<const std::string> body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.shared_body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// The producer is only stored here, not run, and `body` stays empty.
Response Response::stream(std::string content_type, StreamProducer producer, int status) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.producer = std::move(producer);
  return r;
}

// Appends without looking for the name, so adding a header twice sends it twice. That is why
// dispatch looks for an existing CORS header first.
Response& Response::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---- App ----

App::App() { bound_allocator(); }

// stop() joins the background thread; destroying a std::thread that is still joinable would
// terminate the process.
App::~App() { stop(); }

// Registration order counts: answer() takes the first route that fits both path and method, so a
// specific pattern must come before a general one that also matches its paths.
App& App::route(std::string method, std::string_view pattern, Handler handler, Body body) {
  routes_.push_back(Route{std::move(method), RoutePattern(pattern), std::move(handler), body});
  return *this;
}

// Method and pattern text must equal those given to route(), and only the first such route is
// wrapped. A mismatch throws, so a misspelt pattern cannot leave a handler silently unwrapped.
void App::wrap_route(std::string_view method, std::string_view pattern, const std::function<Handler(Handler)>& wrap) {
  for (Route& route : routes_) {
    if (route.method == method && route.pattern.text() == pattern) {
      route.handler = wrap(std::move(route.handler));
      return;
    }
  }
  throw std::invalid_argument("no route " + std::string(method) + " " + std::string(pattern));
}

void App::set_static_dir(std::filesystem::path dir) { static_dir_ = std::move(dir); }
void App::set_cors_origins(std::vector<std::string> origins) { cors_.allowed_origins = std::move(origins); }
void App::set_access_log(bool on) { access_log_ = on; }
// Read when bind builds the server; a limit set later does not reach that server.
void App::set_payload_max_length(size_t bytes) { payload_max_length_ = bytes; }
void App::on_startup(std::function<void()> hook) { startup_hooks_.push_back(std::move(hook)); }

int App::bind(const std::string& host, int port) {
  // The comparison is literal, so "localhost" is refused as well.
  if (host != "127.0.0.1" && host != "::1") {
    throw std::invalid_argument("the service binds the loopback interface only, not " + host);
  }
  if (!started_up_) {
    // Set before the hooks run, so a second bind, say after a port was taken, does not run them
    // again.
    started_up_ = true;
    for (auto& hook : startup_hooks_) hook();
  }
  host_ = host;
  ServerOptions options;
  options.limits.max_body_bytes = payload_max_length_;
  options.workers = worker_options_;
  server_ = std::make_unique<Server>(
      options, [this](RawRequest& raw) { return dispatch(raw); },
      [this](const RawRequest& raw, int status) {
        if (!access_log_) return;
        kAccessLog.info("%s:%d - \"%s %s %s\" %d", raw.remote_addr.c_str(), raw.remote_port, raw.method.c_str(),
                        raw.target.c_str(), raw.version.c_str(), status);
      },
      stats_);
  try {
    port_ = server_->bind(host, port);
  } catch (const RuntimeError&) {
    // Without a server, serve() returns at once instead of running one that has no port.
    server_.reset();
    port_ = 0;
    throw RuntimeError("Could not bind " + host + ":" + std::to_string(port));
  }
  // Built from the port the server returned, not the one asked for, since origin_allowed compares
  // whole origins. The list can therefore be filled only after binding.
  own_origins_ = own_origins(host, port_);
  return port_;
}

void App::serve() {
  if (stopping_ || !server_) return;
  server_->serve();
}

void App::listen(const std::string& host, int port) {
  bind(host, port);
  serve();
}

int App::start(const std::string& host, int port) {
  // Binding happens on the caller's thread, so a refused host or a taken port is thrown to the
  // caller and not lost in the background.
  int bound = bind(host, port);
  // Shared with the thread because start() can return while the thread still runs and has yet to
  // set the flag. The flag also ends the wait below when serve() fails before the loop is running.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  background_ = std::thread([this, ended] {
    // An exception that left the thread function would terminate the process.
    try {
      serve();
    } catch (const std::exception& e) {
      kLog.error("HTTP server failed: %s", e.what());
    }
    *ended = true;
  });
  // The port already accepts connections (they queue until the loop runs);
  // wait for the loop so that stop() finds it running.
  while (!server_->running() && !*ended && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void App::stop() {
  // Set first: a background thread that has not yet reached the server then returns from serve()
  // at once, and the wait in start() ends. Joining comes last, after the server was told to stop.
  stopping_ = true;
  if (server_) server_->stop();
  if (background_.joinable()) background_.join();
}

Response App::dispatch(RawRequest& raw) {
  auto origin = header_of(raw, "Origin");
  Response res = answer(raw, origin);
  compress_if_accepted(header_of(raw, "Accept-Encoding"), res);
  bool has_cors_headers = false;  // a preflight answer carries its own
  for (const auto& h : res.headers) has_cors_headers |= h.first == "Access-Control-Allow-Origin";
  // Asks the configured list, not origin_allowed: the service's own pages are same-origin and need
  // no CORS header. Vary keeps a cache from reusing the answer for another origin.
  if (origin && cors_.allows(*origin) && !has_cors_headers) {
    res.with_header("Access-Control-Allow-Origin", *origin).with_header("Vary", "Origin");
  }
  for (const auto& [name, value] : kAnswerHeaders) res.with_header(name, value);
  return res;
}

std::vector<std::pair<std::string, std::string>> App::route_list() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Route& route : routes_) out.emplace_back(route.method, route.pattern.text());
  return out;
}

bool App::origin_allowed(std::string_view origin) const {
  return std::find(own_origins_.begin(), own_origins_.end(), origin) != own_origins_.end() || cors_.allows(origin);
}

// The order of the steps is the rule here: Host, Origin, preflight, routes, static files, then 404
// or 405. A request without an Origin header passes the origin check, since browsers omit it on
// plain navigation and other clients need not send it.
Response App::answer(const RawRequest& raw, const std::optional<std::string>& origin) {
  // A page on a foreign name that resolves to 127.0.0.1 (DNS rebinding)
  // still sends its own name as Host. Exactly one Host field, as HTTP/1.1
  // requires: with two, a reader that takes the other one would see
  // another request.
  size_t hosts = std::count_if(raw.headers.begin(), raw.headers.end(),
                               [](const auto& field) { return iequals_ascii(field.first, "Host"); });
  if (hosts == 0) return detail_response(400, "Missing Host header");
  if (hosts > 1) return detail_response(400, "More than one Host header");
  if (!is_loopback_host(*raw.header("Host"))) return detail_response(403, "Host not allowed");

  // A page of any other origin, another local port included, gets nothing:
  // requests without a body are sent without a preflight and act before
  // the browser would withhold the answer, and answers to reads may hold
  // what the page must not see.
  if (origin && !origin_allowed(*origin)) return detail_response(403, "Cross-origin request refused");

  // An OPTIONS request lacking either header is no preflight and goes on to the route lookup. A
  // preflight is answered without looking at the path, so an unknown path gets 200 here too.
  if (raw.method == "OPTIONS" && origin && raw.header("Access-Control-Request-Method")) {
    Response res = Response::text("OK", 200);
    res.with_header("Access-Control-Allow-Origin", *origin)
        .with_header("Access-Control-Allow-Methods", kCorsAllowMethods)
        .with_header("Access-Control-Max-Age", kCorsMaxAgeS)
        .with_header("Vary", "Origin");
    if (auto requested = header_of(raw, "Access-Control-Request-Headers")) {
      res.with_header("Access-Control-Allow-Headers", *requested);
    }
    return res;
  }

  auto raw_path = split_target(raw.target).first;
  // HEAD uses the route or static file of GET. A route registered under HEAD would never be
  // chosen.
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
  // Files come after the routes, so a matching GET route hides a file of the same path. A path
  // that matched only other methods is still tried as a file before the 405.
  if (method == "GET") {
    if (auto file = static_file(raw_path)) return std::move(*file);
  }
  if (allowed.empty()) return detail_response(404, "Not Found");
  // Several patterns can match one path, so a method is listed only at its first position: PUT,
  // DELETE, PUT gives "PUT, DELETE".
  std::string allow;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (std::find(allowed.begin(), allowed.begin() + i, allowed[i]) != allowed.begin() + i) continue;
    allow += allow.empty() ? allowed[i] : ", " + allowed[i];
  }
  return detail_response(405, "Method Not Allowed").with_header("Allow", allow);
}

Response App::call_route(const Route& route, Request& req) {
  try {
    if (route.body != Body::kNone) {
      auto content_type = req.header("Content-Type");
      // The type matters only when there is a body. An empty one passes here and then gets a 422
      // from json(), or is accepted where the body is optional.
      if (!req.body().empty() && !(content_type && is_json_content_type(*content_type))) {
        return detail_response(415, "Request body must be JSON (Content-Type: application/json)");
      }
      if (route.body == Body::kJson) {
        // The result is dropped on purpose: the call fills the cache and refuses a malformed body
        // before the handler has done anything.
        req.json();
      } else {
        req.json_opt();
      }
    }
    return route.handler(req);
  } catch (const HttpError& e) {
    // Caught ahead of the general case, so rules in the error table never see an HttpError.
    return detail_response(e.status(), e.detail());
  } catch (const std::exception& e) {
    // Looked up by the pattern text, not the requested path, so one rule covers all paths of a
    // route.
    if (auto answer = errors_.answer(route.method, route.pattern.text(), e)) return std::move(*answer);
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
  // A file that resolved but cannot be opened counts as absent, and the request goes on to 404 or
  // 405.
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  Response page = Response::text(std::move(content).str(), 200, content_type_for(*file));
  for (const PageHeader& header : kPageHeaders) page.with_header(header.name, header.value);
  return page;
}

// ---- ErrorTable ----

ErrorTable::Answer ErrorTable::detail_answer(int status) {
  // The exception's message is sent to the client as the detail, so this suits only errors whose
  // text may be shown.
  return [status](const std::exception& e) { return detail_response(status, e.what()); };
}

std::string ErrorTable::route_key(std::string_view method, std::string_view pattern) {
  // The space keeps the key from ever being empty, and an empty route marks a rule that applies
  // everywhere.
  std::string key(method);
  key += ' ';
  key += pattern;
  return key;
}

const ErrorTable::Rule* ErrorTable::find(std::string_view method, std::string_view pattern,
                                         const std::exception& error) const {
  const std::string key = route_key(method, pattern);
  // Rules for this route are tried first, even when a general rule was added earlier. Within each
  // pass the first match wins, so a rule for a derived error must precede one for its base.
  for (const Rule& rule : rules_) {
    if (rule.route == key && rule.matches(error)) return &rule;
  }
  for (const Rule& rule : rules_) {
    if (rule.route.empty() && rule.matches(error)) return &rule;
  }
  return nullptr;
}

std::optional<Response> ErrorTable::answer(std::string_view method, std::string_view pattern,
                                           const std::exception& error) const {
  const Rule* rule = find(method, pattern, error);
  if (!rule) return std::nullopt;
  return rule->answer(error);
}

// At most `at_once` calls run together; further requests block their thread, without a time limit,
// until a turn is free. `at_once` must be at least 1, as with 0 the first call would wait forever.
Handler limit_concurrency(Handler handler, int at_once) {
  // Held by shared_ptr because a semaphore cannot be copied while a Handler can; copies of the
  // wrapped handler then share the same turns.
  auto turns = std::make_shared<std::counting_semaphore<>>(at_once);
  return [handler = std::move(handler), turns](Request& req) {
    turns->acquire();
    // The destructor gives the turn back when the handler throws, too. The turn covers the handler
    // call only: the producer of a streamed answer runs after it was released.
    struct Release {
      std::counting_semaphore<>& turns;
      ~Release() { turns.release(); }
    } release{*turns};
    return handler(req);
  };
}

// Rethrows as HttpError, so the answer is settled here and the error table is not asked; other
// exceptions pass through unchanged.
Handler refusing_links_out(Handler handler) {
  return [handler = std::move(handler)](Request& req) {
    try {
      return handler(req);
    } catch (const OutsideRootError& e) {
      throw HttpError(req.method() == "GET" ? 404 : 400, std::string("Refused: ") + e.what());
    }
  };
}

}  // namespace nalto::http
