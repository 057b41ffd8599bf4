// The operator's live vault: the change feed (GET /api/changes) and the
// validators of the answers its writes replace (shared/validators.h).
#pragma once

#include <memory>

#include "http/app.h"
#include "operator/src/service.h"

namespace nalto::op {

// Registers /api/changes and wraps the replacing writes; call after every
// other route is registered.
void register_live_routes(http::App& app, std::shared_ptr<AppState> state);

}  // namespace nalto::op
