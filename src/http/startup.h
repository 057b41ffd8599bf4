// Start-up helpers shared by both applications' shells: the run mode,
// choosing a port, waiting until the service accepts connections and serving
// in the foreground for a browser.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"

namespace nalto::http {

inline constexpr double kHealthPollTimeoutS = 5.0;
inline constexpr const char* kLoopbackHost = "127.0.0.1";
inline constexpr const char* kBrowserFlag = "--browser";

// How an app runs: its page in a native window (the service on a background
// thread), its API alone in the foreground, or its API and page in the
// foreground for the user's own browser.
enum class RunMode { kWindow, kHeadless, kBrowser };

// A port the operating system assigns to a socket bound to 127.0.0.1:0,
// released again at once for the server to bind moments later.
int free_loopback_port();

// Port from an environment variable when set and non-empty, else `fallback`.
// Throws std::invalid_argument naming the variable when it is not a port.
int port_from_env(const char* variable, int fallback);

// Returns when 127.0.0.1:port accepts a TCP connection (each attempt limited
// to half a second, 50 ms between attempts);
// throws std::runtime_error "HTTP server did not start on port P within T s"
// once `timeout_s` has passed.
void wait_for_server(int port, double timeout_s = kHealthPollTimeoutS);

class App;

// Serves `app` on 127.0.0.1:`port` on a new thread named `thread_name` and
// returns that thread. The app is let go of: it serves until the process
// ends, and the process ends without stopping it. A failure to listen is
// logged through `logger` ("The HTTP service did not start: ...").
std::thread serve_in_thread(std::unique_ptr<App> app, int port, std::string thread_name, const log::Logger& logger);

// Browser mode of both apps. `app` was built with `frontend_dist` as its
// static folder; when there is none, a line on standard error says so,
// naming `program` and the variable `dist_env`, and the API alone is served.
// Binds 127.0.0.1:port, then prints "Open http://127.0.0.1:<port>/ in your
// browser" on standard output (flushed, so a parent reading the pipe sees it
// at once), then serves in the foreground until the process is stopped.
// Returns the exit status: 1 when the port cannot be bound (logged through
// `logger`).
int serve_for_browser(App& app, int port, const std::optional<std::filesystem::path>& frontend_dist,
                      const std::string& program, const char* dist_env, const log::Logger& logger);

// The running executable's absolute path (/proc/self/exe).
std::filesystem::path current_executable();

}  // namespace nalto::http
