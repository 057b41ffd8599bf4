// The HTTP service shared by both applications: routes in registration order,
// JSON error answers, JSON bodies with 422 faults, static front-end files,
// cross-origin rules, loopback-only guards and streaming responses, on a
// worker pool that grows with the number of open connections.
//
//   http::App app;
//   app.set_cors_origins({"http://localhost:5174"});
//   app.get("/api/health", [](http::Request&) { return http::Response::json({{"status", "ok"}}); });
//   app.put("/api/workflows/{workflow_id}", save_workflow, http::Body::json);
//   app.listen("127.0.0.1", 8766);   // blocks until stop()
//
// Every request passes, in this order:
//   1. Host check: no Host header, or more than one -> 400; a Host that is
//      not 127.0.0.1, localhost or [::1] (any port) -> 403
//      {"detail": "Host not allowed"}.
//   2. Origin check: a request of any method with an Origin that is neither
//      the service's own (http://127.0.0.1:<port>, http://localhost:<port>,
//      the port it listens on) nor one of the cross-origin callers of
//      set_cors_origins -> 403 {"detail": "Cross-origin request refused"}.
//      Requests without Origin (programs, not pages) pass.
//   3. Cross-origin preflight (OPTIONS with Origin and
//      Access-Control-Request-Method) -> 200.
//   4. Routing: the first route whose method and pattern match; else, for
//      GET/HEAD, a static file; else 405 {"detail": "Method Not Allowed"}
//      when some route has the path, 404 {"detail": "Not Found"} otherwise.
//   5. Routes declaring a JSON body: a non-empty body without a JSON
//      Content-Type -> 415; the body is parsed (422 when it is not JSON or,
//      for Body::json, when it is empty).
//   6. The handler. HttpError -> {"detail": ...} with its status; another
//      exception -> the answer of the app's ErrorTable (set_errors), else
//      500 "Internal Server Error" (plain text), logged.
// Responses to an allowed cross-origin caller carry
// Access-Control-Allow-Origin. Every answer carries kAnswerHeaders, the
// static files also kPageHeaders (guards.h). Whole answers of a few
// kilobytes and more go gzipped to a client that offers it (http/gzip.h);
// streams never do.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json_util.h"
#include "core/validation.h"
#include "http/guards.h"
#include "http/response.h"
#include "http/url.h"
#include "http/wire.h"
#include "http/worker_options.h"

namespace nalto::http {

class Server;

// Thrown by handlers: answered with `status` and {"detail": detail}; the
// detail is a text or any JSON value.
class HttpError : public Error {
 public:
  HttpError(int status, Json detail);
  int status() const { return status_; }
  const Json& detail() const { return detail_; }

 private:
  int status_;
  Json detail_;
};

// What a route expects as its request body.
enum class Body {
  kNone,          // nothing is checked; the handler may still call json()
  kJson,          // a JSON document is required (415 / 422 before the handler)
  kOptionalJson,  // like kJson, but an empty body is allowed (json_opt() is empty)
};

class Request {
 public:
  const std::string& method() const;
  // The path as sent (percent-encoded), without the query.
  std::string_view path() const { return path_; }
  // The request target as sent: path and query.
  const std::string& target() const;
  const std::string& remote_addr() const;

  // A parameter of the route pattern, percent-decoded. Throws
  // std::out_of_range when the pattern has no such parameter.
  const std::string& path_param(std::string_view name) const;
  const PathParams& path_params() const { return params_; }

  // Query parameters (decoded, '+' as blank): the first value of a key and
  // all values of a key.
  std::optional<std::string> query(std::string_view name) const;
  std::vector<std::string> query_all(std::string_view name) const;

  // A header by name (any case); the first when repeated.
  std::optional<std::string> header(std::string_view name) const;
  const std::string& body() const;

  // The body parsed as JSON (once; later calls return the same value).
  // Throws HttpError 422 when the body is empty ("missing") or not JSON
  // ("json_invalid").
  const Json& json();
  // Like json(), but an empty body gives nothing instead of 422.
  std::optional<Json> json_opt();

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

 private:
  friend class App;
  Request(const RawRequest& raw, PathParams params);

