// Per-project workflow overrides: the overlay file `workflow.overrides.md`
// in a project folder, laid over the project's pinned workflow every time the
// project's workflow is loaded. The shared workflow is never touched.
//
// The file holds only YAML front matter:
//
//   ---
//   override_version: v1
//   stages:
//     stg::02-draft-spec:
//       gate: true
//       prompt: Draft the specification in the client's house style.
//   ---
//
// `override_version` binds the overlay to one pin (`v<N>` or `draft`); using
// it under any other pin is an OverrideVersionMismatchError, so a patch
// written for one version is never silently applied to another. `stages`
// maps stage ids to patches; every other top-level key is a workflow-level
// patch, of which only `name`, `description` and `capability_pack` take
// effect (the others are kept in the file and ignored).
//
// Merging is replacement key by key: a patched key replaces the whole value
// (a patched `operator_inputs` replaces the whole list), never a deep merge.
// Patches are stored as given and checked only when applied: unknown or
// mistyped keys are skipped with a warning, a malformed `operator_inputs`
// entry fails the application.
//
// No locks and no state between calls: the file is read and rewritten whole
// on every change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/yaml.h"
#include "workflows/model.h"

namespace nalto {

inline constexpr const char* kOverrideFilename = "workflow.overrides.md";

// An overlay used with a pin other than its own. Message
// "{path}: override_version={found} != pinned_version={pinned}", both values
// in quoted form (a missing `override_version` shows as `None`).
class OverrideVersionMismatchError : public ValidationError {
  using ValidationError::ValidationError;
};
// Second name of the same error kind.
using OverrideVersionMismatch = OverrideVersionMismatchError;

// Stage id -> raw patch mapping, in file order; ids are unique.
using StagePatches = std::vector<std::pair<std::string, yaml::Value>>;

// A parsed overlay.
struct Overrides {
  std::string override_version;  // `v<N>` or `draft`
  StagePatches stages;           // only entries whose value is a mapping
  yaml::Map workflow_fields;     // every top-level key but the two reserved ones
  bool operator==(const Overrides&) const = default;

  // The patch of one stage, nullptr when it has none.
  const yaml::Value* stage_patch(std::string_view stage_id) const;
};

// The overlay of `project_dir` bound to `pinned_version`, or nothing when
// the file does not exist. Throws ValidationError "{path}: missing
// `override_version`" when that key is not a text, and
// OverrideVersionMismatchError when it differs from `pinned_version`. A file
// that is not UTF-8 or not valid YAML fails with the front-matter reader's
// error.
std::optional<Overrides> load_overrides(const std::filesystem::path& project_dir, std::string_view pinned_version);

// A copy of `workflow` with the overlay laid over it; `workflow` is not
// changed and the copy is not validated again. Stage ids the workflow lacks
// are logged ("Overlay references unknown stage ... — ignored") and skipped;
// unknown or mistyped patch keys are logged ("Ignoring unknown / mistyped
// override key ...") and skipped, the rest of the patch applies. Throws
// ValidationError "operator_inputs entry must be a dict, got {type}",
// MissingEntryError for an entry without `key`, and RecordValidationError
// for an entry that breaks the operator-input rules.
Workflow apply(const Workflow& workflow, const Overrides& overrides);

// Sets the patch of one stage, replacing any earlier patch of that stage
// whole, and writes the file (created bound to `pinned_version` when it does
// not exist). Other stages' patches, other top-level keys and a hand-written
// body are kept. Throws OverrideVersionMismatchError, leaving the file
// untouched, when an existing file is bound to another pin (or to none).
// `patch` is stored as given.
void save_override(const std::filesystem::path& project_dir, std::string_view pinned_version, std::string_view stage_id,
                   const yaml::Value& patch);

// Removes the patch of one stage. The file is rewritten while stage patches
// remain; when none remain it is kept with `stages: {}` if it holds any
// other top-level key (or a body), and deleted otherwise. Nothing happens
// when the file does not exist or its `stages` is not a mapping. The binding
// is not checked.
void clear_override(const std::filesystem::path& project_dir, std::string_view stage_id);

}  // namespace nalto
