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

// How the operator answers the domain errors its routes let through; the
// one place that maps an error kind to a status (see http::ErrorTable).
http::ErrorTable error_table();

// The route groups create_app installs, one per area of the API.
// Projects and the stage loop: list, detail, create, delete, run, chat
// reply, stream, approve, override, revert, history (projects_api.cc).
void register_project_routes(http::App& app, std::shared_ptr<AppState> state);
// A project folder's files, notes, events and comments (files_api.cc).
void register_file_routes(http::App& app, std::shared_ptr<AppState> state);
// The workflow catalogue, versions, overrides and upgrades (catalogue_api.cc).
void register_catalogue_routes(http::App& app, std::shared_ptr<AppState> state);
// Playbook, prompt preview and drafts, stage inputs, onboarding and
// settings (setup_api.cc).
void register_setup_routes(http::App& app, std::shared_ptr<AppState> state);
// A project's "Always allow" rules: list and revoke (allow_rules_api.cc).
void register_allow_rule_routes(http::App& app, std::shared_ptr<AppState> state);

}  // namespace nalto::op
