// The builder's endpoints for published versions and playbook ingest.
#pragma once

#include <filesystem>

#include "http/app.h"

namespace nalto::builder {

http::Response publish_endpoint(http::Request& req);
http::Response versions_endpoint(http::Request& req);
http::Response version_endpoint(http::Request& req);
http::Response overwrite_version_endpoint(http::Request& req);
http::Response delete_version_endpoint(http::Request& req);
// The last two handlers take skills_root as well, so they do not fit the plain request signature.
// create_app fixes the folder once and binds it in with a lambda for each route.
http::Response available_playbooks_endpoint(http::Request& req, const std::filesystem::path& skills_root);
http::Response ingest_endpoint(http::Request& req, const std::filesystem::path& skills_root);

}  // namespace nalto::builder
