// The builder's process shell: run modes, port choice and the front-end
// folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nalto::builder {

inline constexpr int DEFAULT_PORT = 8766;
inline constexpr int DEFAULT_DEV_PORT = 8766;
inline constexpr const char* WINDOW_TITLE = "Nalto Workflow Builder";
inline constexpr int WINDOW_WIDTH = 1480;
inline constexpr int WINDOW_HEIGHT = 940;
inline constexpr const char* SERVICE_THREAD_NAME = "workflow-builder-api";
inline constexpr const char* RESOURCE_DIST_NAME = "builder_frontend_dist";

// Whether the arguments after the program name ask for the headless mode
// (`--headless` or `--serve` anywhere among them).
bool wants_headless(const std::vector<std::string>& args);

// The folder of front-end files: $WORKFLOW_BUILDER_FRONTEND_DIST when set
// (that alone, if it is a folder); else `builder_frontend_dist` next to the
// executable; else the source tree's apps/builder/frontend/dist; else none.
std::optional<std::filesystem::path> _resolve_frontend_dist(const std::filesystem::path& executable_dir,
                                                            const std::filesystem::path& source_dir);
std::optional<std::filesystem::path> _resolve_frontend_dist();

// Development mode: $WORKFLOW_BUILDER_API_PORT or 8766; otherwise a port the
// system assigns.
int _pick_port(bool dev_mode);

// Runs the service in the foreground on 127.0.0.1 ($WORKFLOW_BUILDER_API_PORT
// or 8766) with info logging to standard error. Returns the exit status.
int _run_headless();

// The windowed start. Returns the exit status.
int main_windowed();

}  // namespace nalto::builder
