// The service core: start-up, request helpers and their refusals, project
// folder resolution, locks, the orchestrator cache, healing, and the
// single-run rule over real HTTP.
#include "operator/src/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include "core/fs_util.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/operator_fixture.h"
#include "operator/src/api.h"
#include "support/vault_fixture.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using nalto::testing::read_text;
using nalto::testing::ScopedEnv;
using nalto::testing::TempDir;
using nalto::testing::write_text;
using testing::OperatorWorld;

// Runs `f` and returns the status and detail of the HttpError it throws
// ({0, null} when it throws none).
template <class F>
std::pair<int, Json> refusal(F&& f) {
  try {
    f();
  } catch (const http::HttpError& e) {
    return {e.status(), e.detail()};
  }
  return {0, nullptr};
}

std::shared_ptr<AppState> started_state(const OperatorWorld& world) {
  auto state = std::make_shared<AppState>(world.options());
  lifespan(*state);
  return state;
}

TEST(StripVersionSuffixTest, CutsAtTheFirstSpaceParenthesis) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/claude (2.0.1 (beta))", "/usr/local/bin/claude"},
      {"/usr/local/bin/claude (2.0.1)", "/usr/local/bin/claude"},
      {"/usr/local/bin/claude", "/usr/local/bin/claude"},
      {"/opt/my(dir)/claude (1.0)", "/opt/my(dir)/claude"},  // "(" without a blank before it stays
      {"/opt/a (b)/claude (1.0)", "/opt/a"},                 // a path holding " (" is cut short
      {"", ""},
  };
  for (const auto& [value, path] : cases) EXPECT_EQ(detail::strip_version_suffix(value), path) << value;
}

TEST(RequestHelpersTest, BeforeOnboardingEveryHelperNeedingTheConfigurationRefuses) {
  OperatorWorld world;  // nothing saved
  auto state = started_state(world);
  EXPECT_FALSE(state->config());
  const std::pair<int, Json> not_configured{409, "Onboarding not complete"};
  EXPECT_EQ(refusal([&] { require_config(*state); }), not_configured);
  EXPECT_EQ(refusal([&] { resolve_project_dir(*state, "acme"); }), not_configured);
  EXPECT_EQ(refusal([&] { resolve_project_dir(*state, ".."); }), not_configured);  // configuration first
  EXPECT_EQ(refusal([&] { orchestrator_for(*state, "acme"); }), not_configured);
  EXPECT_EQ(refusal([&] { workflow_for(*state, "acme"); }), not_configured);
  EXPECT_EQ(refusal([&] { require_playbook(*state); }),
            (std::pair<int, Json>{404, "No playbook installed under ~/.claude/skills/"}));
  EXPECT_EQ(refusal([&] { reject_if_run_in_flight(*state, "acme"); }).first, 0);
}

TEST(ProjectDirTest, SlugRulesMissingProjectsAndLinksOutOfTheProjectsFolder) {
  OperatorWorld world;
  world.configure();
  auto state = started_state(world);
  world.make_project("acme");
  const fs::path projects = fs::canonical(world.vault() / "projects");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"..", "Invalid project slug: '..'"},
      {".hidden", "Invalid project slug: '.hidden'"},
      {"a*b", "Invalid project slug: 'a*b'"},
      {"a b", "Invalid project slug: 'a b'"},
      {"", "Invalid project slug: ''"},
      {"a/b", "Invalid project slug: 'a/b'"},
      {"acme\n", "Invalid project slug: 'acme\\n'"},
      {"caf\xc3\xa9", "Invalid project slug: 'caf\xc3\xa9'"},
      {"it's", "Invalid project slug: \"it's\""},
  };
  for (const auto& [slug, message] : bad) {
    EXPECT_EQ(refusal([&] { resolve_project_dir(*state, slug); }), (std::pair<int, Json>{400, message})) << slug;
  }
  EXPECT_EQ(refusal([&] { resolve_project_dir(*state, "nope"); }), (std::pair<int, Json>{404, "Project 'nope' not found"}));
  fs::create_directories(world.vault() / "projects" / "bare");  // a folder without index.md
  EXPECT_EQ(refusal([&] { resolve_project_dir(*state, "bare"); }).first, 404);

  EXPECT_EQ(resolve_project_dir(*state, "acme"), projects / "acme");

  // A project folder that is a link to a place outside projects/ is refused,
  // even though an index.md is reachable through it.
  const fs::path outside = world.root() / "elsewhere";
  write_text(outside / "index.md", "---\nclient: X\n---\n");
  fs::create_directory_symlink(outside, world.vault() / "projects" / "escape");
  EXPECT_EQ(refusal([&] { resolve_project_dir(*state, "escape"); }),
            (std::pair<int, Json>{400, "Invalid project slug: 'escape'"}));
  // A link that stays inside projects/ is a project; the result is not
  // resolved further.
  fs::create_directory_symlink(projects / "acme", world.vault() / "projects" / "alias");
  EXPECT_EQ(resolve_project_dir(*state, "alias"), projects / "alias");
}

