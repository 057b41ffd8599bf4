// Playbook, prompt preview and drafts, stage inputs, onboarding and settings
// endpoints over real HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/text.h"
#include "operator/operator_fixture.h"
#include "operator/src/api.h"
#include "projects/overrides.h"
#include "support/vault_fixture.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using nalto::testing::read_text;
using nalto::testing::ScopedEnv;
using nalto::testing::VaultFixture;
using nalto::testing::write_text;
using testing::OperatorWorld;

const char* const kIntake = "stg::01-intake";
const char* const kIntakePrompt = "Summarise the notes of {{inputs.client_name}}.";

void make_executable(const fs::path& p) { ::chmod(p.c_str(), 0755); }

// A central workflow `acme` published as v1: an intake stage reading
// notes/intake.md, writing notes/summary.md and asking for `client_name`,
// then a review gate.
void publish_acme(const fs::path& vault) {
  Workflow wf;
  wf.id = "acme";
  wf.name = "Acme delivery";
  wf.created = Date{2025, 1, 2};
  wf.updated = DateTime{Date{2025, 1, 3}, 9, 0, 0, 0, std::nullopt};
  Stage intake;
  intake.name = "Intake";
  intake.prompt = kIntakePrompt;
  intake.operator_inputs = {OperatorInput{"", "client_name", "Client name", "short_text", false, {}}};
  intake.artifact_inputs = {"notes/intake.md"};
  intake.artifact_outputs = {"notes/summary.md"};
  Stage review;
  review.name = "Review";
  review.prompt = "Review the summary.";
  review.artifact_outputs = {"qa/review.md"};
  review.gate = true;
  wf.stages = {intake, review};
  save_workflow(vault, wf);
  ASSERT_EQ(publish(vault / "workflows" / "acme"), "v1");
}

// One service over a temporary world. HOME and PATH point into the world
// (an empty bin/ folder unless a test puts stand-ins there), so nothing of
// the machine's own CLI, git, Obsidian or clones leaks in.
class SetupApiTest : public ::testing::Test {
 protected:
  OperatorWorld world;
  const fs::path home = world.root() / "home";
  const fs::path bin = world.root() / "bin";
  const std::string home_text = home.string();
  const std::string bin_text = bin.string();
  ScopedEnv env_home{"HOME", home_text.c_str()};
  ScopedEnv env_path{"PATH", bin_text.c_str()};
  ScopedEnv env_repo{kKnowledgeRepoEnv, nullptr};
  std::shared_ptr<AppState> state;
  std::unique_ptr<test::TestServer> server;

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(bin);
  }

  // Starts the service (the start-up hook reads the settings file).
  void start() {
    state = std::make_shared<AppState>(world.options());
    server = std::make_unique<test::TestServer>(create_app(state));
  }

  fs::path knowledge_repo() const { return world.root() / "quillstone"; }

  // Saved settings with a knowledge repository, the `acme` workflow and a
  // project pinned to it, then the service started.
  void start_with_acme_project(const std::string& slug = "globex") {
    VaultFixture::make_knowledge_repo(knowledge_repo());
    OnboardingConfig config = world.config();
    config.knowledge_repo = knowledge_repo();
    world.configure(config);
    publish_acme(world.vault());
    world.make_project(slug, kIntake, "acme@v1");
    start();
    ASSERT_TRUE(state->knowledge_repo());
  }

  // Marks the settings file with a time long past, so that a later write of
  // any content shows.
  fs::file_time_type age_config_file() const {
    const auto old = fs::file_time_type::clock::now() - 24h;
    fs::last_write_time(world.config_path(), old);
    return fs::last_write_time(world.config_path());
  }

  httplib::Result get(const std::string& path) { return server->get(path); }
  httplib::Result put(const std::string& path, const Json& body) { return server->put_json(path, body); }
  httplib::Result post(const std::string& path, const Json& body) { return server->post_json(path, body); }
};

// The status and detail of an answer.
std::pair<int, Json> answer(const httplib::Result& res) {
  if (!res) return {0, nullptr};
  if (res->body.empty()) return {res->status, nullptr};
  return {res->status, test::json_of(res)["detail"]};
}

// The (loc, type) pairs of a 422 answer.
std::vector<std::pair<Json, std::string>> faults_of(const httplib::Result& res) {
  std::vector<std::pair<Json, std::string>> out;
  if (!res || res->status != 422) return out;
  const Json body = test::json_of(res);
  for (const auto& f : body["detail"]) out.emplace_back(f["loc"], f["type"].get<std::string>());
  return out;
}

using Faults = std::vector<std::pair<Json, std::string>>;

struct BodyCase {
  std::string name;
  std::string body;  // sent as it is, as JSON
  Faults faults;
};

// Every case is refused with 422 and exactly the faults named.
void expect_422(test::TestServer& server, const std::string& method, const std::string& path,
                const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    auto res = server.send(method, path, c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 422) << c.name << ": " << res->body;
    EXPECT_EQ(faults_of(res), c.faults) << c.name << ": " << res->body;
  }
}

// ---------------------------------------------------------------------------
// Request bodies

