// The shared folder is synced and shared through git, so what it holds is
// foreign input: links out of it, planted as workflow folders, stage files,
// workflow indexes and versions folders, must never be read, written or
// removed through the builder's endpoints; temporaries a kill left are
// removed at start; over-long ids are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "builder_fixture.h"
#include "support/vault_fixture.h"
#include "workflows/workflow_io.h"

namespace nalto::builder {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::tree_of;
using testing::write_text;

// Builds the smallest workflow the endpoints accept, splicing the id in by closing and reopening
// the raw string. The id is not escaped, so it must hold no quote or backslash. The paths below
// expect the single stage, named Intake, on disk as stages/01-intake.md.
Json workflow_body(const std::string& id) {
  return Json::parse(R"({
    "id": ")" + id + R"(", "name": "Client onboarding", "description": "",
    "schema_version": 1, "capability_pack": "documents",
    "created": "2025-03-01T09:15:02", "updated": "2025-03-04T16:40:11",
    "stages": [{"id": "x", "name": "Intake", "prompt": "Do the intake."}]})");
}

class BuilderVaultAttackTest : public BuilderTest {
 protected:
  fs::path outside() const { return tmp_ / "outside"; }
  fs::path draft() const { return shared() / "workflows/intake"; }

  // The workflow is created through the API first because both copies are taken from the files it
  // leaves in draft(). A fatal failure here keeps the test body from running.
  void SetUp() override {
    configure();
    ASSERT_EQ(server().post_json("/api/workflows", workflow_body("intake"))->status, 201);
    // An outside copy of the workflow, and a versions folder with v1.
    fs::create_directories(outside() / "workflows");
    // Without the recursive option fs::copy would leave out the stages folder, and the stage links
    // below would have no target.
    fs::copy(draft(), outside() / "workflows/intake", fs::copy_options::recursive);
    write_text(outside() / "versions/v1/workflow.md", "outside version\n");
    // A second copy with a version, for deleting versions through a link.
    fs::copy(draft(), outside() / "workflows/versioned", fs::copy_options::recursive);
    // Gives the DELETE of v1 through a linked workflow folder something real to remove, so that a
    // followed link would show up in the tree comparison.
    write_text(outside() / "workflows/versioned/versions/v1/workflow.md", "outside version\n");
  }

  // Whatever stands at the path goes first, since create_symlink fails on an existing name. A
  // missing path is no error for remove_all, and when the path is itself a link only the link is
  // removed, not its target.
  void link(const fs::path& target, const fs::path& at) {
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::create_symlink(target, at);
  }
};

