// The operator's live vault over HTTP: validators on the answers its
// replacing writes replace, If-Match on those writes, and /api/changes.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "operator/src/api.h"
#include "operator_fixture.h"
#include "projects/overrides.h"
#include "shared/validators.h"

namespace nalto::op {
namespace {

using nalto::testing::read_text;
using nalto::testing::write_text;
using testing::OperatorWorld;
using testing::StreamClient;

// Every file under `root` with its content and inode: equal maps mean
// nothing was written.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The inode is there for a write that leaves the same bytes: a new file renamed over the old
    // one has equal content but another inode, so the entry still differs.
    out[fs::relative(e.path(), root).string()] = std::to_string(st.st_ino) + ":" + read_text(e.path());
  }
  return out;
}

// Writes the draft of workflow `id` with one stage file per stem: {"a", "b"} gives the index lines
// "- a.md" and "- b.md" and the files stages/a.md and stages/b.md. The stages folder is dropped
// first so that no stage of an earlier draft stays behind.
void write_draft(const fs::path& vault, const std::string& id, const std::vector<std::string>& stems) {
  const fs::path dir = vault / "workflows" / id;
  fs::remove_all(dir / "stages");
  // No dates, as a hand-written draft: its validator must still hold still.
  std::string index = "---\nid: " + id + "\nname: " + id + " flow\nstages:\n";
  for (const auto& s : stems) {
    index += "- " + s + ".md\n";
    write_text(dir / "stages" / (s + ".md"), "---\nname: " + s + "\ngoal: 'Goal " + s + "'\n---\nDo " + s + ".\n");
  }
  write_text(dir / "workflow.md", index + "---\n");
}

// Serves a vault with one workflow in two versions and a project still on the first. Members are
// destroyed in reverse order, so the server and its state go before `world_`, declared first,
// takes the folders away.
class LiveApiTest : public ::testing::Test {
 protected:
  LiveApiTest() {
    nalto::testing::VaultFixture::make_knowledge_repo(world_.root() / "repo");
    OnboardingConfig config = world_.config();
    config.knowledge_repo = world_.root() / "repo";
    world_.configure(config);
    // The draft is published twice with a stage added in between, so v1 has stages a and b and v2
    // has a, b and c. The project is made at v1, which leaves v2 as the target of the upgrade
    // case.
    write_draft(vault(), "intake", {"a", "b"});
    publish(vault() / "workflows" / "intake");
    write_draft(vault(), "intake", {"a", "b", "c"});
    publish(vault() / "workflows" / "intake");
    project_ = world_.make_project("acme", "stg::a", "intake@v1");
    write_text(project_ / "notes.md", "first notes\n");
    state_ = std::make_shared<AppState>(world_.options());
    server_ = std::make_unique<test::TestServer>(create_app(state_));
  }

  fs::path vault() const { return world_.vault(); }
  httplib::Result send(const std::string& method, const std::string& path, const Json& body,
                       const httplib::Headers& headers = {}) {
    return server_->send(method, path, body.is_null() ? "" : body.dump(), body.is_null() ? "" : "application/json",
                         headers);
  }

  OperatorWorld world_;
  fs::path project_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestServer> server_;
};

