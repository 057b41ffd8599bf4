/*
 * Searches an item's folders breadth first for conflict copies, pairs each with the name it was
 * copied from, and settles a pair by renaming files. Nothing is remembered between calls: reading
 * and resolving both run the search again and act only on a path that matches a found entry
 * exactly. Discarding a side goes through the same tombstone rename, whichever side it is.
 */
#include "live/conflicts.h"

#include <set>

#include "core/beneath.h"
#include "core/conflict_copy.h"
#include "core/datetime.h"
#include "core/fs_util.h"
#include "core/text.h"
#include "core/vault.h"

namespace nalto::live {

namespace fs = std::filesystem;

namespace {

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// The entry of `path` when it is one of the folder's conflict copies.
std::optional<ConflictEntry> entry_of(const fs::path& root, const fs::path& item_dir, const std::string& path,
                                      const std::vector<std::string>& subfolders, bool descend) {
  // The match depends on `subfolders` and `descend`, so a copy listed with `descend` set is not
  // found again without it.
  for (const ConflictEntry& e : find_conflicts(root, item_dir, subfolders, descend)) {
    if (e.path == path) return e;
  }
  return std::nullopt;
}

}  // namespace

Json to_json(const ConflictEntry& entry) {
  return {{"path", entry.path}, {"original", entry.original}, {"original_exists", entry.original_exists}};
}

std::vector<ConflictEntry> find_conflicts(const fs::path& root, const fs::path& item_dir,
                                          const std::vector<std::string>& subfolders, bool descend) {
  std::vector<ConflictEntry> out;
  // Folders to look into, relative to the item's folder, with their depth.
  std::vector<std::pair<std::string, int>> folders = {{"", 0}};
  for (const std::string& sub : subfolders) folders.emplace_back(sub, 1);
  // Seeded with the given sub-folders, so that descending from the item's folder does not queue
  // "stages" a second time.
  std::set<std::string> seen(subfolders.begin(), subfolders.end());
  for (size_t next = 0; next < folders.size(); ++next) {
    // Copied out of the vector, because queuing a folder below may reallocate it.
    const auto [folder, depth] = folders[next];
    const fs::path dir = folder.empty() ? item_dir : item_dir / folder;
    const auto entries = list_beneath(root, dir);
    if (!entries) continue;
    const std::string prefix = folder.empty() ? "" : folder + "/";
    for (const VaultEntry& e : *entries) {
      if (e.name.starts_with(".")) continue;
      if (e.kind == EntryKind::kFolder) {
        // The feed follows the same folders: none hidden, none that is itself a copy.
        if (descend && depth < kConflictDepth && folders.size() < kConflictFolders && !is_conflict_copy(e.name) &&
            seen.insert(prefix + e.name).second) {
          // A child of a depth 4 folder is queued at depth 5 and still listed, but its own
          // children are not.
          folders.emplace_back(prefix + e.name, depth + 1);
        }
        continue;
      }
      if (e.kind != EntryKind::kFile) continue;
      const auto original = conflict_original(e.name);
      if (!original) continue;
      // Only a regular file counts. A folder holding the original's name gives false, so keeping
      // the copy then trashes nothing and its rename is refused.
      const bool exists = [&] {
        for (const VaultEntry& o : *entries) {
          if (o.name == *original) return o.kind == EntryKind::kFile;
        }
        return false;
      }();
      out.push_back(ConflictEntry{prefix + e.name, prefix + *original, exists});
    }
  }
  return out;
}

ConflictSides read_conflict(const fs::path& root, const fs::path& item_dir, const std::string& path,
                            const std::vector<std::string>& subfolders, bool descend) {
  const auto entry = entry_of(root, item_dir, path, subfolders, descend);
  if (!entry) throw NotFoundError("No conflict copy " + quote_literal(path));
  const Vault vault(root);
  // If the copy can't be read any more, its text is empty.
  ConflictSides sides{*entry, vault.read(item_dir / entry->path).value_or(""), std::nullopt};
  if (entry->original_exists) sides.original = vault.read(item_dir / entry->original);
  return sides;
}

fs::path move_to_trash(const fs::path& root, const fs::path& path) {
  const DateTime t = now_utc();
  // Zero-padded, so 5 March 2024, 07:08:09 gives 20240305T070809Z.
  const std::string stamp = std::to_string(t.date.year) + two(t.date.month) + two(t.date.day) + "T" + two(t.hour) +
                            two(t.minute) + two(t.second) + "Z";
  // The leading dot also keeps a trashed copy out of later searches, which skip hidden names.
  const std::string base = ".deleted-" + path.filename().string() + "-" + stamp + "-";
  for (;;) {
    const fs::path target = path.parent_path() / (base + random_hex(6));
    // A taken name is never overwritten; the next pass draws a new suffix.
    if (rename_beneath(root, path, target, Replace::kNever)) return target;
  }
}

fs::path resolve_conflict(const fs::path& root, const fs::path& item_dir, const std::string& path, bool keep_copy,
                          const std::vector<std::string>& subfolders, bool descend) {
  const auto entry = entry_of(root, item_dir, path, subfolders, descend);
  if (!entry) throw NotFoundError("No conflict copy " + quote_literal(path));
  const fs::path copy = item_dir / entry->path;
  const fs::path original = item_dir / entry->original;
  if (!keep_copy) return move_to_trash(root, copy);
  // Stays empty, and is returned so, when there was no original to move. An existing one must go
  // first, since the copy's rename needs its name free.
  fs::path trashed;
  if (entry->original_exists) trashed = move_to_trash(root, original);
  // Into the free name only: a file that appeared there meanwhile stays,
  // and so does the copy.
  if (!rename_beneath(root, copy, original, Replace::kNever)) {
    throw AlreadyExistsError(original.string() + " appeared while the conflict was resolved");
  }
  return trashed;
}

}  // namespace nalto::live
