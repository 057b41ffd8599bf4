// A vault is shared through sync tools and git, so what it holds is foreign
// input. These cases plant what a hostile vault could hold (links out of it
// for every kind of path the service derives, pipes where texts should be,
// temporaries a kill left behind, over-long names) and check that the
// service neither reads, writes nor removes anything outside the vault, and
// answers at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/beneath.h"
#include "operator/operator_fixture.h"
#include "operator/src/api.h"
#include "projects/comments.h"
#include "support/temp_dir.h"
#include "support/vault_fixture.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using nalto::testing::read_text;
using nalto::testing::tree_of;
using nalto::testing::write_text;
using testing::OperatorWorld;

// A configured vault with the project "acme" and the workflow draft
// "intake", served over real HTTP; <tmp>/outside is what no request may
// reach.
class VaultAttackTest : public ::testing::Test {
 protected:
  // Declared before `outside` because members initialise in order and that path is built from
  // world.root(). Destruction runs in reverse, so the server goes before the world whose options
  // it was created from.
  OperatorWorld world;
  fs::path outside = world.root() / "outside";
  fs::path project;
  // Null until start() runs, so a test can plant files before the service exists or while it is
  // up. Resetting it shuts the service down; the temporaries test relies on that between its two
  // starts.
  std::unique_ptr<test::TestServer> server;

  // Fills `outside` with files shaped like those the service derives inside a vault, so that a
  // followed link would find something usable rather than fail by chance. The texts carry the
  // words the link test looks for in every answer.
  void SetUp() override {
    write_text(outside / "secret.md", "secret\n");
    write_text(outside / "notes.md", "outside notes\n");
    write_text(outside / "comments.md", "");
    write_text(outside / "events.md", "- **2025-01-01T00:00:00Z** · outside event\n");
    write_text(outside / "history/stg::01-intake.jsonl", "{\"type\": \"text\", \"text\": \"outside event\"}\n");
    save_workflow(outside, testing::intake_workflow());  // outside/workflows/intake
    write_text(outside / "workflows/intake/versions/v1/workflow.md", "outside version\n");
    fs::create_directories(outside / "versions/v1");
    write_text(outside / "versions/v1/workflow.md", "outside version\n");
    project = world.make_project("acme");
    save_workflow(world.vault(), testing::intake_workflow());
    world.configure();
  }

  void start() { server = std::make_unique<test::TestServer>(create_app(world.options())); }

  // A null `body` sends an empty request with no content type, which is what nullptr in a case
  // table means. Json::object() is not null and goes out as `{}` with the JSON type.
  httplib::Result send(const std::string& method, const std::string& path, const Json& body) {
    return server->send(method, path, body.is_null() ? "" : body.dump(), body.is_null() ? "" : "application/json");
  }

  fs::path draft() const { return world.vault() / "workflows/intake"; }
};

