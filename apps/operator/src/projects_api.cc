// Projects and the stage loop: the project list and detail, creating and
// deleting projects, stage runs and chat replies streamed as server-sent
// events, re-attaching to a run, approval, gate override, revert and a
// stage's history.
//
// A project's run slot and prompt drafts belong to the stage it stands on:
// every change of phase through these endpoints (approve, override, revert)
// and the deletion of the project drop them.
#include "operator/src/projects_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <variant>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beneath.h"
#include "core/conflict_copy.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/parallel.h"
#include "core/shared_runs.h"
#include "core/stamped_cache.h"
#include "core/text.h"
#include "core/text_pool.h"
#include "core/validation.h"
#include "engine/project_workflow.h"
#include "operator/src/api.h"
#include "projects/overrides.h"
#include "projects/project_store.h"
#include "projects/workflow_refs.h"
#include "workflows/playbooks.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto::op {

namespace {

// Why `ref` cannot be a new project's reference (it does not parse, or is
// of the legacy kind), or nothing when it can.
std::optional<std::string> validate_workflow_ref(const std::string& ref);

using http::HttpError;
using http::Request;
using http::Response;
using http::Body;

const log::Logger kLog("projects_api");

constexpr const char* kNoRunInFlight = "No stage run or chat reply is in flight for this project";
constexpr const char* kNoKnowledgeRepo = "Knowledge repo (quillstone) not found";
constexpr const char* kNoWorkflow =
    "No workflow available: configure a playbook or author a builder workflow before creating a project.";

[[noreturn]] void invalid_stage_id() { throw HttpError(400, "Invalid stage id"); }

// ---- request bodies ----

NewProjectBody read_new_project_body(const Json& body) {
  FieldReader r(body);
  NewProjectBody out;
  out.slug = r.str("slug");
  out.client = r.str("client");
  out.workflow_ref = r.str_opt("workflow_ref");
  if (r.has("slug") && body["slug"].is_string()) {
    r.min_length("slug", out.slug, 1);
    r.max_length("slug", out.slug, 120);
    r.pattern("slug", out.slug, kSafeSlugRe);
  }
  if (r.has("client") && body["client"].is_string()) {
    r.min_length("client", out.client, 1);
    r.max_length("client", out.client, 200);
  }
  if (out.workflow_ref) {
    const size_t faults_before = r.sink().size();
    r.min_length("workflow_ref", *out.workflow_ref, 1);
    r.max_length("workflow_ref", *out.workflow_ref, 200);
    if (r.sink().size() == faults_before) {
      if (auto problem = validate_workflow_ref(*out.workflow_ref)) {
        r.fail("workflow_ref", "value_error", "Value error, " + *problem, *out.workflow_ref);
      }
    }
  }
  r.finish();
  return out;
}

std::optional<std::string> read_feedback(const Json& body) {
  FieldReader r(body);
  auto feedback = r.str_opt("feedback");
  r.finish();
  return feedback;
}

// A required text of at least one character, at most `max_length` when given.
std::string required_text(FieldReader& r, const Json& body, std::string_view key,
                          std::optional<size_t> max_length = std::nullopt) {
  std::string value = r.str(key);
  if (r.has(key) && body[std::string(key)].is_string()) {
    r.min_length(key, value, 1);
    if (max_length) r.max_length(key, value, *max_length);
  }
  return value;
}

std::string read_message(const Json& body) {
  FieldReader r(body);
  std::string message = required_text(r, body, "message");
  r.finish();
  return message;
}

std::string read_summary(const Json& body) {
  FieldReader r(body);
  std::string summary = required_text(r, body, "summary");
  r.finish();
  return summary;
}

std::pair<std::string, std::string> read_override(const Json& body) {
  FieldReader r(body);
  std::string summary = required_text(r, body, "summary");
  std::string reason = required_text(r, body, "override_reason", 600);
  r.finish();
  return {std::move(summary), std::move(reason)};
}

std::pair<std::string, std::string> read_revert(const Json& body) {
  FieldReader r(body);
  std::string stage_id = required_text(r, body, "stage_id");
  std::string reason = required_text(r, body, "reason", 400);
  r.finish();
  return {std::move(stage_id), std::move(reason)};
}

// A listed project: what the list needs of its index (its slug, reference,
// phase and `phase_entered`), its list item's JSON text without the closing
// brace (`stages` follows), the same of its summary item, and whether its
// folder holds a workflow overlay (most do not, so most list items read no
// overlay). The texts share one block: a list keeps a thousand of these.
class ListedProject {
 public:
  ListedProject(std::string_view slug, const std::optional<std::string>& workflow_ref, std::string_view phase,
                std::string_view item_head, std::string_view summary_head, Date phase_entered, bool has_overlay)
      : phase_entered(phase_entered), has_overlay(has_overlay), has_ref_(workflow_ref.has_value()) {
    text_.reserve(slug.size() + (workflow_ref ? workflow_ref->size() : 0) + phase.size() + item_head.size() +
                  summary_head.size());
    text_.append(slug);
    slug_end_ = static_cast<uint32_t>(text_.size());
    if (workflow_ref) text_.append(*workflow_ref);
    ref_end_ = static_cast<uint32_t>(text_.size());
    text_.append(phase);
    phase_end_ = static_cast<uint32_t>(text_.size());
    text_.append(item_head);
    head_end_ = static_cast<uint32_t>(text_.size());
    text_.append(summary_head);
  }

