/*
 * Translates the outcome of overwriting or deleting a published version into HTTP: success becomes
 * a response, and the library's refusals become HttpErrors.
 */
#include "shared/version_endpoints.h"

#include "http/app.h"
#include "workflows/versions.h"

namespace nalto::apps {

http::Response overwrite_version_answer(const std::filesystem::path& workflow_dir, const std::string& version,
                                        const std::filesystem::path& vault_root, bool force) {
  try {
    const auto pins = overwrite_version(workflow_dir, version, vault_root, force);
    Json out = Json::object();
    out["overwritten"] = true;
    out["pinned_projects"] = Json(pins);
    return http::Response::json(out);
  } catch (const VersionInUseError& e) {
    // The error carries JSON rather than a plain message, so the client gets the pinning projects
    // as data.
    throw http::HttpError(409, to_json(e));
  } catch (const NotFoundError& e) {
    throw http::HttpError(404, e.what());
  }
}

http::Response delete_version_answer(const std::filesystem::path& workflow_dir, const std::string& version,
                                     const std::filesystem::path& vault_root) {
  try {
    // The 204 is reached only when this returns normally; any exception leaves the function before
    // it.
    delete_version(workflow_dir, version, vault_root);
  } catch (const VersionInUseError& e) {
    throw http::HttpError(409, to_json(e));
  }
  return http::Response::empty(204);
}

}  // namespace nalto::apps
