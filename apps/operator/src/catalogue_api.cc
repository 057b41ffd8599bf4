// The workflow catalogue, version, override and upgrade endpoints. None of
// them takes the per-project lock or migrates a legacy project: they read
// and write whole files through the workflow and project libraries, which
// keep no state between calls.
#include "operator/src/catalogue_api.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/errors.h"
#include "core/frontmatter.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/validation.h"
#include "operator/src/api.h"
#include "projects/overrides.h"
#include "projects/project_store.h"
#include "projects/workflow_refs.h"
#include "shared/version_endpoints.h"
#include "workflows/playbooks.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto::op {

namespace {

// A JSON value as YAML data: objects become mappings with text keys in their
// order, integers that fit 64 bits stay integers (larger ones become
// floats), everything else keeps its kind.
yaml::Value yaml_of_json(const Json& value);

using http::Body;
using http::HttpError;
using http::Request;
using http::Response;

const log::Logger kLog("catalogue_api");

constexpr const char* kNoWorkflowRef = "Project has no workflow_ref";
constexpr const char* kOverridesNeedPin = "Overrides require a version pin (run migration first if legacy)";
constexpr const char* kUpgradeNeedsPin = "Only version-pinned projects can be upgraded";
constexpr const char* kNoKnowledgeRepo = "knowledge_repo not configured (re-check onboarding)";

fs::path workflows_root(const OnboardingConfig& config) { return config.vault_root / "workflows"; }

[[noreturn]] void no_workflow(const std::string& workflow_id) {
  throw HttpError(404, "No workflow at " + quote_literal(workflow_id));
}

// Whether `workflow_id` can name a workflow folder: names_workflow_folder,
// and no longer than a file name can be.
bool names_folder(const std::string& workflow_id) {
  return workflow_id.size() <= NAME_MAX && detail::names_workflow_folder(workflow_id);
}

// `workflows/<id>` of the vault, which must not link out of it: refused
// with 400 otherwise.
fs::path workflow_dir_inside(const OnboardingConfig& config, const std::string& workflow_id) {
  try {
    return workflow_folder_inside(config.vault_root, workflow_id);
  } catch (const WorkflowIOError& e) {
    throw HttpError(400, e.what());
  }
}

// The folder of an existing workflow; 404 for an id that names no folder
// (checked before the file system is asked) and for a missing one; 400 for
// one that links out of the vault.
fs::path existing_workflow_dir(const OnboardingConfig& config, const std::string& workflow_id) {
  if (!names_folder(workflow_id)) no_workflow(workflow_id);
  const fs::path dir = workflow_dir_inside(config, workflow_id);
  std::optional<VaultStat> st;
  try {
    st = stat_beneath(config.vault_root, dir);
  } catch (const OutsideRootError&) {
  }
  if (!st || st->kind != EntryKind::kFolder) no_workflow(workflow_id);
  return dir;
}

// ---- request bodies ----

bool read_overwrite_body(const Json& body) {
  FieldReader r(body);
  const bool force = r.boolean_or("force", false);
  r.finish();
  return force;
}

struct IngestBody {
  std::string playbook_name;
  bool publish_v1 = false;
};

IngestBody read_ingest_body(const Json& body) {
  FieldReader r(body);
  IngestBody out;
  out.playbook_name = r.str("playbook_name");
  r.min_length("playbook_name", out.playbook_name, 1);
  out.publish_v1 = r.boolean_or("publish_v1", false);
  r.finish();
  return out;
}

Json read_override_body(const Json& body) {
  FieldReader r(body);
  Json fields = Json::object();
  if (r.has("fields")) {
    const Json value = r.value("fields");
    if (value.is_object()) {
      fields = value;
    } else {
      r.fail("fields", "dict_type", "Input should be a valid dictionary", value);
    }
  } else {
    r.value("fields");  // the "missing" fault
  }
  r.finish();
  return fields;
}

std::string read_upgrade_body(const Json& body) {
  FieldReader r(body);
  std::string to = r.str("to");
  r.min_length("to", to, 2);
  r.finish();
  return to;
}

// The required query parameter `to` of the preview; 422 when it is missing.
std::string required_to_query(const Request& req) {
  if (auto to = req.query("to")) return *to;
  throw HttpError(
      422, RecordValidationError({Fault{Json::array({"to"}), "missing", "Field required", nullptr}}).to_json("query"));
}

// ---- the project's tie to its workflow ----

// The project's reference as a version pin, or the refusal the endpoint
// gives: no reference and an unparsable one are 409 with their texts, any
// other kind 409 `not_pinned`.
ParsedRef require_version_pin(const ProjectMeta& meta, const char* not_pinned) {
  if (!meta.workflow_ref || meta.workflow_ref->empty()) throw HttpError(409, kNoWorkflowRef);
  ParsedRef ref;
  try {
    ref = parse_ref(*meta.workflow_ref);
  } catch (const WorkflowRefError& e) {
    throw HttpError(409, e.what());
  }
  if (ref.kind != RefKind::kVersion || !ref.version) throw HttpError(409, not_pinned);
  return ref;
}

// The project's version pin, or nothing for a project without one (no
// reference, an unparsable one, a draft or legacy reference).
std::optional<ParsedRef> version_pin_of(const ProjectMeta& meta) {
  if (!meta.workflow_ref || meta.workflow_ref->empty()) return std::nullopt;
  try {
    ParsedRef ref = parse_ref(*meta.workflow_ref);
    if (ref.kind == RefKind::kVersion && ref.version) return ref;
  } catch (const WorkflowRefError&) {
  }
  return std::nullopt;
}

// The project's overlay bound to its pin. An overlay bound to another pin
// (or to none) is the same state conflict the override write reports: 409
// with the overlay's message.
std::optional<Overrides> overlay_of(const fs::path& project_dir, const std::string& pinned_version) {
  try {
    return load_overrides(project_dir, pinned_version);
  } catch (const ValidationError& e) {
    throw HttpError(409, e.what());
  }
}

// What the preview and the upgrade both stand on, checked in the order the
// two endpoints share.
struct UpgradePlan {
  fs::path project_dir;
  ProjectMeta meta;
  ParsedRef ref;
  std::string target_ref;
  Workflow current;
  Workflow target;
};

UpgradePlan plan_upgrade(const AppState& state, const std::string& slug, const std::string& to) {
  const OnboardingConfig config = require_config(state);
  UpgradePlan plan;
  plan.project_dir = resolve_project_dir(state, slug);
  plan.meta = read_project(plan.project_dir);
  plan.ref = require_version_pin(plan.meta, kUpgradeNeedsPin);
  // `to` only ever reaches the file system through the reference grammar:
  // a text such as "../x" fails to parse and is answered 404.
  plan.target_ref = plan.ref.workflow_id + "@" + to;
  try {
    plan.current = load_ref(*plan.meta.workflow_ref, config.vault_root);
    plan.target = load_ref(plan.target_ref, config.vault_root);
  } catch (const WorkflowRefError& e) {
    throw HttpError(404, e.what());
  }
  return plan;
}

bool has_stage(const Workflow& wf, const std::string& stage_id) {
  return std::any_of(wf.stages.begin(), wf.stages.end(), [&](const Stage& s) { return s.id == stage_id; });
}

// Re-binds the overlay to the project's new pin: `override_version` set,
// every other key and any hand-written body kept.
void rebind_overlay(const fs::path& project_dir, const std::string& version) {
  const fs::path path = project_dir / kOverrideFilename;
  const std::optional<std::string> text = read_file_beneath(project_dir, path);
  if (!text) return;
  FrontMatterDoc doc = split_front_matter(*text);
  doc.meta.set("override_version", yaml::Value(version));
  atomic_write_beneath(project_dir, path, write_front_matter(doc.meta, doc.body));
}

// ---- endpoints ----

Response get_workflows(AppState& state) {
  const OnboardingConfig config = require_config(state);
  Json rows = Json::array();
  for (const auto& row : discover(config.vault_root)) rows.push_back(to_json(row));
  return Response::json(rows);
}

Response publish_workflow(AppState& state, Request& req) {
  const OnboardingConfig config = require_config(state);
  const fs::path dir = existing_workflow_dir(config, req.path_param("workflow_id"));
  Json out = Json::object();
  out["version"] = publish(dir);
  return Response::json(out);
}

Response list_workflow_versions(AppState& state, Request& req) {
  const OnboardingConfig config = require_config(state);
  const std::string& workflow_id = req.path_param("workflow_id");
  const fs::path dir = existing_workflow_dir(config, workflow_id);
  return Response::json(versions_with_pins(dir, config.vault_root, workflow_id));
}

// A published version as a workflow record, without any project's overlay:
// what the upgrade screen compares a project's stages with. 404 for a
// workflow or version that is not there (or not a version name).
Response get_workflow_version(AppState& state, Request& req) {
  const OnboardingConfig config = require_config(state);
  const std::string& workflow_id = req.path_param("workflow_id");
  const std::string& version = req.path_param("version");
  const fs::path dir = existing_workflow_dir(config, workflow_id);
  static const Regex version_name("v[0-9]+");
  if (!version_name.full_match(version)) throw HttpError(404, (dir / kVersionsDirname / version).string());
  return Response::json(to_json(load_ref(workflow_id + "@" + version, config.vault_root)));
}

Response overwrite_workflow_version(AppState& state, Request& req) {
  const bool force = http::read_body(req, read_overwrite_body);
  const OnboardingConfig config = require_config(state);
  const std::string& workflow_id = req.path_param("workflow_id");
  const std::string& version = req.path_param("version");
  // The folder that would have been looked for, as text only.
  if (!names_folder(workflow_id)) {
    throw HttpError(404, (workflows_root(config) / workflow_id / kVersionsDirname / version).string());
  }
  return apps::overwrite_version_answer(workflow_dir_inside(config, workflow_id), version, config.vault_root, force);
}

Response delete_workflow_version(AppState& state, Request& req) {
  const OnboardingConfig config = require_config(state);
  const std::string& workflow_id = req.path_param("workflow_id");
  // An id that names no folder is a workflow that does not exist: nothing
  // to remove. delete_version itself leaves a text that is no version name
  // alone.
  if (!names_folder(workflow_id)) return Response::empty(204);
  return apps::delete_version_answer(workflow_dir_inside(config, workflow_id), req.path_param("version"),
                                     config.vault_root);
}

Response available_playbooks(AppState& state) {
  Json names = Json::array();
  for (const auto& skill : discover_playbooks(state.skills_root())) {
    names.push_back(skill.parent_path().filename().string());
  }
  Json out = Json::object();
  out["playbooks"] = names;
  return Response::json(out);
}

Response ingest_from_playbook_endpoint(AppState& state, Request& req) {
  const IngestBody body = http::read_body(req, read_ingest_body);
  const OnboardingConfig config = require_config(state);
  const std::optional<fs::path> knowledge_repo = state.knowledge_repo();
  if (!knowledge_repo) throw HttpError(412, kNoKnowledgeRepo);
  for (const auto& skill : discover_playbooks(state.skills_root())) {
    if (skill.parent_path().filename().string() != body.playbook_name) continue;
    const Playbook playbook = load_playbook(skill);
    const fs::path folder = ingest_playbook(playbook, config.vault_root, *knowledge_repo, body.publish_v1);
    kLog.info("Ingested playbook %s as workflow %s", body.playbook_name.c_str(), folder.filename().c_str());
    const auto versions = list_versions(folder);
    Json out = Json::object();
    out["workflow_id"] = folder.filename().string();
    out["version"] = versions.empty() ? Json(nullptr) : Json(versions.back());
    return Response::json(out);
  }
  throw HttpError(404, "Playbook not found: " + body.playbook_name);
}

Response put_project_override(AppState& state, Request& req) {
  const Json fields = http::read_body(req, read_override_body);
  const fs::path project_dir = resolve_project_dir(state, req.path_param("slug"));
  const ProjectMeta meta = read_project(project_dir);
  const ParsedRef ref = require_version_pin(meta, kOverridesNeedPin);
  const std::string& stage_id = req.path_param("stage_id");
  save_override(project_dir, *ref.version, stage_id, yaml_of_json(fields));
  Json out = Json::object();
  out["override_version"] = *ref.version;
  out["stage_id"] = stage_id;
  return Response::json(out);
}

Response delete_project_override(AppState& state, Request& req) {
  const fs::path project_dir = resolve_project_dir(state, req.path_param("slug"));
  clear_override(project_dir, req.path_param("stage_id"));
  return Response::empty(204);
}

Response get_project_overrides(AppState& state, Request& req) {
  const fs::path project_dir = resolve_project_dir(state, req.path_param("slug"));
  const ProjectMeta meta = read_project(project_dir);
  Json out = Json::object();
  out["override_version"] = nullptr;
  out["stage_ids"] = Json::array();
  const std::optional<ParsedRef> ref = version_pin_of(meta);
  if (!ref) return Response::json(out);
  out["override_version"] = *ref->version;
  if (const auto overlay = overlay_of(project_dir, *ref->version)) {
    std::vector<std::string> ids;
    for (const auto& [id, patch] : overlay->stages) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    out["override_version"] = overlay->override_version;
    out["stage_ids"] = Json(ids);
  }
  return Response::json(out);
}

Response project_upgrade_preview(AppState& state, Request& req) {
  const std::string to = required_to_query(req);
  const UpgradePlan plan = plan_upgrade(state, req.path_param("slug"), to);
  Json changed = Json::array();
  for (const auto& diff : detail::diff_stages(plan.current, plan.target)) changed.push_back(to_json(diff));
  Json conflicts = Json::array();
  if (const auto overlay = overlay_of(plan.project_dir, *plan.ref.version)) {
    for (const auto& [id, patch] : overlay->stages) {
      if (!has_stage(plan.target, id)) conflicts.push_back(id);
    }
  }
  Json out = Json::object();
  out["from_version"] = *plan.ref.version;
  out["to_version"] = to;
  out["stages_changed"] = changed;
  out["overlay_conflicts"] = conflicts;
  return Response::json(out);
}

Response project_upgrade(AppState& state, Request& req) {
  const std::string to = http::read_body(req, read_upgrade_body);
  const UpgradePlan plan = plan_upgrade(state, req.path_param("slug"), to);
  const std::string& phase = plan.meta.phase;
  if (has_stage(plan.current, phase) && !has_stage(plan.target, phase)) {
    throw HttpError(409, "Project is on stage " + quote_literal(phase) + ", which does not exist in " + to +
                             ". Advance past this stage first, or upgrade to a version that still contains it.");
  }
  // The index first: an overlay that then fails to be rewritten leaves the
  // project on its new pin, where loading reports the stale binding.
  update_index_fields(plan.project_dir, {{"workflow_ref", yaml::Value(plan.target_ref)}});
  rebind_overlay(plan.project_dir, to);
  kLog.info("Upgraded project %s from %s to %s", plan.meta.slug.c_str(), plan.meta.workflow_ref->c_str(),
              plan.target_ref.c_str());
  Json out = Json::object();
  out["workflow_ref"] = plan.target_ref;
  return Response::json(out);
}

}  // namespace

