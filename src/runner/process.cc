#include "runner/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/text.h"

extern char** environ;

namespace nalto {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a pipe may stay quiet after the child has exited before it is
// taken as ended although a grandchild still holds its write end.
constexpr milliseconds kPipeGraceAfterExit{200};
// Without a pidfd the child's exit is noticed by polling at this interval.
constexpr milliseconds kReapPollInterval{50};
constexpr size_t kReadChunk = 65536;
// Reads per pipe and wake-up, so that a flood on one pipe cannot starve the
// other or the exit check.
constexpr int kReadsPerWake = 16;
// Search path when PATH is unset, as the C library's exec functions use.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void throw_start_error(int err, std::string_view what) {
  throw ProcessStartError(errno_text(err) + ": " + quote_literal(what), err);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The child's environment as NAME=value texts: the parent's, with `changes`
// applied (a value sets, nothing removes).
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (changes.count(name)) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::optional<std::string> lookup_env(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_executable_file(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#endif
  return -1;
}

// RAII holders for the spawn attributes, so every exit path destroys them.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttrs {
  posix_spawnattr_t attr;
  SpawnAttrs() { posix_spawnattr_init(&attr); }
  ~SpawnAttrs() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

std::optional<fs::path> find_executable(std::string_view name, std::optional<std::string> path_env) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  if (!path_env) {
    const char* p = std::getenv("PATH");
    path_env = p ? std::string(p) : std::string(kDefaultPath);
  }
  std::string_view rest(*path_env);
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ChildProcess::ChildProcess(ProcessOptions options) : options_(std::move(options)) {
  if (options_.argv.empty()) throw std::invalid_argument("a child process needs a program to run");

  std::vector<std::string> env = child_environment(options_.env);
  std::string program = options_.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = find_executable(program, lookup_env(env, "PATH").value_or(kDefaultPath));
    if (!found) throw_start_error(ENOENT, program);
    program = found->string();
  }
  if (!options_.cwd.empty()) {
    struct stat st;
    if (::stat(options_.cwd.c_str(), &st) != 0) throw_start_error(errno, options_.cwd.string());
    if (!S_ISDIR(st.st_mode)) throw_start_error(ENOTDIR, options_.cwd.string());
  }

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_start_error(errno, "pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw_start_error(err, "pipe");
  }

  std::vector<char*> argv;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc;
  {
    SpawnActions actions;
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 onto 1 and 2 clears close-on-exec on the copies only.
    posix_spawn_file_actions_adddup2(&actions.fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions.fa, err_pipe[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that other threads opened without close-on-exec must not
    // reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
#endif
    if (!options_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.fa, options_.cwd.c_str());

    SpawnAttrs attrs;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t all_signals;
    sigfillset(&all_signals);
    posix_spawnattr_setflags(&attrs.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attrs.attr, 0);
    posix_spawnattr_setsigmask(&attrs.attr, &empty_mask);
    // The parent may ignore SIGPIPE (HTTP servers do); the child starts with
    // every disposition at its default.
    posix_spawnattr_setsigdefault(&attrs.attr, &all_signals);

    rc = ::posix_spawn(&pid_, program.c_str(), &actions.fa, &attrs.attr, argv.data(), envp.data());
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    pid_ = -1;
    throw_start_error(rc, options_.argv[0]);
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
  pid_fd_ = open_pidfd(pid_);
  deadline_ = options_.timeout ? Clock::now() + *options_.timeout : Clock::time_point::max();
}

ChildProcess::~ChildProcess() {
  kill();
  close_pipes();
  close_fd(pid_fd_);
}

std::optional<int> ChildProcess::exit_status() const {
  if (!reaped_) return std::nullopt;
  return status_;
}

std::string ChildProcess::stderr_text() const {
  if (err_buf_.size() > options_.stderr_keep_bytes) {
    return err_buf_.substr(err_buf_.size() - options_.stderr_keep_bytes);
  }
  return err_buf_;
}

void ChildProcess::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool ChildProcess::try_reap() {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    status_ = decode_status(st);
    exited_at_ = Clock::now();
    close_fd(pid_fd_);
    return true;
  }
  if (r < 0) {
    // ECHILD: someone else reaped it (a SIGCHLD handler set to ignore).
    reaped_ = true;
    status_ = -1;
    exited_at_ = Clock::now();
    close_fd(pid_fd_);
    return true;
  }
  return false;
}

void ChildProcess::reap_blocking() {
  if (reaped_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  status_ = r == pid_ ? decode_status(st) : -1;
  exited_at_ = Clock::now();
  close_fd(pid_fd_);
}

void ChildProcess::kill() {
  if (pid_ > 0 && !reaped_) {
    // The group holds the child and whatever it started; the child itself is
    // signalled too in case it left the group.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap_blocking();
  }
  close_pipes();
}

void ChildProcess::fail_timeout() {
  kill();
  std::string program = options_.argv.empty() ? std::string() : options_.argv[0];
  double seconds = options_.timeout ? std::chrono::duration<double>(*options_.timeout).count() : 0.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  throw ProcessTimeoutError("Command " + quote_literal(program) + " timed out after " + buf + " seconds");
}

std::optional<milliseconds> ChildProcess::time_left() const {
  if (deadline_ == Clock::time_point::max()) return std::nullopt;
  auto left = std::chrono::ceil<milliseconds>(deadline_ - Clock::now());
  return left < milliseconds(0) ? milliseconds(0) : left;
}

void ChildProcess::read_pipe(int& fd, std::string& into, bool is_stderr) {
  char buf[kReadChunk];
  for (int i = 0; i < kReadsPerWake && fd >= 0; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (exited_at_) exited_at_ = Clock::now();  // data still flowing: restart the grace period
      continue;
    }
    if (n == 0) {
      close_fd(fd);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    int err = errno;
    close_fd(fd);
    throw ProcessIOError("Reading the output of " + quote_literal(options_.argv[0]) + " failed: " + errno_text(err));
  }
  if (is_stderr && options_.stderr_keep_bytes != static_cast<size_t>(-1) &&
      into.size() > options_.stderr_keep_bytes + kReadChunk) {
    into.erase(0, into.size() - options_.stderr_keep_bytes);
  }
}

bool ChildProcess::pump(std::optional<milliseconds> wait_for) {
  pollfd fds[3];
  int n = 0;
  int out_i = -1, err_i = -1, pid_i = -1;
  if (out_fd_ >= 0) {
    out_i = n;
    fds[n++] = {out_fd_, POLLIN, 0};
  }
  if (err_fd_ >= 0) {
    err_i = n;
    fds[n++] = {err_fd_, POLLIN, 0};
  }
  if (!reaped_ && pid_fd_ >= 0) {
    pid_i = n;
    fds[n++] = {pid_fd_, POLLIN, 0};
  }

  std::optional<milliseconds> limit = time_left();
  auto tighten = [&](milliseconds m) {
    if (!limit || m < *limit) limit = m;
  };
  if (wait_for) tighten(*wait_for);
  if (!reaped_ && pid_fd_ < 0) tighten(kReapPollInterval);
  if (exited_at_) {
    auto quiet = std::chrono::ceil<milliseconds>(Clock::now() - *exited_at_);
    tighten(quiet >= kPipeGraceAfterExit ? milliseconds(0) : kPipeGraceAfterExit - quiet);
  }

  int rc = ::poll(fds, static_cast<nfds_t>(n), limit ? static_cast<int>(limit->count()) : -1);
  if (rc < 0) {
    if (errno == EINTR) return true;
    throw ProcessIOError("Waiting for " + quote_literal(options_.argv[0]) + " failed: " + errno_text(errno));
  }

  bool progressed = false;
  if (out_i >= 0 && fds[out_i].revents) {
    size_t before = out_buf_.size();
    read_pipe(out_fd_, out_buf_, false);
    progressed = progressed || out_fd_ < 0 || out_buf_.size() != before;
  }
  if (err_i >= 0 && fds[err_i].revents) {
    read_pipe(err_fd_, err_buf_, true);
    progressed = true;
  }
  if ((pid_i >= 0 && fds[pid_i].revents) || (!reaped_ && pid_fd_ < 0)) {
    if (try_reap()) progressed = true;
  }
  if (!progressed && exited_at_ && Clock::now() - *exited_at_ >= kPipeGraceAfterExit) {
    // The child is gone and only a descendant keeps a pipe open: its output
    // is not the child's, so the pipes are taken as ended.
    close_pipes();
    progressed = true;
  }
  // Checked whether or not anything arrived: a child that writes without
  // pause must not outlive its limit either.
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) fail_timeout();
  return progressed;
}

std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    auto pos = out_buf_.find('\n', std::max(out_start_, out_scan_));
    if (pos != std::string::npos) {
      std::string line = out_buf_.substr(out_start_, pos - out_start_);
      out_start_ = pos + 1;
      out_scan_ = out_start_;
      if (out_start_ == out_buf_.size()) {
        out_buf_.clear();
        out_start_ = out_scan_ = 0;
      }
      return line;
    }
    // Drop the consumed front only now, once per read, not once per line.
    out_buf_.erase(0, out_start_);
    out_start_ = 0;
    out_scan_ = out_buf_.size();
    if (out_fd_ < 0) {
      out_scan_ = 0;
      if (out_buf_.empty()) return std::nullopt;
      return std::exchange(out_buf_, std::string());
    }
    pump(std::nullopt);
  }
}

std::string ChildProcess::read_all() {
  while (out_fd_ >= 0) pump(std::nullopt);
  std::string rest = out_buf_.substr(out_start_);
  out_buf_.clear();
  out_start_ = out_scan_ = 0;
  return rest;
}

int ChildProcess::wait() {
  while (out_fd_ >= 0 || err_fd_ >= 0 || !reaped_) {
    pump(std::nullopt);
    out_buf_.clear();
    out_start_ = out_scan_ = 0;
  }
  return status_;
}

ProcessResult run_process(const ProcessOptions& options) {
  ChildProcess child(options);
  ProcessResult result;
  result.stdout_text = child.read_all();
  result.exit_status = child.wait();
  result.stderr_text = child.stderr_text();
  return result;
}

int detail::run_process_lines(const ProcessOptions& options, const std::function<void(std::string_view)>& on_line,
                              std::string* stderr_out) {
  ChildProcess child(options);
  while (auto line = child.read_line()) on_line(*line);
  int status = child.wait();
  if (stderr_out) *stderr_out = child.stderr_text();
  return status;
}

}  // namespace nalto
