/*
 * Drives the builder's service over real HTTP and checks both its answers and the files it leaves
 * in the shared folder. The fixture gives each test a fresh HOME and shared folder, with no shared
 * folder configured until the test calls configure() or saves a setup. The first server() call
 * starts the service, and later calls in the same test reuse it, so state carries from one request
 * to the next and the order of the steps matters. Most drafts start from workflow_body, while
 * broken or foreign files are written straight to disk.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "builder_fixture.h"
#include "core/vault.h"
#include "support/faulty_vault.h"
#include "support/vault_fixture.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto::builder {
namespace {

using testing::edit_in_place;
using testing::read_text;
using testing::write_text;

// Builds a valid two-stage draft by pasting `id` and `first_stage` into JSON text. Nothing is
// escaped, so neither may hold a quote or a backslash. The stage and input ids sent here are
// placeholders that the service replaces, the first prompt has outer blanks to be trimmed, and the
// second stage leaves out its optional fields so that their defaults get exercised.
Json workflow_body(const std::string& id, const std::string& first_stage = "Intake") {
  return Json::parse(R"({
    "id": ")" + id + R"(", "name": "Client onboarding", "description": "",
    "schema_version": 1, "capability_pack": "documents",
    "created": "2025-03-01T09:15:02.123456", "updated": "2025-03-04T16:40:11.654321",
    "stages": [
      {"id": "ignored", "name": ")" + first_stage + R"(", "goal": "", "prompt": "  Do the intake.\n\n",
       "operator_inputs": [{"id": "x", "key": "client_name", "label": "Client name", "type": "short_text",
                            "required": true, "options": []}],
       "artifact_inputs": [], "artifact_outputs": ["intake.md"], "gate": false,
       "capability_pack_override": null},
      {"id": "ignored2", "name": "Write proposal", "prompt": "Write it."}
    ]})");
}

// configure() is left out on purpose: with the variable unset and HOME empty, no shared folder can
// be found from either source.
TEST_F(BuilderTest, HealthNeedsNoConfigurationButWorkflowsDo) {
  auto health = server().get("/api/health");
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  auto list = server().get("/api/workflows");
  EXPECT_EQ(list->status, 500);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; the
  // rest of the message stays free to change.
  EXPECT_EQ(test::json_of(list)["detail"].get<std::string>().rfind(
                "Builder not configured: No shared folder configured.", 0),
            0u);
  // This path has the shape of a workflow id route, so it is asked for separately.
  EXPECT_EQ(server().get("/api/workflows/available-playbooks")->status, 500);
}

// Pages of other origins, other local ports included, reach no route; the
// builder's own pages, its development server and programs do.
TEST_F(BuilderTest, OnlyItsOwnPagesAndItsDevelopmentServerMayCallIt) {
  configure();
  test::expect_only_own_origins(server(), {"http://localhost:5174", "http://127.0.0.1:5174"});
}

TEST_F(BuilderTest, CreateReadSaveDeleteRoundTrip) {
  configure();
  // The fixture creates shared/ but no workflows/ below it, so a missing folder has to read as an
  // empty list and not as an error.
  EXPECT_EQ(test::json_of(server().get("/api/workflows")), Json::array());

  auto created = server().post_json("/api/workflows", workflow_body("client-onboarding"));
  ASSERT_EQ(created->status, 201) << created->body;
  Json wf = test::json_of(created);
  // A create stamps both dates with one and the same time and drops the dates in the body. Ids
  // come from position and slug: "Intake" in first place gives 01-intake, hence stg::01-intake,
  // and its input key client_name gives oi::01-intake::client_name.
  EXPECT_EQ(wf["created"], wf["updated"]);
  EXPECT_NE(wf["created"], "2025-03-01T09:15:02.123456");
  EXPECT_EQ(wf["stages"][0]["id"], "stg::01-intake");
  EXPECT_EQ(wf["stages"][0]["prompt"], "Do the intake.");
  EXPECT_EQ(wf["stages"][0]["operator_inputs"][0]["id"], "oi::01-intake::client_name");
  // POST never replaces an existing workflow; overwriting is left to PUT further down.
  EXPECT_EQ(server().post_json("/api/workflows", workflow_body("client-onboarding"))->status, 409);

  // The files are the documented layout.
  const auto folder = shared() / "workflows/client-onboarding";
  // The second stage was sent with only id, name and prompt, so this also pins the defaults, which
  // are written out in full. The sent id is absent from the file because it follows from the
  // position and the name. The whole text is compared, so key order, the blank line before the
  // prompt and the single final newline count too.
  EXPECT_EQ(read_text(folder / "stages/02-write-proposal.md"),
            "---\nname: Write proposal\ngoal: ''\noperator_inputs: []\nartifact_inputs: []\nartifact_outputs: []\n"
            "gate: false\ncapability_pack_override: null\n---\n\nWrite it.\n");

  auto got = server().get("/api/workflows/client-onboarding");
  // The answer to the POST must equal what a later read makes of the files, so nothing may be lost
  // or altered by the trip through disk.
  EXPECT_EQ(test::json_of(got), wf);

  auto list = test::json_of(server().get("/api/workflows"));
  ASSERT_EQ(list.size(), 1u);
  // A list entry carries a stage count in place of the stages. The `updated` value was set by the
  // service at creation, so it is taken from the earlier answer.
  EXPECT_EQ(list[0].dump(), Json::parse(R"({"id":"client-onboarding","name":"Client onboarding","description":"",)"
                                        R"("stage_count":2,"updated":)" +
                                        wf["updated"].dump() + "}")
                                .dump());

  // Renaming the first stage renames its file and its id.
  auto saved = server().put_json("/api/workflows/client-onboarding", workflow_body("client-onboarding", "Kick-off"));
  ASSERT_EQ(saved->status, 200) << saved->body;
  Json after = test::json_of(saved);
  // A PUT keeps the `created` date of its body, unlike the POST above. The new name moves the
  // stage from 01-intake.md to 01-kick-off.md, and the old file must go, as write_workflow_folder
  // removes stage files that the index no longer names.
  EXPECT_EQ(after["stages"][0]["id"], "stg::01-kick-off");
  EXPECT_EQ(after["created"], "2025-03-01T09:15:02.123456");
  EXPECT_FALSE(std::filesystem::exists(folder / "stages/01-intake.md"));

  // PUT creates a workflow that does not exist yet.
  EXPECT_EQ(server().put_json("/api/workflows/fresh", workflow_body("fresh"))->status, 200);

  // Deleting is repeatable: a workflow that never existed gets the same 204 as one that was just
  // removed.
  EXPECT_EQ(server().del("/api/workflows/client-onboarding")->status, 204);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(server().del("/api/workflows/never-was")->status, 204);
}

// A workflow read is kept for the next request only while its files stay as
// they were: a stage edited in place by another program (same size, old
// modification time) shows at once in the workflow and the list, and so
// does a workflow whose dates are missing, read as "now" each time.
TEST_F(BuilderTest, AnswersKeptOnlyWhileTheFilesAreUnchanged) {
  // The clock is declared before the object that installs it, so it is destroyed after it.
  nalto::testing::FakeClock clock;
  ScopedVaultEnv use_clock(clock);
  configure();
  // Created through the service, so its files carry dates and its record may be kept. The undated
  // one is written by hand because a create would have stamped it; without dates load_workflow
  // reports no stamps, and nothing may be kept for it.
  ASSERT_EQ(server().post_json("/api/workflows", workflow_body("kept"))->status, 201);
  write_text(shared() / "workflows/undated/workflow.md", "---\nname: Undated\nstages: []\n---\n");
  // Settled: older than the file clock's ticks, by the service's clock.
  clock.set_now(std::chrono::system_clock::now() + std::chrono::milliseconds(2100));
  const Json first = test::json_of(server().get("/api/workflows/kept"));
  // The repeated read is the one that may be answered from what was kept, and it has to match the
  // first. The list is read as well before the edits, so that it too has something that could go
  // stale.
  ASSERT_EQ(test::json_of(server().get("/api/workflows/kept")), first);
  ASSERT_EQ(test::json_of(server().get("/api/workflows"))[0]["name"], "Client onboarding");
  const Json undated = test::json_of(server().get("/api/workflows/undated"));
  // The clock has to move between the two reads, or both would take the same "now" and the
  // comparison would prove nothing.
  clock.advance(std::chrono::milliseconds(5));
  EXPECT_NE(test::json_of(server().get("/api/workflows/undated"))["updated"], undated["updated"]);

  // Intake and Outake are both six letters long, and the changed title also keeps its 17
  // characters, so file size cannot give the edits away. The stage file keeps its name
  // 01-intake.md, so the index still points at it and only the name inside differs.
  edit_in_place(shared() / "workflows/kept/stages/01-intake.md", "name: Intake", "name: Outake");
  edit_in_place(shared() / "workflows/kept/workflow.md", "name: Client onboarding", "name: Client onboardinX");

  EXPECT_EQ(test::json_of(server().get("/api/workflows/kept"))["stages"][0]["name"], "Outake");
  Json list = test::json_of(server().get("/api/workflows"));
  ASSERT_EQ(list.size(), 2u);
  // Entries come in folder-name order, so "kept" stands before "undated".
  EXPECT_EQ(list[0]["id"], "kept");
  EXPECT_EQ(list[0]["name"], "Client onboardinX");
}

TEST_F(BuilderTest, Refusals) {
  configure();
  // The index names a stage file that does not exist, which makes the folder unreadable although
  // its front matter parses.
  write_text(shared() / "workflows/broken/workflow.md", "---\nstages: [01-gone.md]\n---\n");
  // One request and the answer it must get. Without a body, the request goes out with an empty one
  // and no content type.
  struct Case {
    std::string method, path;
    std::optional<Json> body;
    int status;
    std::string detail;  // prefix of a text detail; empty: not checked
  };
  // Three bodies with one fault each: an id outside the slug pattern, a required field left out,
  // and a field the record does not know.
  Json underscore = workflow_body("has_underscore");
  Json missing_name = workflow_body("abc");
  missing_name.erase("name");
  Json extra = workflow_body("abc");
  extra["colour"] = "red";
  // A bad id in the path gives 400 with a text, while a bad body gives 422 with a list of faults.
  // PUT to Bad has the same id in both places, so the mismatch rule does not apply and the body's
  // fault is the answer. Escaped characters are decoded before the id is checked: a%2Fb is refused
  // as the single id 'a/b', and %2e%2e is treated just like `..`.
  const std::vector<Case> cases = {
      {"GET", "/api/workflows/Bad_Id", std::nullopt, 400, "Invalid workflow id: 'Bad_Id'"},
      {"GET", "/api/workflows/no-such", std::nullopt, 404, "Not a workflow folder: "},
      {"GET", "/api/workflows/broken", std::nullopt, 404, "workflow.md references missing stage file: "},
      {"GET", "/api/workflows/..", std::nullopt, 400, "Invalid workflow id: '..'"},
      {"GET", "/api/workflows/%2e%2e", std::nullopt, 400, "Invalid workflow id: '..'"},
      {"DELETE", "/api/workflows/a%2Fb", std::nullopt, 400, "Invalid workflow id: 'a/b'"},
      {"PUT", "/api/workflows/abc", workflow_body("abd"), 400, "Path id 'abc' does not match body id 'abd'"},
      {"PUT", "/api/workflows/Bad", workflow_body("Bad"), 422, ""},
      {"POST", "/api/workflows", underscore, 422, ""},
      {"POST", "/api/workflows", missing_name, 422, ""},
      {"POST", "/api/workflows", extra, 422, ""},
  };
  for (const auto& c : cases) {
    httplib::Result res = c.body ? server().send(c.method, c.path, c.body->dump(), "application/json")
                                 : server().send(c.method, c.path, "", "");
    // A result without an answer is empty, so this has to stop the test before the lines below
    // dereference it.
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " " << res->body;
    Json detail = test::json_of(res)["detail"];
    // For a 422 the detail is an array and reading it as a string would throw, so those rows leave
    // their text empty and are checked by type instead.
    if (!c.detail.empty()) {
      EXPECT_EQ(detail.get<std::string>().substr(0, c.detail.size()), c.detail) << c.path;
    }
    if (c.status == 422) {
      EXPECT_TRUE(detail.is_array()) << res->body;
    }
  }
  // Sent as raw text because post_json takes a Json value and could not carry broken syntax.
  auto not_json = server().send("POST", "/api/workflows", "{oops", "application/json");
  EXPECT_EQ(not_json->status, 422);
  EXPECT_EQ(test::json_of(not_json)["detail"][0]["type"], "json_invalid");
  // The fault names the field and the rule.
  auto bad_id = test::json_of(server().post_json("/api/workflows", underscore));
  EXPECT_EQ(bad_id["detail"][0]["loc"], Json::parse(R"(["body", "id"])"));
  EXPECT_EQ(bad_id["detail"][0]["type"], "string_pattern_mismatch");
  // The refusal has to come before any write, so not even an empty folder may remain.
  EXPECT_FALSE(std::filesystem::exists(shared() / "workflows/has_underscore"));
}

// A body that is not a JSON object is one fault on every route that takes a
// body: the workflow routes answered it with a fault per required field
// besides, others with a hand-made fault of their own.
TEST_F(BuilderTest, NonObjectBodyIsOneFaultOnEveryRouteThatTakesABody) {
  configure();
  // No acme workflow or version exists here and no knowledge repository is set up, so a 422 also
  // shows that the body is checked before any of these are looked for.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/setup"},
      {"POST", "/api/workflows/ingest-from-playbook"},
      {"POST", "/api/workflows"},
      {"PUT", "/api/workflows/acme"},
      {"PUT", "/api/workflows/acme/versions/v1"},
  };
  const Json expected = Json::parse(R"([{"loc": ["body"], "type": "model_attributes_type"}])");
  for (const auto& [method, path] : routes) {
    // All four are valid JSON of the wrong kind, so the answer must be the type fault and not
    // json_invalid.
    for (const char* body : {"[]", "\"text\"", "7", "null"}) {
      auto res = server().send(method, path, body, "application/json");
      ASSERT_TRUE(res) << method << " " << path;
      ASSERT_EQ(res->status, 422) << method << " " << path << " " << body << ": " << res->body;
      // Each fault is cut down to its place and type, which leaves message wording out of the
      // comparison. Comparing the whole array also fails the test when a second fault is reported.
      Json faults = Json::array();
      const Json answer = test::json_of(res);
      for (const auto& f : answer["detail"]) faults.push_back({{"loc", f["loc"]}, {"type", f["type"]}});
      EXPECT_EQ(faults, expected) << method << " " << path << " " << body << ": " << res->body;
    }
  }
}

TEST_F(BuilderTest, SetupStatusAndSave) {
  // The status route answers even with nothing configured, since it is the way to find out what is
  // lacking.
  auto status = test::json_of(server().get("/api/setup/status"));
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["shared_folder_env"], false);
  EXPECT_EQ(status["saved"], nullptr);
  EXPECT_EQ(status["checks"]["shared_folder"]["error"], "Shared folder not set");
  EXPECT_EQ(status["checks"]["knowledge_repo"]["ok"], false);

  // A blank folder name is a 400 from the setup route itself, whereas a body of the wrong shape is
  // a 422.
  EXPECT_EQ(server().post_json("/api/setup", Json::parse(R"({"shared_folder": "   "})"))->status, 400);
  EXPECT_EQ(server().send("POST", "/api/setup", "[]", "application/json")->status, 422);

  // A 200 here means saved, not usable: the path is stored with ~ replaced by HOME although the
  // folder does not exist, and the checks then report that.
  auto saved = server().post_json("/api/setup", Json::parse(R"({"shared_folder": "~/team", "knowledge_repo": "/k"})"));
  ASSERT_EQ(saved->status, 200);
  Json after = test::json_of(saved);
  EXPECT_EQ(after["configured"], false);
  EXPECT_EQ(after["checks"]["shared_folder"]["error"], (home() / "team").string() + " does not exist");
  EXPECT_EQ(after["saved"]["shared_folder"], (home() / "team").string());
  EXPECT_EQ(after["saved"]["knowledge_repo"], "/k");

  // Saving only the shared folder drops the knowledge repository; it works at once.
  auto again = test::json_of(
      server().post_json("/api/setup", Json::parse(R"({"shared_folder": ")" + shared().string() + R"("})")));
  // No environment variable is set yet, so the saved file alone configures the running service.
  // Each save replaces the earlier one whole, so a field left out becomes null.
  EXPECT_EQ(again["configured"], true);
  EXPECT_EQ(again["saved"]["knowledge_repo"], nullptr);
  EXPECT_EQ(server().get("/api/workflows")->status, 200);

  // A damaged file reads as nothing saved here, while the workflow routes report it.
  write_text(home() / ".config/workflow-builder/config.json", "{oops");
  configure();
  // The environment supplies the shared folder, so the status counts as configured even though the
  // saved file cannot be parsed.
  Json damaged = test::json_of(server().get("/api/setup/status"));
  EXPECT_EQ(damaged["saved"], nullptr);
  EXPECT_EQ(damaged["configured"], true);
  EXPECT_EQ(damaged["shared_folder_env"], true);
  auto list = test::json_of(server().get("/api/workflows"));
  EXPECT_EQ(list["detail"].get<std::string>().rfind("Builder not configured: Could not parse ", 0), 0u);
  write_text(home() / ".config/workflow-builder/config.json", R"({"unrelated": 1})");
  // A file that parses but lacks both keys counts as saved, with null values; only the unparsable
  // file above gives null for the whole entry.
  EXPECT_EQ(test::json_of(server().get("/api/setup/status"))["saved"],
            Json::parse(R"({"shared_folder": null, "knowledge_repo": null})"));
}

TEST_F(BuilderTest, PublishPinProtectAndOverwrite) {
  configure();
  ASSERT_EQ(server().post_json("/api/workflows", workflow_body("acme"))->status, 201);
  EXPECT_EQ(test::json_of(server().send("POST", "/api/workflows/acme/publish", "", ""))["version"], "v1");
  const auto v1 = shared() / "workflows/acme/versions/v1";
  const std::string v1_text = read_text(v1 / "workflow.md");
  // Publishing a draft that has not changed since the last version answers that version again and
  // makes no new folder.
  EXPECT_EQ(test::json_of(server().send("POST", "/api/workflows/acme/publish", "", ""))["version"], "v1");
  EXPECT_FALSE(std::filesystem::exists(shared() / "workflows/acme/versions/v2"));

  auto changed = workflow_body("acme");
  changed["stages"][1]["prompt"] = "Write it better.";
  ASSERT_EQ(server().put_json("/api/workflows/acme", changed)->status, 200);
  EXPECT_EQ(test::json_of(server().send("POST", "/api/workflows/acme/publish", "", ""))["version"], "v2");

  // A project pins a version through workflow_ref in its index. They are written bravo first,
  // while the answers below must name alpha first.
  write_text(shared() / "projects/bravo/index.md", "---\nworkflow_ref: acme@v1\n---\n");
  write_text(shared() / "projects/alpha/index.md", "---\nworkflow_ref: acme@v1\n---\n");
  auto versions = test::json_of(server().get("/api/workflows/acme/versions"));
  EXPECT_EQ(versions, Json::parse(R"({"versions": [
      {"version": "v1", "pin_count": 2, "pinned_projects": ["alpha", "bravo"]},
      {"version": "v2", "pin_count": 0, "pinned_projects": []}]})"));

  // Both ways of changing a pinned version are refused with 409. The PUT body is an empty object,
  // so force counts as not given.
  auto del = server().del("/api/workflows/acme/versions/v1");
  EXPECT_EQ(del->status, 409);
  EXPECT_EQ(test::json_of(del)["detail"]["pinned_projects"], Json::parse(R"(["alpha", "bravo"])"));
  auto put = server().put_json("/api/workflows/acme/versions/v1", Json::object());
  EXPECT_EQ(put->status, 409);
  EXPECT_EQ(test::json_of(put)["detail"]["message"], "acme@v1 is pinned by 2 project(s): alpha, bravo");
  // The refused overwrite must have left the published index byte for byte as it was.
  EXPECT_EQ(read_text(v1 / "workflow.md"), v1_text);
  EXPECT_EQ(server().send("PUT", "/api/workflows/acme/versions/v1", "", "")->status, 422);

  // With force, v1 takes the content of the current draft, seen by the newer prompt in its stage
  // file. The pins do not move: both projects still refer to v1 and are named in the answer.
  auto forced = server().put_json("/api/workflows/acme/versions/v1", Json::parse(R"({"force": true})"));
  EXPECT_EQ(forced->status, 200);
  EXPECT_EQ(test::json_of(forced), Json::parse(R"({"overwritten": true, "pinned_projects": ["alpha", "bravo"]})"));
  EXPECT_NE(read_text(v1 / "stages/02-write-proposal.md").find("Write it better."), std::string::npos);

  // Overwriting needs an existing version, so an unknown one is a 404, while deleting an unknown
  // one below is a plain 204.
  EXPECT_EQ(server().put_json("/api/workflows/acme/versions/v9", Json::object())->status, 404);
  EXPECT_EQ(server().put_json("/api/workflows/acme/versions/..", Json::object())->status, 404);
  EXPECT_EQ(server().del("/api/workflows/acme/versions/v2")->status, 204);
  EXPECT_EQ(server().del("/api/workflows/acme/versions/v7")->status, 204);
  // Taken as a folder name under versions/, `..` would mean the workflow's own folder, so the
  // draft has to be still there after this 204.
  EXPECT_EQ(server().del("/api/workflows/acme/versions/%2e%2e")->status, 204);
  EXPECT_TRUE(std::filesystem::exists(shared() / "workflows/acme/workflow.md"));

  EXPECT_EQ(server().send("POST", "/api/workflows/nope/publish", "", "")->status, 404);
  // A folder without workflow.md is a different case from a missing workflow: it is a 404 as well,
  // but the message names the folder that lacks a draft.
  std::filesystem::create_directories(shared() / "workflows/empty");
  auto no_draft = server().send("POST", "/api/workflows/empty/publish", "", "");
  EXPECT_EQ(no_draft->status, 404);
  EXPECT_EQ(test::json_of(no_draft)["detail"], "No workflow.md at " + (shared() / "workflows/empty").string());
  EXPECT_EQ(test::json_of(server().get("/api/workflows/nope/versions"))["detail"], "No workflow at 'nope'");
}

// A published version opens as a workflow record of its own: v1 keeps the
// prompt it was published with while the draft and v2 moved on.
TEST_F(BuilderTest, PublishedVersionsOpenAsTheyWerePublished) {
  configure();
  ASSERT_EQ(server().post_json("/api/workflows", workflow_body("acme"))->status, 201);
  ASSERT_EQ(test::json_of(server().send("POST", "/api/workflows/acme/publish", "", ""))["version"], "v1");
  // Read after the publish and before the change, so this is the state that v1 has to keep.
  const Json v1_draft = test::json_of(server().get("/api/workflows/acme"));
  auto changed = workflow_body("acme");
  changed["stages"][1]["prompt"] = "Write it better.";
  ASSERT_EQ(server().put_json("/api/workflows/acme", changed)->status, 200);
  ASSERT_EQ(test::json_of(server().send("POST", "/api/workflows/acme/publish", "", ""))["version"], "v2");

  const Json v1 = test::json_of(server().get("/api/workflows/acme/versions/v1"));
  const Json v2 = test::json_of(server().get("/api/workflows/acme/versions/v2"));
  // Only stages and name are compared, so the test makes no claim that the other fields of a
  // version equal the draft's.
  EXPECT_EQ(v1["stages"], v1_draft["stages"]);
  EXPECT_EQ(v1["name"], v1_draft["name"]);
  EXPECT_NE(v1["stages"][1]["prompt"], "Write it better.");
  EXPECT_EQ(v2["stages"][1]["prompt"], "Write it better.");
  EXPECT_TRUE(v2.contains("updated"));

  struct Case {
    const char* path;
    int status;
  };
  // A malformed workflow id is a 400, but a version name that is no version, `draft` or `..`
  // included, is a 404 like one that was never published.
  for (const Case& c : {Case{"/api/workflows/acme/versions/v9", 404}, Case{"/api/workflows/acme/versions/draft", 404},
                        Case{"/api/workflows/acme/versions/%2e%2e", 404}, Case{"/api/workflows/nope/versions/v1", 404},
                        Case{"/api/workflows/Bad!/versions/v1", 400}}) {
    EXPECT_EQ(server().get(c.path)->status, c.status) << c.path;
  }
}

TEST_F(BuilderTest, PlaybookIngest) {
  configure();
  const auto skills = home() / ".claude/skills";
  // The list goes by folder name and does not need a readable SKILL.md: the broken playbook is
  // listed, and only the folder without the playbook- prefix is left out.
  write_text(skills / "playbook-client-proposal/SKILL.md", testing::kClientProposalSkill);
  write_text(skills / "playbook-broken/SKILL.md", "---\nname: [unclosed\n---\n");
  write_text(skills / "not-a-playbook/SKILL.md", "---\n---\n");
  EXPECT_EQ(test::json_of(server().get("/api/workflows/available-playbooks")),
            Json::parse(R"({"playbooks": ["playbook-broken", "playbook-client-proposal"]})"));

  // Without a knowledge repository the ingest is refused before the lookup.
  auto no_repo = server().post_json("/api/workflows/ingest-from-playbook", Json::parse(R"({"playbook_name": "nope"})"));
  EXPECT_EQ(no_repo->status, 412);
  EXPECT_EQ(test::json_of(no_repo)["detail"].get<std::string>().rfind("Could not locate quillstone.", 0), 0u);

  // The repository is added while the service runs and must be picked up by the next request. The
  // shared folder in this file points elsewhere, but the one from the environment wins.
  testing::VaultFixture::make_knowledge_repo(tmp_ / "repo");
  write_text(home() / ".config/workflow-builder/config.json",
             R"({"shared_folder": "/ignored", "knowledge_repo": ")" + (tmp_ / "repo").string() + R"("})");
  // With a repository in place the request itself is judged: a missing or empty name and an
  // unparsable playbook are 400, an unknown name is 404.
  const std::vector<std::pair<Json, int>> refusals = {
      {Json::parse(R"({})"), 400},
      {Json::parse(R"({"playbook_name": ""})"), 400},
      {Json::parse(R"({"playbook_name": "nope"})"), 404},
      {Json::parse(R"({"playbook_name": "playbook-broken"})"), 400},
  };
  for (const auto& [body, status] : refusals) {
    EXPECT_EQ(server().post_json("/api/workflows/ingest-from-playbook", body)->status, status) << body;
  }

  auto ok = server().post_json("/api/workflows/ingest-from-playbook",
                               Json::parse(R"({"playbook_name": "playbook-client-proposal", "publish_v1": true})"));
  ASSERT_EQ(ok->status, 200) << ok->body;
  Json out = test::json_of(ok);
  EXPECT_EQ(out["version"], "v1");
  // The service picks the id from the playbook, so the test takes it from the answer and uses it
  // to find the folder and the route.
  const std::string id = out["workflow_id"];
  EXPECT_TRUE(std::filesystem::is_directory(shared() / "workflows" / id / "versions/v1"));
  EXPECT_EQ(server().get("/api/workflows/" + id)->status, 200);

  // A second ingest must not overwrite the first. Its detail is an object that carries the id
  // besides the message, so a caller can open the existing workflow.
  auto again = server().post_json("/api/workflows/ingest-from-playbook",
                                  Json::parse(R"({"playbook_name": "playbook-client-proposal"})"));
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(test::json_of(again)["detail"]["workflow_id"], id);
  EXPECT_EQ(test::json_of(again)["detail"]["message"],
            "Workflow already exists: " + (shared() / "workflows" / id).string());
}

}  // namespace
}  // namespace nalto::builder
