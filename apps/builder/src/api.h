// The builder's HTTP service: health, setup, workflow drafts, versions and
// playbook ingest over the shared folder. The service keeps nothing between
// requests: the configuration is read for every request that needs it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "http/app.h"

namespace nalto::builder {

// Builds the service with every route; static files of `frontend_dist` are
// served under "/" when it is an existing folder.
std::unique_ptr<http::App> create_app(const std::optional<std::filesystem::path>& frontend_dist);

// How the builder answers the domain errors its routes let through; the one
// place that maps an error kind to a status (see http::ErrorTable).
http::ErrorTable error_table();

}  // namespace nalto::builder
