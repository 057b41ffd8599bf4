// The builder's process shell: run modes, port choice and the front-end
// folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/startup.h"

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

// The run mode of the arguments after the program name: headless for
// `--headless` or `--serve`, else browser for `--browser`, else the window.
http::RunMode run_mode(const std::vector<std::string>& args);

// The folder of front-end files: $WORKFLOW_BUILDER_FRONTEND_DIST when set
// (that alone, if it is a folder); else `builder_frontend_dist` next to the
// executable; else the source tree's apps/builder/frontend/dist; else none.
std::optional<std::filesystem::path> resolve_frontend_dist(const std::filesystem::path& executable_dir,
                                                            const std::filesystem::path& source_dir);
std::optional<std::filesystem::path> resolve_frontend_dist();

// Development mode: $WORKFLOW_BUILDER_API_PORT or 8766; otherwise a port the
// system assigns.
int pick_port(bool dev_mode);

// Returns once 127.0.0.1:port accepts a TCP connection; throws
// std::runtime_error "HTTP server did not start on port P within 5.0s" when
// it does not within `timeout_s`.
void wait_for_server(int port, double timeout_s = http::HEALTH_POLL_TIMEOUT_S);

// Builds the service (with the front-end folder of resolve_frontend_dist)
// and starts serving it on 127.0.0.1:port, access log off, on a new thread
// named `workflow-builder-api`. The caller detaches the returned thread: it
// is a daemon that ends with the process, never joined and never stopped,
// and the service it runs is never destroyed. A service that cannot bind
// its port logs why and ends the thread; the port then never opens.
std::thread serve_in_thread(int port);

// Runs the service in the foreground on 127.0.0.1 ($WORKFLOW_BUILDER_API_PORT
// or 8766) with info logging to standard error. Returns the exit status.
int run_headless();

// Browser mode: the service with its front-end folder (resolve_frontend_dist)
// in the foreground on 127.0.0.1 ($WORKFLOW_BUILDER_API_PORT or 8766), info
// logging to standard error, after printing the address to open on standard
// output. Returns the exit status.
int run_browser();

// The windowed start: the service on a background thread (a port the system
// assigns; in development mode, $WORKFLOW_BUILDER_FRONTEND_URL set, the fixed
// port of pick_port), the wait for its port, then the window showing
// http://127.0.0.1:<port>/ or the development URL until the user closes it.
// Returns the exit status: 0 once the window has been closed, 1 when the
// service or the window could not start, 2 in a build without a window.
int main_windowed();

}  // namespace nalto::builder
