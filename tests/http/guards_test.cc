// Loopback guards, JSON content types and cross-origin rules.
#include "http/guards.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/app.h"
#include "support/http_fixture.h"

namespace nalto::http {
namespace {

using test::json_of;
using test::TestServer;

TEST(Guards, LoopbackHostNames) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"127.0.0.1:8766", true}, {"localhost", true},      {"LocalHost:5174", true},
      {"[::1]", true},           {"[::1]:80", true},       {"evil.example", false},  {"evil.example:8766", false},
      {"127.0.0.1.nip.io", false}, {"localhost.evil", false}, {"127.0.0.1:", false},  {"127.0.0.1:80x", false},
      {"::1", false},            {"127.0.0.2", false},     {"", false},              {"0.0.0.0", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(is_loopback_host(host), want) << host;
}

// An origin passes with an http or https scheme, a loopback host and an optional port. Case does
// not matter, but a trailing path such as "/x" makes it fail.
TEST(Guards, LoopbackOrigins) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:5174", true},  {"http://127.0.0.1", true},         {"https://[::1]:8443", true},
      {"HTTP://LOCALHOST", true},       {"http://evil.example", false},     {"null", false},
      {"file://", false},               {"http://localhost:5174/x", false}, {"ftp://localhost", false},
      {"http://localhost.evil:80", false},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(is_loopback_origin(origin), want) << origin;
}

// Parameters after the semicolon, surrounding spaces and letter case are ignored. What remains
// must be application/json or a type with a +json suffix; the suffix with no type before it fails,
// as does the longer word "jsonx".
TEST(Guards, JsonContentTypes) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/merge-patch+json", true},
      {" application/json ;x=y", true},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/jsonx", false},
      {"+json", false},
      {"", false},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(is_json_content_type(type), want) << type;
}

