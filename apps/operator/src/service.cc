#include "operator/src/service.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <future>
#include <vector>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/parallel.h"
#include "core/text.h"
#include "core/vault.h"
#include "http/startup.h"
#include "operator/src/attention.h"
#include "projects/overrides.h"
#include "projects/project_store.h"
#include "projects/workflow_refs.h"

namespace nalto::op {

using http::HttpError;

namespace {

const log::Logger kLog("service");

constexpr const char* kOnboardingIncomplete = "Onboarding not complete";
constexpr const char* kNoPlaybook = "No playbook installed under ~/.claude/skills/";
constexpr const char* kRunInFlight = "A stage run or chat reply is already in flight for this project";
// How long a run may take to close once its process group has been killed.
constexpr std::chrono::milliseconds kCloseAfterKill{10000};

// The whole slug matches kSafeSlugRe (a trailing line feed does not
// pass) and fits in a file name.
bool is_safe_slug(std::string_view slug) {
  constexpr std::string_view kSlugChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
  return !slug.empty() && slug.size() <= NAME_MAX && slug.find_first_not_of(kSlugChars) == std::string_view::npos;
}

[[noreturn]] void invalid_slug(const std::string& slug) {
  throw HttpError(400, "Invalid project slug: " + quote_literal(slug));
}

// Removes what killed writes left behind in the project folders: the
// temporaries of our own atomic writes last written before `older_than`,
// which would otherwise stay forever.
void remove_stale_project_temporaries(const fs::path& vault_root, std::chrono::system_clock::time_point older_than) {
  const Resolved projects = resolve_beneath(vault_root, vault_root / "projects", Leaf::kMustExist);
  if (projects.status != Containment::kInside) return;
  size_t removed = 0;
  for (const VaultEntry& e : list_beneath(projects.path, projects.path).value_or(std::vector<VaultEntry>{})) {
    if (e.name.starts_with(".") || e.kind != EntryKind::kFolder) continue;
    removed += remove_stale_temporaries(projects.path / e.name, older_than);
  }
  if (removed > 0)
    kLog.info("Removed %d stale temporary file(s) under %s", static_cast<int>(removed), projects.path.c_str());
}

}  // namespace

// ---- AppState ----

AppState::AppState(ServiceOptions options)
    : options_(std::move(options)),
      settings_(options_.config_path, [this] { orchestrators_.clear(); }),
      instance_id_(random_hex(16)),
      journals_(std::make_shared<JournalSyncer>(options_.journal_sync_interval)) {
  // Whatever a run streamed before it asks the user is on the disk while
  // the user decides.
  permissions_->on_prompt([this](const Json& payload) {
    journals_->sync_all();
    // Other services on the vault learn of the prompt from its marker.
    if (auto config = this->config()) mark_waiting_prompt(config->vault_root, payload, instance_id_);
  });
  permissions_->on_settled([this](const Json& payload) {
    if (auto config = this->config()) clear_waiting_prompt(config->vault_root, payload);
  });
}

AppState::~AppState() {
  stop_all_runs(*this);
  run_tasks_.wait_idle();
}

fs::path AppState::skills_root() const { return options_.skills_root ? *options_.skills_root : default_skills_root(); }

std::vector<std::string> AppState::permission_mcp_command() const {
  return options_.permission_mcp_command.empty() ? op::permission_mcp_command() : options_.permission_mcp_command;
}

void AppState::forget_project(const std::string& slug, const std::string& lock_key) {
  orchestrators_.erase(slug);
  runs_.remove(slug);
  prompt_drafts_.clear(slug);
  project_locks_.erase(lock_key);
}

// ---- start-up ----

std::optional<Playbook> load_playbook_from_skills(const fs::path& skills_root) {
  for (const auto& path : discover_playbooks(skills_root)) {
    try {
      return load_playbook(path);
    } catch (const ValidationError& e) {
      kLog.warning("Skipping invalid playbook %s: %s", path.c_str(), e.what());
    } catch (const std::exception& e) {
      // An unreadable file (no permission, vanished meanwhile) must not keep
      // the service from starting either.
      kLog.warning("Skipping unreadable playbook %s: %s", path.c_str(), e.what());
    }
  }
  return std::nullopt;
}

void lifespan(AppState& state) {
  std::string problem;
  std::optional<OnboardingConfig> config = read_config(state.config_path(), &problem);
  state.settings().set_config(config);
  if (config) {
    // The claude check waits on a child process; the knowledge repository is
    // located meanwhile.
    auto claude_check =
        std::async(std::launch::async, [path = config->claude_binary] { return check_claude_binary(path); });
    try {
      state.settings().set_knowledge_repo(discover_knowledge_repo(config->vault_root, config->knowledge_repo));
    } catch (const NotFoundError&) {
      state.settings().set_knowledge_repo(std::nullopt);
    }
    try {
      heal_claude_binary_if_stale(state, claude_check.get());
    } catch (const std::exception& e) {
      // Healing rewrites the settings file; a failed write leaves the
      // configuration as it was and the service still starts.
      kLog.warning("Could not heal claude_binary: %s", e.what());
    }
  } else {
    state.settings().set_knowledge_repo(std::nullopt);
  }
  state.settings().set_playbook(load_playbook_from_skills(state.skills_root()));
  if (config) {
    // Temporaries of writes killed before this start are swept while the
    // service already answers, on a thread that yields to the requests. A
    // write of the service's own is never older than the start; the margin
    // covers file times, which lag the clock by a tick, and a write the
    // builder began just before.
    const auto older_than = vault_env().now() - kStaleTemporaryMargin;
    state.sweep_in_background([&state, vault_root = config->vault_root, older_than] {
      lower_thread_priority();
      recover_crashed_runs(state, vault_root);
      remove_stale_project_temporaries(vault_root, older_than);
    });
  }
}

std::string detail::strip_version_suffix(const std::string& value) {
  const auto cut = value.find(" (");
  return cut == std::string::npos ? value : value.substr(0, cut);
}

void heal_claude_binary_if_stale(AppState& state, const std::optional<CheckResult>& check) {
  const auto config = state.config();
  if (!config) return;
  const CheckResult result = check ? *check : check_claude_binary(config->claude_binary);
  if (!result.ok || !result.resolved_value) return;
  const fs::path healed = detail::strip_version_suffix(*result.resolved_value);
  fs::path old_path;
  auto changed =
      state.settings().update([&](const std::optional<OnboardingConfig>& current) -> std::optional<OnboardingConfig> {
        // Compared with the configuration as it stands now: a save that landed
        // while the check ran wins over the check's finding only if it agrees.
        if (!current || normalize_path(healed) == normalize_path(current->claude_binary)) return std::nullopt;
        old_path = current->claude_binary;
        OnboardingConfig next = *current;
        next.claude_binary = healed;
        return next;
      });
  if (changed) kLog.info("Auto-healed stale claude_binary in config: %s -> %s", old_path.c_str(), healed.c_str());
}


// ---- request helpers ----

OnboardingConfig require_config(const AppState& state) {
  auto config = state.config();
  if (!config) throw HttpError(409, kOnboardingIncomplete);
  return *config;
}

Playbook require_playbook(const AppState& state) {
  auto playbook = state.playbook();
  if (!playbook) throw HttpError(404, kNoPlaybook);
  return *playbook;
}

fs::path resolve_project_dir(const AppState& state, const std::string& slug) {
  const OnboardingConfig config = require_config(state);
  if (!is_safe_slug(slug) || slug.front() == '.') invalid_slug(slug);
  const auto not_found = [&slug] { return HttpError(404, "Project " + quote_literal(slug) + " not found"); };
  // The projects folder stays inside the vault, the project folder inside
  // the projects folder, and its index inside the project folder.
  const Resolved root = resolve_beneath(config.vault_root, config.vault_root / "projects", Leaf::kMustExist);
  if (root.status == Containment::kOutside) throw HttpError(400, "The projects folder links outside the vault");
  if (root.status == Containment::kMissing) throw not_found();
  const fs::path candidate = root.path / slug;
  const Resolved project = resolve_beneath(root, candidate, Leaf::kMustExist);
  if (project.status == Containment::kOutside) invalid_slug(slug);
  if (project.status == Containment::kMissing) throw not_found();
  const Resolved index = resolve_beneath(project, candidate / kIndexFilename, Leaf::kMustExist);
  if (index.status != Containment::kInside) throw not_found();
  const std::optional<VaultStat> st = stat_beneath(project.path, index.path);
  if (!st || st->kind != EntryKind::kFile) throw not_found();
  return candidate;
}

std::vector<std::string> permission_mcp_command() {
  return {http::current_executable().string(), kPermissionMcpFlag};
}

std::shared_ptr<ProjectOrchestrator> orchestrator_for(AppState& state, const std::string& slug) {
  if (auto cached = state.orchestrators().find(slug)) return cached;
  for (;;) {
    // The generation first, then the configuration (see OrchestratorCache).
    const uint64_t generation = state.orchestrators().generation();
    const auto config = state.config();
    if (!config) throw HttpError(409, kOnboardingIncomplete);
    const fs::path project_dir = resolve_project_dir(state, slug);
    OrchestratorConfig oc{config->claude_binary, state.permission_mcp_command(), config->model};
    auto made = std::make_shared<ProjectOrchestrator>(project_dir, std::move(oc));
    auto cached = state.orchestrators().put(slug, made, generation);
    // The configuration changed while this one was made: make it again from
    // the new configuration, so no orchestrator of an old one survives.
    if (cached == made && state.orchestrators().find(slug) != made) continue;
    return cached;
  }
}

void migrate_if_legacy(AppState& state, const fs::path& project_dir) {
  const auto config = state.config();
  const auto knowledge_repo = state.knowledge_repo();
  if (!config || !knowledge_repo) return;
  std::optional<VaultStat> index;
  try {
    index = stat_beneath(project_dir, project_dir / kIndexFilename);
  } catch (const OutsideRootError&) {
  }
  if (!index || index->kind != EntryKind::kFile) return;
  const ProjectMeta project = read_project(project_dir);
  if (!project.workflow_ref) return;
  ParsedRef parsed;
  try {
    parsed = parse_ref(*project.workflow_ref);
  } catch (const WorkflowRefError&) {
    return;
  }
  if (parsed.kind != RefKind::kLegacy) return;
  try {
    migrate_legacy_project(project_dir, config->vault_root, state.skills_root(), *knowledge_repo);
  } catch (const WorkflowRefError& e) {
    throw HttpError(
        409, "Legacy migration failed for project " + quote_literal(project_dir.filename().string()) + ": " + e.what());
  }
}

Workflow load_project_workflow(const std::string& slug, const fs::path& project_dir, const fs::path& vault_root) {
  const auto refuse = [&slug](const std::exception& e) {
    return HttpError(409, "Could not load workflow for project " + quote_literal(slug) + ": " + e.what());
  };
  try {
    return load_for_project(project_dir, vault_root);
  } catch (const WorkflowRefError& e) {
    throw refuse(e);
  } catch (const OverrideVersionMismatchError& e) {
    throw refuse(e);
  }
}

ProjectWorkflow workflow_for(AppState& state, const std::string& slug) {
  const fs::path project_dir = resolve_project_dir(state, slug);
  migrate_if_legacy(state, project_dir);
  const OnboardingConfig config = require_config(state);
  return ProjectWorkflow(project_dir, load_project_workflow(slug, project_dir, config.vault_root));
}

void reject_if_run_in_flight(const AppState& state, const std::string& slug) {
  if (state.runs().in_flight(slug)) throw HttpError(409, kRunInFlight);
}

// ---- runs ----

namespace {

// A new journal for the plan's run, after recovering the one a crash left
// for its stage (both under the project's lock, which the start-up recovery
// takes too); nothing when it cannot be made (logged: the run goes on
// without one).
std::shared_ptr<RunJournal> open_journal(AppState& state, const RunPlan& plan) {
  if (!is_valid_stage_id(plan.stage_id)) return nullptr;
  try {
    const auto project_lock = state.project_lock(plan.project_dir);
    std::lock_guard<std::mutex> lock(*project_lock);
    recover_run_journals(plan.project_dir, state.instance_id(), plan.stage_id);
    return std::make_shared<RunJournal>(plan.project_dir, plan.stage_id, state.instance_id());
  } catch (const std::exception& e) {
    kLog.warning("No journal for the run of %s in %s: %s", plan.stage_id.c_str(), plan.project_dir.c_str(),
                 e.what());
    return nullptr;
  }
}

// Stops `runs` together: SIGTERM to each process group, then `deny` (the
// stop is recorded first, so a CLI that goes on after a denied prompt still
// ends as stopped), the grace period for all, SIGKILL to those still going,
// then the wait for their close.
void end_runs(const AppState& state, const std::vector<std::shared_ptr<ActiveRun>>& runs, const StopReason& reason,
              const std::function<size_t()>& deny) {
  using Clock = std::chrono::steady_clock;
  for (const auto& run : runs) run->stop()->request(reason);
  if (const size_t denied = deny(); denied > 0) {
    kLog.info("Denied %d waiting permission prompt(s) of the stopped run(s)", static_cast<int>(denied));
  }
  const auto deadline = Clock::now() + state.options().stop_grace;
  for (const auto& run : runs) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    run->wait_done(std::max(left, std::chrono::milliseconds(0)));
  }
  for (const auto& run : runs) {
    if (!run->done()) run->stop()->kill();
  }
  for (const auto& run : runs) {
    if (!run->wait_done(kCloseAfterKill)) {
      kLog.warning("A stopped run of %s has not closed", run->project_dir() ? run->project_dir()->c_str() : "?");
    }
  }
}

}  // namespace

