/*
 * Holds the operator's shared in-memory tables, each behind its own lock. Getters hand out copies
 * or shared pointers, so what a caller got stays usable after the entry is replaced or erased. A
 * run start goes through reserve(), then commit() or release(); an orchestrator is cached by
 * reading generation(), building it, then calling put(). The slow work happens between those calls
 * without the lock, so commit() and put() check again whether the state has moved on.
 */
#include "operator/src/state.h"

#include "core/beneath.h"
#include "core/fs_util.h"
#include "http/app.h"

namespace nalto::op {

// ---- ConfigStore ----

ConfigStore::ConfigStore(std::optional<fs::path> path, std::function<void()> on_change)
    : path_(std::move(path)), on_change_(std::move(on_change)) {}

std::optional<OnboardingConfig> ConfigStore::config() const {
  MutexLock lock(mu_);
  return config_;
}

void ConfigStore::set_config(std::optional<OnboardingConfig> config) {
  MutexLock lock(mu_);
  config_ = std::move(config);
}

std::optional<fs::path> ConfigStore::knowledge_repo() const {
  MutexLock lock(mu_);
  return knowledge_repo_;
}

void ConfigStore::set_knowledge_repo(std::optional<fs::path> repo) {
  MutexLock lock(mu_);
  knowledge_repo_ = std::move(repo);
}

std::optional<Playbook> ConfigStore::playbook() const {
  MutexLock lock(mu_);
  return playbook_;
}

void ConfigStore::set_playbook(std::optional<Playbook> playbook) {
  MutexLock lock(mu_);
  playbook_ = std::move(playbook);
}

// The writer lock spans the read, the change and the save, so two saves cannot start from the same
// configuration and lose one another's edits. mu_ is taken only inside config() and set_config(),
// so readers go on getting the old configuration while the file is written.
std::optional<std::optional<OnboardingConfig>> ConfigStore::update(const Change& change) {
  MutexLock writer(writer_mu_);
  std::optional<OnboardingConfig> before = config();
  std::optional<OnboardingConfig> after = change(before);
  // The result has two levels: an empty outer optional means nothing was changed, while a filled
  // one holding an empty inner optional means a configuration was saved where there was none.
  if (!after) return std::nullopt;
  write_config(*after, path());
  set_config(std::move(after));
  if (on_change_) on_change_();
  return before;
}

// ---- OrchestratorCache ----

std::shared_ptr<ProjectOrchestrator> OrchestratorCache::find(const std::string& slug) const {
  MutexLock lock(mu_);
  auto it = orchestrators_.find(slug);
  return it == orchestrators_.end() ? nullptr : it->second;
}

std::shared_ptr<ProjectOrchestrator> OrchestratorCache::put(const std::string& slug,
                                                            std::shared_ptr<ProjectOrchestrator> orchestrator,
                                                            uint64_t generation) {
  MutexLock lock(mu_);
  // If the maker read generation 4 and clear() has since moved it to 5, the orchestrator goes back
  // to its maker uncached. Within one generation emplace keeps the entry already there, so the
  // second of two racing makers gets the first one's orchestrator and must go on with the returned
  // pointer.
  if (generation != generation_) return orchestrator;
  auto [it, inserted] = orchestrators_.emplace(slug, std::move(orchestrator));
  return it->second;
}

uint64_t OrchestratorCache::generation() const {
  MutexLock lock(mu_);
  return generation_;
}

void OrchestratorCache::clear() {
  MutexLock lock(mu_);
  orchestrators_.clear();
  ++generation_;
}

void OrchestratorCache::erase(const std::string& slug) {
  MutexLock lock(mu_);
  orchestrators_.erase(slug);
}

size_t OrchestratorCache::size() const {
  MutexLock lock(mu_);
  return orchestrators_.size();
}

// ---- RunRegistry ----

std::shared_ptr<ActiveRun> RunRegistry::latest(const std::string& slug) const {
  MutexLock lock(mu_);
  auto it = latest_.find(slug);
  return it == latest_.end() ? nullptr : it->second;
}

void RunRegistry::remove(const std::string& slug) {
  MutexLock lock(mu_);
  latest_.erase(slug);
}

bool RunRegistry::in_flight(const std::string& slug) const {
  MutexLock lock(mu_);
  if (starting_.count(slug)) return true;
  auto it = latest_.find(slug);
  return it != latest_.end() && !it->second->done();
}

bool RunRegistry::reserve(const std::string& slug) {
  MutexLock lock(mu_);
  if (shutting_down_) throw http::HttpError(503, kShuttingDown);
  if (starting_.count(slug)) return false;
  if (auto it = latest_.find(slug); it != latest_.end() && !it->second->done()) return false;
  starting_.insert(slug);
  return true;
}

bool RunRegistry::commit(const std::string& slug, std::shared_ptr<ActiveRun> run) {
  MutexLock lock(mu_);
  // The reservation goes even when the run is refused, so a false answer needs no release(). A
  // start reserved before shutdown and committed after it is refused below, because the map
  // begin_shutdown() returned would not contain it.
  starting_.erase(slug);
  if (shutting_down_) return false;
  latest_[slug] = std::move(run);
  return true;
}

void RunRegistry::release(const std::string& slug) {
  MutexLock lock(mu_);
  starting_.erase(slug);
}

std::map<std::string, std::shared_ptr<ActiveRun>> RunRegistry::running() const {
  MutexLock lock(mu_);
  std::map<std::string, std::shared_ptr<ActiveRun>> out;
  for (const auto& [slug, run] : latest_) {
    if (!run->done()) out.emplace(slug, run);
  }
  return out;
}

std::map<std::string, std::shared_ptr<ActiveRun>> RunRegistry::begin_shutdown() {
  {
    // The flag is set in a scope of its own because running() locks mu_ again. In the gap commit()
    // already refuses, so no run can slip in between the flag and the snapshot.
    MutexLock lock(mu_);
    shutting_down_ = true;
  }
  return running();
}

bool RunRegistry::shutting_down() const {
  MutexLock lock(mu_);
  return shutting_down_;
}

// ---- PromptDrafts ----

std::optional<std::string> PromptDrafts::find(const std::string& slug, const std::string& stage_id) const {
  MutexLock lock(mu_);
  auto it = drafts_.find(slug);
  if (it == drafts_.end()) return std::nullopt;
  auto stage = it->second.find(stage_id);
  if (stage == it->second.end()) return std::nullopt;
  return stage->second;
}

void PromptDrafts::set(const std::string& slug, const std::string& stage_id, std::string draft) {
  MutexLock lock(mu_);
  drafts_[slug][stage_id] = std::move(draft);
}

void PromptDrafts::clear(const std::string& slug) {
  MutexLock lock(mu_);
  drafts_.erase(slug);
}

// ---- ProjectLocks ----

std::string ProjectLocks::key(const fs::path& project_dir) {
  const fs::path dir = normalize_path(project_dir);
  std::optional<VaultStat> found;
  try {
    // A folder with device 40 and inode 7 gives "folder:40:7" however its path is spelled. A path
    // that leads outside the parent folder is treated like a missing one and gets the "path:" key.
    found = stat_beneath(dir.parent_path(), dir);
  } catch (const OutsideRootError&) {
  }
  if (!found) return "path:" + dir.string();
  return "folder:" + std::to_string(found->device) + ":" + std::to_string(found->inode);
}

std::shared_ptr<std::mutex> ProjectLocks::of(const fs::path& project_dir) {
  const std::string k = key(project_dir);
  MutexLock lock(mu_);
  auto& slot = locks_[k];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void ProjectLocks::erase(const std::string& key) {
  MutexLock lock(mu_);
  locks_.erase(key);
}

}  // namespace nalto::op
