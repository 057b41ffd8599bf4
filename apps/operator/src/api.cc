#include "operator/src/api.h"

#include "core/errors.h"
#include "core/log.h"
#include "engine/project_workflow.h"
#include "operator/src/activity.h"
#include "operator/src/allow_rules.h"
#include "operator/src/attention.h"
#include "operator/src/ledger.h"
#include "operator/src/live_api.h"
#include "operator/src/permissions.h"
#include "projects/overrides.h"
#include "projects/project_store.h"
#include "projects/workflow_refs.h"
#include "workflows/playbooks.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto::op {

namespace {

const log::Logger kLog("api");

// The permission routes' view of the service: a prompt is named by its
// project's client and its stage's name, and its answer goes into the
// transcript of the project's run.
PermissionHooks permission_hooks(const std::shared_ptr<AppState>& state) {
  PermissionHooks hooks;
  hooks.describe = [state](const std::string& project, const std::optional<std::string>& stage_id) {
    Json out = Json::object();
    try {
      const fs::path project_dir = resolve_project_dir(*state, project);
      out["client"] = read_project(project_dir).client;
      if (stage_id) {
        const Workflow workflow = load_project_workflow(project, project_dir, require_config(*state).vault_root);
        for (const Stage& stage : workflow.stages) {
          if (stage.id == *stage_id) out["stage_name"] = stage.name;
        }
      }
    } catch (const std::exception& e) {
      // The prompt still goes out, named by its slug and stage id alone.
      kLog.debug("No names for the prompt of %s: %s", project.c_str(), e.what());
    }
    return out;
  };
  hooks.answered = [state](const Json& payload, const Json& event) {
    const Json project = payload.value("project", Json());
    if (!project.is_string()) return;
    auto run = state->runs().latest(project.get<std::string>());
    if (!run) return;
    const Json stage_id = payload.value("stage_id", Json());
    if (stage_id.is_string() && run->stage_id() && *run->stage_id() != stage_id.get<std::string>()) return;
    run->broadcast(event);
  };
  hooks.auto_allow = [state](const PermissionPromptBody& prompt) -> std::optional<Json> {
    // Only a prompt of a run this service has in flight is answered by a
    // rule: its answer must reach that run's transcript.
    if (!prompt.project) return std::nullopt;
    const std::shared_ptr<ActiveRun> run = state->runs().latest(*prompt.project);
    if (!run || run->done()) return std::nullopt;
    if (prompt.stage_id && run->stage_id() && *run->stage_id() != *prompt.stage_id) return std::nullopt;
    if (auto rule = state->run_allows().match(*prompt.project, run, prompt.tool, prompt.tool_input)) return rule;
    try {
      const fs::path project_dir = resolve_project_dir(*state, *prompt.project);
      const AllowRulesFile file = read_allow_rules(require_config(*state).vault_root, project_dir);
      if (file.problem) {
        kLog.warning("No project rule answers the prompt of %s: %s", prompt.project->c_str(), file.problem->c_str());
        return std::nullopt;
      }
      // Checked at every prompt, so a file changed during a run (the agent
      // can write in the project folder) stops answering at once.
      if (!rules_trusted(file, state->rules_trust(), *prompt.project)) {
        kLog.warning("No project rule answers the prompt of %s: %s changed outside the app and is not trusted",
                     prompt.project->c_str(), kAllowRulesFilename);
        return std::nullopt;
      }
      for (const AllowRule& rule : file.rules) {
        if (!rule_allows(rule, prompt.tool, prompt.tool_input)) continue;
        Json out = {{"scope", "project"}};
        out.update(rule_json(rule));
        return out;
      }
    } catch (const std::exception& e) {
      kLog.debug("No project rule for the prompt of %s: %s", prompt.project->c_str(), e.what());
    }
    return std::nullopt;
  };
  hooks.remember = [state](const Json& payload,
                           const PermissionRespondBody& body) -> std::optional<PermissionHooks::Remembered> {
    const Json project = payload.value("project", Json());
    const std::string tool = payload.value("tool", "");
    const Json tool_input = payload.value("tool_input", Json());
    if (body.decision == "allow-session") {
      // Without a run to tie it to, the answer allows the call at hand only.
      if (!project.is_string()) return std::nullopt;
      const std::shared_ptr<ActiveRun> run = state->runs().latest(project.get<std::string>());
      const Json stage_id = payload.value("stage_id", Json());
      if (!run || (stage_id.is_string() && run->stage_id() && *run->stage_id() != stage_id.get<std::string>())) {
        return std::nullopt;
      }
      const std::string slug = project.get<std::string>();
      state->run_allows().remember(slug, run, tool, tool_input);
      Json rule = {{"scope", "run"}, {"tool", tool}};
      if (tool == kBashTool && tool_input.is_object() && tool_input.value("command", Json()).is_string()) {
        rule["command"] = tool_input["command"];
      }
      auto undo = [state, slug, run, tool, tool_input] { state->run_allows().forget(slug, run, tool, tool_input); };
      return PermissionHooks::Remembered{std::move(rule), std::move(undo)};
    }
    if (body.decision != "allow-project") return std::nullopt;
    if (!project.is_string()) {
      throw http::HttpError(409, "This request does not say which project it comes from, so no project rule can "
                                 "be kept. Allow it once or for this run instead.");
    }
    const std::optional<AllowRule> rule = rule_for_answer(tool, tool_input, body.command_prefix);
    if (!rule) {
      throw http::HttpError(409, "This request has no command to make a rule from. Allow it once or for this run "
                                 "instead.");
    }
    const std::string slug = project.get<std::string>();
    const fs::path project_dir = resolve_project_dir(*state, slug);
    const fs::path vault_root = require_config(*state).vault_root;
    bool added = false;
    try {
      const auto lock = state->project_lock(project_dir);
      std::lock_guard guard(*lock);
      added = add_allow_rule(vault_root, project_dir, *rule, state->rules_trust(), slug);
    } catch (const RulesNotTrustedError&) {
      throw http::HttpError(409, "The rule was not kept: the rules of this project were changed outside the app. "
                                 "Check them on the project's Allowed tools tab first, or allow this request once "
                                 "or for this run.");
    } catch (const ValidationError& e) {
      throw http::HttpError(409, std::string("The rule was not kept: ") + e.what() +
                                     ". Fix or remove the file, or allow this request once or for this run.");
    }
    Json out = {{"scope", "project"}};
    out.update(rule_json(*rule));
    std::function<void()> undo;
    if (added) {
      undo = [state, slug, project_dir, vault_root, kept_rule = *rule] {
        try {
          const auto lock = state->project_lock(project_dir);
          std::lock_guard guard(*lock);
          remove_allow_rule(vault_root, project_dir, kept_rule, state->rules_trust(), slug);
        } catch (const std::exception& e) {
          kLog.error("The rule %s of %s, kept for an answer that was refused, could not be removed: %s",
                     rule_text(kept_rule).c_str(), slug.c_str(), e.what());
        }
      };
    }
    return PermissionHooks::Remembered{std::move(out), std::move(undo)};
  };
  return hooks;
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

}  // namespace

http::ErrorTable error_table() {
  http::ErrorTable table;
  // Routes that answer a kind otherwise than every route does (or than no
  // rule, a 500). The stage engine refuses with ValidationError both a
  // request that makes no sense (the stage is not a gate, a blank reason,
  // reverting forward: 400) and a project whose content allows no step (a
  // closed project, a phase the workflow lacks, a review or input that is
  // not text: 409 where the step is run, judged or approved).
  table.on_route<ValidationError>("POST", "/api/projects/{slug}/stage/run", 409)
      .on_route<ValidationError>("GET", "/api/projects/{slug}/stage/verdict", 409)
      .on_route<ValidationError>("POST", "/api/projects/{slug}/approve", 409)
      .on_route<ValidationError>("POST", "/api/projects/{slug}/approve/override", 400)
      .on_route<ValidationError>("POST", "/api/projects/{slug}/revert", 400)
      // A reference that does not resolve, a playbook that does not ingest
      // or publish as the default workflow.
      .on_route<ValidationError>("POST", "/api/projects", 400)
      .on_route<WorkflowIOError>("POST", "/api/projects", 400)
      // A playbook that does not load, or whose prompt references the
      // knowledge repository cannot resolve.
      .on_route<ValidationError>("POST", "/api/workflows/ingest-from-playbook", 400)
      .on_route<WorkflowRefError>("GET", "/api/workflows/{workflow_id}/versions/{version}", 404);
  // Every route.
  table.on<WorkflowGateBlockedError>([](const WorkflowGateBlockedError& e) {
         return http::Response::json(gate_blocked_body(e), 409);
       })
      .on<WorkflowStateError>(409)
      .on<OverrideVersionMismatchError>(409)
      .on<WorkflowExistsError>(409)
      .on<NoVersionsError>(404);
  return table;
}

std::unique_ptr<http::App> create_app(std::shared_ptr<AppState> state) {
  auto app = std::make_unique<http::App>();
  app->set_access_log(false);
  app->set_errors(error_table());
  app->on_startup([state] { lifespan(*state); });

  register_project_routes(*app, state);
  register_file_routes(*app, state);
  register_activity_routes(*app, state);
  register_catalogue_routes(*app, state);
  register_setup_routes(*app, state);
  register_permission_routes(*app, state->permissions(), permission_hooks(state));
  register_allow_rule_routes(*app, state);
  register_usage_routes(*app, state);
  register_attention_routes(*app, state);
  apps::register_search_routes(*app, state->search(), [state] { return require_config(*state).vault_root; });
  register_live_routes(*app, state);  // last: it wraps routes registered above

  std::error_code ec;
  if (const auto& dist = state->options().frontend_dist; dist && std::filesystem::is_directory(*dist, ec)) {
    app->set_static_dir(*dist);
  }
  return app;
}

std::unique_ptr<http::App> create_app(ServiceOptions options) {
  return create_app(std::make_shared<AppState>(std::move(options)));
}

}  // namespace nalto::op