// The routes cover the three ways of declaring a body: kJson, kOptionalJson and no declaration.
// There is no PATCH handler, which the origin test relies on to show that refusal does not depend
// on a route existing.
std::unique_ptr<App> guarded_app() {
  auto app = std::make_unique<App>();
  app->set_access_log(false);
  app->set_cors_origins({"http://localhost:5174", "http://127.0.0.1:5174"});
  app->get("/api/health", [](Request&) { return Response::json({{"status", "ok"}}); });
  app->post("/api/things", [](Request& req) { return Response::json(req.json(), 201); }, Body::kJson);
  app->put("/api/things/{id}", [](Request&) { return Response::json({{"ok", true}}); }, Body::kOptionalJson);
  app->post("/api/run", [](Request&) { return Response::json({{"ran", true}}); });
  app->del("/api/things/{id}", [](Request&) { return Response::empty(); });
  return app;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own app and server.
class GuardedAppTest : public ::testing::Test {
 protected:
  TestServer server{guarded_app()};
};

TEST_F(GuardedAppTest, ForeignHostIsRefusedOnEveryRoute) {
  for (const char* host : {"evil.example", "evil.example:8766", "127.0.0.1.evil.example"}) {
    auto res = server.get("/api/health", {{"Host", host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << host;
    EXPECT_EQ(json_of(res), Json({{"detail", "Host not allowed"}})) << host;
    // A 403 here rather than a 404 shows that the host is checked before a missing route is
    // reported.
    EXPECT_EQ(server.get("/no/such/path", {{"Host", host}})->status, 403);
  }
  // The port named in Host need not be the one the server listens on: 1234 and 9 pass just as a
  // bare address does.
  for (const char* host : {"localhost:1234", "[::1]:9", "127.0.0.1"}) {
    EXPECT_EQ(server.get("/api/health", {{"Host", host}})->status, 200) << host;
  }
}

TEST_F(GuardedAppTest, OnlyTheServicesOwnOriginsAndItsCrossOriginCallersGetThrough) {
  // The service's own origins contain the port it is listening on, which is known only once the
  // server runs, so the table is built at run time.
  const std::string port = std::to_string(server.port());
  struct Origin {
    const char* name;
    std::optional<std::string> value;  // none: no Origin field
    bool allowed;
  };
  // Being loopback is not enough here. An origin must be the service's own, by address or by name,
  // or be one of the configured CORS origins. Scheme and port count too, so https on the right
  // port is refused, and so is [::1], which is_loopback_origin would accept.
  const std::vector<Origin> origins = {
      {"own page", "http://127.0.0.1:" + port, true},
      {"own page by name", "http://localhost:" + port, true},
      {"development server", "http://localhost:5174", true},
      {"no Origin (a program)", std::nullopt, true},
      {"other local port", "http://127.0.0.1:5999", false},
      {"other local port by name", "http://localhost:5999", false},
      {"own port over https", "https://127.0.0.1:" + port, false},
      {"own port on IPv6", "http://[::1]:" + port, false},
      {"foreign host", "http://evil.example", false},
      {"opaque origin", "null", false},
  };
  struct Route {
    std::string method;
    std::string path;
  };
  // The routes mix methods that change state with a plain GET, and include two targets without a
  // handler. Each is tried with every origin in the table, giving 7 x 10 = 70 requests.
  const std::vector<Route> routes = {{"POST", "/api/things"}, {"PUT", "/api/things/1"}, {"PATCH", "/api/things/1"},
                                     {"DELETE", "/api/things/1"}, {"POST", "/api/run"}, {"GET", "/api/health"},
                                     {"GET", "/no/such/path"}};
  for (const auto& route : routes) {
    for (const auto& origin : origins) {
      httplib::Headers headers;
      // An absent Origin is sent as no field at all, which is a different case from the literal
      // text "null" in the table.
      if (origin.value) headers.emplace("Origin", *origin.value);
      auto res = server.send(route.method, route.path, "{}", "application/json", headers);
      ASSERT_TRUE(res);
      const std::string what = route.method + " " + route.path + " from " + origin.name;
      if (origin.allowed) {
        // Allowed requests end differently, for instance 201 from POST /api/things and 200 from
        // GET /api/health, so the check is just that the origin was not the reason for a refusal.
        EXPECT_NE(res->status, 403) << what;
      } else {
        EXPECT_EQ(res->status, 403) << what;
        EXPECT_EQ(json_of(res), Json({{"detail", "Cross-origin request refused"}})) << what;
      }
    }
  }
}

TEST_F(GuardedAppTest, RequestsNeedExactlyOneHostField) {
  struct Case {
    const char* name;
    // Complete header lines with their CRLFs, pasted into the raw request. That way a case can
    // send no Host or two of them, which a client library that fills in Host itself would not
    // allow.
    std::string host_lines;
    int status;
    const char* detail;
  };
  // Two identical Host fields are refused like two different ones: the count decides, not whether
  // the values agree. The last case also spells the second name in lower case, so field names have
  // to be compared without regard to case.
  const std::vector<Case> cases = {
      {"one", "Host: 127.0.0.1\r\n", 200, nullptr},
      {"none", "", 400, "Missing Host header"},
      {"two alike", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400, "More than one Host header"},
      {"a loopback one, then a foreign one", "Host: 127.0.0.1\r\nhost: evil.example\r\n", 400,
       "More than one Host header"},
  };
  for (const auto& c : cases) {
    std::string reply =
        test::raw_exchange(server.port(), "GET /api/health HTTP/1.1\r\n" + c.host_lines + "Connection: close\r\n\r\n");
    // rfind with position 0 can match only at the very start, so a result of 0 means the reply
    // begins with this status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.name << ": " << reply;
    if (c.detail) {
      EXPECT_NE(reply.find(Json({{"detail", c.detail}}).dump()), std::string::npos) << c.name << ": " << reply;
    }
  }
}

// The type is judged only where the route declares a JSON body and the request actually carries
// one. PUT /api/things/1 therefore answers 200 to an empty text/plain request but 415 once a
// single byte is sent.
TEST_F(GuardedAppTest, NonJsonBodiesOnJsonRoutesAre415) {
  const std::string want = "Request body must be JSON (Content-Type: application/json)";
  struct Case {
    std::string path;
    std::string body;
    std::string content_type;
    int status;
  };
  const Case cases[] = {
      {"/api/things", R"({"a":1})", "text/plain", 415},
      {"/api/things", "a=1", "application/x-www-form-urlencoded", 415},
      {"/api/things", R"({"a":1})", "", 415},  // a body without any Content-Type
      {"/api/things", R"({"a":1})", "application/json; charset=utf-8", 201},
      {"/api/things", R"({"a":1})", "application/merge-patch+json", 201},
      {"/api/things/1", "", "text/plain", 200},  // nothing sent, nothing to refuse
      {"/api/things/1", "x", "text/plain", 415},
      {"/api/run", "x", "text/plain", 200},  // the route declares no JSON body
  };
  for (const auto& c : cases) {
    // The path selects the method, because /api/things/{id} takes PUT while the other two paths in
    // the table take POST.
    auto res = server.send(c.path == "/api/things/1" ? "PUT" : "POST", c.path, c.body, c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.content_type;
    if (c.status == 415) {
      EXPECT_EQ(json_of(res), Json({{"detail", want}}));
    }
  }
}

TEST_F(GuardedAppTest, PreflightFromAllowedOriginIsAnswered) {
  auto res = server.client().Options("/api/things/1", {{"Origin", "http://localhost:5174"},
                                                       {"Access-Control-Request-Method", "DELETE"},
                                                       {"Access-Control-Request-Headers", "content-type,x-trace"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5174");
  // The header names the browser asked for come back as they were sent, including x-trace, which
  // the app never configured.
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "content-type,x-trace");
  auto methods = res->get_header_value("Access-Control-Allow-Methods");
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) EXPECT_NE(methods.find(m), std::string::npos) << m;
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));
}

// Port 3000 on localhost is loopback but not in the configured list. The refusal carries no
// Access-Control-Allow-Origin, so a browser would not let the calling page read it.
TEST_F(GuardedAppTest, PreflightFromOtherOriginIsRefused) {
  auto res = server.client().Options(
      "/api/things", {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(json_of(res), Json({{"detail", "Cross-origin request refused"}}));
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST_F(GuardedAppTest, SimpleRequestsCarryAllowOriginOnlyForAllowedOrigins) {
  auto res = server.get("/api/health", {{"Origin", "http://127.0.0.1:5174"}});
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:5174");
  // The content type is acceptable but the body is empty, and /api/things requires one, so the
  // answer is 422 rather than 415.
  res = server.send("POST", "/api/things", "", "application/json", {{"Origin", "http://localhost:5174"}});
  EXPECT_EQ(res->status, 422);  // error answers carry it as well
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5174");
  res = server.get("/api/health", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  // The service's own pages are no cross-origin callers.
  res = server.get("/api/health", {{"Origin", "http://127.0.0.1:" + std::to_string(server.port())}});
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  // OPTIONS that is not a preflight is an ordinary request.
  EXPECT_EQ(server.client().Options("/api/health")->status, 405);
}

}  // namespace
}  // namespace nalto::http
