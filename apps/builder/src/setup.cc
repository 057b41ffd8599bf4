/*
 * Reports how far the builder is set up and saves what the user enters. Reading goes through
 * read_saved instead of load_config, because load_config throws when no shared folder is
 * configured, which is the very state setup has to describe. setup_status checks the shared folder
 * first and feeds the result into the repository check. Saving goes through save_config and then
 * answers with a freshly computed status, so both endpoints return the same shape.
 */
#include "builder/src/setup.h"

#include "builder/src/config.h"
#include "core/fs_util.h"
#include "core/text.h"
#include "workflows/knowledge_repo.h"

namespace nalto::builder {

namespace {

// "The text of a value": a JSON string as it stands, anything else in its
// JSON spelling.
std::string json_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A saved path setting: present and not empty, as text, `~` expanded.
std::optional<fs::path> saved_path(const Json& saved, const char* key) {
  // A key that is present but null or empty is treated like a missing one, so callers need to test
  // only the optional.
  if (!saved.contains(key) || !json_truthy(saved[key])) return std::nullopt;
  return expand_user(json_text(saved[key]));
}

}  // namespace

// Stops at the first failure. Without a path there is no resolved_value; a path that is not a
// folder is reported together with its error; ok is set only at the end. The folder test follows
// symbolic links.
CheckResult check_shared_folder(const std::optional<fs::path>& path) {
  CheckResult r;
  r.name = "shared folder";
  if (!path) {
    r.error = "Shared folder not set";
    r.recovery_hint =
        "Enter the folder your team shares workflows through (your nalto-vault clone). Workflows land in "
        "<folder>/workflows/.";
    return r;
  }
  r.resolved_value = path->string();
  std::error_code ec;
  if (!fs::is_directory(*path, ec)) {
    r.error = path->string() + " does not exist";
    r.recovery_hint =
        "Point this at an existing folder. The builder creates the workflows/ subfolder itself on first save.";
    return r;
  }
  r.ok = true;
  return r;
}

namespace {

// The configuration file's JSON object, or an empty one.
Json read_saved() {
  const auto path = config_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Json::object();
  std::string text;
  // The file can disappear or be unreadable even after the test above, and the status must still
  // be answered.
  try {
    text = read_file(path);
  } catch (const std::exception&) {
    return Json::object();
  }
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

}  // namespace

Json setup_status() {
  const Json saved = read_saved();
  const auto env = env_nonempty(kEnvVar);
  std::optional<fs::path> shared;
  // The same precedence as in load_config: a non-empty variable wins over the file.
  if (env) {
    shared = expand_user(*env);
  } else {
    shared = saved_path(saved, "shared_folder");
  }
  const auto repo_setting = saved_path(saved, "knowledge_repo");
  CheckResult shared_check = check_shared_folder(shared);
  // The shared folder is handed on only after passing its own check; otherwise the repository
  // check gets just the saved setting.
  CheckResult repo_check =
      check_knowledge_repo(shared_check.ok ? shared : std::nullopt, repo_setting, current_platform());
  // A discovered clone is only a suggestion: it fills resolved_value when nothing was saved and
  // the check named no path, and ok stays false.
  if (!repo_setting && !repo_check.ok && !repo_check.resolved_value) {
    auto candidates = discover_knowledge_repo_candidates();
    if (!candidates.empty()) repo_check.resolved_value = candidates.front().string();
  }
  Json out = Json::object();
  out["configured"] = shared_check.ok;
  out["shared_folder_env"] = env.has_value();
  // The saved values are shown as written, without `~` expansion or the environment's value:
  // `~/vault` stays so here while the check shows the expanded path. A file holding `{}` also
  // gives null.
  if (saved.empty()) {
    out["saved"] = nullptr;
  } else {
    Json s = Json::object();
    s["shared_folder"] = saved.contains("shared_folder") ? saved["shared_folder"] : Json(nullptr);
    s["knowledge_repo"] = saved.contains("knowledge_repo") ? saved["knowledge_repo"] : Json(nullptr);
    out["saved"] = s;
  }
  Json checks = Json::object();
  checks["shared_folder"] = to_json(shared_check);
  checks["knowledge_repo"] = to_json(repo_check);
  out["checks"] = checks;
  return out;
}

void save_setup(const std::string& shared_folder, const std::optional<std::string>& knowledge_repo) {
  BuilderConfig cfg;
  cfg.shared_folder = expand_user(shared_folder);
  if (knowledge_repo) cfg.knowledge_repo = expand_user(*knowledge_repo);
  save_config(cfg);
}

http::Response setup_status_endpoint(http::Request&) { return http::Response::json(setup_status()); }

http::Response setup_save_endpoint(http::Request& req) {
  const Json& body = req.json();
  http::validate_body(body, [](const Json& b) { FieldReader(b).finish(); });
  // A missing or falsy value becomes the empty string, and a number such as 12 becomes the text
  // "12". Stripping comes last, so a shared_folder of blanks is refused below as not given.
  auto text_of = [&](const char* key) -> std::string {
    if (!body.contains(key) || !json_truthy(body[key])) return "";
    return std::string(strip(json_text(body[key])));
  };
  const std::string shared = text_of("shared_folder");
  const std::string repo = text_of("knowledge_repo");
  if (shared.empty()) throw http::HttpError(400, "shared_folder is required");
  // Both settings are replaced together: a body without knowledge_repo drops the saved one. A
  // folder that does not exist is still saved, and the returned checks report it.
  save_setup(shared, repo.empty() ? std::nullopt : std::optional<std::string>(repo));
  return http::Response::json(setup_status());
}

}  // namespace nalto::builder
