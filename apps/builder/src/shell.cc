/*
 * Fills in the description that main hands to the shared start code, which picks the run mode from
 * it and the arguments. make_app leads back into this program: it builds the service through
 * create_app.
 */
#include "builder/src/shell.h"

#include "builder/src/api.h"

namespace nalto::builder {

namespace {

constexpr const char* kServiceThreadName = "workflow-builder-api";
constexpr int kDefaultPort = 8766;

}  // namespace

const shell::AppDescription& description() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const shell::AppDescription app = [] {
    shell::AppDescription d;
    d.program = "workflow-builder";
    d.api_name = "builder";
    d.headless_flags = {"--headless", "--serve"};
    d.port_env = "WORKFLOW_BUILDER_API_PORT";
    d.default_port = kDefaultPort;
    d.frontend_url_env = "WORKFLOW_BUILDER_FRONTEND_URL";
    d.frontend_dist_env = "WORKFLOW_BUILDER_FRONTEND_DIST";
    d.resource_dist_name = "builder_frontend_dist";
    d.source_dist_subdir = "apps/builder/frontend/dist";
    d.window_title = "Nalto Workflow Builder";
    d.service_thread_name = kServiceThreadName;
    d.logger_name = "workflow_builder";
    d.make_app = [](const std::optional<std::filesystem::path>& dist) { return create_app(dist); };
    return d;
  }();
  return app;
}

}  // namespace nalto::builder