bool detail::names_workflow_folder(std::string_view workflow_id) {
  if (workflow_id.empty() || workflow_id == "." || workflow_id == "..") return false;
  return workflow_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Json to_json(const StageDiff& diff) {
  Json out = Json::object();
  out["stage_id"] = diff.stage_id;
  out["change"] = diff.change;
  out["field_changes"] = Json(diff.field_changes);
  return out;
}

std::vector<StageDiff> detail::diff_stages(const Workflow& current, const Workflow& target) {
  // The first stage of each id; ids in code-point order (byte order of
  // UTF-8 text is code-point order).
  auto first_by_id = [](const Workflow& wf) {
    std::map<std::string, const Stage*> out;
    for (const Stage& s : wf.stages) out.emplace(s.id, &s);
    return out;
  };
  const auto c = first_by_id(current);
  const auto t = first_by_id(target);

  std::vector<StageDiff> out;
  for (const auto& [id, stage] : t) {
    if (!c.count(id)) out.push_back(StageDiff{id, "added", {}});
  }
  for (const auto& [id, stage] : c) {
    if (!t.count(id)) out.push_back(StageDiff{id, "removed", {}});
  }
  for (const auto& [id, before] : c) {
    auto it = t.find(id);
    if (it == t.end()) continue;
    const Stage& after = *it->second;
    std::vector<std::string> fields;
    if (before->prompt != after.prompt) fields.push_back("prompt");
    if (before->operator_inputs != after.operator_inputs) fields.push_back("operator_inputs");
    if (before->goal != after.goal) fields.push_back("goal");
    if (before->artifact_inputs != after.artifact_inputs || before->artifact_outputs != after.artifact_outputs) {
      fields.push_back("artifacts");
    }
    if (!fields.empty()) out.push_back(StageDiff{id, "modified", std::move(fields)});
  }
  return out;
}

namespace {

yaml::Value yaml_of_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return yaml::Value();
    case Json::value_t::boolean:
      return yaml::Value(value.get<bool>());
    case Json::value_t::number_integer:
      return yaml::Value(value.get<int64_t>());
    case Json::value_t::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return yaml::Value(static_cast<int64_t>(u));
      return yaml::Value(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return yaml::Value(value.get<double>());
    case Json::value_t::string:
      return yaml::Value(value.get<std::string>());
    case Json::value_t::array: {
      yaml::Seq seq;
      for (const auto& item : value) seq.push_back(yaml_of_json(item));
      return yaml::Value(std::move(seq));
    }
    case Json::value_t::object: {
      yaml::Value map = yaml::Map{};
      for (const auto& [k, v] : value.items()) map.set(k, yaml_of_json(v));
      return map;
    }
    default:  // binary and discarded values never come from a parsed body
      return yaml::Value();
  }
}

}  // namespace

