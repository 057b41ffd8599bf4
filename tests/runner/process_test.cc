#include "runner/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "runner/runner_fixtures.h"
#include "support/faulty_vault.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;
using Clock = std::chrono::steady_clock;

ProcessOptions sh(const std::string& script) { return ProcessOptions{{"/bin/sh", "-c", script}}; }

int open_fd_count() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) count += e->d_name[0] != '.';
  ::closedir(d);
  return count - 1;  // the directory's own descriptor
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Whether a process runs: it exists and is not a zombie awaiting its reaper.
bool process_running(pid_t pid) {
  if (!process_exists(pid)) return false;
  std::string stat;
  try {
    stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return false;
  }
  auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || stat.substr(close_paren + 2, 1) != "Z";
}

// Waits (up to five seconds) for a process that is not our child to end.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!process_running(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessTest, StreamsLinesAndReportsExitStatusOrSignal) {
  struct Case {
    const char* script;
    std::vector<std::string> lines;
    int status;
  };
  const Case cases[] = {
      {"printf 'a\\nb\\n'", {"a", "b"}, 0},
      {"printf 'a\\n\\nlast without line feed'; exit 3", {"a", "", "last without line feed"}, 3},
      {"echo one; kill -TERM $$", {"one"}, -SIGTERM},
      {"kill -KILL $$", {}, -SIGKILL},
      {"exit 255", {}, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildProcess child(sh(c.script));
    std::vector<std::string> lines;
    while (auto line = child.read_line()) lines.push_back(*line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(child.wait(), c.status);
    EXPECT_EQ(child.exit_status(), c.status);
  }
}

TEST(ProcessTest, RunProcessKeepsOutputsApartAndExact) {
  ProcessResult r = run_process(sh("printf out; printf err >&2; exit 4"));
  EXPECT_EQ(r, (ProcessResult{4, "out", "err"}));
}

TEST(ProcessTest, ReadsBothPipesConcurrentlySoAFloodedStderrNeverStallsTheChild) {
  // 4 MB on standard error before the first line of standard output: a
  // reader that only drained standard output would deadlock on the full
  // standard-error pipe.
  ProcessOptions opts =
      sh("head -c 4000000 /dev/zero | tr '\\0' e >&2; echo done; head -c 100 /dev/zero | tr '\\0' f >&2");
  opts.stderr_keep_bytes = 50;
  opts.timeout = 20s;
  ChildProcess child(opts);
  EXPECT_EQ(child.read_line(), "done");
  EXPECT_EQ(child.read_line(), std::nullopt);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderr_text(), std::string(50, 'f'));
}

