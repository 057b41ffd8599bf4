// Helpers shared by the builder's endpoint modules.
#pragma once

#include <filesystem>
#include <string>

#include "builder/src/config.h"

namespace nalto::builder {

// The configuration check of every route that needs it: load_config afresh
// (a ConfigError is answered 500 "Builder not configured: {e}", error_table).
BuilderConfig get_config();

// 400 "Invalid workflow id: '{id}'" when the path id breaks kSlugRe or is
// longer than a file name can be.
void validate_id(const std::string& workflow_id);

// `<shared folder>/workflows/<id>` (which may not exist) after validate_id;
// `status` with "Workflow folder '{id}' links outside {shared folder}" when
// it resolves outside the shared folder.
std::filesystem::path resolve_workflow_dir(const BuilderConfig& cfg, const std::string& workflow_id, int status);

}  // namespace nalto::builder
