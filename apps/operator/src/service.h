// The operator service's core: the process-wide state every endpoint stands
// on (AppState), start-up, the request helpers that gate on the
// configuration and resolve a project folder, the per-project locks, the
// orchestrator cache, healing of a stale `claude` path, the legacy-migration
// trigger, workflow loading, and the single-run rule for stage runs and chat
// replies.
//
// Concurrency. Requests run on the HTTP server's worker threads, each
// stream on a thread of its own; runs go on threads of their own (RunTasks).
// AppState's tables are guarded by one state mutex, which is held only for
// short, IO-free steps; the sequences that must be atomic with respect to
// other requests are made so explicitly:
//   - the single-run rule: start_run() checks that no run of the project is
//     in flight and reserves its slot in one locked step, prepares the run
//     outside the lock (the slot stays reserved, so a second request is
//     refused meanwhile), then registers the run;
//   - replay-then-register of a listener: under the run's own mutex
//     (ActiveRun::subscribe);
//   - stopping: stop_run() and stop_all_runs() ask the runs' process groups
//     to end, deny their waiting permission prompts, and wait (a grace
//     period, then a kill) until the runs have closed, without any lock
//     of this module held; once stop_all_runs() has begun, no run starts;
//   - configuration changes (healing, onboarding save, settings): one writer
//     at a time compares, writes the file, replaces the configuration and
//     empties the orchestrator cache (update_config).
// Nothing holds the state mutex together with another lock of this module.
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
#include "operator/src/permissions.h"
#include "operator/src/run_stream.h"
#include "runner/orchestrator.h"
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
                                                             "notes.md", ".claude",   ".obsidian"};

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

// The process-wide state of one service instance. Every member function is
// thread-safe.
class AppState {
 public:
  explicit AppState(ServiceOptions options = {});
  ~AppState();  // stops the runs still going (stop_all_runs) and waits for them
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const ServiceOptions& options() const { return options_; }
  fs::path config_path() const;
  fs::path skills_root() const;
  std::vector<std::string> permission_mcp_command() const;

  // ---- configuration, knowledge repository, playbook ----
  std::optional<OnboardingConfig> config() const;
  std::optional<fs::path> knowledge_repo() const;
  void set_knowledge_repo(std::optional<fs::path> repo);
  std::optional<Playbook> playbook() const;
  void set_playbook(std::optional<Playbook> playbook);

  // Replaces the configuration as one writer at a time: `change` gets the
  // current configuration and returns the new one, or nothing to leave
  // everything as it is. A new configuration is written to the settings
  // file first (write_config; its errors propagate and change nothing),
  // then becomes current, and the orchestrator cache is emptied. Returns the
  // configuration before the change when one was made.
  using ConfigChange = std::function<std::optional<OnboardingConfig>(const std::optional<OnboardingConfig>&)>;
  std::optional<std::optional<OnboardingConfig>> update_config(const ConfigChange& change);
  // Sets the configuration without writing it (start-up).
  void set_config(std::optional<OnboardingConfig> config);

  // ---- orchestrator cache ----
  // The cached orchestrator of the slug, if any.
  std::shared_ptr<ProjectOrchestrator> cached_orchestrator(const std::string& slug) const;
  // Caches `orchestrator` under the slug unless one is there already or the
  // cache was emptied since `generation` was read; returns the one cached
  // (or `orchestrator` itself when it could not be cached).
  std::shared_ptr<ProjectOrchestrator> cache_orchestrator(const std::string& slug,
                                                          std::shared_ptr<ProjectOrchestrator> orchestrator,
                                                          uint64_t generation);
  // The configuration and the cache generation, read together.
  std::pair<std::optional<OnboardingConfig>, uint64_t> config_for_cache() const;
  size_t orchestrator_count() const;