// A body that is not a JSON object is one fault on every route that takes a
// body: some routes answered it with a fault per required field besides,
// others with a hand-made message.
TEST_F(SetupApiTest, NonObjectBodyIsOneFaultOnEveryRouteThatTakesABody) {
  start_with_acme_project();
  const std::string project = "/api/projects/globex";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/projects"},
      {"PUT", project + "/files/notes.md"},
      {"POST", project + "/notes/append"},
      {"POST", project + "/comments"},
      {"POST", project + "/comments/t-1/replies"},
      {"PATCH", project + "/comments/t-1"},
      {"POST", project + "/stage/run"},
      {"POST", project + "/chat/reply"},
      {"POST", project + "/approve"},
      {"POST", project + "/approve/override"},
      {"POST", project + "/revert"},
      {"POST", "/api/workflows/ingest-from-playbook"},
      {"PUT", "/api/workflows/acme/versions/v1"},
      {"PUT", project + "/workflow/overrides/" + std::string(kIntake)},
      {"POST", project + "/workflow/upgrade"},
      {"PUT", project + "/stage_inputs/" + std::string(kIntake)},
      {"POST", project + "/prompt/override"},
      {"POST", "/api/onboarding/save"},
      {"PUT", "/api/settings"},
  };
  for (const auto& [method, path] : routes) {
    for (const std::string body : {"[1]", "\"text\"", "7", "null"}) {
      auto res = server->send(method, path, body, "application/json");
      ASSERT_TRUE(res) << method << " " << path;
      EXPECT_EQ(res->status, 422) << method << " " << path << " " << body << ": " << res->body;
      EXPECT_EQ(faults_of(res), (Faults{{{"body"}, "model_attributes_type"}}))
          << method << " " << path << " " << body << ": " << res->body;
    }
  }
}

// ---------------------------------------------------------------------------
// Playbook

TEST_F(SetupApiTest, PlaybookIsServedWithoutConfigurationOr404WhenNoneIsInstalled) {
  start();
  EXPECT_EQ(answer(get("/api/playbook")), (std::pair<int, Json>{404, "No playbook installed under ~/.claude/skills/"}));

  write_text(world.skills_root() / "playbook-client-proposal" / "SKILL.md",
             std::string(nalto::testing::kClientProposalSkill));
  start();  // the playbook is loaded at start-up
  auto res = get("/api/playbook");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const Json expected = Json::parse(R"({
    "name": "playbook-client-proposal",
    "description": "Intake to reviewed proposal",
    "schema_version": 1,
    "stages": [
      {"id": "intake", "title": "Intake", "input": "notes/intake.md", "output": "drafts/intake-summary.md",
       "prompt_ref": "claude-ai/prompts.md#1-intake", "template_ref": null, "is_gate": false},
      {"id": "review", "title": "QA review", "input": "drafts/proposal.md", "output": "qa/review.md",
       "prompt_ref": "claude-ai/prompts.md#4-qa-review", "template_ref": "claude-ai/spec-template.md",
       "is_gate": true}
    ]})");
  EXPECT_EQ(test::json_of(res), expected);
  EXPECT_EQ(test::json_of(res).dump(), expected.dump());  // members in order
}

// ---------------------------------------------------------------------------
// Prompt preview and drafts

TEST_F(SetupApiTest, PromptPreviewRendersWithInputValuesOverlayAndDraft) {
  start_with_acme_project();
  const fs::path project = fs::canonical(world.vault() / "projects" / "globex");
  write_text(project / "notes" / "intake.md", "Intake body from the client.");

  // Without input values the placeholder stays; the prompt is the one a run
  // sends: references, where to write, the stage prompt, the input file.
  auto res = get("/api/projects/globex/prompt");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json body = test::json_of(res);
  EXPECT_EQ(body.dump(),
            Json({{"stage_id", kIntake}, {"rendered", body["rendered"]}, {"original", kIntakePrompt}}).dump());
  const std::string rendered = body["rendered"];
  EXPECT_TRUE(starts_with(rendered, "## Reference files")) << rendered;
  EXPECT_NE(rendered.find(fs::canonical(knowledge_repo()).string() + "/claude-ai/prompts.md"), std::string::npos);
  EXPECT_NE(rendered.find("Write your draft to: " + (project / "notes" / "summary.md").string()), std::string::npos);
  EXPECT_NE(rendered.find(std::string("\n\n") + kIntakePrompt + "\n\n---\n\nIntake body from the client."),
            std::string::npos)
      << rendered;
  EXPECT_EQ(rendered, workflow_for(*state, "globex").render_prompt(*state->knowledge_repo()));

  // Saved input values are substituted; `original` keeps the placeholder.
  ASSERT_EQ(put("/api/projects/globex/stage_inputs/stg::01-intake", {{"values", {{"client_name", "Globex"}}}})->status,
            204);
  body = test::json_of(get("/api/projects/globex/prompt"));
  EXPECT_NE(body["rendered"].get<std::string>().find("Summarise the notes of Globex."), std::string::npos);
  EXPECT_EQ(body["original"], kIntakePrompt);

  // The project's overlay is part of the stage's prompt.
  yaml::Map patch;
  patch.emplace_back(yaml::Value("prompt"), yaml::Value("Overlay for {{inputs.client_name}} only."));
  save_override(project, "v1", kIntake, yaml::Value(patch));
  body = test::json_of(get("/api/projects/globex/prompt"));
  EXPECT_EQ(body["original"], "Overlay for {{inputs.client_name}} only.");
  EXPECT_NE(body["rendered"].get<std::string>().find("Overlay for Globex only."), std::string::npos);

  // A draft for the current stage replaces the rendered prompt whole; one
  // for another stage (or another project) does not count.
  ASSERT_EQ(post("/api/projects/globex/prompt/override", {{"stage_id", "stg::02-review"}, {"draft", "later"}})->status,
            204);
  EXPECT_NE(test::json_of(get("/api/projects/globex/prompt"))["rendered"], "later");
  ASSERT_EQ(post("/api/projects/globex/prompt/override", {{"stage_id", kIntake}, {"draft", "first draft"}})->status, 204);
  ASSERT_EQ(post("/api/projects/globex/prompt/override", {{"stage_id", kIntake}, {"draft", "My own prompt."}})->status,
            204);
  body = test::json_of(get("/api/projects/globex/prompt"));
  EXPECT_EQ(body["stage_id"], kIntake);
  EXPECT_EQ(body["rendered"], "My own prompt.");
  EXPECT_EQ(body["original"], "Overlay for {{inputs.client_name}} only.");
  EXPECT_EQ(state->prompt_drafts().find("globex", kIntake), std::optional<std::string>("My own prompt."));
  EXPECT_EQ(state->prompt_drafts().find("globex", "stg::02-review"), std::optional<std::string>("later"));
  EXPECT_FALSE(state->prompt_drafts().find("other", kIntake));
}

