/*
 * Runs an app either with its server on the calling thread (run_foreground) or with the server on
 * a second thread while the calling thread holds the window (run_windowed). The stop signals are
 * blocked before either path starts a thread, and a SignalWatch then reads them from a descriptor.
 * A signal, the window's close and the server's own end meet in one ServiceStop. The order at the
 * end matters: the service is stopped, the watch is destroyed, the server thread (if there is one)
 * is joined, and then the app is freed, because the watch's callback and the server thread use the
 * service by reference.
 */
#include "shell/run_app.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "core/fs_util.h"
#include "http/app.h"

extern char** environ;

namespace nalto::shell {

namespace fs = std::filesystem;

// These members are defined here because the header only forward-declares http::App, and
// destroying or replacing a unique_ptr to it needs the complete type.
Service::Service(std::unique_ptr<http::App> http_app, std::function<void()> stop_hook)
    : app(std::move(http_app)), before_stop(std::move(stop_hook)) {}
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::~Service() = default;

namespace {

// The front-end folder for the running executable and the source tree the
// build came from (detail::resolve_frontend_dist).
std::optional<fs::path> resolve_frontend_dist(const AppDescription& app);

// How long the window waits for the service's port: kHealthPollTimeoutS.
// Test hook: $NALTO_TEST_STARTUP_WAIT_S, a number of seconds, replaces it,
// so that a test of a port that never opens need not wait out the real wait.
double startup_wait_s() {
  if (const std::optional<std::string> wait = env_nonempty("NALTO_TEST_STARTUP_WAIT_S")) {
    char* end = nullptr;
    const double seconds = std::strtod(wait->c_str(), &end);
    // The whole value must be a number above zero: "0.5" gives half a second, while "5s" leaves
    // `end` at the "s" and falls back to the normal wait.
    if (end != wait->c_str() && *end == '\0' && seconds > 0) return seconds;
  }
  return http::kHealthPollTimeoutS;
}

// The signals that end the app cleanly.
sigset_t stop_signals() {
  // One set serves both the block in run_app and the signalfd. They must agree: a signal read from
  // the descriptor but not blocked would still take its default action and end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Takes the stop signals on a thread of its own (they are blocked in every
// thread, see run_app): the first starts `on_stop` on a further thread, so
// that a second signal, which ends the process at once, is still heard
// while the stop runs. The destructor ends the watch and waits for
// `on_stop`.
class SignalWatch {
 public:
  SignalWatch(std::function<void()> on_stop, const log::Logger& logger) : on_stop_(std::move(on_stop)) {
    const sigset_t set = stop_signals();
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || wake_fd_ < 0) {
      logger.warning("Cannot watch for stop signals: %s", std::strerror(errno));
      return;
    }
    // The thread keeps its own copy of the logger but points back at this object, which therefore
    // can be neither copied nor moved.
    thread_ = std::thread([this, logger] { watch(logger); });
  }
  ~SignalWatch() {
    if (wake_fd_ >= 0) {
      // An eventfd takes exactly eight bytes. The write makes it readable and so ends the endless
      // poll in watch().
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    // thread_ goes first because watch() is what assigns stopper_; once it has ended, stopper_ can
    // be examined without a race. The descriptors are closed last, when nothing polls them any
    // more.
    if (thread_.joinable()) thread_.join();
    if (stopper_.joinable()) stopper_.join();
    for (int fd : {signal_fd_, wake_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void watch(const log::Logger& logger) {
    bool stopping = false;
    for (;;) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the signal, so when both are ready the watch ends and starts no further
      // stop.
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const int sig = static_cast<int>(info.ssi_signo);
      if (stopping) {
        logger.warning("%s again: quitting at once", ::strsignal(sig));
        // _exit runs no destructors or exit handlers and flushes no stdio buffers, hence the flush
        // first. The status follows the shell's convention: SIGINT, number 2, gives 130.
        std::fflush(nullptr);
        ::_exit(128 + sig);
      }
      stopping = true;
      logger.info("%s: stopping (again to quit at once)", ::strsignal(sig));
      // Reached once at most, since `stopping` is set by now. Assigning over a thread that is
      // still joinable would terminate the process.
      stopper_ = std::thread(on_stop_);
    }
  }

  std::function<void()> on_stop_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::thread stopper_;  // runs on_stop_; joined by the destructor
};

// Stops a service once, from whichever thread comes first (a signal, the
// window's close, the server's own end): before_stop, then the server.
// Later callers wait until the first has finished.
class ServiceStop {
 public:
  explicit ServiceStop(Service& service) : service_(service) {}
  void operator()() {
    std::call_once(once_, [this] {
      if (service_.before_stop) service_.before_stop();
      service_.app->stop();
    });
  }

 private:
  // Must outlive this object; both callers declare the service first.
  Service& service_;
  std::once_flag once_;
};

int run_foreground(const AppDescription& app, http::RunMode mode, const log::Logger& logger) {
  int port;
  try {
    port = detail::pick_port(app, true);
    if (port == 0) port = http::free_loopback_port();
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 2;
  }
  if (app.before_serving) app.before_serving(port);
  const bool browser = mode == http::RunMode::kBrowser;
  const std::optional<fs::path> dist = browser ? resolve_frontend_dist(app) : std::nullopt;
  Service service = app.make_app(dist);
  ServiceStop stop(service);
  int status = 0;
  {
    // The watch lives in an inner block so that its destructor has waited for a stop begun by a
    // signal before the app is freed below.
    SignalWatch watch([&stop] { stop(); }, logger);
    if (browser) {
      status = http::serve_for_browser(*service.app, port, dist, app.program, app.frontend_dist_env, logger);
    } else {
      try {
        logger.info("Serving the %s API on http://%s:%d", app.api_name.c_str(), http::kLoopbackHost, port);
        service.app->listen(http::kLoopbackHost, port);
      } catch (const std::exception& e) {
        logger.error("%s", e.what());
        status = 1;
      }
    }
    // The server ended (stopped by a signal, or it could not start): what
    // it started ends too.
    stop();
  }
  // Frees the app while before_stop still exists. Left to Service's destructor, the members would
  // go in reverse order, before_stop first.
  service.app.reset();
  return status;
}

int show_window(const AppDescription& app, int port, const std::optional<std::string>& dev_url,
                const log::Logger& logger, const std::atomic<bool>& stopping);

int run_windowed(const AppDescription& app, const log::Logger& logger) {
  if (!window::available()) {
    std::fprintf(stderr,
                 "%s: %s; run `%s --headless` to serve the API on http://%s:%d (or at $%s)\n", app.program.c_str(),
                 window::kNoWindowMessage, app.program.c_str(), http::kLoopbackHost, app.default_port, app.port_env);
    return 2;
  }
  log::configure_logging(log::Level::kInfo);
  const std::optional<std::string> dev_url = env_nonempty(app.frontend_url_env);
  int port;
  try {
    port = detail::pick_port(app, dev_url.has_value());
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 1;
  }
  if (app.before_serving) app.before_serving(port);
  Service service = app.make_app(resolve_frontend_dist(app));
  service.app->set_access_log(false);
  ServiceStop stop(service);
  std::atomic<bool> stopping{false};
  // Owned here and joined before returning: the service never runs on
  // while the process's static objects are destroyed.
  std::thread server([&service, &logger, port, name = app.service_thread_name] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    // An exception leaving a thread's function would terminate the process, so a failed start is
    // only logged here. show_window learns of it through its wait for the port.
    try {
      service.app->listen(http::kLoopbackHost, port);
    } catch (const std::exception& e) {
      logger.error("The HTTP service did not start: %s", e.what());
    }
  });
  // The lambda bounds the life of the watch: its result is made, then the watch is destroyed and
  // any stop it started is joined, and only then does the server join follow.
  const int status = [&] {
    SignalWatch watch(
        [&] {
          // Set before the stop: a signal may arrive while show_window still waits for the port,
          // when there is no window to close. The flag is what keeps it from opening one
          // afterwards.
          stopping = true;
          stop();
          window::close_window();
        },
        logger);
    const int shown = show_window(app, port, dev_url, logger, stopping);
    // After a close by the user this does the stopping; after a signal it waits for the stop
    // already under way. The join below relies on it, as the server thread is busy in listen until
    // then.
    stop();
    return shown;
  }();
  server.join();
  service.app.reset();
  return status;
}

int show_window(const AppDescription& app, int port, const std::optional<std::string>& dev_url,
                const log::Logger& logger, const std::atomic<bool>& stopping) {
  try {
    http::wait_for_server(port, startup_wait_s());
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 1;
  }
  if (stopping) return 0;

  window::WindowOptions options;
  options.title = app.window_title;
  options.width = app.window_width;
  options.height = app.window_height;
  options.text_select = true;
  if (app.bridge) options.bridge = app.bridge();
  // emplace leaves an existing entry alone, so an `open_external` supplied by the app's own bridge
  // takes precedence.
  options.bridge.emplace("open_external", open_outside());
  options.url = dev_url ? *dev_url : "http://" + std::string(http::kLoopbackHost) + ":" + std::to_string(port) + "/";
  try {
    window::run_window(options);
  } catch (const window::WindowError& e) {
    logger.error("%s; run `%s --headless` to serve the API without a window", e.what(), app.program.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

window::BridgeOperation open_outside(std::string opener) {
  return [opener = std::move(opener)](const Json& args) -> Json {
    if (!args.is_array() || args.size() != 1 || !args[0].is_string()) {
      throw ValidationError("open_external takes one address");
    }
    const std::string address = args[0].get<std::string>();
    // Without a colon, find gives npos and the whole text becomes the scheme. A bare "http" would
    // then match, which is why the colon is tested separately below.
    std::string scheme = address.substr(0, address.find(':'));
    // The cast matters: tolower is undefined for negative values, which a plain char may hold for
    // bytes above 0x7f.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An accepted address begins with "h" or "m" in either case, so the opener cannot mistake it
    // for an option. Bytes above 0x7f pass, which lets unescaped UTF-8 through.
    const bool opens = address.find(':') != std::string::npos &&
                       (scheme == "http" || scheme == "https" || scheme == "mailto") &&
                       std::none_of(address.begin(), address.end(),
                                    [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
    if (!opens) throw ValidationError("Only web and mail addresses open outside the app");
    // The address is passed as one argument with no shell between, so characters such as "&" or
    // ";" arrive unchanged. The pointers stay valid because both strings outlive the call.
    std::vector<char*> argv = {const_cast<char*>(opener.c_str()), const_cast<char*>(address.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno.
    if (int err = posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv.data(), environ); err != 0) {
      throw RuntimeError("Could not start " + opener + ": " + std::strerror(err));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit code means something only after a normal exit, so that is tested first; an opener
    // killed by a signal counts as failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw RuntimeError(opener + " could not open " + address);
    return true;
  };
}

http::RunMode run_mode(const AppDescription& app, const std::vector<std::string>& args) {
  // Only remembered, because a headless flag may still follow: `--browser --headless` sets this
  // and then returns kHeadless. Arguments that match nothing are ignored.
  bool browser = false;
  for (const auto& a : args) {
    for (const auto& flag : app.headless_flags)
      if (a == flag) return http::RunMode::kHeadless;
    if (a == http::kBrowserFlag) browser = true;
  }
  return browser ? http::RunMode::kBrowser : http::RunMode::kWindow;
}

std::optional<fs::path> detail::resolve_frontend_dist(const AppDescription& app, const fs::path& executable_dir,
                                                      const fs::path& source_dir) {
  // With an error code given, is_directory answers false for a path it cannot examine instead of
  // throwing, and the rules go on.
  std::error_code ec;
  if (const std::optional<std::string> dist = env_nonempty(app.frontend_dist_env)) {
    if (fs::is_directory(*dist, ec)) return fs::path(*dist);
    return std::nullopt;
  }
  // An empty folder is skipped explicitly: joined with the name it would make a relative path,
  // looked up in whatever the current directory is.
  if (!executable_dir.empty() && fs::is_directory(executable_dir / app.resource_dist_name, ec)) {
    return executable_dir / app.resource_dist_name;
  }
  if (!source_dir.empty() && fs::is_directory(source_dir / app.source_dist_subdir, ec)) {
    return source_dir / app.source_dist_subdir;
  }
  return std::nullopt;
}

namespace {

std::optional<fs::path> resolve_frontend_dist(const AppDescription& app) {
#ifdef NALTO_SOURCE_DIR
  // Without the macro the path stays empty, which switches off the source tree rule.
  const fs::path source_dir = NALTO_SOURCE_DIR;
#else
  const fs::path source_dir;
#endif
  return detail::resolve_frontend_dist(app, http::current_executable().parent_path(), source_dir);
}

}  // namespace

int detail::pick_port(const AppDescription& app, bool dev_mode) {
  if (dev_mode) return http::port_from_env(app.port_env, app.default_port);
  return http::free_loopback_port();
}

int run_app(const AppDescription& app, http::RunMode mode) {
  // Before any thread starts: every thread inherits the block, and only the
  // SignalWatch takes the signals. (Children start with none blocked.)
  const sigset_t signals = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const log::Logger logger(app.logger_name);
  if (mode == http::RunMode::kWindow) return run_windowed(app, logger);
  // The window path sets up logging itself, after its check for a window, whose message goes
  // straight to standard error.
  log::configure_logging(log::Level::kInfo);
  return run_foreground(app, mode, logger);
}

}  // namespace nalto::shell
