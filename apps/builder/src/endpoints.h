// Helpers shared by the builder's endpoint modules.
#pragma once

#include <string>

#include "builder/src/config.h"

namespace nalto::builder {

// The configuration check of every route that needs it: load_config afresh;
// a ConfigError becomes 500 "Builder not configured: {e}".
BuilderConfig get_config();

// 400 "Invalid workflow id: '{id}'" when the path id breaks SLUG_RE.
void _validate_id(const std::string& workflow_id);

}  // namespace nalto::builder
