// The workflow catalogue, version, override and upgrade endpoints over real
// HTTP, the stage diff of the upgrade preview, and the rule that path
// segments naming no workflow or version never reach the file system.
#include "operator/src/catalogue_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/frontmatter.h"
#include "core/fs_util.h"
#include "operator/operator_fixture.h"
#include "operator/src/api.h"
#include "projects/overrides.h"
#include "projects/project_store.h"
#include "projects/workflow_refs.h"
#include "support/vault_fixture.h"

namespace nalto::op {
namespace {

using nalto::testing::read_text;
using nalto::testing::write_text;
using testing::OperatorWorld;

// Compared whole with the detail of each gated endpoint, so a change of wording on the server side
// must be made here too.
const std::string kNotConfigured = "Onboarding not complete";

// One stage of a hand-written draft. The stem serves as file name, as the stage's name and as the
// tail of its id, so it must be usable in all three places.
struct StageFile {
  std::string stem;  // the stage id is "stg::<stem>"
  std::string prompt;
  // The default lets a stage be written as two values: {"a", "Do a."} gives an empty goal, which
  // reaches the file as ''.
  std::string goal = "";
};

// A draft written by hand, so that stage ids are the stems given.
void write_draft(const fs::path& vault, const std::string& id, const std::vector<StageFile>& stages) {
  const fs::path dir = vault / "workflows" / id;
  // Without this, a stage dropped from the list would leave its old file behind: going from a, b,
  // c to a, c, d has to lose b.md.
  fs::remove_all(dir / "stages");
  std::string index = "---\nid: " + id + "\nname: " + id + " flow\ndescription: About " + id + "\nstages:\n";
  for (const auto& s : stages) {
    index += "- " + s.stem + ".md\n";
    // The goal goes between single quotes unescaped, so a goal holding a single quote would break
    // the YAML. The prompt becomes the body below the front matter.
    write_text(dir / "stages" / (s.stem + ".md"),
               "---\nname: " + s.stem + "\ngoal: '" + s.goal + "'\n---\n" + s.prompt + "\n");
  }
  // Written last, because the loop above is still adding a stage line to the index for each file.
  write_text(dir / "workflow.md", index + "---\n");
}

// Every entry under `root` with its identity (inode), its modification time
// and, for files, its content: equal snapshots mean nothing was created,
// removed, replaced or written.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself instead of following it, so a dangling or looping link still
    // gets an identity. EXPECT is used because ASSERT returns without a value and cannot stand in
    // a function that returns one.
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    std::string id =
        std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // The content is added to inode and time so that a rewrite in place is seen even if the
    // clock's resolution gives it the same modification time.
    if (e.is_regular_file()) id += ":" + read_text(e.path());
    out[fs::relative(e.path(), root).string()] = id;
  }
  return out;
}

// Shared ground for the endpoint tests: a world on disk, a knowledge repository and an app started
// on the first request. Tests lay out files, call configure() where they need onboarding done, and
// only then send requests.
class CatalogueTest : public ::testing::Test {
 protected:
  // Prepares the repository and an empty workflows folder but does not onboard. A test that skips
  // configure() therefore runs against an operator that is not set up, which the gate test relies
  // on.
  CatalogueTest() {
    nalto::testing::VaultFixture::make_knowledge_repo(world_.root() / "repo");
    fs::create_directories(vault() / "workflows");
  }

  fs::path vault() const { return world_.vault(); }
  fs::path repo() const { return world_.root() / "repo"; }

  // Takes the world's own configuration and changes just the knowledge repository. Tests call it
  // before their first request, since that request is what builds the app from the world's
  // options.
  void configure() {
    OnboardingConfig config = world_.config();
    config.knowledge_repo = repo();
    world_.configure(config);
  }

  // Builds the app once, on first use, and returns the same server afterwards. state_ stays null
  // until then, so a test that reaches into the state must call this or send a request first.
  test::TestServer& server() {
    if (!server_) {
      // The state is shared with the app rather than handed over, so a test can change the
      // settings of the running server, as the ingest test does.
      state_ = std::make_shared<AppState>(world_.options());
      server_ = std::make_unique<test::TestServer>(create_app(state_));
    }
    return *server_;
  }

  // A null body means no body and no content type at all, so the JSON literal null cannot be sent
  // this way. An empty object is different: it goes out as {} with the JSON type.
  httplib::Result send(const std::string& method, const std::string& path, const Json& body = nullptr) {
    if (body.is_null()) return server().send(method, path, "", "");
    return server().send(method, path, body.dump(), "application/json");
  }

  // v1 of `intake` with stages a, b, c and v2 with a, c, d (c's prompt
  // changed), published through the endpoint.
  void publish_intake_v1_v2() {
    write_draft(vault(), "intake", {{"a", "Do a."}, {"b", "Do b."}, {"c", "Do c."}});
    ASSERT_EQ(test::json_of(send("POST", "/api/workflows/intake/publish"))["version"], "v1");
    // The draft has to differ from v1 before the second publish, since an unchanged draft answers
    // v1 again.
    write_draft(vault(), "intake", {{"a", "Do a."}, {"c", "Do c, better."}, {"d", "Do d."}});
    ASSERT_EQ(test::json_of(send("POST", "/api/workflows/intake/publish"))["version"], "v2");
  }

  // Members are destroyed in reverse order, so the server goes first, then the test's hold on the
  // state, and the world last. Keep the world declared before the two that are built on it.
  OperatorWorld world_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestServer> server_;
};

// ---- configuration gate ----

