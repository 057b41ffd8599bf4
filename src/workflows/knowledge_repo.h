// Locating and checking the knowledge repository: the user's local clone of
// the shared `quillstone` repository of prompts and agent skills. Playbook
// prompts are resolved against it, stage prompts point the agent at its
// reference files and document export runs a script from its skills. Both
// applications use these rules, so they never disagree on what a valid clone
// is or which one wins.
//
// Nothing is cached: every call looks at the file system afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workflows/check_result.h"

namespace nalto {

// Environment variable naming the clone; ranks above every setting.
inline constexpr const char* kKnowledgeRepoEnv = "WORKFLOW_OPERATOR_KNOWLEDGE_REPO";
// The conventional place of the clone (normally a link to it) inside a vault.
inline constexpr const char* kKnowledgeRepoVaultSubpath = "_system/repos/quillstone";

// The platform decides one sentence of the recovery hint. It is a parameter
// wherever it matters so that every branch can be tested on any machine.
enum class Platform { kMacos, kWindows, kLinux };
Platform current_platform();

// The marker test: `path/claude-ai/prompts.md` is a regular file (links
// followed).
bool is_knowledge_repo(const std::filesystem::path& path);

// The clone to use. Candidates in this order, the first that passes the
// marker test wins: $WORKFLOW_OPERATOR_KNOWLEDGE_REPO (set and non-empty,
// taken unchanged), `override` (the application's `knowledge_repo` setting;
// an empty path counts as absent), `vault_root/_system/repos/quillstone`.
// A failing candidate is passed over silently. Returns the winner as an
// absolute path with every link resolved. The skills test plays no part.
// Throws NotFoundError "Could not locate quillstone. ..." when none passes.
std::filesystem::path discover_knowledge_repo(const std::optional<std::filesystem::path>& vault_root,
                                              const std::optional<std::filesystem::path>& override);

// The likely clone locations under `home`, in order: code/quillstone,
// code/morvane/quillstone, repos/quillstone, Documents/code/quillstone,
// src/quillstone. Returns, in that order and as built (not resolved), those
// that pass both the marker and the skills test. The setup screens offer the
// first as a suggestion.
std::vector<std::filesystem::path> discover_knowledge_repo_candidates(const std::filesystem::path& home);
// The same under the user's home folder (the user profile folder on Windows).
std::vector<std::filesystem::path> discover_knowledge_repo_candidates();

// The setup check "knowledge repo". Follows discovery exactly, then applies
// the skills test to the clone discovery picked (a stale copy that ranks
// first is reported even when a complete clone ranks lower). Never throws.
CheckResult check_knowledge_repo(const std::optional<std::filesystem::path>& vault_root,
                                 const std::optional<std::filesystem::path>& override,
                                 Platform platform = current_platform());

namespace detail {

// What the user can do when the check fails. Outside Windows and with a
// vault root known, it adds the advanced advice to link the clone into the
// vault at its conventional place.
std::string knowledge_repo_recovery_hint(const std::optional<std::filesystem::path>& vault_root,
                                         Platform platform = current_platform());

}  // namespace detail

}  // namespace nalto