TEST_F(SetupApiTest, PromptPreviewRefusals) {
  start_with_acme_project();
  world.make_project("no-ref", kIntake);
  world.make_project("closed", "closed", "acme@v1");
  world.make_project("elsewhere", "stg::09-gone", "acme@v1");
  const fs::path binary_input = world.make_project("binary", kIntake, "acme@v1");
  write_text(binary_input / "notes" / "intake.md", "\xff\xfe not text");

  struct Case {
    std::string slug;
    int status;
    std::string detail_start;
  };
  const std::vector<Case> cases = {
      {"nope", 404, "Project 'nope' not found"},
      {"a*b", 400, "Invalid project slug: 'a*b'"},
      {".hidden", 400, "Invalid project slug: '.hidden'"},
      {"no-ref", 409, "Could not load workflow for project 'no-ref': "},
      {"closed", 409, "Project phase 'closed' does not match any stage in workflow"},
      {"elsewhere", 409, "Project phase 'stg::09-gone' does not match any stage in workflow"},
      {"binary", 415, ""},
  };
  for (const auto& c : cases) {
    auto [status, detail] = answer(get("/api/projects/" + c.slug + "/prompt"));
    EXPECT_EQ(status, c.status) << c.slug << ": " << detail;
    ASSERT_TRUE(detail.is_string()) << c.slug;
    if (c.status == 415) {
      EXPECT_NE(detail.get<std::string>().find("is not UTF-8 text"), std::string::npos) << detail;
    } else {
      EXPECT_TRUE(starts_with(detail.get<std::string>(), c.detail_start)) << c.slug << ": " << detail;
    }
  }

  // The knowledge repository is checked first, before anything else.
  state->settings().set_knowledge_repo(std::nullopt);
  for (const std::string slug : {"globex", "nope", "a*b"}) {
    EXPECT_EQ(answer(get("/api/projects/" + slug + "/prompt")),
              (std::pair<int, Json>{409, "Knowledge repo not configured"}))
        << slug;
  }
  state->settings().set_config(std::nullopt);
  EXPECT_EQ(answer(get("/api/projects/globex/prompt")), (std::pair<int, Json>{409, "Knowledge repo not configured"}));
  state->settings().set_knowledge_repo(knowledge_repo());
  EXPECT_EQ(answer(get("/api/projects/globex/prompt")), (std::pair<int, Json>{409, "Onboarding not complete"}));
}

TEST_F(SetupApiTest, PromptDraftRefusals) {
  start_with_acme_project();
  expect_422(*server, "POST", "/api/projects/globex/prompt/override",
             {
                 {"empty object", "{}", {{{"body", "stage_id"}, "missing"}, {{"body", "draft"}, "missing"}}},
                 {"empty texts",
                  R"({"stage_id": "", "draft": ""})",
                  {{{"body", "stage_id"}, "string_too_short"}, {{"body", "draft"}, "string_too_short"}}},
                 {"wrong types",
                  R"({"stage_id": 1, "draft": null})",
                  {{{"body", "stage_id"}, "string_type"}, {{"body", "draft"}, "string_type"}}},
                 {"not an object", "[]", {{{"body"}, "model_attributes_type"}}},
             });
  // Validation comes before the project is looked up.
  expect_422(*server, "POST", "/api/projects/nope/prompt/override",
             {{"missing draft", R"({"stage_id": "x"})", {{{"body", "draft"}, "missing"}}}});

  const Json ok = {{"stage_id", kIntake}, {"draft", "d"}};
  EXPECT_EQ(answer(post("/api/projects/nope/prompt/override", ok)),
            (std::pair<int, Json>{404, "Project 'nope' not found"}));
  EXPECT_EQ(answer(post("/api/projects/.x/prompt/override", ok)),
            (std::pair<int, Json>{400, "Invalid project slug: '.x'"}));
  EXPECT_FALSE(state->prompt_drafts().find("nope", kIntake));
  // The stage id is not checked against the workflow.
  EXPECT_EQ(answer(post("/api/projects/globex/prompt/override", {{"stage_id", "stg::99-none"}, {"draft", "x"}})).first,
            204);
  state->settings().set_config(std::nullopt);
  EXPECT_EQ(answer(post("/api/projects/globex/prompt/override", ok)),
            (std::pair<int, Json>{409, "Onboarding not complete"}));
}

