// The real executable, started as a user would: `workflow-builder --headless`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/json_util.h"
#include "http/startup.h"
#include "runner/process.h"
#include "support/temp_dir.h"
#include "support/vault_fixture.h"
#include "workflows/workflow_io.h"

namespace nalto::builder {
namespace {

using testing::read_text;
using testing::TempDir;

// Runs the builder with a given environment; killed and reaped at the end.
class BuilderProcess {
 public:
  BuilderProcess(const std::vector<std::string>& env, std::vector<std::string> args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv;
      static std::string exe = std::string(NALTO_BIN_DIR) + "/workflow-builder";
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~BuilderProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Ends it as a crash would: no handler runs.
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(HeadlessBuilder, ServesTheApiFromAnEmptyHomeAndWritesTheDocumentedFiles) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "home");
  const int port = http::free_loopback_port();
  const std::string port_env = "WORKFLOW_BUILDER_API_PORT=" + std::to_string(port);
  const std::string home_env = "HOME=" + (tmp / "home").string();
  {
    BuilderProcess proc({home_env, port_env, "WORKFLOW_BUILDER_SHARED_FOLDER="}, {"--verbose", "--serve"});
    ASSERT_NO_THROW(http::wait_for_server(port));
    httplib::Client client("127.0.0.1", port);
    auto health = client.Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"status":"ok"})");
    auto list = client.Get("/api/workflows");
    EXPECT_EQ(list->status, 500);
    EXPECT_NE(list->body.find("Builder not configured: No shared folder configured. "), std::string::npos);
  }
  std::filesystem::create_directories(tmp / "vault");
  const std::string shared_env = "WORKFLOW_BUILDER_SHARED_FOLDER=" + (tmp / "vault").string();
  BuilderProcess proc({home_env, port_env, shared_env}, {"--headless"});
  ASSERT_NO_THROW(http::wait_for_server(port));
  httplib::Client client("127.0.0.1", port);
  const std::string body = R"({"id": "client-onboarding", "name": "Client onboarding", "created": "2025-03-01",
    "updated": "2025-03-01T00:00:00", "stages": [{"id": "", "name": "Intake", "prompt": "Run the intake."}]})";
  auto created = client.Post("/api/workflows", body, "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  EXPECT_EQ(client.Get("/api/workflows/client-onboarding")->status, 200);
  Json wf = Json::parse(created->body);
  wf["stages"][0]["name"] = "Kick-off";
  auto saved = client.Put("/api/workflows/client-onboarding", wf.dump(), "application/json");
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(read_text(tmp / "vault/workflows/client-onboarding/stages/01-kick-off.md"),
            "---\nname: Kick-off\ngoal: ''\noperator_inputs: []\nartifact_inputs: []\nartifact_outputs: []\n"
            "gate: false\ncapability_pack_override: null\n---\n\nRun the intake.\n");
  const std::string index = read_text(tmp / "vault/workflows/client-onboarding/workflow.md");
  EXPECT_EQ(index.substr(0, 120),
            "---\nid: client-onboarding\nname: Client onboarding\ndescription: ''\nschema_version: 1\n"
            "capability_pack: documents\ncreated: ");
  EXPECT_NE(index.find("stages:\n- 01-kick-off.md\n---\n"), std::string::npos) << index;
  EXPECT_EQ(client.Delete("/api/workflows/client-onboarding")->status, 204);
  EXPECT_FALSE(std::filesystem::exists(tmp / "vault/workflows/client-onboarding"));
  // A foreign Host (DNS rebinding) is refused.
  auto rebound = client.Get("/api/health", httplib::Headers{{"Host", "evil.example:80"}});
  EXPECT_EQ(rebound->status, 403);
}

