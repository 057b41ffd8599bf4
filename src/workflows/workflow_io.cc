#include "workflows/workflow_io.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "core/conflict_copy.h"
#include "core/beneath.h"
#include "core/folder_lock.h"
#include "core/frontmatter.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/parallel.h"
#include "core/text.h"
#include "core/yaml.h"

namespace nalto {

namespace {

const log::Logger kLog("workflow_io");

using yaml::Value;

// A YAML value in the JSON shape the record rules read: dates become their
// wire text, which the record's date fields accept back.
Json to_record_json(const Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, yaml::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, Date>) {
          return format_date(x);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return format_datetime_wire(x);
        } else if constexpr (std::is_same_v<T, yaml::Seq>) {
          Json out = Json::array();
          for (const auto& item : x) out.push_back(to_record_json(item));
          return out;
        } else if constexpr (std::is_same_v<T, yaml::Map>) {
          Json out = Json::object();
          for (const auto& [k, val] : x) out[yaml::display_text(k)] = to_record_json(val);
          return out;
        } else {
          return x;
        }
      },
      v.variant());
}

const Value* get(const Value& meta, std::string_view key) { return meta.find(key); }

bool present(const Value* v) { return v && yaml::truthy(*v); }

// "text of the value", or the fallback when missing or empty.
std::string text_or(const Value& meta, std::string_view key, const std::string& fallback) {
  const Value* v = get(meta, key);
  return present(v) ? yaml::display_text(*v) : fallback;
}

// Entries of a list value as texts; a scalar counts as a one-entry list.
std::vector<std::string> texts(const Value* v) {
  std::vector<std::string> out;
  if (!present(v)) return out;
  if (v->is_seq()) {
    for (const auto& item : v->as_seq()) out.push_back(yaml::display_text(item));
  } else {
    out.push_back(yaml::display_text(*v));
  }
  return out;
}

