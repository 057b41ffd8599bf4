// Front-end files under "/": index pages, media types, and every way out of
// the folder that a request path might try.
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "http/app.h"
#include "support/http_fixture.h"

namespace nalto::http {
namespace {

namespace fs = std::filesystem;
using test::TestServer;

// Creates the parent folders first, since opening an ofstream does not. The stream is a temporary
// that closes at the end of its statement, so the text is on disk before the caller goes on.
// Binary mode keeps the bytes as given.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// <tmp>/dist: index.html, assets/app.js, assets/style.css, docs/index.html,
//   data.json, link-in -> assets/app.js, link-out -> ../secret.txt,
//   dir-out -> .. (the folder above dist), empty/ (no index.html)
// <tmp>/secret.txt
class StaticFilesTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test has its own tree and its own server. The tree is complete
  // before the server is made.
  void SetUp() override {
    // mkdtemp writes the real name over the six X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/nalto-static-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    dist_ = tmp_ / "dist";
    write_file(dist_ / "index.html", "<html>home</html>");
    write_file(dist_ / "assets" / "app.js", "console.log(1)");
    write_file(dist_ / "assets" / "style.css", "body{}");
    write_file(dist_ / "docs" / "index.html", "<html>docs</html>");
    write_file(dist_ / "data.json", "{}");
    write_file(dist_ / "a b.txt", "spaced");
    write_file(tmp_ / "secret.txt", "SECRET");
    fs::create_directories(dist_ / "empty");
    // The link targets are absolute, because dist_ starts with /tmp, so they resolve the same
    // wherever the link itself sits.
    fs::create_symlink(dist_ / "assets" / "app.js", dist_ / "link-in");
    fs::create_symlink(tmp_ / "secret.txt", dist_ / "link-out");
    // Gives a way out that has no dots in it: /dir-out/secret.txt names the secret through a
    // folder link alone.
    fs::create_directory_symlink(tmp_, dist_ / "dir-out");

    auto app = std::make_unique<App>();
    app->set_access_log(false);
    app->get("/api/health", [](Request&) { return Response::json({{"status", "ok"}}); });
    app->post("/api/only-post", [](Request&) { return Response::json({{"ok", true}}); });
    // The app must be fully set up by here, since the next line moves it into the server and
    // leaves this pointer null.
    app->set_static_dir(dist_);
    server_ = std::make_unique<TestServer>(std::move(app));
  }
  // The server goes before the tree it serves. remove_all deletes links without following them, so
  // dir-out, which points back at tmp_, causes no loop.
  void TearDown() override {
    server_.reset();
    fs::remove_all(tmp_);
  }

