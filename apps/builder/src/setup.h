// First-run setup: the status of the shared-folder and knowledge-repository
// checks, and saving what the user entered. Works before any configuration
// exists: a missing or damaged configuration file reads as nothing saved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json_util.h"
#include "http/app.h"
#include "workflows/check_result.h"

namespace nalto::builder {

CheckResult check_shared_folder(const std::optional<std::filesystem::path>& path);
Json setup_status();
void save_setup(const std::string& shared_folder, const std::optional<std::string>& knowledge_repo);

http::Response setup_status_endpoint(http::Request& req);
http::Response setup_save_endpoint(http::Request& req);

}  // namespace nalto::builder
