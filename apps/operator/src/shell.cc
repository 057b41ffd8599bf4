#include "operator/src/shell.h"

#include <cstdlib>

#include "operator/src/api.h"
#include "operator/src/picker.h"
#include "operator/src/service.h"
#include "runner/permission_mcp.h"

namespace nalto::op {

namespace {

constexpr int kDefaultDevPort = 8765;
constexpr const char* kApiPortEnv = "WORKFLOW_OPERATOR_API_PORT";

}  // namespace

const shell::AppDescription& description() {
  static const shell::AppDescription app = [] {
    shell::AppDescription d;
    d.program = "workflow-operator";
    d.api_name = "operator";
    d.headless_flags = {kHeadlessFlag};
    d.port_env = kApiPortEnv;
    d.default_port = kDefaultDevPort;
    d.frontend_url_env = "WORKFLOW_OPERATOR_FRONTEND_URL";
    d.frontend_dist_env = kFrontendDistEnv;
    d.resource_dist_name = "frontend_dist";
    d.source_dist_subdir = "apps/operator/frontend/dist";
    d.window_title = kAppTitle;
    d.service_thread_name = "nalto-api";
    d.logger_name = "workflow_operator";
    d.bridge = picker_bridge;
    // Before the service exists: its start-up and everything it starts later
    // inherit the address.
    d.before_serving = detail::export_api_url;
    d.make_app = [](const std::optional<std::filesystem::path>& dist) {
      ServiceOptions options;
      options.frontend_dist = dist;
      auto state = std::make_shared<AppState>(std::move(options));
      // Before the server stops: the runs are stopped (their history
      // written) while their listeners can still see the end.
      return shell::Service(create_app(state), [state] { stop_all_runs(*state); });
    };
    return d;
  }();
  return app;
}

bool detail::has_flag(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

void detail::export_api_url(int port) {
  const std::string url = std::string("http://") + http::kLoopbackHost + ":" + std::to_string(port);
  ::setenv(kApiUrlEnv, url.c_str(), 1);
}

int main_entry(const std::vector<std::string>& args) {
  // The claude CLI starts this executable as its permission relay server.
  if (detail::has_flag(args, kPermissionMcpFlag)) return run_stub_server();
  return shell::run_app(description(), shell::run_mode(description(), args));
}

}  // namespace nalto::op