// The cases share one vault and run in table order, so a later one starts from what the earlier
// ones wrote: the project is already on v2 when its stage inputs are tested.
TEST_F(LiveApiTest, StaleIfMatchOnEachReplacingWriteIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    std::string reader;  // GET: the answer the client loaded
    std::string method;
    std::string path;
    Json body;
    std::function<void()> foreign;  // another program or client changes it meanwhile
  };
  // The `foreign` steps run when the loop calls them, not while the table is built. Some edit
  // files directly, past the server, and others are requests without If-Match, as from a second
  // client, so the validator has to follow both kinds of change.
  const std::vector<Case> cases = {
      {"overrides", "/api/projects/acme/workflow/overrides", "PUT", "/api/projects/acme/workflow/overrides/stg::a",
       {{"fields", {{"goal", "Ours"}}}},
       [&] { write_text(project_ / kOverrideFilename, "---\noverride_version: v1\nstages:\n  stg::b:\n    goal: Theirs\n---\n"); }},
      {"upgrade", "/api/projects/acme", "POST", "/api/projects/acme/workflow/upgrade", {{"to", "v2"}},
       [&] { update_index_fields(project_, {{"client", yaml::Value("Renamed by hand")}}); }},
      {"settings", "/api/settings", "PUT", "/api/settings", {{"model", "ours"}},
       [&] { EXPECT_EQ(send("PUT", "/api/settings", {{"model", "theirs"}})->status, 204); }},
      {"stage inputs", "/api/projects/acme/stage_inputs/stg::a", "PUT", "/api/projects/acme/stage_inputs/stg::a",
       {{"values", {{"client_name", "Ours"}}}},
       [&] {
         EXPECT_EQ(send("PUT", "/api/projects/acme/stage_inputs/stg::a", {{"values", {{"client_name", "Theirs"}}}})->status,
                   204);
       }},
      {"prompt draft", "/api/projects/acme/prompt", "POST", "/api/projects/acme/prompt/override",
       {{"stage_id", "stg::a"}, {"draft", "Our draft"}},
       [&] {
         EXPECT_EQ(send("POST", "/api/projects/acme/prompt/override", {{"stage_id", "stg::a"}, {"draft", "Theirs"}})->status,
                   204);
       }},
      {"project file", "/api/projects/acme/files/notes.md", "PUT", "/api/projects/acme/files/notes.md",
       {{"content", "our notes\n"}}, [&] { write_text(project_ / "notes.md", "their notes\n"); }},
      {"version overwrite", "/api/workflows/intake/versions/v2", "PUT", "/api/workflows/intake/versions/v2",
       {{"force", true}},
       [&] { write_text(vault() / "workflows/intake/versions/v2/stages/c.md", "---\nname: c\n---\nTheirs.\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = server_->get(c.reader);
    ASSERT_EQ(loaded->status, 200) << loaded->body;
    const std::string etag = loaded->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(server_->get(c.reader)->get_header_value("ETag"), etag);  // stable while nothing changes

    c.foreign();
    // Read again after the foreign change: this body and tag are what the refusal must hand back.
    // If the tag had not moved, the old one would still match and the refusal below could not be
    // tested, so the case stops here.
    auto now = server_->get(c.reader);
    const std::string current = now->get_header_value("ETag");
    ASSERT_NE(current, etag);

    // Taken after the foreign change, so equality later means that the other side's work survived.
    // The settings are compared through their endpoint because the file map covers just the vault.
    const auto before = files_of(vault());
    const Json settings_before = test::json_of(server_->get("/api/settings"));
    auto stale = send(c.method, c.path, c.body, {{"If-Match", etag}});
    ASSERT_EQ(stale->status, 412) << stale->body;
    const Json refused = test::json_of(stale);
    EXPECT_EQ(refused["detail"], apps::kChangedOnDiskDetail);
    EXPECT_EQ(refused["etag"], current);
    EXPECT_EQ(stale->get_header_value("ETag"), current);
    // A draft without dates is given the time of each load: the rest must match.
    auto undated = [](Json j) {
      if (j.is_object()) {
        j.erase("created");
        j.erase("updated");
      }
      return j;
    };
    // Parsing without exceptions gives a discarded value for a body that is not JSON. The text of
    // notes.md, "their notes\n", is such a body and is then compared as a JSON string.
    const Json current_body = Json::parse(now->body, nullptr, false);
    EXPECT_EQ(undated(refused["current"]), undated(current_body.is_discarded() ? Json(now->body) : current_body));
    EXPECT_EQ(files_of(vault()), before);
    EXPECT_EQ(test::json_of(server_->get("/api/settings")), settings_before);
    EXPECT_EQ(server_->get(c.reader)->get_header_value("ETag"), current);

    // With the current validator the write goes through and answers the
    // validator of what it wrote.
    auto fresh = send(c.method, c.path, c.body, {{"If-Match", current}});
    ASSERT_LT(fresh->status, 300) << fresh->body;
    // The answered tag equals that of the next GET, so a client can go on to another write without
    // loading again.
    EXPECT_EQ(fresh->get_header_value("ETag"), server_->get(c.reader)->get_header_value("ETag"));
    EXPECT_NE(fresh->get_header_value("ETag"), current);
  }
}

TEST_F(LiveApiTest, WritesWithoutIfMatchOrWithAStarBehaveAsBefore) {
  write_text(project_ / "notes.md", "changed by hand\n");
  EXPECT_EQ(send("PUT", "/api/projects/acme/files/notes.md", {{"content", "plain\n"}})->status, 204);
  EXPECT_EQ(read_text(project_ / "notes.md"), "plain\n");
  EXPECT_EQ(send("PUT", "/api/projects/acme/files/notes.md", {{"content", "star\n"}}, {{"If-Match", "*"}})->status, 204);
  EXPECT_EQ(read_text(project_ / "notes.md"), "star\n");
  // A star does not match a file that is not there; a weak validator never matches.
  EXPECT_EQ(send("PUT", "/api/projects/acme/files/new.md", {{"content", "x"}}, {{"If-Match", "*"}})->status, 412);
  EXPECT_FALSE(fs::exists(project_ / "new.md"));
  const std::string etag = server_->get("/api/projects/acme/files/notes.md")->get_header_value("ETag");
  // The prefix turns the current tag into a weak one, so the refusal comes from its weakness and
  // not from its age. The file keeps "star\n", which leaves `etag` valid for the next write, where
  // one matching entry in the list is enough.
  EXPECT_EQ(send("PUT", "/api/projects/acme/files/notes.md", {{"content", "weak\n"}}, {{"If-Match", "W/" + etag}})->status,
            412);
  EXPECT_EQ(send("PUT", "/api/projects/acme/files/notes.md", {{"content", "listed\n"}},
                 {{"If-Match", "\"0000000000000000\", " + etag}})
                ->status,
            204);
}

// The frames of a change stream, as JSON.
std::vector<Json> change_events(const std::string& body) {
  std::vector<Json> out;
  size_t at = 0;
  // The JSON begins six characters after the match, the length of "data: ", and runs to the end of
  // that line. Going on from the line's end keeps a "data: " inside the payload from counting as a
  // frame.
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const size_t end = body.find('\n', at);
    out.push_back(Json::parse(body.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

TEST_F(LiveApiTest, ChangeStreamSaysHelloThenReportsAForeignEdit) {
  StreamClient stream(server_->port(), "GET", "/api/changes");
  ASSERT_EQ(stream.wait_status(), 200);
  EXPECT_EQ(stream.content_type(), "text/event-stream");
  // The edit has to wait for the hello: one made before the watch is running could go unreported.
  ASSERT_TRUE(testing::eventually([&] { return !change_events(stream.body()).empty(); }));
  const Json hello = change_events(stream.body()).at(0);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["watching"], true);
  write_text(project_ / "comments.md", "## A thread\n");
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& e : change_events(stream.body())) {
      if (e.value("part", "") == "comments" && e.value("id", "") == "acme") return true;
    }
    return false;
  }));
  EXPECT_EQ(stream.body().find("id: "), 0u);
}