  std::string_view slug() const { return std::string_view(text_).substr(0, slug_end_); }
  std::optional<std::string_view> workflow_ref() const {
    if (!has_ref_) return std::nullopt;
    return std::string_view(text_).substr(slug_end_, ref_end_ - slug_end_);
  }
  std::string_view phase() const { return std::string_view(text_).substr(ref_end_, phase_end_ - ref_end_); }
  std::string_view item_head() const { return std::string_view(text_).substr(phase_end_, head_end_ - phase_end_); }
  std::string_view summary_head() const { return std::string_view(text_).substr(head_end_); }
  size_t heap_bytes() const { return text_.capacity(); }

  Date phase_entered;
  bool has_overlay;

 private:
  std::string text_;  // slug, reference, phase, item head, summary head
  uint32_t slug_end_ = 0;
  uint32_t ref_end_ = 0;
  uint32_t phase_end_ = 0;
  uint32_t head_end_ = 0;
  bool has_ref_;
};

// A `stages` array as the list writes it: each stage's JSON text, and for
// the summary each stage's id and its name as a JSON string. Equal texts
// are one shared copy (the versions of a workflow mostly repeat their
// stages). Null for a project whose stages cannot be had.
struct StageTexts {
  std::vector<std::shared_ptr<const std::string>> texts;
  std::vector<std::shared_ptr<const std::string>> ids;
  std::vector<std::shared_ptr<const std::string>> names;

