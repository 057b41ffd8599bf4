// One start for both applications: the native window with the service on a
// background thread, the API alone in the foreground (headless), or the API
// and its page in the foreground for the user's own browser. What differs
// between the apps is data, an AppDescription; the run is run_app.
//
//   workflow-builder / workflow-operator       the window
//   ... --headless (the builder also: --serve)  the API alone on 127.0.0.1
//                                               at $<port_env> or the
//                                               default port
//   ... --browser                               the API and the page there,
//                                               the address printed on
//                                               standard output
//
// Every mode ends cleanly: when the window is closed, or on SIGTERM, SIGINT
// or SIGHUP, the service's before_stop runs (the operator stops its runs
// there), the server stops, and its threads end before run_app returns. A
// second signal while that goes on ends the process at once.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "http/startup.h"
#include "window/window.h"

namespace nalto::http {
class App;
}

namespace nalto::shell {

// A service as an app's shell runs it: the HTTP app, and what must happen
// before its server stops (work that outlives requests, such as the
// operator's runs). `before_stop` may be empty; it is called at most once.
struct Service {
  Service(std::unique_ptr<http::App> http_app, std::function<void()> stop_hook = {});
  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;
  ~Service();
  std::unique_ptr<http::App> app;
  std::function<void()> before_stop;
};

struct AppDescription {
  std::string program;      // the executable's name, in messages
  std::string api_name;     // "Serving the <api_name> API on ..."
  std::vector<std::string> headless_flags;
  // The port of the foreground modes and of development: $<port_env> when
  // set and non-empty, else default_port.
  const char* port_env = nullptr;
  int default_port = 0;
  // Development: the window shows $<frontend_url_env> (a dev server) and the
  // service takes the fixed port above instead of one the system assigns.
  const char* frontend_url_env = nullptr;
  // The front-end folder (see detail::resolve_frontend_dist).
  const char* frontend_dist_env = nullptr;
  std::string resource_dist_name;
  std::filesystem::path source_dist_subdir;
  std::string window_title;
  int window_width = 1480;
  int window_height = 940;
  std::string service_thread_name;
  const char* logger_name = "app";  // lives as long as the process
  // The operations the window offers its page; none by default.
  std::function<std::map<std::string, window::BridgeOperation>()> bridge;
  // Called with the port the service is going to serve, before the service
  // is built.
  std::function<void(int port)> before_serving;
  // Builds the service with `frontend_dist` as its static folder (none:
  // the API alone).
  std::function<Service(const std::optional<std::filesystem::path>& frontend_dist)> make_app;
};

// The bridge operation `open_external`, which every window offers its page:
// opens the address given as its one argument with the desktop's opener
// (`opener`, run with the address as its one argument), so that links and
// images in rendered text open in the user's own browser, never in the
// window. Only http, https and mailto addresses without blanks or control
// characters are opened; anything else is ValidationError. Answers true once
// the opener has exited successfully; RuntimeError when it could not start or
// failed. Blocks its bridge thread while the opener runs.
window::BridgeOperation open_outside(std::string opener = "xdg-open");

// The run mode of the arguments after the program name: headless when one
// of them is one of the app's headless flags, else browser for `--browser`,
// else the window.
http::RunMode run_mode(const AppDescription& app, const std::vector<std::string>& args);

// Runs the app in `mode` until it ends; returns the exit status.
// Headless and browser: info logging to standard error, the service in the
// foreground at pick_port(true) (port 0: a free port taken at once, so that
// before_serving sees the port served); 2 when the port variable is not a
// port, 1 when the port cannot be bound. Browser mode serves the front-end
// folder as well (http::serve_for_browser).
// Window: 2 in a build without a window (saying how to run headless); else
// the service on a background thread (pick_port(development)), the wait for
// its port (http::kHealthPollTimeoutS; see startup_wait_s in run_app.cc for
// the tests' shorter one), then the window until the user closes it (or a
// signal closes it), then the service's stop:
// 0, or 1 when the service or the window could not start.
// The stop signals are blocked in the calling thread first, so every thread
// started afterwards inherits the block and one watcher takes them.
int run_app(const AppDescription& app, http::RunMode mode);

namespace detail {

// The folder of the app's front-end files, first rule that applies:
// $<frontend_dist_env> when non-empty (that path if it is a folder, else
// none); `<executable_dir>/<resource_dist_name>`; `<source_dir>/
// <source_dist_subdir>`; else none.
std::optional<std::filesystem::path> resolve_frontend_dist(const AppDescription& app,
                                                           const std::filesystem::path& executable_dir,
                                                           const std::filesystem::path& source_dir);

// The port of the service: in development (and the foreground modes) the
// port of $<port_env> or the default; otherwise one the system assigns.
// Throws std::invalid_argument naming the variable when it is not a port.
int pick_port(const AppDescription& app, bool dev_mode);

}  // namespace detail

}  // namespace nalto::shell
