#include "operator/src/shell.h"

#include <cstdio>
#include <cstdlib>

#include "core/fs_util.h"
#include "core/log.h"
#include "http/startup.h"
#include "operator/src/api.h"
#include "operator/src/service.h"
#include "runner/permission_mcp.h"

namespace nalto::op {

namespace {
const log::Logger logger("workflow_operator");
}

bool has_flag(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

std::optional<fs::path> _resolve_frontend_dist(const fs::path& executable_dir, const fs::path& source_dir) {
  std::error_code ec;
  if (auto dist = env_nonempty(FRONTEND_DIST_ENV)) {
    if (fs::is_directory(*dist, ec)) return fs::path(*dist);
    return std::nullopt;
  }
  if (!executable_dir.empty() && fs::is_directory(executable_dir / RESOURCE_DIST_NAME, ec)) {
    return executable_dir / RESOURCE_DIST_NAME;
  }
  const fs::path source_dist = source_dir / "apps" / "operator" / "frontend" / "dist";
  if (!source_dir.empty() && fs::is_directory(source_dist, ec)) return source_dist;
  return std::nullopt;
}

std::optional<fs::path> _resolve_frontend_dist() {
#ifdef NALTO_SOURCE_DIR
  const fs::path source_dir = NALTO_SOURCE_DIR;
#else
  const fs::path source_dir;
#endif
  return _resolve_frontend_dist(http::current_executable().parent_path(), source_dir);
}

int _pick_port(bool dev_mode) {
  if (dev_mode) return http::port_from_env(API_PORT_ENV, DEFAULT_DEV_PORT);
  return http::free_loopback_port();
}

void export_api_url(int port) {
  const std::string url = std::string("http://") + http::LOOPBACK_HOST + ":" + std::to_string(port);
  ::setenv(API_URL_ENV, url.c_str(), 1);
}

int _run_headless() {
  log::configure_logging(log::Level::info);
  int port;
  try {
    port = _pick_port(true);
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 2;
  }
  export_api_url(port);
  ServiceOptions options;
  options.frontend_dist = _resolve_frontend_dist();
  auto app = create_app(std::move(options));
  try {
    logger.info("Serving the operator API on http://%s:%d", http::LOOPBACK_HOST, port);
    app->listen(http::LOOPBACK_HOST, port);
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 1;
  }
  return 0;
}

int main_entry(const std::vector<std::string>& args) {
  // The claude CLI starts this executable as its permission relay server.
  if (has_flag(args, PERMISSION_MCP_FLAG)) return run_stub_server();
  if (has_flag(args, HEADLESS_FLAG)) return _run_headless();
  std::fprintf(stderr,
               "usage: workflow-operator --headless | --permission-mcp\n"
               "(this build has no native window; --headless serves the API on http://127.0.0.1:%d, or at "
               "$WORKFLOW_OPERATOR_API_PORT)\n",
               DEFAULT_DEV_PORT);
  return 2;
}

}  // namespace nalto::op
