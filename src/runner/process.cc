#include "runner/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/text.h"
#include "core/vault.h"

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
// A process's time limit is measured on the vault environment's monotonic
// clock, which a test can move on instead of waiting; a waiting process
// looks at that clock at least this often. (The grace after an exit is a
// matter of the system's pipes and stays on the system clock.)
constexpr milliseconds kLimitCheckInterval{250};

Clock::time_point limit_now() { return vault_env().monotonic_now(); }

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

// Everything the child needs between its start and exec, prepared by the
// parent: the child shares the parent's memory until it execs, so it only
// makes system calls and never allocates.
struct SpawnPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nothing: the parent's
  int out_fd = -1;            // becomes standard output
  int err_fd = -1;            // becomes standard error
  pid_t parent = -1;
  int error = 0;  // set by the child when a step fails (it then exits)
};

// Makes `fd` the descriptor `target`, open across exec.
bool place_fd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

void close_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

// The child's side, up to exec. Each step is one system call.
int spawn_child(void* arg) {
  auto* plan = static_cast<SpawnPlan*>(arg);
  const auto fail = [plan]() -> int {
    plan->error = errno;
    ::_exit(127);
  };
  // The parent may ignore signals (an HTTP server ignores SIGPIPE): the
  // child starts with every disposition at its default.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  if (::setpgid(0, 0) != 0) return fail();
  // Killed with the service; a service that ended before this line ran is
  // seen in the parent id, which then names another process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return fail();
  if (::getppid() != plan->parent) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || !place_fd(null_fd, 0)) return fail();
  if (!place_fd(plan->out_fd, 1) || !place_fd(plan->err_fd, 2)) return fail();
  // Descriptors that other threads opened without close-on-exec must not
  // reach the child either.
  close_from(3);
  if (plan->cwd && ::chdir(plan->cwd) != 0) return fail();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan->program, plan->argv, plan->envp);
  return fail();
}

// Starts the child of `plan` in a process group of its own; returns its id,
// or throws ProcessStartError naming `what`. Like posix_spawn, the child
// runs on a stack of its own in the parent's memory while the parent waits
// for its exec.
pid_t spawn(SpawnPlan& plan, std::string_view what) {
  constexpr size_t kStackBytes = 128 * 1024;
  std::unique_ptr<char[]> stack(new char[kStackBytes]);
  char* top = stack.get() + kStackBytes;
  top -= reinterpret_cast<uintptr_t>(top) % 64;
  plan.parent = ::getpid();
  // No handler of the parent may run in the child while it shares the
  // parent's memory: every signal stays blocked until the child has reset
  // the dispositions.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::clone(spawn_child, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) throw_start_error(clone_error, what);
  if (plan.error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw_start_error(plan.error, what);
  }
  return pid;
}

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

// ---- ProcessStop ----

void ProcessStop::request(StopReason reason) {
  MutexLock lock(mu_);
  if (!reason_) reason_ = std::move(reason);
  if (group_ > 0) ::kill(-group_, SIGTERM);
}

void ProcessStop::kill() {
  MutexLock lock(mu_);
  if (reason_ && group_ > 0) ::kill(-group_, SIGKILL);
}

std::optional<StopReason> ProcessStop::requested() const {
  MutexLock lock(mu_);
  return reason_;
}

void ProcessStop::attach(pid_t pid) {
  MutexLock lock(mu_);
  group_ = pid;
  if (reason_) ::kill(-group_, SIGTERM);
}

bool ProcessStop::reap_with(const std::function<bool()>& reap) {
  MutexLock lock(mu_);
  const bool reaped = reap();
  if (reaped) group_ = -1;
  return reaped;
}

// ---- ChildProcess ----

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

  SpawnPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = options_.cwd.empty() ? nullptr : options_.cwd.c_str();
  plan.out_fd = out_pipe[1];
  plan.err_fd = err_pipe[1];
  try {
    pid_ = spawn(plan, options_.argv[0]);
  } catch (...) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    pid_ = -1;
    throw;
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
  pid_fd_ = open_pidfd(pid_);
  if (options_.stop) options_.stop->attach(pid_);
  deadline_ = options_.timeout ? limit_now() + *options_.timeout : Clock::time_point::max();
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
  if (options_.stop) return options_.stop->reap_with([this] { return try_reap_now(); });
  return try_reap_now();
}

bool ChildProcess::try_reap_now() {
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
  // Waits for the exit without reaping, so that the reaping itself happens
  // under the stop handle's lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  try_reap();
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
  auto left = std::chrono::ceil<milliseconds>(deadline_ - limit_now());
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
  if (limit) tighten(kLimitCheckInterval);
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
  if (deadline_ != Clock::time_point::max() && limit_now() >= deadline_) fail_timeout();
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