// Each case plants one link, sends one request and then checks three things: the status, that no
// text from outside is in the answer, and that the outside tree is unchanged. One server serves
// all cases, so the links appear while it is already running.
TEST_F(VaultAttackTest, LinksOutOfTheVaultAreRefusedForEveryKindOfPath) {
  struct Case {
    const char* what;
    // Kept as a function so that the link is made just before its own request; planting all of
    // them together would let one case disturb another, as several share a path.
    std::function<void()> plant;
    const char* method;
    std::string path;
    Json body;
    int status;
  };
  // Clears the place first, since create_symlink fails on an existing path; draft(), for example,
  // is a full folder at that moment. remove_all deletes a link itself and not its target, so this
  // step leaves `outside` alone.
  auto link = [](fs::path target, fs::path at) {
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::create_symlink(target, at);
  };
  // A GET of a linked file or history is answered 404, as if it were absent, while requests that
  // would change something get 400, and so does a linked project folder even on GET. The relative
  // link needs three `..` because the project folder lies two levels below the vault.
  const Case cases[] = {
      {"project file read", [&] { link(outside / "secret.md", project / "leak.md"); }, "GET",
       "/api/projects/acme/files/leak.md", nullptr, 404},
      {"project file read, relative link", [&] { link("../../../outside/secret.md", project / "leak.md"); }, "GET",
       "/api/projects/acme/files/leak.md", nullptr, 404},
      {"notes append", [&] { link(outside / "notes.md", project / "notes.md"); }, "POST",
       "/api/projects/acme/notes/append", Json{{"block", "appended"}}, 400},
      {"notes append, dangling link out", [&] { link(outside / "new-notes.md", project / "notes.md"); }, "POST",
       "/api/projects/acme/notes/append", Json{{"block", "appended"}}, 400},
      {"comments read", [&] { link(outside / "comments.md", project / "comments.md"); }, "GET",
       "/api/projects/acme/comments", nullptr, 404},
      {"comments write", [&] { link(outside / "comments.md", project / "comments.md"); }, "POST",
       "/api/projects/acme/comments", Json{{"body", "hello"}}, 400},
      {"events", [&] { link(outside / "events.md", project / "events.md"); }, "GET", "/api/projects/acme/events",
       nullptr, 404},
      // Written inside the rule, but read through links.
      {"stage history read", [&] { link(outside / "history", project / ".history"); }, "GET",
       "/api/projects/acme/history/stg::01-intake", nullptr, 404},
      {"stage history file read",
       [&] {
         // Here `.history` is a real folder and only the file in it is a link, so checking the
         // folder alone would not be enough. The case before it has the opposite arrangement.
         fs::create_directories(project / ".history");
         link(outside / "history/stg::01-intake.jsonl", project / ".history/stg::01-intake.jsonl");
       },
       "GET", "/api/projects/acme/history/stg::01-intake", nullptr, 404},
      {"project folder", [&] { link(outside, world.vault() / "projects/evil"); }, "GET", "/api/projects/evil/files",
       nullptr, 400},
      {"workflow folder publish", [&] { link(outside / "workflows/intake", draft()); }, "POST",
       "/api/workflows/intake/publish", nullptr, 400},
      {"stage file publish",
       [&] { link(outside / "workflows/intake/stages/01-intake.md", draft() / "stages/01-intake.md"); }, "POST",
       "/api/workflows/intake/publish", nullptr, 400},
      {"workflow.md publish", [&] { link(outside / "workflows/intake/workflow.md", draft() / "workflow.md"); }, "POST",
       "/api/workflows/intake/publish", nullptr, 400},
      {"version publish", [&] { link(outside / "versions", draft() / "versions"); }, "POST",
       "/api/workflows/intake/publish", nullptr, 400},
      {"version delete through a linked workflow folder", [&] { link(outside / "workflows/intake", draft()); },
       "DELETE", "/api/workflows/intake/versions/v1", nullptr, 400},
      {"version delete", [&] { link(outside / "versions", draft() / "versions"); }, "DELETE",
       "/api/workflows/intake/versions/v1", nullptr, 400},
      {"version overwrite", [&] { link(outside / "versions", draft() / "versions"); }, "PUT",
       "/api/workflows/intake/versions/v1", Json::object(), 400},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before plant(), so damage done by the planting itself would show up as well as damage
    // done by the request.
    const auto before = tree_of(outside);
    c.plant();
    const auto res = send(c.method, c.path, c.body);
    // A result without a response is false, and reading its status would be invalid, so the test
    // stops here instead of going on.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    for (const char* content : {"secret\n", "outside notes", "outside event", "outside version"}) {
      EXPECT_EQ(res->body.find(content), std::string::npos) << res->body;
    }
    // Catches additions as well as changes and removals: in the dangling link case, a write that
    // followed the link would create new-notes.md here.
    EXPECT_EQ(tree_of(outside), before);
    // Put the vault back as it was for the next case.
    for (const fs::path& p : {project / "leak.md", project / "notes.md", project / "comments.md", project / "events.md",
                              project / ".history/stg::01-intake.jsonl", project / ".history",
                              world.vault() / "projects/evil", draft()}) {
      std::error_code ec;
      // symlink_status looks at the entry itself, so dangling links are found too, and real files
      // stay. When `.history` is the link, the path of the jsonl file below it leads to a regular
      // file in `outside`, which is therefore not removed; the link goes one turn later.
      if (fs::is_symlink(fs::symlink_status(p, ec))) fs::remove(p);
    }
    // Cases that link something within the draft (a stage file, workflow.md, versions) are undone
    // here, since remove_all drops links without following them. A link in place of the draft
    // itself is already gone by now.
    fs::remove_all(draft());
    save_workflow(world.vault(), testing::intake_workflow());
  }
}

