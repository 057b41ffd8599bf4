// The operator's setup checks and its settings file.
//
// Before the operator can run a project it needs a working `claude` CLI, the
// local vault folder, the knowledge repository (workflows/knowledge_repo.h)
// and a name to attribute approvals to. The setup wizard runs the checks
// below through the onboarding endpoints; each returns a CheckResult with a
// fixed name and, on failure, an error and a hint written for a
// non-technical user. Two checks only inform: the display name and the
// Obsidian registration.
//
// The settings live in ~/.config/workflow-operator/config.json. The operator
// counts as configured exactly when that file holds a usable configuration.
//
// Thread safety: nothing here keeps state; every function may run on any
// thread at the same time as any other. The checks block on the file system
// and the CLI and display-name checks on child processes of up to
// kSubprocessTimeoutS each, so the service runs them on worker threads.
// Checks never throw.
//
// Where behaviour differs by platform (install locations, hints, Obsidian's
// registry) the Platform is a parameter, defaulting to the running one, so
// every branch can be exercised on any machine. The home folder and %APPDATA%
// are read from the environment at each call.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "workflows/check_result.h"
#include "workflows/knowledge_repo.h"

namespace nalto::op {

namespace fs = std::filesystem;

// Limit on each probe of `claude --version` and of `git config`.
inline constexpr int kSubprocessTimeoutS = 5;

inline constexpr const char* kDefaultDisplayName = "Unknown";
// The setup guide for the CLI: the setup-claude skill of the knowledge
// repository as its host publishes it.
inline constexpr const char* kSetupClaudeUrl = "https://github.com/morvane/quillstone/tree/main/skills/setup-claude";
inline constexpr const char* kObsidianUrl = "https://obsidian.md";

// Check names; the front-end shows them.
inline constexpr const char* kClaudeCheckName = "claude binary";
inline constexpr const char* kVaultCheckName = "nalto-vault";
inline constexpr const char* kDisplayNameCheckName = "display name";
inline constexpr const char* kObsidianCheckName = "Obsidian vault";

// ---------------------------------------------------------------------------
// Settings

// The operator's settings. Equal when every field is equal, which lets the
// save endpoint skip a save that changes nothing.
struct OnboardingConfig {
  fs::path claude_binary;    // the `claude` CLI to run
  fs::path vault_root;       // holds projects/ and workflows/
  std::string display_name;  // approver name written into events.md
  // Passed with --model on every CLI run; absent means the CLI's default.
  std::optional<std::string> model;
  // An explicit clone that ranks above the vault's conventional location.
  std::optional<fs::path> knowledge_repo;
  bool operator==(const OnboardingConfig&) const = default;
};

// DEFAULT_CONFIG_PATH: <home>/.config/workflow-operator/config.json, the home
// folder taken when called.
fs::path default_config_path();

// Writes the settings to `config_path` (default_config_path() when absent):
// the object above with two-space indentation, every non-ASCII character as
// a \uXXXX escape and a final line feed. Parent folders are created; the file
// is replaced whole and atomically. Keys of an earlier file that are not
// settings (git_user_email, anything unknown) are dropped. Returns the path
// written. File-system errors propagate.
fs::path write_config(const OnboardingConfig& config, const std::optional<fs::path>& config_path = std::nullopt);

// Reads the settings from `config_path` (default_config_path() when absent).
//
// Absent when the file does not exist: the operator is not configured.
// `display_name` is the first non-empty of the file's display_name, its
// git_user_email (files of earlier releases) and kDefaultDisplayName;
// model and knowledge_repo are taken when present and not empty (null, empty
// or absent mean unset). Paths come back in lexical normal form.
//
// Never throws. A file that cannot be read, is not JSON, is not an object,
// or lacks a non-empty text claude_binary or vault_root must not keep the
// operator from starting: it reads as absent (not configured), the problem
// is logged as a warning and, when `problem` is given, described there. An
// optional key of the wrong type is logged and treated as unset.
std::optional<OnboardingConfig> read_config(const std::optional<fs::path>& config_path = std::nullopt,
                                            std::string* problem = nullptr);

// ---------------------------------------------------------------------------
// The claude CLI

// Those of claude_candidate_paths that are regular files (links followed)
// executable by the user, in the same order.
std::vector<fs::path> discover_claude_candidates(Platform platform = current_platform());

// The check "claude binary". Without a saved path (absent or empty) it is
// discovery. A saved path must be an existing regular file, executable and
// answer the probe; when it fails, discovery runs and its success is
// returned instead (the check heals a path that an update of the CLI
// removed: the caller notices because the found path differs from the saved
// one); when discovery fails too, the saved path's failure is returned.
CheckResult check_claude_binary(const std::optional<fs::path>& override_path, Platform platform = current_platform());

// ---------------------------------------------------------------------------
// Vault, display name, Obsidian

// The check "nalto-vault": `vault` (absent or empty: not set) must be an
// existing folder with a `projects` subfolder (links followed). Nothing else
// is required: the vault is often shared through a file-syncing service and
// need not be a git clone.
CheckResult check_vault_root(const std::optional<fs::path>& vault);

// The check "display name": `git config --get user.name` (found on PATH) for
// at most kSubprocessTimeoutS; passes with its trimmed output.
CheckResult check_git_user_name();

// The check "Obsidian vault": whether Obsidian has registered `vault_root`
// or a folder above it, so that obsidian:// links to its files open.
// `obsidian_config_path` replaces the platform's registry location. Only the
// registry's `vaults` object and each vault's `path` are read. Paths are
// compared absolute with links resolved, component by component, so a
// sibling folder sharing a prefix does not count. Passes with the matching
// registered folder, resolved, as found value.
CheckResult check_obsidian_vault_registered(const std::optional<fs::path>& vault_root,
                                            const std::optional<fs::path>& obsidian_config_path = std::nullopt,
                                            Platform platform = current_platform());

namespace detail {

// The limit the probes run with: kSubprocessTimeoutS, or what a
// ScopedProbeTimeout has set meanwhile.
std::chrono::milliseconds probe_timeout();

// Sets the probes' limit for the life of the object, so that a test of a
// hanging tool need not wait out the real limit. Not for concurrent use.
class ScopedProbeTimeout {
 public:
  explicit ScopedProbeTimeout(std::chrono::milliseconds limit);
  ~ScopedProbeTimeout();
  ScopedProbeTimeout(const ScopedProbeTimeout&) = delete;
  ScopedProbeTimeout& operator=(const ScopedProbeTimeout&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// The outcome of one `claude --version` probe. On success `detail` is the
// found value "{binary} ({version})": the binary as given, then the trimmed
// standard output, or "unknown" when that is empty. On failure it is the
// error: "`claude --version` failed: {description}" when the program timed
// out or could not be started, "`claude --version` exited {status}:
// {trimmed stderr}" for any other exit status (minus the signal number when
// a signal ended it).
struct ClaudeProbe {
  bool ok = false;
  std::string detail;
  bool operator==(const ClaudeProbe&) const = default;
};

// Runs `binary --version` directly (no shell) for at most
// kSubprocessTimeoutS. A binary without a "/" is looked up on PATH.
ClaudeProbe verify_claude(const fs::path& binary);

// Every place installers put the CLI on `platform`, in probing order, before
// any existence test:
//   macOS:   ~/Library/Application Support/Claude/claude-code/*/claude.app/
//            Contents/MacOS/claude (the Claude Desktop app's per-version
//            CLI; names starting with "." are not matched), in descending
//            text order of the path; /opt/homebrew/bin/claude;
//            /usr/local/bin/claude; ~/.claude/local/claude
//   Windows: %APPDATA%/npm/claude.cmd (only when APPDATA is set and not
//            empty); ~/.claude/local/claude.exe
//   other:   ~/.local/bin/claude; /usr/local/bin/claude;
//            ~/.claude/local/claude
std::vector<fs::path> claude_candidate_paths(Platform platform = current_platform());

// The `claude` on PATH (if any) followed by discover_claude_candidates (a
// path may appear twice), probed in order; the first that answers is the
// result, found value "{binary} ({version})". Fails with "`claude` not found
// on PATH or in known install locations" when there is nothing to probe, and
// otherwise with the last path tried as found value and its probe's error.
CheckResult discover_working_claude(Platform platform = current_platform());

// Where Obsidian keeps its vault registry obsidian.json on `platform`:
//   macOS:   ~/Library/Application Support/obsidian/obsidian.json
//   Windows: %APPDATA%/obsidian/obsidian.json, or
//            ~/AppData/Roaming/obsidian/obsidian.json when APPDATA is unset
//            or empty
//   other:   ~/.config/obsidian/obsidian.json
fs::path default_obsidian_config_path(Platform platform = current_platform());

}  // namespace detail

}  // namespace nalto::op
