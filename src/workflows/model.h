// The workflow record that every subsystem exchanges, with its rules and its
// JSON (wire) form.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/datetime.h"
#include "core/json_util.h"
#include "core/validation.h"

namespace nalto {

inline constexpr int kSchemaVersion = 1;
inline const std::vector<std::string> kInputTypes = {"short_text", "long_text", "select", "file_upload"};
inline const std::vector<std::string> kCapabilityPacks = {"documents", "documents-with-web", "documents-with-code"};
// Folder-name rule used when saving and deleting, and for ids in request
// paths. Admits `_`, which the Workflow id rule does not.
inline constexpr const char* kSlugRe = "^[a-z][a-z0-9_-]*$";
inline constexpr const char* kWorkflowIdRe = "^[a-z][a-z0-9-]*$";
inline constexpr const char* kInputKeyRe = "^[a-z][a-z0-9_]*$";

struct OperatorInput {
  std::string id;  // runtime id oi::<stage file stem>::<key>, never stored
  std::string key;
  std::string label;
  std::string type;  // one of kInputTypes
  bool required = false;
  std::vector<std::string> options;  // kept on disk only for "select"
  bool operator==(const OperatorInput&) const = default;
};

struct Stage {
  std::string id;  // runtime id stg::<stage file stem>, never stored
  std::string name;
  std::string goal;
  std::string prompt;
  std::vector<OperatorInput> operator_inputs;
  std::vector<std::string> artifact_inputs;
  std::vector<std::string> artifact_outputs;
  bool gate = false;
  std::optional<std::string> capability_pack_override;
  bool operator==(const Stage&) const = default;
};

// `created` keeps the form it arrived in: a date or a date-time.
using Timestamp = std::variant<Date, DateTime>;

struct Workflow {
  std::string id;
  std::string name;
  std::string description;
  int64_t schema_version = kSchemaVersion;
  std::string capability_pack = "documents";
  Timestamp created = DateTime{};
  DateTime updated;
  std::vector<Stage> stages;
  bool operator==(const Workflow&) const = default;
};

struct WorkflowSummary {
  std::string id;
  std::string name;
  std::string description;
  int64_t stage_count = 0;
  DateTime updated;
  bool operator==(const WorkflowSummary&) const = default;
};

WorkflowSummary summarize(const Workflow& wf);

// Wire form: fields in declaration order, absent values null, dates
// YYYY-MM-DD, date-times ISO 8601 (see core/datetime.h).
Json to_json(const OperatorInput& in);
Json to_json(const Stage& stage);
Json to_json(const Workflow& wf);
Json to_json(const WorkflowSummary& s);

// Builds a record from a JSON object, applying every rule; throws
// RecordValidationError listing all faults (undeclared fields included).
Workflow workflow_from_json(const Json& j);

OperatorInput read_operator_input(FieldReader& r);

}  // namespace nalto
