/*
 * Answers the requests for published versions and for turning playbooks into workflows. Each
 * handler starts with get_config, so an unconfigured builder fails before any folder is touched.
 * Handlers with a workflow id then resolve it to a folder and pass that to the workflow library or
 * to the shared version answers. Errors not caught here travel up to the service's error_table,
 * which chooses their status.
 */
#include "builder/src/versions_api.h"

#include "builder/src/endpoints.h"
#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/text.h"
#include "core/vault.h"
#include "shared/version_endpoints.h"
#include "workflows/knowledge_repo.h"
#include "workflows/playbooks.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto::builder {

using http::HttpError;
using http::Request;
using http::Response;

namespace {

// `status` is used only for a folder that links outside the shared folder. A missing workflow, or
// a plain file in its place, is 404 whatever `status` is, and a malformed id is 400 from
// validate_id.
fs::path existing_workflow_dir(const BuilderConfig& cfg, const std::string& id, int status) {
  const fs::path dir = resolve_workflow_dir(cfg, id, status);
  const std::optional<VaultStat> st = stat_beneath(cfg.shared_folder, dir);
  if (!st || st->kind != EntryKind::kFolder) throw HttpError(404, "No workflow at " + quote_literal(id));
  return dir;
}

}  // namespace

Response publish_endpoint(Request& req) {
  const auto cfg = get_config();
  const auto& id = req.path_param("workflow_id");
  const fs::path dir = existing_workflow_dir(cfg, id, 400);
  Json out = Json::object();
  out["version"] = publish(dir);
  return Response::json(out);
}

Response versions_endpoint(Request& req) {
  const auto cfg = get_config();
  const auto& id = req.path_param("workflow_id");
  const fs::path dir = existing_workflow_dir(cfg, id, 404);
  return Response::json(versions_with_pins(dir, cfg.shared_folder, id));
}

// A published version as a workflow record (its stages, prompts, goals and
// dates), for the version viewer. 404 for a workflow or version that is not
// there (or a text that is no version name).
Response version_endpoint(Request& req) {
  const auto cfg = get_config();
  const auto& id = req.path_param("workflow_id");
  const fs::path dir = existing_workflow_dir(cfg, id, 400);
  const std::string& version = req.path_param("version");
  fs::path folder;
  try {
    folder = version_path(dir, version);  // a link out of the workflow is refused
  } catch (const ValidationError&) {
    throw HttpError(404, (dir / "versions" / version).string());  // no version name
  }
  // A proper version name may still have no folder behind it, or a plain file. Both end in 404
  // here, so load_workflow is called only after a folder was seen.
  const auto folder_stat = Vault(dir).stat(folder);
  if (!folder_stat || folder_stat->kind != EntryKind::kFolder) throw HttpError(404, folder.string());
  return Response::json(to_json(load_workflow(folder)));
}

Response overwrite_version_endpoint(Request& req) {
  const auto cfg = get_config();
  const auto& id = req.path_param("workflow_id");
  // Existence is not checked here, unlike in the publish and read handlers: a missing workflow or
  // version is left to overwrite_version_answer.
  const fs::path dir = resolve_workflow_dir(cfg, id, 400);
  const Json& body = req.json();
  http::validate_body(body, [](const Json& b) { FieldReader(b).finish(); });
  // A body without `force`, or with a falsy value for it, means no force.
  const bool force = body.contains("force") && json_truthy(body["force"]);
  return apps::overwrite_version_answer(dir, req.path_param("version"), cfg.shared_folder, force);
}

Response delete_version_endpoint(Request& req) {
  const auto cfg = get_config();
  const auto& id = req.path_param("workflow_id");
  const fs::path dir = resolve_workflow_dir(cfg, id, 400);
  return apps::delete_version_answer(dir, req.path_param("version"), cfg.shared_folder);
}

Response available_playbooks_endpoint(Request&, const fs::path& skills_root) {
  // Called for its check alone: the result is not needed, but a ConfigError must come before any
  // listing.
  get_config();
  Json names = Json::array();
  for (const auto& skill : discover_playbooks(skills_root)) names.push_back(skill.parent_path().filename().string());
  Json out = Json::object();
  out["playbooks"] = names;
  return Response::json(out);
}

Response ingest_endpoint(Request& req, const fs::path& skills_root) {
  const auto cfg = get_config();
  const Json& body = req.json();
  http::validate_body(body, [](const Json& b) { FieldReader(b).finish(); });
  // A value that is not a string is taken in its JSON spelling, so 7 looks for a playbook folder
  // named `7`. Missing and falsy values become the empty string and are refused below.
  const std::string name = body.contains("playbook_name") && json_truthy(body["playbook_name"])
                               ? (body["playbook_name"].is_string() ? body["playbook_name"].get<std::string>()
                                                                    : body["playbook_name"].dump())
                               : "";
  const bool publish_v1 = body.contains("publish_v1") && json_truthy(body["publish_v1"]);
  if (name.empty()) throw HttpError(400, "playbook_name is required");
  // Looked up before the playbook, so a missing repository is reported even when the name is
  // unknown too.
  const fs::path repo = discover_knowledge_repo(cfg.shared_folder, cfg.knowledge_repo);
  for (const auto& skill : discover_playbooks(skills_root)) {
    // The match is exact, and the first playbook with the name is ingested and answered; later
    // ones are not looked at.
    if (skill.parent_path().filename().string() != name) continue;
    const Playbook pb = load_playbook(skill);
    const fs::path folder = ingest_playbook(pb, cfg.shared_folder, repo, publish_v1);
    // Read back from the folder after the ingest, so the answer shows what is there now: the last
    // listed version, or null when there is none.
    const auto versions = list_versions(folder);
    Json out = Json::object();
    out["workflow_id"] = folder.filename().string();
    out["version"] = versions.empty() ? Json(nullptr) : Json(versions.back());
    return Response::json(out);
  }
  throw HttpError(404, "Playbook not found: " + name);
}

}  // namespace nalto::builder
