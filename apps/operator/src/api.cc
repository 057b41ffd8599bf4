#include "operator/src/api.h"

#include "core/log.h"
#include "operator/src/activity.h"
#include "operator/src/permissions.h"
#include "projects/project_store.h"

namespace nalto::op {

namespace {

const log::Logger kLog("api");

// The permission routes' view of the service: a prompt is named by its
// project's client and its stage's name, and its answer goes into the
// transcript of the project's run.
PermissionHooks permission_hooks(const std::shared_ptr<AppState>& state) {
  PermissionHooks hooks;
  hooks.describe = [state](const std::string& project, const std::optional<std::string>& stage_id) {
    Json out = Json::object();
    try {
      const fs::path project_dir = resolve_project_dir(*state, project);
      out["client"] = read_project(project_dir).client;
      if (stage_id) {
        const Workflow workflow = load_project_workflow(project, project_dir, require_config(*state).vault_root);
        for (const Stage& stage : workflow.stages) {
          if (stage.id == *stage_id) out["stage_name"] = stage.name;
        }
      }
    } catch (const std::exception& e) {
      // The prompt still goes out, named by its slug and stage id alone.
      kLog.debug("No names for the prompt of %s: %s", project.c_str(), e.what());
    }
    return out;
  };
  hooks.answered = [state](const Json& payload, const Json& event) {
    const Json project = payload.value("project", Json());
    if (!project.is_string()) return;
    auto run = state->active_run(project.get<std::string>());
    if (!run) return;
    const Json stage_id = payload.value("stage_id", Json());
    if (stage_id.is_string() && run->stage_id() && *run->stage_id() != stage_id.get<std::string>()) return;
    run->broadcast(event);
  };
  return hooks;
}

}  // namespace

std::unique_ptr<http::App> create_app(std::shared_ptr<AppState> state) {
  auto app = std::make_unique<http::App>();
  app->set_access_log(false);
  app->on_startup([state] { lifespan(*state); });

  register_project_routes(*app, state);
  register_file_routes(*app, state);
  register_activity_routes(*app, state);
  register_catalogue_routes(*app, state);
  register_setup_routes(*app, state);
  register_permission_routes(*app, state->permissions(), permission_hooks(state));
  apps::register_search_routes(*app, state->search(), [state] { return require_config(*state).vault_root; });

  std::error_code ec;
  if (const auto& dist = state->options().frontend_dist; dist && std::filesystem::is_directory(*dist, ec)) {
    app->set_static_dir(*dist);
  }
  return app;
}

std::unique_ptr<http::App> create_app(ServiceOptions options) {
  return create_app(std::make_shared<AppState>(std::move(options)));
}

}  // namespace nalto::op