// Listing takes a different path from opening one named file, so it is checked apart: the linked
// file and the linked workflow must not even appear by name. The single real file shows that the
// listing still works.
TEST_F(VaultAttackTest, ListingsSkipWhatLinksOutOfTheVault) {
  fs::create_symlink(outside / "secret.md", project / "leak.md");
  write_text(project / "mine.md", "mine\n");
  fs::create_symlink(outside / "workflows/intake", world.vault() / "workflows/stolen");
  start();
  const Json files = test::json_of(server->get("/api/projects/acme/files"));
  ASSERT_EQ(files.size(), 1u) << files;
  EXPECT_EQ(files[0]["name"], "mine.md");
  const Json workflows = test::json_of(server->get("/api/workflows"));
  for (const Json& row : workflows) EXPECT_NE(row["workflow_id"], "stolen") << workflows;
}

// Links that stay inside the vault are followed as before.
TEST_F(VaultAttackTest, LinksThatStayInsideTheVaultStillWork) {
  write_text(world.vault() / "shared/brief.md", "brief\n");
  write_text(world.vault() / "shared/notes.md", "shared notes\n");
  // A relative target is resolved from the folder holding the link, so `../../shared` is the
  // vault's own shared folder. The notes link is absolute, which covers both forms.
  fs::create_symlink("../../shared/brief.md", project / "brief.md");
  fs::create_symlink(world.vault() / "shared/notes.md", project / "notes.md");
  fs::create_directories(project / "archive");
  write_text(project / "archive/comments.md", "");
  fs::create_symlink("archive/comments.md", project / "comments.md");
  start();
  auto res = server->get("/api/projects/acme/files/brief.md");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "brief\n");
  EXPECT_EQ(server->post_json("/api/projects/acme/notes/append", Json{{"block", "more"}})->status, 204);
  // Shows that the append went through the link to the shared file, with a blank line between the
  // old text and the new block.
  EXPECT_EQ(read_text(world.vault() / "shared/notes.md"), "shared notes\n\nmore\n");
  EXPECT_EQ(server->post_json("/api/projects/acme/comments", Json{{"body", "hello"}})->status, 201);
  EXPECT_EQ(test::json_of(server->get("/api/projects/acme/comments")).size(), 1u);
  EXPECT_EQ(test::json_of(server->post_json("/api/workflows/intake/publish", Json()))["version"], "v1");
}