TEST_F(CatalogueTest, BeforeOnboardingEveryEndpointButAvailablePlaybooksRefuses) {
  world_.make_project("acme", "stg::a", "intake@v1");
  // Bodies are well formed where an endpoint takes one, so a 409 cannot be mistaken for the 422 of
  // a malformed body. The workflow intake does not exist either, so a 409 in place of a 404 shows
  // the gate coming before the lookup.
  const std::vector<std::tuple<std::string, std::string, Json>> cases = {
      {"GET", "/api/workflows", nullptr},
      {"POST", "/api/workflows/intake/publish", nullptr},
      {"GET", "/api/workflows/intake/versions", nullptr},
      {"GET", "/api/workflows/intake/versions/v1", nullptr},
      {"PUT", "/api/workflows/intake/versions/v1", Json::object()},
      {"DELETE", "/api/workflows/intake/versions/v1", nullptr},
      {"POST", "/api/workflows/ingest-from-playbook", {{"playbook_name", "playbook-x"}}},
      {"PUT", "/api/projects/acme/workflow/overrides/stg::a", {{"fields", Json::object()}}},
      {"DELETE", "/api/projects/acme/workflow/overrides/stg::a", nullptr},
      {"GET", "/api/projects/acme/workflow/overrides", nullptr},
      {"GET", "/api/projects/acme/workflow/upgrade-preview?to=v2", nullptr},
      {"POST", "/api/projects/acme/workflow/upgrade", {{"to", "v2"}}},
  };
  for (const auto& [method, path, body] : cases) {
    auto res = send(method, path, body);
    // A request that got no response has nothing to dereference, so the test stops here instead of
    // reading through an empty result.
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 409) << method << " " << path;
    EXPECT_EQ(test::json_of(res)["detail"], kNotConfigured) << path;
  }
  // The one endpoint open before onboarding answers normally, with an empty list.
  auto playbooks = send("GET", "/api/workflows/available-playbooks");
  EXPECT_EQ(playbooks->status, 200);
  EXPECT_EQ(test::json_of(playbooks), Json::parse(R"({"playbooks": []})"));
}

// ---- picker, publish, versions, overwrite, delete ----

TEST_F(CatalogueTest, PickerListsWorkflowsByIdWithTheirLatestVersionOrDraft) {
  configure();
  // zeta is written before alpha so that the order of the answer has to come from sorting by id,
  // not from creation.
  write_draft(vault(), "zeta", {{"one", "1"}});
  write_draft(vault(), "alpha", {{"one", "1"}, {"two", "2"}});
  ASSERT_EQ(send("POST", "/api/workflows/alpha/publish")->status, 200);
  // Changing the draft between the publishes is what yields v2; the picker must then show alpha@v2
  // and not v1.
  write_draft(vault(), "alpha", {{"one", "1"}, {"two", "2, changed"}});
  ASSERT_EQ(send("POST", "/api/workflows/alpha/publish")->status, 200);
  // A folder without a workflow in it must not turn up as an entry.
  fs::create_directories(vault() / "workflows" / ".trash");
  // Link loops (a stage file, a whole folder, a versions/ folder): each
  // leaves out at most its own workflow, never the picker.
  write_draft(vault(), "looped", {{"one", "1"}});
  fs::remove(vault() / "workflows/looped/stages/one.md");
  // The target is relative to the link's own folder, so one.md points at itself and resolving it
  // fails.
  fs::create_symlink("one.md", vault() / "workflows/looped/stages/one.md");
  fs::create_symlink("loop", vault() / "workflows/loop");
  // zeta's versions folder cannot be read through this loop, yet zeta stays in the list as a draft
  // with a null pin, the same as if it had no versions.
  fs::create_symlink("versions", vault() / "workflows/zeta/versions");

  auto res = send("GET", "/api/workflows");
  ASSERT_EQ(res->status, 200);
  // Whole-array equality: it fixes the order, rules out extra keys and shows that looped and loop
  // are both left out.
  EXPECT_EQ(test::json_of(res), Json::parse(R"([
      {"ref": "alpha@v2", "workflow_id": "alpha", "name": "alpha flow", "description": "About alpha",
       "stage_count": 2, "pinned_version": "v2"},
      {"ref": "zeta@draft", "workflow_id": "zeta", "name": "zeta flow", "description": "About zeta",
       "stage_count": 1, "pinned_version": null}])"));
}

