// The outcome of one setup check, shared by every setup check of both
// applications (shared folder, knowledge repository, claude binary, ...).
// Checks never throw: every outcome, failures included, is a CheckResult.
#pragma once

#include <optional>
#include <string>

#include "core/json_util.h"

namespace nalto {

struct CheckResult {
  std::string name;  // the check's name, e.g. "knowledge repo"
  bool ok = false;
  // The value the check settled on; may be present on a failure too (a
  // stale clone's path, or a suggestion the caller fills in).
  std::optional<std::string> resolved_value;
  std::optional<std::string> error;          // absent when ok
  std::optional<std::string> recovery_hint;  // absent when ok
  bool operator==(const CheckResult&) const = default;
};

// {"name", "ok", "resolved_value", "error", "recovery_hint"} in this order,
// absent values as null.
inline Json to_json(const CheckResult& c) {
  const auto opt = [](const std::optional<std::string>& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["name"] = c.name;
  j["ok"] = c.ok;
  j["resolved_value"] = opt(c.resolved_value);
  j["error"] = opt(c.error);
  j["recovery_hint"] = opt(c.recovery_hint);
  return j;
}

}  // namespace nalto