// Opening a pipe for reading normally blocks until a writer opens it, and none ever does here, so
// a plain open would hang the request. The pipes are made before start(), so they are also there
// while the service comes up.
TEST_F(VaultAttackTest, PipesWhereTextsShouldBeAreAnsweredAtOnce) {
  ASSERT_EQ(::mkfifo((project / "comments.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((project / "notes.md").c_str(), 0600), 0);
  start();
  struct Case {
    const char* method;
    std::string path;
    Json body;
    int status;
  };
  // The order matters: the last case puts a regular file in place of the comments pipe, so the GET
  // that needs the pipe has to come before it.
  const Case cases[] = {
      {"GET", "/api/projects/acme/comments", nullptr, 200},
      {"POST", "/api/projects/acme/notes/append", Json{{"block", "x"}}, 409},
      {"GET", "/api/projects/acme/files/notes.md", nullptr, 404},
      // Replaces the pipe by a comments file of its own.
      {"POST", "/api/projects/acme/comments", Json{{"body", "hello"}}, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + std::string(" ") + c.path);
    const auto started = std::chrono::steady_clock::now();
    const auto res = send(c.method, c.path, c.body);
    ASSERT_TRUE(res) << "no answer";  // the client gives up after 10 s
    EXPECT_EQ(res->status, c.status) << res->body;
    // Five seconds is well under the client's own limit, so a slow answer fails here even when it
    // does arrive.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(VaultAttackTest, OnlyOurOwnTemporariesLeftByAKillAreRemovedAtStartAndNoneAreListed) {
  // Left by a write killed ten minutes ago; the next one was written just
  // now, as a write of the service's own (or the builder's) could be while
  // the sweep runs. The user's files that look alike stay, however old.
  const auto long_ago = fs::file_time_type::clock::now() - 10min;
  write_text(project / ".comments.md.nalto-0a1b2c3d.tmp", "half");
  // Set after the write, because writing the file would bring its time back to now and make it
  // look like one still in use.
  fs::last_write_time(project / ".comments.md.nalto-0a1b2c3d.tmp", long_ago);
  write_text(project / ".notes.md.nalto-9abcdef0.tmp", "being written");
  for (std::string_view name : nalto::testing::kUserFilesLikeTemporaries) {
    write_text(project / name, "mine\n");
    fs::last_write_time(project / name, long_ago);
  }
  write_text(project / "draft.md", "mine\n");
  start();
  // Polled, because the sweep may still be running when start() returns.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(project / ".comments.md.nalto-0a1b2c3d.tmp"); }));
  server.reset();  // the sweep is over once the service is gone
  for (std::string_view name : nalto::testing::kUserFilesLikeTemporaries) EXPECT_EQ(read_text(project / name), "mine\n") << name;
  EXPECT_EQ(read_text(project / "draft.md"), "mine\n");
  EXPECT_EQ(read_text(project / ".notes.md.nalto-9abcdef0.tmp"), "being written");
  // Removes the leftovers of the first half, so that draft.md is the one file the listing below
  // may show.
  for (std::string_view name : nalto::testing::kUserFilesLikeTemporaries) fs::remove(project / name);
  fs::remove(project / ".notes.md.nalto-9abcdef0.tmp");

  start();
  // A temporary of the earlier visible naming is not shown, as before.
  write_text(project / "notes.md.12345678.tmp", "half");
  const Json files = test::json_of(server->get("/api/projects/acme/files"));
  ASSERT_EQ(files.size(), 1u) << files;
  EXPECT_EQ(files[0]["name"], "draft.md");
  // Writes leave no temporary behind.
  ASSERT_EQ(server->put_json("/api/projects/acme/files/out.md", Json{{"content", "x"}})->status, 204);
  ASSERT_EQ(server->post_json("/api/projects/acme/comments", Json{{"body", "hello"}})->status, 201);
  for (const auto& e : fs::directory_iterator(project)) EXPECT_FALSE(is_own_temporary(e.path().filename().string()));
}

// 300 characters are more than the 255 bytes common file systems allow for one name, so a lookup
// fails with an error other than "not found". Such names must still get an ordinary answer: 400 on
// project routes, 404 on workflow routes, and 204 for the DELETE, where there is nothing to
// remove.
TEST_F(VaultAttackTest, OverLongIdsAndSlugsAreRefusedNotFailed) {
  start();
  const std::string long_name(300, 'a');
  struct Case {
    const char* method;
    std::string path;
    Json body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/projects/" + long_name + "/files", nullptr, 400},
      {"GET", "/api/projects/" + long_name + "/comments", nullptr, 400},
      {"GET", "/api/projects/acme/files/" + long_name, nullptr, 400},
      {"PUT", "/api/projects/acme/files/" + long_name, Json{{"content", "x"}}, 400},
      {"POST", "/api/workflows/" + long_name + "/publish", nullptr, 404},
      {"GET", "/api/workflows/" + long_name + "/versions", nullptr, 404},
      {"PUT", "/api/workflows/" + long_name + "/versions/v1", Json::object(), 404},
      {"DELETE", "/api/workflows/" + long_name + "/versions/v1", nullptr, 204},
  };
  for (const Case& c : cases) {
    // Cuts the path to 40 characters so that the long name does not flood a failure message.
    SCOPED_TRACE(c.method + std::string(" ") + c.path.substr(0, 40));
    const auto res = send(c.method, c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
}

}  // namespace
}  // namespace nalto::op