TEST(ProjectDirTest, AVaultReachedThroughALinkResolvesToItsTarget) {
  OperatorWorld world;
  const fs::path link = world.root() / "vault-link";
  fs::create_directory_symlink(world.vault(), link);
  OnboardingConfig config = world.config();
  config.vault_root = link;
  world.configure(config);
  auto state = started_state(world);
  world.make_project("acme");
  EXPECT_EQ(resolve_project_dir(*state, "acme"), fs::canonical(world.vault()) / "projects" / "acme");
}

TEST(ProjectLockTest, SpellingsOfOneFolderShareALockUntilTheProjectIsForgotten) {
  OperatorWorld world;
  world.configure();
  auto state = started_state(world);
  const fs::path acme = world.make_project("acme");
  fs::create_directory_symlink(acme, world.vault() / "projects" / "alias");
  auto lock = state->project_lock(acme);
  EXPECT_EQ(state->project_lock(world.vault() / "projects" / "." / "acme"), lock);
  EXPECT_EQ(state->project_lock(world.vault() / "projects" / "alias"), lock);
  EXPECT_NE(state->project_lock(world.make_project("other")), lock);
  state->forget_project("acme", ProjectLocks::key(acme));
  EXPECT_NE(state->project_lock(acme), lock);
}

// Keys from the path with links resolved gave one lock to whatever folder
// stood at a path: a folder put in the place of another (a sync client
// replacing it, a delete and a create) shared the lock of the one it
// replaced, and a lock taken through a path could guard another folder than
// the one written. The key is the folder itself.
TEST(ProjectLockTest, AFolderPutInAnothersPlaceGetsALockOfItsOwn) {
  OperatorWorld world;
  world.configure();
  auto state = started_state(world);
  const fs::path acme = world.make_project("acme");
  auto lock = state->project_lock(acme);
  fs::rename(acme, world.vault() / "projects" / ".moved-away");
  fs::create_directory(acme);
  EXPECT_NE(state->project_lock(acme), lock);
  // The folder moved keeps its lock under its new name.
  EXPECT_EQ(state->project_lock(world.vault() / "projects" / ".moved-away"), lock);
}