// ---------------------------------------------------------------------------
// Stage inputs

TEST_F(SetupApiTest, StageInputsReplaceOneStageWholeAndKeepTheOthers) {
  world.configure();
  const fs::path project = world.make_project("globex");
  start();
  const std::string s1 = "/api/projects/globex/stage_inputs/s1";

  EXPECT_EQ(test::json_of(get(s1)), Json::object());

  ASSERT_EQ(put(s1, {{"values", {{"a", "1"}, {"b", "two words"}}}})->status, 204);
  ASSERT_EQ(put("/api/projects/globex/stage_inputs/stg::02-review", {{"values", {{"c", "x: y"}}}})->status, 204);
  EXPECT_EQ(test::json_of(get(s1)), Json({{"a", "1"}, {"b", "two words"}}));

  // A later save of s1 drops the keys it leaves out; s2 is untouched.
  ASSERT_EQ(put(s1, {{"values", {{"a", "only"}}}})->status, 204);
  EXPECT_EQ(test::json_of(get(s1)), Json({{"a", "only"}}));
  EXPECT_EQ(test::json_of(get("/api/projects/globex/stage_inputs/stg::02-review")), Json({{"c", "x: y"}}));
  EXPECT_EQ(test::json_of(get("/api/projects/globex/stage_inputs/s9")), Json::object());

  // Stored in index.md (surviving restarts), the rest of the index kept.
  const ProjectMeta meta = read_project(project);
  EXPECT_EQ(meta.client, "Client globex");
  EXPECT_EQ(meta.stage_inputs,
            (std::map<std::string, std::map<std::string, std::string>>{{"s1", {{"a", "only"}}},
                                                                       {"stg::02-review", {{"c", "x: y"}}}}));

  // A body without `values` empties the stage; a text that reads like a
  // number stays text.
  ASSERT_EQ(put(s1, Json::object())->status, 204);
  EXPECT_EQ(test::json_of(get(s1)), Json::object());
  ASSERT_EQ(put(s1, {{"values", {{"n", "007"}, {"t", "true"}}}})->status, 204);
  EXPECT_EQ(test::json_of(get(s1)), Json({{"n", "007"}, {"t", "true"}}));
}

TEST_F(SetupApiTest, StageInputsRefusals) {
  world.configure();
  world.make_project("globex");
  start();

  // Stage ids that are not one path segment, as sent on the wire.
  for (const std::string bad : {"a%2Fb", "a%5Cb", "%2e%2e", "%2E", "..%2F"}) {
    const std::string path = "/api/projects/globex/stage_inputs/" + bad;
    EXPECT_EQ(answer(put(path, {{"values", Json::object()}})), (std::pair<int, Json>{400, "Invalid stage id"})) << bad;
    EXPECT_EQ(answer(get(path)), (std::pair<int, Json>{400, "Invalid stage id"})) << bad;
  }
  for (const std::string bad : {".", ".."}) {
    const std::string request = "GET /api/projects/globex/stage_inputs/" + bad +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string reply = test::raw_exchange(server->port(), request);
    EXPECT_TRUE(starts_with(reply, "HTTP/1.1 400")) << bad << ": " << reply;
    EXPECT_NE(reply.find("{\"detail\":\"Invalid stage id\"}"), std::string::npos) << reply;
  }

  // Project refusals come first, for both methods.
  struct Case {
    std::string slug;
    std::pair<int, Json> expected;
  };
  const std::vector<Case> cases = {
      {"nope", {404, "Project 'nope' not found"}},
      {"a*b", {400, "Invalid project slug: 'a*b'"}},
      {".hidden", {400, "Invalid project slug: '.hidden'"}},
  };
  for (const auto& c : cases) {
    const std::string path = "/api/projects/" + c.slug + "/stage_inputs/a%2Fb";
    EXPECT_EQ(answer(put(path, {{"values", Json::object()}})), c.expected) << c.slug;
    EXPECT_EQ(answer(get(path)), c.expected) << c.slug;
  }

  expect_422(*server, "PUT", "/api/projects/globex/stage_inputs/s1",
             {
                 {"values not an object", R"({"values": ["a"]})", {{{"body", "values"}, "dict_type"}}},
                 {"values null", R"({"values": null})", {{{"body", "values"}, "dict_type"}}},
                 {"values not all text",
                  R"({"values": {"a": "ok", "b": 1, "c": null}})",
                  {{{"body", "values", "b"}, "string_type"}, {{"body", "values", "c"}, "string_type"}}},
                 {"not an object", "\"values\"", {{{"body"}, "model_attributes_type"}}},
             });
  auto empty = server->send("PUT", "/api/projects/globex/stage_inputs/s1", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 422);
  // Nothing refused was written.
  EXPECT_TRUE(read_project(world.vault() / "projects" / "globex").stage_inputs.empty());

  state->settings().set_config(std::nullopt);
  EXPECT_EQ(answer(get("/api/projects/globex/stage_inputs/s1")),
            (std::pair<int, Json>{409, "Onboarding not complete"}));
  EXPECT_EQ(answer(put("/api/projects/globex/stage_inputs/s1", Json::object())),
            (std::pair<int, Json>{409, "Onboarding not complete"}));
}

