// The operator service's core: the process-wide state every endpoint stands
// on (AppState), start-up, the request helpers that gate on the
// configuration and resolve a project folder, the per-project locks, the
// orchestrator cache, healing of a stale `claude` path, the legacy-migration
// trigger, workflow loading, and the single-run rule for stage runs and chat
// replies.
//
// Concurrency. Requests run on the HTTP server's worker threads, each
// stream on a thread of its own; runs go on threads of their own (RunTasks).
// AppState's tables live in its parts (state.h), each guarded by a mutex of
// its own that is held only for short, IO-free steps; the sequences that
// must be atomic with respect to other requests are made so explicitly:
//   - the single-run rule: start_run() checks that no run of the project is
//     in flight and reserves its slot in one locked step of the
//     RunRegistry, prepares the run outside the lock (the slot stays
//     reserved, so a second request is refused meanwhile), then registers
//     the run;
//   - replay-then-register of a listener: under the run's own mutex
//     (ActiveRun::subscribe);
//   - stopping: stop_run() and stop_all_runs() ask the runs' process groups
//     to end, deny their waiting permission prompts, and wait (a grace
//     period, then a kill) until the runs have closed, without any lock
//     of this module held; once stop_all_runs() has begun, no run starts;
//   - configuration changes (healing, onboarding save, settings): one writer
//     at a time compares, writes the file, replaces the configuration and
//     empties the orchestrator cache (ConfigStore::update); an orchestrator
//     made meanwhile from the old configuration is not kept (see
//     OrchestratorCache).
// No two table mutexes are ever held together; the ConfigStore's writer
// lock is held while the settings file is written and the cache emptied.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/search_endpoints.h"
#include "core/mutex.h"
#include "engine/project_workflow.h"
#include "http/app.h"
#include "operator/src/onboarding.h"
#include "operator/src/allow_rules.h"
#include "operator/src/permissions.h"
#include "operator/src/run_stream.h"
#include "operator/src/state.h"
#include "runner/orchestrator.h"
#include "shared/changes_api.h"
#include "workflows/check_result.h"
#include "workflows/playbooks.h"

namespace nalto::op {

namespace fs = std::filesystem;

inline constexpr const char* kAppTitle = "Nalto-Workflow";
inline constexpr const char* kPermissionMcpFlag = "--permission-mcp";
// How long a stopped run's process group has between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{5000};
// The whole project slug must match.
inline constexpr const char* kSafeSlugRe = "^[A-Za-z0-9._-]+$";
// Names the project file list never shows.
inline const std::set<std::string> kExcludedProjectFiles = {"index.md", "events.md", "comments.md",
                                                             "notes.md", ".claude",   ".obsidian",
                                                             "allowed-tools.md"};

// What a service instance is built with. The defaults are those of the
// installed application; tests point them into a temporary folder.
struct ServiceOptions {
  // Front-end files served under "/" (when it is a folder).
  std::optional<fs::path> frontend_dist;
  // The settings file; default_config_path() when absent.
  std::optional<fs::path> config_path;
  // SKILLS_ROOT: where playbooks are looked for; default_skills_root() when
  // absent.
  std::optional<fs::path> skills_root;
  // The command that starts the permission relay server; empty means
  // permission_mcp_command().
  std::vector<std::string> permission_mcp_command;
  // The grace period of a stopped run (kStopGrace); tests shorten it.
  std::chrono::milliseconds stop_grace = kStopGrace;
  // How often the journals of running runs are synced.
  std::chrono::milliseconds journal_sync_interval = kJournalSyncInterval;
};

// The process-wide state of one service instance: the parts of state.h,
// the permission relay, the run journals, the run threads and the start-up
// sweep. Every member function is thread-safe.
class AppState {
 public:
  explicit AppState(ServiceOptions options = {});
  ~AppState();  // stops the runs still going (stop_all_runs) and waits for them
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const ServiceOptions& options() const { return options_; }
  fs::path skills_root() const;
  std::vector<std::string> permission_mcp_command() const;