  // ---- runs ----
  // The latest run of the slug (running or closed), if any.
  std::shared_ptr<ActiveRun> active_run(const std::string& slug) const;
  void remove_active_run(const std::string& slug);
  // A run of the slug is in flight: its latest run is not done, or one is
  // being started.
  bool run_in_flight(const std::string& slug) const;
  RunTasks& run_tasks() { return run_tasks_; }
  // Runs `sweep` on a thread of its own beside the requests (a second call
  // waits for the first sweep to end).
  void sweep_in_background(std::function<void()> sweep) { sweep_ = std::jthread(std::move(sweep)); }
  // The steps of start_run: reserve the slug's run slot (false when a run
  // is in flight or being started), then either register the prepared run
  // (which frees the reservation) or release the reservation.
  // Once shutdown has begun, no slot is reserved or committed: reserving
  // answers 503 and committing false.
  bool reserve_run_slot(const std::string& slug);
  bool commit_run(const std::string& slug, std::shared_ptr<ActiveRun> run);
  void release_run_slot(const std::string& slug);
  // The runs not yet done, by slug.
  std::map<std::string, std::shared_ptr<ActiveRun>> runs_in_flight() const;
  // Refuses every later run; returns the runs in flight at that moment.
  std::map<std::string, std::shared_ptr<ActiveRun>> begin_shutdown();
  bool shutting_down() const;

  // ---- run journals ----
  // This service instance's id, which its run journals carry (16 hex
  // digits, new at every start).
  const std::string& instance_id() const { return instance_id_; }
  JournalSyncer& journals() { return *journals_; }

  // ---- prompt drafts ----
  std::optional<std::string> prompt_override(const std::string& slug, const std::string& stage_id) const;
  void set_prompt_override(const std::string& slug, const std::string& stage_id, std::string draft);
  void clear_prompt_overrides(const std::string& slug);

  // ---- per-project locks ----
  // The lock of a project folder, made on first use and keyed by the
  // folder itself (project_lock_key): every path that leads to one folder
  // gets one lock, and a folder put in another's place gets its own.
  std::shared_ptr<std::mutex> project_lock(const fs::path& project_dir);
  // The folder's device and inode as found from a handle inside the
  // projects folder (links there that stay inside followed); its path when
  // there is no such folder.
  static std::string project_lock_key(const fs::path& project_dir);
  // Drops every in-memory entry of a deleted project: its orchestrator, run
  // slot, prompt drafts and (by `lock_key`, taken before the delete) its lock.
  void forget_project(const std::string& slug, const std::string& lock_key);

  // ---- permission relay ----
  const std::shared_ptr<PermissionRelay>& permissions() const { return permissions_; }

  // ---- search ----
  // The projects' search index (apps/shared/search_endpoints.h), made on
  // the first search.
  const std::shared_ptr<apps::SearchService>& search() const { return search_; }

 private:
  const ServiceOptions options_;

  // Serialises configuration writers (update_config); held while the
  // settings file is written, never together with mu_ taken first.
  Mutex config_write_mu_ ACQUIRED_BEFORE(mu_);

  mutable Mutex mu_;  // the state mutex
  std::optional<OnboardingConfig> config_ GUARDED_BY(mu_);
  std::optional<fs::path> knowledge_repo_ GUARDED_BY(mu_);
  std::optional<Playbook> playbook_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ProjectOrchestrator>> orchestrators_ GUARDED_BY(mu_);
  uint64_t cache_generation_ GUARDED_BY(mu_) = 0;  // bumped whenever orchestrators_ is emptied
  std::map<std::string, std::shared_ptr<ActiveRun>> active_runs_ GUARDED_BY(mu_);
  std::set<std::string> starting_runs_ GUARDED_BY(mu_);  // slugs whose run is being prepared
  std::map<std::string, std::map<std::string, std::string>> prompt_overrides_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<std::mutex>> project_locks_ GUARDED_BY(mu_);
  bool shutting_down_ GUARDED_BY(mu_) = false;

  const std::string instance_id_;
  const std::shared_ptr<JournalSyncer> journals_;

  const std::shared_ptr<PermissionRelay> permissions_ = std::make_shared<PermissionRelay>();
  const std::shared_ptr<apps::SearchService> search_ =
      std::make_shared<apps::SearchService>(search::make_project_corpus);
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