// ---------------------------------------------------------------------------
// Onboarding status

// A stand-in `claude` that answers "--version" and a stand-in `git` that
// answers "config --get user.name". Each marks that it has started and
// waits (up to 4 s, inside the 5 s probe limit) for the other to start too;
// alone it fails. Both checks pass only when they run at the same time.
void install_rendezvous_stand_ins(const fs::path& bin, const fs::path& marks) {
  fs::create_directories(marks);
  const auto script = [&](const std::string& me, const std::string& other, const std::string& expected_args,
                          const std::string& output) {
    return "#!/bin/sh\n"
           "if [ \"$*\" != '" +
           expected_args + "' ]; then echo \"unexpected: $*\" >&2; exit 64; fi\n: > '" + (marks / me).string() +
           "'\ni=0\nwhile [ ! -e '" + (marks / other).string() +
           "' ]; do\n  i=$((i+1))\n  if [ $i -gt 80 ]; then echo 'alone' >&2; exit 1; fi\n  /bin/sleep 0.05\ndone\n"
           "echo '" +
           output + "'\n";
  };
  write_text(bin / "claude", script("claude", "git", "--version", "2.1.0 (Claude Code)"));
  write_text(bin / "git", script("git", "claude", "config --get user.name", "Grace Hopper"));
  make_executable(bin / "claude");
  make_executable(bin / "git");
}

TEST_F(SetupApiTest, StatusBeforeOnboardingReportsEveryCheckInOrder) {
  start();
  auto res = get("/api/onboarding/status");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json body = test::json_of(res);
  EXPECT_EQ(body["configured"], false);
  EXPECT_TRUE(body["saved"].is_null());
  std::vector<std::string> keys, names;
  for (const auto& [key, check] : body["checks"].items()) {
    keys.push_back(key);
    names.push_back(check["name"]);
    std::vector<std::string> members;
    for (const auto& [member, value] : check.items()) members.push_back(member);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "ok", "resolved_value", "error", "recovery_hint"})) << key;
    EXPECT_EQ(check["ok"], false) << key;  // nothing is set up in this world
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "vault", "display_name", "obsidian", "knowledge_repo"}));
  EXPECT_EQ(names, (std::vector<std::string>{"claude binary", "nalto-vault", "display name", "Obsidian vault",
                                             "knowledge repo"}));
  EXPECT_EQ(body["checks"]["vault"]["error"], "Vault path not set");
  EXPECT_EQ(body["checks"]["obsidian"]["error"], "Vault root not configured yet");
  EXPECT_TRUE(body["checks"]["knowledge_repo"]["resolved_value"].is_null());
  EXPECT_FALSE(fs::exists(world.config_path()));  // the status writes no settings
}

TEST_F(SetupApiTest, StatusRunsChecksTogetherHealsAStaleClaudePathAndSuggestsAClone) {
  // Configured with a CLI that works at start-up and is then removed by an
  // update; a working `claude` is on PATH.
  const fs::path old_cli = world.root() / "old-install" / "claude";
  write_text(old_cli, "#!/bin/sh\necho '2.0.0 (Claude Code)'\n");
  make_executable(old_cli);
  world.configure(world.config(old_cli));
  world.make_project("globex");
  start();
  ASSERT_EQ(state->config()->claude_binary, old_cli);
  fs::remove_all(old_cli.parent_path());
  install_rendezvous_stand_ins(bin, world.root() / "marks");
  // Obsidian has registered the vault's parent folder; a clone sits at a
  // likely place in the home folder.
  write_text(home / ".config" / "obsidian" / "obsidian.json",
             Json({{"vaults", {{"abc", {{"path", world.root().string()}, {"ts", 1}}}}}}).dump());
  VaultFixture::make_knowledge_repo(home / "code" / "quillstone");
  const auto cached = orchestrator_for(*state, "globex");
  ASSERT_EQ(state->orchestrators().size(), 1u);

  auto res = get("/api/onboarding/status");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json body = test::json_of(res);
  const Json& checks = body["checks"];
  EXPECT_EQ(checks["claude"],
            Json({{"name", "claude binary"},
                  {"ok", true},
                  {"resolved_value", (bin / "claude").string() + " (2.1.0 (Claude Code))"},
                  {"error", nullptr},
                  {"recovery_hint", nullptr}}));
  EXPECT_EQ(checks["display_name"]["ok"], true) << checks["display_name"];
  EXPECT_EQ(checks["display_name"]["resolved_value"], "Grace Hopper");
  EXPECT_EQ(checks["vault"]["ok"], true);
  EXPECT_EQ(checks["vault"]["resolved_value"], world.vault().string());
  EXPECT_EQ(checks["obsidian"]["ok"], true) << checks["obsidian"];
  EXPECT_EQ(checks["obsidian"]["resolved_value"], fs::canonical(world.root()).string());
  // The clone is suggested; the check itself stays failed.
  EXPECT_EQ(checks["knowledge_repo"]["ok"], false);
  EXPECT_EQ(checks["knowledge_repo"]["resolved_value"], (home / "code" / "quillstone").string());
  EXPECT_TRUE(checks["knowledge_repo"]["error"].is_string());
  EXPECT_EQ(body["knowledge_repo_suggested"], true);
  EXPECT_EQ(body["vault_projects_missing"], false);

  // Healed: the answer, the state and the file hold the new path, and the
  // orchestrator made with the old one is gone.
  EXPECT_EQ(body["configured"], true);
  EXPECT_EQ(body["saved"], Json({{"claude_binary", (bin / "claude").string()},
                                 {"vault_root", world.vault().string()},
                                 {"display_name", "Ada"},
                                 {"knowledge_repo", nullptr}}));
  EXPECT_EQ(state->config()->claude_binary, bin / "claude");
  EXPECT_EQ(read_config(world.config_path())->claude_binary, bin / "claude");
  EXPECT_EQ(state->orchestrators().size(), 0u);
  EXPECT_NE(orchestrator_for(*state, "globex"), cached);
  EXPECT_EQ(orchestrator_for(*state, "globex")->config().claude_binary, bin / "claude");

  // Once healed, the status writes nothing and keeps the cache.
  const auto stamp = age_config_file();
  EXPECT_EQ(get("/api/onboarding/status")->status, 200);
  EXPECT_EQ(fs::last_write_time(world.config_path()), stamp);
  EXPECT_EQ(state->orchestrators().size(), 1u);
}

