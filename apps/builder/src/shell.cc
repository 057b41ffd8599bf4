#include "builder/src/shell.h"

#include <cstdio>

#include "builder/src/api.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "http/startup.h"
#include "window/window.h"

namespace nalto::builder {

namespace {
const log::Logger logger("workflow_builder");
}

bool wants_headless(const std::vector<std::string>& args) { return run_mode(args) == http::RunMode::headless; }

http::RunMode run_mode(const std::vector<std::string>& args) {
  return http::select_run_mode(args, {"--headless", "--serve"});
}

std::optional<fs::path> resolve_frontend_dist(const fs::path& executable_dir, const fs::path& source_dir) {
  return http::resolve_frontend_dist("WORKFLOW_BUILDER_FRONTEND_DIST", RESOURCE_DIST_NAME, "apps/builder/frontend/dist",
                                     executable_dir, source_dir);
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
  if (dev_mode) return http::port_from_env("WORKFLOW_BUILDER_API_PORT", DEFAULT_DEV_PORT);
  return http::free_loopback_port();
}

int run_headless() {
  log::configure_logging(log::Level::info);
  int port;
  try {
    port = http::port_from_env("WORKFLOW_BUILDER_API_PORT", DEFAULT_PORT);
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 2;
  }
  auto app = create_app(std::nullopt);
  try {
    logger.info("Serving the builder API on http://%s:%d", http::LOOPBACK_HOST, port);
    app->listen(http::LOOPBACK_HOST, port);
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 1;
  }
  return 0;
}

int run_browser() {
  log::configure_logging(log::Level::info);
  int port;
  try {
    port = http::port_from_env("WORKFLOW_BUILDER_API_PORT", DEFAULT_PORT);
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 2;
  }
  const std::optional<fs::path> dist = resolve_frontend_dist();
  auto app = create_app(dist);
  return http::serve_for_browser(*app, port, dist, "workflow-builder", "WORKFLOW_BUILDER_FRONTEND_DIST", logger);
}

void wait_for_server(int port, double timeout_s) { http::wait_for_server(port, timeout_s); }

std::thread serve_in_thread(int port) {
  return http::serve_in_thread(create_app(resolve_frontend_dist()), port, SERVICE_THREAD_NAME, logger);
}

int main_windowed() {
  if (!window::available()) {
    std::fprintf(stderr,
                 "workflow-builder: %s; run `workflow-builder --headless` to serve the API on "
                 "http://127.0.0.1:%d\n",
                 window::NO_WINDOW_MESSAGE, DEFAULT_PORT);
    return 2;
  }
  log::configure_logging(log::Level::info);
  const std::optional<std::string> dev_url = env_nonempty("WORKFLOW_BUILDER_FRONTEND_URL");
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
  options.url = dev_url ? *dev_url : "http://" + std::string(http::LOOPBACK_HOST) + ":" + std::to_string(port) + "/";
  try {
    window::run_window(options);
  } catch (const window::WindowError& e) {
    logger.error("%s; run `workflow-builder --headless` to serve the API without a window", e.what());
    return 1;
  }
  return 0;
}

}  // namespace nalto::builder
