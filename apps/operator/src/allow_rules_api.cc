// A project's "Always allow in this project" rules, as the project page
// lists and revokes them:
//
//   GET  /api/projects/{slug}/allow-rules
//        200 {"file": "allowed-tools.md", "rules": [{"tool", "command_prefix"?,
//             "text"}...], "problem": null | "<why no rule applies>"}
//   POST /api/projects/{slug}/allow-rules/revoke  {"tool", "command_prefix"?}
//        204; 404 "No such rule"; 409 when the file is unusable.
//
// The revoke holds the project's lock for its read-modify-write of the file,
// as the comment writes do.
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

Json rules_answer(const AllowRulesFile& file) {
  Json rules = Json::array();
  for (const AllowRule& rule : file.rules) {
    Json item = rule_json(rule);
    item["text"] = rule_text(rule);
    rules.push_back(std::move(item));
  }
  return {{"file", kAllowRulesFilename}, {"rules", std::move(rules)}, {"problem", json_or_null(file.problem)}};
}

}  // namespace

void register_allow_rule_routes(http::App& app, std::shared_ptr<AppState> state) {
  app.get("/api/projects/{slug}/allow-rules", [state](Request& req) {
    const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
    return Response::json(rules_answer(read_allow_rules(require_config(*state).vault_root, project_dir)));
  });

  app.post(
      "/api/projects/{slug}/allow-rules/revoke",
      [state](Request& req) {
        const AllowRule rule = http::read_body(req, read_rule_body);
        const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
        const fs::path vault_root = require_config(*state).vault_root;
        bool removed = false;
        try {
          const auto lock = state->project_lock(project_dir);
          std::lock_guard guard(*lock);
          removed = remove_allow_rule(vault_root, project_dir, rule);
        } catch (const ValidationError& e) {
          throw HttpError(409, std::string("No rule can be revoked here: ") + e.what() +
                                   ". Fix or remove the file in the project folder.");
        }
        if (!removed) throw HttpError(404, "No such rule");
        return Response::empty(204);
      },
      Body::kJson);
}

}  // namespace nalto::op
