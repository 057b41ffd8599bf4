// The on-disk form of a workflow: a folder with `workflow.md` (front matter
// only) and `stages/NN-<slug>.md` (front matter plus the prompt as body).
// The same layout is read from drafts, published versions and legacy project
// snapshots. Nothing is cached.
//
// Every write of a workflow under the shared root (a save, a delete, and the
// version steps of versions.h) holds the workflow folder's FolderLock for
// its whole run, so the writers of one workflow, in any thread or process of
// the builder and the operator, take turns: a save's files are never mixed
// with another save's, and a publish copies one whole draft. Readers take no
// lock; every file is replaced by a rename, so a reader sees whole files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_stamp.h"
#include "workflows/model.h"

namespace nalto {

// A workflow folder that cannot be read, or a write request that is refused.
class WorkflowIOError : public Error {
  using Error::Error;
};

// Reads a workflow folder. Throws WorkflowIOError, or RecordValidationError
// when the values break the record's rules. With `reads`, it receives the
// stamps of the files the record was made from; it is left empty when the
// record also depends on the clock (a missing `created` or `updated` reads
// as the current time), so that nothing derived from it is kept.
Workflow load_workflow(const std::filesystem::path& folder, FileStamps* reads = nullptr);

// Every readable workflow under <root>/workflows/, in folder-name order.
// Folders that fail with WorkflowIOError are skipped (and logged).
std::vector<Workflow> list_workflows(const std::filesystem::path& root);

// The folders list_workflows reads, in name order: hidden entries, entries
// that are no folder and folders linking outside `root` (logged) left out.
std::vector<std::filesystem::path> workflow_folders(const std::filesystem::path& root);

// Calls read(i) for every folder of `folders` (two threads when there are
// many). A folder whose read throws WorkflowIOError or RecordValidationError
// is logged and skipped: one broken folder must not hide the others.
void read_each_workflow(const std::vector<std::filesystem::path>& folders, const std::function<void(size_t)>& read);

// Writes to <root>/workflows/<id>/ (made when missing) while holding the
// folder's lock; throws WorkflowIOError for a bad id, before writing.
void save_workflow(const std::filesystem::path& root, const Workflow& wf);

// save_workflow, then load_workflow of the folder before the lock is let go,
// so the record read back is this save's and not a later writer's. Throws
// WorkflowIOError for a bad id before writing; the read-back fails as
// load_workflow does.
Workflow save_and_load_workflow(const std::filesystem::path& root, const Workflow& wf);

// Writes the layout into any folder: stage files first, then the index, then
// the removal of stage files the index no longer names, so the index never
// names a missing file. Takes no lock: the caller holds the folder's lock,
// or the folder is not yet visible to anyone else.
void write_workflow_folder(const std::filesystem::path& folder, const Workflow& wf);

// Removes <root>/workflows/<id>/ (its plain files and its stages/ folder)
// while holding the folder's lock. Nothing happens when it does not exist.
// Throws WorkflowIOError for a bad id.
void delete_workflow(const std::filesystem::path& root, const std::string& workflow_id);

bool matches_slug(const std::string& id);

// `<root>/workflows/<id>`, which may not exist yet. Throws WorkflowIOError
// "Workflow folder '{id}' links outside {root}" when it (or `workflows/`)
// resolves outside the shared folder.
std::filesystem::path workflow_folder_inside(const std::filesystem::path& root, const std::string& workflow_id);

namespace detail {

std::string render_stage_file(const Stage& stage);

// `NN-<slug>.md` for the stage at 1-based `position`.
std::string stage_file_name(const std::string& stage_name, size_t position);

std::vector<std::string> stage_file_names(const Workflow& wf);

}  // namespace detail

}  // namespace nalto
