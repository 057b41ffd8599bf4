// A project's activity: one timeline made from the files the project keeps,
// newest first, in plain words. Sources:
//   events.md          approvals, gate overrides, reverts and the app's own
//                      entries (the audit lines, read as they are written);
//   .history/*.jsonl   the runs of each stage (finished, failed, stopped) and
//                      the permission answers given during them;
//   comments.md        comments, replies and resolutions;
//   notes.md           the last change of the notes.
// A history file and notes.md keep no time of their own per entry: the last
// run of a stage and the notes carry the file's modification time; earlier
// runs of a stage have no time and follow the stage's last run.
//
// GET /api/projects/{slug}/activity answers the timeline as a JSON array of
// entries {"kind", "stamp", "actor", "title", "detail", "reason", "stage_id"}:
//   kind      approval | override | revert | system | run | permission |
//             comment | reply | resolved | notes
//   stamp     UTC ISO 8601 to the second with Z, or null (see above)
//   actor     who did it, or null when the file does not say
//   title     what happened, in words ("Approved “Intake”; the project moved
//             on to “Draft”")
//   detail    the summary, comment or command, or null
//   reason    the reason given for an override or a revert, or null
//   stage_id  the stage the entry belongs to, or null
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/json_util.h"
#include "http/app.h"

namespace nalto::op {

class AppState;

// The timeline of the project in `project_dir` (inside `vault_root`).
// `stage_names` maps stage ids to the names shown (an id without one is shown
// without its "stg::"). Files that are missing add nothing; a line or entry
// that cannot be read is skipped.
Json build_activity(const std::filesystem::path& vault_root, const std::filesystem::path& project_dir,
                    const std::map<std::string, std::string>& stage_names);

// GET /api/projects/{slug}/activity.
void register_activity_routes(http::App& app, std::shared_ptr<AppState> state);

}  // namespace nalto::op