// One workflow is taken through its life in order, and each step builds on the one before: v1, v2,
// pins, refused changes, a forced overwrite, then deletion. Moving a block changes what the later
// ones find.
TEST_F(CatalogueTest, PublishVersionsOverwriteAndDeleteGuardPinnedVersions) {
  configure();
  const fs::path wf = vault() / "workflows" / "intake";
  write_draft(vault(), "intake", {{"a", "Do a."}});
  EXPECT_EQ(test::json_of(send("POST", "/api/workflows/intake/publish")), Json::parse(R"({"version": "v1"})"));
  // A draft equal to its latest version publishes nothing new.
  EXPECT_EQ(test::json_of(send("POST", "/api/workflows/intake/publish"))["version"], "v1");
  // The answer v1 alone could hide a second folder, so the disk is checked as well.
  EXPECT_FALSE(fs::exists(wf / "versions" / "v2"));
  EXPECT_EQ(test::json_of(send("GET", "/api/workflows/intake/versions")),
            Json::parse(R"({"versions": [{"version": "v1", "pin_count": 0, "pinned_projects": []}]})"));

  write_draft(vault(), "intake", {{"a", "Do a, differently."}});
  EXPECT_EQ(test::json_of(send("POST", "/api/workflows/intake/publish"))["version"], "v2");
  // bravo is made before alpha, while the list and the conflict message below name alpha first:
  // pinned projects come out sorted.
  world_.make_project("bravo", "stg::a", "intake@v1");
  world_.make_project("alpha", "stg::a", "intake@v1");
  world_.make_project("other", "stg::a", "intake@v2");
  EXPECT_EQ(test::json_of(send("GET", "/api/workflows/intake/versions")), Json::parse(R"({"versions": [
      {"version": "v1", "pin_count": 2, "pinned_projects": ["alpha", "bravo"]},
      {"version": "v2", "pin_count": 1, "pinned_projects": ["other"]}]})"));

  // Each version reads as it was published, whatever the draft is now.
  EXPECT_EQ(test::json_of(send("GET", "/api/workflows/intake/versions/v1"))["stages"][0]["prompt"], "Do a.");
  EXPECT_EQ(test::json_of(send("GET", "/api/workflows/intake/versions/v2"))["stages"][0]["prompt"],
            "Do a, differently.");
  // The word draft is no version here, even though the workflow does have a draft, and gets the
  // same 404 as an unknown number.
  for (const char* path : {"/api/workflows/intake/versions/v9", "/api/workflows/intake/versions/draft",
                           "/api/workflows/nope/versions/v1"}) {
    EXPECT_EQ(send("GET", path)->status, 404) << path;
  }

  // Pinned: overwrite without force and delete are refused with an object
  // detail, and v1 stays as it was.
  const auto v1_before = snapshot(wf / "versions" / "v1");
  // The refusal's detail is an object, not the plain string of the other errors, so that a client
  // can list the projects without parsing the message.
  const Json in_use = Json::parse(R"({"message": "intake@v1 is pinned by 2 project(s): alpha, bravo",
                                      "pinned_projects": ["alpha", "bravo"]})");
  // Leaving force out and sending false must both be refused; the DELETE row carries no body.
  for (const auto& [method, body] : std::vector<std::pair<std::string, Json>>{
           {"PUT", Json::object()}, {"PUT", {{"force", false}}}, {"DELETE", nullptr}}) {
    auto res = send(method, "/api/workflows/intake/versions/v1", body);
    EXPECT_EQ(res->status, 409) << method << body;
    EXPECT_EQ(test::json_of(res)["detail"], in_use) << method << body;
  }
  // Compared only after all three refusals, so a partial write or a delete and recreate by any of
  // them would show in inode, time or content.
  EXPECT_EQ(snapshot(wf / "versions" / "v1"), v1_before);

  auto forced = send("PUT", "/api/workflows/intake/versions/v1", {{"force", true}});
  ASSERT_EQ(forced->status, 200);
  // A forced overwrite still names the projects it affected, since their pinned version has just
  // changed under them.
  EXPECT_EQ(test::json_of(forced), Json::parse(R"({"overwritten": true, "pinned_projects": ["alpha", "bravo"]})"));
  // An overwrite copies the current draft into the version: v1 now reads "Do a, differently."
  // instead of "Do a."
  EXPECT_EQ(read_text(wf / "versions" / "v1" / "stages" / "a.md"), read_text(wf / "stages" / "a.md"));

  // Unpinned overwrite answers an empty pin list; a missing version is 404
  // with the folder looked for; a missing one deletes as 204.
  fs::remove_all(vault() / "projects" / "other");
  EXPECT_EQ(test::json_of(send("PUT", "/api/workflows/intake/versions/v2", Json::object())),
            Json::parse(R"({"overwritten": true, "pinned_projects": []})"));
  auto missing = send("PUT", "/api/workflows/intake/versions/v9", Json::object());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(test::json_of(missing)["detail"], (wf / "versions" / "v9").string());
  // Deleting is idempotent: the missing v9 and the existing v2 both answer 204, which is why the
  // folders are looked at afterwards.
  EXPECT_EQ(send("DELETE", "/api/workflows/intake/versions/v9")->status, 204);
  EXPECT_EQ(send("DELETE", "/api/workflows/intake/versions/v2")->status, 204);
  EXPECT_FALSE(fs::exists(wf / "versions" / "v2"));
  EXPECT_TRUE(fs::is_directory(wf / "versions" / "v1"));

  // Missing workflows and drafts.
  const std::vector<std::tuple<std::string, std::string, std::string>> not_found = {
      {"POST", "/api/workflows/nope/publish", "No workflow at 'nope'"},
      {"GET", "/api/workflows/nope/versions", "No workflow at 'nope'"},
      {"POST", "/api/workflows/empty/publish", "No workflow.md at " + (vault() / "workflows" / "empty").string()},
  };
  // This folder exists but holds no workflow.md, so it gets a message of its own, with the path,
  // unlike nope, which has no folder at all.
  fs::create_directories(vault() / "workflows" / "empty");
  for (const auto& [method, path, detail] : not_found) {
    auto res = send(method, path);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(test::json_of(res)["detail"], detail) << path;
  }
}

// No workflow exists in this vault, so a lookup made before the body check would answer 404
// instead of 422.
TEST_F(CatalogueTest, OverwriteBodyIsValidatedFirst) {
  configure();
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"", ""},                    // the body is required
      {"[]", "application/json"},  // not an object
      {R"({"force": "maybe"})", "application/json"},
      {"{", "application/json"},  // not JSON
  };
  for (const auto& [body, type] : bodies) {
    // Goes to the server directly because the fixture's send() takes parsed JSON and could not
    // carry an unclosed brace or a chosen content type.
    EXPECT_EQ(server().send("PUT", "/api/workflows/intake/versions/v1", body, type)->status, 422) << body;
  }
}

// A workflow id that is empty, ".", "..", or holds a slash, a backslash or a
// NUL, and a version that is not v<digits>, reach no file: the vault is set
// up so that each of them, joined to a path, would find something to
// publish, list, overwrite or delete.
TEST_F(CatalogueTest, PathSegmentsThatNameNothingNeverReachTheFileSystem) {
  configure();
  write_draft(vault(), "acme", {{"a", "Do a."}});
  ASSERT_EQ(send("POST", "/api/workflows/acme/publish")->status, 200);
  // The draft now differs from v1, so an overwrite that slipped through would change v1's content
  // and a publish would add a v2. With an unchanged draft, a stray publish could pass unnoticed.
  write_draft(vault(), "acme", {{"a", "Do a, changed."}});
  // <vault>/workflows/.. is the vault: give it a draft and a version.
  write_text(vault() / "workflow.md", "---\nid: vault\nstages:\n- x.md\n---\n");
  write_text(vault() / "stages" / "x.md", "---\nname: x\n---\nEscaped.\n");
  write_text(vault() / "versions" / "v1" / "workflow.md", "---\nid: vault\n---\n");
  // A real nested workflow, so that the encoded a%2Fb, once decoded to a/b, would find something
  // to act on.
  write_text(vault() / "workflows" / "a" / "b" / "workflow.md", "---\nid: b\n---\n");
  write_text(vault() / "workflows" / "a" / "b" / "versions" / "v1" / "workflow.md", "---\nid: b\n---\n");
  server();
  // Covers the whole world and not just the workflows folder, because a path that climbs with ..
  // could land outside it.
  const auto before = snapshot(world_.root());

  // Raw and percent-encoded spellings are both needed: %2e%2e, for example, becomes .. only when
  // the segment is decoded.
  const std::vector<std::string> bad_ids = {"%2e%2e", "%2E%2E", "..", ".", "%2e", "a%2Fb", "a%5Cb", "..%00", "%00"};
  for (const auto& id : bad_ids) {
    const std::string base = "/api/workflows/" + id;
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"POST", base + "/publish"}, {"GET", base + "/versions"}}) {
      auto res = send(method, path);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 404) << method << " " << path << " " << res->body;
    }
    // Force is set so that a pin check cannot be what stops the request; only the refusal of the
    // id itself can.
    EXPECT_EQ(send("PUT", base + "/versions/v1", {{"force", true}})->status, 404) << id;
    // A delete answers 204 for a name that leads nowhere, exactly as for a missing version, so the
    // status proves nothing here. The snapshot at the end is what shows that nothing was removed.
    EXPECT_EQ(send("DELETE", base + "/versions/v1")->status, 204) << id;
  }
  // The answer names the id as decoded.
  EXPECT_EQ(test::json_of(send("POST", "/api/workflows/%2e%2e/publish"))["detail"], "No workflow at '..'");
  EXPECT_EQ(test::json_of(send("GET", "/api/workflows/a%2Fb/versions"))["detail"], "No workflow at 'a/b'");

  // Each entry fails v<digits> in its own way. Decoded, v1%2F.. is v1/.., which joined to a path
  // means the versions folder itself, and .. means the workflow's folder. V1 shows that case
  // counts, v1%00 and %20v1 that stray characters at either end are not trimmed.
  const std::vector<std::string> bad_versions = {"..", "%2e%2e", ".",   "%2E",   "v1%2F..", "v1%2F%2e%2e", "V1", "v",
                                                 "1",  "v1a",    "v-1", "v%2F1", "v1%00",   "%20v1",       "v1."};
  for (const auto& version : bad_versions) {
    const std::string path = "/api/workflows/acme/versions/" + version;
    auto put = send("PUT", path, {{"force", true}});
    ASSERT_TRUE(put) << path;
    EXPECT_EQ(put->status, 404) << path << " " << put->body;
    EXPECT_EQ(send("DELETE", path)->status, 204) << path;
  }
  // Holds over every request above, bad ids and bad versions alike.
  EXPECT_EQ(snapshot(world_.root()), before);
}

