// The builder's live vault: the change feed of the workflows and the
// settings (GET /api/changes) and the validators of the answers its writes
// replace (shared/validators.h).
#pragma once

#include "http/app.h"

namespace nalto::builder {

// Registers /api/changes and wraps the replacing writes; call after every
// other route is registered.
void register_live_routes(http::App& app);

}  // namespace nalto::builder
