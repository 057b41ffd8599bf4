// Workflow references: the `workflow_ref` text of a project's index that
// names the workflow it runs, their resolution into workflows, the rows of
// the workflow picker, and the one-time migration of projects of the older
// scheme (a private `workflow/` snapshot folder and a `playbook:<id>` or
// `builder:<id>` reference) to a pin of a central workflow.
//
// Reference forms, each matched against the whole text:
//
//   <id>@v<N>        a published version, <vault>/workflows/<id>/versions/v<N>/
//   <id>@draft       the draft, <vault>/workflows/<id>/
//   playbook:<id>    legacy, only valid as the input of migration
//   builder:<id>     legacy, likewise
//
// with <id> a lower-case ASCII letter followed by lower-case ASCII letters,
// digits and hyphens, and <N> ASCII digits used as written (`acme@v007`
// names `versions/v007`).
//
// No locks and no state between calls. Migration is meant to run to
// completion on one thread; two migrations of the same project at the same
// moment are not guarded against.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/file_stamp.h"
#include "core/json_util.h"
#include "projects/project_store.h"
#include "workflows/model.h"

namespace nalto {

// A reference that cannot be parsed or resolved. The message names the
// reference (in quoted form) or the path that is missing.
class WorkflowRefError : public ValidationError {
  using ValidationError::ValidationError;
};

enum class RefKind { kVersion, kDraft, kLegacy };

// "version", "draft", "legacy".
const char* to_string(RefKind kind);

struct ParsedRef {
  std::string workflow_id;
  RefKind kind = RefKind::kVersion;
  std::optional<std::string> version;        // `v<N>`, only for RefKind::kVersion
  std::optional<std::string> legacy_source;  // "playbook" or "builder", only for RefKind::kLegacy
  bool operator==(const ParsedRef&) const = default;

  // The pin an overlay of a project on this reference is bound to: the
  // version for a version pin, "draft" for the draft, nothing for legacy.
  std::optional<std::string> pin() const;
};

// One row of the operator's workflow picker. (Not the builder's list card,
// WorkflowSummary in workflows/model.h.)
struct RefSummary {
  std::string ref;  // what a new project would store: `<id>@v<N>` or `<id>@draft`
  std::string workflow_id;
  std::string name;
  std::string description;
  int64_t stage_count = 0;                    // stages of the draft
  std::optional<std::string> pinned_version;  // newest published version
  bool operator==(const RefSummary&) const = default;
};

// The keys ref, workflow_id, name, description, stage_count, pinned_version
// (null when absent), in this order.
Json to_json(const RefSummary& row);

// Throws WorkflowRefError "Invalid workflow_ref {ref}: expected '<id>@vN',
// '<id>@draft', or '<source>:<id>'" when no form matches.
ParsedRef parse_ref(std::string_view ref);

// The picker rows for every readable workflow folder under
// `<vault_root>/workflows/`, sorted by workflow_id (code-point order). A row
// refers to the newest published version, or to the draft when there is
// none. Folders that fail to load, and folders whose names no reference can
// spell, are left out. Empty when there is no workflows/ folder.
std::vector<RefSummary> discover(const std::filesystem::path& vault_root);

// The workflow a reference names, without any overlay. Throws
// WorkflowRefError: the parse message; "Legacy ref {ref} cannot be loaded
// directly — run migration first."; "No workflow at {folder}"; "No such
// version at {target}"; "Could not load workflow {ref}: {error}" for any
// failure of reading the folder. With `reads`, as load_workflow.
Workflow load_ref(std::string_view ref, const std::filesystem::path& vault_root, FileStamps* reads = nullptr);

// The project's pinned workflow with its overlay applied. read_project's
// errors pass through; throws WorkflowRefError "{slug} has no workflow_ref",
// the parse message, "{slug} still uses legacy ref {ref} — run
// migrate_legacy_project first.", and load_ref's messages. The overlay's own
// errors (OverrideVersionMismatchError, a missing `override_version`, a
// malformed operator input) pass through unchanged.
Workflow load_for_project(const std::filesystem::path& project_dir, const std::filesystem::path& vault_root);
// The same for a project already read from `project_dir`, its reference
// loaded through `load` (load_ref over the vault, or a cache of it shared by
// a listing of many projects).
Workflow load_for_project(const ProjectMeta& project, const std::filesystem::path& project_dir,
                          const std::function<Workflow(const std::string& ref)>& load);
// The checks load_for_project makes before loading anything: the project's
// reference, parsed. Throws its WorkflowRefErrors for a project without a
// reference, one that does not parse and one of the legacy kind.
ParsedRef project_ref(const ProjectMeta& project);
// The same for the project `slug` whose index holds `workflow_ref`.
ParsedRef project_ref(std::string_view slug, std::optional<std::string_view> workflow_ref);

// The playbook's name without one leading `playbook-`: the id that a
// `playbook:<id>` reference carries.
std::string playbook_ref_id(std::string_view playbook_name);

// Moves a legacy project (legacy reference and a `workflow/` snapshot
// folder) onto version v1 of a central workflow, keeping what its snapshot
// changed as overlay patches bound to v1. Steps, in this order: the central
// workflow is found or made (from a playbook under `skills_root`, ingested
// with `knowledge_repo` and published; or, for `builder:<id>`, the snapshot
// adopted as the central draft when none exists, and published when it has
// no version); the patches are saved; `workflow_ref` becomes `<id>@v1`; the
// event "migrated_to_central_workflow → <id>@v1" is appended to events.md;
// the snapshot folder is deleted last. A failure before the reference is
// rewritten leaves a legacy project that the next call migrates again.
//
// Returns false, touching nothing, when there is nothing to migrate (no
// reference, not a legacy one, no snapshot folder, an unreadable snapshot).
// Throws WorkflowRefError "Cannot migrate playbook {id}: no matching skill
// found in {skills_root}"; read_project's errors, and failures of
// publishing, ingesting, loading v1, saving a patch
// (OverrideVersionMismatchError) and writing files, pass through.
bool migrate_legacy_project(const std::filesystem::path& project_dir, const std::filesystem::path& vault_root,
                            const std::filesystem::path& skills_root, const std::filesystem::path& knowledge_repo);

}  // namespace nalto
