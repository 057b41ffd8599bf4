// Playbook, prompt preview and drafts, stage inputs, onboarding and
// settings endpoints.
//
// None of these takes the per-project lock: the prompt drafts live in
// AppState, the stage inputs are one whole-key rewrite of index.md through
// the project store, and every configuration change goes through
// AppState::update_config, which serialises the writers.
#include <future>
#include <map>
#include <mutex>

#include "core/fs_util.h"
#include "core/log.h"
#include "core/text.h"
#include "core/validation.h"
#include "core/vault.h"
#include "operator/src/api.h"
#include "projects/project_store.h"
#include "workflows/knowledge_repo.h"

namespace nalto::op {

using http::Body;
using http::HttpError;
using http::Request;
using http::Response;

namespace {

const log::Logger kLog("setup_api");

// ---- request bodies ----

struct StageInputsBody {
  // Kept in the body's order.
  std::vector<std::pair<std::string, std::string>> values;
};

struct PromptOverrideBody {
  std::string stage_id;
  std::string draft;
};

struct OnboardingSaveBody {
  std::string claude_binary;
  std::string vault_root;
  std::string display_name;
  std::optional<std::string> knowledge_repo;
  // Create `projects/` in an existing vault folder that lacks it (a folder
  // the builder made, say) before saving.
  bool create_projects_folder = false;
};

struct SettingsBody {
  std::optional<std::string> model;
};

StageInputsBody read_stage_inputs_body(const Json& body) {
  FieldReader r(body);
  StageInputsBody out;
  if (auto values = r.value_opt("values")) {
    if (!values->is_object()) {
      r.fail("values", "dict_type", "Input should be a valid dictionary", *values);
    } else {
      for (const auto& [key, value] : values->items()) {
        if (!value.is_string()) {
          Json loc = r.loc_of("values");
          loc.push_back(key);
          r.sink().push_back(Fault{loc, "string_type", "Input should be a valid string", value});
          continue;
        }
        out.values.emplace_back(key, value.get<std::string>());
      }
    }
  }
  r.finish();
  return out;
}

PromptOverrideBody read_prompt_override_body(const Json& body) {
  FieldReader r(body);
  PromptOverrideBody out;
  out.stage_id = r.str("stage_id");
  r.min_length("stage_id", out.stage_id, 1);
  out.draft = r.str("draft");
  r.min_length("draft", out.draft, 1);
  r.finish();
  return out;
}

OnboardingSaveBody read_onboarding_save_body(const Json& body) {
  FieldReader r(body);
  OnboardingSaveBody out;
  out.claude_binary = r.str("claude_binary");
  out.vault_root = r.str("vault_root");
  out.display_name = r.str("display_name");
  out.knowledge_repo = r.str_opt("knowledge_repo");
  out.create_projects_folder = r.boolean_or("create_projects_folder", false);
  r.finish();
  return out;
}

SettingsBody read_settings_body(const Json& body) {
  FieldReader r(body);
  SettingsBody out;
  out.model = r.str_opt("model");
  r.finish();
  return out;
}

// ---- helpers ----

// A stage id names a history file and an index key; one that is not a
// single path segment is refused.
void require_safe_stage_id(const std::string& stage_id) {
  const bool bad = stage_id.empty() || stage_id == "." || stage_id == ".." ||
                   stage_id.find('/') != std::string::npos || stage_id.find('\\') != std::string::npos;
  if (bad) throw HttpError(400, "Invalid stage id");
}

// A path text as the settings file stores it (lexical normal form), so that
// a configuration compares equal to the same one read back. An empty text is
// the current folder, as a path made from it would be.
fs::path config_path_of(const std::string& text) { return text.empty() ? fs::path(".") : normalize_path(text); }

Json saved_to_json(const std::optional<OnboardingConfig>& config) {
  if (!config) return nullptr;
  Json saved = Json::object();
  saved["claude_binary"] = config->claude_binary.string();
  saved["vault_root"] = config->vault_root.string();
  saved["display_name"] = config->display_name;
  saved["knowledge_repo"] = config->knowledge_repo ? Json(config->knowledge_repo->string()) : Json(nullptr);
  return saved;
}

// The checks run on worker threads; the request waits for them while other
// requests are served on their own workers.
template <class F>
auto on_worker(F&& f) {
  return std::async(std::launch::async, std::forward<F>(f));
}

// An existing vault folder without its projects/ folder.
bool vault_lacks_projects(const std::optional<fs::path>& vault) {
  if (!vault || vault->empty() || !vault->is_absolute()) return false;
  try {
    const Vault folder(*vault);
    const auto root = folder.stat(*vault);
    return root && root->kind == EntryKind::kFolder && !folder.stat(*vault / "projects");
  } catch (const std::exception&) {
    return false;  // a projects entry that leads out is not offered to be made
  }
}

// Creates projects/ in an existing vault folder; never the vault itself, so a
// mistyped path does not become a folder.
void create_projects_folder(const fs::path& vault) {
  if (!vault_lacks_projects(vault)) return;
  Vault(vault).create_directory(vault / "projects");
}

Json onboarding_status(AppState& state) {
  const auto config = state.config();
  const std::optional<fs::path> saved_binary =
      config ? std::optional<fs::path>(config->claude_binary) : std::nullopt;
  const std::optional<fs::path> saved_vault = config ? std::optional<fs::path>(config->vault_root) : std::nullopt;
  const std::optional<fs::path> saved_repo = config ? config->knowledge_repo : std::nullopt;

  // The vault check is two look-ups in the file system; the checks that read
  // the vault wait for it, and every other check runs beside the programs
  // probed (`claude --version` and `git config`), which take the time.
  const CheckResult vault = check_vault_root(saved_vault);
  const std::optional<fs::path> vault_path =
      vault.ok && vault.resolved_value ? std::optional<fs::path>(*vault.resolved_value) : std::nullopt;
  auto claude_job = on_worker([&] { return check_claude_binary(saved_binary); });
  const std::optional<std::string> saved_name = config ? std::optional<std::string>(config->display_name) : std::nullopt;
  auto name_job = on_worker([&] {
    CheckResult name = check_git_user_name();
    // A name saved in the wizard is what approvals carry: without a git
    // name it is the found value, so the check stops asking for one.
    if (!name.ok && saved_name && !saved_name->empty() && *saved_name != kDefaultDisplayName) {
      name = CheckResult{kDisplayNameCheckName, true, *saved_name, std::nullopt, std::nullopt};
    }
    return name;
  });
  auto obsidian_job = on_worker([&] { return check_obsidian_vault_registered(vault_path); });
  bool knowledge_repo_suggested = false;
  auto repo_job = on_worker([&] {
    CheckResult knowledge = check_knowledge_repo(vault_path, saved_repo);
    // Without a saved clone the wizard pre-fills the folder field with the
    // first likely clone; the check itself stays failed.
    if (!saved_repo && !knowledge.ok && !knowledge.resolved_value) {
      const auto candidates = discover_knowledge_repo_candidates();
      if (!candidates.empty()) {
        knowledge.resolved_value = candidates.front().string();
        knowledge_repo_suggested = true;
      }
    }
    return knowledge;
  });
  const CheckResult claude = claude_job.get();
  const CheckResult display_name = name_job.get();
  const CheckResult obsidian = obsidian_job.get();
  const CheckResult knowledge = repo_job.get();

  try {
    heal_claude_binary_if_stale(state, claude);
  } catch (const std::exception& e) {
    // The status is a report: a settings file that cannot be rewritten
    // leaves the configuration as it was and the checks are still answered.
    kLog.warning("Could not heal claude_binary: %s", e.what());
  }

  const auto now = state.config();  // shows a healed binary path
  Json out = Json::object();
  out["configured"] = now.has_value();
  out["saved"] = saved_to_json(now);
  Json checks = Json::object();
  checks["claude"] = to_json(claude);
  checks["vault"] = to_json(vault);
  checks["display_name"] = to_json(display_name);
  checks["obsidian"] = to_json(obsidian);
  checks["knowledge_repo"] = to_json(knowledge);
  out["checks"] = std::move(checks);
  // What the wizard offers beside the checks: to create projects/ in a vault
  // folder that exists without it, and whether the knowledge repository's
  // found value is only a suggestion (a likely clone) rather than the clone
  // the check judged.
  out["vault_projects_missing"] = vault_lacks_projects(saved_vault);
  out["knowledge_repo_suggested"] = knowledge_repo_suggested;
  return out;
}

}  // namespace

void register_setup_routes(http::App& app, std::shared_ptr<AppState> state) {
  app.get("/api/playbook", [state](Request&) { return Response::json(to_json(require_playbook(*state))); });

  app.get("/api/projects/{slug}/prompt", [state](Request& req) {
    const std::string& slug = req.path_param("slug");
    const auto knowledge_repo = state->knowledge_repo();
    if (!knowledge_repo) throw HttpError(409, "Knowledge repo not configured");
    const ProjectWorkflow workflow = workflow_for(*state, slug);
    Stage stage;
    std::string rendered;
    try {
      stage = workflow.current_stage();
    } catch (const ValidationError& e) {
      // A closed project, or a phase the workflow no longer has: there is no
      // current stage to preview.
      throw HttpError(409, e.what());
    }
    try {
      rendered = workflow.render_prompt(*knowledge_repo);
    } catch (const ValidationError& e) {
      // The stage's input file is not UTF-8 text.
      throw HttpError(415, e.what());
    }
    if (auto draft = state->prompt_drafts().find(slug, stage.id)) rendered = std::move(*draft);
    Json out = Json::object();
    out["stage_id"] = stage.id;
    out["rendered"] = std::move(rendered);
    out["original"] = stage.prompt;
    return Response::json(out);
  });

  app.put(
      "/api/projects/{slug}/stage_inputs/{stage_id}",
      [state](Request& req) {
        const StageInputsBody body = http::read_body(req, read_stage_inputs_body);
        const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
        const std::string& stage_id = req.path_param("stage_id");
        require_safe_stage_id(stage_id);
        // The whole map is written back: the store sets top-level keys only.
        const ProjectMeta project = read_project(project_dir);
        yaml::Map all;
        bool replaced = false;
        yaml::Map entry;
        for (const auto& [key, value] : body.values) entry.emplace_back(yaml::Value(key), yaml::Value(value));
        for (const auto& [stage, values] : project.stage_inputs) {
          if (stage == stage_id) {
            all.emplace_back(yaml::Value(stage), yaml::Value(entry));
            replaced = true;
            continue;
          }
          yaml::Map kept;
          for (const auto& [key, value] : values) kept.emplace_back(yaml::Value(key), yaml::Value(value));
          all.emplace_back(yaml::Value(stage), yaml::Value(std::move(kept)));
        }
        if (!replaced) all.emplace_back(yaml::Value(stage_id), yaml::Value(std::move(entry)));
        update_index_fields(project_dir, {{"stage_inputs", yaml::Value(std::move(all))}});
        return Response::empty();
      },
      Body::kJson);

  app.get("/api/projects/{slug}/stage_inputs/{stage_id}", [state](Request& req) {
    const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
    const std::string& stage_id = req.path_param("stage_id");
    require_safe_stage_id(stage_id);
    const ProjectMeta project = read_project(project_dir);
    Json out = Json::object();
    if (auto it = project.stage_inputs.find(stage_id); it != project.stage_inputs.end()) {
      for (const auto& [key, value] : it->second) out[key] = value;
    }
    return Response::json(out);
  });

  app.post(
      "/api/projects/{slug}/prompt/override",
      [state](Request& req) {
        PromptOverrideBody body = http::read_body(req, read_prompt_override_body);
        const std::string& slug = req.path_param("slug");
        resolve_project_dir(*state, slug);  // the project must exist; the stage id is not checked
        state->prompt_drafts().set(slug, body.stage_id, std::move(body.draft));
        return Response::empty();
      },
      Body::kJson);

  app.get("/api/onboarding/status", [state](Request&) { return Response::json(onboarding_status(*state)); });

  // Saves and the knowledge-repository lookup that follows them happen one
  // at a time, so the repository always belongs to the configuration saved
  // last.
  auto save_mu = std::make_shared<std::mutex>();
  app.post(
      "/api/onboarding/save",
      [state, save_mu](Request& req) {
        const OnboardingSaveBody body = http::read_body(req, read_onboarding_save_body);
        std::string display_name(strip(body.display_name));
        if (display_name.empty()) display_name = kDefaultDisplayName;
        std::optional<fs::path> knowledge_repo;
        if (body.knowledge_repo) {
          const std::string repo(strip(*body.knowledge_repo));
          if (!repo.empty()) knowledge_repo = config_path_of(repo);
        }
        std::lock_guard lock(*save_mu);
        if (body.create_projects_folder) create_projects_folder(config_path_of(body.vault_root));
        std::optional<OnboardingConfig> saved;
        auto changed =
            state->settings().update([&](const std::optional<OnboardingConfig>& current) -> std::optional<OnboardingConfig> {
              OnboardingConfig next{config_path_of(body.claude_binary), config_path_of(body.vault_root), display_name,
                                    current ? current->model : std::nullopt, knowledge_repo};
              if (current && *current == next) return std::nullopt;
              saved = next;
              return next;
            });
        if (changed) {
          try {
            state->settings().set_knowledge_repo(discover_knowledge_repo(saved->vault_root, saved->knowledge_repo));
          } catch (const NotFoundError&) {
            state->settings().set_knowledge_repo(std::nullopt);
          }
        }
        return Response::empty();
      },
      Body::kJson);

  app.get("/api/settings", [state](Request&) {
    const OnboardingConfig config = require_config(*state);
    Json out = Json::object();
    out["model"] = json_or_null(config.model);
    return Response::json(out);
  });

  app.put(
      "/api/settings",
      [state](Request& req) {
        const SettingsBody body = http::read_body(req, read_settings_body);
        require_config(*state);
        std::optional<std::string> model;
        if (body.model) {
          std::string trimmed(strip(*body.model));
          if (!trimmed.empty()) model = std::move(trimmed);
        }
        state->settings().update([&](const std::optional<OnboardingConfig>& current) -> std::optional<OnboardingConfig> {
          if (!current || current->model == model) return std::nullopt;
          OnboardingConfig next = *current;
          next.model = model;
          return next;
        });
        return Response::empty();
      },
      Body::kJson);
}

}  // namespace nalto::op