TEST_F(SetupApiTest, StatusStillAnswersWhenTheHealedPathCannotBeSaved) {
  const fs::path old_cli = world.root() / "old-install" / "claude";
  write_text(old_cli, "#!/bin/sh\necho '2.0.0'\n");
  make_executable(old_cli);
  world.configure(world.config(old_cli));
  start();
  fs::remove_all(old_cli.parent_path());
  write_text(bin / "claude", "#!/bin/sh\necho '2.1.0'\n");
  make_executable(bin / "claude");
  // The settings file can no longer be replaced: a folder stands in its
  // place.
  fs::remove(world.config_path());
  fs::create_directory(world.config_path());

  auto res = get("/api/onboarding/status");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json body = test::json_of(res);
  EXPECT_EQ(body["checks"]["claude"]["resolved_value"], (bin / "claude").string() + " (2.1.0)");
  // The configuration stays as it was.
  EXPECT_EQ(body["saved"]["claude_binary"], old_cli.string());
  EXPECT_EQ(state->config()->claude_binary, old_cli);
}

TEST_F(SetupApiTest, StatusWithASavedCloneMakesNoSuggestion) {
  VaultFixture::make_knowledge_repo(home / "code" / "quillstone");  // a likely place
  OnboardingConfig config = world.config();
  config.knowledge_repo = world.root() / "not-a-clone";
  world.configure(config);
  start();
  Json check = test::json_of(get("/api/onboarding/status"))["checks"]["knowledge_repo"];
  EXPECT_EQ(check["ok"], false);
  EXPECT_NE(check["resolved_value"], (home / "code" / "quillstone").string());
  EXPECT_EQ(test::json_of(get("/api/onboarding/status"))["knowledge_repo_suggested"], false);
  EXPECT_EQ(test::json_of(get("/api/onboarding/status"))["saved"]["knowledge_repo"],
            (world.root() / "not-a-clone").string());

  // A saved clone that is valid passes.
  VaultFixture::make_knowledge_repo(world.root() / "not-a-clone");
  check = test::json_of(get("/api/onboarding/status"))["checks"]["knowledge_repo"];
  EXPECT_EQ(check["ok"], true) << check;
  EXPECT_EQ(check["resolved_value"], fs::canonical(world.root() / "not-a-clone").string());
}