  const RawRequest& raw_;
  std::string_view path_;
  PathParams params_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::optional<Json> json_;
};

// Validates a request body: runs `reader` (a function of `const Json&`,
// typically built on FieldReader) on req.json() and answers a
// RecordValidationError it throws with 422, the faults' locs prefixed with
// "body". Call it at the point where field validation belongs: a route with
// Body::json has already refused a body that is not JSON before the handler
// ran, so the handler can do its own checks (configuration, ...) first.
template <class Reader>
auto read_body(Request& req, Reader&& reader) -> std::invoke_result_t<Reader, const Json&>;

// The same for a JSON value the handler already holds.
template <class Reader>
auto validate_body(const Json& body, Reader&& reader) -> std::invoke_result_t<Reader, const Json&>;

// HttpError 422 with the faults of `error`, "body" prefixed to each loc.
[[noreturn]] void raise_body_faults(const RecordValidationError& error);

using Handler = std::function<Response(Request&)>;

// `handler`, of which at most `at_once` calls run at the same time; further
// calls wait their turn. For answers that take much memory or time to build
// (listings of the whole vault): a burst of them then peaks at `at_once`
// answers being built instead of one per client. Two by default: a listing
// already reads on two threads.
Handler limit_concurrency(Handler handler, int at_once = 2);

// `handler`, with a vault path that links out of the vault (OutsideRootError,
// wherever the handler meets it) refused: 404 "Refused: ..." for a GET, 400
// for a change.
Handler refusing_links_out(Handler handler);

// How an app answers the domain errors its handlers let through (any
// exception but HttpError): one table per app, so that one kind of error
// means one status on every route. A rule names an error kind, which it
// matches with every kind derived from it, and the answer: a status with
// {"detail": the error's message}, or an answer of the rule's own. The
// rules of one route (method and pattern as registered) are tried before
// the rules of every route, each group in the order given, so a derived
// kind goes before its base. An error no rule matches is answered 500 and
// logged, as before.
//
//   http::ErrorTable errors;
//   errors.on<WorkflowStateError>(409)
//         .on<ValidationError>(400)
//         .on_route<ValidationError>("POST", "/api/projects/{slug}/stage/run", 409);
//   app.set_errors(std::move(errors));
class ErrorTable {
 public:
  using Answer = std::function<Response(const std::exception&)>;

  template <class E>
  ErrorTable& on(int status) {
    return add<E>({}, detail_answer(status));
  }
  template <class E, class F>
  ErrorTable& on(F answer) {
    return add<E>({}, [answer = std::move(answer)](const std::exception& e) {
      return answer(dynamic_cast<const E&>(e));
    });
  }
  template <class E>
  ErrorTable& on_route(std::string_view method, std::string_view pattern, int status) {
    return add<E>(route_key(method, pattern), detail_answer(status));
  }

  // The answer to `error` raised by the route `method` `pattern`, if a rule
  // takes it.
  std::optional<Response> answer(std::string_view method, std::string_view pattern,
                                 const std::exception& error) const;

 private:
  struct Rule {
    std::string route;  // empty: every route
    std::function<bool(const std::exception&)> matches;
    Answer answer;
  };

  template <class E>
  ErrorTable& add(std::string route, Answer answer) {
    static_assert(std::is_base_of_v<std::exception, E> && !std::is_same_v<E, HttpError>);
    rules_.push_back(Rule{std::move(route),
                          [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; },
                          std::move(answer)});
    return *this;
  }
  static Answer detail_answer(int status);
  static std::string route_key(std::string_view method, std::string_view pattern);
  const Rule* find(std::string_view method, std::string_view pattern, const std::exception& error) const;

  std::vector<Rule> rules_;
};

class App {
 public:
  App();
  ~App();  // stops the server
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Routes are tried in registration order. `method` is upper case ("GET");
  // a GET route answers HEAD too. Throws std::invalid_argument for a bad
  // pattern (see RoutePattern).
  App& route(std::string method, std::string_view pattern, Handler handler, Body body = Body::kNone);
  App& get(std::string_view pattern, Handler handler) { return route("GET", pattern, std::move(handler)); }
  App& post(std::string_view pattern, Handler handler, Body body = Body::kNone) {
    return route("POST", pattern, std::move(handler), body);
  }
  App& put(std::string_view pattern, Handler handler, Body body = Body::kNone) {
    return route("PUT", pattern, std::move(handler), body);
  }
  App& patch(std::string_view pattern, Handler handler, Body body = Body::kNone) {
    return route("PATCH", pattern, std::move(handler), body);
  }
  App& del(std::string_view pattern, Handler handler, Body body = Body::kNone) {
    return route("DELETE", pattern, std::move(handler), body);
  }

