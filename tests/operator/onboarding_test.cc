/*
 * Tests the checks of a setup wizard, which look for a working `claude`, a vault folder, a git
 * user name and an Obsidian registration, and the settings file that keeps the answers. A check
 * returns a CheckResult, mostly compared as a whole, so value, error and hint have to fit
 * together. Shell scripts stand in for claude and git, under a temporary home and a PATH of one
 * folder. The claude scripts log the path they were started by, which lets a test check which
 * binaries were probed and in what order. Settings are tested in both directions, with damaged and
 * older files included.
 */
#include "operator/src/onboarding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "core/log.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace nalto::op {
namespace {

namespace fs = std::filesystem;
using nalto::testing::read_text;
using nalto::testing::ScopedEnv;
using nalto::testing::TempDir;
using nalto::testing::write_text;

// The expected hints are spelled out here and take just the URLs from the header, so a changed
// wording makes the tests fail.
const std::string kSetupHint = std::string("See setup-claude: ") + kSetupClaudeUrl;
const std::string kInstallObsidianHint =
    std::string("Install Obsidian (") + kObsidianUrl + ") and open the vault folder once so it gets registered.";
const std::string kGitHint = "Configure: `git config --global user.name 'Your Name'`";

// How a stand-in `claude` answers `--version`. Every stand-in appends its
// own path to the probe log first, and refuses any argument list other than
// the single "--version" (exit 64), so a passing probe proves the call.
enum class Cli { kWorks, kPadded, kSilent, kFails, kKilled, kHangs };

std::string cli_body(Cli kind) {
  switch (kind) {
    case Cli::kWorks:
      return "echo '2.1.328 (Claude Code)'\n";
    case Cli::kPadded:
      return "printf '  2.1.328 (Claude Code)\\r\\n\\n'\n";
    case Cli::kSilent:
      return "exit 0\n";
    case Cli::kFails:
      return "echo '  boom: missing module  ' >&2\nexit 3\n";
    case Cli::kKilled:
      // `$$` is the script's own process id, so the probe sees its child ended by signal 9 rather
      // than by an exit status.
      return "kill -9 $$\n";
    case Cli::kHangs:
      // `exec` puts sleep in the place of the shell, so the process that hangs is the very one the
      // probe started, and ending it leaves no child behind. The full path is needed because PATH
      // names just the test's bin folder.
      return "exec /bin/sleep 30\n";
  }
  return "";
}

// Keeps a path with spaces in one piece inside a shell script. The path itself must not contain a
// single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void make_executable(const fs::path& p) { ::chmod(p.c_str(), 0755); }

// A temporary home, an empty folder that is the whole PATH, no %APPDATA%,
// and log lines captured. Nothing of the developer's machine leaks in except
// the fixed system locations (/usr/local/bin/claude, ...), which tests that
// depend on their absence check for.
class Onboarding : public ::testing::Test {
 protected:
  // `log_lines` has to outlive the capture. The constructor body runs once the members exist and
  // the destructor body before they are destroyed, so the logger is given the pointer just while
  // the string is alive.
  Onboarding() { log::detail::capture_to(&log_lines); }
  ~Onboarding() override { log::detail::capture_to(nullptr); }

  // The order matters: the paths come from `tmp`, the texts from the paths, and each ScopedEnv
  // takes a pointer into a text. The texts are members so that they live as long as the variables
  // are set.
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path bin = tmp / "bin";
  const fs::path probe_log = tmp / "probes.log";
  const std::string home_text = home.string();
  const std::string bin_text = bin.string();
  ScopedEnv env_home{"HOME", home_text.c_str()};
  ScopedEnv env_path{"PATH", bin_text.c_str()};
  ScopedEnv env_appdata{"APPDATA", nullptr};
  std::string log_lines;

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(bin);
  }

  // Writes the script, makes it executable and returns its path. The script logs `$0`, the path it
  // was started by, before it checks the arguments, so even a wrongly made call shows up in
  // probes(). The argument count is tested as well as the text, so "--version" with anything after
  // it is refused too.
  fs::path stand_in_claude(const fs::path& at, Cli kind) const {
    write_text(at, "#!/bin/sh\necho \"$0\" >> " + quoted(probe_log) +
                       "\nif [ \"$#\" -ne 1 ] || [ \"$1\" != --version ]; then echo \"unexpected: $*\" >&2; exit 64; "
                       "fi\n" +
                       cli_body(kind));
    make_executable(at);
    return at;
  }

  // A stand-in `git` on PATH: answers `config --get user.name` with `body`
  // and anything else with exit 64.
  void stand_in_git(const std::string& body) const {
    // `$*` joins the arguments with spaces, so one comparison covers the whole call. Unlike the
    // claude script this one keeps no log.
    write_text(
        bin / "git",
        "#!/bin/sh\nif [ \"$*\" != 'config --get user.name' ]; then echo \"unexpected: $*\" >&2; exit 64; fi\n" + body);
    make_executable(bin / "git");
  }

  // The binaries probed so far, in order.
  std::vector<std::string> probes() const {
    std::error_code ec;
    // The log is created by the first script that runs; without it nothing was probed.
    if (!fs::exists(probe_log, ec)) return {};
    return split_lines(read_text(probe_log));
  }

  // These places are absolute, so neither HOME nor PATH can hide them. Tests whose result would
  // change if discovery found such a binary ask here and skip.
  static bool system_claude_present() {
    for (const char* p : {"/usr/local/bin/claude", "/opt/homebrew/bin/claude"}) {
      if (::access(p, X_OK) == 0) return true;
    }
    return false;
  }
};

