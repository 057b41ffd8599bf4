// Published versions of a workflow: fixed copies of the draft folder under
// `<workflow folder>/versions/v<N>/`, in the draft's own layout, so that
// load_workflow reads a version like a draft.
//
// A project pins a version when the `workflow_ref` of its `index.md` front
// matter is exactly `<workflow folder name>@v<N>`. A pinned version cannot be
// deleted and is overwritten only when the caller forces it.
//
// Nothing is cached; every call reads the folders afresh. publish,
// overwrite_version and delete_version each run as one step among the
// workflow's writers (the workflow folder's FolderLock, shared with the
// draft's saves, see workflow_io.h), so two publishes never pick the same
// number and never copy a half-saved draft. A version is built in a hidden
// folder of versions/ and renamed into place, so it is complete or absent;
// a version is never replaced by a publish.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "workflows/model.h"

namespace nalto {

inline constexpr const char* kVersionsDirname = "versions";

// There is no draft to publish: "No workflow.md at {workflow_dir}".
class NoVersionsError : public ValidationError {
  using ValidationError::ValidationError;
};

// A pinned version was to be deleted, or overwritten without force.
// Message "{workflow_id}@{version} is pinned by {count} project(s): {pins}".
class VersionInUseError : public RuntimeError {
 public:
  VersionInUseError(std::string workflow_id, std::string version, std::vector<std::string> pins);
  const std::string& workflow_id() const { return workflow_id_; }
  const std::string& version() const { return version_; }
  // Folder names of the pinning projects, sorted.
  const std::vector<std::string>& pins() const { return pins_; }

 private:
  std::string workflow_id_;
  std::string version_;
  std::vector<std::string> pins_;
};

// The versions answer of both apps: {"versions": [{"version", "pin_count",
// "pinned_projects"}, ...]}, one row per version of `workflow_dir` in
// list_versions order, with the projects pinned to it.
Json versions_with_pins(const std::filesystem::path& workflow_dir, const std::filesystem::path& vault_root,
                        std::string_view workflow_id);

// The refusal both apps answer with 409: `message` (the error's text) and
// `pinned_projects`.
Json to_json(const VersionInUseError& e);

// `workflow_dir/versions/<version>`; does not test existence. Throws
// ValidationError "Invalid version name: '{version}'" when `version` is not a
// version name, OutsideRootError when the path resolves outside
// `workflow_dir` (versions/ or the version is a link out of it).
std::filesystem::path version_path(const std::filesystem::path& workflow_dir, std::string_view version);

// The version folders' names in ascending numeric order (`v9` before `v10`,
// ties by name). Entries of versions/ that are not `v<digits>` folders are
// ignored. Empty when there is no versions/ folder, or it links outside the
// workflow folder (logged).
std::vector<std::string> list_versions(const std::filesystem::path& workflow_dir);

// Cuts a new version from the draft when it differs in substance from the
// latest version (its capability pack or its stages, position by position;
// the workflow's id, name, description and times do not count) and records
// it as the draft's `latest_version`; otherwise writes nothing and returns
// the latest name.
// Throws NoVersionsError when there is no draft `workflow.md`; passes on the
// draft reader's failure (WorkflowIOError, RecordValidationError) when a
// version exists to compare with.
std::string publish(const std::filesystem::path& workflow_dir);

// Folder names of the projects under `vault_root/projects/` whose index
// pins `<workflow_id>@<version>`, sorted in code-point order. Hidden folders
// (tombstones) and unreadable indexes are skipped; closed projects count.
std::vector<std::string> pinned_projects(const std::filesystem::path& vault_root, std::string_view workflow_id,
                                         std::string_view version);

// Replaces a version's contents with a copy of the current draft and returns
// the pins found (empty when none). Throws NotFoundError (text: the version
// folder's full path) for a bad or missing version, VersionInUseError when
// pinned and not `force`, NotFoundError (text: the draft's workflow.md path)
// when there is no draft. Every refusal happens before anything is written.
// `latest_version` is not changed.
std::vector<std::string> overwrite_version(const std::filesystem::path& workflow_dir, std::string_view version,
                                           const std::filesystem::path& vault_root, bool force = false);

// Removes an unpinned version (a missing one is not an error) and rewrites
// the draft's `latest_version` from the folders that remain (removing the key
// when none remain). Throws VersionInUseError, touching nothing, when
// pinned. A text that is not a version name changes nothing.
void delete_version(const std::filesystem::path& workflow_dir, std::string_view version,
                    const std::filesystem::path& vault_root);

// Steps of the operations above, exposed for their tests.

namespace detail {

// Copies `src/workflow.md` (content, modification time, permissions) and
// the whole `src/stages/` tree into `dst`, which is removed first when it
// exists. `src/versions/` is never copied.
void copy_workflow_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

// Whether `version` is a version name: `v` followed by ASCII digits. Only
// such names are ever joined to a path, so `..` or `v1/../..` never reach the
// file system.
bool is_version_name(std::string_view version);

}  // namespace detail

}  // namespace nalto
