// The project folder endpoints over real HTTP: the file list, reading and
// writing files by name (and every way a name could reach outside the
// folder), the Obsidian and folder openers and the .docx export through
// stand-in `xdg-open` and `uv`, the event log, notes, and the comment
// threads with their body rules and the per-project lock.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <thread>

#include "core/fs_util.h"
#include "core/regex.h"
#include "core/text.h"
#include "operator/operator_fixture.h"
#include "operator/src/api.h"
#include "operator/src/export.h"
#include "operator/src/native.h"
#include "projects/comments.h"
#include "projects/project_store.h"
#include "support/vault_fixture.h"
#include "workflows/knowledge_repo.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using nalto::testing::read_text;
using nalto::testing::ScopedEnv;
using nalto::testing::write_text;
using testing::OperatorWorld;

using Calls = std::vector<std::vector<std::string>>;

// An answer read off the wire: the status and the body.
struct RawAnswer {
  // Stays 0 when the answer has no HTTP/1.1 status line. A dropped or garbled reply therefore
  // fails both kinds of check made on it, the exact 400 and the "400 or more".
  int status = 0;
  std::string body;
};

RawAnswer parse_raw(const std::string& wire) {
  RawAnswer out;
  // "HTTP/1.1 " is nine characters long, so the three digits sit at offsets 9 to 11: "HTTP/1.1 400
  // Bad Request" gives 400. Three characters that are not a number make std::stoi throw, which
  // fails the test.
  if (wire.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(wire.substr(9, 3));
  // The first blank line ends the headers, and the 4 steps over its "\r\n\r\n". The rest is taken
  // as it came off the wire, with no transfer decoding. Without a blank line the body stays empty.
  if (auto end = wire.find("\r\n\r\n"); end != std::string::npos) out.body = wire.substr(end + 4);
  return out;
}

// Every file below `root` except those below `skip`, with its content.
std::map<fs::path, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<fs::path, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The paths are compared as spelled, not as resolved, so `skip` must be built from the same
    // root text. The recursion has to be switched off as well: `continue` alone would leave out
    // the folder's own entry but still walk into it.
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, hence the separate is_symlink test. Folders and links are
    // still recorded under a marker, so one that appears or vanishes makes two snapshots differ
    // even though no content is read from it.
    out[it->path()] = it->is_regular_file() && !it->is_symlink() ? read_text(it->path()) : "<not a file>";
  }
  return out;
}

// Gives the keys in the order the object iterates them. The tests compare the result with lists
// that are not alphabetical, such as name, size, modified, so they pin the order of the fields as
// well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A configured vault with the project "acme" and a knowledge repository
// holding a conversion script, served over real HTTP. PATH is a bin folder
// holding only the stand-ins `xdg-open`, `open` (which log their calls to
// opener.log) and `uv` (which logs to uv.log and runs the script).
class FilesApiTest : public ::testing::Test {
 protected:
  // The order of these members matters. Each path is built from `world`, and the ScopedEnv members
  // take pointers into the strings above them, so both must be declared first. Destruction runs in
  // reverse: the server goes first, then the environment settings, and the world's folders last.
  OperatorWorld world;
  const fs::path bin = world.root() / "bin";
  const fs::path repo = world.root() / "quillstone";
  const fs::path opener_log = world.root() / "opener.log";
  const fs::path uv_log = world.root() / "uv.log";
  const std::string bin_text = bin.string();
  const std::string opener_log_text = opener_log.string();
  const std::string uv_log_text = uv_log.string();
  ScopedEnv env_path{"PATH", bin_text.c_str()};
  ScopedEnv env_opener_log{"FAKE_OPENER_LOG", opener_log_text.c_str()};
  ScopedEnv env_opener_exit{"FAKE_OPENER_EXIT", nullptr};
  ScopedEnv env_opener_stderr{"FAKE_OPENER_STDERR", nullptr};
  ScopedEnv env_uv_log{"FAKE_UV_LOG", uv_log_text.c_str()};
  ScopedEnv env_repo{kKnowledgeRepoEnv, nullptr};
  ScopedEnv env_export_fail{"FAKE_EXPORT_FAIL", nullptr};

  fs::path project;
  std::shared_ptr<AppState> state;
  std::unique_ptr<test::TestServer> server;

  void SetUp() override {
    fs::create_directories(bin);
    // One script serves both opener names. The log begins each call with the name it was run
    // under, which is how the tests can tell that `xdg-open` was the one chosen.
    fs::create_symlink(testing::tools_dir() / "fake_opener.py", bin / "xdg-open");
    fs::create_symlink(testing::tools_dir() / "fake_opener.py", bin / "open");
    fs::create_symlink(testing::tools_dir() / "fake_uv.py", bin / "uv");
    nalto::testing::VaultFixture::make_knowledge_repo(repo);
    // The conversion script: the output holds "docx:" and the input's text;
    // with FAKE_EXPORT_FAIL set it fails as a conversion error does.
    write_text(repo / kExportSkillSubpath,
               "import os, sys\n"
               "if os.environ.get('FAKE_EXPORT_FAIL'):\n"
               "    sys.stderr.write('Traceback ...\\nValueError: unsupported table\\n')\n"
               "    sys.exit(3)\n"
               "open(sys.argv[2], 'w').write('docx:' + open(sys.argv[1]).read())\n");
    project = world.make_project("acme");
    start(config());
  }

  // Returned by value, so a test can change its own copy and pass that to start(), as the test for
  // one-line comment headers does with the display name.
  OnboardingConfig config() const {
    OnboardingConfig c = world.config();
    c.knowledge_repo = repo;
    return c;
  }

  // (Re)starts the service, with `saved` as the settings file (none: not
  // onboarded).
  void start(const std::optional<OnboardingConfig>& saved) {
    // The old server is destroyed before its settings file and state are replaced, so no request
    // can meet a mix of the two. The removal takes an error code because the file may not exist
    // yet. The new settings are on disk before AppState is built, however early it reads them.
    // Files in the vault are left alone, so a restart keeps the project's content.
    server.reset();
    std::error_code ec;
    fs::remove(world.config_path(), ec);
    if (saved) world.configure(*saved);
    state = std::make_shared<AppState>(world.options());
    server = std::make_unique<test::TestServer>(create_app(state));
  }

