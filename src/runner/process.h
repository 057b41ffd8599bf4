// Child processes: the one way the system starts an outside program (the
// claude CLI, git, uv, the desktop openers).
//
// A child is started directly from an argument list (never through a shell),
// in a given working folder, with standard input from the null device and
// standard output and standard error on two separate pipes that are read
// concurrently, so a child that floods one of them never stalls on the other.
// Standard output can be consumed line by line while the child runs.
//
// Guarantees: every child is reaped (no zombies), including when the reader
// gives up early or an exception unwinds through the owner; the pipes are
// opened close-on-exec and the child inherits no descriptor beyond 0, 1 and 2.
// A child runs in a process group of its own, so that killing it on a time-out
// or an early stop also ends the helpers it started. A child never outlives
// this process: it is started with a parent-death signal (SIGKILL), so a
// killed service leaves no child behind. (The kernel sends that signal when
// the thread that started the child ends; every child here is read and
// reaped by the thread that started it.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/mutex.h"

namespace nalto {

namespace fs = std::filesystem;

// The program could not be started: missing, not executable, or its working
// folder does not exist. The message is the operating system's description
// followed by the program (or folder), e.g.
// "No such file or directory: '/opt/claude/bin/claude'".
class ProcessStartError : public RuntimeError {
 public:
  ProcessStartError(const std::string& message, int error_number)
      : RuntimeError(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// The child's time limit passed. By the time this is thrown the child (and
// its process group) has been killed and reaped.
class ProcessTimeoutError : public RuntimeError {
  using RuntimeError::RuntimeError;
};

// Reading a pipe of the child failed for a reason other than its end.
class ProcessIOError : public RuntimeError {
  using RuntimeError::RuntimeError;
};

// Why a child was stopped from outside: who asked (a short code such as
// "user" or "shutdown") and the message its end reports.
struct StopReason {
  std::string by;
  std::string message;
  bool operator==(const StopReason&) const = default;
};

// Lets another thread end a child early, with its whole process group: the
// one who may stop keeps it, the child gets it through ProcessOptions::stop,
// and the child's owner goes on reading as usual and sees the output end.
// No signal is ever sent to a group whose leader has been reaped (its id
// could belong to another process by then). Thread-safe.
class ProcessStop {
 public:
  // Records the reason (the first request counts; later ones change
  // nothing but signal again) and sends SIGTERM to the child's process
  // group, now, or as soon as the child starts when it has not yet.
  void request(StopReason reason);
  // Sends SIGKILL to the child's process group: the escalation once the
  // grace period after request() has passed. Nothing happens before a
  // request, or once the child has been reaped.
  void kill();
  // The reason of the first request, if one was made.
  std::optional<StopReason> requested() const;

 private:
  friend class ChildProcess;
  // The child started as the leader of group `pid`: it gets SIGTERM at once
  // when a stop was requested before.
  void attach(pid_t pid);
  // Runs `reap` (which returns whether it reaped the child) under the lock
  // that signalling takes, and forgets the group once it has.
  bool reap_with(const std::function<bool()>& reap);

  mutable Mutex mu_;
  std::optional<StopReason> reason_ GUARDED_BY(mu_);
  pid_t group_ GUARDED_BY(mu_) = -1;  // the attached child's group while its leader is not reaped
};

struct ProcessOptions {
  // The program, then its arguments. A program without a "/" is looked up on
  // the PATH of the child's environment (after `env` is applied).
  std::vector<std::string> argv;
  // Working folder of the child; empty means the parent's.
  fs::path cwd = {};
  // Changes to the inherited environment: a value sets the variable, nothing
  // removes it. Everything else is inherited unchanged.
  std::map<std::string, std::optional<std::string>> env = {};
  // Limit on the child's whole run, counted from its start. When it passes,
  // the child is killed and the reading call throws ProcessTimeoutError.
  std::optional<std::chrono::milliseconds> timeout = {};
  // Only the last this many bytes of standard error are kept (all by default).
  size_t stderr_keep_bytes = static_cast<size_t>(-1);
  // Lets another thread stop the child (see ProcessStop); none by default.
  std::shared_ptr<ProcessStop> stop = {};
};

// One running child. Not thread-safe: one thread owns and reads it.
class ChildProcess {
 public:
  // Starts the child. Throws ProcessStartError when it cannot be started and
  // std::invalid_argument when `argv` is empty.
  explicit ChildProcess(ProcessOptions options);
  // Kills the child's process group if the child has not ended, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, without its line feed (a final line
  // without one is returned too), as soon as it is complete; nothing once
  // standard output has ended. Standard error is collected meanwhile.
  // Throws ProcessTimeoutError, ProcessIOError.
  std::optional<std::string> read_line();

  // The rest of standard output, read to its end, as one text.
  // Throws ProcessTimeoutError, ProcessIOError.
  std::string read_all();

  // Reads standard output and standard error to their end (standard output
  // not yet taken through read_line is discarded), waits for the child to
  // exit and returns its exit status: the exit code, or minus the signal
  // number when a signal ended it. Throws ProcessTimeoutError.
  int wait();

  // Kills the child's process group and reaps the child; a no-op once the
  // child has been reaped. Pipes are closed; the exit status is kept.
  void kill();

  // Standard error read so far (only its tail when `stderr_keep_bytes` is
  // set).
  std::string stderr_text() const;

  // Whether the child has been reaped, and its status then.
  bool exited() const { return reaped_; }
  std::optional<int> exit_status() const;

 private:
  // Waits for pipe data or the child's exit and takes what is there; gives
  // up (returning false) when `wait_for` passes with nothing happening.
  bool pump(std::optional<std::chrono::milliseconds> wait_for);
  void read_pipe(int& fd, std::string& into, bool is_stderr);
  void close_pipes();
  bool try_reap();
  bool try_reap_now();
  void reap_blocking();
  [[noreturn]] void fail_timeout();
  std::optional<std::chrono::milliseconds> time_left() const;

  ProcessOptions options_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;  // pidfd of the child where the kernel offers one
  bool reaped_ = false;
  int status_ = 0;
  // When the child has ended but a pipe stays open (a grandchild holds it),
  // reading gives up once the pipe has been quiet for a short grace period.
  std::optional<std::chrono::steady_clock::time_point> exited_at_;
  std::chrono::steady_clock::time_point deadline_;
  std::string out_buf_;
  size_t out_start_ = 0;  // first byte of out_buf_ not yet handed out
  size_t out_scan_ = 0;   // bytes of out_buf_ already searched for a line feed
  std::string err_buf_;
};

struct ProcessResult {
  int exit_status = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool operator==(const ProcessResult&) const = default;
};

// Runs a child to its end and returns what it wrote. Throws
// ProcessStartError, ProcessTimeoutError.
ProcessResult run_process(const ProcessOptions& options);

// Looks `name` up on a search path (the process's PATH when `path_env` is
// not given): the first entry holding an executable regular file of that
// name. A name with a "/" is checked as it is.
std::optional<fs::path> find_executable(std::string_view name, std::optional<std::string> path_env = std::nullopt);

namespace detail {

// Runs a child to its end, handing each line of standard output to
// `on_line` as it arrives; returns the exit status. `stderr_out`, when given,
// receives standard error. An exception thrown by `on_line` kills the child
// and propagates.
int run_process_lines(const ProcessOptions& options, const std::function<void(std::string_view)>& on_line,
                      std::string* stderr_out = nullptr);

}  // namespace detail

}  // namespace nalto
