#include "operator/src/shell.h"

#include <cstdio>
#include <cstdlib>

#include "core/fs_util.h"
#include "core/log.h"
#include "http/startup.h"
#include "operator/src/api.h"
#include "operator/src/picker.h"
#include "operator/src/service.h"
#include "runner/permission_mcp.h"
#include "window/window.h"

namespace nalto::op {

namespace {
const log::Logger logger("workflow_operator");
}

bool has_flag(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

http::RunMode run_mode(const std::vector<std::string>& args) {
  return http::select_run_mode(args, {HEADLESS_FLAG});
}

std::optional<fs::path> resolve_frontend_dist(const fs::path& executable_dir, const fs::path& source_dir) {
  return http::resolve_frontend_dist(FRONTEND_DIST_ENV, RESOURCE_DIST_NAME, "apps/operator/frontend/dist", executable_dir,
                                     source_dir);
}

std::optional<fs::path> resolve_frontend_dist() {
#ifdef NALTO_SOURCE_DIR
  const fs::path source_dir = NALTO_SOURCE_DIR;
#else
  const fs::path source_dir;
#endif
  return resolve_frontend_dist(http::current_executable().parent_path(), source_dir);
}

int pick_port(bool dev_mode) {
  if (dev_mode) return http::port_from_env(API_PORT_ENV, DEFAULT_DEV_PORT);
  return http::free_loopback_port();
}

void export_api_url(int port) {
  const std::string url = std::string("http://") + http::LOOPBACK_HOST + ":" + std::to_string(port);
  ::setenv(API_URL_ENV, url.c_str(), 1);
}

int run_foreground(http::RunMode mode) {
  log::configure_logging(log::Level::info);
  int port;
  try {
    port = pick_port(true);
    // Port 0 asks for any free port: take one now, so that the exported
    // address names the port actually served.
    if (port == 0) port = http::free_loopback_port();
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 2;
  }
  export_api_url(port);
  ServiceOptions options;
  if (mode == http::RunMode::browser) options.frontend_dist = resolve_frontend_dist();
  const std::optional<fs::path> dist = options.frontend_dist;
  auto app = create_app(std::move(options));
  if (mode == http::RunMode::browser) {
    return http::serve_for_browser(*app, port, dist, "workflow-operator", FRONTEND_DIST_ENV, logger);
  }
  try {
    logger.info("Serving the operator API on http://%s:%d", http::LOOPBACK_HOST, port);
    app->listen(http::LOOPBACK_HOST, port);
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 1;
  }
  return 0;
}

int run_headless() { return run_foreground(http::RunMode::headless); }

void wait_for_server(int port, double timeout_s) { http::wait_for_server(port, timeout_s); }

std::thread serve_in_thread(int port) {
  // Before the service exists: its start-up and everything it starts later
  // inherit the address.
  export_api_url(port);
  ServiceOptions options;
  options.frontend_dist = resolve_frontend_dist();
  return http::serve_in_thread(create_app(std::move(options)), port, SERVICE_THREAD_NAME, logger);
}

int main_windowed() {
  if (!window::available()) {
    std::fprintf(stderr,
                 "workflow-operator: %s; run `workflow-operator --headless` to serve the API on "
                 "http://127.0.0.1:%d (or at $WORKFLOW_OPERATOR_API_PORT)\n",
                 window::NO_WINDOW_MESSAGE, DEFAULT_DEV_PORT);
    return 2;
  }
  log::configure_logging(log::Level::info);
  const std::optional<std::string> dev_url = env_nonempty(FRONTEND_URL_ENV);
  int port;
  try {
    port = pick_port(dev_url.has_value());
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 1;
  }
  try {
    serve_in_thread(port).detach();
    wait_for_server(port);
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 1;
  }

  window::WindowOptions options;
  options.title = WINDOW_TITLE;
  options.width = WINDOW_WIDTH;
  options.height = WINDOW_HEIGHT;
  options.text_select = true;
  options.bridge = picker_bridge();
  options.url = dev_url ? *dev_url : "http://" + std::string(http::LOOPBACK_HOST) + ":" + std::to_string(port) + "/";
  try {
    window::run_window(options);
  } catch (const window::WindowError& e) {
    logger.error("%s; run `workflow-operator --headless` to serve the API without a window", e.what());
    return 1;
  }
  return 0;
}

int main_entry(const std::vector<std::string>& args) {
  // The claude CLI starts this executable as its permission relay server.
  if (has_flag(args, PERMISSION_MCP_FLAG)) return run_stub_server();
  switch (run_mode(args)) {
    case http::RunMode::headless:
      return run_headless();
    case http::RunMode::browser:
      return run_foreground(http::RunMode::browser);
    case http::RunMode::window:
      break;
  }
  return main_windowed();
}

}  // namespace nalto::op
