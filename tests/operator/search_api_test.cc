// GET /api/search and /api/search/status of the operator over real HTTP.
#include <gtest/gtest.h>

#include "operator/operator_fixture.h"
#include "operator/src/api.h"
#include "support/faulty_vault.h"

namespace nalto::op {
namespace {

using nalto::testing::write_text;
using testing::OperatorWorld;

// Gives each test a configured world with one project, served over HTTP. The settings and the
// project are on the disk before the server is created.
class SearchApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.configure();
    project_ = world_.make_project("acme", "stg::01-intake");
    state_ = std::make_shared<AppState>(world_.options());
    server_ = std::make_unique<test::TestServer>(create_app(state_));
  }

  // Members are destroyed in reverse order, so the server goes before the state and the world with
  // its files goes last. Keep this order when adding members.
  OperatorWorld world_;
  fs::path project_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(SearchApiTest, RefusesWhatCannotBeSearched) {
  // The encoded query is a blank and two quotes, which leaves no word. The 201 letters are one
  // over the limit, 0 and 51 lie just outside the range, and 2x shows that a number with trailing
  // characters is not cut to 2.
  const struct {
    std::string target;
    std::string detail;
  } cases[] = {
      {"/api/search", "Type a word to search."},
      {"/api/search?q=", "Type a word to search."},
      {"/api/search?q=%20%22%22", "Type a word to search."},
      {"/api/search?q=" + std::string(201, 'a'), "The search is too long: at most 200 characters."},
      {"/api/search?q=acme&kind=folder", "Unknown kind 'folder': one of project, file, comment, note, event, run"},
      {"/api/search?q=acme&limit=0", "limit must be a whole number from 1 to 50"},
      {"/api/search?q=acme&limit=51", "limit must be a whole number from 1 to 50"},
      {"/api/search?q=acme&limit=2x", "limit must be a whole number from 1 to 50"},
  };
  for (const auto& c : cases) {
    auto res = server_->get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, 400) << c.target;
    EXPECT_EQ(test::json_of(res), (Json{{"detail", c.detail}})) << c.target;
  }
}

TEST_F(SearchApiTest, FindsACommentByAPhraseAndNamesItsThread) {
  auto posted = server_->post_json("/api/projects/acme/comments",
                                   Json{{"body", "Where did we write about the Data-Processing Addendum?"}});
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 201);
  const std::string thread = test::json_of(posted)["id"];
  // Decodes to "data processing addend with no closing quote. It still works as a phrase: case is
  // ignored, the hyphen separates words like a blank, and the last word matches as a prefix of
  // Addendum.
  auto res = server_->get("/api/search?q=%22data%20processing%20addend");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const Json answer = test::json_of(res);
  ASSERT_EQ(answer["groups"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["groups"][0]["kind"], "comment");
  EXPECT_EQ(answer["groups"][0]["results"][0]["target"], (Json{{"project", "acme"}, {"thread", thread}}));
  // The project itself, by its client's name, with the name highlighted.
  const Json projects = test::json_of(server_->get("/api/search?q=client%20ac&kind=project"));
  ASSERT_EQ(projects["groups"].size(), 1u) << projects.dump();
  const Json& first = projects["groups"][0]["results"][0];
  EXPECT_EQ(first["title"], "Client acme");
  // The pairs are start and end, the end excluded: 0 to 6 is "Client" and 7 to 11 is "acme". The
  // whole word is marked although only "ac" was typed.
  EXPECT_EQ(first["title_highlights"], Json::parse("[[0, 6], [7, 11]]"));
  EXPECT_EQ(first["target"], (Json{{"project", "acme"}}));
}

TEST_F(SearchApiTest, StatusStartsTheBuildAndReportsTheIndex) {
  write_text(project_ / "notes.md", "Kick-off notes");
  Json status = test::json_of(server_->get("/api/search/status"));
  // The request itself starts the build, which may be under way or already finished by now, so
  // only "idle" can be ruled out.
  EXPECT_NE(status["state"], "idle");
  // A search waits for the build; the status then says what is held.
  ASSERT_EQ(server_->get("/api/search?q=kick")->status, 200);
  status = test::json_of(server_->get("/api/search/status"));
  EXPECT_EQ(status["state"], "ready");
  EXPECT_GE(status["documents"].get<int>(), 2);  // the project and its notes at least
  EXPECT_GT(status["text_bytes"].get<int>(), 0);
}

// The clock stands still, so the index's own look at every file's state
// never falls due: only the change feed can show the edit. Either may start
// first: the page's change stream, or the first search.
TEST_F(SearchApiTest, AForeignEditShowsInTheNextSearchThroughTheChangeFeed) {
  nalto::testing::FakeClock clock;
  ScopedVaultEnv use_clock(clock);
  for (const bool feed_first : {true, false}) {
    SCOPED_TRACE(feed_first ? "the feed first" : "the index first");
    auto state = std::make_shared<AppState>(world_.options());
    test::TestServer server(create_app(state));
    // Counts groups, not single results; an answer without groups, such as an error, counts as 0,
    // so the polling below simply goes on.
    auto hits = [&](const std::string& word) {
      const Json answer = test::json_of(server.get("/api/search?q=" + word));
      return answer.contains("groups") ? answer["groups"].size() : 0u;
    };
    if (feed_first) state->live()->feed(world_.vault());
    // This search makes the index complete before the edit, so the new word cannot get in through
    // the first build.
    ASSERT_EQ(hits("acme"), 1u);  // built
    if (!feed_first) state->live()->feed(world_.vault());
    // Each round needs its own word: the second starts with the first round's notes.md on the
    // disk, and its build would find the old word without any change feed.
    const std::string word = feed_first ? "zebedee" : "florence";
    write_text(project_ / "notes.md", "Kick-off with " + word + "\n");
    // The feed reports the edit at some later moment, so the search is repeated until it shows.
    EXPECT_TRUE(testing::eventually([&] { return hits(word) == 1; })) << word;
  }
}

TEST_F(SearchApiTest, RefusedBeforeOnboarding) {
  // This world is never configured, unlike the fixture's, so a query that is otherwise valid gets
  // 409.
  auto state = std::make_shared<AppState>(OperatorWorld().options());
  test::TestServer server(create_app(state));
  EXPECT_EQ(server.get("/api/search?q=acme")->status, 409);
}

}  // namespace
}  // namespace nalto::op
