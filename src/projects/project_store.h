// The project store: a client project is the folder `<vault>/projects/<slug>/`
// holding `index.md` (YAML front matter = the project's record, then a
// markdown body) and `events.md` (the append-only audit log of phase
// changes). Plain file operations only: no database, no locks, no state
// between calls. The slug is the folder's name and is taken as given; the
// HTTP layer validates it before it reaches the store.
//
// Whenever `index.md` is written the whole front matter is re-emitted from
// the parsed mapping (keys sorted, block style, text that would read back as
// another type quoted); keys the store does not know keep their values and
// the body is kept. YAML comments and hand layout are not kept.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/file_stamp.h"
#include "core/yaml.h"

namespace nalto {

inline constexpr const char* kIndexFilename = "index.md";
inline constexpr const char* kEventsFilename = "events.md";

// The record of a project's index front matter, as every read returns it.
struct ProjectMeta {
  std::string slug;  // the folder name
  std::string client;
  std::string phase;  // a stage id, or "closed"
  Date phase_entered;
  int64_t open_gaps = 0;
  int64_t open_cycles = 0;
  std::optional<std::string> last_event;
  std::optional<std::string> spec_link;
  std::vector<std::string> bit_us_tags;
  std::optional<std::string> workflow_ref;
  // stage id -> input key -> value
  std::map<std::string, std::map<std::string, std::string>> stage_inputs;
  bool operator==(const ProjectMeta&) const = default;
};

// Keys to set in an index, in order; a null value removes the key.
using IndexFields = std::vector<std::pair<std::string, yaml::Value>>;

// Reads `project_dir/index.md`. Throws NotFoundError (the index path) when
// it is missing, yaml::YamlError when the front matter is not valid YAML,
// ValidationError when the file is not UTF-8 or the record is invalid
// ("{path}: missing required frontmatter field 'client'", "{path}:
// phase_entered not ISO date: '{value}'", "{path}: missing or invalid
// `phase_entered`: {value}").
ProjectMeta read_project(const std::filesystem::path& project_dir);

// Every tagged, readable project under `vault_root/projects/`, newest
// `phase_entered` first; projects of the same day stay in ascending
// folder-name order. Hidden folders (tombstones), folders without an
// index.md and untagged indexes are skipped silently; an index that cannot
// be read or is invalid is skipped with a warning.
std::vector<ProjectMeta> list_projects(const std::filesystem::path& vault_root);

// The names list_projects looks at: the entries of <vault>/projects/ that
// are not hidden, in name order.
std::vector<std::string> project_folder_names(const std::filesystem::path& vault_root);

// The project of <vault>/projects/<name>/ as list_projects lists it: nothing
// when the folder has no index, is not tagged as a project, or its index is
// malformed or links out of the vault (the last two logged as warnings).
// With `reads`, the index's stamp is appended to it.
std::optional<ProjectMeta> read_listed_project(const std::filesystem::path& vault_root, const std::string& name,
                                               FileStamps* reads = nullptr);

// Orders listed projects as list_projects does: most recent `phase_entered`
// first, ties kept in name order. `meta` gives what a list element knows of
// its project: anything with its `phase_entered`.
template <class T, class Meta>
void sort_listed_projects(std::vector<T>& projects, Meta meta) {
  std::stable_sort(projects.begin(), projects.end(),
                   [&](const T& a, const T& b) { return meta(a).phase_entered > meta(b).phase_entered; });
}

// Creates `vault_root/projects/<slug>/index.md` on `initial_phase`, entered
// today (local date). Throws AlreadyExistsError (the project path) when
// anything exists at that path; nothing is written then. No events.md yet.
ProjectMeta create_project(const std::filesystem::path& vault_root, const std::string& slug, const std::string& client,
                           const std::string& initial_phase,
                           const std::optional<std::string>& workflow_ref = std::nullopt);

// Sets (or, for a null value, removes) whole top-level keys of the index and
// returns the index read again. No deep merge: a caller changing one stage
// of `stage_inputs` passes the whole mapping. Throws NotFoundError when the
// index is missing, and read_project's errors.
ProjectMeta update_index_fields(const std::filesystem::path& project_dir, const IndexFields& fields);

// Moves the project to `new_phase` (entered today, `last_event` = summary),
// then appends the event line to events.md, and returns the index read
// again. The index is written first, so a failed write leaves no event.
// Throws ValidationError "approver is required so the events log has
// attribution" for an empty approver (before touching any file), and
// NotFoundError when the index is missing. Does not check that the phase
// belongs to the project's workflow.
ProjectMeta advance_phase(const std::filesystem::path& project_dir, const std::string& new_phase,
                          const std::string& summary, const std::string& approver);

// Renames the project folder, in place, to its tombstone
// `.deleted-{slug}-{YYYYMMDDTHHMMSSZ}-{6 hex}` and returns the new path. The
// contents stay on disk; the slug is free at once. Throws NotFoundError (the
// folder) when it is not a directory.
std::filesystem::path delete_project(const std::filesystem::path& project_dir);

// Appends one event line (stamped now, UTC) to `project_dir/events.md`,
// creating the file with its heading "# Events — {client}" and an empty line
// when it does not exist. For writers of events other than advance_phase
// (workflow migration).
void append_event(const std::filesystem::path& project_dir, std::string_view client, std::string_view from,
                  std::string_view to, std::string_view approver, std::string_view summary);

namespace detail {

// One events.md line without its line feed:
//   "- **{stamp}** · {from} → {to} · {approver} · {summary}"
// or, when `from` is empty, "- **{stamp}** · {to} · {approver} · {summary}".
// `stamp` is the event's UTC time (written `YYYY-MM-DDTHH:MM:SSZ`). Line
// breaks inside the parts are written as blanks, so that one event is
// always one line.
std::string format_event_line(const DateTime& stamp, std::string_view from, std::string_view to,
                              std::string_view approver, std::string_view summary);

}  // namespace detail

}  // namespace nalto