// ---- playbooks ----

TEST_F(CatalogueTest, AvailablePlaybooksListsPlaybookFoldersOnly) {
  // With no skills folder at all the answer is an empty list, not an error. configure() is never
  // called here, as this endpoint works before onboarding.
  fs::remove_all(world_.skills_root());
  EXPECT_EQ(test::json_of(send("GET", "/api/workflows/available-playbooks")), Json::parse(R"({"playbooks": []})"));
  // Its front matter does not parse, yet the folder is listed: the picker does not need a readable
  // playbook, and the failure comes only on ingest.
  write_text(world_.skills_root() / "playbook-zeta" / "SKILL.md", "---\nname: [unclosed\n---\n");
  write_text(world_.skills_root() / "playbook-client-proposal" / "SKILL.md", nalto::testing::kClientProposalSkill);
  // The other two cases left out: a SKILL.md in a folder without the playbook- prefix, and a
  // prefixed folder without a SKILL.md.
  write_text(world_.skills_root() / "export-docx" / "SKILL.md", "---\n---\n");
  fs::create_directories(world_.skills_root() / "playbook-empty");
  EXPECT_EQ(test::json_of(send("GET", "/api/workflows/available-playbooks")),
            Json::parse(R"({"playbooks": ["playbook-client-proposal", "playbook-zeta"]})"));
}

TEST_F(CatalogueTest, IngestFromPlaybook) {
  configure();
  write_text(world_.skills_root() / "playbook-client-proposal" / "SKILL.md", nalto::testing::kClientProposalSkill);
  write_text(world_.skills_root() / "playbook-broken" / "SKILL.md", "---\nname: [unclosed\n---\n");
  std::string dangling(nalto::testing::kClientProposalSkill);
  // 30 is the length of "name: playbook-client-proposal", and 9 below that of "#1-intake". The
  // counts have to follow if the sample text changes, or the replacement cuts into its neighbours.
  dangling.replace(dangling.find("name: playbook-client-proposal"), 30, "name: playbook-dangling");
  // Points a link at a heading that is not in the document, so this playbook parses as YAML but
  // cannot be turned into stages.
  dangling.replace(dangling.find("#1-intake"), 9, "#no-such-heading");
  write_text(world_.skills_root() / "playbook-dangling" / "SKILL.md", dangling);
  // The content is a valid playbook, so the 404 this one gets below can come only from its folder
  // name.
  write_text(world_.skills_root() / "not-a-playbook" / "SKILL.md", nalto::testing::kClientProposalSkill);
  // Starts the app so that state_ exists for the next line. The repository check guards the
  // refusals that follow: without a repository they would all be hidden behind the 412 tested at
  // the end.
  server();
  ASSERT_EQ(state_->knowledge_repo(), repo());
  const std::string url = "/api/workflows/ingest-from-playbook";

  // One refused ingest. The detail is matched by its beginning only, since the parse error for the
  // broken playbook goes on after the file's path.
  struct Refusal {
    Json body;
    int status;
    std::string detail_prefix;  // empty: not checked
  };
  const std::vector<Refusal> refusals = {
      {Json::object(), 422, ""},
      {{{"playbook_name", ""}}, 422, ""},
      {{{"playbook_name", 7}}, 422, ""},
      {{{"playbook_name", "playbook-client-proposal"}, {"publish_v1", "perhaps"}}, 422, ""},
      {{{"playbook_name", "nope"}}, 404, "Playbook not found: nope"},
      {{{"playbook_name", "not-a-playbook"}}, 404, "Playbook not found: not-a-playbook"},
      {{{"playbook_name", "client-proposal"}}, 404, "Playbook not found: client-proposal"},
      {{{"playbook_name", "playbook-broken"}}, 400, (world_.skills_root() / "playbook-broken" / "SKILL.md").string()},
      {{{"playbook_name", "playbook-dangling"}}, 400, ""},
  };
  for (const auto& r : refusals) {
    auto res = send("POST", url, r.body);
    EXPECT_EQ(res->status, r.status) << r.body << res->body;
    if (!r.detail_prefix.empty()) {
      // rfind with position 0 looks for the prefix at the very start and nowhere else, so a result
      // of 0 means the detail begins with it.
      EXPECT_EQ(test::json_of(res)["detail"].get<std::string>().rfind(r.detail_prefix, 0), 0u) << res->body;
    }
  }
  // Checked after the whole table, so that an ingest failing half way, as with the dangling link,
  // is also shown to leave no folder behind.
  EXPECT_TRUE(fs::is_empty(vault() / "workflows"));

  auto ok = send("POST", url, {{"playbook_name", "playbook-client-proposal"}, {"publish_v1", true}});
  ASSERT_EQ(ok->status, 200) << ok->body;
  // The workflow id is the playbook's name without its playbook- prefix.
  EXPECT_EQ(test::json_of(ok), Json::parse(R"({"workflow_id": "client-proposal", "version": "v1"})"));
  const fs::path folder = vault() / "workflows" / "client-proposal";
  EXPECT_TRUE(fs::is_directory(folder / "versions" / "v1"));
  EXPECT_EQ(test::json_of(send("GET", "/api/workflows"))[0]["ref"], "client-proposal@v1");

  // A second ingest is refused and leaves the first workflow as it was.
  const auto before = snapshot(folder);
  auto again = send("POST", url, {{"playbook_name", "playbook-client-proposal"}});
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(test::json_of(again)["detail"], "Workflow already exists: " + folder.string());
  EXPECT_EQ(snapshot(folder), before);

  // Without publishing, the version is null.
  write_text(world_.skills_root() / "playbook-second" / "SKILL.md", [] {
    std::string s(nalto::testing::kClientProposalSkill);
    return s.replace(s.find("name: playbook-client-proposal"), 30, "name: playbook-second");
  }());
  EXPECT_EQ(test::json_of(send("POST", url, {{"playbook_name", "playbook-second"}})),
            Json::parse(R"({"workflow_id": "second", "version": null})"));

  // No knowledge repository: 412 before the playbook is looked up.
  state_->settings().set_knowledge_repo(std::nullopt);
  // The playbook named here does not exist, so a lookup made first would answer 404 instead of
  // 412.
  auto no_repo = send("POST", url, {{"playbook_name", "nope"}});
  EXPECT_EQ(no_repo->status, 412);
  EXPECT_EQ(test::json_of(no_repo)["detail"], "knowledge_repo not configured (re-check onboarding)");
}

