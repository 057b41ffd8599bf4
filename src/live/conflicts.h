// Sync tools' conflict copies (core/conflict_copy.h) in a project or
// workflow folder: found, shown beside their originals, and resolved by
// keeping one of the two. The one not kept goes to the trash as a deleted
// project does: renamed in place to a hidden tombstone
// `.deleted-{name}-{YYYYMMDDTHHMMSSZ}-{6 hex}`, never removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json_util.h"

namespace nalto::live {

struct ConflictEntry {
  std::string path;      // the copy, relative to the item's folder ("stages/01-a (conflicted copy ...).md")
  std::string original;  // the file it conflicts with, relative likewise
  bool original_exists = false;
  bool operator==(const ConflictEntry&) const = default;
};

// {"path": ..., "original": ..., "original_exists": ...}
Json to_json(const ConflictEntry& entry);

// The conflict copies of the folder `item_dir` (inside `root`) and of its
// sub-folders `subfolders` (such as "stages"), by path. With `descend`,
// those of every sub-folder below `item_dir` as well (a project's
// deliverables and stage outputs: "deliverables/report.sync-conflict-…md"),
// hidden folders and links aside, down to kConflictDepth levels and at
// most kConflictFolders folders in all, so that a large tree dropped into
// an item costs no more than that.
inline constexpr int kConflictDepth = 5;
inline constexpr size_t kConflictFolders = 200;
std::vector<ConflictEntry> find_conflicts(const std::filesystem::path& root, const std::filesystem::path& item_dir,
                                          const std::vector<std::string>& subfolders = {}, bool descend = false);

// The two sides of one conflict copy: the copy's text and the original's
// (nothing when the original is gone). NotFoundError when `path` names no
// conflict copy of the folder.
struct ConflictSides {
  ConflictEntry entry;
  std::string copy;
  std::optional<std::string> original;
};
ConflictSides read_conflict(const std::filesystem::path& root, const std::filesystem::path& item_dir,
                            const std::string& path, const std::vector<std::string>& subfolders = {},
                            bool descend = false);

// Keeps one side: `keep_copy` puts the copy in the original's place (the
// original to the trash first); otherwise the copy goes to the trash.
// NotFoundError when `path` names no conflict copy of the folder. Returns
// the tombstone's path.
std::filesystem::path resolve_conflict(const std::filesystem::path& root, const std::filesystem::path& item_dir,
                                       const std::string& path, bool keep_copy,
                                       const std::vector<std::string>& subfolders = {}, bool descend = false);

// Renames `path` (inside `root`) in place to its tombstone and returns it.
std::filesystem::path move_to_trash(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace nalto::live
