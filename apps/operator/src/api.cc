#include "operator/src/api.h"

#include "operator/src/permissions.h"

namespace nalto::op {

std::unique_ptr<http::App> create_app(std::shared_ptr<AppState> state) {
  auto app = std::make_unique<http::App>();
  app->set_access_log(false);
  app->on_startup([state] { lifespan(*state); });

  register_project_routes(*app, state);
  register_file_routes(*app, state);
  register_catalogue_routes(*app, state);
  register_setup_routes(*app, state);
  register_permission_routes(*app, state->permissions());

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
