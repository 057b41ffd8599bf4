#include "builder/src/versions_api.h"

#include "builder/src/endpoints.h"
#include "core/fs_util.h"
#include "core/text.h"
#include "workflows/versions.h"

namespace nalto::builder {

using http::HttpError;
using http::Request;
using http::Response;

namespace {

Json str_array(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

[[noreturn]] void version_in_use(const VersionInUseError& e) {
  Json d = Json::object();
  d["message"] = e.what();
  d["pinned_projects"] = str_array(e.pins());
  throw HttpError(409, d);
}

fs::path existing_workflow_dir(const BuilderConfig& cfg, const std::string& id) {
  const fs::path dir = cfg.shared_folder / "workflows" / id;
  if (!fs::is_directory(dir)) throw HttpError(404, "No workflow at " + quote_literal(id));
  return dir;
}

}  // namespace

Response publish_endpoint(Request& req) {
  const auto cfg = get_config();
  const auto& id = req.path_param("workflow_id");
  _validate_id(id);
  const fs::path dir = existing_workflow_dir(cfg, id);
  try {
    Json out = Json::object();
    out["version"] = publish(dir);
    return Response::json(out);
  } catch (const NoVersionsError& e) {
    throw HttpError(404, e.what());
  }
}

Response versions_endpoint(Request& req) {
  const auto cfg = get_config();
  const auto& id = req.path_param("workflow_id");
  _validate_id(id);
  const fs::path dir = existing_workflow_dir(cfg, id);
  Json rows = Json::array();
  for (const auto& v : list_versions(dir)) {
    auto pins = pinned_projects(cfg.shared_folder, id, v);
    Json row = Json::object();
    row["version"] = v;
    row["pin_count"] = pins.size();
    row["pinned_projects"] = str_array(pins);
    rows.push_back(row);
  }
  Json out = Json::object();
  out["versions"] = rows;
  return Response::json(out);
}

Response overwrite_version_endpoint(Request& req) {
  const auto cfg = get_config();
  const auto& id = req.path_param("workflow_id");
  _validate_id(id);
  const Json& body = req.json();
  if (!body.is_object()) {
    http::raise_body_faults(RecordValidationError({Fault{Json::array(), "model_attributes_type",
                                                         "Input should be a valid dictionary", body}}));
  }
  const bool force = body.contains("force") && json_truthy(body["force"]);
  const fs::path dir = cfg.shared_folder / "workflows" / id;
  try {
    auto pins = overwrite_version(dir, req.path_param("version"), cfg.shared_folder, force);
    Json out = Json::object();
    out["overwritten"] = true;
    out["pinned_projects"] = str_array(pins);
    return Response::json(out);
  } catch (const VersionInUseError& e) {
    version_in_use(e);
  } catch (const NotFoundError& e) {
    throw HttpError(404, e.what());
  }
}

Response delete_version_endpoint(Request& req) {
  const auto cfg = get_config();
  const auto& id = req.path_param("workflow_id");
  _validate_id(id);
  try {
    delete_version(cfg.shared_folder / "workflows" / id, req.path_param("version"), cfg.shared_folder);
  } catch (const VersionInUseError& e) {
    version_in_use(e);
  }
  return Response::empty(204);
}

Response available_playbooks_endpoint(Request&, const fs::path&) {
  get_config();
  throw HttpError(501, "Not implemented yet");
}

Response ingest_endpoint(Request&, const fs::path&) {
  get_config();
  throw HttpError(501, "Not implemented yet");
}

}  // namespace nalto::builder