  fs::path tmp_, dist_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(StaticFilesTest, ServesFilesAndFolderIndexes) {
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  // The query is no part of the file name, and %20 is decoded before the lookup. link-in has no
  // extension of its own, yet is expected as JavaScript: the type has to come from app.js, the
  // file it leads to, as a name without extension would give application/octet-stream.
  const Case cases[] = {
      {"/", "<html>home</html>", "text/html; charset=utf-8"},
      {"/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {"/docs", "<html>docs</html>", "text/html; charset=utf-8"},
      {"/docs/", "<html>docs</html>", "text/html; charset=utf-8"},
      {"/assets/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/style.css?v=3", "body{}", "text/css; charset=utf-8"},
      {"/data.json", "{}", "application/json"},
      {"/a%20b.txt", "spaced", "text/plain; charset=utf-8"},
      {"/link-in", "console.log(1)", "text/javascript; charset=utf-8"},  // a link inside the folder is fine
      {"/assets/./app.js", "console.log(1)", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto res = server_->get(c.path);
    // Stops the test when no answer came, because the checks below dereference res.
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
  }
}

// Pages may load only from the service, show in no other page's frame, and
// every answer, refusals of the request reader too, is read as the type it
// declares and sends no referrer on.
TEST_F(StaticFilesTest, PagesCarryTheirPolicyAndEveryAnswerItsSecurityHeaders) {
  auto header = [](const std::string& reply, const std::string& name) -> std::string {
    size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    // The 4 covers the line break before the name and the colon and space after it. For
    // Referrer-Policy, 15 characters long, the value starts 19 past the match.
    at += name.size() + 4;
    return reply.substr(at, reply.find("\r\n", at) - at);
  };
  const std::string host = "Host: " + server_->host_header() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool page;
  };
  // Each request stops after a complete header line, without the blank line, so the loop can add
  // one more field and end the head. The page flag is true for whatever comes from the static
  // folder, scripts and style sheets included, and false for API answers and errors.
  const std::vector<Case> cases = {
      {"index page", "GET / HTTP/1.1\r\n" + host, true},
      {"script", "GET /assets/app.js HTTP/1.1\r\n" + host, true},
      {"style sheet", "HEAD /assets/style.css HTTP/1.1\r\n" + host, true},
      {"API answer", "GET /api/health HTTP/1.1\r\n" + host, false},
      {"no such file", "GET /missing.js HTTP/1.1\r\n" + host, false},
      {"refused origin", "POST /api/only-post HTTP/1.1\r\nOrigin: http://evil.example\r\n" + host, false},
      {"refused by the request reader", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n" + host, false},
  };
  for (const auto& c : cases) {
    std::string reply = test::raw_exchange(server_->port(), c.request + "Connection: close\r\n\r\n");
    ASSERT_FALSE(reply.empty()) << c.name;
    // Keeps the head only, so text in a body cannot pass for a header. The 2 leaves the line break
    // of the last field in place, which header() needs to find where that value ends.
    reply = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff") << c.name << "\n" << reply;
    EXPECT_EQ(header(reply, "Referrer-Policy"), "no-referrer") << c.name;
    if (!c.page) {
      EXPECT_EQ(header(reply, "Content-Security-Policy"), "<none>") << c.name;
      continue;
    }
    EXPECT_EQ(header(reply, "X-Frame-Options"), "DENY") << c.name;
    // With a separator added at both ends, the first and last directives can be found in the same
    // way as the middle ones. The search then matches whole directives: "img-src 'self'" would not
    // be satisfied by a longer img-src list.
    std::string policy = "; " + header(reply, "Content-Security-Policy") + ";";
    for (const char* directive :
         {"default-src 'none'", "script-src 'self'", "style-src 'self' 'unsafe-inline'", "style-src-attr 'none'",
          "connect-src 'self'", "img-src 'self'", "frame-ancestors 'none'", "base-uri 'none'", "object-src 'none'"}) {
      EXPECT_NE(policy.find(std::string("; ") + directive + ";"), std::string::npos)
          << c.name << ": " << directive << " in " << policy;
    }
  }
}

TEST_F(StaticFilesTest, RoutesWinAndMissesAre404) {
  EXPECT_EQ(test::json_of(server_->get("/api/health")), Json({{"status", "ok"}}));
  // A folder without index.html answers like a missing file, with or without the trailing slash,
  // and shows no listing.
  for (const char* path : {"/missing.js", "/empty", "/empty/", "/assets/nope/"}) {
    auto res = server_->get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(test::json_of(res), Json({{"detail", "Not Found"}})) << path;
  }
  // A path that has a route for another method gives 405 and does not fall through to the file
  // lookup. A POST to a file that does exist gives 404.
  EXPECT_EQ(server_->get("/api/only-post")->status, 405);
  EXPECT_EQ(server_->send("POST", "/index.html", "", "")->status, 404);
}

TEST_F(StaticFilesTest, NeverLeavesTheFolder) {
  // Covers plain dots, escaped dots in both cases, escaped slashes and backslash, links to a file
  // and to a folder, and a NUL byte. For instance /%2e%2e/secret.txt decodes to /../secret.txt,
  // which from dist names the real file holding SECRET, so an escape would show in the reply.
  const char* attempts[] = {
      "/../secret.txt",
      "/assets/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/assets/%2e%2e/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
      "/assets%2f..%2f..%2fsecret.txt",
      "/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/..%5csecret.txt",
      "/link-out",
      "/dir-out/secret.txt",
      "/%00/index.html",
  };
  for (const char* path : attempts) {
    // Sent byte for byte: a client library might tidy the path first.
    std::string reply = test::raw_exchange(
        server_->port(),
        std::string("GET ") + path + " HTTP/1.1\r\nHost: " + server_->host_header() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.find("SECRET"), std::string::npos) << path;
    // rfind with position 0 can match only at the very start, which makes this a test of the
    // status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << path << "\n" << reply;
  }
}

TEST(StaticFileResolution, ResolvesOnlyInsideTheRoot) {
  char tmpl[] = "/tmp/nalto-static-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path root = fs::path(tmpl) / "root";
  write_file(root / "x" / "f.txt", "f");
  write_file(fs::path(tmpl) / "rootsibling" / "g.txt", "g");
  // The link leads to <tmp>/rootsibling/g.txt, whose text begins with <tmp>/root. Comparing the
  // paths as plain strings would accept it, so the check has to respect whole path components.
  fs::create_directory_symlink(fs::path(tmpl) / "rootsibling", root / "sib");
  EXPECT_EQ(resolve_static_file(root, "/x/f.txt"), fs::canonical(root / "x" / "f.txt"));
  // A sibling whose name starts with the root's name is still outside.
  EXPECT_EQ(resolve_static_file(root, "/sib/g.txt"), std::nullopt);
  // A root that does not exist yields no file and no exception, although fs::canonical throws for
  // a missing path.
  EXPECT_EQ(resolve_static_file(root / "missing", "/"), std::nullopt);
  fs::remove_all(tmpl);
}

// Only the name matters here, as none of these files exist. The extension is matched without
// regard to case, and a name without one falls back to plain bytes.
TEST(StaticFileResolution, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace nalto::http
