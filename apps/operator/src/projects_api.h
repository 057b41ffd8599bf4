// Wire forms and request bodies of the project and stage endpoints
// (register_project_routes in api.h installs the routes).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json_util.h"
#include "projects/project_store.h"
#include "workflows/model.h"

namespace nalto::op {

// The body of POST /api/projects: `slug` 1-120 characters matching
// kSafeSlugRe, `client` 1-200 characters, `workflow_ref` 1-200 characters
// naming a workflow by a reference that parses and is not of the legacy kind,
// or null / absent.
struct NewProjectBody {
  std::string slug;
  std::string client;
  std::optional<std::string> workflow_ref;
  bool operator==(const NewProjectBody&) const = default;
};

// The header on GET /api/projects/{slug}/stage/stream when the run it
// replays has already closed.
inline constexpr const char* kRunClosedHeader = "X-Run-Closed";

namespace detail {

// slug, client, phase, phase_entered, open_gaps, open_cycles, last_event,
// spec_link, bit_us_tags, workflow_ref, stage_inputs.
Json project_to_json(const ProjectMeta& project);

// id, name, goal, operator_inputs, artifact_inputs, artifact_outputs, gate;
// never the prompt.
Json stage_to_json(const Stage& stage);

}  // namespace detail

}  // namespace nalto::op