  // ---- the parts ----
  ConfigStore& settings() { return settings_; }
  const ConfigStore& settings() const { return settings_; }
  OrchestratorCache& orchestrators() { return orchestrators_; }
  const OrchestratorCache& orchestrators() const { return orchestrators_; }
  RunRegistry& runs() { return runs_; }
  const RunRegistry& runs() const { return runs_; }
  PromptDrafts& prompt_drafts() { return prompt_drafts_; }
  const PromptDrafts& prompt_drafts() const { return prompt_drafts_; }
  ProjectLocks& project_locks() { return project_locks_; }
  const std::shared_ptr<PermissionRelay>& permissions() const { return permissions_; }
  RunTasks& run_tasks() { return run_tasks_; }
  // This service instance's id, which its run journals carry (16 hex
  // digits, new at every start).
  const std::string& instance_id() const { return instance_id_; }
  JournalSyncer& journals() { return *journals_; }

  // Shorthands for what most handlers read.
  std::optional<OnboardingConfig> config() const { return settings_.config(); }
  std::optional<fs::path> knowledge_repo() const { return settings_.knowledge_repo(); }
  std::optional<Playbook> playbook() const { return settings_.playbook(); }
  fs::path config_path() const { return settings_.path(); }
  std::shared_ptr<std::mutex> project_lock(const fs::path& project_dir) { return project_locks_.of(project_dir); }

  // Runs `sweep` on a thread of its own beside the requests (a second call
  // waits for the first sweep to end).
  void sweep_in_background(std::function<void()> sweep) { sweep_ = std::jthread(std::move(sweep)); }

  // Drops every in-memory entry of a deleted project: its orchestrator, run
  // slot, prompt drafts and (by `lock_key`, ProjectLocks::key taken before
  // the delete) its lock.
  void forget_project(const std::string& slug, const std::string& lock_key);

  // The "Allow for this run" answers of the runs in flight.
  RunAllows& run_allows() const { return *run_allows_; }
  // The digests of the project rule files the user trusts, kept beside the
  // settings file.
  RulesTrust& rules_trust() const { return *rules_trust_; }

  // ---- change feed of the vault and the settings (shared/changes_api.h) ----
  const std::shared_ptr<apps::LiveFeed>& live() const { return live_; }

  // ---- search ----
  // The projects' search index (apps/shared/search_endpoints.h), made on
  // the first search.
  const std::shared_ptr<apps::SearchService>& search() const { return search_; }

 private:
  const ServiceOptions options_;

  OrchestratorCache orchestrators_;
  ConfigStore settings_;  // empties orchestrators_ on every change
  RunRegistry runs_;
  PromptDrafts prompt_drafts_;
  ProjectLocks project_locks_;

  const std::string instance_id_;
  const std::shared_ptr<JournalSyncer> journals_;

