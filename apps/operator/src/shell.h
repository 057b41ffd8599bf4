// The operator's process shell: run modes, port choice, the exported
// service address and the front-end folder.
//
//   workflow-operator                    the service on a background
//                                        thread, its page in a native
//                                        window with the picker bridge
//   workflow-operator --permission-mcp   the permission relay server on
//                                        standard input and output
//   workflow-operator --headless         the API alone, in the foreground,
//                                        on 127.0.0.1 at
//                                        $WORKFLOW_OPERATOR_API_PORT or 8765
//   workflow-operator --browser          the API and the page, in the
//                                        foreground on the same port, for
//                                        the user's own browser
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/startup.h"

namespace nalto::op {

inline constexpr int DEFAULT_DEV_PORT = 8765;
inline constexpr const char* API_PORT_ENV = "WORKFLOW_OPERATOR_API_PORT";
inline constexpr const char* API_URL_ENV = "WORKFLOW_OPERATOR_API_URL";
inline constexpr const char* FRONTEND_URL_ENV = "WORKFLOW_OPERATOR_FRONTEND_URL";
inline constexpr const char* FRONTEND_DIST_ENV = "WORKFLOW_OPERATOR_FRONTEND_DIST";
inline constexpr const char* RESOURCE_DIST_NAME = "frontend_dist";
inline constexpr const char* HEADLESS_FLAG = "--headless";
inline constexpr const char* WINDOW_TITLE = "Nalto-Workflow";
inline constexpr int WINDOW_WIDTH = 1480;
inline constexpr int WINDOW_HEIGHT = 940;
inline constexpr const char* SERVICE_THREAD_NAME = "nalto-api";

// Whether the arguments after the program name hold `flag` anywhere.
bool has_flag(const std::vector<std::string>& args, const std::string& flag);

// The run mode of the arguments after the program name: headless for
// `--headless`, else browser for `--browser`, else the window. The relay
// switch (`--permission-mcp`) is looked at before this, by main_entry.
http::RunMode run_mode(const std::vector<std::string>& args);

// The folder of front-end files: $WORKFLOW_OPERATOR_FRONTEND_DIST when set
// and non-empty (that alone, if it is a folder); else `frontend_dist` next to
// the executable; else the source tree's apps/operator/frontend/dist; else
// none (the service then serves the API only).
std::optional<std::filesystem::path> resolve_frontend_dist(const std::filesystem::path& executable_dir,
                                                            const std::filesystem::path& source_dir);
std::optional<std::filesystem::path> resolve_frontend_dist();

// Development mode (or headless): $WORKFLOW_OPERATOR_API_PORT when set and
// non-empty, else 8765; otherwise a port the system assigns. Throws
// std::invalid_argument naming the variable when it is not a port.
int pick_port(bool dev_mode);

// Sets WORKFLOW_OPERATOR_API_URL to "http://127.0.0.1:<port>" in this
// process's environment, replacing an earlier value, so that every process
// started afterwards (the claude CLI and, through it, the relay server)
// reaches the service. Call before the service starts.
void export_api_url(int port);

// Returns once 127.0.0.1:port accepts a TCP connection; throws
// std::runtime_error "HTTP server did not start on port P within 5.0s" when
// it does not within `timeout_s`.
void wait_for_server(int port, double timeout_s = http::HEALTH_POLL_TIMEOUT_S);

// Exports the service's address (export_api_url), builds the service with
// the front-end folder of resolve_frontend_dist, and starts serving it on
// 127.0.0.1:port, access log off, on a new thread named `nalto-api`. The
// caller detaches the returned thread: it is a daemon that ends with the
// process, never joined and never stopped, and the service it runs is never
// destroyed. A service that cannot start logs why and ends the thread; the
// port then never opens.
std::thread serve_in_thread(int port);

// The windowed application: the service on a background thread (a port the
// system assigns; in development mode, $WORKFLOW_OPERATOR_FRONTEND_URL set,
// the fixed port of pick_port), the wait for its port, then the window
// with the picker bridge, showing http://127.0.0.1:<port>/ or the
// development URL until the user closes it. Returns the exit status: 0 once
// the window has been closed, 1 when the service or the window could not
// start, 2 in a build without a window.
int main_windowed();

// Runs the service in the foreground on 127.0.0.1 at the port of
// pick_port(true), with info logging to standard error, after exporting its
// address. Headless serves the API alone; browser mode serves the front-end
// folder of resolve_frontend_dist as well and prints the address to open on
// standard output once the port is bound. Returns the exit status.
int run_foreground(http::RunMode mode);
int run_headless();

// The process entry: the relay server for --permission-mcp, the headless
// service for --headless, the service with its page for --browser,
// otherwise the windowed application.
int main_entry(const std::vector<std::string>& args);

}  // namespace nalto::op