// The display-name check asks for a git name only while no name has been
// saved: a saved name (not the "Unknown" of a blank one) passes it, and a git
// name, when there is one, is still what the check reports.
TEST_F(SetupApiTest, StatusDisplayNameCheckHonoursTheSavedName) {
  struct Case {
    const char* saved;  // nullptr: not configured
    bool git_name;
    bool ok;
    Json value;
  };
  const std::vector<Case> cases = {
      {nullptr, false, false, nullptr},        {"Unknown", false, false, nullptr},
      {"Ada", false, true, "Ada"},             {"Ada", true, true, "Grace Hopper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.saved ? c.saved : "(none)") + (c.git_name ? " with a git name" : ""));
    fs::remove(world.config_path());
    fs::remove(bin / "git");
    if (c.saved) {
      OnboardingConfig config = world.config();
      config.display_name = c.saved;
      world.configure(config);
    }
    if (c.git_name) {
      write_text(bin / "git", "#!/bin/sh\necho 'Grace Hopper'\n");
      make_executable(bin / "git");
    }
    start();
    const Json check = test::json_of(get("/api/onboarding/status"))["checks"]["display_name"];
    EXPECT_EQ(check["name"], "display name");
    EXPECT_EQ(check["ok"], c.ok) << check;
    EXPECT_EQ(check["resolved_value"], c.value) << check;
    if (c.ok) {
      EXPECT_TRUE(check["error"].is_null() && check["recovery_hint"].is_null()) << check;
    }
  }
}

// A vault folder without projects/ (one the builder made, say) is offered
// the folder: the status says it is missing, and a save that asks for it
// creates it. Without the flag, and for a folder that does not exist, the
// save creates nothing, as before.
TEST_F(SetupApiTest, SaveCreatesTheProjectsFolderOnlyWhenAskedAndOnlyInAnExistingVault) {
  const fs::path bare = world.root() / "bare-vault";
  fs::create_directories(bare / "workflows");
  start();
  Json status = test::json_of(get("/api/onboarding/status"));
  EXPECT_EQ(status["vault_projects_missing"], false);  // nothing saved yet
  const Json body = {{"claude_binary", "/usr/bin/true"}, {"vault_root", bare.string()}, {"display_name", "Ada"}};
  ASSERT_EQ(post("/api/onboarding/save", body)->status, 204);
  EXPECT_FALSE(fs::exists(bare / "projects"));
  status = test::json_of(get("/api/onboarding/status"));
  EXPECT_EQ(status["checks"]["vault"]["ok"], false);
  EXPECT_EQ(status["vault_projects_missing"], true);

  Json create = body;
  create["create_projects_folder"] = true;
  ASSERT_EQ(post("/api/onboarding/save", create)->status, 204);
  EXPECT_TRUE(fs::is_directory(bare / "projects"));
  status = test::json_of(get("/api/onboarding/status"));
  EXPECT_EQ(status["checks"]["vault"]["ok"], true) << status["checks"]["vault"];
  EXPECT_EQ(status["vault_projects_missing"], false);
  // Asking again where the folder exists changes nothing.
  ASSERT_EQ(post("/api/onboarding/save", create)->status, 204);
  EXPECT_TRUE(fs::is_directory(bare / "projects"));

  // A vault path that names no folder: no folder is made, neither the vault
  // nor its projects/, and the status offers nothing.
  const fs::path typo = world.root() / "no-such-vault";
  Json mistyped = create;
  mistyped["vault_root"] = typo.string();
  ASSERT_EQ(post("/api/onboarding/save", mistyped)->status, 204);
  EXPECT_FALSE(fs::exists(typo));
  EXPECT_EQ(test::json_of(get("/api/onboarding/status"))["vault_projects_missing"], false);
  Json wrong = body;
  wrong["create_projects_folder"] = "maybe";
  EXPECT_EQ(faults_of(post("/api/onboarding/save", wrong)), (Faults{{Json::array({"body", "create_projects_folder"}), "bool_type"}}));
}

// ---------------------------------------------------------------------------
// Onboarding save

TEST_F(SetupApiTest, SaveWritesTrimmedSettingsAndFindsTheKnowledgeRepository) {
  VaultFixture::make_knowledge_repo(knowledge_repo());
  start();  // not configured
  ASSERT_FALSE(state->config());

  // Saving neither checks nor heals: a CLI path that does not exist is kept.
  const Json body = {{"claude_binary", "/nowhere/claude"},
                     {"vault_root", world.vault().string()},
                     {"display_name", "  Grace Hopper \t"},
                     {"knowledge_repo", "  " + knowledge_repo().string() + "  "}};
  auto res = post("/api/onboarding/save", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_TRUE(res->body.empty());
  const OnboardingConfig expected{"/nowhere/claude", world.vault(), "Grace Hopper", std::nullopt, knowledge_repo()};
  EXPECT_EQ(state->config(), expected);
  EXPECT_EQ(read_config(world.config_path()), expected);
  EXPECT_EQ(state->knowledge_repo(), fs::canonical(knowledge_repo()));
  EXPECT_EQ(test::json_of(get("/api/onboarding/status"))["configured"], true);

  // Blank or null texts fall back: "Unknown", no knowledge repository (and
  // none is found, as the vault has no clone either).
  for (const Json& repo : {Json("   "), Json(nullptr)}) {
    auto again = post("/api/onboarding/save", {{"claude_binary", "/nowhere/claude"},
                                               {"vault_root", world.vault().string()},
                                               {"display_name", " \n "},
                                               {"knowledge_repo", repo}});
    ASSERT_EQ(again->status, 204);
    EXPECT_EQ(state->config()->display_name, "Unknown") << repo;
    EXPECT_FALSE(state->config()->knowledge_repo) << repo;
    EXPECT_FALSE(state->knowledge_repo()) << repo;
    const Json file = Json::parse(read_text(world.config_path()));
    EXPECT_EQ(file.dump(), Json({{"claude_binary", "/nowhere/claude"},
                                 {"vault_root", world.vault().string()},
                                 {"display_name", "Unknown"}})
                               .dump());
  }
}

TEST_F(SetupApiTest, SaveWritesNothingWhenUnchangedAndKeepsTheModel) {
  world.configure();
  world.make_project("globex");
  start();
  ASSERT_EQ(put("/api/settings", {{"model", "opus"}})->status, 204);
  const auto cached = orchestrator_for(*state, "globex");

  // The saved values again (a path spelled with a trailing separator is the
  // same path): nothing is written, the cache stays.
  const auto stamp = age_config_file();
  const std::string before = read_text(world.config_path());
  const Json same = {{"claude_binary", "/usr/bin/true"},
                     {"vault_root", world.vault().string() + "/"},
                     {"display_name", "Ada "},
                     {"knowledge_repo", nullptr}};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(post("/api/onboarding/save", same)->status, 204);
  EXPECT_EQ(fs::last_write_time(world.config_path()), stamp);
  EXPECT_EQ(read_text(world.config_path()), before);
  EXPECT_EQ(orchestrator_for(*state, "globex"), cached);

  // A change is written once; the model set in the settings is carried over
  // and the cache is emptied.
  Json renamed = same;
  renamed["display_name"] = "Grace";
  ASSERT_EQ(post("/api/onboarding/save", renamed)->status, 204);
  EXPECT_NE(fs::last_write_time(world.config_path()), stamp);
  const OnboardingConfig expected{"/usr/bin/true", world.vault(), "Grace", "opus", std::nullopt};
  EXPECT_EQ(read_config(world.config_path()), expected);
  EXPECT_EQ(state->config(), expected);
  EXPECT_EQ(state->orchestrators().size(), 0u);
  const auto second = age_config_file();
  ASSERT_EQ(post("/api/onboarding/save", renamed)->status, 204);
  EXPECT_EQ(fs::last_write_time(world.config_path()), second);
}

TEST_F(SetupApiTest, SaveRefusesBodiesThatBreakTheirRules) {
  start();
  expect_422(*server, "POST", "/api/onboarding/save",
             {
                 {"empty object",
                  "{}",
                  {{{"body", "claude_binary"}, "missing"},
                   {{"body", "vault_root"}, "missing"},
                   {{"body", "display_name"}, "missing"}}},
                 {"wrong types",
                  R"({"claude_binary": null, "vault_root": 3, "display_name": ["x"], "knowledge_repo": false})",
                  {{{"body", "claude_binary"}, "string_type"},
                   {{"body", "vault_root"}, "string_type"},
                   {{"body", "display_name"}, "string_type"},
                   {{"body", "knowledge_repo"}, "string_type"}}},
                 {"not an object", "[1]", {{{"body"}, "model_attributes_type"}}},
             });
  auto empty = server->send("POST", "/api/onboarding/save", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 422);
  EXPECT_FALSE(fs::exists(world.config_path()));
  EXPECT_FALSE(state->config());
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(SetupApiTest, SettingsChangeTheModelAndEmptyTheCacheOnlyOnAChange) {
  world.configure();
  world.make_project("globex");
  start();
  EXPECT_EQ(test::json_of(get("/api/settings")), Json({{"model", nullptr}}));
  auto orchestrator = orchestrator_for(*state, "globex");

  struct Step {
    Json body;
    std::optional<std::string> model;  // afterwards
    bool written;
  };
  const std::vector<Step> steps = {
      {{{"model", "  claude-opus-4  "}}, "claude-opus-4", true},
      {{{"model", "claude-opus-4"}}, "claude-opus-4", false},  // the current model
      {{{"model", "sonnet"}}, "sonnet", true},
      {{{"model", "  "}}, std::nullopt, true},  // blank clears
      {{{"model", nullptr}}, std::nullopt, false},
      {Json::object(), std::nullopt, false},
      {{{"model", "haiku"}, {"other", 1}}, "haiku", true},  // unknown members are ignored
      {{{"model", nullptr}}, std::nullopt, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    const auto stamp = age_config_file();
    auto res = put("/api/settings", s.body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 204) << i << ": " << res->body;
    EXPECT_EQ(test::json_of(get("/api/settings")), Json({{"model", s.model ? Json(*s.model) : Json(nullptr)}})) << i;
    EXPECT_EQ(read_config(world.config_path())->model, s.model) << i;
    EXPECT_EQ(fs::last_write_time(world.config_path()) != stamp, s.written) << i;
    // The cache is emptied exactly when the model changed; the next
    // orchestrator carries the new model.
    auto now = orchestrator_for(*state, "globex");
    EXPECT_EQ(now != orchestrator, s.written) << i;
    EXPECT_EQ(now->config().model, s.model) << i;
    orchestrator = now;
  }
  // A cleared model leaves no key in the file.
  EXPECT_FALSE(Json::parse(read_text(world.config_path())).contains("model"));
}

TEST_F(SetupApiTest, SettingsRefusals) {
  start();  // not configured
  EXPECT_EQ(answer(get("/api/settings")), (std::pair<int, Json>{409, "Onboarding not complete"}));
  EXPECT_EQ(answer(put("/api/settings", {{"model", "opus"}})), (std::pair<int, Json>{409, "Onboarding not complete"}));
  // A body that breaks its rules is refused before the configuration is
  // looked at.
  expect_422(*server, "PUT", "/api/settings",
             {
                 {"model not text", R"({"model": 4})", {{{"body", "model"}, "string_type"}}},
                 {"not an object", "\"opus\"", {{{"body"}, "model_attributes_type"}}},
             });
  auto empty = server->send("PUT", "/api/settings", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 422);
  EXPECT_FALSE(fs::exists(world.config_path()));
}

}  // namespace
}  // namespace nalto::op
