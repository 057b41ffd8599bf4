#include "projects/workflow_refs.h"

#include <algorithm>

#include "core/conflict_copy.h"
#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/text.h"
#include "core/validation.h"
#include "projects/overrides.h"
#include "projects/project_store.h"
#include "workflows/playbooks.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto {

namespace {

const log::Logger kLog("workflow_refs");

using yaml::Value;

bool is_workflow_id(std::string_view id) { return is_lower_name(id, "-"); }

// `v` and ASCII digits only: a version text is joined to a path as written.
bool is_version_pin(std::string_view pin) {
  return pin.size() > 1 && pin[0] == 'v' && pin.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

constexpr const char* kSnapshotDirname = "workflow";

fs::path workflow_folder(const fs::path& vault_root, const std::string& id) { return vault_root / "workflows" / id; }

// Whether `path` is a folder inside `root` (links inside followed; a link
// out, or anything that cannot be looked at, is no folder).
bool is_folder_inside(const fs::path& root, const fs::path& path) {
  try {
    const std::optional<VaultStat> st = stat_beneath(root, path);
    return st && st->kind == EntryKind::kFolder;
  } catch (const std::exception&) {
    return false;
  }
}

// Publishes a first version of a central workflow that has none.
void ensure_published(const fs::path& central) {
  if (list_versions(central).empty()) publish(central);
}

// The central folder for a legacy `playbook:<id>` reference: the existing
// one, else the first loadable playbook of that id, ingested and published.
fs::path central_from_playbook(const std::string& id, const fs::path& vault_root, const fs::path& skills_root,
                               const fs::path& knowledge_repo) {
  const fs::path folder = workflow_folder(vault_root, id);
  if (is_folder_inside(vault_root, folder)) {
    ensure_published(folder);
    return folder;
  }
  for (const fs::path& skill : discover_playbooks(skills_root)) {
    Playbook pb;
    try {
      pb = load_playbook(skill);
    } catch (const std::exception& e) {
      kLog.debug("Skipping playbook %s: %s", skill.c_str(), e.what());
      continue;
    }
    if (playbook_ref_id(pb.name) != id) continue;
    return ingest_playbook(pb, vault_root, knowledge_repo, /*publish_v1=*/true);
  }
  throw WorkflowRefError("Cannot migrate playbook " + quote_literal(id) + ": no matching skill found in " +
                         skills_root.string());
}

// The central folder for a legacy `builder:<id>` reference; a missing one
// is made from the project's snapshot.
fs::path central_from_builder(const std::string& id, const std::string& slug, const Workflow& snapshot,
                              const fs::path& vault_root) {
  const fs::path folder = workflow_folder(vault_root, id);
  if (!is_folder_inside(vault_root, folder)) {
    kLog.info("Central builder workflow %s missing; adopting snapshot from %s as new central",
                quote_literal(id).c_str(), slug.c_str());
    // The folder's index must name the folder, whatever id the snapshot's
    // own index carried; otherwise the builder would save it elsewhere.
    Workflow adopted = snapshot;
    adopted.id = id;
    save_workflow(vault_root, adopted);
  }
  ensure_published(folder);
  return folder;
}

Value input_mapping(const OperatorInput& in) {
  yaml::Seq options;
  for (const auto& o : in.options) options.emplace_back(o);
  yaml::Map m;
  m.emplace_back("key", in.key);
  m.emplace_back("label", in.label);
  m.emplace_back("type", in.type);
  m.emplace_back("required", in.required);
  m.emplace_back("options", std::move(options));
  return Value(std::move(m));
}

Value text_list(const std::vector<std::string>& items) {
  yaml::Seq seq;
  for (const auto& s : items) seq.emplace_back(s);
  return Value(std::move(seq));
}

// The fields in which the snapshot's stage differs from the pinned one,
// with the snapshot's values; empty when they agree.
yaml::Map stage_difference(const Stage& snap, const Stage& pinned) {
  yaml::Map patch;
  if (snap.prompt != pinned.prompt) patch.emplace_back("prompt", snap.prompt);
  if (snap.operator_inputs != pinned.operator_inputs) {
    yaml::Seq inputs;
    for (const auto& in : snap.operator_inputs) inputs.push_back(input_mapping(in));
    patch.emplace_back("operator_inputs", std::move(inputs));
  }
  if (snap.artifact_inputs != pinned.artifact_inputs)
    patch.emplace_back("artifact_inputs", text_list(snap.artifact_inputs));
  if (snap.artifact_outputs != pinned.artifact_outputs) {
    patch.emplace_back("artifact_outputs", text_list(snap.artifact_outputs));
  }
  if (snap.gate != pinned.gate) patch.emplace_back("gate", snap.gate);
  return patch;
}

}  // namespace

const char* to_string(RefKind kind) {
  switch (kind) {
    case RefKind::kVersion:
      return "version";
    case RefKind::kDraft:
      return "draft";
    case RefKind::kLegacy:
      return "legacy";
  }
  return "";
}

std::optional<std::string> ParsedRef::pin() const {
  switch (kind) {
    case RefKind::kVersion:
      return version;
    case RefKind::kDraft:
      return std::string("draft");
    case RefKind::kLegacy:
      break;
  }
  return std::nullopt;
}

Json to_json(const RefSummary& row) {
  Json j = Json::object();
  j["ref"] = row.ref;
  j["workflow_id"] = row.workflow_id;
  j["name"] = row.name;
  j["description"] = row.description;
  j["stage_count"] = row.stage_count;
  j["pinned_version"] = json_or_null(row.pinned_version);
  return j;
}

ParsedRef parse_ref(std::string_view ref) {
  ParsedRef out;
  // `<id>@vN` or `<id>@draft`; the id holds no `@`.
  if (const size_t at = ref.find('@'); at != std::string_view::npos) {
    const std::string_view id = ref.substr(0, at);
    const std::string_view pin = ref.substr(at + 1);
    if (is_workflow_id(id) && (pin == "draft" || is_version_pin(pin))) {
      out.workflow_id = std::string(id);
      if (pin == "draft") {
        out.kind = RefKind::kDraft;
      } else {
        out.kind = RefKind::kVersion;
        out.version = std::string(pin);
      }
      return out;
    }
  }
  // `playbook:<id>` or `builder:<id>`.
  for (const std::string_view source : {"playbook", "builder"}) {
    if (ref.size() > source.size() && ref.starts_with(source) && ref[source.size()] == ':' &&
        is_workflow_id(ref.substr(source.size() + 1))) {
      out.kind = RefKind::kLegacy;
      out.legacy_source = std::string(source);
      out.workflow_id = std::string(ref.substr(source.size() + 1));
      return out;
    }
  }
  throw WorkflowRefError("Invalid workflow_ref " + quote_literal(ref) +
                         ": expected '<id>@vN', '<id>@draft', or '<source>:<id>'");
}

std::vector<RefSummary> discover(const fs::path& vault_root) {
  std::vector<RefSummary> rows;
  const fs::path dir = vault_root / "workflows";
  std::optional<std::vector<VaultEntry>> entries;
  try {
    entries = list_beneath(vault_root, dir);
  } catch (const OutsideRootError&) {
    kLog.warning("Skipping workflow folder %s: it links outside the vault", dir.c_str());
  }
  if (!entries) return rows;
  for (const VaultEntry& e : *entries) {
    const fs::path folder = dir / e.name;
    const std::string& name = e.name;
    if (name.starts_with(".") || is_conflict_copy(name)) continue;
    if (e.kind == EntryKind::kLink &&
        resolve_beneath(vault_root, folder, Leaf::kMustExist).status == Containment::kOutside) {
      kLog.warning("Skipping workflow folder %s: it links outside the vault", folder.c_str());
      continue;
    }
    if (!is_folder_inside(vault_root, folder)) continue;
    // References address folders; a folder whose name no reference can spell
    // could never be pinned.
    if (!is_workflow_id(name)) {
      kLog.debug("Workflow folder %s is not a valid workflow id; not offered", folder.c_str());
      continue;
    }
    Workflow wf;
    try {
      wf = load_workflow(folder);
    } catch (const std::exception& e) {
      kLog.warning("Skipping workflow folder %s: %s", folder.c_str(), e.what());
      continue;
    }
    RefSummary row;
    row.workflow_id = name;
    row.name = wf.name;
    row.description = wf.description;
    row.stage_count = static_cast<int64_t>(wf.stages.size());
    const std::vector<std::string> versions = list_versions(folder);
    if (!versions.empty()) row.pinned_version = versions.back();
    row.ref = name + "@" + (row.pinned_version ? *row.pinned_version : std::string("draft"));
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
            [](const RefSummary& a, const RefSummary& b) { return a.workflow_id < b.workflow_id; });
  return rows;
}

Workflow load_ref(std::string_view ref, const fs::path& vault_root, FileStamps* reads) {
  const ParsedRef parsed = parse_ref(ref);
  if (parsed.kind == RefKind::kLegacy) {
    throw WorkflowRefError("Legacy ref " + quote_literal(ref) +
                           " cannot be loaded directly \u2014 run migration first.");
  }
  const fs::path folder = workflow_folder(vault_root, parsed.workflow_id);
  // Told apart as before: missing first (wherever a link leads), then
  // leading out of the vault.
  if (!is_folder_inside(folder, folder))
    throw WorkflowRefError("No workflow at " + folder.string());
  const fs::path target = parsed.kind == RefKind::kDraft ? folder : folder / kVersionsDirname / *parsed.version;
  if (!is_folder_inside(target, target)) throw WorkflowRefError("No such version at " + target.string());
  // Both stay inside the vault, the version inside its workflow folder.
  const Resolved workflow = resolve_beneath(vault_root, folder, Leaf::kMustExist);
  if (workflow.status != Containment::kInside ||
      resolve_beneath(workflow, target, Leaf::kMustExist).status != Containment::kInside) {
    throw WorkflowRefError("Workflow " + quote_literal(ref) + " links outside the vault");
  }
  try {
    return load_workflow(target, reads);
  } catch (const std::exception& e) {
    throw WorkflowRefError("Could not load workflow " + quote_literal(ref) + ": " + e.what());
  }
}

Workflow load_for_project(const fs::path& project_dir, const fs::path& vault_root) {
  return load_for_project(read_project(project_dir), project_dir,
                          [&](const std::string& ref) { return load_ref(ref, vault_root); });
}

ParsedRef project_ref(const ProjectMeta& meta) {
  return project_ref(meta.slug, meta.workflow_ref ? std::optional<std::string_view>(*meta.workflow_ref) : std::nullopt);
}

ParsedRef project_ref(std::string_view slug, std::optional<std::string_view> workflow_ref) {
  if (!workflow_ref || workflow_ref->empty()) throw WorkflowRefError(std::string(slug) + " has no workflow_ref");
  const std::string_view ref = *workflow_ref;
  ParsedRef parsed = parse_ref(ref);
  if (parsed.kind == RefKind::kLegacy) {
    throw WorkflowRefError(std::string(slug) + " still uses legacy ref " + quote_literal(ref) +
                           " \u2014 run migrate_legacy_project first.");
  }
  return parsed;
}

Workflow load_for_project(const ProjectMeta& meta, const fs::path& project_dir,
                          const std::function<Workflow(const std::string& ref)>& load) {
  const ParsedRef parsed = project_ref(meta);
  Workflow wf = load(*meta.workflow_ref);
  const std::optional<Overrides> overlay = load_overrides(project_dir, *parsed.pin());
  if (!overlay) return wf;
  return apply(wf, *overlay);
}

std::string playbook_ref_id(std::string_view playbook_name) {
  constexpr std::string_view prefix = kBuilderPlaybookPrefix;
  if (playbook_name.starts_with(prefix)) playbook_name.remove_prefix(prefix.size());
  return std::string(playbook_name);
}

bool migrate_legacy_project(const fs::path& project_dir, const fs::path& vault_root, const fs::path& skills_root,
                            const fs::path& knowledge_repo) {
  // 1. Only a project on a legacy reference...
  const ProjectMeta meta = read_project(project_dir);
  if (!meta.workflow_ref) return false;
  const std::string old_ref = *meta.workflow_ref;
  ParsedRef parsed;
  try {
    parsed = parse_ref(old_ref);
  } catch (const WorkflowRefError&) {
    return false;
  }
  if (parsed.kind != RefKind::kLegacy) return false;

  // 2. ...with a snapshot folder...
  const fs::path snapshot_dir = project_dir / kSnapshotDirname;
  if (!is_folder_inside(project_dir, snapshot_dir)) return false;

  // 3. ...that reads as a workflow.
  Workflow snapshot;
  try {
    snapshot = load_workflow(snapshot_dir);
  } catch (const std::exception&) {
    kLog.warning("Legacy snapshot at %s is unreadable; aborting migration", snapshot_dir.c_str());
    return false;
  }

  // 4. The central workflow, with at least one published version.
  const fs::path central = *parsed.legacy_source == "playbook"
                               ? central_from_playbook(parsed.workflow_id, vault_root, skills_root, knowledge_repo)
                               : central_from_builder(parsed.workflow_id, meta.slug, snapshot, vault_root);

  // 5. Always v1, even when later versions exist.
  const Workflow v1 = load_workflow(version_path(central, "v1"));
  const std::string new_ref = central.filename().string() + "@v1";

  // 6. What the snapshot changed becomes the overlay, bound to v1. Saved
  // before the reference is rewritten, so that a failure here leaves a
  // legacy project that the next attempt migrates again.
  int patched = 0;
  for (const Stage& snap : snapshot.stages) {
    auto pinned = std::find_if(v1.stages.begin(), v1.stages.end(), [&](const Stage& s) { return s.id == snap.id; });
    if (pinned == v1.stages.end()) continue;  // an overlay cannot add stages
    yaml::Map patch = stage_difference(snap, *pinned);
    if (patch.empty()) continue;
    save_override(project_dir, "v1", snap.id, Value(std::move(patch)));
    ++patched;
  }

  // 7. From here on the project counts as migrated.
  update_index_fields(project_dir, {{"workflow_ref", Value(new_ref)}});

  // 8. The audit line, phase unchanged on both sides.
  append_event(project_dir, meta.client, meta.phase, meta.phase, "system",
               "migrated_to_central_workflow \u2192 " + new_ref);

  // 9. The snapshot goes last.
  detail::remove_all_beneath(project_dir, snapshot_dir);

  kLog.info("Migrated %s: workflow_ref %s \u2192 %s (overrides=%d stages)", meta.slug.c_str(),
              quote_literal(old_ref).c_str(), quote_literal(new_ref).c_str(), patched);
  return true;
}

}  // namespace nalto
