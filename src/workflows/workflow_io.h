// The on-disk form of a workflow: a folder with `workflow.md` (front matter
// only) and `stages/NN-<slug>.md` (front matter plus the prompt as body).
// The same layout is read from drafts, published versions and legacy project
// snapshots. Nothing is cached and nothing is locked: two writers of one
// folder interleave at the level of single files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "workflows/model.h"

namespace nalto {

// A workflow folder that cannot be read, or a write request that is refused.
class WorkflowIOError : public Error {
  using Error::Error;
};

// Reads a workflow folder. Throws WorkflowIOError, or RecordValidationError
// when the values break the record's rules.
Workflow load_workflow(const std::filesystem::path& folder);

// Every readable workflow under <root>/workflows/, in folder-name order.
// Folders that fail with WorkflowIOError are skipped (and logged).
std::vector<Workflow> list_workflows(const std::filesystem::path& root);

// Writes to <root>/workflows/<id>/; throws WorkflowIOError for a bad id.
void save_workflow(const std::filesystem::path& root, const Workflow& wf);

// Writes the layout into any folder: stage files first, then the index, then
// the removal of stage files the index no longer names, so the index never
// names a missing file.
void write_workflow_folder(const std::filesystem::path& folder, const Workflow& wf);

// Removes <root>/workflows/<id>/ (its plain files and its stages/ folder).
// Nothing happens when it does not exist. Throws WorkflowIOError for a bad id.
void delete_workflow(const std::filesystem::path& root, const std::string& workflow_id);

// `NN-<slug>.md` for the stage at 1-based `position`.
std::string stage_file_name(const std::string& stage_name, size_t position);
std::vector<std::string> stage_file_names(const Workflow& wf);

// The front-matter texts as written (used by the writers above and by
// version comparison).
std::string render_workflow_index(const Workflow& wf, const std::vector<std::string>& stage_files);
std::string render_stage_file(const Stage& stage);

bool matches_slug(const std::string& id);

// `<root>/workflows/<id>`, which may not exist yet. Throws WorkflowIOError
// "Workflow folder '{id}' links outside {root}" when it (or `workflows/`)
// resolves outside the shared folder.
std::filesystem::path workflow_folder_inside(const std::filesystem::path& root, const std::string& workflow_id);

}  // namespace nalto
