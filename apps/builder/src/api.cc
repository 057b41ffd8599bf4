#include "builder/src/api.h"


#include <climits>

#include "builder/src/config.h"
#include "builder/src/endpoints.h"
#include "builder/src/live_api.h"
#include "builder/src/setup.h"
#include "builder/src/versions_api.h"
#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/stamped_cache.h"
#include "core/text.h"
#include "workflows/playbooks.h"
#include "workflows/versions.h"
#include "shared/search_endpoints.h"
#include "workflows/workflow_io.h"

namespace nalto::builder {

using http::Body;
using http::HttpError;
using http::Request;
using http::Response;

BuilderConfig get_config() { return load_config(); }

void validate_id(const std::string& workflow_id) {
  if (workflow_id.size() > NAME_MAX || !matches_slug(workflow_id)) {
    throw HttpError(400, "Invalid workflow id: " + quote_literal(workflow_id));
  }
}

fs::path resolve_workflow_dir(const BuilderConfig& cfg, const std::string& workflow_id, int status) {
  validate_id(workflow_id);
  try {
    return workflow_folder_inside(cfg.shared_folder, workflow_id);
  } catch (const WorkflowIOError& e) {
    throw HttpError(status, e.what());
  }
}

namespace {

const std::vector<std::string> kCorsOrigins = {"http://localhost:5174", "http://127.0.0.1:5174"};

// Answers made from a workflow folder, kept while its files are unchanged
// (a listing of a hundred workflows then reads no file that has not
// changed). The limits keep them to a few hundred kilobytes.
StampedCache<std::string>& summary_cache() {
  static StampedCache<std::string> cache(256 << 10);
  return cache;
}
StampedCache<std::string>& workflow_cache() {
  static StampedCache<std::string> cache(512 << 10);
  return cache;
}

// The JSON text of what `make` derives from the workflow in `folder`, from
// `cache` when the folder's files are as they were.
std::shared_ptr<const std::string> derived_text(StampedCache<std::string>& cache, const fs::path& folder,
                                                Json (*make)(const Workflow&)) {
  if (auto kept = cache.find(folder.native())) return kept;
  FileStamps reads;
  std::string answer = make(load_workflow(folder, &reads)).dump(-1, ' ', false, Json::error_handler_t::replace);
  answer.shrink_to_fit();
  const size_t bytes = answer.capacity();
  return cache.put(folder.native(), reads, std::move(answer), bytes);
}

Json summary_json(const Workflow& wf) { return to_json(summarize(wf)); }
Json workflow_json(const Workflow& wf) { return to_json(wf); }

Response list_workflows_endpoint(Request&) {
  const auto cfg = get_config();
  const std::vector<fs::path> folders = workflow_folders(cfg.shared_folder);
  std::vector<std::shared_ptr<const std::string>> rows(folders.size());
  read_each_workflow(folders, [&](size_t i) { rows[i] = derived_text(summary_cache(), folders[i], summary_json); });
  std::string body = "[";
  for (const auto& row : rows) {
    if (!row) continue;
    if (body.size() > 1) body += ',';
    body += *row;
  }
  body += ']';
  return Response::text(std::move(body), 200, "application/json");
}

Response get_workflow_endpoint(Request& req) {
  const auto cfg = get_config();
  const fs::path dir = resolve_workflow_dir(cfg, req.path_param("workflow_id"), 404);
  return Response::text(std::string(*derived_text(workflow_cache(), dir, workflow_json)), 200, "application/json");
}


Response put_workflow_endpoint(Request& req) {
  const auto cfg = get_config();
  Workflow wf = http::read_body(req, workflow_from_json);
  const auto& id = req.path_param("workflow_id");
  validate_id(id);
  if (wf.id != id) {
    throw HttpError(400, "Path id " + quote_literal(id) + " does not match body id " + quote_literal(wf.id));
  }
  wf.updated = now_local();
  // The folder is read back before another writer of the workflow can
  // change it, so the answer is this save's content.
  return Response::json(to_json(save_and_load_workflow(cfg.shared_folder, wf)));
}

Response create_workflow_endpoint(Request& req) {
  const auto cfg = get_config();
  Workflow wf = http::read_body(req, workflow_from_json);
  const fs::path target = resolve_workflow_dir(cfg, wf.id, 400);
  // Made here, in one step that fails when anything is at the path: of two
  // creates of one id, one is answered 409 instead of both overwriting.
  create_directories_beneath(cfg.shared_folder, target.parent_path());
  if (!create_directory_beneath(cfg.shared_folder, target))
    throw HttpError(409, "Workflow " + quote_literal(wf.id) + " already exists");
  const DateTime now = now_local();
  wf.created = now;
  wf.updated = now;
  return Response::json(to_json(save_and_load_workflow(cfg.shared_folder, wf)), 201);
}

Response delete_workflow_endpoint(Request& req) {
  const auto cfg = get_config();
  const auto& id = req.path_param("workflow_id");
  validate_id(id);
  delete_workflow(cfg.shared_folder, id);
  return Response::empty(204);
}

// Removes the temporaries of our own atomic writes that a killed process
// left in the workflow folders (and their stages/) of the shared folder,
// last written before `older_than`: the operator may be writing one now.
// Start-up goes on whatever happens here.
void remove_stale_workflow_temporaries(std::chrono::system_clock::time_point older_than) {
  try {
    const BuilderConfig cfg = load_config();
    const Resolved dir = resolve_beneath(cfg.shared_folder, cfg.shared_folder / "workflows", Leaf::kMustExist);
    if (dir.status != Containment::kInside) return;
    for (const VaultEntry& e : list_beneath(dir.path, dir.path).value_or(std::vector<VaultEntry>{})) {
      if (e.name.starts_with(".") || e.kind != EntryKind::kFolder) continue;
      remove_stale_temporaries(dir.path / e.name, older_than);
      remove_stale_temporaries(dir.path / e.name / "stages", older_than);
    }
  } catch (const std::exception&) {
    // Not configured (or not readable): nothing to clean.
  }
}

}  // namespace

http::ErrorTable error_table() {
  http::ErrorTable table;
  // Routes that answer a kind otherwise than every route does (or than no
  // rule, a 500). A workflow that cannot be read is not there for a read,
  // and a save or delete the folder refuses is the request's fault.
  table.on_route<WorkflowIOError>("GET", "/api/workflows/{workflow_id}", 404)
      .on_route<WorkflowIOError>("GET", "/api/workflows/{workflow_id}/versions/{version}", 404)
      .on_route<WorkflowIOError>("PUT", "/api/workflows/{workflow_id}", 400)
      .on_route<WorkflowIOError>("POST", "/api/workflows", 400)
      .on_route<WorkflowIOError>("DELETE", "/api/workflows/{workflow_id}", 400)
      // No knowledge repository to ingest with; a playbook that does not load.
      .on_route<NotFoundError>("POST", "/api/workflows/ingest-from-playbook", 412)
      .on_route<ValidationError>("POST", "/api/workflows/ingest-from-playbook", 400);
  // Every route.
  table.on<ConfigError>([](const ConfigError& e) {
         Json body = Json::object();
         body["detail"] = std::string("Builder not configured: ") + e.what();
         return http::Response::json(body, 500);
       })
      .on<WorkflowExistsError>([](const WorkflowExistsError& e) {
        Json detail = Json::object();
        detail["message"] = e.what();
        detail["workflow_id"] = e.folder().filename().string();
        Json body = Json::object();
        body["detail"] = std::move(detail);
        return http::Response::json(body, 409);
      })
      .on<NoVersionsError>(404);
  return table;
}

std::unique_ptr<http::App> create_app(const std::optional<fs::path>& frontend_dist) {
  auto app = std::make_unique<http::App>();
  app->set_errors(error_table());
  app->set_cors_origins(kCorsOrigins);
  // Only what is older than this start by a margin is a leftover of a kill.
  const auto older_than = vault_env().now() - kStaleTemporaryMargin;
  app->on_startup([older_than] { remove_stale_workflow_temporaries(older_than); });
  // Fixed when the service is created, as the playbook endpoints expect.
  const fs::path skills_root = home_dir() / ".claude" / "skills";

  // Search over the workflows of the configured shared folder, following
  // the change feed while it runs.
  const std::shared_ptr<apps::LiveFeed> live = make_live_feed();
  apps::register_search_routes(
      *app,
      std::make_shared<apps::SearchService>(search::make_workflow_corpus, [live] { return live->current(); }),
      [] { return get_config().shared_folder; });
  app->get("/api/health", [](Request&) {
    Json body = Json::object();
    body["status"] = "ok";
    return Response::json(body);
  });
  app->get("/api/setup/status", setup_status_endpoint);
  app->post("/api/setup", setup_save_endpoint, Body::kJson);
  app->get("/api/workflows", http::limit_concurrency(http::refusing_links_out(list_workflows_endpoint)));
  app->get("/api/workflows/available-playbooks",
           [skills_root](Request& req) { return available_playbooks_endpoint(req, skills_root); });
  app->post(
      "/api/workflows/ingest-from-playbook",
      http::refusing_links_out([skills_root](Request& req) { return ingest_endpoint(req, skills_root); }),
      Body::kJson);
  app->get("/api/workflows/{workflow_id}", http::refusing_links_out(get_workflow_endpoint));
  app->put("/api/workflows/{workflow_id}", http::refusing_links_out(put_workflow_endpoint), Body::kJson);
  app->post("/api/workflows", http::refusing_links_out(create_workflow_endpoint), Body::kJson);
  app->del("/api/workflows/{workflow_id}", http::refusing_links_out(delete_workflow_endpoint));
  app->post("/api/workflows/{workflow_id}/publish", http::refusing_links_out(publish_endpoint));
  app->get("/api/workflows/{workflow_id}/versions", http::refusing_links_out(versions_endpoint));
  app->get("/api/workflows/{workflow_id}/versions/{version}", http::refusing_links_out(version_endpoint));
  app->put("/api/workflows/{workflow_id}/versions/{version}", http::refusing_links_out(overwrite_version_endpoint),
           Body::kJson);
  app->del("/api/workflows/{workflow_id}/versions/{version}", http::refusing_links_out(delete_version_endpoint));
  register_live_routes(*app, live);  // last: it wraps routes registered above

  if (frontend_dist && fs::is_directory(*frontend_dist)) app->set_static_dir(*frontend_dist);
  return app;
}

}  // namespace nalto::builder
