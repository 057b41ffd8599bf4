// The builder's persisted configuration: which folder is the shared folder
// and, optionally, where the knowledge repository clone lies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.h"

namespace nalto::builder {

inline constexpr const char* kEnvVar = "WORKFLOW_BUILDER_SHARED_FOLDER";

struct BuilderConfig {
  std::filesystem::path shared_folder;
  std::optional<std::filesystem::path> knowledge_repo;
  bool operator==(const BuilderConfig&) const = default;
};

// No valid shared folder can be determined, or the file is not JSON.
class ConfigError : public Error {
  using Error::Error;
};

// <home>/.config/workflow-builder/config.json, home taken when called.
std::filesystem::path config_path();

// Resolves the effective settings: the file (when it is a regular file), then
// $WORKFLOW_BUILDER_SHARED_FOLDER over its shared_folder. A leading `~` is
// expanded in every path, also in hand-written file values. Throws
// ConfigError; a value of a JSON type that is not a path throws
// RecordValidationError.
BuilderConfig load_config();

// Writes the file in place: two-space JSON, \uXXXX escapes, final line feed,
// shared_folder first and knowledge_repo only when set, paths normalised.
void save_config(const BuilderConfig& config);

}  // namespace nalto::builder
