/*
 * Turns the settings file and the environment into one BuilderConfig and writes such a config
 * back. load_config overlays the environment value on the parsed JSON before it checks and types
 * the fields. save_config builds a fresh object from the struct alone, so other keys in an
 * existing file are not carried over. Nothing is cached, so a load sees the latest save.
 */
#include "builder/src/config.h"

#include "core/fs_util.h"
#include "core/json_util.h"
#include "core/validation.h"
#include "core/yaml.h"

namespace nalto::builder {

std::filesystem::path config_path() { return home_dir() / ".config" / "workflow-builder" / "config.json"; }

BuilderConfig load_config() {
  const auto path = config_path();
  Json settings = Json::object();
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    std::string error;
    auto parsed = parse_json(read_file(path), &error);
    if (!parsed) throw ConfigError("Could not parse " + path.string() + ": " + error);
    // Valid JSON that is not an object, such as `[]`, counts as no settings instead of a parse
    // error.
    if (parsed->is_object()) settings = *parsed;
  }
  // Applied before the check below, so the variable is enough without a file. knowledge_repo still
  // comes from the file.
  if (auto folder = env_nonempty(kEnvVar)) settings["shared_folder"] = expand_user(*folder).string();
  if (!settings.contains("shared_folder") || !json_truthy(settings["shared_folder"])) {
    throw ConfigError("No shared folder configured. Run the setup wizard, set $WORKFLOW_BUILDER_SHARED_FOLDER, or write " +
                      path.string() + ".");
  }
  FieldReader r(settings);
  auto shared = r.str("shared_folder");
  auto repo = r.str_opt("knowledge_repo");
  r.finish();
  BuilderConfig cfg;
  cfg.shared_folder = expand_user(shared);
  if (repo) cfg.knowledge_repo = expand_user(*repo);
  return cfg;
}

void save_config(const BuilderConfig& config) {
  const auto path = config_path();
  fs::create_directories(path.parent_path());
  Json j = Json::object();
  j["shared_folder"] = normalize_path(config.shared_folder).string();
  if (config.knowledge_repo) j["knowledge_repo"] = normalize_path(*config.knowledge_repo).string();
  // Replaced whole and synced: a power cut leaves the old settings or the
  // new ones, never an empty file.
  atomic_write(path, indented_json(j) + "\n");
}

}  // namespace nalto::builder
