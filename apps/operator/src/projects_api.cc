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
#include <filesystem>
#include <map>
#include <variant>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beneath.h"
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

// A listed project: what the list needs of its index (its slug, reference
// and `phase_entered`), its list item's JSON text without the closing brace
// (`stages` follows), and whether its folder holds a workflow overlay (most
// do not, so most list items read no overlay). The texts share one block: a
// list keeps a thousand of these.
class ListedProject {
 public:
  ListedProject(std::string_view slug, const std::optional<std::string>& workflow_ref, std::string_view item_head,
                Date phase_entered, bool has_overlay)
      : phase_entered(phase_entered), has_overlay(has_overlay), has_ref_(workflow_ref.has_value()) {
    text_.reserve(slug.size() + (workflow_ref ? workflow_ref->size() : 0) + item_head.size());
    text_.append(slug);
    slug_end_ = text_.size();
    if (workflow_ref) text_.append(*workflow_ref);
    ref_end_ = text_.size();
    text_.append(item_head);
  }

  std::string_view slug() const { return std::string_view(text_).substr(0, slug_end_); }
  std::optional<std::string_view> workflow_ref() const {
    if (!has_ref_) return std::nullopt;
    return std::string_view(text_).substr(slug_end_, ref_end_ - slug_end_);
  }
  std::string_view item_head() const { return std::string_view(text_).substr(ref_end_); }
  size_t heap_bytes() const { return text_.capacity(); }

  Date phase_entered;
  bool has_overlay;

 private:
  std::string text_;  // slug, reference, item head
  uint32_t slug_end_ = 0;
  uint32_t ref_end_ = 0;
  bool has_ref_;
};

// A `stages` array as the list writes it: each stage's JSON text. Equal
// texts are one shared copy (the versions of a workflow mostly repeat their
// stages). Null for a project whose stages cannot be had.
using StageTexts = std::vector<std::shared_ptr<const std::string>>;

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