TEST_F(LiveApiTest, ClientBackWithAnOldEventIdIsToldToResync) {
  // One change so the feed's number moves on.
  {
    // Two events, the hello and at least one change, show that the feed has moved past the 0 which
    // the second client sends below. The inner block ends this client before that one connects.
    StreamClient first(server_->port(), "GET", "/api/changes");
    ASSERT_EQ(first.wait_status(), 200);
    ASSERT_TRUE(testing::eventually([&] { return !change_events(first.body()).empty(); }));
    write_text(project_ / "notes.md", "x\n");
    ASSERT_TRUE(testing::eventually([&] { return change_events(first.body()).size() >= 2; }));
  }
  httplib::Client client("127.0.0.1", server_->port());
  std::string body;
  httplib::Headers headers = {{"Last-Event-ID", "0"}};
  client.set_read_timeout(5, 0);
  // The receiver returns false to leave an open stream once two events are in. httplib reports
  // such a stop as a canceled request, which is why the collected events are checked and not the
  // result.
  auto res = client.Get("/api/changes", headers, [&](const char* data, size_t n) {
    body.append(data, n);
    return change_events(body).size() < 2;  // hello and the resync, then leave
  });
  const auto events = change_events(body);
  ASSERT_GE(events.size(), 2u) << body;
  EXPECT_EQ(events[0]["type"], "hello");
  EXPECT_EQ(events[1]["type"], "resync");
  EXPECT_EQ(events[1]["reason"], "reconnect");
}

TEST_F(LiveApiTest, NoVaultYetSaysSoAndEnds) {
  // This world gets no configure() call, unlike the fixture's. The plain GET returns because the
  // server ends the stream after its one frame; a stream kept open would hold it.
  auto fresh_world = std::make_unique<OperatorWorld>();
  auto state = std::make_shared<AppState>(fresh_world->options());
  test::TestServer server(create_app(state));
  auto res = server.get("/api/changes");
  ASSERT_EQ(res->status, 200);
  const auto events = change_events(res->body);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["watching"], false);
}

}  // namespace
}  // namespace nalto::op