TEST(ProcessTest, ManyLinesArriveWholeAndInOrder) {
  ProcessOptions opts{{"/usr/bin/python3", "-c",
                       "import sys\nfor i in range(50000): sys.stdout.write('line %d %s\\n' % (i, 'x' * (i % 97)))"}};
  ChildProcess child(opts);
  size_t n = 0;
  while (auto line = child.read_line()) {
    ASSERT_EQ(*line, "line " + std::to_string(n) + " " + std::string(n % 97, 'x'));
    ++n;
  }
  EXPECT_EQ(n, 50000u);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessTest, ChildGetsWorkingFolderNullInputAndEnvironmentChanges) {
  TempDir tmp;
  testing::ScopedEnv keep("NALTO_PROCESS_TEST_KEEP", "kept");
  testing::ScopedEnv drop("NALTO_PROCESS_TEST_DROP", "dropped");
  ProcessOptions opts =
      sh("pwd; readlink /proc/self/fd/0; cat; echo \"$NALTO_PROCESS_TEST_KEEP|${NALTO_PROCESS_TEST_DROP-unset}|"
         "$NALTO_PROCESS_TEST_SET\"");
  opts.cwd = tmp.path();
  opts.env["NALTO_PROCESS_TEST_DROP"] = std::nullopt;
  opts.env["NALTO_PROCESS_TEST_SET"] = "set here";
  opts.timeout = 10s;  // `cat` would hang on an inherited terminal or pipe
  ProcessResult r = run_process(opts);
  EXPECT_EQ(r.stdout_text, fs::canonical(tmp.path()).string() + "\n/dev/null\nkept|unset|set here\n");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(ProcessTest, ProgramIsLookedUpOnTheChildsPath) {
  TempDir tmp;
  write_text(tmp / "bin" / "nalto-hello", "#!/bin/sh\necho hello from $0\n");
  testing::make_executable(tmp / "bin" / "nalto-hello");
  ProcessOptions opts{{"nalto-hello"}};
  opts.env["PATH"] = "/nonexistent:" + (tmp / "bin").string();
  EXPECT_EQ(run_process(opts).stdout_text, "hello from " + (tmp / "bin" / "nalto-hello").string() + "\n");
}

TEST(ProcessTest, StartFailuresAreClearErrors) {
  TempDir tmp;
  write_text(tmp / "not-executable", "#!/bin/sh\necho hi\n");
  fs::create_directories(tmp / "a-folder");
  struct Case {
    ProcessOptions options;
    int error_number;
    std::string message;
  };
  std::string missing = (tmp / "missing" / "claude").string();
  std::string plain = (tmp / "not-executable").string();
  std::string folder = (tmp / "a-folder").string();
  std::vector<Case> cases = {
      {ProcessOptions{{missing}}, ENOENT, "No such file or directory: '" + missing + "'"},
      {ProcessOptions{{plain}}, EACCES, "Permission denied: '" + plain + "'"},
      {ProcessOptions{{folder}}, EACCES, "Permission denied: '" + folder + "'"},
      {ProcessOptions{{"nalto-no-such-program-anywhere"}}, ENOENT,
       "No such file or directory: 'nalto-no-such-program-anywhere'"},
      {ProcessOptions{{"/bin/true"}, tmp / "no-such-folder"}, ENOENT,
       "No such file or directory: '" + (tmp / "no-such-folder").string() + "'"},
      {ProcessOptions{{"/bin/true"}, tmp / "not-executable"}, ENOTDIR, "Not a directory: '" + plain + "'"},
  };
  int fds_before = open_fd_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      ChildProcess child(c.options);
      ADD_FAILURE() << "started";
    } catch (const ProcessStartError& e) {
      EXPECT_EQ(e.error_number(), c.error_number);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(open_fd_count(), fds_before);
  EXPECT_THROW(ChildProcess(ProcessOptions{}), std::invalid_argument);
}

TEST(ProcessTest, TimeoutKillsTheChildAndWhatItStarted) {
  TempDir tmp;
  // The grandchild writes its pid, then both sleep far beyond the limit.
  ProcessOptions opts = sh("sleep 60 & echo $! > '" + (tmp / "grandchild").string() + "'; echo started; sleep 60");
  {
    // The limit is measured on the clock the test moves on.
    testing::FakeClock clock;
    ScopedVaultEnv use_clock(clock);
    opts.timeout = 1h;
    auto start = Clock::now();
    pid_t pid;
    {
      ChildProcess child(opts);
      pid = child.pid();
      EXPECT_EQ(child.read_line(), "started");
      clock.advance(1h);
      EXPECT_THROW(child.read_line(), ProcessTimeoutError);
      EXPECT_TRUE(child.exited());
      EXPECT_EQ(child.exit_status(), -SIGKILL);
    }
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(process_exists(pid));
    pid_t grandchild = std::stoi(testing::read_text(tmp / "grandchild"));
    EXPECT_TRUE(gone_soon(grandchild));

    // A child that writes without pause is held to its limit too.
    ProcessOptions chatty{{"/usr/bin/yes"}};
    chatty.timeout = 1h;
    start = Clock::now();
    EXPECT_THROW(detail::run_process_lines(chatty, [&](std::string_view) { clock.advance(1min); }),
                 ProcessTimeoutError);
    EXPECT_LT(Clock::now() - start, 5s);
  }

  // On the system's clock, with the limit in the message.
  opts.timeout = 300ms;
  try {
    run_process(opts);
    ADD_FAILURE() << "no time-out";
  } catch (const ProcessTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Command '/bin/sh' timed out after 0.3 seconds");
  }
}

// A stop from another thread: SIGTERM to the child's whole group (the child
// and what it started), which the reader sees as the end of the output; a
// child that ignores SIGTERM ends by the kill that follows; a stop asked
// for before the child starts ends it as soon as it does.
TEST(ProcessStopTest, EndsTheChildAndItsGroupFromAnotherThread) {
  struct Case {
    const char* name;
    bool before_start;
    bool ignores_term;
    int status;
  };
  const std::vector<Case> cases = {
      {"running", false, false, -SIGTERM},
      {"asked before the start", true, false, -SIGTERM},
      {"ignoring SIGTERM", false, true, -SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto stop = std::make_shared<ProcessStop>();
    if (c.before_start) stop->request(StopReason{"user", "Stopped by the user"});
    ProcessOptions opts = sh(std::string(c.ignores_term ? "trap '' TERM; " : "") + "sleep 60 & echo $! > '" +
                             (tmp / "grandchild").string() + "'; echo started; wait");
    opts.stop = stop;
    ChildProcess child(opts);
    if (!c.before_start) {
      ASSERT_EQ(child.read_line(), "started");
      std::thread([&] { stop->request(StopReason{"user", "Stopped by the user"}); }).join();
      if (c.ignores_term) stop->kill();
    }
    EXPECT_EQ(child.read_line(), std::nullopt);
    EXPECT_EQ(child.wait(), c.status);
    if (!c.before_start) {
      EXPECT_TRUE(gone_soon(std::stoi(testing::read_text(tmp / "grandchild"))));
    }
    // The first reason counts; a request after the reaping signals nothing.
    stop->request(StopReason{"shutdown", "Stopped because the operator was closing"});
    stop->kill();
    EXPECT_EQ(stop->requested(), (StopReason{"user", "Stopped by the user"}));
  }
}

TEST(ProcessStopTest, AKillBeforeAnyRequestDoesNothing) {
  auto stop = std::make_shared<ProcessStop>();
  ProcessOptions opts = sh("echo started; read x; echo after");
  opts.stop = stop;
  opts.timeout = 200ms;
  ChildProcess child(opts);
  ASSERT_EQ(child.read_line(), "started");
  stop->kill();
  EXPECT_EQ(stop->requested(), std::nullopt);
  // Standard input is the null device: `read` fails at once and the child
  // goes on, unkilled.
  EXPECT_EQ(child.read_line(), "after");
  EXPECT_EQ(child.wait(), 0);
}

// The parent-death signal: a child started by a process that is killed
// (here a fork of the test) does not outlive it.
TEST(ProcessTest, AChildDoesNotOutliveAKilledParent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(fds[0]);
    ChildProcess child(ProcessOptions{{"/bin/sleep", "60"}});
    const pid_t pid = child.pid();
    if (::write(fds[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(fds[0]);
  EXPECT_TRUE(process_running(grandchild));
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  EXPECT_TRUE(gone_soon(grandchild));
}

TEST(ProcessTest, ReaderStoppingEarlyLeavesNoZombieAndNoDescriptor) {
  int fds_before = open_fd_count();
  pid_t pid;
  {
    ChildProcess child(ProcessOptions{{"/usr/bin/yes", "endless"}});
    pid = child.pid();
    EXPECT_EQ(child.read_line(), "endless");
  }
  // Reaped: the pid is no longer our child, so waitpid finds nothing.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(open_fd_count(), fds_before);

  // An exception unwinding through the reader has the same effect.
  try {
    ChildProcess child(ProcessOptions{{"/usr/bin/yes"}});
    pid = child.pid();
    child.read_line();
    throw std::runtime_error("consumer gave up");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(ProcessTest, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  // A descriptor opened without close-on-exec (as other code might) must not
  // reach the child.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  ProcessResult r = run_process(sh("ls /proc/$$/fd"));
  ::close(fd);
  EXPECT_EQ(r.stdout_text, "0\n1\n2\n");
}

TEST(ProcessTest, OutputHeldOpenByADescendantDoesNotHoldUpTheReader) {
  // The child exits at once; a background grandchild keeps both pipes open
  // for a minute. The reader takes the child's output and ends promptly.
  auto start = Clock::now();
  ProcessResult r = run_process(sh("sleep 60 & echo finished; echo bye >&2"));
  EXPECT_EQ(r, (ProcessResult{0, "finished\n", "bye\n"}));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ProcessTest, RunProcessLinesPassesEachLineAndStopsOnAThrowingConsumer) {
  std::vector<std::string> seen;
  std::string err;
  int status = detail::run_process_lines(
      sh("echo a; echo b >&2; echo c; exit 1"), [&](std::string_view l) { seen.emplace_back(l); }, &err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(err, "b\n");

  auto start = Clock::now();
  EXPECT_THROW(
      detail::run_process_lines(sh("echo a; sleep 60"), [](std::string_view) { throw std::runtime_error("stop"); }),
      std::runtime_error);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ProcessTest, FindExecutableSearchesThePathInOrder) {
  TempDir tmp;
  for (const char* dir : {"one", "two"}) {
    write_text(tmp / dir / "tool", "#!/bin/sh\n");
    testing::make_executable(tmp / dir / "tool");
  }
  write_text(tmp / "zero" / "tool", "not executable");
  fs::create_directories(tmp / "dir-named-tool" / "tool");
  std::string path = (tmp / "zero").string() + ":" + (tmp / "dir-named-tool").string() + ":" + (tmp / "one").string() +
                     ":" + (tmp / "two").string();
  EXPECT_EQ(find_executable("tool", path), tmp / "one" / "tool");
  EXPECT_EQ(find_executable("tool", (tmp / "zero").string()), std::nullopt);
  EXPECT_EQ(find_executable((tmp / "two" / "tool").string(), ""), tmp / "two" / "tool");
  EXPECT_EQ(find_executable((tmp / "zero" / "tool").string(), path), std::nullopt);
  EXPECT_EQ(find_executable("", path), std::nullopt);
}

}  // namespace
}  // namespace nalto