// Setup, versions, pins and playbook ingest through the real executable,
// starting from an empty HOME.
TEST(HeadlessBuilder, SetupPublishPinAndIngest) {
  TempDir tmp;
  const auto home = tmp / "home";
  const auto vault = tmp / "vault";
  std::filesystem::create_directories(vault);
  testing::write_text(home / ".claude/skills/playbook-client-proposal/SKILL.md", testing::kClientProposalSkill);
  testing::VaultFixture::make_knowledge_repo(tmp / "repo");
  const int port = http::free_loopback_port();
  BuilderProcess proc({"HOME=" + home.string(), "WORKFLOW_BUILDER_API_PORT=" + std::to_string(port),
                       "WORKFLOW_BUILDER_SHARED_FOLDER=", "WORKFLOW_OPERATOR_KNOWLEDGE_REPO="},
                      {"--headless"});
  ASSERT_NO_THROW(http::wait_for_server(port));
  httplib::Client c("127.0.0.1", port);
  auto json = [](const httplib::Result& r) { return r ? Json::parse(r->body) : Json(); };
  const std::string json_type = "application/json";

  Json setup = Json::object();
  setup["shared_folder"] = vault.string();
  setup["knowledge_repo"] = (tmp / "repo").string();
  auto saved = c.Post("/api/setup", setup.dump(), json_type);
  ASSERT_EQ(saved->status, 200);
  EXPECT_EQ(json(saved)["configured"], true);
  EXPECT_EQ(json(saved)["checks"]["knowledge_repo"]["ok"], true) << saved->body;

  const std::string wf = R"({"id": "acme", "name": "Acme", "created": "2025-03-01", "updated": "2025-03-01T00:00:00",
    "stages": [{"id": "", "name": "Draft", "prompt": "Write the draft."}]})";
  ASSERT_EQ(c.Post("/api/workflows", wf, json_type)->status, 201);
  EXPECT_EQ(json(c.Post("/api/workflows/acme/publish", "", json_type))["version"], "v1");
  const auto v1_index = vault / "workflows/acme/versions/v1/workflow.md";
  const auto v1_mtime = std::filesystem::last_write_time(v1_index);
  EXPECT_EQ(json(c.Post("/api/workflows/acme/publish", "", json_type))["version"], "v1");
  EXPECT_EQ(std::filesystem::last_write_time(v1_index), v1_mtime);
  Json changed = json(c.Get("/api/workflows/acme"));
  changed["stages"][0]["prompt"] = "Write a better draft.";
  ASSERT_EQ(c.Put("/api/workflows/acme", changed.dump(), json_type)->status, 200);
  EXPECT_EQ(json(c.Post("/api/workflows/acme/publish", "", json_type))["version"], "v2");

  testing::write_text(vault / "projects/bravo/index.md", "---\nclient: Bravo\nworkflow_ref: acme@v1\n---\n");
  auto versions = json(c.Get("/api/workflows/acme/versions"));
  EXPECT_EQ(versions["versions"][0]["pin_count"], 1);
  EXPECT_EQ(versions["versions"][1]["pin_count"], 0);
  EXPECT_EQ(c.Delete("/api/workflows/acme/versions/v1")->status, 409);
  EXPECT_EQ(c.Put("/api/workflows/acme/versions/v1", "{}", json_type)->status, 409);
  auto forced = c.Put("/api/workflows/acme/versions/v1", R"({"force": true})", json_type);
  EXPECT_EQ(forced->status, 200);
  EXPECT_EQ(json(forced)["pinned_projects"], Json::parse(R"(["bravo"])"));
  EXPECT_NE(testing::read_text(vault / "workflows/acme/versions/v1/stages/01-draft.md").find("better draft"),
            std::string::npos);

  EXPECT_EQ(json(c.Get("/api/workflows/available-playbooks"))["playbooks"],
            Json::parse(R"(["playbook-client-proposal"])"));
  auto ingested = c.Post("/api/workflows/ingest-from-playbook",
                         R"({"playbook_name": "playbook-client-proposal", "publish_v1": true})", json_type);
  ASSERT_EQ(ingested->status, 200) << ingested->body;
  EXPECT_EQ(json(ingested)["version"], "v1");
  const std::string id = json(ingested)["workflow_id"];
  EXPECT_TRUE(std::filesystem::exists(vault / "workflows" / id / "versions/v1/workflow.md"));
}

// `--browser` serves the API and the page of the front-end folder on the
// headless port and prints the address to open; `--headless` serves no page;
// a missing front-end folder is reported and the API still answers.
TEST(BrowserBuilder, ServesThePageOnlyInBrowserMode) {
  using namespace std::chrono_literals;
  TempDir tmp;
  const std::string page = "<!doctype html><title>Builder page</title>\n";
  testing::write_text(tmp / "dist" / "index.html", page);
  struct Case {
    const char* flag;
    std::filesystem::path dist;
    bool page_served;
  };
  const std::vector<Case> cases = {
      {"--browser", tmp / "dist", true},
      {"--headless", tmp / "dist", false},
      {"--browser", tmp / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.dist.string());
    const int port = http::free_loopback_port();
    ProcessOptions options;
    options.argv = {std::string(NALTO_BIN_DIR) + "/workflow-builder", c.flag};
    options.env = {{"HOME", tmp.path().string()},
                   {"WORKFLOW_BUILDER_API_PORT", std::to_string(port)},
                   {"WORKFLOW_BUILDER_FRONTEND_DIST", c.dist.string()},
                   {"WORKFLOW_BUILDER_SHARED_FOLDER", std::nullopt}};
    options.timeout = 60s;
    ChildProcess proc(options);
    const bool browser = std::string(c.flag) == "--browser";
    if (browser) {
      EXPECT_EQ(proc.read_line(), "Open http://127.0.0.1:" + std::to_string(port) + "/ in your browser");
    }
    ASSERT_NO_THROW(http::wait_for_server(port, 20.0));
    httplib::Client client("127.0.0.1", port);
    auto health = client.Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"status":"ok"})");
    auto root = client.Get("/");
    ASSERT_TRUE(root);
    if (c.page_served) {
      EXPECT_EQ(root->status, 200);
      EXPECT_EQ(root->body, page);
      EXPECT_EQ(root->get_header_value("Content-Type").rfind("text/html", 0), 0u);
    } else {
      EXPECT_EQ(root->status, 404);
    }
    ::kill(proc.pid(), SIGTERM);
    proc.wait();
    const bool reported = proc.stderr_text().find("workflow-builder: no front-end folder found (set "
                                                  "$WORKFLOW_BUILDER_FRONTEND_DIST") != std::string::npos;
    EXPECT_EQ(reported, browser && !c.page_served) << proc.stderr_text();
  }
}

