/*
 * Connects the builder's configuration and folders to the shared change feed, conflict routes and
 * validators. The shared code gets callbacks instead of paths; each one calls get_config when it
 * runs, so a newly saved shared folder is picked up by later requests without rebuilding the
 * service. The folder callbacks return a pair: the shared folder first, then the workflow or
 * version folder inside it.
 */
#include "builder/src/live_api.h"

#include "builder/src/config.h"
#include "builder/src/endpoints.h"
#include "core/beneath.h"
#include "core/text.h"
#include "shared/changes_api.h"
#include "shared/conflicts_api.h"
#include "shared/validators.h"

namespace nalto::builder {

// config_path() is evaluated here, so the settings file to follow is fixed when the feed is made,
// while the shared folder is looked up later.
std::shared_ptr<apps::LiveFeed> make_live_feed() {
  // The builder serves the workflows and its settings; projects are the
  // operator's.
  return std::make_shared<apps::LiveFeed>(
      live::ChangeFeedOptions{.projects = false, .workflows = true, .settings_file = config_path()});
}

void register_live_routes(http::App& app, std::shared_ptr<apps::LiveFeed> live) {
  apps::register_change_routes(app, live, []() -> std::optional<std::filesystem::path> {
    return get_config().shared_folder;
  });
  apps::register_conflict_routes(
      app, "/api/workflows/{workflow_id}",
      [](http::Request& req) -> std::pair<std::filesystem::path, std::filesystem::path> {
        const BuilderConfig cfg = get_config();
        const std::string& id = req.path_param("workflow_id");
        validate_id(id);
        const std::filesystem::path dir = resolve_workflow_dir(cfg, id, 404);
        // resolve_workflow_dir accepts an id whose folder does not exist, so presence is checked
        // separately. A plain file at that path is answered 404 as well.
        const auto st = stat_beneath(cfg.shared_folder, dir);
        if (!st || st->kind != EntryKind::kFolder) {
          throw http::HttpError(404, "Workflow " + quote_literal(id) + " not found");
        }
        return {cfg.shared_folder, dir};
      },
      {"stages"}, apps::hold_folder_lock);
  // The validators come from the files on disk (their stamps, or their
  // bytes while new): a loaded workflow without dates is given the time of
  // each load.
  auto draft_folder = [](http::Request& req) -> std::pair<std::filesystem::path, std::filesystem::path> {
    const BuilderConfig cfg = get_config();
    validate_id(req.path_param("workflow_id"));
    return {cfg.shared_folder, resolve_workflow_dir(cfg, req.path_param("workflow_id"), 404)};
  };
  auto version_folder = [](http::Request& req) -> std::pair<std::filesystem::path, std::filesystem::path> {
    const BuilderConfig cfg = get_config();
    validate_id(req.path_param("workflow_id"));
    const std::string& version = req.path_param("version");
    // The version becomes one path component below. A slash would add levels, and the leading-dot
    // test covers `.`, `..` and hidden names: `v1/x` and `..` are answered 404 here, while `v1`
    // goes on.
    if (version.empty() || version.find('/') != std::string::npos || version.starts_with(".")) {
      throw http::HttpError(404, "No version " + quote_literal(version));
    }
    // Only joins the path; whether the version folder exists is not checked here.
    return {cfg.shared_folder, resolve_workflow_dir(cfg, req.path_param("workflow_id"), 404) / "versions" / version};
  };
  apps::add_validators(app, {
                                {"PUT",
                                 "/api/workflows/{workflow_id}",
                                 {"/api/workflows/{workflow_id}"},
                                 {},
                                 apps::workflow_validator(draft_folder)},
                                {"PUT",
                                 "/api/workflows/{workflow_id}/versions/{version}",
                                 {"/api/workflows/{workflow_id}/versions/{version}"},
                                 {},
                                 apps::workflow_validator(version_folder)},
                            });
}

}  // namespace nalto::builder
