#include "workflows/knowledge_repo.h"

#include <system_error>

#include "core/beneath.h"
#include "core/errors.h"
#include "core/fs_util.h"

namespace nalto {

namespace {

constexpr const char* kKnowledgeRepoCheckName = "knowledge repo";
constexpr const char* kKnowledgeRepoSkillsDirname = "skills";

fs::path vault_location(const fs::path& vault_root) { return vault_root / "_system" / "repos" / "quillstone"; }

// The marker test without throwing: a folder we may not look into is simply
// not a clone.
bool is_regular(const fs::path& root, const fs::path& p) {
  try {
    const std::optional<VaultStat> st = stat_beneath(root, p);
    return st && st->kind == EntryKind::kFile;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Platform current_platform() {
#if defined(_WIN32)
  return Platform::kWindows;
#elif defined(__APPLE__)
  return Platform::kMacos;
#else
  return Platform::kLinux;
#endif
}

bool is_knowledge_repo(const fs::path& path) { return is_regular(path, path / "claude-ai" / "prompts.md"); }

namespace {

// The skills test: `repo/skills` is a directory with at least one entry of
// any kind, hidden entries included. A cloud-synced copy of a linked clone
// keeps the marker but loses its skills, which this detects.
bool has_populated_skills(const fs::path& repo) {
  try {
    const std::optional<std::vector<VaultEntry>> entries = list_beneath(repo, repo / kKnowledgeRepoSkillsDirname);
    return entries && !entries->empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

fs::path discover_knowledge_repo(const std::optional<fs::path>& vault_root, const std::optional<fs::path>& override) {
  std::vector<fs::path> candidates;
  if (auto from_env = env_nonempty(kKnowledgeRepoEnv)) candidates.emplace_back(*from_env);
  if (override && !override->empty()) candidates.push_back(*override);
  if (vault_root) candidates.push_back(vault_location(*vault_root));

  for (auto& candidate : candidates) {
    // A relative setting is taken from the working folder, as it always was.
    std::error_code ec;
    if (candidate.is_relative()) candidate = fs::absolute(candidate, ec);
    if (ec || !is_knowledge_repo(candidate)) continue;
    const Resolved resolved = resolve_beneath(candidate, candidate, Leaf::kMustExist);
    // The marker was just found through this path, so resolving can fail
    // only when the folder vanished in between; then try the next one.
    if (resolved.status == Containment::kInside) return resolved.path;
  }

  const std::string vault_hint =
      vault_root ? vault_location(*vault_root).string() : std::string("your vault's _system/repos/quillstone");
  throw NotFoundError("Could not locate quillstone. Expected a clone at " + vault_hint +
                      ", set the `knowledge_repo` key in config.json, or set WORKFLOW_OPERATOR_KNOWLEDGE_REPO to the "
                      "repo path.");
}

std::vector<fs::path> discover_knowledge_repo_candidates(const fs::path& home) {
  const fs::path likely[] = {
      home / "code" / "quillstone",         home / "code" / "morvane" / "quillstone",
      home / "repos" / "quillstone",        home / "Documents" / "code" / "quillstone",
      home / "src" / "quillstone",
  };
  std::vector<fs::path> out;
  for (const auto& p : likely) {
    if (is_knowledge_repo(p) && has_populated_skills(p)) out.push_back(p);
  }
  return out;
}

std::vector<fs::path> discover_knowledge_repo_candidates() { return discover_knowledge_repo_candidates(home_dir()); }

std::string detail::knowledge_repo_recovery_hint(const std::optional<fs::path>& vault_root, Platform platform) {
  std::string hint =
      "Set the 'quillstone folder' in the setup wizard to your local clone (the folder you git pull). "
      "That's the most reliable option.";
  // Windows links need privileges most users lack, so the advice is not given there.
  if (platform != Platform::kWindows && vault_root) {
    hint += "  Advanced (macOS/Linux): symlink the clone into the vault \u2014 ln -s <clone> " +
            vault_location(*vault_root).string();
  }
  return hint;
}

CheckResult check_knowledge_repo(const std::optional<fs::path>& vault_root, const std::optional<fs::path>& override,
                                 Platform platform) {
  CheckResult result;
  result.name = kKnowledgeRepoCheckName;
  const std::string hint = detail::knowledge_repo_recovery_hint(vault_root, platform);
  fs::path repo;
  try {
    repo = discover_knowledge_repo(vault_root, override);
  } catch (const std::exception& e) {
    // NotFoundError in every ordinary case; anything else is reported the
    // same way, because a check never throws.
    result.error = e.what();
    result.recovery_hint = hint;
    return result;
  }
  result.resolved_value = repo.string();
  if (!has_populated_skills(repo)) {
    result.error = "Found quillstone at " + repo.string() +
                   ", but it looks like a partial or stale copy (its skills/ folder is missing or empty). Stages "
                   "that use skills \u2014 including Export to Word \u2014 will fail. This usually means a "
                   "cloud-synced copy froze; point the wizard at your real clone instead.";
    result.recovery_hint = hint;
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace nalto