// ---- overrides ----

TEST_F(CatalogueTest, OverridesAreSavedReplacedListedAndCleared) {
  configure();
  // intake is never published in this test: saving, listing and clearing overrides need the
  // project's pin, not the workflow's files, so stg::b is accepted without a check that such a
  // stage exists.
  const fs::path project = world_.make_project("acme", "stg::a", "intake@v1");
  const fs::path overlay = project / kOverrideFilename;
  const std::string base = "/api/projects/acme/workflow/overrides";
  EXPECT_EQ(test::json_of(send("GET", base)), Json::parse(R"({"override_version": "v1", "stage_ids": []})"));
  EXPECT_EQ(send("DELETE", base + "/stg::b")->status, 204);  // no overlay: nothing happens
  // Clearing an entry that is not there must not leave an empty overlay behind either.
  EXPECT_FALSE(fs::exists(overlay));

  // One value of each kind: boolean, text, float, integer, null, a list of objects, and a text
  // that looks like a date and could change type on its way through YAML.
  const Json fields = Json::parse(R"({"gate": true, "prompt": "Say it in French.", "weight": 1.5, "rank": 3,
      "note": null, "operator_inputs": [{"key": "tone", "options": ["a", "b"]}], "date": "2025-01-31"})");
  auto put = send("PUT", base + "/stg::b", {{"fields", fields}});
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(test::json_of(put), Json::parse(R"({"override_version": "v1", "stage_id": "stg::b"})"));
  // Saved after stg::b but listed before it below: the endpoint sorts the ids.
  ASSERT_EQ(send("PUT", base + "/stg::a", {{"fields", {{"goal", "First"}}}})->status, 200);
  // The stored patch is the body's value as given, kinds kept (the date
  // stays text).
  auto loaded = load_overrides(project, "v1");
  // Stops before the dereferences below if the overlay or the entry is missing.
  ASSERT_TRUE(loaded);
  ASSERT_NE(loaded->stage_patch("stg::b"), nullptr);
  EXPECT_EQ(*loaded->stage_patch("stg::b"),
            yaml::load("gate: true\nprompt: Say it in French.\nweight: 1.5\nrank: 3\nnote: null\n"
                       "operator_inputs:\n- key: tone\n  options: [a, b]\ndate: '2025-01-31'\n"));
  EXPECT_EQ(test::json_of(send("GET", base)),
            Json::parse(R"({"override_version": "v1", "stage_ids": ["stg::a", "stg::b"]})"));

  // A second save replaces the stage's whole entry.
  ASSERT_EQ(send("PUT", base + "/stg::b", {{"fields", {{"gate", false}}}})->status, 200);
  // Nothing of the first patch survives, neither prompt nor weight: entries are replaced, not
  // merged.
  EXPECT_EQ(*load_overrides(project, "v1")->stage_patch("stg::b"), yaml::load("gate: false"));

  EXPECT_EQ(send("DELETE", base + "/stg::b")->status, 204);
  EXPECT_EQ(test::json_of(send("GET", base))["stage_ids"], Json::parse(R"(["stg::a"])"));
  EXPECT_EQ(send("DELETE", base + "/stg::a")->status, 204);
  // Clearing the last entry removes the file, so the project is back to having no overlay, as at
  // the start.
  EXPECT_FALSE(fs::exists(overlay));
  EXPECT_EQ(test::json_of(send("GET", base)), Json::parse(R"({"override_version": "v1", "stage_ids": []})"));
}

