// The answers both applications give to a change of a published version,
// once the app has found the workflow's folder its own way:
//
//   PUT    /api/workflows/{workflow_id}/versions/{version}
//          200 {"overwritten": true, "pinned_projects": [...]}
//   DELETE /api/workflows/{workflow_id}/versions/{version}
//          204
//
// A version that projects pin is refused with 409 and the pinning projects
// (to_json of VersionInUseError) unless an overwrite is forced; overwriting
// a version that does not exist is 404.
#pragma once

#include <filesystem>
#include <string>

#include "http/response.h"

namespace nalto::apps {

http::Response overwrite_version_answer(const std::filesystem::path& workflow_dir, const std::string& version,
                                        const std::filesystem::path& vault_root, bool force);

http::Response delete_version_answer(const std::filesystem::path& workflow_dir, const std::string& version,
                                     const std::filesystem::path& vault_root);

}  // namespace nalto::apps