  size_t heap_bytes() const {
    size_t bytes = 3 * texts.capacity() * sizeof(std::shared_ptr<const std::string>);
    for (const auto& text : texts) bytes += text->capacity();
    for (const auto& id : ids) bytes += id->capacity();
    for (const auto& name : names) bytes += name->capacity();
    return bytes;
  }
};

// The project list's parts, kept while the files they were made from are
// unchanged: each project's index, and each pinned version's stages (a
// thousand projects share a few hundred versions, and those a few hundred
// distinct stages). Together under 2 MB for a vault of a thousand
// projects on a hundred workflows.
StampedCache<ListedProject>& listed_project_cache() {
  static StampedCache<ListedProject> cache(2 << 20);
  return cache;
}
StampedCache<StageTexts>& pinned_stages_cache() {
  static StampedCache<StageTexts> cache(2 << 20);
  return cache;
}
TextPool& stage_text_pool() {
  static auto* pool = new TextPool;  // outlives the caches that hold its texts
  return *pool;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

StageTexts stage_texts(const Workflow& workflow) {
  StageTexts out;
  out.texts.reserve(workflow.stages.size());
  out.ids.reserve(workflow.stages.size());
  out.names.reserve(workflow.stages.size());
  for (const auto& stage : workflow.stages) {
    out.texts.push_back(stage_text_pool().intern(compact(detail::stage_to_json(stage))));
    out.ids.push_back(stage_text_pool().intern(stage.id));
    out.names.push_back(stage_text_pool().intern(compact(Json(stage.name))));
  }
  return out;
}

// The summary item of a project without its `stage_*` members and closing
// brace: what the home screen's table shows of its index.
std::string summary_head(const ProjectMeta& meta) {
  Json j = Json::object();
  j["slug"] = meta.slug;
  j["client"] = meta.client;
  j["phase"] = meta.phase;
  j["phase_entered"] = format_date(meta.phase_entered);
  j["last_event"] = json_or_null(meta.last_event);
  j["workflow_ref"] = json_or_null(meta.workflow_ref);
  std::string text = compact(j);
  text.pop_back();
  return text;
}

// `projects` is the projects folder's path with a trailing slash, made once
// per list: the key, the project folder's path, is then one append (a list
// of a thousand projects looks up a thousand keys).
std::shared_ptr<const ListedProject> listed_project(const fs::path& vault_root, const std::string& projects,
                                                    const std::string& name) {
  const std::string key = projects + name;
  if (auto kept = listed_project_cache().find(key)) return kept;
  const fs::path dir = key;
  // The folder is stamped before its overlay is looked for: an overlay made
  // after that changes the folder, and the kept item with it.
  FileStamps reads;
  const std::optional<FileStamp> folder = stamp_entry(dir);
  const bool stamped = folder.has_value();
  if (stamped) reads.push_back(*folder);
  std::optional<ProjectMeta> meta = read_listed_project(vault_root, name, &reads);
  if (!meta) return nullptr;
  std::string head = compact(detail::project_to_json(*meta));
  head.pop_back();  // the closing brace
  head.shrink_to_fit();
  const bool has_overlay = !stamped || stamp_entry(dir / kOverrideFilename).has_value();
  ListedProject listed(meta->slug, meta->workflow_ref, meta->phase, head, summary_head(*meta), meta->phase_entered,
                       has_overlay);
  if (!stamped) reads.clear();
  const size_t bytes = listed.heap_bytes();
  return listed_project_cache().put(key, reads, std::move(listed), bytes);
}

// The stages of the pinned version `ref` as the list writes them for a
// project without an overlay. Throws as load_ref does.
std::shared_ptr<const StageTexts> pinned_stages(const fs::path& vault_root, const std::string& ref) {
  const std::string key = vault_root.native() + '\n' + ref;
  if (auto kept = pinned_stages_cache().find(key)) return kept;
  FileStamps reads;
  StageTexts texts = stage_texts(load_ref(ref, vault_root, &reads));
  // Counted whole, though other versions may share the texts: the limit
  // then bounds them too.
  const size_t bytes = texts.heap_bytes();
  return pinned_stages_cache().put(key, reads, std::move(texts), bytes);
}

// The pinned versions of one project list, each read once. A reference that
// fails fails the same way for every project on it.
class RefMemo {
 public:
  // Reads every reference of `refs` (two threads when there are many).
  RefMemo(const fs::path& vault_root, const std::vector<std::string>& refs) {
    std::vector<Entry> loaded(refs.size());
    parallel_for(refs.size(), [&](size_t i) {
      try {
        loaded[i] = pinned_stages(vault_root, refs[i]);
      } catch (...) {
        loaded[i] = std::current_exception();
      }
    });
    for (size_t i = 0; i < refs.size(); ++i) seen_.emplace(refs[i], std::move(loaded[i]));
  }

  // The stages of `ref`. REQUIRES: `ref` was among the references read.
  const std::shared_ptr<const StageTexts>& get(std::string_view ref) const {
    const Entry& entry = seen_.find(ref)->second;
    if (auto* error = std::get_if<std::exception_ptr>(&entry)) std::rethrow_exception(*error);
    return std::get<std::shared_ptr<const StageTexts>>(entry);
  }

 private:
  using Entry = std::variant<std::shared_ptr<const StageTexts>, std::exception_ptr>;
  std::map<std::string, Entry, std::less<>> seen_;  // read-only once constructed
};

// The `stages` of a project's list item: its effective workflow's stages,
// or null when they cannot be had (logged at debug level for a reference
// problem, as a warning otherwise).
std::shared_ptr<const StageTexts> list_item_stages(const ListedProject& listed, const fs::path& vault_root,
                                                   const RefMemo& memo) {
  try {
    const std::optional<std::string_view> ref = listed.workflow_ref();
    const ParsedRef parsed = project_ref(listed.slug(), ref);
    const auto& pinned = memo.get(*ref);
    if (!listed.has_overlay) return pinned;
    const std::optional<Overrides> overlay = load_overrides(vault_root / "projects" / listed.slug(), *parsed.pin());
    if (!overlay) return pinned;
    return std::make_shared<const StageTexts>(stage_texts(apply(load_ref(std::string(*ref), vault_root), *overlay)));
  } catch (const WorkflowRefError& e) {
    kLog.debug("Skipping stages for %s: %s", std::string(listed.slug()).c_str(), e.what());
  } catch (const std::exception& e) {
    kLog.warning("Skipping unreadable workflow for %s: %s", std::string(listed.slug()).c_str(), e.what());
  }
  return nullptr;
}

// The projects of a list with their stages (null where none can be had),
// in the list's order.
struct ListedProjects {
  std::vector<std::shared_ptr<const ListedProject>> projects;
  std::vector<std::shared_ptr<const StageTexts>> stages;
};

ListedProjects read_project_list(const fs::path& vault_root) {
  const std::vector<std::string> names = project_folder_names(vault_root);
  std::vector<std::shared_ptr<const ListedProject>> read(names.size());
  const std::string projects_folder = (vault_root / "projects").native() + '/';
  parallel_for(names.size(), [&](size_t i) { read[i] = listed_project(vault_root, projects_folder, names[i]); });
  ListedProjects out;
  auto& projects = out.projects;
  projects.reserve(read.size());
  for (auto& p : read)
    if (p) projects.push_back(std::move(p));
  sort_listed_projects(projects, [](const auto& p) -> const ListedProject& { return *p; });

  std::vector<std::string_view> pinned;
  for (const auto& project : projects) {
    const std::optional<std::string_view> ref = project->workflow_ref();
    if (ref && !ref->empty()) pinned.push_back(*ref);
  }
  std::sort(pinned.begin(), pinned.end());
  pinned.erase(std::unique(pinned.begin(), pinned.end()), pinned.end());
  const RefMemo memo(vault_root, std::vector<std::string>(pinned.begin(), pinned.end()));
  out.stages.resize(projects.size());
  parallel_for(projects.size(), [&](size_t i) { out.stages[i] = list_item_stages(*projects[i], vault_root, memo); });
  return out;
}

// The project list's answer: each project's object followed by `stages`,
// written as text (a thousand projects share a few hundred stage arrays, so
// each stage is written once and copied as text).
std::string full_list_json(const ListedProjects& list) {
  const auto& [projects, stages] = list;
  size_t size = 2;
  for (size_t i = 0; i < projects.size(); ++i) {
    size += projects[i]->item_head().size() + 16;
    if (stages[i])
      for (const auto& text : stages[i]->texts) size += text->size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < projects.size(); ++i) {
    if (i > 0) out += ',';
    out += projects[i]->item_head();
    out += ",\"stages\":";
    if (!stages[i]) {
      out += "null";
    } else {
      out += '[';
      for (size_t k = 0; k < stages[i]->texts.size(); ++k) {
        if (k > 0) out += ',';
        out += *stages[i]->texts[k];
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  return out;
}

// The summary form of the list: per project what the home screen's table
// shows, its current stage's name and place instead of every stage.
//   {"slug", "client", "phase", "phase_entered", "last_event", "workflow_ref",
//    "stage_name", "stage_number", "stage_count"}
// `stage_count` is null when the project's workflow cannot be loaded;
// `stage_name` and `stage_number` (from 1) are null when the phase is none
// of its stages (a closed project, or a phase the workflow lacks).
std::string summary_list_json(const ListedProjects& list) {
  const auto& [projects, stages] = list;
  std::string out;
  out.reserve(2 + projects.size() * 256);
  out += '[';
  for (size_t i = 0; i < projects.size(); ++i) {
    if (i > 0) out += ',';
    const ListedProject& project = *projects[i];
    out += project.summary_head();
    const StageTexts* own = stages[i].get();
    std::optional<size_t> at;
    if (own) {
      for (size_t k = 0; k < own->ids.size() && !at; ++k)
        if (*own->ids[k] == project.phase()) at = k;
    }
    out += ",\"stage_name\":";
    out += at ? std::string_view(*own->names[*at]) : std::string_view("null");
    out += ",\"stage_number\":";
    out += at ? std::to_string(*at + 1) : "null";
    out += ",\"stage_count\":";
    out += own ? std::to_string(own->ids.size()) : "null";
    out += '}';
  }
  out += ']';
  return out;
}

// The forms of the project list (`?view=`).
enum class ListView { kFull, kSummary };

ListView list_view(const Request& req) {
  const std::optional<std::string> view = req.query("view");
  if (!view || *view == "full") return ListView::kFull;
  if (*view == "summary") return ListView::kSummary;
  throw HttpError(400, "Unknown view " + quote_literal(*view) + ": use 'summary', or leave it out for the full list");
}

std::string project_list_json(const fs::path& vault_root, ListView view) {
  const ListedProjects list = read_project_list(vault_root);
  return view == ListView::kSummary ? summary_list_json(list) : full_list_json(list);
}

// A weak validator of a list answer: a hash of its bytes and its length.
// Weak, because the same answer also goes out gzipped.
std::string list_etag(std::string_view body) {
  char text[48];
  std::snprintf(text, sizeof text, "W/\"%016zx-%zx\"", std::hash<std::string_view>{}(body), body.size());
  return text;
}

// Whether an If-None-Match value names `etag` (or is "*"), compared weakly.
bool none_match_hits(std::string_view if_none_match, std::string_view etag) {
  const auto opaque = [](std::string_view tag) {
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
  };
  const std::string_view wanted = opaque(etag);
  while (!if_none_match.empty()) {
    const size_t comma = if_none_match.find(',');
    const std::string_view tag = opaque(if_none_match.substr(0, comma));
    if (tag == "*" || tag == wanted) return true;
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

// The project lists under way: clients that ask at once share one reading
// of the vault (see SharedRuns), so a burst costs one list at a time.
SharedRuns<std::string>& project_list_runs() {
  static SharedRuns<std::string> runs;
  return runs;
}

// ---- project creation ----

// The reference a new project without one gets: the central workflow of
// the loaded playbook, pinned at its latest published version. The
// workflow is ingested (and published as v1) when the vault has none yet,
// and a draft without versions is published first. Nothing without a
// playbook.
std::optional<std::string> default_project_ref(AppState& state, const fs::path& vault_root) {
  const auto playbook = state.playbook();
  if (!playbook) return std::nullopt;
  const std::string workflow_id = playbook_to_workflow_id(playbook->name);
  const fs::path workflow_dir = vault_root / "workflows" / workflow_id;
  if (!entry_kind_beneath(vault_root, workflow_dir)) {
    const auto knowledge_repo = state.knowledge_repo();
    if (!knowledge_repo) throw HttpError(409, kNoKnowledgeRepo);
    try {
      ingest_playbook(*playbook, vault_root, *knowledge_repo, /*publish_v1=*/true);
    } catch (const WorkflowExistsError&) {
      // Made by a concurrent request meanwhile: use that one.
    }
  }
  auto versions = list_versions(workflow_dir);
  if (versions.empty()) versions.push_back(publish(workflow_dir));
  return workflow_id + "@" + versions.back();
}

Json create_project_answer(AppState& state, const NewProjectBody& body) {
  const OnboardingConfig config = require_config(state);
  if (body.slug.front() == '.') throw HttpError(400, "Invalid project slug: " + quote_literal(body.slug));
  // The project list, search and the change feed take such a folder for a
  // sync tool's copy of another and never show it.
  if (is_conflict_copy(body.slug)) {
    throw HttpError(400, "Invalid project slug: " + quote_literal(body.slug) +
                             " is how sync tools name a conflicting copy. Choose another slug.");
  }

  std::optional<std::string> ref = body.workflow_ref;
  if (!ref) ref = default_project_ref(state, config.vault_root);
  if (!ref) throw HttpError(409, kNoWorkflow);

  const Workflow workflow = load_ref(*ref, config.vault_root);
  if (workflow.stages.empty()) {
    throw HttpError(409, "Workflow " + quote_literal(workflow.id) +
                             " has no stages: add a stage before creating a project on it.");
  }
  try {
    return detail::project_to_json(
        create_project(config.vault_root, body.slug, body.client, workflow.stages.front().id, *ref));
  } catch (const AlreadyExistsError&) {
    throw HttpError(409, "Slug " + quote_literal(body.slug) + " already in use");
  }
}

// ---- stage moves ----

// Drops the run slot and prompt drafts of a project that moved to another
// stage.
void left_stage(AppState& state, const std::string& slug) {
  state.runs().remove(slug);
  state.prompt_drafts().clear(slug);
}

// What approval would see at the project's current stage, read through the
// same lookup and parser: "status" is "ready", "blocked", "no_review" (the
// gate's review file is not there) or "not_a_gate"; "verdict" is the
// verdict approval would decide on, null away from a gate.
Json gate_verdict_body(const ProjectWorkflow& pw) {
  const Stage stage = pw.current_stage();
  const std::optional<GateReview> review = pw.review_current_gate();
  Json body = Json::object();
  body["stage_id"] = stage.id;
  body["gate"] = stage.gate;
  if (!review) {
    body["status"] = "not_a_gate";
    body["verdict"] = nullptr;
    body["token"] = nullptr;
    body["reasoning_excerpt"] = nullptr;
  } else {
    const bool ready = review->result.verdict == QAVerdict::kReady;
    body["status"] = ready ? "ready" : review->review_found ? "blocked" : "no_review";
    body["verdict"] = std::string(to_string(review->result.verdict));
    body["token"] = json_or_null(review->result.token);
    body["reasoning_excerpt"] = json_or_null(review->result.reasoning_excerpt);
  }
  body["review_file"] = stage.artifact_outputs.empty() ? Json(nullptr) : Json(stage.artifact_outputs.front());
  return body;
}

Json advanced_to(const ProjectMeta& project) {
  Json body = Json::object();
  body["advanced_to"] = project.phase;
  return body;
}

}  // namespace

// ---- wire forms ----

Json detail::project_to_json(const ProjectMeta& project) {
  Json j = Json::object();
  j["slug"] = project.slug;
  j["client"] = project.client;
  j["phase"] = project.phase;
  j["phase_entered"] = format_date(project.phase_entered);
  j["open_gaps"] = project.open_gaps;
  j["open_cycles"] = project.open_cycles;
  j["last_event"] = json_or_null(project.last_event);
  j["spec_link"] = json_or_null(project.spec_link);
  j["bit_us_tags"] = project.bit_us_tags;
  j["workflow_ref"] = json_or_null(project.workflow_ref);
  Json inputs = Json::object();
  for (const auto& [stage_id, values] : project.stage_inputs) {
    Json stage_values = Json::object();
    for (const auto& [key, value] : values) stage_values[key] = value;
    inputs[stage_id] = std::move(stage_values);
  }
  j["stage_inputs"] = std::move(inputs);
  return j;
}

Json detail::stage_to_json(const Stage& stage) {
  Json inputs = Json::array();
  for (const auto& in : stage.operator_inputs) inputs.push_back(to_json(in));
  Json j = Json::object();
  j["id"] = stage.id;
  j["name"] = stage.name;
  j["goal"] = stage.goal;
  j["operator_inputs"] = std::move(inputs);
  j["artifact_inputs"] = stage.artifact_inputs;
  j["artifact_outputs"] = stage.artifact_outputs;
  j["gate"] = stage.gate;
  return j;
}

namespace {

std::optional<std::string> validate_workflow_ref(const std::string& ref) {
  ParsedRef parsed;
  try {
    parsed = parse_ref(ref);
  } catch (const WorkflowRefError& e) {
    return std::string(e.what());
  }
  if (parsed.kind == RefKind::kLegacy) {
    return "Legacy workflow_ref " + quote_literal(ref) +
           " not allowed for new projects; use '<id>@vN' or '<id>@draft'";
  }
  return std::nullopt;
}

}  // namespace

// ---- routes ----

void register_project_routes(http::App& app, std::shared_ptr<AppState> state) {
  // The list carries an ETag: a page that has the list already asks with
  // If-None-Match and gets 304 while nothing changed, without the body.
  app.get("/api/projects", [state](Request& req) {
    const OnboardingConfig config = require_config(*state);
    const ListView view = list_view(req);
    const std::string key = config.vault_root.native() + (view == ListView::kSummary ? "\nsummary" : "\nfull");
    const auto answer = project_list_runs().get(
        key, [&] { return std::make_shared<const std::string>(project_list_json(config.vault_root, view)); });
    const std::string etag = list_etag(*answer);
    if (const auto asked = req.header("If-None-Match"); asked && none_match_hits(*asked, etag)) {
      return Response::empty(304).with_header("ETag", etag);
    }
    return Response::shared_text(answer, 200, "application/json").with_header("ETag", etag);
  });

  app.get("/api/projects/{slug}", [state](Request& req) {
    const std::string slug = req.path_param("slug");
    const OnboardingConfig config = require_config(*state);
    const fs::path project_dir = resolve_project_dir(*state, slug);
    migrate_if_legacy(*state, project_dir);
    const ProjectMeta project = read_project(project_dir);
    const Workflow workflow = load_project_workflow(slug, project_dir, config.vault_root);
    Json body = detail::project_to_json(project);
    const auto statuses = compute_stage_statuses(workflow.stages, project.phase);
    Json stages = Json::array();
    for (size_t i = 0; i < workflow.stages.size(); ++i) {
      Json entry = Json::object();
      entry["stage"] = detail::stage_to_json(workflow.stages[i]);
      entry["state"] = std::string(to_string(statuses[i].state));
      stages.push_back(std::move(entry));
    }
    body["workflow_stages"] = std::move(stages);
    body["current_stage_id"] = project.phase;
    body["workflow_ref"] = json_or_null(project.workflow_ref);
    body["workflow_name"] = workflow.name;
    return Response::json(body);
  });

  app.post(
      "/api/projects",
      [state](Request& req) {
        const NewProjectBody body = http::read_body(req, read_new_project_body);
        return Response::json(create_project_answer(*state, body), 201);
      },
      Body::kJson);

  app.del("/api/projects/{slug}", [state](Request& req) {
    const std::string slug = req.path_param("slug");
    const fs::path project_dir = resolve_project_dir(*state, slug);
    // A run still going would append its transcript under the old path at
    // its close, making a folder of the slug again; so a project with a run
    // in flight is not deleted.
    reject_if_run_in_flight(*state, slug);
    const std::string lock_key = ProjectLocks::key(project_dir);
    delete_project(project_dir);
    state->forget_project(slug, lock_key);
    return Response::empty(204);
  });

  app.post(
      "/api/projects/{slug}/stage/run",
      [state](Request& req) {
        const std::string slug = req.path_param("slug");
        const std::optional<std::string> feedback = http::read_body(req, read_feedback);
        auto run = start_run(*state, slug, [&]() -> RunPlan {
          const auto knowledge_repo = state->knowledge_repo();
          if (!knowledge_repo) throw HttpError(409, kNoKnowledgeRepo);
          const ProjectWorkflow pw = workflow_for(*state, slug);
          auto orchestrator = orchestrator_for(*state, slug);
          const Stage* stage = &pw.current_stage();
          std::string prompt;
          if (auto draft = state->prompt_drafts().find(slug, stage->id)) {
            prompt = *draft;
          } else {
            prompt = pw.render_prompt(*knowledge_repo, feedback);
          }
          return RunPlan{pw.project_dir(), stage->id,
                         [orchestrator, prompt, stage_id = stage->id](const EventConsumer& consumer,
                                                                      const std::shared_ptr<ProcessStop>& stop) {
                           orchestrator->run_stage(prompt, consumer, default_allowed_tools(), stop, stage_id);
                         }};
        });
        return sse_response(std::move(run));
      },
      Body::kJson);

  app.post(
      "/api/projects/{slug}/chat/reply",
      [state](Request& req) {
        const std::string slug = req.path_param("slug");
        const std::string message = http::read_body(req, read_message);
        auto run = start_run(*state, slug, [&]() -> RunPlan {
          auto orchestrator = orchestrator_for(*state, slug);
          const fs::path project_dir = resolve_project_dir(*state, slug);
          const std::string phase = read_project(project_dir).phase;
          return RunPlan{project_dir, phase,
                         [orchestrator, message, phase](const EventConsumer& consumer,
                                                        const std::shared_ptr<ProcessStop>& stop) {
                           orchestrator->run_stage(message, consumer, default_allowed_tools(), stop, phase);
                         }};
        });
        return sse_response(std::move(run));
      },
      Body::kJson);

  // Ends the project's run in flight (see stop_run) and answers once it has
  // closed: {"stage_id": ..., "stopped": true}, or "stopped": false when the
  // run came to its own end first.
  app.post("/api/projects/{slug}/stage/stop", [state](Request& req) {
    auto run = stop_run(*state, req.path_param("slug"));
    if (!run) throw HttpError(404, kNoRunInFlight);
    const std::vector<Json> transcript = run->transcript();
    Json body = Json::object();
    body["stage_id"] = json_or_null(run->stage_id());
    body["stopped"] = !transcript.empty() && transcript.back().contains("interrupted_by");
    return Response::json(body);
  });

  // A run that has closed is replayed in full and the stream ends; its
  // answer says so before the first frame ("X-Run-Closed: true"), so a page
  // that read the stage's history after the close (the history is written
  // before the run reads as done) knows the replay is already there.
  app.get("/api/projects/{slug}/stage/stream", [state](Request& req) {
    auto run = state->runs().latest(req.path_param("slug"));
    if (!run) return Response::empty(204);
    const bool closed = run->done();
    Response res = sse_response(std::move(run));
    if (closed) res.with_header(kRunClosedHeader, "true");
    return res;
  });

  app.get("/api/projects/{slug}/stage/verdict", [state](Request& req) {
    const std::string slug = req.path_param("slug");
    require_config(*state);
    const ProjectWorkflow pw = workflow_for(*state, slug);
    return Response::json(gate_verdict_body(pw));
  });

  app.post(
      "/api/projects/{slug}/approve",
      [state](Request& req) {
        const std::string slug = req.path_param("slug");
        const std::string summary = http::read_body(req, read_summary);
        const OnboardingConfig config = require_config(*state);
        const ProjectWorkflow pw = workflow_for(*state, slug);
        const ProjectMeta moved = pw.approve_and_advance(summary, config.display_name);
        left_stage(*state, slug);
        return Response::json(advanced_to(moved));
      },
      Body::kJson);

  app.post(
      "/api/projects/{slug}/approve/override",
      [state](Request& req) {
        const std::string slug = req.path_param("slug");
        const auto [summary, reason] = http::read_body(req, read_override);
        const OnboardingConfig config = require_config(*state);
        const ProjectWorkflow pw = workflow_for(*state, slug);
        const ProjectMeta moved = pw.override_gate(summary, reason, config.display_name);
        left_stage(*state, slug);
        return Response::json(advanced_to(moved));
      },
      Body::kJson);

  app.post(
      "/api/projects/{slug}/revert",
      [state](Request& req) {
        const std::string slug = req.path_param("slug");
        const auto [stage_id, reason] = http::read_body(req, read_revert);
        const OnboardingConfig config = require_config(*state);
        const ProjectWorkflow pw = workflow_for(*state, slug);
        const ProjectMeta moved = pw.revert_to_stage(stage_id, reason, config.display_name);
        left_stage(*state, slug);
        Json body = Json::object();
        body["reverted_to"] = moved.phase;
        return Response::json(body);
      },
      Body::kJson);

  app.get("/api/projects/{slug}/history/{stage_id}", http::refusing_links_out([state](Request& req) {
            const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
            const std::string stage_id = req.path_param("stage_id");
            if (!is_valid_stage_id(stage_id)) invalid_stage_id();
            Json events = Json::array();
            for (auto& event : read_stage_history(project_dir, stage_id)) events.push_back(std::move(event));
            return Response::json(events);
          }));
}

}  // namespace nalto::op
