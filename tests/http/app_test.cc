// Routing, error answers and JSON bodies, through real HTTP.
#include "http/app.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "support/http_fixture.h"

namespace nalto::http {
namespace {

using test::json_of;
using test::TestServer;

// Sends back the path and the parameters so that a test can see both forms: for
// /api/workflows/a%2Fb the route stays encoded as sent, while workflow_id reads "a/b".
Response echo_params(Request& req) {
  Json params = Json::object();
  for (const auto& [k, v] : req.path_params()) params[k] = v;
  return Response::json({{"route", req.path()}, {"params", params}});
}

// Builds the routes that the AppTest cases call. Registration order matters: the first route that
// fits a path answers it, and the Allow header test expects the methods in this order.
std::unique_ptr<App> make_app() {
  auto app = std::make_unique<App>();
  app->set_access_log(false);
  // The literal registered before {workflow_id} must win over it.
  app->get("/api/workflows/available-playbooks", [](Request&) { return Response::json({{"route", "playbooks"}}); });
  app->get("/api/workflows/{workflow_id}", echo_params);
  app->put("/api/workflows/{workflow_id}", echo_params, Body::kJson);
  app->del("/api/workflows/{workflow_id}", [](Request&) { return Response::empty(); });
  app->get("/api/workflows/{workflow_id}/versions/{version}", echo_params);
  // {path:path} may span several segments, while a plain parameter takes exactly one that is not
  // empty.
  app->get("/api/files/{slug}/{path:path}", echo_params);
  app->get("/api/query", [](Request& req) {
    return Response::json({{"q", req.query("q").value_or("<none>")}, {"all", req.query_all("tag")}});
  });
  app->get("/api/header", [](Request& req) { return Response::json({{"x", req.header("x-custom").value_or("")}}); });
  // Each kind leaves the handler by a different way out: an HttpError with text, one with an
  // object, a finished response, a validation error, and for any other name a plain exception.
  app->get("/api/fail/{kind}", [](Request& req) -> Response {
    const auto& kind = req.path_param("kind");
    if (kind == "text") throw HttpError(400, "Invalid workflow id: 'Bad_Id'");
    if (kind == "object") throw HttpError(409, Json{{"message", "in use"}, {"projects", {"a", "b"}}});
    if (kind == "custom") return Response::json({{"error", "gate_blocked"}, {"verdict", "not_ready"}}, 409);
    // Thrown outside read_body, so it is not taken for a fault of the request and ends as a 500.
    // The same type thrown inside read_body, as in /api/items below, gives a 422.
    if (kind == "folder") throw RecordValidationError({Fault{Json::array({"name"}), "missing", "Field required", nullptr}});
    throw std::runtime_error("disk on fire");
  });
  app->post("/api/items", [](Request& req) {
    // Parse first (done by Body::json before this runs), then a check of the
    // handler's own, then field validation.
    if (req.query("refuse")) throw HttpError(500, "Builder not configured: nope");
    // read_body runs the check on the parsed body and turns the faults thrown in it into a 422,
    // putting "body" in front of each location: ["name"] becomes ["body", "name"].
    auto name = read_body(req, [](const Json& body) {
      std::vector<Fault> faults;
      // The body is const, so operator[] cannot add a missing key and must not be asked for one.
      // The tests for an object and for the key therefore come before any use of body["name"].
      if (!body.is_object() || !body.contains("name")) {
        faults.push_back(Fault{Json::array({"name"}), "missing", "Field required", nullptr});
      } else if (!body["name"].is_string()) {
        faults.push_back(Fault{Json::array({"name"}), "string_type", "Input should be a valid string", body["name"]});
      }
      // Past this line the name is known to be a string, which get needs.
      if (!faults.empty()) throw RecordValidationError(faults);
      return body["name"].get<std::string>();
    });
    return Response::json({{"name", name}}, 201);
  }, Body::kJson);
  app->post("/api/optional", [](Request& req) {
    // An empty body gives no value here, while a body that is present but malformed is refused
    // with a 422.
    auto body = req.json_opt();
    return Response::json({{"has_body", body.has_value()}});
  }, Body::kOptionalJson);
  app->get("/api/shared", [](Request&) {
    // Made on the first request and then shared by every later one, so sending it must not change
    // or use up the string.
    static const auto listing = std::make_shared<const std::string>("[\"kept once, sent to many\"]");
    return Response::shared_text(listing, 200, "application/json");
  });
  // No body mode is declared, so parsing happens only when the handler calls json(), and its
  // failures arise inside the handler.
  app->post("/api/lazy", [](Request& req) { return Response::json({{"got", req.json()}}); });
  return app;
}

class AppTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each TEST_F gets its own app and server, and
  // no state passes from one to another.
  TestServer server{make_app()};
};

TEST_F(AppTest, RoutesInRegistrationOrderWithDecodedParams) {
  struct Case {
    std::string path;
    Json want;
  };
  // An encoded slash does not split a segment: a%2Fb still fits the single {workflow_id}. In the
  // file route the decoded slash can no longer be told from the real one, so notes/a%2Fb.md
  // arrives as notes/a/b.md.
  const Case cases[] = {
      {"/api/workflows/available-playbooks", {{"route", "playbooks"}}},
      {"/api/workflows/acme", {{"route", "/api/workflows/acme"}, {"params", {{"workflow_id", "acme"}}}}},
      {"/api/workflows/a%2Fb", {{"route", "/api/workflows/a%2Fb"}, {"params", {{"workflow_id", "a/b"}}}}},
      {"/api/workflows/caf%C3%A9%20x",
       {{"route", "/api/workflows/caf%C3%A9%20x"}, {"params", {{"workflow_id", "caf\xC3\xA9 x"}}}}},
      {"/api/workflows/w/versions/3",
       {{"route", "/api/workflows/w/versions/3"}, {"params", {{"workflow_id", "w"}, {"version", "3"}}}}},
      {"/api/files/p1/notes/a%2Fb.md",
       {{"route", "/api/files/p1/notes/a%2Fb.md"}, {"params", {{"slug", "p1"}, {"path", "notes/a/b.md"}}}}},
  };
  for (const auto& c : cases) {
    auto res = server.get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(json_of(res), c.want) << c.path;
  }
}

TEST_F(AppTest, UnknownPathIs404AndWrongMethodIs405) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string detail;
  };
  // A path that fits no pattern is 404; one that fits a pattern but not its method is 405. The
  // trailing slash in /api/workflows/ leaves an empty segment, which {workflow_id} does not
  // accept.
  const Case cases[] = {
      {"GET", "/api/nothing", 404, "Not Found"},
      {"GET", "/api/workflows/", 404, "Not Found"},
      {"GET", "/api/workflows/a/b", 404, "Not Found"},
      {"POST", "/api/workflows/acme", 405, "Method Not Allowed"},
      {"PATCH", "/api/workflows/available-playbooks", 405, "Method Not Allowed"},
      {"DELETE", "/api/health", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    auto res = server.send(c.method, c.path, "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(json_of(res), Json({{"detail", c.detail}})) << c.method << " " << c.path;
  }
  auto res = server.send("POST", "/api/workflows/acme", "", "");
  // The methods come in the order make_app registers them. HEAD is not listed, although GET routes
  // answer it.
  EXPECT_EQ(res->get_header_value("Allow"), "GET, PUT, DELETE");
}

TEST_F(AppTest, HeadIsAnsweredByGetRoutesWithoutBody) {
  auto res = server.client().Head("/api/workflows/acme");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
}

// An answer shared between requests goes out whole each time, and HEAD
// gives its length without it.
TEST_F(AppTest, SharedAnswersAreSentLikeOwnOnes) {
  // The second pass would come back empty or cut short if the first had consumed the shared
  // string.
  for (int i = 0; i < 2; ++i) {
    auto res = server.get("/api/shared");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "[\"kept once, sent to many\"]");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  auto head = server.client().Head("/api/shared");
  ASSERT_TRUE(head);
  // 23 characters of text, two quotes and two brackets make 27.
  EXPECT_EQ(head->get_header_value("Content-Length"), "27");
  EXPECT_TRUE(head->body.empty());
}

TEST_F(AppTest, QueryParametersAndHeadersReachTheHandler) {
  // The plus sign decodes to a space. %26 must be decoded only after the query is split at "&", or
  // q would end at "a b" and "c" would become a parameter of its own. Repeated tags keep their
  // order.
  auto res = server.get("/api/query?q=a+b%26c&tag=x&tag=y");
  EXPECT_EQ(json_of(res), Json({{"q", "a b&c"}, {"all", {"x", "y"}}}));
  EXPECT_EQ(json_of(server.get("/api/query"))["q"], "<none>");
  // Sent as X-Custom and read as x-custom: header names are matched without regard to case.
  EXPECT_EQ(json_of(server.get("/api/header", {{"X-Custom", "v1"}})), Json({{"x", "v1"}}));
}

TEST_F(AppTest, ErrorsBecomeDetailBodies) {
  struct Case {
    std::string kind;
    int status;
    Json body;
  };
  // What an HttpError carries, text or object, is placed under "detail". A response the handler
  // builds itself goes out unchanged, even with an error status.
  const Case cases[] = {
      {"text", 400, {{"detail", "Invalid workflow id: 'Bad_Id'"}}},
      {"object", 409, {{"detail", {{"message", "in use"}, {"projects", {"a", "b"}}}}}},
      {"custom", 409, {{"error", "gate_blocked"}, {"verdict", "not_ready"}}},
  };
  for (const auto& c : cases) {
    auto res = server.get("/api/fail/" + c.kind);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.kind;
    EXPECT_EQ(json_of(res), c.body) << c.kind;
  }
}

TEST_F(AppTest, UnmappedFailuresAre500PlainTextAndLogged) {
  std::string captured;
  log::detail::capture_to(&captured);
  // A validation failure that does not come from a request body (a folder
  // with bad values) is a server error too.
  for (const char* kind : {"boom", "folder"}) {
    auto res = server.get(std::string("/api/fail/") + kind);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << kind;
    EXPECT_EQ(res->body, "Internal Server Error");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  log::detail::capture_to(nullptr);
  EXPECT_NE(captured.find("ERROR"), std::string::npos) << captured;
  EXPECT_NE(captured.find("GET /api/fail/boom: disk on fire"), std::string::npos) << captured;
}

// Kinds of errors of a made-up domain, one derived from another.
class Refused : public ValidationError {
  using ValidationError::ValidationError;
};
// Not derived from ValidationError, so the rules for that type do not apply to it. Inherited
// constructors keep the access they have in the base, which is why the using line works in the
// private part of the class.
class Blocked : public Error {
  using Error::Error;
};

TEST(AppErrorTable, OneTableAnswersWhatHandlersLetThrough) {
  auto app = std::make_unique<App>();
  app->set_access_log(false);
  // One handler serves three routes, so any difference between their answers must come from the
  // error table and not from the handler.
  const auto raise = [](Request& req) -> Response {
    const auto& kind = req.path_param("kind");
    if (kind == "refused") throw Refused("no such stage");
    if (kind == "validation") throw ValidationError("bad value");
    if (kind == "blocked") throw Blocked("gate");
    if (kind == "http") throw HttpError(418, "own status");
    throw std::runtime_error("disk on fire");
  };
  app->get("/api/a/{kind}", raise);
  app->post("/api/a/{kind}", raise);
  app->get("/api/b/{kind}", raise);
  ErrorTable errors;
  // Refused also is a ValidationError, so this route rule catches it: POST /api/a/refused gives
  // 409 although on<Refused> says 404. GET on the same pattern, and the /api/b route, fall through
  // to the general rules.
  errors.on_route<ValidationError>("POST", "/api/a/{kind}", 409)
      .on<Refused>(404)
      .on<ValidationError>(400)
      .on<Blocked>([](const Blocked& e) { return Response::json({{"error", e.what()}}, 423); });
  // The table is moved into the app, so all rules must be added before this line, and the local
  // object is not used after it.
  app->set_errors(std::move(errors));
  TestServer server(std::move(app));

  struct Case {
    const char* method;
    const char* path;
    int status;
    Json body;  // null: the plain-text 500
  };
  const Case cases[] = {
      // The derived kind's rule comes first; its base takes the rest.
      {"GET", "/api/a/refused", 404, {{"detail", "no such stage"}}},
      {"GET", "/api/a/validation", 400, {{"detail", "bad value"}}},
      // A route's own rule wins over the rules of every route, for derived
      // kinds too, and only on that method and pattern.
      {"POST", "/api/a/refused", 409, {{"detail", "no such stage"}}},
      {"POST", "/api/a/validation", 409, {{"detail", "bad value"}}},
      {"GET", "/api/b/validation", 400, {{"detail", "bad value"}}},
      // An answer of the rule's own; HttpError keeps its status; nothing
      // matches: 500.
      {"GET", "/api/b/blocked", 423, {{"error", "gate"}}},
      {"GET", "/api/b/http", 418, {{"detail", "own status"}}},
      {"GET", "/api/b/other", 500, nullptr},
  };
  std::string captured;
  log::detail::capture_to(&captured);
  for (const Case& c : cases) {
    auto res = server.send(c.method, c.path, "", "");
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    // The 500 answer is plain text, so it is compared as it stands and not parsed as JSON.
    if (c.body.is_null()) {
      EXPECT_EQ(res->body, "Internal Server Error");
    } else {
      EXPECT_EQ(json_of(res), c.body) << c.method << " " << c.path;
    }
  }
  log::detail::capture_to(nullptr);
}

TEST_F(AppTest, BodyThatIsNotJsonIs422JsonInvalid) {
  auto res = server.send("POST", "/api/items", "{bad", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  Json fault = json_of(res)["detail"][0];
  EXPECT_EQ(fault["type"], "json_invalid");
  // The location gives the offset at which parsing failed, counted from zero: in "{bad" the brace
  // is 0 and the "b" that cannot follow it is 1.
  EXPECT_EQ(fault["loc"], Json({"body", 1}));
  EXPECT_EQ(fault["msg"], "JSON decode error");
  EXPECT_EQ(fault["input"], Json::object());
  // The wording of the message belongs to the parser, so only its presence is checked.
  EXPECT_TRUE(fault["ctx"]["error"].is_string());
  EXPECT_FALSE(fault["ctx"]["error"].get<std::string>().empty());
}

// Found by fuzzing: the parser reports a number beyond a double as another
// kind of error, which escaped as a 500.
TEST_F(AppTest, NumberBeyondADoubleIs422JsonInvalid) {
  for (const char* body : {"[1e400]", "{\"a\": -1e999}", "1E+400"}) {
    auto res = server.send("POST", "/api/items", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << body;
    Json fault = json_of(res)["detail"][0];
    EXPECT_EQ(fault["type"], "json_invalid") << body;
    // The offset is 0 wherever the number stands, though it starts at 1 in the first text and at 6
    // in the second: this kind of error does not say where it happened.
    EXPECT_EQ(fault["loc"], Json({"body", 0})) << body;
    EXPECT_NE(fault["ctx"]["error"].get<std::string>().find("number overflow"), std::string::npos) << body;
  }
}

TEST_F(AppTest, MissingBodyIs422Missing) {
  // Both routes declare Body::kJson. The PUT handler, echo_params, never looks at the body, so its
  // 422 shows that the check runs before the handler does.
  for (const char* path : {"/api/items", "/api/workflows/acme"}) {
    auto res = server.send(std::string(path) == "/api/items" ? "POST" : "PUT", path, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << path;
    EXPECT_EQ(json_of(res), Json::parse(R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"))
        << path;
  }
}

TEST_F(AppTest, FieldFaultsAre422WithBodyPrefixedLocs) {
  auto res = server.post_json("/api/items", {{"name", 5}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(json_of(res), Json::parse(R"({"detail":[{"type":"string_type","loc":["body","name"],
      "msg":"Input should be a valid string","input":5}]})"));
  res = server.post_json("/api/items", {{"name", "ok"}});
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(json_of(res), Json({{"name", "ok"}}));
}

TEST_F(AppTest, JsonParseComesBeforeHandlerChecksAndValidationAfter) {
  // Not JSON: 422 even though the handler would refuse with 500.
  EXPECT_EQ(server.send("POST", "/api/items?refuse=1", "nope", "application/json")->status, 422);
  // JSON with bad fields: the handler's own check comes first.
  EXPECT_EQ(server.post_json("/api/items?refuse=1", {{"name", 5}})->status, 500);
}

TEST_F(AppTest, OptionalAndLazyBodies) {
  EXPECT_EQ(json_of(server.send("POST", "/api/optional", "", "")), Json({{"has_body", false}}));
  // An empty object still counts as a body; only the absence of any bytes gives false.
  EXPECT_EQ(json_of(server.post_json("/api/optional", Json::object())), Json({{"has_body", true}}));
  EXPECT_EQ(server.send("POST", "/api/optional", "[", "application/json")->status, 422);
  // A route without a declared body still parses on demand.
  EXPECT_EQ(json_of(server.post_json("/api/lazy", {1, 2})), Json({{"got", {1, 2}}}));
  // Calling json() means the handler needs a body, so an empty one is a 422 here, unlike on
  // /api/optional.
  EXPECT_EQ(server.send("POST", "/api/lazy", "", "")->status, 422);
}

TEST_F(AppTest, DeleteAnswers204WithoutBody) {
  auto res = server.del("/api/workflows/acme");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());
}

TEST(AppLifecycle, StartupHooksRunBeforeServingAndBindIsLoopbackOnly) {
  App app;
  app.set_access_log(false);
  std::vector<std::string> calls;
  app.on_startup([&] { calls.push_back("first"); });
  app.on_startup([&] { calls.push_back("second"); });
  app.get("/api/calls", [&](Request&) { return Response::json({{"calls", calls}}); });
  EXPECT_THROW(app.bind("0.0.0.0", 0), std::invalid_argument);
  // This server only borrows the app, so it is declared after it and destroyed first. The handler
  // and the hooks likewise refer to calls, which must outlive the server.
  TestServer server(app);
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(json_of(server.get("/api/calls")), Json({{"calls", {"first", "second"}}}));
}

TEST(AppLifecycle, AccessLogWritesOneInfoLinePerRequest) {
  App app;
  app.get("/api/health", [](Request&) { return Response::json({{"status", "ok"}}); });
  std::string captured;
  // The log level is shared by the whole process, so the old one is kept here and put back after
  // the capture, or later tests would run at kInfo.
  auto level = log::current_level();
  log::configure_logging(log::Level::kInfo);
  log::detail::capture_to(&captured);
  {
    // The inner block ends the server before the captured text is read, so no request is still
    // being logged by then.
    TestServer server(app);
    server.get("/api/health");
    server.get("/api/missing");
  }
  log::detail::capture_to(nullptr);
  log::configure_logging(level);
  // The client's port follows the colon and differs from run to run, so the expected line is
  // checked in two pieces around it.
  EXPECT_NE(captured.find("INFO    access: 127.0.0.1:"), std::string::npos) << captured;
  EXPECT_NE(captured.find(" - \"GET /api/health HTTP/1.1\" 200"), std::string::npos) << captured;
  EXPECT_NE(captured.find(" - \"GET /api/missing HTTP/1.1\" 404"), std::string::npos) << captured;
}

TEST(AppLifecycle, StopClosesIdleConnectionsAndLetsRequestsInFlightFinish) {
  using namespace std::chrono_literals;
  App app;
  app.set_access_log(false);
  app.get("/api/slow", [](Request&) {
    std::this_thread::sleep_for(300ms);
    return Response::json({{"slow", true}});
  });
  app.get("/api/ping", [](Request&) { return Response::json({{"pong", true}}); });
  int port = app.start();
  // An idle keep-alive connection: the worker would otherwise wait out the
  // keep-alive time-out before stop() could return.
  int idle = test::open_raw(port, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Waiting for the answer makes sure a worker has served this connection and that it is now idle,
  // not still waiting to be accepted.
  ASSERT_NE(test::read_some(idle, 1000ms).find("pong"), std::string::npos);
  auto slow = std::async(std::launch::async, [port] {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/api/slow");
    // A failed request becomes -1, so the comparison below fails with a readable value and no null
    // result is dereferenced.
    return res ? res->status : -1;
  });
  // Gives the slow request time to reach its handler. With 100 of its 300 ms gone, about 200 ms
  // are left when stop() is called, well inside the one-second bound.
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  app.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // stop() has already returned, so a 200 shows that the running request was answered in full and
  // not cut off.
  EXPECT_EQ(slow.get(), 200);
  EXPECT_EQ(app.worker_threads(), 0);
  // Closed only now: the socket has to stay open through stop(), or there would be no idle
  // connection to test.
  test::close_socket(idle);
}

// Regression: responses went out as two sends (head, then body) without
// TCP_NODELAY, so on a kept-alive connection every request after the first
// waited about 40 ms for the client's delayed ACK.
TEST(AppKeepAlive, SequentialRequestsOnOneConnectionDoNotWaitForDelayedAck) {
  using namespace std::chrono_literals;
  App app;
  app.set_access_log(false);
  app.get("/api/health", [](Request&) { return Response::json({{"status", "ok"}}); });
  app.get("/api/stream", [](Request&) {
    return Response::stream("text/event-stream", [](StreamSink& sink) {
      for (int i = 0; i < 3; ++i) sink.write("data: " + std::to_string(i) + "\n\n");
    });
  });
  TestServer server(app);
  struct Case {
    std::string path;
    std::string body_part;
  };
  // "data: 2" belongs to the last of the three events, so finding it shows that the stream arrived
  // to its end.
  for (const Case& c : {Case{"/api/health", "\"ok\""}, Case{"/api/stream", "data: 2"}}) {
    // One delayed ACK alone costs 40 ms; twenty answers take a few ms. The
    // stall recurs on every request, a busy machine's delays do not: the
    // best of three rounds is compared.
    auto best = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 3; ++round) {
      // A new client means a new connection for each round, and keep-alive holds its twenty
      // requests on that one connection, where the stall would appear from the second request on.
      auto client = server.make_client();
      client->set_keep_alive(true);
      constexpr int kRequests = 20;
      auto started = std::chrono::steady_clock::now();
      for (int i = 0; i < kRequests; ++i) {
        auto res = client->Get(c.path);
        ASSERT_TRUE(res) << c.path;
        ASSERT_NE(res->body.find(c.body_part), std::string::npos) << c.path << ": " << res->body;
      }
      best = std::min(best, std::chrono::steady_clock::now() - started);
    }
    // With the stall, nineteen of the twenty requests would wait about 40 ms each, some 760 ms in
    // all, so even the best round would be far over this bound.
    EXPECT_LT(best, 40ms) << c.path;
  }
}

}  // namespace
}  // namespace nalto::http
