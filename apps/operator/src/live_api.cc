/*
 * Adds the change feed, the conflict routes of projects and workflows, and the validators to an
 * app. The callbacks passed along turn a request's path parameters into a vault root and a folder,
 * through resolve_project_dir or workflow_folder, and a bad name ends the request with a 404. They
 * hold copies of the AppState pointer, so the state lives as long as the app keeps the routes.
 */
#include "operator/src/live_api.h"

#include "core/vault.h"
#include "projects/overrides.h"
#include "core/text.h"
#include "shared/changes_api.h"
#include "shared/conflicts_api.h"
#include "shared/validators.h"

namespace nalto::op {

namespace {

// What an upgrade replaces: the project's pin (its index) and its overlay.
http::Response upgrade_representation(const AppState& state, http::Request& req) {
  const fs::path project_dir = resolve_project_dir(state, req.path_param("slug"));
  const Vault vault(require_config(state).vault_root);
  Json out = Json::object();
  // Both texts go into one object, so a change to either the pin or the overlay gives a different
  // representation.
  out["index"] = json_or_null(vault.read(project_dir / "index.md"));
  out["overrides"] = json_or_null(vault.read(project_dir / kOverrideFilename));
  return http::Response::json(out);
}

// Returns the vault root first and the workflow's folder second. The id has to be a single plain
// name: "..", ".git" and "a/b" get their 404 before the file system is asked.
std::pair<fs::path, fs::path> workflow_folder(const AppState& state, const std::string& id) {
  const fs::path root = require_config(state).vault_root;
  if (id.empty() || id.starts_with(".") || id.find('/') != std::string::npos || id.find('\\') != std::string::npos) {
    throw http::HttpError(404, "Workflow " + quote_literal(id) + " not found");
  }
  const fs::path dir = root / "workflows" / id;
  const auto st = Vault(root).stat(dir);
  // A missing entry and a plain file of that name get the same answer as a malformed id.
  if (!st || st->kind != EntryKind::kFolder) throw http::HttpError(404, "Workflow " + quote_literal(id) + " not found");
  return {root, dir};
}

}  // namespace

void register_live_routes(http::App& app, std::shared_ptr<AppState> state) {
  apps::register_change_routes(app, state->live(), [state]() -> std::optional<fs::path> {
    // The configuration is looked up at each call, so a vault root set after registration is
    // picked up; until then there is none.
    if (auto config = state->config()) return config->vault_root;
    return std::nullopt;
  });
  apps::register_conflict_routes(
      app, "/api/projects/{slug}",
      [state](http::Request& req) -> std::pair<fs::path, fs::path> {
        const fs::path dir = resolve_project_dir(*state, req.path_param("slug"));
        return {require_config(*state).vault_root, dir};
      },
      {},
      [state](const fs::path& project_dir) -> std::shared_ptr<void> {
        // The pointer returned is null and owns nothing: its deleter does the unlocking when the
        // last copy goes. Testing it for null therefore says nothing about the lock. Capturing
        // `lock` by value keeps the mutex alive until then.
        const auto lock = state->project_lock(project_dir);
        lock->lock();
        return {nullptr, [lock](void*) { lock->unlock(); }};
      },
      /*descend=*/true);
  apps::register_conflict_routes(
      app, "/api/workflows/{workflow_id}",
      [state](http::Request& req) { return workflow_folder(*state, req.path_param("workflow_id")); }, {"stages"},
      apps::hold_folder_lock);
  apps::add_validators(
      app, {
               {"PUT", "/api/projects/{slug}/workflow/overrides/{stage_id}", {"/api/projects/{slug}/workflow/overrides"}, {}},
               {"POST",
                "/api/projects/{slug}/workflow/upgrade",
                {"/api/projects/{slug}", "/api/projects/{slug}/workflow/upgrade-preview"},
                [state](http::Request& req) { return upgrade_representation(*state, req); }},
               {"PUT", "/api/settings", {"/api/settings"}, {}},
               {"PUT", "/api/projects/{slug}/stage_inputs/{stage_id}", {"/api/projects/{slug}/stage_inputs/{stage_id}"}, {}},
               {"POST", "/api/projects/{slug}/prompt/override", {"/api/projects/{slug}/prompt"}, {}},
               {"PUT", "/api/projects/{slug}/files/{name}", {"/api/projects/{slug}/files/{name}"}, {}},
               {"PUT",
                "/api/workflows/{workflow_id}/versions/{version}",
                {"/api/workflows/{workflow_id}/versions/{version}"},
                {},
                apps::workflow_validator([state](http::Request& req) -> std::pair<fs::path, fs::path> {
                  const auto located = workflow_folder(*state, req.path_param("workflow_id"));
                  const std::string& version = req.path_param("version");
                  if (version.empty() || version.find('/') != std::string::npos || version.starts_with(".")) {
                    throw http::HttpError(404, "No version " + quote_literal(version));
                  }
                  // The workflow folder has been found to exist, the version folder has not:
                  // version "3" of workflow "w" gives workflows/w/versions/3 whether or not it is
                  // there.
                  return {located.first, located.second / "versions" / version};
                })},
           });
}

}  // namespace nalto::op
