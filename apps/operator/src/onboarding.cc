/*
 * Finds a claude CLI that runs, checks the vault folder, the git user name and Obsidian's
 * registry, and keeps the operator's settings in a JSON file. Checks report what they find as a
 * CheckResult built by passed or failed, with a hint for the user where there is one. Child
 * programs go through run_probe under one time limit, a process-wide atomic that
 * ScopedProbeTimeout changes for its lifetime. A saved claude path is tried before discovery,
 * which stops at the first candidate that answers `--version`. Settings written by write_config
 * come back through read_config, which yields nothing when the file is absent or unusable.
 */
#include "operator/src/onboarding.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "core/fs_util.h"
#include "core/log.h"
#include "core/text.h"
#include "runner/process.h"

namespace nalto::op {

namespace {

const log::Logger kLog("onboarding");

const std::string kSetupHint = std::string("See setup-claude: ") + kSetupClaudeUrl;

// Follows links. The error_code overload keeps a missing file or a refused folder from throwing;
// both read as "not a file".
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Asks for the real user of this process. A folder that may be searched passes too, which is why
// callers test is_file first.
bool is_executable_by_user(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

// Output of a child as text: invalid UTF-8 replaced (it ends up in JSON
// answers), line breaks as LF, surrounding white space removed.
std::string output_text(const std::string& raw) { return std::string(strip(normalize_newlines(to_valid_utf8(raw)))); }

CheckResult failed(const char* name, std::optional<std::string> value, std::string error,
                   std::optional<std::string> hint) {
  // `ok` keeps its default here; passed is the one that sets it. The value is what was examined,
  // or nothing when there was nothing to examine.
  CheckResult r;
  r.name = name;
  r.resolved_value = std::move(value);
  r.error = std::move(error);
  r.recovery_hint = std::move(hint);
  return r;
}

CheckResult passed(const char* name, std::string value) {
  CheckResult r;
  r.name = name;
  r.ok = true;
  r.resolved_value = std::move(value);
  return r;
}

// Held as a bare count of milliseconds so that threads can read and change it without a lock.
std::atomic<std::chrono::milliseconds::rep> g_probe_timeout_ms{kSubprocessTimeoutS * 1000};

// Runs a probe with the common time limit. Throws what run_process throws.
ProcessResult run_probe(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  // Read at each start, so a ScopedProbeTimeout applies to the probes begun while it lives, not to
  // those already running.
  options.timeout = detail::probe_timeout();
  return run_process(options);
}

// The macOS Claude Desktop bundles: the pattern
// claude-code/*/claude.app/Contents/MacOS/claude, where "*" does not match
// hidden names, in descending text order (which compares the version folder
// names as text, so "2.0.9" comes before "2.0.10").
std::vector<fs::path> desktop_app_bundles(const fs::path& home) {
  const fs::path base = home / "Library" / "Application Support" / "Claude" / "claude-code";
  std::vector<fs::path> found;
  std::error_code ec;
  // A base folder that cannot be opened gives an empty list. An error part way ends the loop and
  // keeps the bundles found so far.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (starts_with(it->path().filename().string(), ".")) continue;
    fs::path binary = it->path() / "claude.app" / "Contents" / "MacOS" / "claude";
    std::error_code st_ec;
    // symlink_status does not follow the last link, so a dangling `claude` link is listed as well;
    // discover_claude_candidates drops it later through is_file.
    if (fs::exists(fs::symlink_status(binary, st_ec))) found.push_back(std::move(binary));
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
  return found;
}

// Absolute with links resolved; the parts that do not exist are kept as
// written. Nothing when the file system refuses (a link loop, ...).
std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  return out;
}

// The names of a path, without empty and "." parts.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  // Normalizing first makes different spellings equal: "/v/./notes/" and "/v/x/../notes" both give
  // "/", "v", "notes". The trailing separator shows up as an empty part, which is skipped.
  for (const auto& part : p.lexically_normal()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Whether `ancestor` is `p` or a folder above it, comparing whole names.
bool is_same_or_ancestor(const fs::path& ancestor, const fs::path& p) {
  const auto a = components(ancestor);
  const auto b = components(p);
  // The size test has to come first, as std::equal reads as many names from `b` as `a` has.
  // Comparing names rather than text keeps "/v/no" from passing as a folder above "/v/notes".
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The registered vault folders of an Obsidian registry: each member of its
// `vaults` object that is an object with a non-empty text `path`.
std::vector<std::string> registered_vaults(const Json& registry) {
  std::vector<std::string> out;
  // A registry of another shape gives an empty list, which the check then reports as a vault that
  // is not registered.
  if (!registry.is_object()) return out;
  auto vaults = registry.find("vaults");
  if (vaults == registry.end() || !vaults->is_object()) return out;
  for (const auto& [id, vault] : vaults->items()) {
    if (!vault.is_object()) continue;
    auto path = vault.find("path");
    if (path != vault.end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
      out.push_back(path->get<std::string>());
    }
  }
  return out;
}

// An optional text setting: a non-empty string, or nothing. A value of
// another type than string or null is logged and treated as unset.
std::optional<std::string> optional_text(const Json& settings, const char* key, const fs::path& file) {
  // `settings` must be an object; read_config makes sure of that before it calls this.
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    kLog.warning("Ignoring %s in %s: expected a string, got %s", key, file.c_str(), it->type_name());
    return std::nullopt;
  }
  const auto& s = it->get_ref<const std::string&>();
  // An empty string is unset without a log line, so the caller's next default applies.
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::chrono::milliseconds detail::probe_timeout() { return std::chrono::milliseconds(g_probe_timeout_ms.load()); }

// The old limit is saved by the initializer, before the body stores the new one. The change
// reaches probes on other threads too.
detail::ScopedProbeTimeout::ScopedProbeTimeout(std::chrono::milliseconds limit) : previous_(detail::probe_timeout()) {
  g_probe_timeout_ms = limit.count();
}

// Puts back the limit found at construction, so scopes must end in reverse order. With 5000 ms in
// force and an inner scope of 100 ms, leaving the inner one gives 5000 again.
detail::ScopedProbeTimeout::~ScopedProbeTimeout() { g_probe_timeout_ms = previous_.count(); }

// ---------------------------------------------------------------------------
// Settings

fs::path default_config_path() { return home_dir() / ".config" / "workflow-operator" / "config.json"; }

namespace {

// The settings file's object: claude_binary, vault_root, display_name
// always; model and knowledge_repo only when set. Paths are written in
// lexical normal form (no repeated separators, "." parts or trailing
// separator), as they will be compared and shown.
Json config_to_json(const OnboardingConfig& config) {
  Json j = Json::object();
  j["claude_binary"] = normalize_path(config.claude_binary).string();
  j["vault_root"] = normalize_path(config.vault_root).string();
  j["display_name"] = config.display_name;
  // An unset option leaves no key behind, which optional_text reads back as unset.
  if (config.model) j["model"] = *config.model;
  if (config.knowledge_repo) j["knowledge_repo"] = normalize_path(*config.knowledge_repo).string();
  return j;
}

}  // namespace

fs::path write_config(const OnboardingConfig& config, const std::optional<fs::path>& config_path) {
  const fs::path path = config_path ? *config_path : default_config_path();
  const std::string text = indented_json(config_to_json(config)) + "\n";
  // A settings file kept elsewhere and linked here (dotfile managers do
  // this) is replaced at its target, so the link survives the rename.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    // canonical fails for a link whose target is missing; `target` then stays the path of the link
    // itself.
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = resolved;
  }
  // A bare file name has an empty parent path, and there is no folder to create for it.
  if (!target.parent_path().empty()) fs::create_directories(target.parent_path());
  atomic_write(target, text);
  // The caller gets the path it asked for, not the link's target.
  return path;
}

// Nothing is returned both for a missing file and for an unusable one. `problem` tells them apart:
// it is filled in by a rejection and left untouched when there is no file, so it should be empty
// before the call.
std::optional<OnboardingConfig> read_config(const std::optional<fs::path>& config_path, std::string* problem) {
  const fs::path path = config_path ? *config_path : default_config_path();
  const auto reject = [&](const std::string& why) -> std::optional<OnboardingConfig> {
    kLog.warning("Ignoring the settings file %s (%s); the operator starts as not configured", path.c_str(),
                 why.c_str());
    if (problem) *problem = path.string() + ": " + why;
    return std::nullopt;
  };

  std::error_code ec;
  const bool there = fs::exists(path, ec);
  // A missing file makes exists return false without setting `ec`. An error here means that the
  // question itself failed, for instance because a folder above may not be searched.
  if (ec) return reject("cannot be read: " + ec.message());
  if (!there) return std::nullopt;

  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    return reject(std::string("cannot be read: ") + e.what());
  }
  std::string parse_error;
  auto settings = parse_json(text, &parse_error);
  if (!settings) return reject("not valid JSON: " + parse_error);
  if (!settings->is_object()) return reject(std::string("not a JSON object but ") + settings->type_name());
  // These two settings are required and reject the whole file. The others go through
  // optional_text, so a "model" of 5 is logged and dropped while the rest still loads.
  for (const char* key : {"claude_binary", "vault_root"}) {
    auto it = settings->find(key);
    if (it == settings->end() || !it->is_string())
      return reject(std::string("`") + key + "` is missing or not a string");
  }

  OnboardingConfig config;
  config.claude_binary = normalize_path((*settings)["claude_binary"].get<std::string>());
  config.vault_root = normalize_path((*settings)["vault_root"].get<std::string>());
  // The order is display_name, then git_user_email, then the default. The arguments of value_or
  // are evaluated first, so git_user_email is looked up, and a wrong type in it logged, even when
  // display_name is set.
  config.display_name = optional_text(*settings, "display_name", path)
                            .value_or(optional_text(*settings, "git_user_email", path).value_or(kDefaultDisplayName));
  config.model = optional_text(*settings, "model", path);
  if (auto repo = optional_text(*settings, "knowledge_repo", path)) config.knowledge_repo = normalize_path(*repo);
  return config;
}

// ---------------------------------------------------------------------------
// The claude CLI

detail::ClaudeProbe detail::verify_claude(const fs::path& binary) {
  ProcessResult result;
  try {
    result = run_probe({binary.string(), "--version"});
  } catch (const std::exception& e) {
    // A time-out or a program that cannot be started (ProcessTimeoutError,
    // ProcessStartError); anything else is reported alike, as a check never
    // throws.
    return {false, std::string("`claude --version` failed: ") + e.what()};
  }
  if (result.exit_status != 0) {
    return {false,
            "`claude --version` exited " + std::to_string(result.exit_status) + ": " + output_text(result.stderr_text)};
  }
  std::string version = output_text(result.stdout_text);
  // Exit status 0 is enough to pass. A CLI that prints nothing is shown as "/usr/local/bin/claude
  // (unknown)".
  if (version.empty()) version = "unknown";
  return {true, binary.string() + " (" + version + ")"};
}

// The order is the order of preference, since discover_working_claude takes the first one that
// runs. Apart from the desktop bundles, the paths are listed without looking whether they exist.
std::vector<fs::path> detail::claude_candidate_paths(Platform platform) {
  const fs::path home = home_dir();
  std::vector<fs::path> out;
  switch (platform) {
    case Platform::kMacos:
      out = desktop_app_bundles(home);
      out.emplace_back("/opt/homebrew/bin/claude");
      out.emplace_back("/usr/local/bin/claude");
      out.push_back(home / ".claude" / "local" / "claude");
      break;
    case Platform::kWindows:
      // Without APPDATA the npm candidate is left out; no other folder is tried in its place.
      if (auto appdata = env_nonempty("APPDATA")) out.push_back(fs::path(*appdata) / "npm" / "claude.cmd");
      out.push_back(home / ".claude" / "local" / "claude.exe");
      break;
    case Platform::kLinux:
      out.push_back(home / ".local" / "bin" / "claude");
      out.emplace_back("/usr/local/bin/claude");
      out.push_back(home / ".claude" / "local" / "claude");
      break;
  }
  return out;
}

std::vector<fs::path> discover_claude_candidates(Platform platform) {
  std::vector<fs::path> out;
  // The returned vector lives until the loop ends, so its paths can be moved out.
  for (auto& p : detail::claude_candidate_paths(platform)) {
    if (is_file(p) && is_executable_by_user(p)) out.push_back(std::move(p));
  }
  return out;
}

CheckResult detail::discover_working_claude(Platform platform) {
  std::vector<fs::path> candidates;
  // The CLI on PATH goes ahead of the known locations. If it is also one of those, it is in the
  // list twice and, when it fails, is probed twice. Every failing candidate can take up to the
  // full time limit.
  if (auto on_path = find_executable("claude")) candidates.push_back(*on_path);
  for (auto& p : discover_claude_candidates(platform)) candidates.push_back(std::move(p));
  if (candidates.empty()) {
    return failed(kClaudeCheckName, std::nullopt, "`claude` not found on PATH or in known install locations",
                  std::string("Install via the setup-claude skill: ") + kSetupClaudeUrl);
  }
  detail::ClaudeProbe last;
  for (const auto& binary : candidates) {
    last = detail::verify_claude(binary);
    if (last.ok) return passed(kClaudeCheckName, last.detail);
  }
  // The list is not empty here, so the loop ran at least once, and `last` describes the same
  // binary as candidates.back().
  return failed(kClaudeCheckName, candidates.back().string(), last.detail, kSetupHint);
}

CheckResult check_claude_binary(const std::optional<fs::path>& override_path, Platform platform) {
  if (!override_path || override_path->empty()) return detail::discover_working_claude(platform);

  const fs::path& path = *override_path;
  const std::string shown = path.string();
  CheckResult saved;
  // The tests run from cheap to costly, and each needs the one before: the file is there, it may
  // be executed, it answers `--version`. The error thus names the first cause.
  if (!is_file(path)) {
    saved = failed(kClaudeCheckName, shown, shown + " does not exist",
                   "Pick a path to a real `claude` binary, or " + kSetupHint);
  } else if (!is_executable_by_user(path)) {
    saved =
        failed(kClaudeCheckName, shown, shown + " is not executable",
               platform == Platform::kWindows ? "Pick a different `claude` path, or reinstall it (" + kSetupHint + ")"
                                             : "Run `chmod +x " + shown + "`, or " + kSetupHint);
  } else if (detail::ClaudeProbe probe = detail::verify_claude(path); !probe.ok) {
    saved = failed(kClaudeCheckName, shown, probe.detail, kSetupHint);
  } else {
    return passed(kClaudeCheckName, probe.detail);
  }

  // The saved path is broken, typically because an update of the CLI removed
  // its version folder: a working CLI elsewhere heals it.
  CheckResult discovered = detail::discover_working_claude(platform);
  // When discovery fails too, the result about the saved path is returned, as that is the path the
  // user chose. When it succeeds, the result shows the path found; the settings file is not
  // changed here.
  return discovered.ok ? discovered : saved;
}

// ---------------------------------------------------------------------------
// Vault, display name, Obsidian

CheckResult check_vault_root(const std::optional<fs::path>& vault) {
  if (!vault || vault->empty()) {
    return failed(kVaultCheckName, std::nullopt, "Vault path not set",
                  "Pick your local nalto-vault folder in the wizard.");
  }
  const std::string shown = vault->string();
  const std::string hint =
      "Make sure " + shown + " is your local nalto-vault folder (containing a `projects/` subfolder).";
  if (!is_folder(*vault)) return failed(kVaultCheckName, shown, shown + " does not exist", hint);
  // A folder without `projects/` fails, so picking the parent of the vault by mistake is noticed
  // here.
  if (!is_folder(*vault / "projects")) {
    return failed(kVaultCheckName, shown, (*vault / "projects").string() + "/ is missing", hint);
  }
  return passed(kVaultCheckName, shown);
}

CheckResult check_git_user_name() {
  const std::string hint = "Configure: `git config --global user.name 'Your Name'`";
  ProcessResult result;
  try {
    result = run_probe({"git", "config", "--get", "user.name"});
  } catch (const std::exception& e) {
    // Reached when git cannot be started or runs out of time; the exception's text becomes the
    // error.
    return failed(kDisplayNameCheckName, std::nullopt, e.what(), hint);
  }
  std::string name = output_text(result.stdout_text);
  // git exits non-zero when the key is not set, while a name set to blanks exits 0 with output
  // that is empty once stripped. Both count as not configured.
  if (result.exit_status != 0 || name.empty()) {
    return failed(kDisplayNameCheckName, std::nullopt, "user.name not configured", hint);
  }
  return passed(kDisplayNameCheckName, std::move(name));
}

fs::path detail::default_obsidian_config_path(Platform platform) {
  const fs::path home = home_dir();
  switch (platform) {
    case Platform::kMacos:
      return home / "Library" / "Application Support" / "obsidian" / "obsidian.json";
    case Platform::kWindows: {
      auto appdata = env_nonempty("APPDATA");
      // Without APPDATA the usual folder below the home folder stands in, unlike in
      // claude_candidate_paths, because this function has to return a path.
      const fs::path roaming = appdata ? fs::path(*appdata) : home / "AppData" / "Roaming";
      return roaming / "obsidian" / "obsidian.json";
    }
    case Platform::kLinux:
      break;
  }
  return home / ".config" / "obsidian" / "obsidian.json";
}

CheckResult check_obsidian_vault_registered(const std::optional<fs::path>& vault_root,
                                            const std::optional<fs::path>& obsidian_config_path, Platform platform) {
  if (!vault_root || vault_root->empty()) {
    // There is no hint, as the vault root has to be set before Obsidian can be checked.
    return failed(kObsidianCheckName, std::nullopt, "Vault root not configured yet", std::nullopt);
  }
  const fs::path registry_path =
      obsidian_config_path ? *obsidian_config_path : detail::default_obsidian_config_path(platform);
  const std::string install_hint =
      std::string("Install Obsidian (") + kObsidianUrl + ") and open the vault folder once so it gets registered.";

  std::error_code ec;
  // An error while looking counts as not found, since exists returns false then.
  if (!fs::exists(registry_path, ec)) {
    return failed(kObsidianCheckName, std::nullopt, "Obsidian config not found at " + registry_path.string(),
                  install_hint);
  }
  std::string text;
  try {
    text = read_file(registry_path);
  } catch (const std::exception& e) {
    return failed(kObsidianCheckName, std::nullopt, std::string("Couldn't parse obsidian.json (") + e.what() + ")",
                  install_hint);
  }
  std::string parse_error;
  auto registry = parse_json(text, &parse_error);
  if (!registry) {
    return failed(kObsidianCheckName, std::nullopt, "Couldn't parse obsidian.json (" + parse_error + ")",
                  install_hint);
  }

  // Both sides are resolved before they are compared, so a vault reached through a link matches
  // its real folder: with /home/v linking to /data/v and /data/v registered, both become /data/v.
  // When resolving fails, the normalized absolute path is used.
  const fs::path vault = resolve(*vault_root).value_or(fs::absolute(*vault_root, ec).lexically_normal());
  for (const auto& registered : registered_vaults(*registry)) {
    const fs::path folder = resolve(registered).value_or(fs::path(registered));
    // A registered folder above the vault counts as well: /data covers a vault at /data/v, but
    // /data/v/projects does not. The value shown is the registered folder, not the vault root.
    if (is_same_or_ancestor(folder, vault)) return passed(kObsidianCheckName, folder.string());
  }
  const std::string shown = vault_root->string();
  return failed(kObsidianCheckName, std::nullopt, shown + " isn't registered with Obsidian",
                "Open Obsidian \u2192 vault picker \u2192 'Open folder as vault' \u2192 pick " + shown);
}

}  // namespace nalto::op