TEST_F(BuilderVaultAttackTest, LinksOutOfTheSharedFolderAreRefused) {
  struct Case {
    const char* what;
    // Deferred, so that each link is planted on the fresh draft of its own turn rather than while
    // the table is built.
    std::function<void()> plant;
    const char* method;
    std::string path;
    Json body;
    int status;
  };
  // Reads through a link out answer 404 as if nothing were there, and changes answer 400. Listing
  // versions still succeeds, because the workflow itself is inside and only its versions folder is
  // linked.
  const Case cases[] = {
      {"workflow folder read", [&] { link(outside() / "workflows/intake", draft()); }, "GET", "/api/workflows/intake",
       nullptr, 404},
      {"workflow folder save", [&] { link(outside() / "workflows/intake", draft()); }, "PUT", "/api/workflows/intake",
       workflow_body("intake"), 400},
      {"workflow folder delete", [&] { link(outside() / "workflows/intake", draft()); }, "DELETE",
       "/api/workflows/intake", nullptr, 400},
      {"workflow folder publish", [&] { link(outside() / "workflows/intake", draft()); }, "POST",
       "/api/workflows/intake/publish", nullptr, 400},
      {"stage file read",
       [&] { link(outside() / "workflows/versioned/stages/01-intake.md", draft() / "stages/01-intake.md"); }, "GET",
       "/api/workflows/intake", nullptr, 404},
      {"stage file publish",
       [&] { link(outside() / "workflows/versioned/stages/01-intake.md", draft() / "stages/01-intake.md"); }, "POST",
       "/api/workflows/intake/publish", nullptr, 400},
      {"stages folder save", [&] { link(outside() / "workflows/intake/stages", draft() / "stages"); }, "PUT",
       "/api/workflows/intake", workflow_body("intake"), 400},
      {"version publish", [&] { link(outside() / "versions", draft() / "versions"); }, "POST",
       "/api/workflows/intake/publish", nullptr, 400},
      {"version delete through a linked workflow folder", [&] { link(outside() / "workflows/versioned", draft()); },
       "DELETE", "/api/workflows/intake/versions/v1", nullptr, 400},
      {"version delete", [&] { link(outside() / "versions", draft() / "versions"); }, "DELETE",
       "/api/workflows/intake/versions/v1", nullptr, 400},
      {"version listing", [&] { link(outside() / "versions", draft() / "versions"); }, "GET",
       "/api/workflows/intake/versions", nullptr, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before planting, so the comparison after the request also covers what link() removes.
    const auto before = tree_of(outside());
    c.plant();
    // A null body is sent as an empty one without a content type; dumping it would send the text
    // "null".
    const auto res = server().send(c.method, c.path, c.body.is_null() ? "" : c.body.dump(),
                                   c.body.is_null() ? "" : "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->body.find("outside version"), std::string::npos) << res->body;
    if (c.status == 200) {
      EXPECT_EQ(test::json_of(res)["versions"], Json::array());
    }
    EXPECT_EQ(tree_of(outside()), before);
    // Drops the link or the changed folder, then creates the draft anew, so no case inherits the
    // link of the one before.
    if (fs::is_symlink(draft())) fs::remove(draft());
    fs::remove_all(draft());
    ASSERT_EQ(server().post_json("/api/workflows", workflow_body("intake"))->status, 201);
  }
}

TEST_F(BuilderVaultAttackTest, ListingSkipsLinksOutAndFollowsLinksInside) {
  fs::create_symlink(outside() / "workflows/intake", shared() / "workflows/stolen");
  // A relative target is resolved from the link's own folder, so this points at the intake folder
  // beside it.
  fs::create_symlink("intake", shared() / "workflows/alias");
  const Json list = test::json_of(server().get("/api/workflows"));
  std::vector<std::string> ids;
  for (const Json& row : list) ids.push_back(row["id"]);
  // The alias row carries the id intake, not its folder name. The outside copy holds the same id,
  // so following the stolen link would make the count 3.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "intake"), 2) << list;  // the folder and its alias
  EXPECT_EQ(server().get("/api/workflows/alias")->status, 200);
  EXPECT_EQ(test::json_of(server().post_json("/api/workflows/intake/publish", Json()))["version"], "v1");
}

TEST_F(BuilderVaultAttackTest, OnlyOurOwnTemporariesOlderThanTheStartAreRemovedAtStart) {
  // Left by a kill ten minutes ago, and one the operator is writing now:
  // only the first goes. The user's files that look alike all stay.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  for (const fs::path& p : {draft() / ".workflow.md.nalto-0a1b2c3d.tmp", draft() / "stages/.01-intake.md.nalto-12345678.tmp"}) {
    write_text(p, "half");
    // Set after writing, because the write itself stamps the file with the current time.
    fs::last_write_time(p, long_ago);
  }
  // Has the same name form as the two above and differs only in age, so age alone must spare it.
  write_text(draft() / ".workflow.md.nalto-9abcdef0.tmp", "being written");
  for (const fs::path& folder : {draft(), draft() / "stages"}) {
    for (std::string_view name : testing::kUserFilesLikeTemporaries) {
      write_text(folder / name, "mine\n");
      // As old as the removed temporaries, so only their names can keep these files.
      fs::last_write_time(folder / name, long_ago);
    }
  }
  // The sweep belongs to the start, so the running server is dropped and the next call to server()
  // brings up a new one.
  server_.reset();
  server();
  EXPECT_FALSE(fs::exists(draft() / ".workflow.md.nalto-0a1b2c3d.tmp"));
  EXPECT_FALSE(fs::exists(draft() / "stages/.01-intake.md.nalto-12345678.tmp"));
  EXPECT_EQ(read_text(draft() / ".workflow.md.nalto-9abcdef0.tmp"), "being written");
  for (const fs::path& folder : {draft(), draft() / "stages"}) {
    for (std::string_view name : testing::kUserFilesLikeTemporaries)
      EXPECT_EQ(read_text(folder / name), "mine\n") << (folder / name);
  }
  EXPECT_TRUE(fs::exists(draft() / "workflow.md"));
}

TEST_F(BuilderVaultAttackTest, OverLongIdsAreRefusedNotFailed) {
  // 300 characters exceed the 255 bytes common file systems allow for one name, so the id must be
  // turned down with a 400 rather than surface as a failed file operation.
  const std::string long_id(300, 'a');
  EXPECT_EQ(server().get("/api/workflows/" + long_id)->status, 400);
  // The body repeats the id of the path, so a mismatch between the two cannot be what causes the
  // 400.
  EXPECT_EQ(server().put_json("/api/workflows/" + long_id, workflow_body(long_id))->status, 400);
  EXPECT_EQ(server().del("/api/workflows/" + long_id)->status, 400);
  EXPECT_EQ(server().post_json("/api/workflows/" + long_id + "/publish", Json())->status, 400);
  EXPECT_EQ(server().post_json("/api/workflows", workflow_body(long_id))->status, 400);
}

}  // namespace
}  // namespace nalto::builder
