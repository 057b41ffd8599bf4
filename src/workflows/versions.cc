#include "workflows/versions.h"

#include <algorithm>

#include "core/conflict_copy.h"
#include "core/beneath.h"
#include "core/folder_lock.h"
#include "core/frontmatter.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/text.h"
#include "core/yaml.h"
#include "workflows/workflow_io.h"

namespace nalto {

namespace {

// Equivalence in substance: the same capability pack and the same stages,
// position by position (id, name, prompt, gate, goal, pack override, inputs
// with id/key/label/type/required/options, artifact inputs and outputs). The
// workflow's id, name, description, schema version and times do not count.
bool workflow_equiv(const Workflow& a, const Workflow& b);

// Whether the draft at `draft` and the version at `version` are equivalent.
// The draft's read failures pass to the caller; a version that cannot be
// read is never equal.
bool trees_equal(const std::filesystem::path& draft, const std::filesystem::path& version);

// Sets `latest_version` in a draft's workflow.md front matter (or removes
// the key when `version` is empty), keeping the other keys and the body, and
// replaces the file whole (a hidden temporary, then a rename).
void set_latest_version(const std::filesystem::path& workflow_md, std::string_view version);

const log::Logger kLog("versions");

// Where a project's record lives. The project store owns these files; the
// pin count reads only `workflow_ref` from their front matter, through the
// core front-matter reader, so that this subsystem does not depend on the
// project records.
constexpr const char* kProjectsDirname = "projects";
constexpr const char* kIndexFilename = "index.md";

// A folder given with a trailing separator still names the folder.
fs::path clean_dir(const fs::path& dir) {
  fs::path p = normalize_path(dir);
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  return p;
}

// The number of a version name without leading zeros ("0" for zero), so
// that numbers of any length compare and count without overflow.
std::string number_of(std::string_view version) {
  std::string_view digits = version.substr(1);
  const size_t nz = digits.find_first_not_of('0');
  return nz == std::string_view::npos ? "0" : std::string(digits.substr(nz));
}

bool number_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string increment(std::string n) {
  for (size_t i = n.size(); i-- > 0;) {
    if (n[i] != '9') {
      ++n[i];
      return n;
    }
    n[i] = '0';
  }
  return "1" + n;
}

// The same path text version_path would give, for messages about a version
// name that must not be joined to a path.
std::string version_path_text(const fs::path& workflow_dir, std::string_view version) {
  return (workflow_dir / kVersionsDirname).string() + std::string(1, fs::path::preferred_separator) +
         std::string(version);
}

// The modification time of `from` (inside `from_root`) given to `to`
// (inside `to_root`); left as it is when either cannot be reached.
void copy_times(const fs::path& from_root, const fs::path& from, const fs::path& to_root, const fs::path& to) {
  try {
    if (const std::optional<VaultStat> st = stat_beneath(from_root, from))
      set_modified_time_beneath(to_root, to, st->modified_ns);
  } catch (const std::exception& e) {
    kLog.debug("Could not copy the time of %s: %s", from.c_str(), e.what());
  }
}

// Content and modification time, written durably (replaced whole and
// synced, with its folder).
void copy_file_with_times(const fs::path& from_root, const fs::path& from, const fs::path& to_root,
                          const fs::path& to) {
  const std::optional<std::string> text = read_file_beneath(from_root, from);
  if (!text) throw NotFoundError(from.string());
  atomic_write_beneath(to_root, to, *text);
  copy_times(from_root, from, to_root, to);
}

// Every file and folder below `from`, whatever its name. A link to a file is
// copied as the file's content; a link to a folder is copied as a link, so a
// link that points back up the tree cannot make the copy endless.
void copy_tree(const fs::path& from_root, const fs::path& from, const fs::path& to_root, const fs::path& to) {
  create_directories_beneath(to_root, to);
  const std::optional<std::vector<VaultEntry>> entries = list_beneath(from_root, from);
  if (!entries) throw NotFoundError(from.string());
  for (const VaultEntry& e : *entries) {
    const fs::path source = from / e.name;
    const fs::path target = to / e.name;
    if (e.kind == EntryKind::kLink) {
      const std::optional<VaultStat> st = stat_beneath(from_root, source);
      if (!st || st->kind == EntryKind::kFolder) {
        copy_link_beneath(from_root, source, to_root, target);
      } else if (st->kind == EntryKind::kFile) {
        copy_file_with_times(from_root, source, to_root, target);
      }
    } else if (e.kind == EntryKind::kFolder) {
      copy_tree(from_root, source, to_root, target);
    } else if (e.kind == EntryKind::kFile) {
      copy_file_with_times(from_root, source, to_root, target);
    }
  }
  copy_times(from_root, from, to_root, to);
}

// Whether `path` inside `root` is a folder (links inside followed).
bool is_folder(const fs::path& root, const fs::path& path) {
  const std::optional<VaultStat> st = stat_beneath(root, path);
  return st && st->kind == EntryKind::kFolder;
}

// Whether `path` inside `root` is a regular file (links inside followed).
bool is_file(const fs::path& root, const fs::path& path) {
  const std::optional<VaultStat> st = stat_beneath(root, path);
  return st && st->kind == EntryKind::kFile;
}

// Throws OutsideRootError when a link anywhere below `dir` leads outside `src`.
void refuse_links_out_below(const fs::path& src, const fs::path& dir) {
  std::optional<std::vector<VaultEntry>> entries;
  try {
    entries = list_beneath(src, dir);
  } catch (const OutsideRootError&) {
    throw OutsideRootError(dir, src);
  }
  if (!entries) return;
  for (const VaultEntry& e : *entries) {
    const fs::path p = dir / e.name;
    if (e.kind == EntryKind::kLink) {
      if (resolve_beneath(src, p, Leaf::kMayBeMissing).status == Containment::kOutside) throw OutsideRootError(p, src);
    } else if (e.kind == EntryKind::kFolder) {
      refuse_links_out_below(src, p);
    }
  }
}

// Throws OutsideRootError, before anything is copied, when the draft's
// workflow.md or anything below its stages/ links outside the workflow
// folder.
void refuse_links_out(const fs::path& src) {
  if (resolve_beneath(src, src / "workflow.md", Leaf::kMayBeMissing).status == Containment::kOutside) {
    throw OutsideRootError(src / "workflow.md", src);
  }
  const fs::path stages = src / "stages";
  if (resolve_beneath(src, stages, Leaf::kMayBeMissing).status == Containment::kOutside) {
    throw OutsideRootError(stages, src);
  }
  refuse_links_out_below(src, stages);
}

// Copies the draft's workflow.md and stages/ (never versions/) from the
// workflow folder `src` to `dst` inside `dst_root`.
void copy_draft(const fs::path& src, const fs::path& dst_root, const fs::path& dst) {
  create_directories_beneath(dst_root, dst);
  copy_file_with_times(src, src / "workflow.md", dst_root, dst / "workflow.md");
  if (is_folder(src, src / "stages")) copy_tree(src, src / "stages", dst_root, dst / "stages");
}

void rewrite_front_matter(const fs::path& file, const yaml::Value& meta, const std::string& body) {
  // Replaced whole, like every workflow file: rewritten in place, the index
  // would read as empty to anyone reading it meanwhile (a publish of the
  // other app copying it into a version), and stay empty after a crash.
  // Never through a link out of the workflow folder.
  atomic_write_beneath(file.parent_path(), file, write_front_matter(meta, body));
}

// A hidden sibling of a version folder inside versions/, unique to this
// call: list_versions never takes it for a version.
fs::path hidden_version_sibling(const fs::path& workflow_dir, std::string_view version, std::string_view what) {
  return workflow_dir / kVersionsDirname /
         ("." + std::string(version) + "." + random_hex(12) + "." + std::string(what));
}

// Removes `p` below the workflow folder `w`; a failure is only logged.
void remove_quietly(const fs::path& w, const fs::path& p) {
  try {
    detail::remove_all_beneath(w, p);
  } catch (const std::exception& e) {
    kLog.warning("Could not remove %s: %s", p.c_str(), e.what());
  }
}

// A copy of the draft in a hidden folder of versions/, not yet a version,
// every file and folder of it synced. Nothing is left behind when the copy
// fails.
fs::path build_version(const fs::path& workflow_dir, std::string_view version) {
  const fs::path staging = hidden_version_sibling(workflow_dir, version, "new");
  try {
    refuse_links_out(workflow_dir);
    copy_draft(workflow_dir, workflow_dir, staging);
  } catch (...) {
    remove_quietly(workflow_dir, staging);
    throw;
  }
  return staging;
}

// Puts the built copy `staging` in the place of the existing version. Where
// the file system can swap two folders in one step, the version is never
// missing; elsewhere the old one is moved aside first, so the version is
// briefly absent but never mixed. The old contents are removed last.
void replace_version(const fs::path& workflow_dir, std::string_view version, const fs::path& staging) {
  const fs::path& w = workflow_dir;
  const fs::path target = version_path(workflow_dir, version);
  try {
    if (rename_beneath(w, staging, target, Replace::kExchange)) {
      remove_quietly(w, staging);  // now the old contents
      return;
    }
    const fs::path old = hidden_version_sibling(workflow_dir, version, "old");
    rename_beneath(w, target, old, Replace::kAlways);
    bool placed = false;
    try {
      placed = rename_beneath(w, staging, target, Replace::kNever);
    } catch (...) {
      try {
        rename_beneath(w, old, target, Replace::kAlways);  // the old contents back in place
      } catch (const std::exception&) {
      }
      throw;
    }
    if (!placed) {
      // Made again meanwhile by a tool that does not lock: that one stays.
      remove_quietly(w, old);
      throw AlreadyExistsError(target.string());
    }
    remove_quietly(w, old);
  } catch (...) {
    remove_quietly(w, staging);
    throw;
  }
}

}  // namespace

VersionInUseError::VersionInUseError(std::string workflow_id, std::string version, std::vector<std::string> pins)
    : RuntimeError(workflow_id + "@" + version + " is pinned by " + std::to_string(pins.size()) +
                   " project(s): " + join(pins, ", ")),
      workflow_id_(std::move(workflow_id)),
      version_(std::move(version)),
      pins_(std::move(pins)) {}

Json versions_with_pins(const fs::path& workflow_dir, const fs::path& vault_root, std::string_view workflow_id) {
  Json rows = Json::array();
  for (const auto& version : list_versions(workflow_dir)) {
    const auto pins = pinned_projects(vault_root, workflow_id, version);
    Json row = Json::object();
    row["version"] = version;
    row["pin_count"] = pins.size();
    row["pinned_projects"] = pins;
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["versions"] = std::move(rows);
  return out;
}

Json to_json(const VersionInUseError& e) {
  Json j = Json::object();
  j["message"] = e.what();
  j["pinned_projects"] = e.pins();
  return j;
}

bool detail::is_version_name(std::string_view version) {
  return version.size() >= 2 && version[0] == 'v' &&
         std::all_of(version.begin() + 1, version.end(), [](char c) { return c >= '0' && c <= '9'; });
}

fs::path version_path(const fs::path& workflow_dir, std::string_view version) {
  if (!detail::is_version_name(version)) throw ValidationError("Invalid version name: " + quote_literal(version));
  const fs::path path = workflow_dir / kVersionsDirname / std::string(version);
  // versions/ (or the version) may be a link; one out of the workflow
  // folder is never read, written or removed.
  if (resolve_beneath(workflow_dir, path, Leaf::kMayBeMissing).status == Containment::kOutside) {
    throw OutsideRootError(path, workflow_dir);
  }
  return path;
}

std::vector<std::string> list_versions(const fs::path& workflow_dir) {
  const fs::path dir = workflow_dir / kVersionsDirname;
  std::optional<std::vector<VaultEntry>> entries;
  try {
    entries = list_beneath(workflow_dir, dir);
  } catch (const OutsideRootError&) {
    kLog.warning("Skipping %s: it links outside the workflow folder", dir.c_str());
    return {};
  }
  if (!entries) return {};
  std::vector<std::pair<std::string, std::string>> found;  // (number, name)
  for (const VaultEntry& e : *entries) {
    if (!detail::is_version_name(e.name)) continue;
    bool folder = e.kind == EntryKind::kFolder;
    if (e.kind == EntryKind::kLink) {
      try {
        folder = is_folder(workflow_dir, dir / e.name);
      } catch (const OutsideRootError&) {
      }
    }
    if (folder) found.emplace_back(number_of(e.name), e.name);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return number_less(a.first, b.first);
    return a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& [number, name] : found) out.push_back(std::move(name));
  return out;
}

std::string publish(const fs::path& workflow_dir) {
  const fs::path w = clean_dir(workflow_dir);
  // One publish, save or version change of the workflow at a time: the
  // number is chosen and the draft copied with no writer in between.
  const std::optional<FolderLock> lock = FolderLock::acquire(w);
  if (!lock || !is_file(w, w / "workflow.md")) throw NoVersionsError("No workflow.md at " + w.string());
  const auto versions = list_versions(w);
  if (!versions.empty()) {
    const std::string& latest = versions.back();
    if (trees_equal(w, version_path(w, latest))) {
      kLog.info("Publish no-op: draft matches %s for %s", latest.c_str(), w.filename().c_str());
      return latest;
    }
  }
  std::string next = "v" + (versions.empty() ? std::string("1") : increment(number_of(versions.back())));
  create_directories_beneath(w, w / kVersionsDirname);
  // Built aside and renamed into place whole, so a version is complete or
  // absent. A name taken meanwhile (by a tool that does not lock) is never
  // replaced: the copy takes the next free number.
  const fs::path staging = build_version(w, next);
  try {
    while (!rename_beneath(w, staging, version_path(w, next), Replace::kNever))
      next = "v" + increment(number_of(next));
  } catch (...) {
    remove_quietly(w, staging);
    throw;
  }
  set_latest_version(w / "workflow.md", next);
  kLog.info("Published %s for workflow %s", next.c_str(), w.filename().c_str());
  return next;
}

std::vector<std::string> pinned_projects(const fs::path& vault_root, std::string_view workflow_id,
                                         std::string_view version) {
  std::vector<std::string> out;
  const fs::path projects = vault_root / kProjectsDirname;
  std::optional<std::vector<VaultEntry>> entries;
  try {
    entries = list_beneath(vault_root, projects);
  } catch (const OutsideRootError&) {
    return out;
  }
  if (!entries) return out;
  const std::string target = std::string(workflow_id) + "@" + std::string(version);
  for (const VaultEntry& e : *entries) {
    const std::string& name = e.name;
    if (name.starts_with(".") || is_conflict_copy(name)) continue;
    const fs::path index = projects / name / kIndexFilename;
    try {
      const std::optional<std::string> read = read_file_beneath(vault_root, index);
      if (!read) continue;
      const std::string& text = *read;
      // Without a backslash (the only way YAML spells a character other than
      // as itself) a value equal to the target shows it verbatim, so an
      // index that lacks it cannot pin; most indexes are decided here
      // without parsing.
      if (text.find(target) == std::string::npos && text.find('\\') == std::string::npos) continue;
      if (!is_valid_utf8(text)) continue;
      const FrontMatterDoc doc = split_front_matter(text);
      const yaml::Value* ref = doc.meta.find("workflow_ref");
      if (ref && ref->is_str() && ref->as_str() == target) out.push_back(name);
    } catch (const std::exception& ex) {
      kLog.debug("Not counting project %s: %s", name.c_str(), ex.what());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> overwrite_version(const fs::path& workflow_dir, std::string_view version,
                                           const fs::path& vault_root, bool force) {
  const fs::path w = clean_dir(workflow_dir);
  if (!detail::is_version_name(version)) throw NotFoundError(version_path_text(w, version));
  const fs::path target = version_path(w, version);
  const std::optional<FolderLock> lock = FolderLock::acquire(w);
  if (!lock || !is_folder(w, target)) throw NotFoundError(target.string());
  const std::string workflow_id = w.filename().string();
  auto pins = pinned_projects(vault_root, workflow_id, version);
  if (!pins.empty() && !force) throw VersionInUseError(workflow_id, std::string(version), pins);
  if (!is_file(w, w / "workflow.md")) throw NotFoundError((w / "workflow.md").string());
  replace_version(w, version, build_version(w, version));
  kLog.info("Overwrote %s/%s (force=%s, %d active pins)", workflow_id.c_str(), std::string(version).c_str(),
              force ? "True" : "False", static_cast<int>(pins.size()));
  return pins;
}

void delete_version(const fs::path& workflow_dir, std::string_view version, const fs::path& vault_root) {
  const fs::path w = clean_dir(workflow_dir);
  // Not a version name: no folder of that name can be a version, and the
  // text is never joined to a path.
  if (!detail::is_version_name(version)) return;
  const std::string workflow_id = w.filename().string();
  const std::optional<FolderLock> lock = FolderLock::acquire(w);
  auto pins = pinned_projects(vault_root, workflow_id, version);
  if (!pins.empty()) throw VersionInUseError(workflow_id, std::string(version), std::move(pins));
  const fs::path target = version_path(w, version);
  if (lock && is_folder(w, target)) {
    // Out of the versions in one rename, then removed: a version is never
    // seen half removed. A link is moved and removed, not followed. Gone
    // meanwhile: nothing to delete.
    const fs::path doomed = hidden_version_sibling(w, version, "old");
    try {
      rename_beneath(w, target, doomed, Replace::kAlways);
      remove_quietly(w, doomed);
    } catch (const NotFoundError&) {
    }
  }
  const auto remaining = list_versions(w);
  const fs::path index = w / "workflow.md";
  if (is_file(w, index)) set_latest_version(index, remaining.empty() ? "" : remaining.back());
  kLog.info("Deleted %s/%s \u2014 %d versions remain", workflow_id.c_str(), std::string(version).c_str(),
              static_cast<int>(remaining.size()));
}

void detail::copy_workflow_tree(const fs::path& src, const fs::path& dst) {
  refuse_links_out(src);
  detail::remove_all_beneath(dst.parent_path(), dst);
  copy_draft(src, dst.parent_path(), dst);
}

namespace {

bool trees_equal(const fs::path& draft, const fs::path& version) {
  const Workflow a = load_workflow(draft);
  Workflow b;
  try {
    b = load_workflow(version);
  } catch (const std::exception&) {
    return false;  // a damaged version is followed by a fresh one
  }
  return workflow_equiv(a, b);
}

bool workflow_equiv(const Workflow& a, const Workflow& b) {
  if (a.capability_pack != b.capability_pack || a.stages.size() != b.stages.size()) return false;
  for (size_t i = 0; i < a.stages.size(); ++i) {
    const Stage& x = a.stages[i];
    const Stage& y = b.stages[i];
    if (x.id != y.id || x.name != y.name || x.prompt != y.prompt || x.gate != y.gate || x.goal != y.goal ||
        x.capability_pack_override != y.capability_pack_override) {
      return false;
    }
    if (x.operator_inputs != y.operator_inputs) return false;  // id, key, label, type, required, options
    if (x.artifact_inputs != y.artifact_inputs || x.artifact_outputs != y.artifact_outputs) return false;
  }
  return true;
}

void set_latest_version(const fs::path& workflow_md, std::string_view version) {
  const std::optional<std::string> text = read_file_beneath(workflow_md.parent_path(), workflow_md);
  if (!text) throw NotFoundError(workflow_md.string());
  FrontMatterDoc doc = split_front_matter(*text);
  if (version.empty()) {
    doc.meta.erase("latest_version");
  } else {
    doc.meta.set("latest_version", std::string(version));
  }
  rewrite_front_matter(workflow_md, doc.meta, doc.body);
}

}  // namespace

}  // namespace nalto
