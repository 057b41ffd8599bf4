// What of a project's runs needs the user, as seen from the files, so that a
// page learns of runs it does not follow itself: one started from another
// window, or by another operator service on the same vault.
//
// A service that asks the user about a tool leaves a marker while the
// prompt waits, next to the run's journal, and removes it once the prompt is
// answered, denied or dropped:
//   <project>/.history/.<stage_id>.<prompt_id>.prompt
// holding the prompt's payload as its streams were sent it, with the
// service's instance: {"prompt_id", "tool", "tool_input", "project",
// "stage_id", "client", "stage_name", "instance"}. The marker is a hint for
// other services: a service answers only its own prompts, and a marker
// counts only while its stage's run journal is there (a service that was
// killed leaves its marker behind, and its journal is recovered later).
//
// GET /api/projects/{slug}/attention answers
//   {"slug", "client",
//    "stages": [{"stage_id", "stage_name", "gate", "runs", "last",
//                "ended_at_ms", "live"}...],
//    "waiting": [<marker payload> + {"here": bool}...]}
// with a stage for each stage of the workflow and each stage with a history:
// runs     how many runs its history holds
// last     how the last of them ended: "finished", "failed", "stopped", or
//          null without a run
// ended_at_ms  the history file's modification time (ms since the epoch),
//          or null
// live     a run of it is going (its journal is there)
// here     the prompt waits in this service (its permission stream has it)
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "http/app.h"

namespace nalto::op {

class AppState;

namespace fs = std::filesystem;

inline constexpr const char* kWaitingPromptSuffix = ".prompt";

// <project_dir>/.history/.<stage_id>.<prompt_id>.prompt. REQUIRES: both ids
// are single path segments.
fs::path waiting_prompt_path(const fs::path& project_dir, const std::string& stage_id, const std::string& prompt_id);

// Leaves and removes the marker of a prompt (its payload names project and
// stage; without them there is none). Never throw: a marker that cannot be
// written is logged and the prompt waits all the same.
void mark_waiting_prompt(const fs::path& vault_root, const Json& payload, const std::string& instance);
void clear_waiting_prompt(const fs::path& vault_root, const Json& payload);

// One stage of the workflow, as the answer names it.
struct AttentionStage {
  std::string id;
  std::string name;
  bool gate = false;
};

// The body of GET /api/projects/{slug}/attention (see above) for the
// project `slug` of `vault_root`. Never throws.
Json project_attention(const fs::path& vault_root, const std::string& slug, const std::vector<AttentionStage>& stages,
                       const std::string& own_instance);

void register_attention_routes(http::App& app, std::shared_ptr<AppState> state);

}  // namespace nalto::op
