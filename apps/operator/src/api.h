// The operator's HTTP service: a JSON API under /api over the state of
// service.h and, when a front-end folder is given, the single-page
// front-end at "/". API routes are registered before the file mount and win
// over it. No cross-origin rules are installed.
//
// Endpoints are grouped by area, each group registered by a function of its
// own taking the App and the shared AppState; create_app calls every one.
#pragma once

#include <memory>

#include "http/app.h"
#include "operator/src/service.h"

namespace nalto::op {

// Builds the service around `state`: the start-up hook (lifespan) and every
// route. The routes keep the state alive.
std::unique_ptr<http::App> create_app(std::shared_ptr<AppState> state);
// The same with a fresh AppState made from `options`.
std::unique_ptr<http::App> create_app(ServiceOptions options = {});

}  // namespace nalto::op