  const std::shared_ptr<PermissionRelay> permissions_ = std::make_shared<PermissionRelay>();
  const std::shared_ptr<RunAllows> run_allows_ = std::make_shared<RunAllows>();
  const std::shared_ptr<RulesTrust> rules_trust_ =
      std::make_shared<RulesTrust>(config_path().parent_path() / kRulesTrustFilename);
  const std::shared_ptr<apps::LiveFeed> live_ =
      std::make_shared<apps::LiveFeed>(live::ChangeFeedOptions{.settings_file = config_path()});
  const std::shared_ptr<apps::SearchService> search_ = std::make_shared<apps::SearchService>(
      search::make_project_corpus, [live = live_] { return live->current(); });
  // The start-up sweep of temporaries left by killed writes; it runs while
  // requests are served and is joined before the tables go.
  std::jthread sweep_;
  // Declared last: destroyed first, so runs end while the tables they touch
  // still exist.
  RunTasks run_tasks_;
};

// ---- start-up ----

// The first playbook under `skills_root` (discover_playbooks order) that
// loads; one refused as no valid playbook is skipped (logged); nothing when
// none loads.
std::optional<Playbook> load_playbook_from_skills(const fs::path& skills_root);

// The start-up hook: reads the configuration (a file that cannot be used
// reads as not configured and is logged), locates the knowledge repository
// and heals the claude path when configured, and loads the playbook.
void lifespan(AppState& state);

// Replaces a configured claude path that no longer works by the one the
// claude check found (given, or run now with the configured path): when the
// check passes with a value whose path differs from the configured one
// (compared lexically), the configuration is rewritten, the orchestrator
// cache emptied, and "Auto-healed stale claude_binary in config: %s -> %s"
// logged. Without a configuration nothing happens.
void heal_claude_binary_if_stale(AppState& state, const std::optional<CheckResult>& check = std::nullopt);

// ---- request helpers (refusals are HttpErrors with the status and detail
// the client sees) ----

// 409 "Onboarding not complete".
OnboardingConfig require_config(const AppState& state);
// 404 "No playbook installed under ~/.claude/skills/".
Playbook require_playbook(const AppState& state);
// The project folder of `slug` (the projects root, links resolved, joined
// with the slug). 409 as require_config; 400 "Invalid project slug: '{slug}'"
// for a slug that breaks kSafeSlugRe, is longer than a file name, begins
// with "." or resolves outside the projects root (a folder that is a link to
// elsewhere); 400 when the projects folder links out of the vault; 404
// "Project '{slug}' not found" without an index.md that is a regular file
// inside the project folder.
fs::path resolve_project_dir(const AppState& state, const std::string& slug);
// The running executable's absolute path, then "--permission-mcp".
std::vector<std::string> permission_mcp_command();
// The cached orchestrator, returned without any check; else one made from
// the configuration (409) for resolve_project_dir(slug) (400, 404) and cached.
std::shared_ptr<ProjectOrchestrator> orchestrator_for(AppState& state, const std::string& slug);
// Migrates a project of the legacy scheme; nothing for any other project.
// 409 "Legacy migration failed for project '{name}': {error}".
void migrate_if_legacy(AppState& state, const fs::path& project_dir);
// load_for_project for the project `slug` in `project_dir`: 409 "Could not
// load workflow for project '{slug}': {error}" on a WorkflowRefError, and
// likewise on an OverrideVersionMismatchError: an overlay bound to another
// version than the pin is not applied, so nothing that needs the project's
// workflow can go on until the overlay is re-bound (an upgrade to the
// pinned version does that) or cleared; it is the project's state, not a
// fault of the service.
Workflow load_project_workflow(const std::string& slug, const fs::path& project_dir, const fs::path& vault_root);
// The project's effective workflow: resolve_project_dir, migrate_if_legacy, then
// load_project_workflow.
ProjectWorkflow workflow_for(AppState& state, const std::string& slug);
// 409 "A stage run or chat reply is already in flight for this project".
void reject_if_run_in_flight(const AppState& state, const std::string& slug);

// ---- runs ----

// What a stage run or chat reply needs once prepared.
struct RunPlan {
  fs::path project_dir;
  std::string stage_id;
  EventSource source;
};

// The single-run rule: refuses with 409 (as reject_if_run_in_flight) when
// a run of the slug is in flight or being started, and with 503 "The
// operator is shutting down" once stop_all_runs has begun; otherwise
// reserves the slot, calls `prepare` (whose refusals pass through, leaving
// the slot as it was), recovers a journal that a crash left for the plan's
// stage, registers a new ActiveRun for the plan under the slug (replacing a
// closed one) with a new journal, starts the plan's source on it, and
// returns the run.
std::shared_ptr<ActiveRun> start_run(AppState& state, const std::string& slug, const std::function<RunPlan()>& prepare);

// Stops the slug's run in flight (a stage run or chat reply): its CLI's
// process group gets SIGTERM, its waiting permission prompts are answered
// "deny", and after the grace period the group gets SIGKILL; returns once the run has
// closed (its stop event broadcast and its history written), or nothing
// when no run of the slug is in flight.
std::shared_ptr<ActiveRun> stop_run(AppState& state, const std::string& slug, const StopReason& reason = kUserStop);

// The shutdown of the service: refuses every later run, denies every
// waiting permission prompt and stops every run in flight as stop_run
// does, all at once; returns once they have closed. Idempotent.
void stop_all_runs(AppState& state);

// Whether a permission prompt's payload belongs to the slug's run: it names
// the project ("project": <slug>), or it names none and no other project has
// a run in flight.
bool prompt_of_run(const Json& payload, const std::string& slug, bool only_run);

// Turns the journals that an earlier, crashed start of the service left in
// every project folder into history entries (recover_run_journals), each
// project under its lock. Never throws.
void recover_crashed_runs(AppState& state, const fs::path& vault_root);

// 200 "text/event-stream" streaming `run` to the client (replay, then live).
http::Response sse_response(std::shared_ptr<const ActiveRun> run);

namespace detail {

// The text before the first " (" (the check's value joins the binary and its
// version as "<binary> (<version>)"), or the whole text.
std::string strip_version_suffix(const std::string& value);

}  // namespace detail

}  // namespace nalto::op
