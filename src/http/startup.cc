#include "http/startup.h"

#include "http/app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace nalto::http {

namespace {

constexpr double kHealthPollIntervalS = 0.05;
constexpr double kConnectAttemptTimeoutS = 0.5;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The non-blocking socket lets poll() bound the attempt, with 0.5 s becoming 500 ms. Every
// failure, including an interrupted poll(), reads as "not yet", so the caller simply tries again.
bool try_connect(int port, double timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // poll() also wakes for a refused connection, so only a pending socket error of 0 proves
      // that the connection was made.
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// "Open http://127.0.0.1:<port>/ in your browser": the line browser mode
// prints once its port is bound.
std::string browser_address_line(int port) {
  return std::string("Open http://") + kLoopbackHost + ":" + std::to_string(port) + "/ in your browser";
}

}  // namespace

int serve_for_browser(App& app, int port, const std::optional<std::filesystem::path>& frontend_dist,
                      const std::string& program, const char* dist_env, const log::Logger& logger) {
  if (!frontend_dist) {
    std::fprintf(stderr,
                 "%s: no front-end folder found (set $%s to a folder holding index.html, or build the "
                 "front-end); serving the API only\n",
                 program.c_str(), dist_env);
  }
  try {
    // Port 0 leaves the choice to the system; the line shows the bound one.
    port = app.bind(kLoopbackHost, port);
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 1;
  }
  std::printf("%s\n", browser_address_line(port).c_str());
  // Standard output to a pipe is fully buffered, and serve() blocks from here on, so without the
  // flush a parent process would not see the line.
  std::fflush(stdout);
  try {
    app.serve();
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 1;
  }
  return 0;
}

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to 127.0.0.1:0 failed");
  }
  // Binding to port 0 made the kernel choose; getsockname() writes that choice into addr, in
  // network byte order.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int port_from_env(const char* variable, int fallback) {
  const char* v = std::getenv(variable);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  // strtol leaves errno alone on success, so an old value would look like an overflow here.
  errno = 0;
  long port = std::strtol(v, &end, 10);
  // The whole text must be one number: "8080" gives 8080, while "80a" stops at the "a" and "70000"
  // exceeds the range, so both throw. 0 is accepted.
  if (errno != 0 || end == v || *end != '\0' || port < 0 || port > 65535) {
    throw std::invalid_argument(std::string("$") + variable + " is not a port number: " + v);
  }
  return static_cast<int>(port);
}

void wait_for_server(int port, double timeout_s) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
  // The deadline is checked only before an attempt, so the last one may overrun it by about half a
  // second. A `timeout_s` of 0 or less throws without trying to connect.
  while (clock::now() < deadline) {
    if (try_connect(port, kConnectAttemptTimeoutS)) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(kHealthPollIntervalS));
  }
  char msg[128];
  // The time-out as a decimal with at least one fractional digit: "5.0s".
  const char* fmt = timeout_s == std::floor(timeout_s) ? "HTTP server did not start on port %d within %.1fs"
                                                       : "HTTP server did not start on port %d within %gs";
  std::snprintf(msg, sizeof msg, fmt, port, timeout_s);
  throw std::runtime_error(msg);
}

namespace {

// Names the calling thread as the system shows it (ps, /proc/<pid>/task).
// Linux keeps at most 15 bytes of a thread name, so a longer name is cut to
// its first 15 bytes ("workflow-builder-api" shows as "workflow-builde").
void set_thread_name(const std::string& name) {
  constexpr size_t kMaxThreadNameBytes = 15;
  ::pthread_setname_np(::pthread_self(), name.substr(0, kMaxThreadNameBytes).c_str());
}

}  // namespace

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link yields an empty path rather than an exception, so callers need to check for
  // it.
  return ec ? std::filesystem::path() : p;
}

std::thread serve_in_thread(std::unique_ptr<App> app, int port, std::string thread_name, const log::Logger& logger) {
  // Giving up ownership means the App's destructor never runs, so the pointer held by the thread
  // stays valid however long it serves.
  App* serving = app.release();
  serving->set_access_log(false);
  return std::thread([serving, port, thread_name = std::move(thread_name), logger] {
    set_thread_name(thread_name);
    // An exception leaving a thread's function would end the whole process through std::terminate.
    try {
      serving->listen(kLoopbackHost, port);
    } catch (const std::exception& e) {
      logger.error("The HTTP service did not start: %s", e.what());
    }
  });
}

}  // namespace nalto::http