  // The answers to the domain errors of every route (see ErrorTable).
  void set_errors(ErrorTable errors) { errors_ = std::move(errors); }
  // Replaces the handler of the route registered with exactly `method` and
  // `pattern` (as given) by wrap(its handler). Before serving only. Throws
  // std::invalid_argument when there is no such route.
  void wrap_route(std::string_view method, std::string_view pattern, const std::function<Handler(Handler)>& wrap);

  // Serves the files of `dir` under "/" to GET and HEAD requests that no
  // route takes; a folder answers its index.html.
  void set_static_dir(std::filesystem::path dir);
  // Pages on other origins (a front-end development server) that may call
  // the service besides its own pages.
  void set_cors_origins(std::vector<std::string> origins);
  // One info line per request on the "access" logger (on by default):
  //   127.0.0.1:52144 - "GET /api/health HTTP/1.1" 200
  void set_access_log(bool on);
  // Larger bodies are refused with 413 (default 32 MiB).
  void set_payload_max_length(size_t bytes);
  // Runs before the server binds its port (in order, once); the service
  // accepts requests only after every hook has returned. A hook that throws
  // makes bind()/listen()/start() throw.
  void on_startup(std::function<void()> hook);

  // Runs the start-up hooks, then binds `host` (a loopback address only:
  // "127.0.0.1" or "::1"; anything else is std::invalid_argument) and `port`
  // (0: one the system chooses). Returns the port. Throws RuntimeError when
  // the port cannot be bound.
  int bind(const std::string& host = "127.0.0.1", int port = 0);
  // Serves until stop(). REQUIRES: bind() succeeded.
  void serve();
  // bind() then serve().
  void listen(const std::string& host, int port);
  // bind(), then serve() on a background thread; returns once the server is
  // accepting, with the port.
  int start(const std::string& host = "127.0.0.1", int port = 0);
  // Stops accepting, ends open streams (their sinks report the client gone)
  // and waits for the workers and the background thread. Idempotent.
  void stop();

  int port() const { return port_; }
  // The routes in registration order: method and pattern, as given.
  std::vector<std::pair<std::string, std::string>> route_list() const;
  // Worker threads alive / running a connection right now.
  int worker_threads() const { return stats_->threads.load(); }
  int busy_workers() const { return stats_->busy.load(); }

 private:
  struct Route {
    std::string method;
    RoutePattern pattern;
    Handler handler;
    Body body;
  };

  Response dispatch(RawRequest& raw);
  Response answer(const RawRequest& raw, const std::optional<std::string>& origin);
  Response call_route(const Route& route, Request& req);
  bool origin_allowed(std::string_view origin) const;
  std::optional<Response> static_file(std::string_view raw_path) const;

  std::unique_ptr<Server> server_;  // made by bind()
  std::vector<Route> routes_;  // fixed once serving starts
  std::optional<std::filesystem::path> static_dir_;
  CorsPolicy cors_;
  ErrorTable errors_;
  std::vector<std::string> own_origins_;  // set by bind()
  bool access_log_ = true;
  TaskQueueOptions worker_options_;
  std::shared_ptr<WorkerStats> stats_ = std::make_shared<WorkerStats>();
  std::vector<std::function<void()>> startup_hooks_;
  bool started_up_ = false;
  size_t payload_max_length_ = 32 * 1024 * 1024;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread background_;
};

// ---- implementation of the templates ----

template <class Reader>
auto validate_body(const Json& body, Reader&& reader) -> std::invoke_result_t<Reader, const Json&> {
  try {
    return std::forward<Reader>(reader)(body);
  } catch (const RecordValidationError& e) {
    raise_body_faults(e);
  }
}

template <class Reader>
auto read_body(Request& req, Reader&& reader) -> std::invoke_result_t<Reader, const Json&> {
  return validate_body(req.json(), std::forward<Reader>(reader));
}

}  // namespace nalto::http