TEST(PermissionCommandTest, IsTheRunningExecutableWithTheFlag) {
  const auto command = permission_mcp_command();
  ASSERT_EQ(command.size(), 2u);
  EXPECT_TRUE(fs::path(command[0]).is_absolute());
  EXPECT_EQ(fs::canonical(command[0]), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(command[1], "--permission-mcp");
  AppState defaults;
  EXPECT_EQ(defaults.permission_mcp_command(), command);
}

TEST(OrchestratorCacheTest, CachedUntilTheConfigurationChanges) {
  OperatorWorld world;
  world.configure();
  auto state = started_state(world);
  const fs::path acme = world.make_project("acme");
  auto first = orchestrator_for(*state, "acme");
  EXPECT_EQ(orchestrator_for(*state, "acme"), first);
  EXPECT_EQ(first->project_dir(), fs::canonical(acme));
  EXPECT_EQ(first->config(),
            (OrchestratorConfig{"/usr/bin/true", world.options().permission_mcp_command, std::nullopt}));

  // A cached entry is returned without any check, even for a project that
  // has gone meanwhile.
  fs::rename(acme, world.vault() / "projects" / ".gone");
  EXPECT_EQ(orchestrator_for(*state, "acme"), first);
  fs::rename(world.vault() / "projects" / ".gone", acme);

  // A model change (as the settings endpoint makes it) empties the cache: the
  // next orchestrator carries the new model, and the file holds it.
  state->settings().update([](const std::optional<OnboardingConfig>& c) {
    OnboardingConfig next = *c;
    next.model = "opus";
    return std::optional(next);
  });
  EXPECT_EQ(state->orchestrators().size(), 0u);
  auto second = orchestrator_for(*state, "acme");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->config().model, std::optional<std::string>("opus"));
  EXPECT_EQ(read_config(world.config_path())->model, std::optional<std::string>("opus"));

  // A change function that declines writes nothing and keeps the cache.
  const auto before = fs::last_write_time(world.config_path());
  EXPECT_FALSE(state->settings().update([](const auto&) { return std::optional<OnboardingConfig>(); }));
  EXPECT_EQ(orchestrator_for(*state, "acme"), second);
  EXPECT_EQ(fs::last_write_time(world.config_path()), before);
}

// An orchestrator made while the configuration changed: whichever way the
// maker's read of the generation and the change interleave, what stays
// cached was made from the new configuration.
TEST(OrchestratorCache, WhatWasMadeFromAReplacedConfigurationIsNotKept) {
  const auto made = [](const char* model) {
    return std::make_shared<ProjectOrchestrator>("/p", OrchestratorConfig{"claude", {}, std::string(model)});
  };
  OrchestratorCache cache;
  // Generation read, then the change (the configuration replaced, the cache
  // emptied), then the put: refused, handed back uncached.
  const uint64_t read = cache.generation();
  cache.clear();
  auto old_one = made("old");
  EXPECT_EQ(cache.put("acme", old_one, read), old_one);
  EXPECT_EQ(cache.find("acme"), nullptr);
  // Made after the change: kept, and a second maker gets the first one.
  auto new_one = made("new");
  EXPECT_EQ(cache.put("acme", new_one, cache.generation()), new_one);
  EXPECT_EQ(cache.put("acme", made("new"), cache.generation()), new_one);
  EXPECT_EQ(cache.size(), 1u);
  cache.erase("acme");
  EXPECT_EQ(cache.find("acme"), nullptr);
}

TEST(HealingTest, AGivenCheckRewritesTheConfigurationOnlyForAnotherWorkingPath) {
  struct Case {
    std::string name;
    CheckResult check;
    std::string configured_after;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"different working binary",
       {"claude binary", true, "/usr/local/bin/claude (2.0.1 (beta))", {}, {}},
       "/usr/local/bin/claude",
       true},
      {"same path spelled differently", {"claude binary", true, "/old//./claude/ (1.0)", {}, {}}, "/old/claude", false},
      {"same path", {"claude binary", true, "/old/claude (1.0)", {}, {}}, "/old/claude", false},
      {"failed check", {"claude binary", false, "/usr/local/bin/claude (1.0)", "boom", "hint"}, "/old/claude", false},
      {"no value", {"claude binary", true, std::nullopt, {}, {}}, "/old/claude", false},
  };
  for (const auto& c : cases) {
    OperatorWorld world;
    world.configure(world.config("/old/claude"));
    AppState state(world.options());
    state.settings().set_config(read_config(world.config_path()));
    world.make_project("acme");
    auto cached = orchestrator_for(state, "acme");
    const std::string before = read_text(world.config_path());
    std::string log_lines;
    log::configure_logging(log::Level::kInfo);
    log::detail::capture_to(&log_lines);
    heal_claude_binary_if_stale(state, c.check);
    log::detail::capture_to(nullptr);
    log::configure_logging(log::Level::kWarning);
    EXPECT_EQ(state.config()->claude_binary, fs::path(c.configured_after)) << c.name;
    EXPECT_EQ(read_config(world.config_path())->claude_binary, fs::path(c.configured_after)) << c.name;
    EXPECT_EQ(read_text(world.config_path()) != before, c.rewritten) << c.name;
    EXPECT_EQ(state.orchestrators().size(), c.rewritten ? 0u : 1u) << c.name;
    EXPECT_EQ(log_lines.find("Auto-healed stale claude_binary in config: /old/claude -> /usr/local/bin/claude") !=
                  std::string::npos,
              c.rewritten)
        << c.name << ": " << log_lines;
  }
  // Without a configuration nothing happens at all.
  OperatorWorld world;
  AppState state(world.options());
  heal_claude_binary_if_stale(state, CheckResult{"claude binary", true, "/x/claude (1)", {}, {}});
  EXPECT_FALSE(state.config());
  EXPECT_FALSE(fs::exists(world.config_path()));
}

