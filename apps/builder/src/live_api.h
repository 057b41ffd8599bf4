// The builder's live vault: the change feed of the workflows and the
// settings (GET /api/changes) and the validators of the answers its writes
// replace (shared/validators.h).
#pragma once

#include <memory>

#include "http/app.h"
#include "shared/changes_api.h"

namespace nalto::builder {

// The builder's change feed (of the workflows and the settings), started
// by the first /api/changes.
std::shared_ptr<apps::LiveFeed> make_live_feed();

// Registers /api/changes over `live` and wraps the replacing writes; call
// after every other route is registered.
void register_live_routes(http::App& app, std::shared_ptr<apps::LiveFeed> live);

}  // namespace nalto::builder
