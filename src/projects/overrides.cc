#include "projects/overrides.h"

#include <algorithm>

#include "core/beneath.h"
#include "core/frontmatter.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/text.h"
#include "core/validation.h"

namespace nalto {

namespace {

const log::Logger kLog("overrides");

using yaml::Value;

constexpr std::string_view kVersionKey = "override_version";
constexpr std::string_view kStagesKey = "stages";

bool is_reserved(const Value& key) {
  return key.is_str() && (key.as_str() == kVersionKey || key.as_str() == kStagesKey);
}

fs::path overlay_path(const fs::path& project_dir) { return project_dir / kOverrideFilename; }

// The overlay inside its project folder (a link out of it throws
// OutsideRootError; a pipe is not waited on and reads as missing).
FrontMatterDoc read_overlay(const fs::path& path) {
  const std::optional<std::string> text = read_file_beneath(path.parent_path(), path);
  if (!text) throw NotFoundError(path.string());
  return split_front_matter(*text);
}

// A value shown between quotes in a message; an absent one is `None`.
std::string shown(const Value* v) { return v ? yaml::value_literal(*v) : "None"; }

OverrideVersionMismatchError mismatch(const fs::path& path, const Value* found, std::string_view pinned) {
  return OverrideVersionMismatchError(path.string() + ": override_version=" + shown(found) +
                                      " != pinned_version=" + quote_literal(pinned));
}

// The file as the system writes it: front matter only, unless a person put a
// body under it, which is kept rather than lost.
void write_overlay(const fs::path& path, const Value& meta, const std::string& body) {
  atomic_write_beneath(path.parent_path(), path, write_front_matter(meta, body));
}

// Whether the overlay is there (through a link inside the project folder;
// one leading out throws OutsideRootError).
bool overlay_exists(const fs::path& project_dir, const fs::path& path) {
  return stat_beneath(project_dir, path).has_value();
}

void warn_key(const Value& key, const std::string& stage_id) {
  kLog.warning("Ignoring unknown / mistyped override key %s on %s", yaml::value_literal(key).c_str(), stage_id.c_str());
}

std::vector<std::string> texts_of(const yaml::Seq& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(yaml::display_text(item));
  return out;
}

// A key of an operator-input entry: absent or left blank gives the default.
std::string entry_text(const Value& entry, std::string_view key, const std::string& fallback) {
  const Value* v = entry.find(key);
  return v && !v->is_null() ? yaml::display_text(*v) : fallback;
}

OperatorInput operator_input_from(const Value& entry) {
  if (!entry.is_map()) {
    throw ValidationError("operator_inputs entry must be a dict, got " + yaml::type_name(entry));
  }
  const Value* key_v = entry.find("key");
  if (!key_v) throw MissingEntryError("operator_inputs entry is missing 'key'");
  const std::string key = yaml::display_text(*key_v);

  Json j = Json::object();
  j["id"] = entry_text(entry, "id", key);
  j["key"] = key;
  j["label"] = entry_text(entry, "label", key);
  j["type"] = entry_text(entry, "type", "short_text");
  const Value* required = entry.find("required");
  j["required"] = required ? yaml::truthy(*required) : false;
  Json options = Json::array();
  if (const Value* o = entry.find("options"); o && yaml::truthy(*o)) {
    // Anything but a list would be taken apart character by character or
    // key by key; refuse it like any other malformed entry.
    if (!o->is_seq()) {
      throw ValidationError("operator_inputs entry options must be a list, got " + yaml::type_name(*o));
    }
    for (const auto& s : texts_of(o->as_seq())) options.push_back(s);
  }
  j["options"] = std::move(options);

  // The operator-input rules of the workflow record (key pattern, type).
  FieldReader r(j);
  OperatorInput in = read_operator_input(r);
  r.finish();
  return in;
}

Stage patch_stage(const Stage& stage, const Value& patch) {
  Stage out = stage;
  for (const auto& [k, v] : patch.as_map()) {
    const std::string key = k.is_str() ? k.as_str() : std::string();
    if (key == "prompt" || key == "goal" || key == "name") {
      if (!v.is_str()) {
        warn_key(k, stage.id);
        continue;
      }
      (key == "prompt" ? out.prompt : key == "goal" ? out.goal : out.name) = v.as_str();
    } else if (key == "artifact_inputs" || key == "artifact_outputs") {
      if (!v.is_seq()) {
        warn_key(k, stage.id);
        continue;
      }
      (key == "artifact_inputs" ? out.artifact_inputs : out.artifact_outputs) = texts_of(v.as_seq());
    } else if (key == "gate") {
      if (!v.is_bool()) {
        warn_key(k, stage.id);
        continue;
      }
      out.gate = v.as_bool();
    } else if (key == "capability_pack_override") {
      if (v.is_null()) {
        out.capability_pack_override.reset();
      } else {
        out.capability_pack_override = yaml::display_text(v);
      }
    } else if (key == "operator_inputs") {
      if (!v.is_seq()) {
        warn_key(k, stage.id);
        continue;
      }
      std::vector<OperatorInput> inputs;
      for (const auto& entry : v.as_seq()) inputs.push_back(operator_input_from(entry));
      out.operator_inputs = std::move(inputs);
    } else {
      warn_key(k, stage.id);
    }
  }
  return out;
}

// Workflow-level fields are laid over without the folder reader's checks,
// so only values that the record could hold are taken: text for `name` and
// `description`, a known pack for `capability_pack`.
void apply_workflow_field(Workflow& wf, const Value& key, const Value& value) {
  if (!key.is_str()) return;
  const std::string& k = key.as_str();
  if (k != "name" && k != "description" && k != "capability_pack") return;
  const bool ok =
      value.is_str() && (k != "capability_pack" || std::find(kCapabilityPacks.begin(), kCapabilityPacks.end(),
                                                             value.as_str()) != kCapabilityPacks.end());
  if (!ok) {
    kLog.warning("Ignoring mistyped workflow-level override %s in workflow %s", quote_literal(k).c_str(),
                   wf.id.c_str());
    return;
  }
  (k == "name" ? wf.name : k == "description" ? wf.description : wf.capability_pack) = value.as_str();
}

}  // namespace

const Value* Overrides::stage_patch(std::string_view stage_id) const {
  for (const auto& [id, patch] : stages) {
    if (id == stage_id) return &patch;
  }
  return nullptr;
}

std::optional<Overrides> load_overrides(const fs::path& project_dir, std::string_view pinned_version) {
  const fs::path path = overlay_path(project_dir);
  // Most projects have no overlay: the attempt to read it is the test.
  const std::optional<std::string> text = read_file_beneath(project_dir, path);
  if (!text) return std::nullopt;
  const FrontMatterDoc doc = split_front_matter(*text);
  const Value& meta = doc.meta;

  const Value* version = meta.find(kVersionKey);
  if (!version || !version->is_str()) throw ValidationError(path.string() + ": missing `override_version`");
  if (version->as_str() != pinned_version) throw mismatch(path, version, pinned_version);

  Overrides ov;
  ov.override_version = version->as_str();
  if (const Value* stages = meta.find(kStagesKey); stages && stages->is_map()) {
    for (const auto& [id_v, patch] : stages->as_map()) {
      if (!patch.is_map()) continue;
      std::string id = yaml::display_text(id_v);
      // Two keys with one text form (`1` and `'1'`): the later value wins.
      auto it = std::find_if(ov.stages.begin(), ov.stages.end(), [&](const auto& e) { return e.first == id; });
      if (it != ov.stages.end()) {
        it->second = patch;
      } else {
        ov.stages.emplace_back(std::move(id), patch);
      }
    }
  }
  for (const auto& [k, v] : meta.as_map()) {
    if (!is_reserved(k)) ov.workflow_fields.emplace_back(k, v);
  }
  return ov;
}

Workflow apply(const Workflow& workflow, const Overrides& overrides) {
  if (overrides.stages.empty() && overrides.workflow_fields.empty()) return workflow;

  for (const auto& [id, patch] : overrides.stages) {
    const bool known =
        std::any_of(workflow.stages.begin(), workflow.stages.end(), [&id = id](const Stage& s) { return s.id == id; });
    if (!known) {
      // The entry stays in the file: it takes effect again on a version
      // that has the stage.
      kLog.warning("Overlay references unknown stage %s in workflow %s \u2014 ignored", id.c_str(),
                     workflow.id.c_str());
    }
  }

  Workflow out = workflow;
  for (Stage& stage : out.stages) {
    if (const Value* patch = overrides.stage_patch(stage.id)) stage = patch_stage(stage, *patch);
  }
  for (const auto& [k, v] : overrides.workflow_fields) apply_workflow_field(out, k, v);
  return out;
}

void save_override(const fs::path& project_dir, std::string_view pinned_version, std::string_view stage_id,
                   const Value& patch) {
  const fs::path path = overlay_path(project_dir);
  Value meta = yaml::Map{};
  std::string body;
  Value stages = yaml::Map{};
  if (overlay_exists(project_dir, path)) {
    FrontMatterDoc doc = read_overlay(path);
    const Value* version = doc.meta.find(kVersionKey);
    if (!version || !version->is_str() || version->as_str() != pinned_version) {
      throw mismatch(path, version, pinned_version);
    }
    if (const Value* s = doc.meta.find(kStagesKey); s && s->is_map()) stages = *s;
    meta = std::move(doc.meta);
    body = std::move(doc.body);
  }
  stages.set(stage_id, patch);
  meta.set(kVersionKey, Value(pinned_version));
  meta.set(kStagesKey, std::move(stages));
  write_overlay(path, meta, body);
}

void clear_override(const fs::path& project_dir, std::string_view stage_id) {
  const fs::path path = overlay_path(project_dir);
  if (!overlay_exists(project_dir, path)) return;
  FrontMatterDoc doc = read_overlay(path);
  Value stages = yaml::Map{};
  if (const Value* s = doc.meta.find(kStagesKey); s && !s->is_null()) {
    if (!s->is_map()) return;
    stages = *s;
  }
  stages.erase(stage_id);
  const bool stages_left = !stages.as_map().empty();
  const bool others_left = std::any_of(doc.meta.as_map().begin(), doc.meta.as_map().end(),
                                       [](const auto& e) { return !is_reserved(e.first); });
  if (!stages_left && !others_left && doc.body.empty()) {
    remove_beneath(project_dir, path);
    return;
  }
  doc.meta.set(kStagesKey, std::move(stages));
  write_overlay(path, doc.meta, doc.body);
}

}  // namespace nalto
