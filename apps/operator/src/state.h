// The parts of the operator's in-memory state, one job each. AppState
// (service.h) owns one of each and wires them together; handlers reach them
// through its accessors (state.settings(), state.runs(), ...).
//
//   ConfigStore        the configuration, the knowledge repository found for
//                      it and the loaded playbook; one writer at a time
//   OrchestratorCache  one orchestrator per project, emptied whenever the
//                      configuration changes
//   RunRegistry        each project's latest run, the run slots being
//                      reserved, and the shutdown that refuses new runs
//   PromptDrafts       prompt texts the user edited, per project and stage
//   ProjectLocks       one mutex per project folder
//
// Every part guards its own tables with a mutex of its own, held only for
// short, IO-free steps (ConfigStore's writer lock excepted: it is held while
// the settings file is written). A part never calls another part while
// holding its table mutex, so no two table mutexes are ever held together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/mutex.h"
#include "operator/src/onboarding.h"
#include "operator/src/run_stream.h"
#include "runner/orchestrator.h"
#include "workflows/playbooks.h"

namespace nalto::op {

namespace fs = std::filesystem;

// The refusal of a run once shutdown has begun (503).
inline constexpr const char* kShuttingDown = "The operator is shutting down";

// The configuration and what is derived from it at start-up or on a save.
class ConfigStore {
 public:
  // `path` is the settings file (default_config_path() when absent);
  // `on_change` runs after every configuration that update() wrote has
  // become current (with the writer lock held, no table lock).
  ConfigStore(std::optional<fs::path> path, std::function<void()> on_change);

  fs::path path() const { return path_ ? *path_ : default_config_path(); }

  std::optional<OnboardingConfig> config() const;
  // Sets the configuration without writing it (start-up).
  void set_config(std::optional<OnboardingConfig> config);
  std::optional<fs::path> knowledge_repo() const;
  void set_knowledge_repo(std::optional<fs::path> repo);
  std::optional<Playbook> playbook() const;
  void set_playbook(std::optional<Playbook> playbook);

  // Replaces the configuration as one writer at a time: `change` gets the
  // current configuration and returns the new one, or nothing to leave
  // everything as it is. A new configuration is written to the settings
  // file first (write_config; its errors propagate and change nothing),
  // then becomes current, then on_change runs. Returns the configuration
  // before the change when one was made.
  using Change = std::function<std::optional<OnboardingConfig>(const std::optional<OnboardingConfig>&)>;
  std::optional<std::optional<OnboardingConfig>> update(const Change& change);

 private:
  const std::optional<fs::path> path_;
  const std::function<void()> on_change_;
  // Serialises writers (update); held while the settings file is written,
  // never taken while mu_ is held.
  Mutex writer_mu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::optional<OnboardingConfig> config_ GUARDED_BY(mu_);
  std::optional<fs::path> knowledge_repo_ GUARDED_BY(mu_);
  std::optional<Playbook> playbook_ GUARDED_BY(mu_);
};

// The orchestrators of the projects, made on first use from the
// configuration of that moment. An orchestrator made from a configuration
// that has since been replaced never stays cached: the maker reads
// generation() before it reads the configuration, and put() refuses an
// orchestrator whose generation is no longer current. Since the
// configuration is replaced before clear() runs, an orchestrator put between
// the two is one of the new configuration or is dropped by clear().
class OrchestratorCache {
 public:
  std::shared_ptr<ProjectOrchestrator> find(const std::string& slug) const;
  // Caches `orchestrator` under the slug unless one is there already or the
  // cache was emptied since `generation` was read; returns the one cached
  // (or `orchestrator` itself when it could not be cached).
  std::shared_ptr<ProjectOrchestrator> put(const std::string& slug, std::shared_ptr<ProjectOrchestrator> orchestrator,
                                           uint64_t generation);
  uint64_t generation() const;
  // Empties the cache and starts a new generation.
  void clear();
  void erase(const std::string& slug);
  size_t size() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<ProjectOrchestrator>> orchestrators_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // bumped whenever orchestrators_ is emptied
};

// The single-run rule's bookkeeping: per project its latest run (running or
// closed) and whether one is being started. Once shutdown has begun, no run
// is admitted.
class RunRegistry {
 public:
  // The latest run of the slug (running or closed), if any.
  std::shared_ptr<ActiveRun> latest(const std::string& slug) const;
  void remove(const std::string& slug);
  // A run of the slug is in flight: its latest run is not done, or one is
  // being started.
  bool in_flight(const std::string& slug) const;
  // The steps of start_run: reserve the slug's run slot (false when a run
  // is in flight or being started), then either register the prepared run
  // (which frees the reservation) or release the reservation.
  // Once shutdown has begun, no slot is reserved or committed: reserving
  // throws HttpError 503 "The operator is shutting down" and committing
  // answers false.
  bool reserve(const std::string& slug);
  bool commit(const std::string& slug, std::shared_ptr<ActiveRun> run);
  void release(const std::string& slug);
  // The runs not yet done, by slug.
  std::map<std::string, std::shared_ptr<ActiveRun>> running() const;
  // Refuses every later run; returns the runs in flight at that moment.
  std::map<std::string, std::shared_ptr<ActiveRun>> begin_shutdown();
  bool shutting_down() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<ActiveRun>> latest_ GUARDED_BY(mu_);
  std::set<std::string> starting_ GUARDED_BY(mu_);  // slugs whose run is being prepared
  bool shutting_down_ GUARDED_BY(mu_) = false;
};

// The prompt texts the user edited before a stage run, per project and
// stage; they live in memory only.
class PromptDrafts {
 public:
  std::optional<std::string> find(const std::string& slug, const std::string& stage_id) const;
  void set(const std::string& slug, const std::string& stage_id, std::string draft);
  // Drops every draft of the project.
  void clear(const std::string& slug);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> drafts_ GUARDED_BY(mu_);
};

// One mutex per project folder, made on first use and keyed by the folder
// itself (key()): every path that leads to one folder gets one lock, and a
// folder put in another's place gets its own.
class ProjectLocks {
 public:
  std::shared_ptr<std::mutex> of(const fs::path& project_dir);
  // The folder's device and inode as found from a handle inside the
  // projects folder (links there that stay inside followed); its path when
  // there is no such folder.
  static std::string key(const fs::path& project_dir);
  void erase(const std::string& key);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_ GUARDED_BY(mu_);
};

}  // namespace nalto::op
