// The workflow catalogue endpoints (the picker list, publishing, listing,
// overwriting and deleting versions, playbook ingest), a project's per-stage
// overrides, and the upgrade of a project to another version of its
// workflow, with its preview. The routes are installed by
// register_catalogue_routes (api.h); this header exposes the pieces that are
// worth testing on their own.
//
// Path segments that name a workflow or a version are checked before any
// file-system call: a workflow id that is empty, ".", "..", or holds a slash,
// a backslash or a NUL character, and a version that is not `v<digits>`,
// name nothing, and each endpoint answers as for a workflow or version that
// does not exist.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/yaml.h"
#include "workflows/model.h"

namespace nalto::op {

// One entry of an upgrade preview's `stages_changed`.
struct StageDiff {
  std::string stage_id;
  std::string change;                      // "added", "removed" or "modified"
  std::vector<std::string> field_changes;  // "prompt", "operator_inputs", "goal", "artifacts"
  bool operator==(const StageDiff&) const = default;
};

// stage_id, change, field_changes.
Json to_json(const StageDiff& diff);

namespace detail {

// Whether a path segment can name a workflow folder under workflows/.
bool names_workflow_folder(std::string_view workflow_id);

// The stage differences from `current` to `target`: the ids only the target
// has ("added"), then those only the current one has ("removed"), then those
// both have whose prompt, operator inputs, goal or artifact lists differ
// ("modified", the current stage compared with the target's first stage of
// that id); each group in code-point order of the ids. Names, gate flags,
// capability packs and the stages' order are not compared.
std::vector<StageDiff> diff_stages(const Workflow& current, const Workflow& target);

}  // namespace detail

}  // namespace nalto::op