// Killed with SIGKILL while saves and publishes stream in, again and again:
// after each restart the workflow reads whole and holds the last save that
// was answered (or the one in flight at the kill), and every version listed
// reads whole with the draft it was published from.
TEST(HeadlessBuilder, KilledMidWriteLosesNothingAnsweredAndReadsWholeAfterRestart) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "home");
  std::filesystem::create_directories(tmp / "vault");
  const std::vector<std::string> env = {"HOME=" + (tmp / "home").string(),
                                        "WORKFLOW_BUILDER_SHARED_FOLDER=" + (tmp / "vault").string()};
  auto body = [](int edition) {
    Json wf = Json::parse(R"({"id": "kill-loop", "name": "Kill loop", "created": "2025-03-01",
      "updated": "2025-03-01T00:00:00", "stages": []})");
    for (const char* name : {"Intake", "Draft", "Review", "Sign-off"})
      wf["stages"].push_back(Json{{"id", ""}, {"name", name}, {"prompt", "Edition " + std::to_string(edition)}});
    return wf.dump();
  };
  int answered = 0;  // the last edition answered 200
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int port = http::free_loopback_port();
    std::vector<std::string> round_env = env;
    round_env.push_back("WORKFLOW_BUILDER_API_PORT=" + std::to_string(port));
    BuilderProcess proc(round_env, {"--headless"});
    ASSERT_NO_THROW(http::wait_for_server(port));
    httplib::Client client("127.0.0.1", port);
    if (round == 0) {
      ASSERT_EQ(client.Post("/api/workflows", body(0), "application/json")->status, 201);
    } else {
      // What the last run answered is there, whole.
      auto read = client.Get("/api/workflows/kill-loop");
      ASSERT_TRUE(read);
      ASSERT_EQ(read->status, 200) << read->body;
      const Json wf = Json::parse(read->body);
      ASSERT_EQ(wf["stages"].size(), 4u);
      // Each file is the answered save's or the one in flight (a save cut
      // short may have replaced some stage files and not yet the others).
      int newest = answered;
      for (const Json& stage : wf["stages"]) {
        const std::string prompt = stage["prompt"];
        const int found = std::stoi(prompt.substr(std::string("Edition ").size()));
        EXPECT_TRUE(found == answered || found == answered + 1) << prompt << ", answered " << answered;
        newest = std::max(newest, found);
      }
      answered = newest;
      auto versions = client.Get("/api/workflows/kill-loop/versions");
      ASSERT_TRUE(versions);
      ASSERT_EQ(versions->status, 200) << versions->body;
      for (const Json& row : Json::parse(versions->body)["versions"]) {
        const std::string v = row["version"];
        const Workflow published = load_workflow(tmp / "vault/workflows/kill-loop/versions" / v);
        ASSERT_EQ(published.stages.size(), 4u) << v;
        for (const Stage& s : published.stages) EXPECT_EQ(s.prompt, published.stages[0].prompt) << v;
      }
    }
    // Saves (every third one published), then one more on its way while
    // the kill lands.
    for (int n = 0; n < 5 + round; ++n) {
      const int edition = answered + 1;
      auto saved = client.Put("/api/workflows/kill-loop", body(edition), "application/json");
      ASSERT_TRUE(saved);
      ASSERT_EQ(saved->status, 200) << saved->body;
      answered = edition;
      if (edition % 3 == 0) {
        ASSERT_EQ(client.Post("/api/workflows/kill-loop/publish", "", "application/json")->status, 200);
      }
    }
    std::thread in_flight([&, next = body(answered + 1)] {
      httplib::Client c("127.0.0.1", port);
      c.Put("/api/workflows/kill-loop", next, "application/json");
    });
    proc.kill_hard();
    in_flight.join();
  }
}

}  // namespace
}  // namespace nalto::builder
