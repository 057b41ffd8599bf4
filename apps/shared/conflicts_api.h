// Sync tools' conflict copies of a project or workflow, for the screen that
// shows them beside their originals and lets the user keep one:
//
//   GET  <item>/conflicts                -> [{"path", "original", "original_exists"}, ...]
//   GET  <item>/conflict?path=<path>     -> {"path", "original", "original_exists",
//                                            "copy": <text>, "original_text": <text or null>}
//   POST <item>/conflict/resolve {"path": <path>, "keep": "copy" | "original"}
//                                        -> {"trashed": <tombstone name or null>}
//
// <item> is /api/projects/{slug} or /api/workflows/{workflow_id}. The
// copies are looked for in the item's folder, its `subfolders`, and with
// `descend` every folder below it (live/conflicts.h). A path that names no
// conflict copy of the item is 404.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/app.h"

namespace nalto::apps {

// The vault root and the item's folder of a request (refusals as HttpErrors).
using ItemFolder = std::function<std::pair<std::filesystem::path, std::filesystem::path>(http::Request&)>;

// The lock the item's own writers hold (the project's, the workflow
// folder's), taken for the whole of a resolve: the trash of one side and the
// rename of the other are then one step to them, so a comment or a save
// cannot land in the gap and end up beside the file or in the trash.
// Released when the returned handle goes.
using ItemLock = std::function<std::shared_ptr<void>(const std::filesystem::path& item_dir)>;

// ItemLock of a workflow folder: its FolderLock, which the workflow's
// writers in both apps take.
std::shared_ptr<void> hold_folder_lock(const std::filesystem::path& item_dir);

void register_conflict_routes(http::App& app, const std::string& item_pattern, ItemFolder locate,
                              std::vector<std::string> subfolders, ItemLock lock, bool descend = false);

}  // namespace nalto::apps