StageTexts stage_texts(const Workflow& workflow) {
  StageTexts texts;
  texts.reserve(workflow.stages.size());
  for (const auto& stage : workflow.stages) {
    texts.push_back(
        stage_text_pool().intern(detail::stage_to_json(stage).dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  return texts;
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
  std::string head = detail::project_to_json(*meta).dump(-1, ' ', false, Json::error_handler_t::replace);
  head.pop_back();  // the closing brace
  head.shrink_to_fit();
  const bool has_overlay = !stamped || stamp_entry(dir / kOverrideFilename).has_value();
  ListedProject listed(meta->slug, meta->workflow_ref, head, meta->phase_entered, has_overlay);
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
  size_t bytes = texts.capacity() * sizeof(StageTexts::value_type);
  for (const auto& text : texts) bytes += text->capacity();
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

// The project list's answer: each project's object followed by `stages`,
// written as text (a thousand projects share a few hundred stage arrays, so
// each stage is written once and copied as text).
std::string project_list_json(const fs::path& vault_root) {
  const std::vector<std::string> names = project_folder_names(vault_root);
  std::vector<std::shared_ptr<const ListedProject>> read(names.size());
  const std::string projects_folder = (vault_root / "projects").native() + '/';
  parallel_for(names.size(), [&](size_t i) { read[i] = listed_project(vault_root, projects_folder, names[i]); });
  std::vector<std::shared_ptr<const ListedProject>> projects;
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
  std::vector<std::shared_ptr<const StageTexts>> stages(projects.size());
  parallel_for(projects.size(), [&](size_t i) { stages[i] = list_item_stages(*projects[i], vault_root, memo); });
  size_t size = 2;
  for (size_t i = 0; i < projects.size(); ++i) {
    size += projects[i]->item_head().size() + 16;
    if (stages[i])
      for (const auto& text : *stages[i]) size += text->size() + 1;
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
      for (size_t k = 0; k < stages[i]->size(); ++k) {
        if (k > 0) out += ',';
        out += *(*stages[i])[k];
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  return out;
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
    } catch (const ValidationError& e) {
      throw HttpError(400, e.what());
    }
  }
  auto versions = list_versions(workflow_dir);
  if (versions.empty()) {
    try {
      versions.push_back(publish(workflow_dir));
    } catch (const ValidationError& e) {
      throw HttpError(400, e.what());
    } catch (const WorkflowIOError& e) {
      throw HttpError(400, e.what());
    }
  }
  return workflow_id + "@" + versions.back();
}

Json create_project_answer(AppState& state, const NewProjectBody& body) {
  const OnboardingConfig config = require_config(state);
  if (body.slug.front() == '.') throw HttpError(400, "Invalid project slug: " + quote_literal(body.slug));

  std::optional<std::string> ref = body.workflow_ref;
  if (!ref) ref = default_project_ref(state, config.vault_root);
  if (!ref) throw HttpError(409, kNoWorkflow);

  Workflow workflow;
  try {
    workflow = load_ref(*ref, config.vault_root);
  } catch (const WorkflowRefError& e) {
    throw HttpError(400, e.what());
  }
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
  state.remove_active_run(slug);
  state.clear_prompt_overrides(slug);
}

Json gate_blocked_body(const WorkflowGateBlockedError& e) {
  Json body = Json::object();
  body["error"] = "gate_blocked";
  body["stage_id"] = e.stage_id;
  body["verdict"] = std::string(to_string(e.verdict));
  body["token"] = json_or_null(e.token);
  body["reasoning_excerpt"] = json_or_null(e.reasoning_excerpt);
  body["actions"] = Json::array({"rerun", "override"});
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
  app.get("/api/projects", [state](Request&) {
    const OnboardingConfig config = require_config(*state);
    const auto answer = project_list_runs().get(config.vault_root.native(), [&] {
      return std::make_shared<const std::string>(project_list_json(config.vault_root));
    });
    return Response::shared_text(answer, 200, "application/json");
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
    const std::string lock_key = AppState::project_lock_key(project_dir);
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
          const Stage* stage = nullptr;
          std::string prompt;
          try {
            stage = &pw.current_stage();
            if (auto draft = state->prompt_override(slug, stage->id)) {
              prompt = *draft;
            } else {
              prompt = pw.render_prompt(*knowledge_repo, feedback);
            }
          } catch (const WorkflowRefError&) {
            throw;
          } catch (const ValidationError& e) {
            // A closed project, a phase the workflow lacks, an input file
            // that is not text: nothing to run.
            throw HttpError(409, e.what());
          }
          return RunPlan{pw.project_dir(), stage->id,
                         [orchestrator, prompt](const EventConsumer& consumer) {
                           orchestrator->run_stage(prompt, consumer);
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
          return RunPlan{project_dir, phase, [orchestrator, message](const EventConsumer& consumer) {
                           orchestrator->run_stage(message, consumer);
                         }};
        });
        return sse_response(std::move(run));
      },
      Body::kJson);

  app.get("/api/projects/{slug}/stage/stream", [state](Request& req) {
    auto run = state->active_run(req.path_param("slug"));
    if (!run) return Response::empty(204);
    return sse_response(std::move(run));
  });

  app.post(
      "/api/projects/{slug}/approve",
      [state](Request& req) {
        const std::string slug = req.path_param("slug");
        const std::string summary = http::read_body(req, read_summary);
        const OnboardingConfig config = require_config(*state);
        const ProjectWorkflow pw = workflow_for(*state, slug);
        ProjectMeta moved;
        try {
          moved = pw.approve_and_advance(summary, config.display_name);
        } catch (const WorkflowGateBlockedError& e) {
          return Response::json(gate_blocked_body(e), 409);
        } catch (const WorkflowStateError& e) {
          throw HttpError(409, e.what());
        } catch (const WorkflowRefError&) {
          throw;
        } catch (const ValidationError& e) {
          throw HttpError(409, e.what());
        }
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
        ProjectMeta moved;
        try {
          moved = pw.override_gate(summary, reason, config.display_name);
        } catch (const WorkflowStateError& e) {
          throw HttpError(409, e.what());
        } catch (const ValidationError& e) {
          throw HttpError(400, e.what());
        }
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
        ProjectMeta moved;
        try {
          moved = pw.revert_to_stage(stage_id, reason, config.display_name);
        } catch (const ValidationError& e) {
          throw HttpError(400, e.what());
        }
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