TEST_F(CatalogueTest, OverrideRefusals) {
  configure();
  world_.make_project("loose", "stg::a");
  world_.make_project("drafty", "stg::a", "intake@draft");
  world_.make_project("legacy", "stg::a", "playbook:intake");
  world_.make_project("garbled", "stg::a", "Not A Ref");
  const fs::path bound = world_.make_project("bound", "stg::a", "intake@v2");
  // The overlay is bound to v1 while the project is pinned to v2, a state written by hand here to
  // provoke the mismatch.
  write_text(bound / kOverrideFilename, "---\noverride_version: v1\nstages:\n  stg::a:\n    gate: true\n---\n");
  const std::string overlay_text = read_text(bound / kOverrideFilename);
  std::string garbled_message;
  // The expected text comes from the parser itself, so the test holds the endpoint to passing the
  // message on and does not fix its wording.
  try {
    parse_ref("Not A Ref");
  } catch (const WorkflowRefError& e) {
    garbled_message = e.what();
  }
  // An empty detail in the table means "not checked", so an empty message here would quietly
  // weaken the garbled row.
  ASSERT_FALSE(garbled_message.empty());
  const std::string needs_pin = "Overrides require a version pin (run migration first if legacy)";

  const Json body = {{"fields", {{"gate", true}}}};
  // The last four rows use drafty, which gets a 409 with a good body. Their 422 therefore shows
  // that the body is checked before the project's pin.
  const std::vector<std::tuple<std::string, Json, int, std::string>> cases = {
      {"loose", body, 409, "Project has no workflow_ref"},
      {"garbled", body, 409, garbled_message},
      {"drafty", body, 409, needs_pin},
      {"legacy", body, 409, needs_pin},
      {"bound", body, 409, (bound / kOverrideFilename).string() + ": override_version='v1' != pinned_version='v2'"},
      {"ghost", body, 404, "Project 'ghost' not found"},
      {"a*b", body, 400, "Invalid project slug: 'a*b'"},
      {"%2e%2e", body, 400, "Invalid project slug: '..'"},
      {"drafty", Json::object(), 422, ""},
      {"drafty", {{"fields", nullptr}}, 422, ""},
      {"drafty", {{"fields", Json::array()}}, 422, ""},
      {"drafty", "fields", 422, ""},
  };
  for (const auto& [slug, b, status, detail] : cases) {
    auto res = send("PUT", "/api/projects/" + slug + "/workflow/overrides/stg::a", b);
    EXPECT_EQ(res->status, status) << slug << b << res->body;
    if (!detail.empty()) {
      EXPECT_EQ(test::json_of(res)["detail"], detail) << slug;
    }
  }
  // A refused save must not rewrite the overlay or bind it to the new pin.
  EXPECT_EQ(read_text(bound / kOverrideFilename), overlay_text);
  for (const auto& slug : {"loose", "drafty", "legacy", "garbled"}) {
    // No overlay may be created on the way to a refusal.
    EXPECT_FALSE(fs::exists(vault() / "projects" / slug / kOverrideFilename)) << slug;
    // The list answers "nothing to override" for a project without a pin.
    EXPECT_EQ(test::json_of(send("GET", std::string("/api/projects/") + slug + "/workflow/overrides")),
              Json::parse(R"({"override_version": null, "stage_ids": []})"))
        << slug;
  }
  // An overlay bound to another pin is a conflict for the list as well.
  auto list = send("GET", "/api/projects/bound/workflow/overrides");
  EXPECT_EQ(list->status, 409);
  // Clearing forgives a missing entry but not a missing project.
  EXPECT_EQ(send("DELETE", "/api/projects/ghost/workflow/overrides/stg::a")->status, 404);
}

// ---- upgrade ----

TEST_F(CatalogueTest, UpgradePreviewAndUpgradeOfTheThreeStageExample) {
  configure();
  publish_intake_v1_v2();
  const fs::path project = world_.make_project("acme", "stg::b", "intake@v1");
  const fs::path overlay = project / kOverrideFilename;
  // Holds an entry for c, which v2 keeps, one for b, which v2 drops, a further top-level key and a
  // body, so that losing any of them in the upgrade would show.
  write_text(overlay,
             "---\noverride_version: v1\nstages:\n  stg::c:\n    gate: true\n  stg::b:\n    goal: Keep b\n"
             "description: Our own\n---\n\nHand-written notes.\n");

  auto preview = send("GET", "/api/projects/acme/workflow/upgrade-preview?to=v2");
  ASSERT_EQ(preview->status, 200) << preview->body;
  // Compared as text, so the server's output must match the dumped form as well as the values.
  // stg::b is a conflict because the overlay patches it and v2 lacks it; stg::c exists in v2 and
  // is none, although it was modified.
  EXPECT_EQ(preview->body, Json::parse(R"({"from_version": "v1", "to_version": "v2", "stages_changed": [
      {"stage_id": "stg::d", "change": "added", "field_changes": []},
      {"stage_id": "stg::b", "change": "removed", "field_changes": []},
      {"stage_id": "stg::c", "change": "modified", "field_changes": ["prompt"]}],
      "overlay_conflicts": ["stg::b"]})")
                               .dump());

  // Standing on b, which v2 lacks: refused, nothing changed.
  const std::string index_before = read_text(project / kIndexFilename);
  const std::string overlay_before = read_text(overlay);
  auto refused = send("POST", "/api/projects/acme/workflow/upgrade", {{"to", "v2"}});
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(test::json_of(refused)["detail"],
            "Project is on stage 'stg::b', which does not exist in v2. Advance past this stage first, or upgrade "
            "to a version that still contains it.");
  EXPECT_EQ(read_text(project / kIndexFilename), index_before);
  EXPECT_EQ(read_text(overlay), overlay_before);

  // On c the upgrade goes through and re-binds the overlay, keeping the
  // entry for b, the other keys and the body.
  update_index_fields(project, {{"phase", yaml::Value("stg::c")}});
  auto upgraded = send("POST", "/api/projects/acme/workflow/upgrade", {{"to", "v2"}});
  ASSERT_EQ(upgraded->status, 200) << upgraded->body;
  EXPECT_EQ(test::json_of(upgraded), Json::parse(R"({"workflow_ref": "intake@v2"})"));
  EXPECT_EQ(read_project(project).workflow_ref, "intake@v2");
  const FrontMatterDoc doc = split_front_matter(read_text(overlay));
  // The entry for b stays although v2 has no such stage: the upgrade changes override_version and
  // discards no one's patch.
  EXPECT_EQ(doc.meta, yaml::load("override_version: v2\nstages:\n  stg::c:\n    gate: true\n  stg::b:\n"
                                 "    goal: Keep b\ndescription: Our own\n"));
  EXPECT_EQ(doc.body, "Hand-written notes.");
  // The body read above comes without its line end, so the file's final newline is checked on its
  // own.
  EXPECT_EQ(read_text(overlay).back(), '\n');
  // The project's workflow loads on its new pin with the overlay.
  const Workflow wf = load_for_project(project, vault());
  // v2 holds a, c, d, so index 1 is c, and its gate comes from the overlay. The leftover entry for
  // b neither adds a fourth stage nor stops the load.
  ASSERT_EQ(wf.stages.size(), 3u);
  EXPECT_TRUE(wf.stages[1].gate);
  EXPECT_EQ(test::json_of(send("GET", "/api/projects/acme/workflow/overrides")),
            Json::parse(R"({"override_version": "v2", "stage_ids": ["stg::b", "stg::c"]})"));
  // And back down: the preview from v2 to v1 mirrors the first one.
  EXPECT_EQ(test::json_of(send("GET", "/api/projects/acme/workflow/upgrade-preview?to=v1"))["stages_changed"],
            Json::parse(R"([{"stage_id": "stg::b", "change": "added", "field_changes": []},
                           {"stage_id": "stg::d", "change": "removed", "field_changes": []},
                           {"stage_id": "stg::c", "change": "modified", "field_changes": ["prompt"]}])"));
}