std::shared_ptr<ActiveRun> start_run(AppState& state, const std::string& slug,
                                     const std::function<RunPlan()>& prepare) {
  if (!state.runs().reserve(slug)) throw HttpError(409, kRunInFlight);
  RunPlan plan;
  try {
    plan = prepare();
  } catch (...) {
    state.runs().release(slug);
    throw;
  }
  std::shared_ptr<RunJournal> journal;
  try {
    journal = open_journal(state, plan);
  } catch (...) {
    state.runs().release(slug);
    throw;
  }
  auto run = std::make_shared<ActiveRun>(plan.project_dir, plan.stage_id, journal);
  if (!state.runs().commit(slug, run)) {
    if (journal) journal->remove();
    throw HttpError(503, kShuttingDown);
  }
  if (journal) state.journals().track(journal);
  state.run_tasks().start(run, std::move(plan.source));
  return run;
}

bool prompt_of_run(const Json& payload, const std::string& slug, bool only_run) {
  const auto project = payload.find("project");
  if (project != payload.end() && project->is_string()) return project->get<std::string>() == slug;
  return only_run;
}

std::shared_ptr<ActiveRun> stop_run(AppState& state, const std::string& slug, const StopReason& reason) {
  const auto runs = state.runs().running();
  const auto it = runs.find(slug);
  if (it == runs.end()) return nullptr;
  const bool only_run = runs.size() == 1;
  end_runs(state, {it->second}, reason, [&] {
    return state.permissions()->deny_where([&](const Json& payload) { return prompt_of_run(payload, slug, only_run); });
  });
  return it->second;
}