  // The project folder as the service names it (projects root resolved).
  fs::path served_project() const { return fs::canonical(world.vault() / "projects") / "acme"; }

  // Writes the request by hand, so the target reaches the server byte for byte. A client library
  // might escape or tidy up names like ".." or a bare backslash, and the test would then no longer
  // send what it claims to. "Connection: close" asks the server to end the connection after its
  // one answer.
  RawAnswer raw(const std::string& method, const std::string& target, const std::string& body = "") const {
    std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: " + server->host_header() + "\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    // The length is counted in bytes and is sent even for an empty body, as 0. The server then
    // knows where the request ends without waiting for more.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return parse_raw(test::raw_exchange(server->port(), request));
  }

  httplib::Result patch_json(const std::string& path, const Json& body) {
    return server->send("PATCH", path, body.dump(), "application/json");
  }

  static Calls log_calls(const fs::path& log) {
    Calls out;
    std::error_code ec;
    if (!fs::exists(log, ec)) return out;
    for (const auto& line : split_lines(read_text(log))) out.push_back(Json::parse(line));
    return out;
  }
};

// ---------------------------------------------------------------------------
// Listing, reading and writing

TEST_F(FilesApiTest, ListShowsOnlyVisibleRegularFilesOfTheFolderSortedByCodePoint) {
  // Thirteen entries surround the listing's rules, yet three names come back. The project's own
  // index.md, events.md, notes.md and comments.md are left out by name. Dot files and dot folders
  // are left out as hidden, "refs" because it is a folder, "broken.md" because its target is
  // missing and "refs-link" because it leads to a folder.
  write_text(project / "events.md", "# Events\n");
  write_text(project / "notes.md", "n\n");
  write_text(project / "comments.md", "c\n");
  write_text(project / ".obsidian" / "app.json", "{}");
  write_text(project / ".claude" / "session.txt", "s");
  write_text(project / ".hidden.md", "h\n");
  write_text(project / "draft.md", "# Draft\n");
  write_text(project / "Brief.md", "brief text\n");
  write_text(project / "refs" / "inner.md", "deep\n");
  fs::create_symlink(project / "Brief.md", project / "zz-link.md");
  fs::create_symlink(project / "missing.md", project / "broken.md");
  fs::create_directory_symlink(project / "refs", project / "refs-link");
  // The quarter second checks that the time is answered with its fraction and not cut to whole
  // seconds. The stamp is set after the file was written, since a later write would replace it.
  const auto stamp = std::chrono::sys_seconds(1700000000s) + 250ms;
  fs::last_write_time(project / "Brief.md", std::chrono::file_clock::from_sys(stamp));

  auto res = server->get("/api/projects/acme/files");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json items = test::json_of(res);
  std::vector<std::string> names;
  for (const Json& item : items) names.push_back(item["name"]);
  // The extra parentheses around the braced value are needed: the preprocessor does not treat
  // braces as grouping, so the commas inside would otherwise split it into several macro
  // arguments. The same holds for the Json values compared below.
  EXPECT_EQ(names, (std::vector<std::string>{"Brief.md", "draft.md", "zz-link.md"}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"name", "size", "modified"}));
  // "brief text" is ten bytes and the line feed makes eleven. In the same way "# Draft" with its
  // line feed gives the 8 expected for draft.md.
  EXPECT_EQ(items[0]["size"], 11);
  // A double near 1.7e9 can only step by about 2.4e-7, so the tolerance of 1e-6 leaves room for a
  // few rounding steps while still catching a lost fraction.
  EXPECT_NEAR(items[0]["modified"].get<double>(), 1700000000.25, 1e-6);
  // A link counts as the file it points at, with that file's size and time.
  EXPECT_EQ(items[2]["size"], 11);
  EXPECT_NEAR(items[2]["modified"].get<double>(), 1700000000.25, 1e-6);
  EXPECT_EQ(items[1]["size"], 8);
}

TEST_F(FilesApiTest, ReadAnswersUtf8TextAsMarkdownWithLineFeedsOnly) {
  write_text(project / "crlf.md", "one\r\ntwo\rthree\n");
  write_text(project / "plain.txt", "caf\xC3\xA9 \xF0\x9F\x98\x80\n");
  // The length must be given because the bytes contain zeros. Built from the bare literal, the
  // string would stop after five bytes, all of them valid UTF-8, and the case would no longer test
  // a refusal. The bytes 0xFF and 0xFE can never occur in UTF-8.
  write_text(project / "report.docx", std::string("PK\x03\x04\x14\x00\x06\x00\xFF\xFE", 10));
  // In UTF-8 the byte 0xE9 opens a sequence of three bytes, but a line feed follows it, so the
  // text is invalid although it is a proper word in Latin-1.
  write_text(project / "latin1.md", "caf\xE9\n");
  write_text(project / ".hidden.md", "hidden but named\n");
  fs::create_directories(project / "refs");
  struct Case {
    std::string name;  // as sent (percent-encoded)
    int status;
    std::string body;  // the text, or the detail of a refusal
  };
  // A few rules show only here. ".hidden.md" can be read by name although the list leaves it out.
  // A folder answers like a missing file. A name holding an apostrophe is quoted with double
  // quotes in the message, the others with single ones.
  const std::vector<Case> cases = {
      {"crlf.md", 200, "one\ntwo\nthree\n"},
      {"plain.txt", 200, "caf\xC3\xA9 \xF0\x9F\x98\x80\n"},
      {"index.md", 200, read_text(project / "index.md")},
      {".hidden.md", 200, "hidden but named\n"},
      {"report.docx", 415, "File 'report.docx' is not UTF-8 text and cannot be previewed"},
      {"latin1.md", 415, "File 'latin1.md' is not UTF-8 text and cannot be previewed"},
      {"nope.md", 404, "File 'nope.md' not found"},
      {"refs", 404, "File 'refs' not found"},
      {"it's.md", 404, "File \"it's.md\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = server->get("/api/projects/acme/files/" + c.name);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/markdown; charset=utf-8");
    } else {
      EXPECT_EQ(test::json_of(res), (Json{{"detail", c.body}}));
    }
  }
}

