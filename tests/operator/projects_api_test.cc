// The project and stage endpoints over real HTTP, with the stand-in CLI and
// the operator executable as the permission relay server.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/fs_util.h"
#include "core/vault.h"
#include "operator/operator_fixture.h"
#include "operator/src/api.h"
#include "operator/src/projects_api.h"
#include "operator/src/run_stream.h"
#include "operator/src/service.h"
#include "projects/overrides.h"
#include "projects/project_store.h"
#include "support/faulty_vault.h"
#include "projects/workflow_refs.h"
#include "workflows/workflow_io.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using nalto::testing::edit_in_place;
using nalto::testing::read_text;
using nalto::testing::ScopedEnv;
using nalto::testing::write_text;
using testing::eventually;
using testing::frame_event;
using testing::install_fake_claude;
using testing::intake_workflow;
using testing::OperatorWorld;
using testing::publish_workflow;
using testing::StreamClient;

std::vector<std::string> event_types(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(frame_event(f)["type"]);
  return out;
}

// A configured vault with the knowledge repository and the `intake`
// workflow published as v1, served on a loopback port.
class ProjectsApiTest : public ::testing::Test {
 protected:
  // `steps` scripts the stand-in CLI (see install_fake_claude). With
  // `onboarded`, the settings file is written before the service starts;
  // otherwise the test saves them through the onboarding endpoint.
  void start(const std::optional<Json>& steps = std::nullopt, bool with_tool = true, bool onboarded = true) {
    record_ = world_.root() / "claude-runs.jsonl";
    claude_ = install_fake_claude(world_.root() / "fake", steps, record_);
    if (onboarded) world_.configure(world_.config(claude_));
    world_.add_knowledge_repo();
    publish_workflow(world_.vault(), intake_workflow(with_tool));
    state_ = std::make_shared<AppState>(world_.options());
    server_ = std::make_unique<test::TestServer>(create_app(state_));
    api_url_ = std::make_unique<ScopedEnv>("WORKFLOW_OPERATOR_API_URL",
                                           ("http://127.0.0.1:" + std::to_string(server_->port())).c_str());
  }
  int port() const { return server_->port(); }
  fs::path project(const std::string& slug) const { return world_.vault() / "projects" / slug; }

  // POST with a JSON body; the status and the parsed answer (null when none).
  std::pair<int, Json> post(const std::string& path, const Json& body) {
    auto res = server_->post_json(path, body);
    EXPECT_TRUE(res) << path;
    if (!res) return {0, nullptr};
    return {res->status, res->body.empty() ? Json(nullptr) : Json::parse(res->body, nullptr, false)};
  }
  std::pair<int, Json> get(const std::string& path) {
    auto res = server_->get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return {0, nullptr};
    return {res->status, res->body.empty() ? Json(nullptr) : Json::parse(res->body, nullptr, false)};
  }
  // GET /api/projects, its items by slug.
  std::map<std::string, Json> projects_by_slug() {
    auto [status, items] = get("/api/projects");
    EXPECT_EQ(status, 200) << items;
    std::map<std::string, Json> by_slug;
    for (const auto& item : items) by_slug[item["slug"]] = item;
    return by_slug;
  }
  // The prompts (`-p`) of the stand-in's runs so far, in order.
  std::vector<std::string> prompts_sent() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(record_, ec)) return out;
    std::istringstream lines(read_text(record_));
    for (std::string line; std::getline(lines, line);) {
      const Json rec = Json::parse(line);
      if (rec["event"] != "start") continue;
      const auto& argv = rec["argv"];
      for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-p") out.push_back(argv[i + 1]);
      }
    }
    return out;
  }

  OperatorWorld world_;
  fs::path record_;
  fs::path claude_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestServer> server_;
  std::unique_ptr<ScopedEnv> api_url_;
};