// A stand-in `claude --version` on PATH.
fs::path install_claude_on_path(const fs::path& dir) {
  const fs::path bin = dir / "claude";
  write_text(bin, "#!/bin/sh\necho '2.1.0 (Claude Code)'\n");
  ::chmod(bin.c_str(), 0755);
  return bin;
}

TEST(HealingTest, StartUpReplacesAPathThatAnUpdateRemoved) {
  OperatorWorld world;
  const fs::path bin = install_claude_on_path(world.root() / "bin");
  ScopedEnv path("PATH", (world.root() / "bin").c_str());
  ScopedEnv home("HOME", world.root().c_str());
  world.configure(world.config(world.root() / "old-install" / "claude"));
  auto state = started_state(world);
  EXPECT_EQ(state->config()->claude_binary, bin);
  EXPECT_EQ(read_config(world.config_path())->claude_binary, bin);

  // With the found binary configured, start-up writes nothing.
  const std::string before = read_text(world.config_path());
  auto again = started_state(world);
  EXPECT_EQ(again->config()->claude_binary, bin);
  EXPECT_EQ(read_text(world.config_path()), before);
}

// Pages of other origins, other local ports included, reach no route,
// streams included; the operator's own pages and programs (the permission
// relay) do.
TEST(OriginTest, OnlyItsOwnPagesMayCallIt) {
  OperatorWorld world;
  world.configure();
  test::TestServer server(create_app(std::make_shared<AppState>(world.options())));
  test::expect_only_own_origins(server, {});
}