// Shorthand for expected results, with the arguments in the order of the struct. The passing
// results in these tests have a value and neither error nor hint.
CheckResult result(const char* name, bool ok, std::optional<std::string> value, std::optional<std::string> error,
                   std::optional<std::string> hint) {
  return CheckResult{name, ok, std::move(value), std::move(error), std::move(hint)};
}

// ---------------------------------------------------------------------------
// Version probe

TEST_F(Onboarding, VersionProbeReportsVersionOrFailure) {
  struct Case {
    const char* label;
    std::optional<Cli> kind;  // nothing: no file at the path
    bool ok;
    std::string detail;  // "{bin}" stands for the binary's path
  };
  // The exit status decides success, whatever was printed: no output gives "(unknown)" and still
  // passes. After a signal the status is the negated signal number, here -9, and nothing follows
  // the colon because stderr was empty. A binary that cannot be started gives the system's error
  // with its path.
  const Case cases[] = {
      {"prints its version", Cli::kWorks, true, "{bin} (2.1.328 (Claude Code))"},
      {"output is trimmed", Cli::kPadded, true, "{bin} (2.1.328 (Claude Code))"},
      {"prints nothing", Cli::kSilent, true, "{bin} (unknown)"},
      {"non-zero exit with trimmed stderr", Cli::kFails, false, "`claude --version` exited 3: boom: missing module"},
      {"ended by a signal", Cli::kKilled, false, "`claude --version` exited -9: "},
      {"cannot be started", std::nullopt, false, "`claude --version` failed: No such file or directory: '{bin}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has a folder of its own, named by its label, so the case without a binary cannot
    // meet one left by another case.
    const fs::path binary = tmp / "cli" / c.label / "claude";
    if (c.kind) stand_in_claude(binary, *c.kind);
    std::string detail = c.detail;
    // 5 is the length of "{bin}". The messages about an exit status name no path and stay as they
    // are.
    if (auto at = detail.find("{bin}"); at != std::string::npos) detail.replace(at, 5, binary.string());
    EXPECT_EQ(detail::verify_claude(binary), (detail::ClaudeProbe{c.ok, detail}));
  }
}

// Both probes of the wizard that start child processes are bounded by the
// same limit, and the service runs them side by side.
TEST_F(Onboarding, HangingClaudeAndGitFailAtTheProbeLimitInParallel) {
  const fs::path saved = stand_in_claude(tmp / "hung" / "claude", Cli::kHangs);
  stand_in_git("exec /bin/sleep 30\n");
  if (system_claude_present()) GTEST_SKIP() << "a claude in a system location would heal the check";
  // The normal limit is checked here, before it is shortened for the rest of the test.
  EXPECT_EQ(detail::probe_timeout(), std::chrono::seconds(kSubprocessTimeoutS));

  // The real limit is five seconds; a shorter one shows the same behaviour.
  const detail::ScopedProbeTimeout limit(std::chrono::milliseconds(1000));
  const auto start = std::chrono::steady_clock::now();
  // Asks for a thread of its own; with the default policy the call might be put off until get(),
  // and the two probes would run one after the other.
  auto claude = std::async(std::launch::async, [&] { return check_claude_binary(saved, Platform::kLinux); });
  auto git = std::async(std::launch::async, [] { return check_git_user_name(); });
  const CheckResult claude_result = claude.get();
  const CheckResult git_result = git.get();
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // One limit is 1.0 s and two in a row are 2.0 s. The upper bound of 1.9 s tells these apart, and
  // the lower one of 0.95 s shows that the probes did wait for the limit.
  EXPECT_GE(elapsed, 0.95);
  EXPECT_LT(elapsed, 1.9) << "the probes must run in parallel and stop at the limit";
  // Discovery finds nothing else here, so the result keeps the saved path beside the error of its
  // own probe.
  EXPECT_EQ(claude_result, result(kClaudeCheckName, false, saved.string(),
                                  "`claude --version` failed: Command '" + saved.string() + "' timed out after 1 seconds",
                                  kSetupHint));
  EXPECT_EQ(git_result,
            result(kDisplayNameCheckName, false, std::nullopt, "Command 'git' timed out after 1 seconds", kGitHint));
}

// ---------------------------------------------------------------------------
// Candidate locations

TEST_F(Onboarding, CandidatePathsPerPlatform) {
  const fs::path bundles = home / "Library/Application Support/Claude/claude-code";
  // Text order is not version order: "2.0.9" sorts above "2.0.10" because '9' is greater than '1'
  // at the first difference. The `.partial` folder holds a working binary too, yet it must not be
  // listed.
  for (const char* version : {"2.0.10", "2.0.9", ".partial"}) {
    stand_in_claude(bundles / version / "claude.app/Contents/MacOS/claude", Cli::kWorks);
  }
  fs::create_directories(bundles / "2.1.0");  // a version folder without the binary is no match

  const std::string appdata = (tmp / "Roaming").string();
  struct Case {
    const char* label;
    Platform platform;
    const char* appdata;  // nullptr: unset
    std::vector<fs::path> expected;
  };
  // The fixed places are listed whether or not a file is there; sorting out the usable ones is
  // tested with discover_claude_candidates. An empty APPDATA counts as unset, since joining to it
  // would give the relative path npm/claude.cmd. The Linux case sets APPDATA to show that it is
  // ignored.
  const Case cases[] = {
      {"macOS: desktop bundles in descending text order, then fixed places",
       Platform::kMacos,
       nullptr,
       {bundles / "2.0.9/claude.app/Contents/MacOS/claude", bundles / "2.0.10/claude.app/Contents/MacOS/claude",
        "/opt/homebrew/bin/claude", "/usr/local/bin/claude", home / ".claude/local/claude"}},
      {"Windows with APPDATA",
       Platform::kWindows,
       appdata.c_str(),
       {fs::path(appdata) / "npm/claude.cmd", home / ".claude/local/claude.exe"}},
      {"Windows with APPDATA empty", Platform::kWindows, "", {home / ".claude/local/claude.exe"}},
      {"Windows without APPDATA", Platform::kWindows, nullptr, {home / ".claude/local/claude.exe"}},
      {"Linux",
       Platform::kLinux,
       appdata.c_str(),
       {home / ".local/bin/claude", "/usr/local/bin/claude", home / ".claude/local/claude"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env("APPDATA", c.appdata);
    EXPECT_EQ(detail::claude_candidate_paths(c.platform), c.expected);
  }
}

TEST_F(Onboarding, DiscoveredCandidatesAreExecutableRegularFiles) {
  const fs::path appdata = tmp / "Roaming";
  ScopedEnv env("APPDATA", appdata.c_str());
  // Linux: a working file, a plain file and a folder.
  stand_in_claude(home / ".local/bin/claude", Cli::kWorks);
  // The Linux and macOS lists both name this path. It lacks the execute bit, so both drop it, and
  // macOS is left with nothing.
  write_text(home / ".claude/local/claude", "not executable");
  // Windows: a link to an executable counts; a folder does not.
  stand_in_claude(tmp / "real-claude.cmd", Cli::kWorks);
  fs::create_directories(appdata / "npm");
  fs::create_symlink(tmp / "real-claude.cmd", appdata / "npm/claude.cmd");
  // Folders usually carry execute bits, so it takes the check for a regular file to drop this one.
  fs::create_directories(home / ".claude/local/claude.exe");

  const auto under_tmp = [&](std::vector<fs::path> found) {
    // Leaves out a claude installed in a system location, which lets the test run on such a
    // machine too.
    std::erase_if(found, [&](const fs::path& p) { return !starts_with(p.string(), tmp.path().string()); });
    return found;
  };
  EXPECT_EQ(under_tmp(discover_claude_candidates(Platform::kLinux)), std::vector<fs::path>{home / ".local/bin/claude"});
  EXPECT_EQ(under_tmp(discover_claude_candidates(Platform::kWindows)),
            std::vector<fs::path>{appdata / "npm/claude.cmd"});
  EXPECT_TRUE(under_tmp(discover_claude_candidates(Platform::kMacos)).empty());
}

// ---------------------------------------------------------------------------
// Discovery and the claude check

TEST_F(Onboarding, DiscoveryWithNothingToProbe) {
  if (system_claude_present()) GTEST_SKIP() << "a claude in a system location is always a candidate";
  const CheckResult expected =
      result(kClaudeCheckName, false, std::nullopt, "`claude` not found on PATH or in known install locations",
             std::string("Install via the setup-claude skill: ") + kSetupClaudeUrl);
  // No path was tried on any of the platforms, so the result has no value, and its hint is to
  // install rather than to repair.
  for (Platform platform : {Platform::kMacos, Platform::kWindows, Platform::kLinux}) {
    EXPECT_EQ(detail::discover_working_claude(platform), expected);
  }
  // Without a saved path the check is discovery.
  EXPECT_EQ(check_claude_binary(std::nullopt, Platform::kLinux), expected);
  // An empty path counts as no saved path; it must not be reported as one that does not exist.
  EXPECT_EQ(check_claude_binary(fs::path(), Platform::kLinux), expected);
}

TEST_F(Onboarding, DiscoveryProbesSearchPathFirstAndStopsAtFirstWorking) {
  if (system_claude_present()) GTEST_SKIP() << "a claude in a system location would join the probes";
  const fs::path on_path = bin / "claude";
  const fs::path local_bin = home / ".local/bin/claude";
  const fs::path claude_local = home / ".claude/local/claude";
  struct Case {
    const char* label;
    std::optional<Cli> on_path, local_bin, claude_local;
    CheckResult expected;
    std::vector<std::string> probed;
  };
  // In the second case the claude on PATH exits 3 and the next one prints nothing but exits 0, so
  // it wins as "(unknown)" and the third is not started. In the last case the absent file costs no
  // probe, and path and error both come from the last failure; the signal that ended the first is
  // not reported.
  const Case cases[] = {
      {"search path wins and costs one probe",
       Cli::kWorks,
       Cli::kWorks,
       Cli::kWorks,
       result(kClaudeCheckName, true, on_path.string() + " (2.1.328 (Claude Code))", std::nullopt, std::nullopt),
       {on_path.string()}},
      {"a broken search-path claude falls through",
       Cli::kFails,
       Cli::kSilent,
       Cli::kWorks,
       result(kClaudeCheckName, true, local_bin.string() + " (unknown)", std::nullopt, std::nullopt),
       {on_path.string(), local_bin.string()}},
      {"all fail: the last path tried and its error",
       Cli::kKilled,
       std::nullopt,
       Cli::kFails,
       result(kClaudeCheckName, false, claude_local.string(), "`claude --version` exited 3: boom: missing module",
              kSetupHint),
       {on_path.string(), claude_local.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs a fresh start: a file left by the case before would be probed, and the
    // scripts append to the log, so old entries would count as well. remove() accepts a path that
    // is not there.
    for (const auto& p : {on_path, local_bin, claude_local}) fs::remove(p);
    fs::remove(probe_log);
    if (c.on_path) stand_in_claude(on_path, *c.on_path);
    if (c.local_bin) stand_in_claude(local_bin, *c.local_bin);
    if (c.claude_local) stand_in_claude(claude_local, *c.claude_local);
    EXPECT_EQ(detail::discover_working_claude(Platform::kLinux), c.expected);
    EXPECT_EQ(probes(), c.probed);
  }
}

TEST_F(Onboarding, DiscoveryProbesAPathTwiceWhenSearchPathAndCandidateMeet) {
  if (system_claude_present()) GTEST_SKIP() << "a claude in a system location would join the probes";
  const fs::path local_bin = home / ".local/bin";
  stand_in_claude(local_bin / "claude", Cli::kFails);
  // PATH now names a folder that the Linux list covers as well. The two sources are not merged, so
  // the failing binary is tried once for each; a working one would end the search after the first
  // probe.
  ScopedEnv path("PATH", local_bin.c_str());
  EXPECT_EQ(detail::discover_working_claude(Platform::kLinux).resolved_value, (local_bin / "claude").string());
  EXPECT_EQ(probes(), std::vector<std::string>(2, (local_bin / "claude").string()));
}

TEST_F(Onboarding, DesktopBundlesAreProbedInTextOrder) {
  const fs::path bundles = home / "Library/Application Support/Claude/claude-code";
  const fs::path v9 = stand_in_claude(bundles / "2.0.9/claude.app/Contents/MacOS/claude", Cli::kWorks);
  stand_in_claude(bundles / "2.0.10/claude.app/Contents/MacOS/claude", Cli::kWorks);
  // No skip is needed here: the bundles are listed ahead of the system locations and the first of
  // them works, so the search ends before it gets there.
  EXPECT_EQ(detail::discover_working_claude(Platform::kMacos).resolved_value, v9.string() + " (2.1.328 (Claude Code))");
  EXPECT_EQ(probes(), std::vector<std::string>{v9.string()});
}

TEST_F(Onboarding, ClaudeCheckOfASavedPath) {
  if (system_claude_present()) GTEST_SKIP() << "a claude in a system location would heal every case";
  enum class Saved { kMissing, kFolder, kNotExecutable, kFails, kWorks };
  // This lies in the folder of the desktop bundles but without the claude.app/Contents/MacOS part,
  // so discovery does not pick it up on macOS either and cannot mix with the check of the saved
  // path.
  const fs::path saved = home / "Library/Application Support/Claude/claude-code/2.0.1/claude";
  const fs::path on_path = bin / "claude";
  const std::string s = saved.string();
  const std::string healed = on_path.string() + " (2.1.328 (Claude Code))";
  const std::string missing_hint = "Pick a path to a real `claude` binary, or " + kSetupHint;
  struct Case {
    const char* label;
    Saved state;
    bool working_on_path;
    Platform platform;
    CheckResult expected;
  };
  // A saved path that works is used at once. Otherwise discovery runs, and a working claude found
  // there replaces the whole result, with no trace of the broken path. If discovery fails too, the
  // answer keeps the saved path, its own error and a hint that suits the state and platform: on
  // Windows no chmod is suggested.
  const Case cases[] = {
      {"working saved path is used, search path not probed", Saved::kWorks, true, Platform::kLinux,
       result(kClaudeCheckName, true, s + " (2.1.328 (Claude Code))", std::nullopt, std::nullopt)},
      {"removed path, nothing else", Saved::kMissing, false, Platform::kLinux,
       result(kClaudeCheckName, false, s, s + " does not exist", missing_hint)},
      {"removed path heals to the search path", Saved::kMissing, true, Platform::kLinux,
       result(kClaudeCheckName, true, healed, std::nullopt, std::nullopt)},
      {"a folder is no binary", Saved::kFolder, false, Platform::kLinux,
       result(kClaudeCheckName, false, s, s + " does not exist", missing_hint)},
      {"not executable on Linux", Saved::kNotExecutable, false, Platform::kLinux,
       result(kClaudeCheckName, false, s, s + " is not executable", "Run `chmod +x " + s + "`, or " + kSetupHint)},
      {"not executable on macOS", Saved::kNotExecutable, false, Platform::kMacos,
       result(kClaudeCheckName, false, s, s + " is not executable", "Run `chmod +x " + s + "`, or " + kSetupHint)},
      {"not executable on Windows", Saved::kNotExecutable, false, Platform::kWindows,
       result(kClaudeCheckName, false, s, s + " is not executable",
              "Pick a different `claude` path, or reinstall it (" + kSetupHint + ")")},
      {"not executable heals", Saved::kNotExecutable, true, Platform::kWindows,
       result(kClaudeCheckName, true, healed, std::nullopt, std::nullopt)},
      {"failing probe, nothing else", Saved::kFails, false, Platform::kLinux,
       result(kClaudeCheckName, false, s, "`claude --version` exited 3: boom: missing module", kSetupHint)},
      {"failing probe heals", Saved::kFails, true, Platform::kLinux,
       result(kClaudeCheckName, true, healed, std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all rather than remove, because the folder case leaves a directory where the next one
    // writes a file.
    fs::remove_all(saved);
    fs::remove_all(on_path);
    fs::remove(probe_log);
    switch (c.state) {
      case Saved::kMissing:
        break;
      case Saved::kFolder:
        fs::create_directories(saved);
        break;
      case Saved::kNotExecutable:
        // A script that would print a version if it were started, but without the execute bit.
        write_text(saved, "#!/bin/sh\necho 1.0\n");
        break;
      case Saved::kFails:
        stand_in_claude(saved, Cli::kFails);
        break;
      case Saved::kWorks:
        stand_in_claude(saved, Cli::kWorks);
        break;
    }
    if (c.working_on_path) stand_in_claude(on_path, Cli::kWorks);
    EXPECT_EQ(check_claude_binary(saved, c.platform), c.expected);
    if (c.state == Saved::kWorks) {
      EXPECT_EQ(probes(), std::vector<std::string>{s});
    }
  }
}

// ---------------------------------------------------------------------------
// Vault and display name

TEST_F(Onboarding, VaultCheck) {
  const fs::path vault = tmp / "vault";
  const std::string v = vault.string();
  const std::string hint = "Make sure " + v + " is your local nalto-vault folder (containing a `projects/` subfolder).";
  enum class World { kNothing, kFile, kFolder, kProjectsFile, kProjects, kLinkedProjects };
  struct Case {
    const char* label;
    std::optional<fs::path> given;
    World world;
    CheckResult expected;
  };
  // The first two cases run with a good vault on the disk, so it is the missing argument that
  // fails them. A file in place of a folder is worded as absent, both for the vault and for
  // projects/.
  const Case cases[] = {
      {"not set", std::nullopt, World::kProjects,
       result(kVaultCheckName, false, std::nullopt, "Vault path not set",
              "Pick your local nalto-vault folder in the wizard.")},
      {"empty counts as not set", fs::path(), World::kProjects,
       result(kVaultCheckName, false, std::nullopt, "Vault path not set",
              "Pick your local nalto-vault folder in the wizard.")},
      {"missing", vault, World::kNothing, result(kVaultCheckName, false, v, v + " does not exist", hint)},
      {"a file", vault, World::kFile, result(kVaultCheckName, false, v, v + " does not exist", hint)},
      {"no projects/", vault, World::kFolder, result(kVaultCheckName, false, v, v + "/projects/ is missing", hint)},
      {"projects is a file", vault, World::kProjectsFile,
       result(kVaultCheckName, false, v, v + "/projects/ is missing", hint)},
      {"a plain folder with projects/ passes (no git clone needed)", vault, World::kProjects,
       result(kVaultCheckName, true, v, std::nullopt, std::nullopt)},
      {"projects/ through a link passes", vault, World::kLinkedProjects,
       result(kVaultCheckName, true, v, std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Deleting the vault removes a link inside it but not the folder the link leads to, so that
    // folder is cleared separately.
    fs::remove_all(vault);
    fs::remove_all(tmp / "elsewhere");
    switch (c.world) {
      case World::kNothing:
        break;
      case World::kFile:
        write_text(vault, "");
        break;
      case World::kFolder:
        fs::create_directories(vault);
        break;
      case World::kProjectsFile:
        write_text(vault / "projects", "");
        break;
      case World::kProjects:
        fs::create_directories(vault / "projects");
        break;
      case World::kLinkedProjects:
        fs::create_directories(vault);
        // The target of the link lies outside the vault; for projects/ it is enough that the link
        // leads to a folder.
        fs::create_directories(tmp / "elsewhere");
        fs::create_directory_symlink(tmp / "elsewhere", vault / "projects");
        break;
    }
    EXPECT_EQ(check_vault_root(c.given), c.expected);
  }
}

TEST_F(Onboarding, DisplayNameFromGit) {
  struct Case {
    const char* label;
    std::optional<std::string> git_body;  // nothing: no git on PATH
    CheckResult expected;
  };
  // A name counts when git exits 0 and its trimmed output is not empty. "Ada" with status 2 is
  // therefore not taken, and a blank with a line end trims to nothing. A git that cannot be
  // started gives the system's error but the same hint.
  const Case cases[] = {
      {"configured, output trimmed", "printf '  Ada Lovelace \\n'\n",
       result(kDisplayNameCheckName, true, "Ada Lovelace", std::nullopt, std::nullopt)},
      {"unset: git exits 1", "exit 1\n",
       result(kDisplayNameCheckName, false, std::nullopt, "user.name not configured", kGitHint)},
      {"blank name", "printf ' \\n'\n",
       result(kDisplayNameCheckName, false, std::nullopt, "user.name not configured", kGitHint)},
      {"output but a failing status", "echo 'Ada'\nexit 2\n",
       result(kDisplayNameCheckName, false, std::nullopt, "user.name not configured", kGitHint)},
      {"git not installed", std::nullopt,
       result(kDisplayNameCheckName, false, std::nullopt, "No such file or directory: 'git'", kGitHint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(bin / "git");
    if (c.git_body) stand_in_git(*c.git_body);
    EXPECT_EQ(check_git_user_name(), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Obsidian

TEST_F(Onboarding, ObsidianRegistryLocationPerPlatform) {
  const std::string appdata = (tmp / "Roaming").string();
  struct Case {
    Platform platform;
    const char* appdata;
    fs::path expected;
  };
  // macOS and Linux are given an APPDATA too and must ignore it. On Windows an empty value is
  // treated like an unset one and leads to the default below the home folder.
  const Case cases[] = {
      {Platform::kMacos, appdata.c_str(), home / "Library/Application Support/obsidian/obsidian.json"},
      {Platform::kWindows, appdata.c_str(), fs::path(appdata) / "obsidian/obsidian.json"},
      {Platform::kWindows, "", home / "AppData/Roaming/obsidian/obsidian.json"},
      {Platform::kWindows, nullptr, home / "AppData/Roaming/obsidian/obsidian.json"},
      {Platform::kLinux, appdata.c_str(), home / ".config/obsidian/obsidian.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    ScopedEnv env("APPDATA", c.appdata);
    EXPECT_EQ(detail::default_obsidian_config_path(c.platform), c.expected);
  }
}

TEST_F(Onboarding, ObsidianCheck) {
  // <tmp>/notes/client-vault is the vault; <tmp>/notes/client shares a
  // prefix of its text but is a sibling; <tmp>/link-to-notes links to notes.
  const fs::path notes = tmp / "notes";
  const fs::path vault = notes / "client-vault";
  fs::create_directories(vault / "projects");
  fs::create_directories(notes / "client");
  fs::create_directory_symlink(notes, tmp / "link-to-notes");
  const fs::path registry = tmp / "obsidian.json";
  const std::string root = tmp.path().string();
  // Builds a registry text with the paths in the order given. The keys count up as id0, id1, id2,
  // so they keep that order even where an object sorts its keys, which the first-match case
  // depends on.
  const auto registry_of = [&](std::vector<std::string> paths) {
    Json vaults = Json::object();
    int i = 0;
    for (auto& p : paths) vaults["id" + std::to_string(i++)] = Json{{"path", p}, {"ts", 1}, {"open", true}};
    return Json{{"vaults", vaults}}.dump();
  };
  const std::string not_registered = vault.string() + " isn't registered with Obsidian";
  const std::string open_hint =
      "Open Obsidian \u2192 vault picker \u2192 'Open folder as vault' \u2192 pick " + vault.string();

  struct Case {
    const char* label;
    std::optional<std::string> registry_text;  // nothing: no registry file
    std::optional<fs::path> vault_given;
    CheckResult expected;
  };
  // The vault passes if it is a registered folder or lies below one, with links resolved on both
  // sides. The comparison goes by whole folder names: notes/client is a prefix of the text
  // notes/client-vault but not its parent. The value is the registered folder, not the vault, so a
  // match through the parent answers notes.
  const Case cases[] = {
      {"no vault root", "{}", std::nullopt,
       result(kObsidianCheckName, false, std::nullopt, "Vault root not configured yet", std::nullopt)},
      {"no registry", std::nullopt, vault,
       result(kObsidianCheckName, false, std::nullopt, "Obsidian config not found at " + registry.string(),
              kInstallObsidianHint)},
      {"the vault itself", registry_of({vault.string()}), vault,
       result(kObsidianCheckName, true, vault.string(), std::nullopt, std::nullopt)},
      {"a parent folder passes with the parent", registry_of({notes.string()}), vault,
       result(kObsidianCheckName, true, notes.string(), std::nullopt, std::nullopt)},
      {"a registered folder with a trailing separator", registry_of({vault.string() + "/"}), vault,
       result(kObsidianCheckName, true, vault.string(), std::nullopt, std::nullopt)},
      {"a sibling sharing a prefix does not count", registry_of({(notes / "client").string()}), vault,
       result(kObsidianCheckName, false, std::nullopt, not_registered, open_hint)},
      {"a registered link is resolved", registry_of({root + "/link-to-notes"}), vault,
       result(kObsidianCheckName, true, notes.string(), std::nullopt, std::nullopt)},
      {"a vault given through a link is resolved", registry_of({vault.string()}), tmp / "link-to-notes/client-vault",
       result(kObsidianCheckName, true, vault.string(), std::nullopt, std::nullopt)},
      {"first match in registry order", registry_of({root + "/elsewhere", vault.string(), notes.string()}), vault,
       result(kObsidianCheckName, true, vault.string(), std::nullopt, std::nullopt)},
      {"malformed entries contribute nothing",
       R"({"vaults": {"a": "x", "b": {"path": ""}, "c": {"path": 7}, "d": {"ts": 1}, "e": {"path": ")" +
           notes.string() + R"("}}})",
       vault, result(kObsidianCheckName, true, notes.string(), std::nullopt, std::nullopt)},
      {"valid JSON but not an object", "[]", vault,
       result(kObsidianCheckName, false, std::nullopt, not_registered, open_hint)},
      {"no vaults member", R"({"frame": "hidden"})", vault,
       result(kObsidianCheckName, false, std::nullopt, not_registered, open_hint)},
      {"vaults is not an object", R"({"vaults": [{"path": ")" + vault.string() + R"("}]})", vault,
       result(kObsidianCheckName, false, std::nullopt, not_registered, open_hint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(registry);
    if (c.registry_text) write_text(registry, *c.registry_text);
    EXPECT_EQ(check_obsidian_vault_registered(c.vault_given, registry), c.expected);
  }
}

TEST_F(Onboarding, ObsidianRegistryThatCannotBeParsed) {
  const fs::path vault = tmp / "vault";
  fs::create_directories(vault);
  const fs::path registry = tmp / "obsidian.json";
  // The texts are cut short, empty, and complete but for the byte E9 standing alone, which is not
  // valid UTF-8.
  for (const char* text : {"{\"vaults\": ", "", "{\"vaults\": {\"a\": {\"path\": \"caf\xe9\"}}}"}) {
    SCOPED_TRACE(text);
    write_text(registry, text);
    const CheckResult r = check_obsidian_vault_registered(vault, registry);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.resolved_value, std::nullopt);
    // Just the frame of the message is fixed; what stands between the brackets is left open.
    EXPECT_TRUE(r.error && starts_with(*r.error, "Couldn't parse obsidian.json (") && ends_with(*r.error, ")"))
        << r.error.value_or("");
    EXPECT_EQ(r.recovery_hint, kInstallObsidianHint);
  }
  // A folder where the registry should be cannot be read.
  fs::remove(registry);
  fs::create_directories(registry);
  const CheckResult r = check_obsidian_vault_registered(vault, registry);
  EXPECT_TRUE(r.error && starts_with(*r.error, "Couldn't parse obsidian.json (")) << r.error.value_or("");
}

TEST_F(Onboarding, ObsidianCheckReadsThePlatformRegistryByDefault) {
  const fs::path vault = tmp / "vault";
  fs::create_directories(vault);
  const fs::path appdata = tmp / "Roaming";
  ScopedEnv env("APPDATA", appdata.c_str());
  const std::string registry = R"({"vaults": {"v": {"path": ")" + vault.string() + R"("}}})";
  // Linux and Windows each get a registry at their own place and macOS gets none. The failure on
  // macOS, which names its own path, shows that it does not read the file of another platform.
  write_text(home / ".config/obsidian/obsidian.json", registry);
  write_text(appdata / "obsidian/obsidian.json", registry);
  EXPECT_TRUE(check_obsidian_vault_registered(vault, std::nullopt, Platform::kLinux).ok);
  EXPECT_TRUE(check_obsidian_vault_registered(vault, std::nullopt, Platform::kWindows).ok);
  EXPECT_EQ(check_obsidian_vault_registered(vault, std::nullopt, Platform::kMacos).error,
            "Obsidian config not found at " + (home / "Library/Application Support/obsidian/obsidian.json").string());
}

// ---------------------------------------------------------------------------
// Settings file

OnboardingConfig config(std::string claude, std::string vault, std::string name,
                        std::optional<std::string> model = std::nullopt, std::optional<fs::path> repo = std::nullopt) {
  return OnboardingConfig{claude, vault, std::move(name), std::move(model), std::move(repo)};
}

TEST_F(Onboarding, WriteConfigLayout) {
  struct Case {
    const char* label;
    OnboardingConfig config;
    std::string text;
  };
  const Case cases[] = {
      {"model without knowledge repository: four keys", config("/usr/local/bin/claude", "/v", "Ada", "opus"),
       "{\n  \"claude_binary\": \"/usr/local/bin/claude\",\n  \"vault_root\": \"/v\",\n  \"display_name\": \"Ada\",\n"
       "  \"model\": \"opus\"\n}\n"},
      {"required keys only", config("/c", "/v", "Unknown"),
       "{\n  \"claude_binary\": \"/c\",\n  \"vault_root\": \"/v\",\n  \"display_name\": \"Unknown\"\n}\n"},
      {"all keys; non-ASCII escaped, surrogate pairs beyond the basic plane; paths in normal form",
       config("/opt//claude/./bin/claude", "/Users/zo\u00eb/vault/", "Zo\u00eb \U0001F680 \"Z\"", "sonnet",
              fs::path("/k/quillstone/")),
       "{\n  \"claude_binary\": \"/opt/claude/bin/claude\",\n  \"vault_root\": \"/Users/zo\\u00eb/vault\",\n"
       "  \"display_name\": \"Zo\\u00eb \\ud83d\\ude80 \\\"Z\\\"\",\n  \"model\": \"sonnet\",\n"
       "  \"knowledge_repo\": \"/k/quillstone\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = tmp / "cfg" / "config.json";
    EXPECT_EQ(write_config(c.config, path), path);
    EXPECT_EQ(read_text(path), c.text);
  }
}

TEST_F(Onboarding, WriteConfigReplacesTheWholeFileAtTheDefaultPath) {
  const fs::path path = home / ".config/workflow-operator/config.json";
  EXPECT_EQ(default_config_path(), path);
  // Parent folders are created.
  EXPECT_EQ(write_config(config("/c", "/v", "A")), path);
  // An earlier release's file: the e-mail serves as display name, and the
  // next write drops it together with any unknown key.
  write_text(path, R"({"claude_binary": "/c", "vault_root": "/v", "git_user_email": "a@b.example", "theme": "dark"})");
  // The file has no `display_name`; reading takes the e-mail for it, and the file changes when the
  // result is written back.
  const auto read = read_config();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, config("/c", "/v", "a@b.example"));
  write_config(*read);
  EXPECT_EQ(read_text(path),
            "{\n  \"claude_binary\": \"/c\",\n  \"vault_root\": \"/v\",\n  \"display_name\": \"a@b.example\"\n}\n");
  // Lists the whole folder, so a temporary file that a write had left under any name would show.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"}) << "no temporary left behind";
}

TEST_F(Onboarding, WriteConfigThroughALinkKeepsTheLink) {
  const fs::path real = tmp / "dotfiles/operator.json";
  write_text(real, "{}");
  const fs::path path = tmp / "cfg/config.json";
  fs::create_directories(path.parent_path());
  fs::create_symlink(real, path);
  write_config(config("/c", "/v", "A"), path);
  // Renaming a new file onto `path` would have replaced the link itself and left the real file at
  // "{}".
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_config(real), config("/c", "/v", "A"));
}

TEST_F(Onboarding, ConfigRoundTrips) {
  const fs::path path = tmp / "config.json";
  // The last value shows that a relative path and "~" come back as written, neither made absolute
  // nor expanded. The second sends a name outside ASCII through the escaping and back.
  for (const auto& c : {config("/c", "/v", "Ada"), config("/c", "/v", "Zo\u00eb \U0001F680", "opus", fs::path("/k")),
                        config("relative/claude", "~/vault", "x", std::nullopt, fs::path("/k"))}) {
    write_config(c, path);
    EXPECT_EQ(read_config(path), c);
  }
}

TEST_F(Onboarding, ReadConfigValues) {
  struct Case {
    const char* label;
    std::string text;
    OnboardingConfig expected;
    bool logged;  // a key of the wrong type is reported
  };
  // The display name is the first of `display_name` and `git_user_email` that is not empty, or
  // else "Unknown". Null and "" mean unset and are not logged. A value of the wrong type, such as
  // the number 5, counts as unset as well but leaves a warning, and the file is still accepted.
  const Case cases[] = {
      {"e-mail of an earlier release as display name",
       R"({"claude_binary": "/c", "vault_root": "/v", "git_user_email": "a@b.example"})",
       config("/c", "/v", "a@b.example"), false},
      {"empty display name, no e-mail", R"({"claude_binary": "/c", "vault_root": "/v", "display_name": ""})",
       config("/c", "/v", "Unknown"), false},
      {"empty display name falls back to the e-mail",
       R"({"claude_binary": "/c", "vault_root": "/v", "display_name": "", "git_user_email": "e@x"})",
       config("/c", "/v", "e@x"), false},
      {"display name over e-mail",
       R"({"claude_binary": "/c", "vault_root": "/v", "display_name": "Ada", "git_user_email": "e@x"})",
       config("/c", "/v", "Ada"), false},
      {"null and empty optionals are unset",
       R"({"claude_binary": "/c", "vault_root": "/v", "display_name": null, "model": null, "knowledge_repo": ""})",
       config("/c", "/v", "Unknown"), false},
      {"everything, escapes decoded, unknown keys ignored",
       R"({"theme": 1, "knowledge_repo": "/k", "model": "opus", "display_name": "Zo\u00eb",)"
       R"( "vault_root": "/v", "claude_binary": "/c"})",
       config("/c", "/v", "Zo\u00eb", "opus", fs::path("/k")), false},
      {"paths in normal form", R"({"claude_binary": "/a//b/./claude", "vault_root": "/v/", "knowledge_repo": "/k/"})",
       config("/a/b/claude", "/v", "Unknown", std::nullopt, fs::path("/k")), false},
      {"wrongly typed optionals are unset and reported",
       R"({"claude_binary": "/c", "vault_root": "/v", "display_name": 5, "model": ["opus"]})",
       config("/c", "/v", "Unknown"), true},
  };
  const fs::path path = tmp / "config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_lines.clear();
    write_text(path, c.text);
    std::string problem;
    EXPECT_EQ(read_config(path, &problem), c.expected);
    // A wrongly typed optional key leaves `problem` empty: that text is for files refused as a
    // whole.
    EXPECT_EQ(problem, "");
    EXPECT_EQ(log_lines.find("WARNING") != std::string::npos, c.logged) << log_lines;
  }
}

// A damaged settings file must not keep the operator from starting: it reads
// as not configured and says why.
TEST_F(Onboarding, ReadConfigOfADamagedFileIsNotConfiguredAndLogged) {
  struct Case {
    const char* label;
    std::string text;
    std::string why;
  };
  // `claude_binary` and `vault_root` are the keys a file cannot do without, and null counts as not
  // a string. `why` is matched as a beginning, because further detail may follow, as after "not
  // valid JSON: ".
  const Case cases[] = {
      {"empty file", "", "not valid JSON: "},
      {"not JSON", "claude_binary = /c", "not valid JSON: "},
      {"truncated", R"({"claude_binary": "/c", )", "not valid JSON: "},
      {"invalid UTF-8", "{\"claude_binary\": \"/c\xff\", \"vault_root\": \"/v\"}", "not valid JSON: "},
      {"an array", R"(["/c", "/v"])", "not a JSON object but array"},
      {"a string", R"("config")", "not a JSON object but string"},
      {"null", "null", "not a JSON object but null"},
      {"no vault_root", R"({"claude_binary": "/c"})", "`vault_root` is missing or not a string"},
      {"claude_binary not a string", R"({"claude_binary": 1, "vault_root": "/v"})",
       "`claude_binary` is missing or not a string"},
      {"claude_binary null", R"({"claude_binary": null, "vault_root": "/v"})",
       "`claude_binary` is missing or not a string"},
  };
  const fs::path path = tmp / "config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_lines.clear();
    write_text(path, c.text);
    std::string problem;
    EXPECT_EQ(read_config(path, &problem), std::nullopt);
    EXPECT_TRUE(starts_with(problem, path.string() + ": " + c.why)) << problem;
    // The reason goes two ways: to the caller through `problem`, and as a warning into the log.
    EXPECT_NE(log_lines.find("WARNING onboarding: Ignoring the settings file " + path.string()), std::string::npos)
        << log_lines;
  }

  // A folder in the file's place cannot be read.
  fs::remove(path);
  fs::create_directories(path);
  std::string problem;
  EXPECT_EQ(read_config(path, &problem), std::nullopt);
  EXPECT_TRUE(starts_with(problem, path.string() + ": cannot be read")) << problem;
}

TEST_F(Onboarding, ReadConfigOfAMissingFileIsSilent) {
  // A settings file that is not there yet is no damage, so unlike the cases above it leaves both
  // the caller's text and the log untouched.
  std::string problem = "untouched";
  EXPECT_EQ(read_config(tmp / "nothing/config.json", &problem), std::nullopt);
  EXPECT_EQ(read_config(), std::nullopt) << "default path under the temporary home";
  EXPECT_EQ(problem, "untouched");
  EXPECT_EQ(log_lines, "");
}

}  // namespace
}  // namespace nalto::op