TEST_F(FilesApiTest, WriteCreatesOrReplacesTheWholeFileByAnyName) {
  // The old text is longer than its replacement on purpose: a write that did not cut the file
  // would leave the old tail behind, and the comparison of the whole content would fail.
  write_text(project / "brief.md", "an old and much longer text\n");
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"brief.md", "new\r\nbrief \xE2\x80\x94 v2\n"},  // replaced, bytes kept as sent
      {"fresh.md", ""},                                // created empty
      {"notes.md", "hidden from the list, yet writable\n"},
      {"My%20File.md", "blank in the name\n"},
  };
  for (const auto& [name, content] : writes) {
    SCOPED_TRACE(name);
    auto res = server->put_json("/api/projects/acme/files/" + name, Json{{"content", content}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->body, "");
    // The names in the table are spelled as they are sent, so the file has to be looked up under
    // the decoded name: "My%20File.md" is "My File.md" on disk. The content must match to the
    // byte, including the "\r\n" that a later read turns into "\n".
    EXPECT_EQ(read_text(project / http::percent_decode(name)), content);
  }
  // What was written reads back (line breaks normalised on the way out).
  EXPECT_EQ(server->get("/api/projects/acme/files/brief.md")->body, "new\nbrief \xE2\x80\x94 v2\n");

  // A body that breaks its rule is refused before anything is written.
  for (const Json& body : {Json::object(), Json{{"content", 7}}, Json{{"content", nullptr}}}) {
    SCOPED_TRACE(body.dump());
    auto res = server->put_json("/api/projects/acme/files/other.md", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    // The path to the fault is an array. A braced list of two plain strings builds an array,
    // whereas the doubly braced form used for the bodies builds an object with one key.
    EXPECT_EQ(test::json_of(res)["detail"][0]["loc"], (Json{"body", "content"}));
  }
  EXPECT_FALSE(fs::exists(project / "other.md"));
  // No temporary file is left behind.
  std::set<std::string> names;
  // A directory iterator also returns names that begin with a dot, so a leftover temporary file
  // would show up here even where the service's own list would hide it.
  for (const auto& e : fs::directory_iterator(project)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"index.md", "brief.md", "fresh.md", "notes.md", "My File.md"}));
}

// Every spelling of a name that leaves the project folder is refused by
// every endpoint that takes a file name, and nothing outside the folder is
// read or changed: sentinels sit in the projects folder, the vault and a
// folder outside the vault.
TEST_F(FilesApiTest, NamesThatLeaveTheProjectFolderAreRefusedEverywhere) {
  const std::string secret = "SENTINEL-do-not-leak";
  write_text(world.vault() / "projects" / "secret.txt", secret);
  write_text(world.vault() / "secret.txt", secret);
  write_text(world.vault() / "secret.md", secret);
  write_text(world.root() / "outside" / "secret.md", secret);
  write_text(project / "draft.md", "# Draft\n");
  const auto before = snapshot(world.root(), project);

  std::string absolute_encoded;  // the outside sentinel's absolute path, slashes as %2F
  // With its slashes sent as %2F, the absolute path travels as one segment and so reaches the file
  // routes as a name. Sent plainly, it would be split into several segments.
  for (char c : (world.root() / "outside" / "secret.md").string())
    absolute_encoded += c == '/' ? "%2F" : std::string(1, c);
  // The spellings cover different ways out: dot names alone, plain or encoded in either case;
  // parent steps joined by an encoded slash or by a backslash, raw or encoded; absolute paths; a
  // slash after a valid name; and a zero byte inside one. Each is a single segment to the router,
  // so the check of the name has to catch it.
  const std::vector<std::string> bad_names = {
      "..",
      "%2e%2e",
      "%2E%2e",
      ".",
      "%2e",
      "..%2Fsecret.txt",
      "%2e%2e%2fsecret.txt",
      "..%2F..%2Fsecret.md",
      "%2e%2e%2F%2e%2e%2Fsecret.md",
      "..%5Csecret.txt",
      "..\\secret.txt",
      "sub%5C..%5C..%5Csecret.txt",
      "%2Fetc%2Fpasswd",
      absolute_encoded,
      "draft.md%2F",
      "draft.md%00.txt",
  };
  const std::string put_body = Json{{"content", "overwritten"}}.dump();
  for (const std::string& name : bad_names) {
    const std::string target = "/api/projects/acme/files/" + name;
    SCOPED_TRACE(target);
    // The PUT carries a body that is valid in itself, so its refusal can only come from the name.
    // The two POST routes put their action after the name, which shows that a bad name is still
    // taken as the name there.
    for (const auto& [method, path, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"GET", target, ""},
                                                                        {"PUT", target, put_body},
                                                                        {"POST", target + "/open-in-obsidian", ""},
                                                                        {"POST", target + "/export-docx", ""}}) {
      SCOPED_TRACE(method + " " + path);
      const RawAnswer answer = raw(method, path, body);
      EXPECT_EQ(answer.status, 400);
      // A body that is not JSON becomes a null value here and fails the comparison, with the body
      // printed, instead of ending the test with an exception before the remaining names are
      // tried.
      EXPECT_EQ(parse_json(answer.body).value_or(Json()), (Json{{"detail", "Invalid filename"}})) << answer.body;
    }
  }

  // Paths whose dots are separate segments match no file route at all.
  for (const std::string target : {"/api/projects/acme/files/../secret.txt", "/api/projects/acme/files/../../secret.md",
                                   "/api/projects/acme/files/./../secret.txt", "/api/projects/%2e%2e/files/secret.txt",
                                   "/api/projects/..%2Facme/files/draft.md"}) {
    SCOPED_TRACE(target);
    for (const auto& method : {"GET", "PUT"}) {
      // `method` is a C string pointer in this loop, so it is wrapped in std::string to compare
      // its text and not its address.
      const RawAnswer answer = raw(method, target, std::string(method) == "PUT" ? put_body : "");
      // The exact refusal is left open, because these paths may fail in the routing or in the
      // check of the slug. What counts is that it is an error and that no sentinel text is in the
      // body.
      EXPECT_GE(answer.status, 400) << method;
      EXPECT_EQ(answer.body.find(secret), std::string::npos) << method;
    }
  }

  // Equality covers changed content as well as files added or removed anywhere under the root
  // outside the project folder.
  EXPECT_EQ(snapshot(world.root(), project), before);
  EXPECT_EQ(read_text(project / "draft.md"), "# Draft\n");
  EXPECT_TRUE(log_calls(opener_log).empty());
  EXPECT_TRUE(log_calls(uv_log).empty());
}