Json str_array(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Checks that a file's text is UTF-8; throws a message-carrying error when
// it is not.
const std::string& checked_utf8(const std::string& raw) {
  if (!is_valid_utf8(raw)) throw RuntimeError("'utf-8' codec can't decode the file: invalid byte sequence");
  return raw;
}

// Reads a whole regular file inside the workflow `folder` (nothing when
// there is none) in one open and read; a file that links out of the folder
// is a WorkflowIOError; throws a message-carrying error when it cannot be
// read.
std::optional<std::string> read_if_file(const fs::path& folder, const fs::path& path, FileStamps* reads) {
  try {
    return read_file_beneath(folder, path, reads);
  } catch (const OutsideRootError& e) {
    throw WorkflowIOError(path.string() + " links outside the workflow folder " + folder.string());
  } catch (const std::exception& e) {
    throw RuntimeError(e.what());
  }
}

struct StageDoc {
  fs::path path;
  std::string stem;
  FrontMatterDoc doc;
};

// Reads a stage file and checks its structure (the faults that are read
// errors rather than rule violations).
StageDoc read_stage_doc(const fs::path& folder, const fs::path& path, FileStamps* reads) {
  StageDoc sd{path, path.stem().string(), {}};
  try {
    const std::optional<std::string> raw = read_if_file(folder, path, reads);
    if (!raw) throw WorkflowIOError("workflow.md references missing stage file: " + path.string());
    sd.doc = split_front_matter(checked_utf8(*raw));
  } catch (const WorkflowIOError&) {
    throw;
  } catch (const std::exception& e) {
    throw WorkflowIOError("Could not parse stage file " + path.string() + ": " + e.what());
  }
  const Value* raw_inputs = get(sd.doc.meta, "operator_inputs");
  if (present(raw_inputs)) {
    if (!raw_inputs->is_seq()) throw WorkflowIOError("operator_inputs must be a list in " + path.string());
    const auto& seq = raw_inputs->as_seq();
    for (size_t i = 0; i < seq.size(); ++i) {
      if (!seq[i].is_map()) {
        throw WorkflowIOError("operator_inputs[" + std::to_string(i) + "] must be a mapping in " + path.string());
      }
    }
  }
  return sd;
}

// The general path: the values in the JSON shape of the record, built and
// validated by the record's own rules, so that every broken rule is reported
// exactly as for a request body.
Json stage_json(const StageDoc& sd) {
  const Value& meta = sd.doc.meta;
  Json inputs = Json::array();
  const Value* raw_inputs = get(meta, "operator_inputs");
  if (present(raw_inputs)) {
    for (const Value& entry : raw_inputs->as_seq()) {
      std::string key = text_or(entry, "key", "");
      Json in = Json::object();
      in["id"] = "oi::" + sd.stem + "::" + key;
      in["key"] = key;
      in["label"] = text_or(entry, "label", "");
      const Value* type = get(entry, "type");
      in["type"] = present(type) ? to_record_json(*type) : Json("short_text");
      const Value* required = get(entry, "required");
      in["required"] = required ? yaml::truthy(*required) : false;
      in["options"] = str_array(texts(get(entry, "options")));
      inputs.push_back(in);
    }
  }
  Json st = Json::object();
  st["id"] = "stg::" + sd.stem;
  st["name"] = text_or(meta, "name", sd.stem);
  st["goal"] = text_or(meta, "goal", "");
  st["prompt"] = sd.doc.body;
  st["operator_inputs"] = inputs;
  st["artifact_inputs"] = str_array(texts(get(meta, "artifact_inputs")));
  st["artifact_outputs"] = str_array(texts(get(meta, "artifact_outputs")));
  const Value* gate = get(meta, "gate");
  st["gate"] = gate ? yaml::truthy(*gate) : false;
  const Value* cpo = get(meta, "capability_pack_override");
  st["capability_pack_override"] = present(cpo) ? to_record_json(*cpo) : Json(nullptr);
  return st;
}

// The fast path for folders whose values have the expected kinds: builds the
// record directly (listing a vault reads hundreds of files). Returns nothing
// as soon as a value would need the general path's rules and messages.
// kWorkflowIdRe and kInputKeyRe, checked by hand (a list checks thousands).
bool is_workflow_id(const std::string& id) { return is_lower_name(id, "-"); }

bool is_input_key(const std::string& key) { return is_lower_name(key, "_"); }

bool one_of(const std::string& v, const std::vector<std::string>& allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

std::optional<Stage> stage_direct(const StageDoc& sd) {
  const Value& meta = sd.doc.meta;
  Stage st;
  st.id = "stg::" + sd.stem;
  st.name = text_or(meta, "name", sd.stem);
  st.goal = text_or(meta, "goal", "");
  st.prompt = sd.doc.body;
  const Value* raw_inputs = get(meta, "operator_inputs");
  if (present(raw_inputs)) {
    for (const Value& entry : raw_inputs->as_seq()) {
      OperatorInput in;
      in.key = text_or(entry, "key", "");
      if (!is_input_key(in.key)) return std::nullopt;
      in.id = "oi::" + sd.stem + "::" + in.key;
      in.label = text_or(entry, "label", "");
      const Value* type = get(entry, "type");
      if (!present(type)) {
        in.type = "short_text";
      } else if (type->is_str() && one_of(type->as_str(), kInputTypes)) {
        in.type = type->as_str();
      } else {
        return std::nullopt;
      }
      const Value* required = get(entry, "required");
      in.required = required ? yaml::truthy(*required) : false;
      in.options = texts(get(entry, "options"));
      st.operator_inputs.push_back(std::move(in));
    }
  }
  st.artifact_inputs = texts(get(meta, "artifact_inputs"));
  st.artifact_outputs = texts(get(meta, "artifact_outputs"));
  const Value* gate = get(meta, "gate");
  st.gate = gate ? yaml::truthy(*gate) : false;
  const Value* cpo = get(meta, "capability_pack_override");
  if (present(cpo)) {
    if (!cpo->is_str()) return std::nullopt;
    st.capability_pack_override = cpo->as_str();
  }
  return st;
}

std::optional<Timestamp> timestamp_direct(const Value* v) {
  if (!present(v)) return Timestamp{now_local()};
  if (v->is_date()) return Timestamp{v->as_date()};
  if (v->is_datetime()) return Timestamp{v->as_datetime()};
  return std::nullopt;
}

std::optional<Workflow> workflow_direct(const Value& meta, const std::string& id, const std::vector<StageDoc>& stages) {
  Workflow wf;
  wf.id = id;
  if (!is_workflow_id(id)) return std::nullopt;
  wf.name = text_or(meta, "name", id);
  wf.description = text_or(meta, "description", "");
  const Value* version = get(meta, "schema_version");
  if (!present(version)) {
    wf.schema_version = kSchemaVersion;
  } else if (version->is_int()) {
    wf.schema_version = version->as_int();
  } else {
    return std::nullopt;
  }
  const Value* pack = get(meta, "capability_pack");
  if (!present(pack)) {
    wf.capability_pack = "documents";
  } else if (pack->is_str() && one_of(pack->as_str(), kCapabilityPacks)) {
    wf.capability_pack = pack->as_str();
  } else {
    return std::nullopt;
  }
  auto created = timestamp_direct(get(meta, "created"));
  auto updated = timestamp_direct(get(meta, "updated"));
  if (!created || !updated) return std::nullopt;
  wf.created = *created;
  const auto* date = std::get_if<Date>(&*updated);
  wf.updated = date ? at_midnight(*date) : std::get<DateTime>(*updated);
  for (const auto& sd : stages) {
    auto st = stage_direct(sd);
    if (!st) return std::nullopt;
    wf.stages.push_back(std::move(*st));
  }
  return wf;
}

Json whole_number(const Value* v) {
  if (!present(v)) return kSchemaVersion;
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  // A float is truncated; one no int64_t holds (1e30, .inf, .nan) goes on
  // as it is, and the record's reader refuses it.
  if (v->is_float()) {
    if (auto i = int64_from_double(std::trunc(v->as_float()))) return *i;
  }
  return to_record_json(*v);
}

Value yaml_timestamp(const Timestamp& t) {
  if (const auto* d = std::get_if<Date>(&t)) return Value(*d);
  return Value(std::get<DateTime>(t));
}

yaml::Seq yaml_texts(const std::vector<std::string>& v) {
  yaml::Seq out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

}  // namespace

bool matches_slug(const std::string& id) { return is_lower_name(id, "_-"); }

fs::path workflow_folder_inside(const fs::path& root, const std::string& workflow_id) {
  const fs::path folder = root / "workflows" / workflow_id;
  if (resolve_beneath(root, folder, Leaf::kMayBeMissing).status == Containment::kOutside) {
    throw WorkflowIOError("Workflow folder " + quote_literal(workflow_id) + " links outside " + root.string());
  }
  return folder;
}

namespace {

// How often a reader starts again when a stage file its index names is gone
// (a save replaced the index under it).
constexpr int kStageGoneRetries = 5;

Workflow read_workflow_folder(const fs::path& folder, int retries, FileStamps* reads);

}  // namespace

Workflow load_workflow(const fs::path& folder, FileStamps* reads) {
  return read_workflow_folder(folder, kStageGoneRetries, reads);
}

namespace {

Workflow read_workflow_folder(const fs::path& folder, int retries, FileStamps* reads) {
  if (reads) reads->clear();
  // Each file is opened and read once; whether the folder and the files are
  // there is told by the reads themselves (and looked into only to word a
  // failure).
  const fs::path index = folder / "workflow.md";
  FrontMatterDoc doc;
  try {
    const std::optional<std::string> raw = read_if_file(folder, index, reads);
    if (!raw) {
      // A link loop or an unreadable parent is no folder either.
      std::optional<VaultStat> st;
      try {
        st = stat_beneath(folder.parent_path(), folder);
      } catch (const std::exception&) {
      }
      if (!st || st->kind != EntryKind::kFolder) throw WorkflowIOError("Not a workflow folder: " + folder.string());
      throw WorkflowIOError("Missing workflow.md in " + folder.string());
    }
    doc = split_front_matter(checked_utf8(*raw));
  } catch (const WorkflowIOError&) {
    throw;
  } catch (const std::exception& e) {
    throw WorkflowIOError("Could not parse workflow.md in " + folder.string() + ": " + e.what());
  }
  const Value& meta = doc.meta;
  const std::string id = text_or(meta, "id", folder.filename().string());
  std::vector<StageDoc> stage_docs;
  const fs::path stages_dir = folder / "stages";
  try {
    for (const auto& entry : texts(get(meta, "stages"))) stage_docs.push_back(read_stage_doc(folder, stages_dir / entry, reads));
  } catch (const WorkflowIOError&) {
    // A save replaces the index and then removes the stage files it no
    // longer names, so a reader that took the old index can find one gone.
    // The folder is read again, whole: a later try fails only when yet
    // another save ends meanwhile. (The index may read the same again, when
    // a save wrote the same content, so whether it changed tells nothing.)
    // A folder whose index names a missing file for good fails every try.
    if (retries > 0) return read_workflow_folder(folder, retries - 1, reads);
    throw;
  }
  if (reads && (!present(get(meta, "created")) || !present(get(meta, "updated")))) reads->clear();
  if (auto direct = workflow_direct(meta, id, stage_docs)) return std::move(*direct);

  Json wf = Json::object();
  wf["id"] = id;
  wf["name"] = text_or(meta, "name", id);
  wf["description"] = text_or(meta, "description", "");
  wf["schema_version"] = whole_number(get(meta, "schema_version"));
  const Value* pack = get(meta, "capability_pack");
  wf["capability_pack"] = present(pack) ? to_record_json(*pack) : Json("documents");
  const Value* created = get(meta, "created");
  wf["created"] = present(created) ? to_record_json(*created) : Json(format_datetime_wire(now_local()));
  const Value* updated = get(meta, "updated");
  wf["updated"] = present(updated) ? to_record_json(*updated) : Json(format_datetime_wire(now_local()));
  Json stages = Json::array();
  for (const auto& sd : stage_docs) stages.push_back(stage_json(sd));
  wf["stages"] = stages;
  return workflow_from_json(wf);
}

}  // namespace

std::vector<fs::path> workflow_folders(const fs::path& root) {
  std::vector<fs::path> entries;
  const fs::path dir = root / "workflows";
  // The folder is listed from a handle inside the root; a folder that is no
  // link lies where its parent does, so only links are resolved.
  std::optional<std::vector<VaultEntry>> listed;
  try {
    listed = list_beneath(root, dir);
  } catch (const OutsideRootError&) {
    kLog.warning("Skipping workflow folder %s: it links outside %s", dir.c_str(), root.c_str());
  }
  if (!listed) return entries;
  for (const VaultEntry& e : *listed) {
    if (e.name.starts_with(".") || is_conflict_copy(e.name)) continue;
    const fs::path path = dir / e.name;
    if (e.kind == EntryKind::kLink) {
      const Resolved r = resolve_beneath(root, path, Leaf::kMustExist);
      if (r.status == Containment::kOutside) {
        kLog.warning("Skipping workflow folder %s: it links outside %s", path.c_str(), root.c_str());
        continue;
      }
      const std::optional<VaultStat> st = r.status == Containment::kInside ? stat_beneath(root, path) : std::nullopt;
      if (!st || st->kind != EntryKind::kFolder) continue;
    } else if (e.kind != EntryKind::kFolder) {
      continue;
    }
    entries.push_back(path);
  }
  return entries;
}

void read_each_workflow(const std::vector<fs::path>& folders, const std::function<void(size_t)>& read) {
  // Folders are read independently, so a large vault is read by two threads
  // (the machines this runs on have at least two cores).
  parallel_for(
      folders.size(),
      [&](size_t i) {
        try {
          read(i);
        } catch (const WorkflowIOError& e) {
          kLog.warning("Skipping workflow folder %s: %s", folders[i].c_str(), e.what());
        } catch (const RecordValidationError& e) {
          kLog.warning("Skipping invalid workflow folder %s: %s", folders[i].c_str(), e.what());
        }
      },
      /*min_parallel=*/16);
}

std::vector<Workflow> list_workflows(const fs::path& root) {
  const std::vector<fs::path> folders = workflow_folders(root);
  std::vector<std::optional<Workflow>> loaded(folders.size());
  read_each_workflow(folders, [&](size_t i) { loaded[i] = load_workflow(folders[i]); });
  std::vector<Workflow> out;
  for (auto& wf : loaded)
    if (wf) out.push_back(std::move(*wf));
  return out;
}

std::string detail::stage_file_name(const std::string& stage_name, size_t position) {
  std::string name(strip(stage_name));
  if (name.empty()) name = "untitled";
  std::string slug;
  bool in_run = false;
  for (char c : to_lower_ascii(name)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      slug.push_back(c);
      in_run = false;
    } else if (!in_run) {
      slug.push_back('-');
      in_run = true;
    }
  }
  size_t b = slug.find_first_not_of("-_");
  size_t e = slug.find_last_not_of("-_");
  slug = b == std::string::npos ? "" : slug.substr(b, e - b + 1);
  if (slug.empty()) slug = "untitled";
  std::string num = std::to_string(position);
  if (num.size() < 2) num = "0" + num;
  return num + "-" + slug + ".md";
}

std::vector<std::string> detail::stage_file_names(const Workflow& wf) {
  std::vector<std::string> out;
  for (size_t i = 0; i < wf.stages.size(); ++i) out.push_back(detail::stage_file_name(wf.stages[i].name, i + 1));
  return out;
}

std::string detail::render_stage_file(const Stage& s) {
  yaml::Map meta;
  meta.emplace_back("name", s.name);
  meta.emplace_back("goal", s.goal);
  yaml::Seq inputs;
  for (const auto& in : s.operator_inputs) {
    yaml::Map m;
    m.emplace_back("key", in.key);
    m.emplace_back("label", in.label);
    m.emplace_back("type", in.type);
    m.emplace_back("required", in.required);
    if (in.type == "select") m.emplace_back("options", yaml_texts(in.options));
    inputs.emplace_back(std::move(m));
  }
  meta.emplace_back("operator_inputs", std::move(inputs));
  meta.emplace_back("artifact_inputs", yaml_texts(s.artifact_inputs));
  meta.emplace_back("artifact_outputs", yaml_texts(s.artifact_outputs));
  meta.emplace_back("gate", s.gate);
  meta.emplace_back("capability_pack_override",
                    s.capability_pack_override ? Value(*s.capability_pack_override) : Value(yaml::Null{}));
  return write_front_matter(Value(std::move(meta)), s.prompt);
}

namespace {

// The front-matter texts as written (used by the writers above and by
// version comparison).
std::string render_workflow_index(const Workflow& wf, const std::vector<std::string>& stage_files) {
  yaml::Map meta;
  meta.emplace_back("id", wf.id);
  meta.emplace_back("name", wf.name);
  meta.emplace_back("description", wf.description);
  meta.emplace_back("schema_version", wf.schema_version);
  meta.emplace_back("capability_pack", wf.capability_pack);
  meta.emplace_back("created", yaml_timestamp(wf.created));
  meta.emplace_back("updated", Value(wf.updated));
  meta.emplace_back("stages", yaml_texts(stage_files));
  return write_front_matter(Value(std::move(meta)), "");
}

}  // namespace

void write_workflow_folder(const fs::path& folder, const Workflow& wf) {
  const fs::path stages_dir = folder / "stages";
  try {
    create_directories_beneath(folder.parent_path(), folder);
    create_directories_beneath(folder, stages_dir);
  } catch (const OutsideRootError& e) {
    throw WorkflowIOError(e.what());
  }
  // Each file replaced whole and synced; the index last, so that a reader
  // never finds it naming a stage file not yet written.
  const auto names = detail::stage_file_names(wf);
  for (size_t i = 0; i < wf.stages.size(); ++i)
    atomic_write_beneath(folder, stages_dir / names[i], detail::render_stage_file(wf.stages[i]));
  atomic_write_beneath(folder, folder / "workflow.md", render_workflow_index(wf, names));
  for (const VaultEntry& e : list_beneath(folder, stages_dir).value_or(std::vector<VaultEntry>{})) {
    if (!e.name.ends_with(".md") || std::find(names.begin(), names.end(), e.name) != names.end()) continue;
    // A sync tool's conflict copy waits for the user to choose; never removed here.
    if (is_conflict_copy(e.name)) continue;
    bool file = e.kind == EntryKind::kFile;
    if (e.kind == EntryKind::kLink) {
      try {
        const std::optional<VaultStat> st = stat_beneath(folder, stages_dir / e.name);
        file = st && st->kind == EntryKind::kFile;
      } catch (const OutsideRootError&) {
      }
    }
    if (file) remove_beneath(folder, stages_dir / e.name);
  }
}

namespace {

// Throws WorkflowIOError "Invalid workflow id (must be kebab-case): '{id}'"
// when `id` cannot name a folder under the shared root.
void check_saved_id(const std::string& id) {
  if (!matches_slug(id)) throw WorkflowIOError("Invalid workflow id (must be kebab-case): " + quote_literal(id));
}

}  // namespace

void save_workflow(const fs::path& root, const Workflow& wf) {
  check_saved_id(wf.id);
  const fs::path folder = workflow_folder_inside(root, wf.id);
  const FolderLock lock = FolderLock::acquire_creating(folder);
  write_workflow_folder(folder, wf);
}

Workflow save_and_load_workflow(const fs::path& root, const Workflow& wf) {
  check_saved_id(wf.id);
  const fs::path folder = workflow_folder_inside(root, wf.id);
  const FolderLock lock = FolderLock::acquire_creating(folder);
  write_workflow_folder(folder, wf);
  return load_workflow(folder);
}

void delete_workflow(const fs::path& root, const std::string& workflow_id) {
  if (!matches_slug(workflow_id)) throw WorkflowIOError("Invalid workflow id: " + quote_literal(workflow_id));
  const fs::path folder = workflow_folder_inside(root, workflow_id);
  if (!entry_kind_beneath(root, folder)) return;
  // Nothing when the folder went away meanwhile; a link or a file at the
  // path is still refused by the removal below, as it always was.
  const std::optional<FolderLock> lock = FolderLock::acquire(folder);
  if (!lock && !entry_kind_beneath(root, folder)) return;
  // Entries as std::filesystem's directory_iterator saw them: a link
  // counts as what it leads to (inside the root).
  auto kind_of = [&](const fs::path& dir, const VaultEntry& e) {
    if (e.kind != EntryKind::kLink) return e.kind;
    const std::optional<VaultStat> st = stat_beneath(root, dir / e.name);
    return st ? st->kind : EntryKind::kLink;
  };
  auto entries_of = [&](const fs::path& dir) {
    return list_beneath(root, dir).value_or(std::vector<VaultEntry>{});
  };
  auto is_folder = [&](const fs::path& p) {
    const std::optional<VaultStat> st = stat_beneath(root, p);
    return st && st->kind == EntryKind::kFolder;
  };
  // Refuse before touching anything when the folder holds more than a draft
  // (published versions, other subfolders): removing the draft's files and
  // then failing on the folder would lose the draft and keep the rest.
  if (is_folder(folder)) {
    for (const VaultEntry& e : entries_of(folder)) {
      if (kind_of(folder, e) == EntryKind::kFolder && e.name != "stages") {
        throw WorkflowIOError("Cannot delete workflow " + quote_literal(workflow_id) + ": " + folder.string() +
                              " holds " + e.name + "/");
      }
    }
  }
  const fs::path stages_dir = folder / "stages";
  if (is_folder(stages_dir)) {
    for (const VaultEntry& e : entries_of(stages_dir))
      if (kind_of(stages_dir, e) == EntryKind::kFile) remove_beneath(root, stages_dir / e.name);
    remove_beneath(root, stages_dir);
  }
  // What is no folder (a file, a link to one) is not a workflow: refused,
  // never removed.
  const std::optional<std::vector<VaultEntry>> rest = list_beneath(root, folder);
  if (!rest) {
    throw fs::filesystem_error("directory iterator cannot open directory", folder,
                               std::make_error_code(std::errc::not_a_directory));
  }
  for (const VaultEntry& e : *rest)
    if (kind_of(folder, e) == EntryKind::kFile) remove_beneath(root, folder / e.name);
  remove_beneath(root, folder);
}

}  // namespace nalto