void stop_all_runs(AppState& state) {
  const auto runs = state.runs().begin_shutdown();
  if (!runs.empty()) kLog.info("Stopping %d run(s)", static_cast<int>(runs.size()));
  std::vector<std::shared_ptr<ActiveRun>> all;
  for (const auto& [slug, run] : runs) all.push_back(run);
  end_runs(state, all, kShutdownStop,
           [&state] { return state.permissions()->deny_where([](const Json&) { return true; }); });
}

void recover_crashed_runs(AppState& state, const fs::path& vault_root) {
  try {
    const Vault vault(vault_root);
    const auto projects = vault.list(vault_root / "projects");
    if (!projects) return;
    for (const auto& entry : *projects) {
      if (entry.name.starts_with(".") || entry.kind != EntryKind::kFolder) continue;
      const fs::path project_dir = vault_root / "projects" / entry.name;
      if (!vault.stat(project_dir / kHistorySubdir)) continue;
      const auto project_lock = state.project_lock(project_dir);
      std::lock_guard<std::mutex> lock(*project_lock);
      recover_run_journals(project_dir, state.instance_id());
    }
  } catch (const std::exception& e) {
    kLog.warning("Could not recover interrupted runs: %s", e.what());
  }
}

http::Response sse_response(std::shared_ptr<const ActiveRun> run) {
  return http::Response::stream(kSseMediaType, stream_producer(std::move(run)));
}

}  // namespace nalto::op