// ---------------------------------------------------------------------------
// Openers and export

TEST_F(FilesApiTest, OpenInObsidianHandsTheVaultLinkToTheOpener) {
  // The name holds a blank and a "#" because both must be escaped in a link. A bare "#" would
  // start the fragment, and the path would end at "02 draft ".
  write_text(project / "02 draft #1.md", "# Draft\n");
  write_text(world.root() / "outside.md", "x\n");
  // The link lies inside the project but its target lies outside the vault. The file does exist,
  // so the request passes the 404 check and fails on the vault check instead, with a message that
  // names the link and not its target.
  fs::create_symlink(world.root() / "outside.md", project / "leak.md");

  auto ok = server->send("POST", "/api/projects/acme/files/02%20draft%20%231.md/open-in-obsidian", "", "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  const std::string link =
      "obsidian://open?path=" + detail::percent_encode_path((served_project() / "02 draft #1.md").string());
  EXPECT_EQ(log_calls(opener_log), (Calls{{"xdg-open", link}}));
  // The expected link was built with percent_encode_path itself, so this literal checks that the
  // helper really does turn the blank into %20 and the "#" into %23.
  EXPECT_NE(link.find("02%20draft%20%231.md"), std::string::npos);

  struct Case {
    std::string name;
    const char* exit_status;
    const char* stderr_text;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"missing.md", nullptr, nullptr, 404, "File 'missing.md' not found"},
      {"leak.md", nullptr, nullptr, 502,
       (served_project() / "leak.md").string() + " is not inside the vault root " + world.vault().string()},
      {"02%20draft%20%231.md", "4", "xdg-open: no method available\n", 502,
       "xdg-open exited 4: xdg-open: no method available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv exit_status("FAKE_OPENER_EXIT", c.exit_status);
    ScopedEnv stderr_text("FAKE_OPENER_STDERR", c.stderr_text);
    auto res = server->send("POST", "/api/projects/acme/files/" + c.name + "/open-in-obsidian", "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(test::json_of(res), (Json{{"detail", c.detail}}));
  }
  // Only the first request and the failing launcher reached the opener.
  EXPECT_EQ(log_calls(opener_log).size(), 2u);

  // PATH names just this bin folder, so with the link gone no `xdg-open` of the host can step in.
  // The failure to start is answered with a 502, as a failing opener is.
  fs::remove(bin / "xdg-open");
  auto no_launcher = server->send("POST", "/api/projects/acme/files/02%20draft%20%231.md/open-in-obsidian", "", "");
  ASSERT_TRUE(no_launcher);
  EXPECT_EQ(no_launcher->status, 502);
  EXPECT_EQ(test::json_of(no_launcher), (Json{{"detail", "No such file or directory: 'xdg-open'"}}));
}

TEST_F(FilesApiTest, OpenFolderShowsTheProjectFolder) {
  auto res = server->send("POST", "/api/projects/acme/open-folder", "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(log_calls(opener_log), (Calls{{"xdg-open", served_project().string()}}));

  // The opener fails without printing anything. The message then says "(no stderr)" and does not
  // end in an empty reason.
  ScopedEnv exit_status("FAKE_OPENER_EXIT", "2");
  ScopedEnv stderr_text("FAKE_OPENER_STDERR", "");
  auto failed = server->send("POST", "/api/projects/acme/open-folder", "", "");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(test::json_of(failed), (Json{{"detail", "xdg-open exited 2: (no stderr)"}}));
}

TEST_F(FilesApiTest, ExportTakesOnlyMarkdownAndWritesTheDocxBesideIt) {
  write_text(project / "Spec.MD", "# Spec\n");
  write_text(project / "draft.md", "# Draft\n");
  // An export from earlier is already there. The later comparison with the new text shows that it
  // is replaced and neither kept nor reported as a conflict.
  write_text(project / "draft.docx", "an older export");
  write_text(project / "notes.txt", "text\n");
  write_text(project / ".md", "dot file\n");
  write_text(project / "archive.md.txt", "x\n");
  // The script path is expected in its resolved form, so the comparison also holds when the
  // temporary folder is itself reached through a link.
  const fs::path script = fs::canonical(repo / kExportSkillSubpath);

  struct Case {
    std::string name;
    int status;
    Json body;
    std::optional<std::string> output;  // the file written, with its text
  };
  // The ending is matched without regard to case, and "Spec.MD" still becomes "Spec.docx". A file
  // named just ".md" has no name before the ending and is refused. In "archive.md.txt" the last
  // ending decides, which is not Markdown.
  const std::vector<Case> cases = {
      {"Spec.MD", 200, Json{{"filename", "Spec.docx"}}, "Spec.docx"},
      {"draft.md", 200, Json{{"filename", "draft.docx"}}, "draft.docx"},
      {"notes.txt", 400, Json{{"detail", "Only .md files can be exported"}}, std::nullopt},
      {".md", 400, Json{{"detail", "Only .md files can be exported"}}, std::nullopt},
      {"archive.md.txt", 400, Json{{"detail", "Only .md files can be exported"}}, std::nullopt},
      {"missing.md", 404, Json{{"detail", "File 'missing.md' not found"}}, std::nullopt},
  };
  Calls expected_calls;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = server->send("POST", "/api/projects/acme/files/" + c.name + "/export-docx", "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(test::json_of(res), c.body);
    if (c.output) {
      EXPECT_EQ(read_text(project / *c.output), "docx:" + read_text(project / c.name));
      expected_calls.push_back({"uv", "run", "--script", script.string(), (served_project() / c.name).string(),
                                (served_project() / *c.output).string()});
    }
  }
  // No --project-name; refused names never reach `uv`.
  Calls calls = log_calls(uv_log);
  // The log may give the program with its folder, so the first entry is cut down to the file name.
  // The remaining arguments are compared in full and in order, so an extra option would be
  // noticed.
  for (auto& call : calls) call[0] = fs::path(call[0]).filename().string();
  EXPECT_EQ(calls, expected_calls);
}

TEST_F(FilesApiTest, ExportFailuresAreAnsweredWithTheirMessage) {
  write_text(project / "draft.md", "# Draft\n");
  {
    // Set inside its own block, so that the variable is restored before the missing `uv` is tried
    // below. The script exits with 3 after two lines on stderr, and the answer quotes just the
    // last of them, "ValueError: unsupported table".
    ScopedEnv fail("FAKE_EXPORT_FAIL", "1");
    auto res = server->send("POST", "/api/projects/acme/files/draft.md/export-docx", "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(test::json_of(res), (Json{{"detail", "md_to_docx exited 3: ValueError: unsupported table"}}));
  }
  fs::remove(bin / "uv");
  auto res = server->send("POST", "/api/projects/acme/files/draft.md/export-docx", "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  // The wording after the first sentence is left open.
  EXPECT_EQ(test::json_of(res)["detail"].get<std::string>().rfind("`uv` was not found on PATH.", 0), 0u);
  // Neither failure may leave an output file behind. The script gives up before it opens its
  // output, and without `uv` it never runs.
  EXPECT_FALSE(fs::exists(project / "draft.docx"));
}

// ---------------------------------------------------------------------------
// Events and notes

TEST_F(FilesApiTest, EventsAreTheLogsEntriesNewestFirst) {
  auto empty = server->get("/api/projects/acme/events");
  ASSERT_TRUE(empty);
  EXPECT_EQ(test::json_of(empty), Json::array());

  // Entries written by the project store.
  advance_phase(project, "stg::02-draft", "Intake done", "Ada");
  // Each call moves the phase on and adds one entry, with the stage before it as the starting
  // point: the first begins at stg::01-intake, this one at stg::02-draft. The later entry is
  // expected as the first row.
  advance_phase(project, "stg::03-review", "Draft ready", "Bo");
  Json rows = test::json_of(server->get("/api/projects/acme/events"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["summary"], "stg::02-draft \u2192 stg::03-review \u00B7 Bo \u00B7 Draft ready");
  EXPECT_EQ(rows[1]["summary"], "stg::01-intake \u2192 stg::02-draft \u00B7 Ada \u00B7 Intake done");
  // The whole stamp has to match, so it must be given to the second and end in Z, with no fraction
  // and no offset.
  EXPECT_TRUE(Regex("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z").full_match(rows[0]["stamp"].get<std::string>()));
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"stamp", "summary"}));

  // A hand-edited log: only lines beginning "- **" count.
  write_text(project / "events.md",
             "# Events \u2014 Client acme\r\n"
             "\r\n"
             "- **2026-05-01T10:00:00Z** \u00B7 a \u2192 b \u00B7 Ada \u00B7 first\r\n"
             "  - **indented** \u00B7 ignored\n"
             "* **star bullet** \u00B7 ignored\n"
             "- **no closing stars \u00B7 tail\n"
             "- **2026-05-02T09:00:00Z** without a separator\n"
             "- **2026-05-03T08:00:00Z** \u00B7 b \u2192 c \u00B7 Bo \u00B7 last \u00B7 with a dot\n");
  rows = test::json_of(server->get("/api/projects/acme/events"));
  // The rows are the file's lines from last to first, not sorted by stamp. The stamp runs from "-
  // **" to the next "**", or to the line's end if none follows. The summary starts after the first
  // " · " and keeps any later ones. So "no closing stars · tail" gives the whole text as stamp and
  // "tail" as summary, and a line without the separator has an empty summary.
  EXPECT_EQ(rows,
            (Json{
                {{"stamp", "2026-05-03T08:00:00Z"}, {"summary", "b \u2192 c \u00B7 Bo \u00B7 last \u00B7 with a dot"}},
                {{"stamp", "2026-05-02T09:00:00Z"}, {"summary", ""}},
                {{"stamp", "no closing stars \u00B7 tail"}, {"summary", "tail"}},
                {{"stamp", "2026-05-01T10:00:00Z"}, {"summary", "a \u2192 b \u00B7 Ada \u00B7 first"}},
            }));
}

TEST_F(FilesApiTest, NotesAppendAddsEachBlockToTheByte) {
  struct Case {
    std::string label;
    std::optional<std::string> existing;  // notes.md before; nothing: no file
    std::vector<std::string> blocks;
    std::string result;
  };
  // Each block loses its trailing white space and gains one line feed. If the file exists, a
  // separator goes first: one line feed when the text already ends in one, otherwise two. So "old
  // text" and "  B" give "old text\n\n  B\n", while "old\r\n" needs just one more. An empty file
  // does not end in a line feed and gets two; a file that does not exist gets none. Leading blanks
  // and the existing bytes are kept.
  const std::vector<Case> cases = {
      {"first block creates the file", std::nullopt, {"First\n\n"}, "First\n"},
      {"second block after an empty line", std::nullopt, {"First\n\n", "Second"}, "First\n\nSecond\n"},
      {"an existing empty file still gets the separator", "", {"A"}, "\n\nA\n"},
      {"every block set off by one empty line", std::nullopt, {"A", "B\n", "C"}, "A\n\nB\n\nC\n"},
      {"existing text without a final line feed", "old text", {"  B \t\r\n"}, "old text\n\n  B\n"},
      {"existing text with a final line feed", "old\r\n", {"B"}, "old\r\n\nB\n"},
      {"white space only", std::nullopt, {" \n\t"}, "\n"},
      {"unicode trailing space stripped", std::nullopt, {"caf\xC3\xA9\xC2\xA0\xE3\x80\x80"}, "caf\xC3\xA9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Each case starts from no file at all, which differs from an empty one. The error code covers
    // the first pass, where there is nothing to remove.
    fs::remove(project / "notes.md", ec);
    if (c.existing) write_text(project / "notes.md", *c.existing);
    for (const auto& block : c.blocks) {
      auto res = server->post_json("/api/projects/acme/notes/append", Json{{"block", block}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 204);
    }
    EXPECT_EQ(read_text(project / "notes.md"), c.result);
  }

  // An empty block is refused, while one of white space alone was accepted above and came out as a
  // single line feed: the rule looks at the length as sent, before anything is stripped.
  for (const Json& body : {Json{{"block", ""}}, Json::object(), Json{{"block", 3}}}) {
    SCOPED_TRACE(body.dump());
    auto res = server->post_json("/api/projects/acme/notes/append", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(test::json_of(res)["detail"][0]["loc"], (Json{"body", "block"}));
  }
  // Still the result of the last case in the table, so none of the refused bodies added a
  // separator or a line.
  EXPECT_EQ(read_text(project / "notes.md"), "caf\xC3\xA9\n");
}

// ---------------------------------------------------------------------------
// Comments

TEST_F(FilesApiTest, CommentThreadLifecycle) {
  auto none = server->get("/api/projects/acme/comments");
  ASSERT_TRUE(none);
  EXPECT_EQ(test::json_of(none), Json::array());

  auto created =
      server->post_json("/api/projects/acme/comments",
                        Json{{"body", "  Tighten the scope.\n"}, {"stage", "stg::02-draft"}, {"file", "draft.md"}});
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  const Json thread = test::json_of(created);
  EXPECT_EQ(keys_of(thread), (std::vector<std::string>{"id", "status", "stage", "file", "author", "created", "body",
                                                       "resolved_at", "resolved_by", "replies"}));
  EXPECT_EQ(thread["status"], "open");
  EXPECT_EQ(thread["stage"], "stg::02-draft");
  EXPECT_EQ(thread["file"], "draft.md");
  EXPECT_EQ(thread["author"], "Ada");
  // The body was sent with blanks before it and a line feed after it, and is answered trimmed. The
  // author was not sent at all and comes from the settings.
  EXPECT_EQ(thread["body"], "Tighten the scope.");
  EXPECT_EQ(thread["resolved_at"], nullptr);
  EXPECT_EQ(thread["replies"], Json::array());
  const std::string id = thread["id"];

  // A stage sent as null and a file not sent at all are both allowed, and both are answered as
  // null.
  auto plain = server->post_json("/api/projects/acme/comments", Json{{"body", "No anchor"}, {"stage", nullptr}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 201);
  EXPECT_EQ(test::json_of(plain)["stage"], nullptr);
  EXPECT_EQ(test::json_of(plain)["file"], nullptr);

  auto replied = server->post_json("/api/projects/acme/comments/" + id + "/replies", Json{{"body", "Done."}});
  ASSERT_TRUE(replied);
  ASSERT_EQ(replied->status, 201);
  const Json reply = test::json_of(replied);
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"id", "parent", "author", "created", "body"}));
  EXPECT_EQ(reply["parent"], id);
  EXPECT_EQ(reply["author"], "Ada");
  EXPECT_EQ(reply["body"], "Done.");

  auto resolved = patch_json("/api/projects/acme/comments/" + id, Json{{"status", "resolved"}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->status, 200);
  EXPECT_EQ(test::json_of(resolved)["status"], "resolved");
  EXPECT_EQ(test::json_of(resolved)["resolved_by"], "Ada");
  EXPECT_TRUE(test::json_of(resolved)["resolved_at"].is_string());

  // What the file holds now, read back through the list.
  Json listed = test::json_of(server->get("/api/projects/acme/comments"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["status"], "resolved");
  // (The file keeps times to the minute, so the reply is compared without it.)
  ASSERT_EQ(listed[0]["replies"].size(), 1u);
  Json stored_reply = listed[0]["replies"][0];
  Json answered_reply = reply;
  stored_reply.erase("created");
  answered_reply.erase("created");
  EXPECT_EQ(stored_reply, answered_reply);
  EXPECT_EQ(listed[1]["body"], "No anchor");

  auto reopened = patch_json("/api/projects/acme/comments/" + id, Json{{"status", "open"}});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->status, 200);
  EXPECT_EQ(test::json_of(reopened)["resolved_at"], nullptr);
  EXPECT_EQ(test::json_of(reopened)["resolved_by"], nullptr);
  // Read through the list again, because the answer to the PATCH alone would not show that the
  // resolver's name is gone from the file as well.
  EXPECT_EQ(test::json_of(server->get("/api/projects/acme/comments"))[0]["resolved_by"], nullptr);

  // Unknown ids: 404 for changes, 204 and an untouched file for a delete.
  const std::string file_before = read_text(project / kCommentsFilename);
  auto missing_reply = server->post_json("/api/projects/acme/comments/c-nope/replies", Json{{"body", "x"}});
  ASSERT_TRUE(missing_reply);
  EXPECT_EQ(missing_reply->status, 404);
  EXPECT_EQ(test::json_of(missing_reply), (Json{{"detail", "Thread not found"}}));
  auto missing_status = patch_json("/api/projects/acme/comments/c-nope", Json{{"status", "resolved"}});
  ASSERT_TRUE(missing_status);
  EXPECT_EQ(missing_status->status, 404);
  EXPECT_EQ(test::json_of(missing_status), (Json{{"detail", "Thread not found"}}));
  auto missing_delete = server->del("/api/projects/acme/comments/c-nope");
  ASSERT_TRUE(missing_delete);
  EXPECT_EQ(missing_delete->status, 204);
  EXPECT_EQ(read_text(project / kCommentsFilename), file_before);

  auto deleted = server->del("/api/projects/acme/comments/" + id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  listed = test::json_of(server->get("/api/projects/acme/comments"));
  // The deleted thread had a reply, which must go with it and not turn up as an entry of its own.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["body"], "No anchor");
}

TEST_F(FilesApiTest, CommentBodiesThatBreakTheirRulesAreRefusedAndWriteNothing) {
  // A valid comment comes first for two reasons. It gives the file content that must stay the
  // same, and its real id lets the reply and status cases fail because of their body and not
  // because of an unknown thread.
  ASSERT_EQ(server->post_json("/api/projects/acme/comments", Json{{"body", "keep me"}})->status, 201);
  const std::string id = test::json_of(server->get("/api/projects/acme/comments"))[0]["id"];
  const std::string file_before = read_text(project / kCommentsFilename);

  std::string e_acute_4001;
  // Each "é" takes two bytes, so this is 4001 characters in 8002 bytes, one character over the
  // limit. The anchor text below is built the same way, with 201 characters in 402 bytes.
  for (int i = 0; i < 4001; ++i) e_acute_4001 += "\xC3\xA9";
  std::string e_acute_201;
  for (int i = 0; i < 201; ++i) e_acute_201 += "\xC3\xA9";
  struct Case {
    std::string method;
    std::string path;  // under /api/projects/acme/comments
    Json body;
    Json loc;
    std::string type;
    std::string msg_part;
  };
  const std::string replies = "/" + id + "/replies";
  // An empty body breaks the length rule, while blanks alone pass it and fail the check for real
  // text, which also counts the ideographic and the no-break space as blank. The stage with a line
  // break goes on with text shaped like a thread's header, which could be taken for a new thread
  // if it were written as sent.
  const std::vector<Case> cases = {
      {"POST",
       "",
       Json{{"body", "   \n\t "}},
       {"body", "body"},
       "value_error",
       "body must contain non-whitespace text"},
      {"POST",
       "",
       Json{{"body", "\xE3\x80\x80\xC2\xA0"}},
       {"body", "body"},
       "value_error",
       "body must contain non-whitespace text"},
      {"POST", "", Json{{"body", ""}}, {"body", "body"}, "string_too_short", "at least 1 character"},
      {"POST", "", Json{{"body", e_acute_4001}}, {"body", "body"}, "string_too_long", "at most 4000 characters"},
      {"POST", "", Json::object(), {"body", "body"}, "missing", "Field required"},
      {"POST", "", Json{{"body", 5}}, {"body", "body"}, "string_type", "valid string"},
      {"POST",
       "",
       Json{{"body", "ok"}, {"stage", "stg::`x`"}},
       {"body", "stage"},
       "value_error",
       "must not contain backticks or newlines"},
      {"POST",
       "",
       Json{{"body", "ok"}, {"stage", "stg::a\n- [ ] **Mallory**"}},
       {"body", "stage"},
       "value_error",
       "must not contain backticks or newlines"},
      {"POST",
       "",
       Json{{"body", "ok"}, {"file", "draft.md\r"}},
       {"body", "file"},
       "value_error",
       "must not contain backticks or newlines"},
      {"POST",
       "",
       Json{{"body", "ok"}, {"file", e_acute_201}},
       {"body", "file"},
       "string_too_long",
       "at most 200 characters"},
      {"POST",
       replies,
       Json{{"body", " \r\n"}},
       {"body", "body"},
       "value_error",
       "body must contain non-whitespace text"},
      {"POST", replies, Json{{"body", e_acute_4001}}, {"body", "body"}, "string_too_long", "at most 4000 characters"},
      {"PATCH", "/" + id, Json{{"status", "closed"}}, {"body", "status"}, "enum", "'open' or 'resolved'"},
      {"PATCH", "/" + id, Json::object(), {"body", "status"}, "missing", "Field required"},
  };
  for (const auto& c : cases) {
    // The label is cut to 80 bytes because some of these bodies run to thousands of characters and
    // would flood the output of a failure.
    SCOPED_TRACE(c.method + c.path + " " + c.body.dump().substr(0, 80));
    auto res = server->send(c.method, "/api/projects/acme/comments" + c.path, c.body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    const Json fault = test::json_of(res)["detail"][0];
    EXPECT_EQ(fault["loc"], c.loc);
    EXPECT_EQ(fault["type"], c.type);
    EXPECT_NE(fault["msg"].get<std::string>().find(c.msg_part), std::string::npos) << fault.dump();
  }
  EXPECT_EQ(read_text(project / kCommentsFilename), file_before);

  // The limits themselves are allowed (they count characters, not bytes).
  std::string e_acute_4000 = e_acute_4001.substr(2);
  // Dropping two bytes removes exactly one "é", which leaves 200 characters in 400 bytes; the body
  // shrinks to 4000 characters in the same way. A limit counted in bytes would refuse both.
  std::string e_acute_200 = e_acute_201.substr(2);
  auto at_limits =
      server->post_json("/api/projects/acme/comments", Json{{"body", e_acute_4000}, {"stage", e_acute_200}});
  ASSERT_TRUE(at_limits);
  EXPECT_EQ(at_limits->status, 201);
}

// Nothing a request carries can add a line to a thread's header: the author
// is always the configured name (one sent in the body is ignored), and a
// configured name with line breaks is written on one line.
TEST_F(FilesApiTest, CommentHeadersStayOneLine) {
  OnboardingConfig c = config();
  // After the line break the name imitates a complete thread header, with an id of its own.
  // Written as it stands, it could be read back as a further thread, which the count of two below
  // would show.
  c.display_name = "Ada\n- [ ] **Mallory** \u00B7 2026-01-01 00:00 <!-- c-20260101000000000-deadbeef -->";
  start(c);
  for (const std::string body : {"first", "second"}) {
    auto res = server->post_json("/api/projects/acme/comments",
                                 Json{{"body", body}, {"author", "Eve\n- [x] **Eve**"}, {"resolved_by", "Eve"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    // The answer gives the configured name unchanged, line breaks included. Only the stored form
    // is put on one line, which the checks on the list below look at.
    EXPECT_EQ(test::json_of(res)["author"], c.display_name);
  }
  const Json listed = test::json_of(server->get("/api/projects/acme/comments"));
  ASSERT_EQ(listed.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(listed[i]["body"], i == 0 ? "first" : "second");
    const std::string author = listed[i]["author"];
    EXPECT_EQ(author.find('\n'), std::string::npos) << author;
    EXPECT_EQ(author.find("Eve"), std::string::npos) << author;
    // The author read back must still begin with the real name, so the line breaks may be replaced
    // but the name may not be dropped.
    EXPECT_EQ(author.rfind("Ada", 0), 0u) << author;
  }

  // An id comment in an anchor could not be read back from the header:
  // refused like the other broken rules, and nothing is written.
  const std::string before = read_text(project / kCommentsFilename);
  auto res = server->post_json("/api/projects/acme/comments",
                               Json{{"body", "x"}, {"stage", "stg::a <!-- c-20260101000000000-deadbeef -->"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(test::json_of(res)["detail"][0]["type"], "value_error");
  EXPECT_EQ(read_text(project / kCommentsFilename), before);
}

TEST_F(FilesApiTest, ConcurrentCommentPostsAreAllKept) {
  constexpr int kPosts = 20;
  // No thread posts until all twenty have arrived here, so the requests overlap as far as
  // possible. Without this the first could be finished before the last thread exists, and a
  // missing lock might go unnoticed.
  std::latch ready(kPosts);
  // Sized in advance so that each thread writes its own element. The vector never grows while they
  // run, so this needs no lock.
  std::vector<int> statuses(kPosts, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPosts; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which is sound because the threads are joined before any of it goes out of scope.
    threads.emplace_back([&, i] {
      // A client for each thread, made before the latch, so that the requests do not queue behind
      // one another in a shared one and setting it up does not spread out their start.
      auto client = server->make_client();
      const std::string body = Json{{"body", "comment " + std::to_string(i)}}.dump();
      ready.arrive_and_wait();
      auto res = client->Post("/api/projects/acme/comments", body, "application/json");
      // A request that got no answer is recorded as -1 and fails the comparison with 201 in the
      // main thread.
      statuses[i] = res ? res->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int>(kPosts, 201));

  // Read straight from the file and not over HTTP, since the file is where two writers that both
  // started from the old text would lose a comment.
  const std::vector<Thread> stored = read_comments(project);
  std::set<std::string> bodies;
  std::set<std::string> ids;
  for (const Thread& t : stored) {
    bodies.insert(t.body);
    ids.insert(t.id);
  }
  EXPECT_EQ(stored.size(), size_t(kPosts));
  EXPECT_EQ(ids.size(), size_t(kPosts));
  std::set<std::string> expected;
  for (int i = 0; i < kPosts; ++i) expected.insert("comment " + std::to_string(i));
  // Twenty threads with these twenty different bodies mean that each comment was kept exactly
  // once. The sets leave the order open, as the posts may be stored in any order.
  EXPECT_EQ(bodies, expected);
}

// ---------------------------------------------------------------------------
// The project comes first

TEST_F(FilesApiTest, EveryEndpointResolvesTheProjectFirst) {
  struct Endpoint {
    std::string method;
    std::string path;  // after /api/projects/{slug}
    Json body;         // a valid body, or null for none
  };
  // The bodies are valid, so an error can only come from the project or the settings. Neither a.md
  // nor the thread c-1 exists, so an endpoint that looked for them first would answer with a
  // different message.
  const std::vector<Endpoint> endpoints = {
      {"GET", "/files", nullptr},
      {"GET", "/files/a.md", nullptr},
      {"PUT", "/files/a.md", Json{{"content", "x"}}},
      {"POST", "/files/a.md/open-in-obsidian", nullptr},
      {"POST", "/files/a.md/export-docx", nullptr},
      {"POST", "/open-folder", nullptr},
      {"GET", "/events", nullptr},
      {"POST", "/notes/append", Json{{"block", "x"}}},
      {"GET", "/comments", nullptr},
      {"POST", "/comments", Json{{"body", "x"}}},
      {"POST", "/comments/c-1/replies", Json{{"body", "x"}}},
      {"PATCH", "/comments/c-1", Json{{"status", "resolved"}}},
      {"DELETE", "/comments/c-1", nullptr},
  };
  auto call = [&](const Endpoint& e, const std::string& slug) {
    return server->send(e.method, "/api/projects/" + slug + e.path, e.body.is_null() ? "" : e.body.dump(),
                        e.body.is_null() ? "" : "application/json");
  };
  // A folder without an index.md does not count as a project and gets the same 404 as a slug that
  // has no folder.
  fs::create_directories(world.vault() / "projects" / "no-index");
  // A slug that breaks the naming rule is a 400, not a 404. It is checked and quoted in its
  // decoded form, so "a%20b" is reported as 'a b'.
  const std::vector<std::tuple<std::string, int, std::string>> slugs = {
      {"ghost", 404, "Project 'ghost' not found"},
      {"no-index", 404, "Project 'no-index' not found"},
      {".hidden", 400, "Invalid project slug: '.hidden'"},
      {"a%20b", 400, "Invalid project slug: 'a b'"},
  };
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.method + " " + e.path);
    for (const auto& [slug, status, detail] : slugs) {
      auto res = call(e, slug);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, status) << slug;
      EXPECT_EQ(test::json_of(res), (Json{{"detail", detail}})) << slug;
    }
  }
  // The project "acme" still exists on disk, so the 409 that follows shows that missing settings
  // are noticed before the project is looked up.
  start(std::nullopt);  // not onboarded
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.method + " " + e.path);
    auto res = call(e, "acme");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(test::json_of(res), (Json{{"detail", "Onboarding not complete"}}));
  }
  EXPECT_TRUE(log_calls(opener_log).empty());
  EXPECT_TRUE(log_calls(uv_log).empty());
  // The table contains a valid write to a.md and a valid note, so these files would exist in
  // "acme" if either endpoint had done its work before checking the settings.
  EXPECT_FALSE(fs::exists(project / "notes.md"));
  EXPECT_FALSE(fs::exists(project / "a.md"));
}

}  // namespace
}  // namespace nalto::op