void register_catalogue_routes(http::App& app, std::shared_ptr<AppState> state) {
  // Every route here reads or writes workflow and project folders of the
  // vault: a path that links out of it is refused.
  app.get("/api/workflows",
          http::limit_concurrency(http::refusing_links_out([state](Request&) { return get_workflows(*state); })));
  app.get("/api/workflows/available-playbooks",
          http::refusing_links_out([state](Request&) { return available_playbooks(*state); }));
  app.post("/api/workflows/ingest-from-playbook",
           http::refusing_links_out([state](Request& req) { return ingest_from_playbook_endpoint(*state, req); }),
           Body::kJson);
  app.post("/api/workflows/{workflow_id}/publish",
           http::refusing_links_out([state](Request& req) { return publish_workflow(*state, req); }));
  app.get("/api/workflows/{workflow_id}/versions",
          http::refusing_links_out([state](Request& req) { return list_workflow_versions(*state, req); }));
  app.get("/api/workflows/{workflow_id}/versions/{version}",
          http::refusing_links_out([state](Request& req) { return get_workflow_version(*state, req); }));
  app.put("/api/workflows/{workflow_id}/versions/{version}",
          http::refusing_links_out([state](Request& req) { return overwrite_workflow_version(*state, req); }), Body::kJson);
  app.del("/api/workflows/{workflow_id}/versions/{version}",
          http::refusing_links_out([state](Request& req) { return delete_workflow_version(*state, req); }));

  app.put("/api/projects/{slug}/workflow/overrides/{stage_id}",
          http::refusing_links_out([state](Request& req) { return put_project_override(*state, req); }), Body::kJson);
  app.del("/api/projects/{slug}/workflow/overrides/{stage_id}",
          http::refusing_links_out([state](Request& req) { return delete_project_override(*state, req); }));
  app.get("/api/projects/{slug}/workflow/overrides",
          http::refusing_links_out([state](Request& req) { return get_project_overrides(*state, req); }));
  app.get("/api/projects/{slug}/workflow/upgrade-preview",
          http::refusing_links_out([state](Request& req) { return project_upgrade_preview(*state, req); }));
  app.post("/api/projects/{slug}/workflow/upgrade",
           http::refusing_links_out([state](Request& req) { return project_upgrade(*state, req); }), Body::kJson);
}

}  // namespace nalto::op