TEST_F(CatalogueTest, UpgradeWithoutOverlayAndFromPhasesTheCurrentWorkflowLacks) {
  configure();
  publish_intake_v1_v2();
  // A closed project, and one whose phase no version knows, are never held.
  for (const auto& [slug, phase] :
       std::vector<std::pair<std::string, std::string>>{{"done", "closed"}, {"odd", "stg::zzz"}, {"onc", "stg::c"}}) {
    // Three phases that must not block: closed, an id found in neither version, and stg::c, found
    // in both. Only a stage that the current version has and the target lacks holds a project
    // back.
    const fs::path project = world_.make_project(slug, phase, "intake@v1");
    auto preview = send("GET", "/api/projects/" + slug + "/workflow/upgrade-preview?to=v2");
    ASSERT_EQ(preview->status, 200);
    EXPECT_EQ(test::json_of(preview)["overlay_conflicts"], Json::array()) << slug;
    auto res = send("POST", "/api/projects/" + slug + "/workflow/upgrade", {{"to", "v2"}});
    EXPECT_EQ(res->status, 200) << slug << res->body;
    EXPECT_EQ(read_project(project).workflow_ref, "intake@v2") << slug;
    // With no overlay to bind again, the upgrade must not create one.
    EXPECT_FALSE(fs::exists(project / kOverrideFilename)) << slug;
  }
}

TEST_F(CatalogueTest, PreviewListsOverlayConflictsInTheOverlaysOwnOrder) {
  configure();
  publish_intake_v1_v2();
  const fs::path project = world_.make_project("acme", "stg::a", "intake@v1");
  // The entries stand as x, a, b, c. x is in neither version and b is missing from v2, so both
  // conflict; a and c exist in v2. c's value is plain text and not a patch, which must not upset
  // the preview.
  write_text(project / kOverrideFilename,
             "---\noverride_version: v1\nstages:\n  stg::x:\n    gate: true\n  stg::a:\n    gate: true\n"
             "  stg::b:\n    gate: true\n  stg::c: not a patch\n---\n");
  // Sorting would put stg::b first, so this order can only come from the overlay.
  EXPECT_EQ(test::json_of(send("GET", "/api/projects/acme/workflow/upgrade-preview?to=v2"))["overlay_conflicts"],
            Json::parse(R"(["stg::x", "stg::b"])"));
}

