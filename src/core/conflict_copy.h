// The names sync tools give the second copy of a file that two machines
// changed at once. Such a copy is never the file itself (never a project,
// workflow, stage, version, comments or notes file); the apps show it
// beside the file it belongs to and let the user keep one of the two.
//
// Recognised, with the original's name each gives back:
//   Syncthing          index.sync-conflict-20261217-101500-ABCDEFG.md  -> index.md
//   Dropbox            workflow (conflicted copy 2026-12-17).md        -> workflow.md
//                      notes (Ana's conflicted copy 2026-12-17).md     -> notes.md
//   Nextcloud/ownCloud comments (conflicted copy 2026-12-17 101500).md -> comments.md
//                      comments_conflict-20261217-101500.md           -> comments.md
//   merge leftovers    index.md.orig                                   -> index.md
// Forms that ordinary names also take (a "-<hostname>" or " (1)" suffix)
// are not recognised: a stage "01-draft-laptop.md" stays a stage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nalto {

// The name of the file a conflict copy named `name` conflicts with; nothing
// when `name` is no conflict copy.
std::optional<std::string> conflict_original(std::string_view name);

inline bool is_conflict_copy(std::string_view name) { return conflict_original(name).has_value(); }

}  // namespace nalto