// A project taken through its stages: created on v1, run with a listener
// attaching midway and a tool request relayed by the real relay server,
// approved up to the gate, blocked there, overridden, reverted, and a chat
// reply on the stage it went back to.
TEST_F(ProjectsApiTest, ProjectDrivenThroughItsStagesEndToEnd) {
  start(std::nullopt, /*with_tool=*/true, /*onboarded=*/false);
  EXPECT_EQ(get("/api/projects").first, 409);
  EXPECT_EQ(post("/api/onboarding/save", {{"claude_binary", claude_.string()},
                                          {"vault_root", world_.vault().string()},
                                          {"display_name", "Ada"}})
                .first,
            204);
  auto [status, created] = post("/api/projects", {{"slug", "acme"}, {"client", "Acme Corp"}, {"workflow_ref", "intake@v1"}});
  ASSERT_EQ(status, 201) << created;
  EXPECT_EQ(created, Json::parse(R"({"slug": "acme", "client": "Acme Corp", "phase": "stg::01-intake",
      "phase_entered": ")" + format_date(today_local()) + R"(", "open_gaps": 0, "open_cycles": 0,
      "last_event": null, "spec_link": null, "bit_us_tags": [], "workflow_ref": "intake@v1", "stage_inputs": {}})"));

  auto [list_status, list] = get("/api/projects");
  ASSERT_EQ(list_status, 200);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["slug"], "acme");
  ASSERT_EQ(list[0]["stages"].size(), 3u);
  EXPECT_EQ(list[0]["stages"][0], Json::parse(R"({"id": "stg::01-intake", "name": "Intake", "goal": "Goal of Intake",
      "operator_inputs": [{"id": "oi::01-intake::client_name", "key": "client_name", "label": "Client name",
        "type": "short_text", "required": true, "options": []}],
      "artifact_inputs": [], "artifact_outputs": ["intake.md"], "gate": false})"));

  // The run: the stand-in asks to use Bash, which waits for the user.
  StreamClient permissions(port(), "GET", "/api/permissions/stream");
  ASSERT_EQ(permissions.wait_status(), 200);
  ASSERT_TRUE(eventually([&] { return state_->permissions()->stream_count() == 1; }));
  StreamClient first(port(), "POST", "/api/projects/acme/stage/run", R"({"feedback": null})");
  ASSERT_EQ(first.wait_status(), 200);
  EXPECT_EQ(first.content_type(), "text/event-stream");
  ASSERT_TRUE(permissions.wait_frames(1, 30s));
  const Json prompt = frame_event(permissions.frames()[0]);
  EXPECT_EQ(prompt["tool"], "Bash");
  EXPECT_EQ(prompt["tool_input"], Json({{"command", "ls"}}));

  // A second listener attaches while the run waits, gets the replay, then
  // the rest live.
  const size_t before = first.frames().size();
  StreamClient second(port(), "GET", "/api/projects/acme/stage/stream");
  ASSERT_EQ(second.wait_status(), 200);
  EXPECT_EQ(second.header(kRunClosedHeader), "");  // still running
  ASSERT_TRUE(second.wait_frames(before));
  auto [respond_status, _] = post("/api/permissions/respond", {{"prompt_id", prompt["prompt_id"]}, {"decision", "allow-once"}});
  EXPECT_EQ(respond_status, 204);
  ASSERT_TRUE(first.wait_finished(30s));
  ASSERT_TRUE(second.wait_finished(30s));
  const auto run_frames = first.frames();
  EXPECT_EQ(second.frames(), run_frames);
  const auto types = event_types(run_frames);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "turn_complete");
  EXPECT_NE(std::find(types.begin(), types.end(), "tool_result"), types.end());
  EXPECT_TRUE(fs::is_regular_file(project("acme") / "intake.md"));
  // The rendered prompt went out: the reference preamble, where to write,
  // the stage prompt.
  ASSERT_EQ(prompts_sent().size(), 1u);
  EXPECT_NE(prompts_sent()[0].find("Write your draft to: " + (project("acme") / "intake.md").string()),
            std::string::npos);

  // Approve: on to the gate, where the review file is missing.
  EXPECT_EQ(post("/api/projects/acme/approve", {{"summary", "Intake done"}}),
            std::make_pair(200, Json({{"advanced_to", "stg::02-review"}})));
  EXPECT_EQ(state_->runs().latest("acme"), nullptr);
  EXPECT_EQ(get("/api/projects/acme/stage/stream").first, 204);
  const std::string index_at_gate = read_text(project("acme") / "index.md");
  EXPECT_EQ(post("/api/projects/acme/approve", {{"summary", "Looks fine"}}),
            std::make_pair(409, Json::parse(R"({"error": "gate_blocked", "stage_id": "stg::02-review",
                "verdict": "blocked", "token": null, "reasoning_excerpt": null, "actions": ["rerun", "override"]})")));
  EXPECT_EQ(read_text(project("acme") / "index.md"), index_at_gate);

  EXPECT_EQ(post("/api/projects/acme/approve/override", {{"summary", "Ship it"}, {"override_reason", "Client call"}}),
            std::make_pair(200, Json({{"advanced_to", "stg::03-draft"}})));
  EXPECT_NE(read_text(project("acme") / "events.md").find("OVERRIDE-GATE: Ship it \u2014 reason: Client call"),
            std::string::npos);

  auto [detail_status, detail] = get("/api/projects/acme");
  ASSERT_EQ(detail_status, 200);
  EXPECT_EQ(detail["current_stage_id"], "stg::03-draft");
  EXPECT_EQ(detail["workflow_name"], "Client intake");
  std::vector<std::string> states;
  for (const auto& s : detail["workflow_stages"]) states.push_back(s["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"done", "done", "current"}));

  // Back to the intake, and a chat reply there: its transcript follows the
  // run's in the intake's history.
  EXPECT_EQ(post("/api/projects/acme/revert", {{"stage_id", "stg::01-intake"}, {"reason", "Redo the call notes"}}),
            std::make_pair(200, Json({{"reverted_to", "stg::01-intake"}})));
  EXPECT_TRUE(fs::is_regular_file(project("acme") / "intake.md"));  // later outputs stay
  StreamClient chat(port(), "POST", "/api/projects/acme/chat/reply", R"({"message": "Add the budget."})");
  ASSERT_TRUE(chat.wait_finished(30s));
  EXPECT_EQ(event_types(chat.frames()).back(), "turn_complete");
  ASSERT_EQ(prompts_sent().size(), 2u);
  EXPECT_EQ(prompts_sent()[1], "Add the budget.");

  auto [history_status, history] = get("/api/projects/acme/history/stg::01-intake");
  ASSERT_EQ(history_status, 200);
  Json expected = Json::array();
  for (const auto& f : run_frames) expected.push_back(frame_event(f));
  for (const auto& f : chat.frames()) expected.push_back(frame_event(f));
  EXPECT_EQ(history, expected);
  EXPECT_EQ(get("/api/projects/acme/history/stg::02-review"), std::make_pair(200, Json::array()));
}

// Twenty stage runs asked for at once: one is admitted, the others refused
// while it streams; once it has closed, the next is admitted.
TEST_F(ProjectsApiTest, OneRunPerProjectUnderContention) {
  const fs::path gate = world_.root() / "end-run";
  start(Json::array({{{"init", nullptr}},
                     {{"text", "working"}},
                     {{"wait_for_file", gate.string()}, {"timeout", 60}},
                     {{"result", Json::object()}}}));
  world_.make_project("acme", "stg::01-intake", "intake@v1");

  std::atomic<int> admitted = 0, refused = 0, other = 0;
  std::vector<std::unique_ptr<StreamClient>> runs;
  for (int i = 0; i < 20; ++i) {
    runs.push_back(std::make_unique<StreamClient>(port(), "POST", "/api/projects/acme/stage/run", "{}"));
  }
  std::string refusal;
  for (auto& r : runs) {
    const int status = r->wait_status(30s);
    if (status == 200) {
      ++admitted;
    } else if (status == 409) {
      ++refused;
      ASSERT_TRUE(r->wait_finished());
      refusal = r->body();
    } else {
      ++other;
    }
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(refused, 19);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Json::parse(refusal),
            Json({{"detail", "A stage run or chat reply is already in flight for this project"}}));
  // A chat reply shares the slot.
  EXPECT_EQ(post("/api/projects/acme/chat/reply", {{"message", "hi"}}).first, 409);
  // So does deletion: the run would recreate the folder at its close.
  EXPECT_EQ(server_->del("/api/projects/acme")->status, 409);

  write_text(gate, "");
  for (auto& r : runs) ASSERT_TRUE(r->wait_finished(30s));
  StreamClient next(port(), "POST", "/api/projects/acme/stage/run", "{}");
  EXPECT_EQ(next.wait_status(), 200);
  ASSERT_TRUE(next.wait_finished(30s));
  EXPECT_EQ(prompts_sent().size(), 2u);
}

TEST_F(ProjectsApiTest, CreateRefusalsWriteNothing) {
  start();
  world_.make_project("taken", "stg::01-intake", "intake@v1");
  Workflow empty;
  empty.id = "empty";
  empty.name = "Empty";
  empty.updated = DateTime{Date{2025, 1, 3}, 9, 0, 0, 0, std::nullopt};
  save_workflow(world_.vault(), empty);
  const std::string taken_index = read_text(project("taken") / "index.md");

  struct Case {
    Json body;
    int status;
    std::string detail;  // the text of `detail`, or of its first fault's msg for 422
  };
  const std::vector<Case> cases = {
      {{{"slug", "x"}, {"client", "X"}, {"workflow_ref", "builder:intake"}},
       422,
       "Value error, Legacy workflow_ref 'builder:intake' not allowed for new projects; use '<id>@vN' or "
       "'<id>@draft'"},
      {{{"slug", "x"}, {"client", "X"}, {"workflow_ref", "intake@v9"}}, 400, ""},
      {{{"slug", "taken"}, {"client", "X"}, {"workflow_ref", "intake@v1"}}, 409, "Slug 'taken' already in use"},
      {{{"slug", ".x"}, {"client", "X"}, {"workflow_ref", "intake@v1"}}, 400, "Invalid project slug: '.x'"},
      // Names the list would take for a sync tool's conflicting copy, and never show.
      {{{"slug", "release.orig"}, {"client", "X"}, {"workflow_ref", "intake@v1"}},
       400,
       "Invalid project slug: 'release.orig' is how sync tools name a conflicting copy. Choose another slug."},
      {{{"slug", "q3_conflict-20261217-101500"}, {"client", "X"}, {"workflow_ref", "intake@v1"}}, 400, ""},
      {{{"slug", "acme.sync-conflict-20261217-101500-ABCDEFG"}, {"client", "X"}, {"workflow_ref", "intake@v1"}},
       400,
       ""},
      {{{"slug", "a b"}, {"client", "X"}, {"workflow_ref", "intake@v1"}}, 422, ""},
      {{{"slug", "x"}, {"client", ""}, {"workflow_ref", "intake@v1"}}, 422, ""},
      {{{"slug", "x"}, {"workflow_ref", "intake@v1"}}, 422, ""},
      {{{"slug", "x"}, {"client", "X"}, {"workflow_ref", "no ref"}}, 422, ""},
      {{{"slug", "x"}, {"client", "X"}},
       409,
       "No workflow available: configure a playbook or author a builder workflow before creating a project."},
      {{{"slug", "x"}, {"client", "X"}, {"workflow_ref", "empty@draft"}},
       409,
       "Workflow 'empty' has no stages: add a stage before creating a project on it."},
  };
  for (const auto& c : cases) {
    auto [status, answer] = post("/api/projects", c.body);
    EXPECT_EQ(status, c.status) << c.body << " -> " << answer;
    if (c.status == 422) {
      ASSERT_TRUE(answer["detail"].is_array()) << answer;
      if (!c.detail.empty()) {
        EXPECT_EQ(answer["detail"][0]["msg"], c.detail) << answer;
      }
    } else if (!c.detail.empty()) {
      EXPECT_EQ(answer, Json({{"detail", c.detail}}));
    } else {
      EXPECT_TRUE(answer["detail"].is_string()) << answer;
    }
  }
  EXPECT_FALSE(fs::exists(project("x")));
  EXPECT_FALSE(fs::exists(project(".x")));
  EXPECT_EQ(read_text(project("taken") / "index.md"), taken_index);
}

// Without a reference, a project follows the loaded playbook: its central
// workflow is ingested and published when the vault lacks it, and the new
// project pins the latest version.
TEST_F(ProjectsApiTest, CreateWithoutReferenceUsesThePlaybooksWorkflow) {
  world_.configure();
  world_.add_knowledge_repo();
  nalto::testing::write_text(world_.skills_root() / "playbook-client-proposal" / "SKILL.md",
                             std::string(nalto::testing::kClientProposalSkill));
  state_ = std::make_shared<AppState>(world_.options());
  server_ = std::make_unique<test::TestServer>(create_app(state_));
  ASSERT_TRUE(state_->playbook());

  auto [status, created] = post("/api/projects", {{"slug", "acme"}, {"client", "Acme"}});
  ASSERT_EQ(status, 201) << created;
  EXPECT_EQ(created["workflow_ref"], "client-proposal@v1");
  EXPECT_TRUE(fs::is_directory(world_.vault() / "workflows" / "client-proposal" / "versions" / "v1"));
  // A second project reuses the workflow, now at its latest version.
  publish_workflow(world_.vault(), [&] {
    Workflow wf = load_workflow(world_.vault() / "workflows" / "client-proposal");
    wf.stages[0].prompt += " Second edition.";
    return wf;
  }());
  auto [status2, second] = post("/api/projects", {{"slug", "beta"}, {"client", "Beta"}});
  ASSERT_EQ(status2, 201) << second;
  EXPECT_EQ(second["workflow_ref"], "client-proposal@v2");
  EXPECT_EQ(second["phase"], created["phase"]);
}

// The list shows every project, with null stages where the workflow cannot
// be loaded, and never migrates.
TEST_F(ProjectsApiTest, ListKeepsProjectsWhoseWorkflowCannotLoad) {
  start();
  world_.make_project("good", "stg::01-intake", "intake@v1");
  world_.make_project("legacy", "stg::01-intake", "builder:intake");
  world_.make_project("gone", "stg::01-intake", "missing@v1");
  const std::string legacy_index = read_text(project("legacy") / "index.md");
  auto [status, list] = get("/api/projects");
  ASSERT_EQ(status, 200);
  std::map<std::string, Json> by_slug;
  for (const auto& item : list) by_slug[item["slug"]] = item;
  ASSERT_EQ(by_slug.size(), 3u);
  EXPECT_EQ(by_slug["good"]["stages"].size(), 3u);
  EXPECT_TRUE(by_slug["legacy"]["stages"].is_null());
  EXPECT_TRUE(by_slug["gone"]["stages"].is_null());
  EXPECT_EQ(read_text(project("legacy") / "index.md"), legacy_index);
  EXPECT_EQ(get("/api/projects/gone").first, 409);
}

// An overlay written for another version than the project's pin is never
// applied: everything that needs the project's workflow answers 409 with the
// overlay's own message (not a server fault), the list still shows the
// project without stages, and re-binding the overlay by an upgrade to the
// pinned version opens the project again with the patch applied.
TEST_F(ProjectsApiTest, OverlayBoundToAnotherVersionRefusesTheProjectUntilReBound) {
  start();
  world_.make_project("bound", "stg::01-intake", "intake@v1");
  const fs::path overlay = project("bound") / kOverrideFilename;
  write_text(overlay, "---\noverride_version: v2\nstages:\n  stg::01-intake:\n    goal: Patched goal\n---\n");
  const std::string message = "Could not load workflow for project 'bound': " + overlay.string() +
                              ": override_version='v2' != pinned_version='v1'";
  for (const char* route : {"/api/projects/bound", "/api/projects/bound/prompt"}) {
    EXPECT_EQ(get(route), (std::pair<int, Json>{409, {{"detail", message}}})) << route;
  }
  auto [status, list] = get("/api/projects");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["stages"].is_null());

  EXPECT_EQ(post("/api/projects/bound/workflow/upgrade", {{"to", "v1"}}).first, 200);
  auto [opened, body] = get("/api/projects/bound");
  ASSERT_EQ(opened, 200) << body;
  EXPECT_EQ(body["workflow_stages"][0]["stage"]["goal"], "Patched goal");
}

// Each item is the project's object followed by the stages of its own
// effective workflow (an overlay changes its project only), and every list
// reads the vault afresh: a draft another program edits shows at once.
TEST_F(ProjectsApiTest, ListItemsCarryEachProjectsEffectiveStagesReadAfresh) {
  start();
  world_.make_project("plain", "stg::01-intake", "intake@v1");
  world_.make_project("patched", "stg::01-intake", "intake@v1");
  world_.make_project("drafted", "stg::01-intake", "intake@draft");
  yaml::Map patch;
  patch.emplace_back("goal", "Patched goal");
  save_override(project("patched"), "v1", "stg::01-intake", yaml::Value(std::move(patch)));

  const auto expected_item = [&](const std::string& slug) {
    Json item = detail::project_to_json(read_project(project(slug)));
    Json stages = Json::array();
    for (const auto& stage : load_for_project(project(slug), world_.vault()).stages) {
      stages.push_back(detail::stage_to_json(stage));
    }
    item["stages"] = stages;
    return item;
  };

  auto items = projects_by_slug();
  ASSERT_EQ(items.size(), 3u);
  for (const auto& [slug, item] : items) EXPECT_EQ(item, expected_item(slug)) << slug;
  EXPECT_EQ(items["patched"]["stages"][0]["goal"], "Patched goal");
  EXPECT_NE(items["plain"]["stages"][0]["goal"], "Patched goal");

  Workflow draft = load_workflow(world_.vault() / "workflows" / "intake");
  draft.stages[0].name = "Renamed elsewhere";
  save_workflow(world_.vault(), draft);
  items = projects_by_slug();
  EXPECT_EQ(items["drafted"]["stages"][0]["name"], "Renamed elsewhere");
  EXPECT_EQ(items["drafted"], expected_item("drafted"));
  EXPECT_NE(items["plain"]["stages"][0]["name"], "Renamed elsewhere");
}

// The summary of a full list item, as the home screen's table needs it:
// derived here from the full list, which the summary must agree with.
Json summary_of(const Json& item) {
  Json out = Json::object();
  for (const char* key : {"slug", "client", "phase", "phase_entered", "last_event", "workflow_ref"}) out[key] = item[key];
  out["stage_name"] = nullptr;
  out["stage_number"] = nullptr;
  out["stage_count"] = nullptr;
  if (item["stages"].is_null()) return out;
  out["stage_count"] = item["stages"].size();
  for (size_t i = 0; i < item["stages"].size(); ++i) {
    if (item["stages"][i]["id"] != item["phase"]) continue;
    out["stage_name"] = item["stages"][i]["name"];
    out["stage_number"] = i + 1;
  }
  return out;
}

// `?view=summary` lists the same projects in the same order as the full
// list, each with what the home screen shows instead of every stage: the
// current stage's name and place, with the project's overlay applied, and
// nulls where the workflow cannot be loaded or the phase is no stage.
TEST_F(ProjectsApiTest, SummaryListAgreesWithTheFullListItemByItem) {
  start();
  world_.make_project("second", "stg::02-review", "intake@v1");
  world_.make_project("patched", "stg::01-intake", "intake@v1");
  world_.make_project("closed", "closed", "intake@v1");
  world_.make_project("lost", "stg::09-nowhere", "intake@v1");
  world_.make_project("gone", "stg::01-intake", "missing@v1");
  world_.make_project("legacy", "stg::01-intake", "builder:intake");
  yaml::Map patch;
  patch.emplace_back("name", "Kick-off \"call\"");
  save_override(project("patched"), "v1", "stg::01-intake", yaml::Value(std::move(patch)));

  auto [full_status, full] = get("/api/projects");
  auto [status, summary] = get("/api/projects?view=summary");
  ASSERT_EQ(full_status, 200);
  ASSERT_EQ(status, 200) << summary;
  ASSERT_EQ(summary.size(), 6u);
  ASSERT_EQ(summary.size(), full.size());
  for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(summary[i], summary_of(full[i])) << full[i]["slug"];

  std::map<std::string, Json> by_slug;
  for (const auto& item : summary) by_slug[item["slug"]] = item;
  EXPECT_EQ(by_slug["second"]["stage_name"], "Review");
  EXPECT_EQ(by_slug["second"]["stage_number"], 2);
  EXPECT_EQ(by_slug["second"]["stage_count"], 3);
  EXPECT_EQ(by_slug["patched"]["stage_name"], "Kick-off \"call\"");
  EXPECT_TRUE(by_slug["closed"]["stage_name"].is_null());
  EXPECT_EQ(by_slug["closed"]["stage_count"], 3);
  EXPECT_TRUE(by_slug["lost"]["stage_number"].is_null());
  for (const char* slug : {"gone", "legacy"}) EXPECT_TRUE(by_slug[slug]["stage_count"].is_null()) << slug;

  EXPECT_EQ(get("/api/projects?view=everything"),
            (std::pair<int, Json>{400, {{"detail", "Unknown view 'everything': use 'summary', or leave it out for the full list"}}}));
  EXPECT_EQ(get("/api/projects?view=full").second, full);
}

// Both forms of the list carry a validator: asked again with it, the list
// answers 304 without a body while nothing changed, and in full after a
// project changed. The full and the summary forms never share one.
TEST_F(ProjectsApiTest, ListAnswersNotModifiedWhileNothingChanged) {
  start();
  world_.make_project("acme", "stg::01-intake", "intake@v1");
  for (const char* path : {"/api/projects", "/api/projects?view=summary"}) {
    SCOPED_TRACE(path);
    auto first = server_->get(path);
    ASSERT_TRUE(first);
    const std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(etag.substr(0, 3), "W/\"");

    struct Case {
      std::string if_none_match;
      int status;
    };
    for (const Case& c : {Case{etag, 304}, Case{"\"other\", " + etag, 304}, Case{etag.substr(2), 304},
                          Case{"*", 304}, Case{"W/\"other\"", 200}}) {
      auto again = server_->get(path, {{"If-None-Match", c.if_none_match}});
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, c.status) << c.if_none_match;
      EXPECT_EQ(again->get_header_value("ETag"), etag) << c.if_none_match;
      EXPECT_EQ(again->body, c.status == 304 ? "" : first->body) << c.if_none_match;
    }
    const auto other_form = server_->get(path == std::string("/api/projects") ? "/api/projects?view=summary" : "/api/projects");
    EXPECT_NE(other_form->get_header_value("ETag"), etag);
  }
  auto before = server_->get("/api/projects?view=summary");
  world_.make_project("beta", "stg::01-intake", "intake@v1");
  auto after = server_->get("/api/projects?view=summary", {{"If-None-Match", before->get_header_value("ETag")}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(test::json_of(after).size(), 2u);
  EXPECT_NE(after->get_header_value("ETag"), before->get_header_value("ETag"));
}

// A client that offers gzip gets both forms of a large list compressed, and
// the same bytes once inflated; one that does not gets them as they are.
TEST_F(ProjectsApiTest, LargeListsGoGzippedToAClientThatOffersIt) {
  start();
  for (int i = 0; i < 30; ++i) world_.make_project("project-" + std::to_string(i), "stg::01-intake", "intake@v1");
  for (const char* path : {"/api/projects", "/api/projects?view=summary"}) {
    SCOPED_TRACE(path);
    auto client = server_->make_client();
    client->set_decompress(false);
    auto plain = client->Get(path);
    auto packed = client->Get(path, httplib::Headers{{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(plain);
    ASSERT_TRUE(packed);
    ASSERT_GT(plain->body.size(), 4096u);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(packed->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(test::gunzip(packed->body), plain->body);
    EXPECT_LT(packed->body.size(), plain->body.size() / 4);
  }
}

// What a list, a comment list or an event log read is kept for the next
// request only while its files stay as they were: edits by other programs
// show at once however they are made (in place with the same size and the
// old modification time, an overlay added beside an index).
TEST_F(ProjectsApiTest, ListKeepsWhatItReadOnlyWhileTheFilesAreUnchanged) {
  nalto::testing::FakeClock clock_;
  ScopedVaultEnv use_clock(clock_);
  start();
  world_.make_project("plain", "stg::01-intake", "intake@v1");
  world_.make_project("patched", "stg::01-intake", "intake@v1");
  ASSERT_EQ(post("/api/projects/plain/comments", Json{{"body", "Tighten the scope."}, {"stage", nullptr}}).first, 201);
  write_text(project("plain") / "events.md", "# Events\n\n- **2025-03-01 09:00** \u00b7 Created\n");
  // Files changed within the last ticks of the file clock are never kept:
  // the service's clock moves past them.
  clock_.set_now(std::chrono::system_clock::now() + 2100ms);
  ASSERT_EQ(projects_by_slug(), projects_by_slug());  // the second from what the first kept
  ASSERT_EQ(get("/api/projects/plain/comments").second[0]["body"], "Tighten the scope.");
  ASSERT_EQ(get("/api/projects/plain/events").second[0]["summary"], "Created");

  const std::string client = projects_by_slug()["plain"]["client"];
  edit_in_place(project("plain") / "index.md", "client: " + client, "client: " + std::string(client.size(), 'Z'));
  edit_in_place(world_.vault() / "workflows/intake/versions/v1/stages/01-intake.md", "name: Intake", "name: Outake");
  yaml::Map patch;
  patch.emplace_back("goal", "Patched goal");
  save_override(project("patched"), "v1", "stg::01-intake", yaml::Value(std::move(patch)));

  edit_in_place(project("plain") / "comments.md", "Tighten the scope.", "Loosen  the scope.");
  edit_in_place(project("plain") / "events.md", "Created", "Started");

  EXPECT_EQ(get("/api/projects/plain/comments").second[0]["body"], "Loosen  the scope.");
  EXPECT_EQ(get("/api/projects/plain/events").second[0]["summary"], "Started");
  auto items = projects_by_slug();
  EXPECT_EQ(items["plain"]["client"], std::string(client.size(), 'Z'));
  EXPECT_EQ(items["plain"]["stages"][0]["name"], "Outake");
  EXPECT_EQ(items["patched"]["stages"][0]["name"], "Outake");
  EXPECT_EQ(items["patched"]["stages"][0]["goal"], "Patched goal");
  EXPECT_NE(items["plain"]["stages"][0]["goal"], "Patched goal");
}

// A stored prompt draft goes out as it stands, feedback or not; moving the
// project drops it.
TEST_F(ProjectsApiTest, PromptDraftIsSentUnchangedAndDroppedOnApproval) {
  start(std::nullopt, /*with_tool=*/false);
  world_.make_project("acme", "stg::01-intake", "intake@v1");
  state_->prompt_drafts().set("acme", "stg::01-intake", "My own words.");
  StreamClient run(port(), "POST", "/api/projects/acme/stage/run", R"({"feedback": "be brief"})");
  ASSERT_TRUE(run.wait_finished(30s));
  ASSERT_EQ(prompts_sent(), std::vector<std::string>{"My own words."});

  // Without a draft, the feedback is part of the rendered prompt.
  EXPECT_EQ(post("/api/projects/acme/approve", {{"summary", "ok"}}).first, 200);
  EXPECT_EQ(state_->prompt_drafts().find("acme", "stg::01-intake"), std::nullopt);
  StreamClient review(port(), "POST", "/api/projects/acme/stage/run", R"({"feedback": "be brief"})");
  ASSERT_TRUE(review.wait_finished(30s));
  ASSERT_EQ(prompts_sent().size(), 2u);
  EXPECT_NE(prompts_sent()[1].find("be brief\n\n---"), std::string::npos) << prompts_sent()[1];
}

TEST_F(ProjectsApiTest, StreamReplaysTheLatestRunAfterItClosed) {
  start(Json::array({{{"init", nullptr}}, {{"text", "one"}}, {{"text", "two"}}, {{"result", Json::object()}}}));
  world_.make_project("acme", "stg::01-intake", "intake@v1");
  EXPECT_EQ(get("/api/projects/acme/stage/stream").first, 204);
  EXPECT_EQ(get("/api/projects/nobody/stage/stream").first, 204);  // no checks at all
  StreamClient run(port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_TRUE(run.wait_finished(30s));
  StreamClient late(port(), "GET", "/api/projects/acme/stage/stream");
  ASSERT_TRUE(late.wait_finished());
  EXPECT_EQ(late.frames(), run.frames());
  EXPECT_EQ(event_types(late.frames()), (std::vector<std::string>{"token", "token", "usage", "turn_complete"}));
  // The answer says the run has closed, so a page whose history holds it skips the replay.
  EXPECT_EQ(late.header(kRunClosedHeader), "true");
  EXPECT_EQ(run.header(kRunClosedHeader), "");
}

TEST_F(ProjectsApiTest, StageMovesAndTheirRefusals) {
  start(Json::array({{{"init", nullptr}}, {{"result", Json::object()}}}));
  world_.make_project("acme", "stg::03-draft", "intake@v1");
  world_.make_project("gate", "stg::02-review", "intake@v1");

  // Revert refusals leave the phase where it was.
  EXPECT_EQ(post("/api/projects/acme/revert", {{"stage_id", "stg::03-draft"}, {"reason", "x"}}).first, 400);
  EXPECT_EQ(post("/api/projects/acme/revert", {{"stage_id", "stg::09-none"}, {"reason", "x"}}).first, 400);
  EXPECT_EQ(post("/api/projects/acme/revert", {{"stage_id", "stg::01-intake"}, {"reason", std::string(401, 'r')}}).first,
            422);
  // Override only at a gate, and with a reason.
  EXPECT_EQ(post("/api/projects/acme/approve/override", {{"summary", "s"}, {"override_reason", "r"}}).first, 400);
  EXPECT_EQ(post("/api/projects/gate/approve/override", {{"summary", "s"}, {"override_reason", " "}}).first, 400);
  EXPECT_EQ(post("/api/projects/gate/approve/override", {{"summary", "s"}, {"override_reason", ""}}).first, 422);
  EXPECT_EQ(post("/api/projects/acme/approve", {{"summary", ""}}).first, 422);
  EXPECT_EQ(read_project(project("acme")).phase, "stg::03-draft");

  // The last stage closes the project; then there is nothing to approve or run.
  EXPECT_EQ(post("/api/projects/acme/approve", {{"summary", "Done"}}),
            std::make_pair(200, Json({{"advanced_to", "closed"}})));
  EXPECT_EQ(post("/api/projects/acme/approve", {{"summary", "Again"}}),
            std::make_pair(409, Json({{"detail", "project is already closed"}})));
  auto [run_status, run_answer] = post("/api/projects/acme/stage/run", Json::object());
  EXPECT_EQ(run_status, 409) << run_answer;
  EXPECT_FALSE(state_->runs().in_flight("acme"));
  // From "closed", any stage can be gone back to.
  EXPECT_EQ(post("/api/projects/acme/revert", {{"stage_id", "stg::02-review"}, {"reason", "Reopen"}}),
            std::make_pair(200, Json({{"reverted_to", "stg::02-review"}})));

  // Slugs and stage ids that name nothing.
  EXPECT_EQ(get("/api/projects/nobody"), std::make_pair(404, Json({{"detail", "Project 'nobody' not found"}})));
  for (const std::string path : {"/api/projects/acme/history/%2e%2e", "/api/projects/acme/history/..",
                                 "/api/projects/acme/history/a%5Cb", "/api/projects/acme/history/a%2Fb"}) {
    const std::string raw = test::raw_exchange(port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const bool refused = raw.find("400 Bad Request") != std::string::npos &&
                         raw.find(R"({"detail":"Invalid stage id"})") != std::string::npos;
    const bool unrouted = raw.find("404 Not Found") != std::string::npos;
    EXPECT_TRUE(refused || unrouted) << path << "\n" << raw;
  }
  EXPECT_EQ(get("/api/projects/acme/history/%2e%2e"), std::make_pair(400, Json({{"detail", "Invalid stage id"}})));
}

// The verdict route reads a gate's review through the approval's own lookup
// and parser: for every review, what it shows is what the approval then
// decides (its refusal's verdict, token and passage, or the move on).
TEST_F(ProjectsApiTest, VerdictShowsWhatApprovalWouldSeeAtAGate) {
  start(Json::array({{{"init", nullptr}}, {{"result", Json::object()}}}));
  struct Case {
    const char* name;
    std::optional<std::string> review;  // review.md, or none
    const char* status;
    const char* verdict;
    Json token;
    Json excerpt;
  };
  const std::vector<Case> cases = {
      {"no review file", std::nullopt, "no_review", "blocked", nullptr, nullptr},
      {"a review stating no verdict", "# QA review\n\nLooks thin.\n", "blocked", "blocked", nullptr, nullptr},
      {"a blocked review", "# QA review\n\nThe intake has no budget.\n\nVerdict: BLOCKED until the budget is known.\n",
       "blocked", "blocked", "BLOCKED",
       "# QA review\n\nThe intake has no budget.\n\nVerdict: BLOCKED until the budget is known."},
      {"a ready review", "# QA review\n\nVerdict: **READY TO HAND OFF**\n", "ready", "ready", "READY TO HAND OFF",
       "# QA review\n\nVerdict: **READY TO HAND OFF**"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "gate-" + std::to_string(&c - cases.data());
    world_.make_project(slug, "stg::02-review", "intake@v1");
    if (c.review) write_text(project(slug) / "review.md", *c.review);
    const std::string index = read_text(project(slug) / "index.md");
    const auto [status, verdict] = get("/api/projects/" + slug + "/stage/verdict");
    ASSERT_EQ(status, 200) << verdict;
    EXPECT_EQ(verdict.dump(), Json({{"stage_id", "stg::02-review"},
                                    {"gate", true},
                                    {"status", c.status},
                                    {"verdict", c.verdict},
                                    {"token", c.token},
                                    {"reasoning_excerpt", c.excerpt},
                                    {"review_file", "review.md"}})
                                  .dump());
    EXPECT_EQ(read_text(project(slug) / "index.md"), index);  // reading changes nothing

    const auto [approve_status, approved] = post("/api/projects/" + slug + "/approve", {{"summary", "Checked"}});
    if (std::string(c.verdict) == "ready") {
      EXPECT_EQ(approve_status, 200) << approved;
    } else {
      ASSERT_EQ(approve_status, 409) << approved;
      EXPECT_EQ(approved["verdict"], verdict["verdict"]);
      EXPECT_EQ(approved["token"], verdict["token"]);
      EXPECT_EQ(approved["reasoning_excerpt"], verdict["reasoning_excerpt"]);
    }
  }

  // Away from a gate there is no verdict to show; a closed project has no
  // stage, and a review that is not text is refused as the approval refuses
  // it.
  world_.make_project("intake", "stg::01-intake", "intake@v1");
  EXPECT_EQ(get("/api/projects/intake/stage/verdict"),
            std::make_pair(200, Json({{"stage_id", "stg::01-intake"},
                                      {"gate", false},
                                      {"status", "not_a_gate"},
                                      {"verdict", nullptr},
                                      {"token", nullptr},
                                      {"reasoning_excerpt", nullptr},
                                      {"review_file", "intake.md"}})));
  world_.make_project("closed", "closed", "intake@v1");
  EXPECT_EQ(get("/api/projects/closed/stage/verdict").first, 409);
  world_.make_project("binary", "stg::02-review", "intake@v1");
  write_text(project("binary") / "review.md", std::string("Verdict: READY TO HAND OFF \xff\xfe\n"));
  EXPECT_EQ(get("/api/projects/binary/stage/verdict").first, 409);
  EXPECT_EQ(post("/api/projects/binary/approve", {{"summary", "s"}}).first, 409);
  EXPECT_EQ(get("/api/projects/nobody/stage/verdict"),
            std::make_pair(404, Json({{"detail", "Project 'nobody' not found"}})));
}

TEST_F(ProjectsApiTest, DeleteMovesTheFolderAsideAndFreesTheSlug) {
  start(Json::array({{{"init", nullptr}}, {{"result", Json::object()}}}));
  world_.make_project("acme", "stg::01-intake", "intake@v1");
  StreamClient run(port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_TRUE(run.wait_finished(30s));
  state_->prompt_drafts().set("acme", "stg::01-intake", "draft");
  ASSERT_TRUE(state_->runs().latest("acme"));

  EXPECT_EQ(server_->del("/api/projects/acme")->status, 204);
  EXPECT_FALSE(fs::exists(project("acme")));
  EXPECT_EQ(state_->runs().latest("acme"), nullptr);
  EXPECT_EQ(state_->prompt_drafts().find("acme", "stg::01-intake"), std::nullopt);
  size_t tombstones = 0;
  for (const auto& e : fs::directory_iterator(world_.vault() / "projects")) {
    tombstones += e.path().filename().string().rfind(".deleted-acme-", 0) == 0;
  }
  EXPECT_EQ(tombstones, 1u);
  EXPECT_EQ(server_->del("/api/projects/acme")->status, 404);
  EXPECT_EQ(post("/api/projects", {{"slug", "acme"}, {"client", "Again"}, {"workflow_ref", "intake@v1"}}).first, 201);
}

TEST_F(ProjectsApiTest, EverythingWaitsForOnboarding) {
  state_ = std::make_shared<AppState>(world_.options());
  server_ = std::make_unique<test::TestServer>(create_app(state_));
  const Json refusal = {{"detail", "Onboarding not complete"}};
  EXPECT_EQ(get("/api/projects"), std::make_pair(409, refusal));
  EXPECT_EQ(get("/api/projects/acme"), std::make_pair(409, refusal));
  EXPECT_EQ(post("/api/projects", {{"slug", "acme"}, {"client", "A"}, {"workflow_ref", "intake@v1"}}),
            std::make_pair(409, refusal));
  EXPECT_EQ(post("/api/projects/acme/approve", {{"summary", "s"}}), std::make_pair(409, refusal));
  EXPECT_EQ(get("/api/projects/acme/stage/verdict"), std::make_pair(409, refusal));
  EXPECT_EQ(post("/api/projects/acme/stage/run", Json::object()).first, 409);
  EXPECT_EQ(get("/api/projects/acme/history/stg::01-intake"), std::make_pair(409, refusal));
}

}  // namespace
}  // namespace nalto::op