TEST_F(CatalogueTest, UpgradeAndPreviewRefusals) {
  configure();
  publish_intake_v1_v2();
  world_.make_project("loose", "stg::a");
  world_.make_project("drafty", "stg::a", "intake@draft");
  world_.make_project("legacy", "stg::a", "builder:intake");
  world_.make_project("garbled", "stg::a", "intake@v");
  // Pinned to a version that was never published: here it is the project's current side that is
  // missing, while the requested v2 exists.
  world_.make_project("lost", "stg::a", "intake@v7");
  world_.make_project("gone", "stg::a", "ghost@v1");
  world_.make_project("acme", "stg::a", "intake@v1");
  // Gives the parser's own message for a bad reference, so the table does not repeat its wording.
  const auto ref_error = [](const std::string& ref) {
    try {
      parse_ref(ref);
    } catch (const WorkflowRefError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string versions = (vault() / "workflows" / "intake" / "versions").string();
  const std::string not_pinned = "Only version-pinned projects can be upgraded";

  struct Case {
    std::string slug;
    std::string to;
    int status;
    std::string detail;  // empty: not checked
  };
  // Each row is sent to both the preview and the upgrade, which must refuse alike. In the lost row
  // the detail names v7, the missing pin, and not the v2 asked for.
  const std::vector<Case> cases = {
      {"loose", "v2", 409, "Project has no workflow_ref"},
      {"garbled", "v2", 409, ref_error("intake@v")},
      {"drafty", "v2", 409, not_pinned},
      {"legacy", "v2", 409, not_pinned},
      {"acme", "v9", 404, "No such version at " + versions + "/v9"},
      {"lost", "v2", 404, "No such version at " + versions + "/v7"},
      {"gone", "v2", 404, ""},
      {"acme", "../x", 404, ref_error("intake@../x")},
      {"acme", "v2%2F..", 404, ref_error("intake@v2/..")},
      {"ghost", "v2", 404, "Project 'ghost' not found"},
      {"a*b", "v2", 400, "Invalid project slug: 'a*b'"},
  };
  const auto snapshot_before = snapshot(vault());
  for (const auto& c : cases) {
    auto preview = send("GET", "/api/projects/" + c.slug + "/workflow/upgrade-preview?to=" + c.to);
    // The query string is decoded by the server but a JSON value is not, so the body gets the
    // decoded form: v2%2F.. in the URL and v2/.. in the body name the same target.
    auto upgrade = send("POST", "/api/projects/" + c.slug + "/workflow/upgrade", {{"to", http::percent_decode(c.to)}});
    for (const auto* res : {&preview, &upgrade}) {
      EXPECT_EQ((*res)->status, c.status) << c.slug << " " << c.to << " " << (*res)->body;
      if (!c.detail.empty()) {
        EXPECT_EQ(test::json_of(*res)["detail"], c.detail) << c.slug << " " << c.to;
      }
    }
  }
  // Bodies and queries that break their rules.
  auto no_to = send("GET", "/api/projects/acme/workflow/upgrade-preview");
  EXPECT_EQ(no_to->status, 422);
  // Validation errors carry a list as detail, and loc says which part of the request was at fault.
  EXPECT_EQ(test::json_of(no_to)["detail"][0]["loc"], Json::parse(R"(["query", "to"])"));
  // In turn: to is missing, has no digits, is a number, and the body is no object.
  for (const Json& body : {Json::object(), Json{{"to", "v"}}, Json{{"to", 2}}, Json::array()}) {
    EXPECT_EQ(send("POST", "/api/projects/acme/workflow/upgrade", body)->status, 422) << body;
  }
  // Spans the table and the malformed requests, so no refusal may have touched a project, an
  // overlay or a version.
  EXPECT_EQ(snapshot(vault()), snapshot_before);
}

// ---- the stage diff rules ----

Stage stage(const std::string& id, const std::string& prompt = "p") {
  Stage s;
  s.id = id;
  s.name = id;
  s.prompt = prompt;
  return s;
}

TEST(DiffStagesTest, ReportsPromptInputsGoalAndArtifactsOnly) {
  // stg::a carries a value in most of the compared fields so that changes and removals both have
  // something to act on. stg::b stays plain and gives the reorder case a partner.
  const Workflow base = [] {
    Workflow wf;
    wf.id = "w";
    wf.stages = {stage("stg::a"), stage("stg::b")};
    wf.stages[0].operator_inputs = {OperatorInput{"oi::a::x", "x", "X", "short_text", false, {}},
                                    OperatorInput{"oi::a::y", "y", "Y", "select", true, {"1", "2"}}};
    wf.stages[0].artifact_inputs = {"in.md"};
    wf.stages[0].artifact_outputs = {"out.md"};
    return wf;
  }();
  using Change = std::function<void(Workflow&)>;
  // Each row changes a copy of base and names the fields that must be reported for stg::a; an
  // empty list means no report at all.
  const std::vector<std::tuple<std::string, Change, std::vector<std::string>>> cases = {
      {"nothing", [](Workflow&) {}, {}},
      {"name, gate, pack, order and workflow fields",
       [](Workflow& w) {
         w.stages[0].name = "renamed";
         w.stages[0].gate = true;
         w.stages[0].capability_pack_override = "documents-with-web";
         // Swapping the stages must report nothing, because they are matched by id and not by
         // position. It comes after the lines above, which still address stg::a as index 0.
         std::swap(w.stages[0], w.stages[1]);
         w.name = "other";
         w.capability_pack = "documents-with-code";
       },
       {}},
      {"prompt", [](Workflow& w) { w.stages[0].prompt = "q"; }, {"prompt"}},
      {"an input's label", [](Workflow& w) { w.stages[0].operator_inputs[0].label = "Z"; }, {"operator_inputs"}},
      {"an input's options",
       [](Workflow& w) {
         // The same options in another order count as a change, as does reordering the inputs in
         // the next case.
         w.stages[0].operator_inputs[1].options = {"2", "1"};
       },
       {"operator_inputs"}},
      {"inputs reordered",
       [](Workflow& w) { std::swap(w.stages[0].operator_inputs[0], w.stages[0].operator_inputs[1]); },
       {"operator_inputs"}},
      {"an input dropped", [](Workflow& w) { w.stages[0].operator_inputs.pop_back(); }, {"operator_inputs"}},
      {"goal", [](Workflow& w) { w.stages[0].goal = "g"; }, {"goal"}},
      {"artifact inputs", [](Workflow& w) { w.stages[0].artifact_inputs.clear(); }, {"artifacts"}},
      {"artifact outputs", [](Workflow& w) { w.stages[0].artifact_outputs.push_back("more.md"); }, {"artifacts"}},
      {"all four, in their fixed order",
       [](Workflow& w) {
         // The changes are made in the reverse of the expected order, so the reported order cannot
         // simply follow them.
         w.stages[0].artifact_outputs.clear();
         w.stages[0].goal = "g";
         w.stages[0].operator_inputs.clear();
         w.stages[0].prompt = "q";
       },
       {"prompt", "operator_inputs", "goal", "artifacts"}},
  };
  for (const auto& [what, change, fields] : cases) {
    // A fresh copy each time keeps one case's change out of the next.
    Workflow target = base;
    change(target);
    std::vector<StageDiff> expected;
    // An unchanged stage gives no entry, rather than a modified one with an empty field list.
    if (!fields.empty()) expected.push_back(StageDiff{"stg::a", "modified", fields});
    EXPECT_EQ(detail::diff_stages(base, target), expected) << what;
  }
}

TEST(DiffStagesTest, AddedThenRemovedThenModifiedEachInCodePointOrder) {
  Workflow current;
  // stg::é stands in both workflows. The target has it twice, first with the same prompt and then
  // with another, and since the first one counts it must not appear among the differences.
  current.stages = {stage("stg::b"), stage("stg::Z"), stage("stg::10-x", "old"), stage("stg::9-y", "old"),
                    stage("stg::é")};
  Workflow target;
  // A duplicated id compares with the target's first stage of that id.
  target.stages = {stage("stg::9-y", "new"), stage("stg::c"), stage("stg::10-x", "new"),
                   stage("stg::A"),          stage("stg::é"), stage("stg::é", "other")};
  // Code point order puts capitals before small letters, so A precedes c and Z precedes b, and it
  // compares digits as characters, so 10-x comes before 9-y.
  const std::vector<StageDiff> expected = {
      {"stg::A", "added", {}},
      {"stg::c", "added", {}},
      {"stg::Z", "removed", {}},
      {"stg::b", "removed", {}},
      {"stg::10-x", "modified", {"prompt"}},
      {"stg::9-y", "modified", {"prompt"}},
  };
  EXPECT_EQ(detail::diff_stages(current, target), expected);
  // Index 4 is the first modified entry, the one kind whose field_changes is not empty.
  EXPECT_EQ(to_json(expected[4]), Json::parse(R"({"stage_id": "stg::10-x", "change": "modified",
                                                   "field_changes": ["prompt"]})"));
}

TEST(NamesWorkflowFolderTest, SegmentsThatCannotNameAFolder) {
  // Only one and two dots are special: three dots or a leading dot make an ordinary folder name.
  // The NUL cases pass a length of 3, because a plain literal would end at the NUL and test ".."
  // or "a" instead.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"intake", true},
      {"Intake_2", true},
      {"...", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("..\0", 3), false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(detail::names_workflow_folder(id), ok) << id;
}

}  // namespace
}  // namespace nalto::op