TEST(LifespanTest, UnusableSettingsReadAsNotConfiguredAndTheServiceStillStarts) {
  OperatorWorld world;
  write_text(world.config_path(), "[\"not\", \"an object\"]\n");
  auto state = std::make_shared<AppState>(world.options());
  test::TestServer server(create_app(state));  // the start-up hook runs before serving
  EXPECT_FALSE(state->config());
  EXPECT_FALSE(state->knowledge_repo());
  EXPECT_FALSE(state->playbook());
  // The service answers requests.
  auto res = server.post_json("/api/permissions/respond", {{"prompt_id", "x"}, {"decision", "deny"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(LifespanTest, FindsTheKnowledgeRepositoryAndTheFirstPlaybookThatLoads) {
  OperatorWorld world;
  nalto::testing::VaultFixture fixture;  // a knowledge repository and a valid playbook
  ScopedEnv no_env_repo(kKnowledgeRepoEnv, nullptr);
  OnboardingConfig config = world.config();
  config.knowledge_repo = fixture.knowledge_repo();
  world.configure(config);
  // Sorted first, and refused as no valid playbook: skipped.
  write_text(world.skills_root() / "playbook-a-broken" / "SKILL.md", "---\nname: broken\n---\nno workflow\n");
  write_text(world.skills_root() / "playbook-client-proposal" / "SKILL.md",
             std::string(nalto::testing::kClientProposalSkill));
  auto state = started_state(world);
  EXPECT_EQ(state->knowledge_repo(), fs::canonical(fixture.knowledge_repo()));
  ASSERT_TRUE(state->playbook());
  EXPECT_EQ(state->playbook()->source_path, world.skills_root() / "playbook-client-proposal" / "SKILL.md");
  EXPECT_EQ(require_playbook(*state).name, state->playbook()->name);

  // A configured repository that is not a clone leaves it absent.
  config.knowledge_repo = world.root() / "no-clone";
  world.configure(config);
  EXPECT_FALSE(started_state(world)->knowledge_repo());
}

// A central workflow `acme` of two stages (stg::01-intake, stg::02-review),
// published as v1.
void publish_acme(const fs::path& vault) {
  Workflow wf;
  wf.id = "acme";
  wf.name = "Acme delivery";
  wf.created = Date{2025, 1, 2};
  wf.updated = DateTime{Date{2025, 1, 3}, 9, 0, 0, 0, std::nullopt};
  Stage intake;
  intake.name = "Intake";
  intake.prompt = "Summarise the intake notes.";
  intake.artifact_outputs = {"notes/summary.md"};
  Stage review;
  review.name = "Review";
  review.prompt = "Review the summary.";
  review.gate = true;
  wf.stages = {intake, review};
  save_workflow(vault, wf);
  ASSERT_EQ(publish(vault / "workflows" / "acme"), "v1");
}

TEST(WorkflowForTest, PinnedWorkflowsLoadAndLegacyProjectsMigrateFirst) {
  OperatorWorld world;
  nalto::testing::VaultFixture fixture;
  ScopedEnv no_env_repo(kKnowledgeRepoEnv, nullptr);
  OnboardingConfig config = world.config();
  config.knowledge_repo = fixture.knowledge_repo();
  world.configure(config);
  auto state = started_state(world);
  ASSERT_TRUE(state->knowledge_repo());
  publish_acme(world.vault());

  // A pinned version.
  world.make_project("pinned", "stg::01-intake", "acme@v1");
  const ProjectWorkflow pinned = workflow_for(*state, "pinned");
  EXPECT_EQ(pinned.workflow().name, "Acme delivery");
  EXPECT_EQ(pinned.current_stage().id, "stg::01-intake");
  EXPECT_EQ(pinned.project_dir(), fs::canonical(world.vault()) / "projects" / "pinned");

  // A legacy builder reference with its snapshot folder is migrated onto v1
  // of the central workflow before it is loaded.
  const fs::path legacy = world.make_project("legacy", "stg::02-review", "builder:acme");
  Workflow snapshot = load_workflow(world.vault() / "workflows" / "acme");
  write_workflow_folder(legacy / "workflow", snapshot);
  EXPECT_EQ(workflow_for(*state, "legacy").current_stage().id, "stg::02-review");
  EXPECT_EQ(read_project(legacy).workflow_ref, std::optional<std::string>("acme@v1"));
  EXPECT_FALSE(fs::exists(legacy / "workflow"));

  struct Case {
    std::string slug;
    std::optional<std::string> ref;
    bool snapshot;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no-ref", std::nullopt, false, "Could not load workflow for project 'no-ref': no-ref has no workflow_ref"},
      {"gone-version", "acme@v9", false, "Could not load workflow for project 'gone-version': No such version at "},
      {"old-playbook", "playbook:nothing", true,
       "Legacy migration failed for project 'old-playbook': Cannot migrate playbook 'nothing': no matching skill "
       "found in " +
           world.skills_root().string()},
      // Nothing to migrate without a snapshot folder: the legacy reference
      // then cannot be loaded.
      {"bare-legacy", "builder:acme", false,
       "Could not load workflow for project 'bare-legacy': bare-legacy still uses legacy ref"},
  };
  for (const auto& c : cases) {
    const fs::path dir = world.make_project(c.slug, "stg::01-intake", c.ref);
    if (c.snapshot) write_workflow_folder(dir / "workflow", snapshot);
    auto [status, detail] = refusal([&] { workflow_for(*state, c.slug); });
    EXPECT_EQ(status, 409) << c.slug;
    EXPECT_TRUE(starts_with(detail.get<std::string>(), c.detail)) << detail;
  }

  // Without a knowledge repository the trigger does nothing.
  state->settings().set_knowledge_repo(std::nullopt);
  const fs::path waiting = world.make_project("waiting", "stg::01-intake", "builder:acme");
  write_workflow_folder(waiting / "workflow", snapshot);
  migrate_if_legacy(*state, waiting);
  EXPECT_EQ(read_project(waiting).workflow_ref, std::optional<std::string>("builder:acme"));
  EXPECT_TRUE(fs::exists(waiting / "workflow"));
}

// Starts a run the way the stage endpoints do: start_run with a source that
// blocks until released, answered with the run's stream.
class RunRoute {
 public:
  explicit RunRoute(http::App& app, std::shared_ptr<AppState> state) : state_(std::move(state)) {
    app.post("/api/test/{slug}/run", [this](http::Request& req) {
      auto run = start_run(*state_, req.path_param("slug"), [&]() -> RunPlan {
        if (req.path_param("slug") == "refused") throw http::HttpError(404, "Project 'refused' not found");
        prepared_++;
        return RunPlan{state_->config()->vault_root / "projects" / req.path_param("slug"), "stg::01-intake",
                       [this](const EventConsumer& consume, const std::shared_ptr<ProcessStop>&) {
                         consume(TokenDelta{"started"});
                         std::unique_lock lock(mu_);
                         cv_.wait(lock, [&] { return released_; });
                         consume(TurnComplete{"success"});
                       }};
      });
      return sse_response(run);
    });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int prepared() const { return prepared_; }

 private:
  std::shared_ptr<AppState> state_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> prepared_{0};
};

TEST(SingleRunTest, TwentyConcurrentStartsAdmitExactlyOne) {
  OperatorWorld world;
  world.configure();
  auto state = std::make_shared<AppState>(world.options());
  auto app = create_app(state);
  RunRoute route(*app, state);
  test::TestServer server(std::move(app));
  world.make_project("acme");

  constexpr int kRequests = 20;
  std::vector<std::unique_ptr<testing::StreamClient>> clients;
  std::atomic<bool> go{false};
  std::vector<std::thread> starters;
  std::mutex clients_mu;
  for (int i = 0; i < kRequests; ++i) {
    starters.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto c = std::make_unique<testing::StreamClient>(server.port(), "POST", "/api/test/acme/run", "{}");
      std::lock_guard lock(clients_mu);
      clients.push_back(std::move(c));
    });
  }
  go = true;
  for (auto& t : starters) t.join();
  int admitted = 0, refused = 0;
  for (auto& c : clients) {
    const int status = c->wait_status();
    if (status == 200) {
      ++admitted;
      EXPECT_TRUE(c->wait_frames(1));
      EXPECT_EQ(c->content_type(), "text/event-stream");
    } else {
      ++refused;
      EXPECT_EQ(status, 409);
      EXPECT_TRUE(c->wait_finished());
      EXPECT_EQ(Json::parse(c->body()),
                Json::parse(R"({"detail": "A stage run or chat reply is already in flight for this project"})"));
    }
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(refused, kRequests - 1);
  EXPECT_EQ(route.prepared(), 1);
  EXPECT_TRUE(state->runs().in_flight("acme"));

  // A refused preparation leaves the slot free; other projects run alongside.
  testing::StreamClient other(server.port(), "POST", "/api/test/refused/run", "{}");
  EXPECT_EQ(other.wait_status(), 404);
  EXPECT_FALSE(state->runs().in_flight("refused"));

  route.release();
  for (auto& c : clients) EXPECT_TRUE(c->wait_finished());
  EXPECT_FALSE(state->runs().in_flight("acme"));
  // Once the run has closed, the next one is admitted.
  testing::StreamClient next(server.port(), "POST", "/api/test/acme/run", "{}");
  EXPECT_EQ(next.wait_status(), 200);
  EXPECT_TRUE(next.wait_finished());
  EXPECT_EQ(next.frames().size(), 2u);
  // Both runs appended their transcripts to the stage's history, in order.
  EXPECT_EQ(read_stage_history(world.vault() / "projects" / "acme", "stg::01-intake").size(), 4u);
}

}  // namespace
}  // namespace nalto::op
