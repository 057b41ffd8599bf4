// The ledger's routes (see ledger.h): a project's usage by stage, and the
// vault's usage by month, workflow and project, as JSON and as CSV.
#include "core/log.h"
#include "http/gzip.h"
#include "operator/src/api.h"
#include "operator/src/ledger.h"
#include "operator/src/service.h"

namespace nalto::op {

namespace {

const log::Logger kLog("usage");

}  // namespace

void register_usage_routes(http::App& app, std::shared_ptr<AppState> state) {
  app.get("/api/projects/{slug}/usage", [state](http::Request& req) {
    const std::string slug = req.path_param("slug");
    const fs::path project_dir = resolve_project_dir(*state, slug);
    const fs::path vault_root = require_config(*state).vault_root;
    // The ledger is looked up by the name of the resolved folder, not by the slug from the URL.
    const std::shared_ptr<const ProjectLedger> ledger = read_project_ledger(vault_root, project_dir.filename().string());
    // Stages in the workflow's order, then any others the history holds.
    std::vector<std::pair<std::string, std::string>> stages;
    // Stage names are optional here: when the workflow cannot be loaded the list stays empty, and
    // the stages found in the ledger are appended below without names, in id order.
    try {
      for (const Stage& stage : load_project_workflow(slug, project_dir, vault_root).stages) {
        stages.emplace_back(stage.id, stage.name);
      }
    } catch (const std::exception& e) {
      kLog.debug("Usage of %s without stage names: %s", slug.c_str(), e.what());
    }
    std::map<std::string, UsageFigures> by_stage;
    UsageFigures totals;
    for (const LedgerRun& run : ledger->runs) {
      // A stage seen for the first time starts from fresh figures. Each run is added to its stage
      // and to the totals, so the totals also cover stages the workflow does not list.
      by_stage[run.stage_id].add(run);
      totals.add(run);
    }
    // With workflow stages plan and build, and runs recorded for build and draft, this appends
    // draft with an empty name. The output loop then skips plan, which has no runs, and answers
    // build followed by draft with a null stage_name.
    for (const auto& entry : by_stage) {
      const std::string& id = entry.first;
      if (std::none_of(stages.begin(), stages.end(), [&](const auto& s) { return s.first == id; })) {
        stages.emplace_back(id, "");
      }
    }
    Json out_stages = Json::array();
    for (const auto& [id, name] : stages) {
      auto it = by_stage.find(id);
      if (it == by_stage.end()) continue;
      Json item = {{"stage_id", id}, {"stage_name", name.empty() ? Json() : Json(name)}};
      it->second.write_to(item);
      out_stages.push_back(std::move(item));
    }
    Json total = Json::object();
    totals.write_to(total);
    return http::Response::json({{"stages", std::move(out_stages)}, {"totals", std::move(total)}});
  });

  app.get("/api/usage", [state](http::Request& req) {
    const std::optional<std::string> accept = req.header("Accept-Encoding");
    // Compression is asked for only when the header is present and accepts gzip; a result without
    // a gzipped body falls through to the plain text.
    const UsageBody body = vault_usage_body(require_config(*state).vault_root, accept && http::accepts_gzip(*accept));
    if (body.gzipped) {
      return http::Response::shared_text(body.gzipped, 200, "application/json")
          .with_header("Content-Encoding", "gzip")
          .with_header("Vary", "Accept-Encoding");
    }
    return http::Response::shared_text(body.text, 200, "application/json");
  });

  app.get("/api/usage.csv", [state](http::Request&) {
    http::Response res =
        http::Response::text(usage_csv(vault_usage(require_config(*state).vault_root)), 200, "text/csv; charset=utf-8");
    // The attachment disposition makes a browser save the table as usage.csv instead of showing
    // it.
    res.headers.emplace_back("Content-Disposition", "attachment; filename=\"usage.csv\"");
    return res;
  });
}

}  // namespace nalto::op
