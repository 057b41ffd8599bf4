// A project's "Always allow in this project" rules, as the project page
// lists, revokes and trusts them:
//
//   GET  /api/projects/{slug}/allow-rules
//        200 {"file": "allowed-tools.md", "rules": [{"tool", "command_prefix"?,
//             "text"}...], "problem": null | "<why no rule applies>",
//             "trusted": bool, "digest": null | "<SHA-256 of the file read>"}
//        "trusted" false: the file was changed outside the app (by the agent,
//        by hand, by a sync) and its rules answer nothing until trusted.
//   POST /api/projects/{slug}/allow-rules/revoke  {"tool", "command_prefix"?}
//        204; 404 "No such rule"; 409 when the file is unusable.
//   POST /api/projects/{slug}/allow-rules/trust  {"digest"}
//        204: the file's bytes, which the page showed (`digest` as the list
//        gave it), are trusted from now on; 409 when the file has changed
//        since (or is gone), so only what the user saw is ever trusted.
//
// The revoke and the trust hold the project's lock for their
// read-modify-write, as the comment writes do.
#include <mutex>

#include "core/validation.h"
#include "operator/src/allow_rules.h"
#include "operator/src/api.h"

namespace nalto::op {

using http::Body;
using http::HttpError;
using http::Request;
using http::Response;

namespace {

AllowRule read_rule_body(const Json& body) {
  FieldReader r(body);
  AllowRule rule;
  rule.tool = r.str("tool");
  rule.command_prefix = r.str_opt("command_prefix");
  r.finish();
  return rule;
}

std::string read_digest_body(const Json& body) {
  FieldReader r(body);
  std::string digest = r.str("digest");
  r.finish();
  return digest;
}

Json rules_answer(const AllowRulesFile& file, bool trusted) {
  Json rules = Json::array();
  for (const AllowRule& rule : file.rules) {
    Json item = rule_json(rule);
    item["text"] = rule_text(rule);
    rules.push_back(std::move(item));
  }
  return {{"file", kAllowRulesFilename},
          {"rules", std::move(rules)},
          {"problem", json_or_null(file.problem)},
          {"trusted", trusted},
          {"digest", json_or_null(file.digest)}};
}

}  // namespace

void register_allow_rule_routes(http::App& app, std::shared_ptr<AppState> state) {
  app.get("/api/projects/{slug}/allow-rules", [state](Request& req) {
    const std::string slug = req.path_param("slug");
    const fs::path project_dir = resolve_project_dir(*state, slug);
    const AllowRulesFile file = read_allow_rules(require_config(*state).vault_root, project_dir);
    return Response::json(rules_answer(file, rules_trusted(file, state->rules_trust(), slug)));
  });

  app.post(
      "/api/projects/{slug}/allow-rules/revoke",
      [state](Request& req) {
        const AllowRule rule = http::read_body(req, read_rule_body);
        const std::string slug = req.path_param("slug");
        const fs::path project_dir = resolve_project_dir(*state, slug);
        const fs::path vault_root = require_config(*state).vault_root;
        bool removed = false;
        try {
          const auto lock = state->project_lock(project_dir);
          std::lock_guard guard(*lock);
          removed = remove_allow_rule(vault_root, project_dir, rule, state->rules_trust(), slug);
        } catch (const ValidationError& e) {
          throw HttpError(409, std::string("No rule can be revoked here: ") + e.what() +
                                   ". Fix or remove the file in the project folder.");
        }
        if (!removed) throw HttpError(404, "No such rule");
        return Response::empty(204);
      },
      Body::kJson);

  app.post(
      "/api/projects/{slug}/allow-rules/trust",
      [state](Request& req) {
        const std::string digest = http::read_body(req, read_digest_body);
        const std::string slug = req.path_param("slug");
        const fs::path project_dir = resolve_project_dir(*state, slug);
        const fs::path vault_root = require_config(*state).vault_root;
        const auto lock = state->project_lock(project_dir);
        std::lock_guard guard(*lock);
        const AllowRulesFile file = read_allow_rules(vault_root, project_dir);
        if (!file.digest || *file.digest != digest) {
          throw HttpError(409, std::string("The rules in ") + kAllowRulesFilename +
                                   " changed since they were shown. Look at them again before trusting them.");
        }
        state->rules_trust().record(slug, digest);
        return Response::empty(204);
      },
      Body::kJson);
}

}  // namespace nalto::op
