// The ledger: what every run cost and how long it took, read back from the
// stage histories. A run's figures are the `usage` event the service records
// just before the run's terminal event (see RunUsage in runner/claude_cli.h):
//   {"type": "usage", "cost_usd", "duration_ms", "duration_api_ms",
//    "num_turns", "input_tokens", "output_tokens", "cache_read_tokens",
//    "cache_write_tokens", "at": "2026-12-18T06:00:00Z"}
// A run whose terminal event has no usage event before it ended without a
// result (stopped, crashed, or the CLI said nothing): it is counted as such,
// never as a run that cost nothing. A run without its own time (no usage
// event) takes the time of the next later run of its stage that has one, or
// else the history file's modification time.
//
//   GET /api/projects/{slug}/usage   {"stages": [{"stage_id", "stage_name",
//                                     <figures>}...], "totals": <figures>}
//   GET /api/usage                   {"rows": [{"month", "workflow",
//                                     "project", "client", <figures>}...],
//                                     "totals": <figures>}
//   GET /api/usage.csv               the rows as CSV, one line a row
//
// <figures>: {"runs", "runs_with_result", "runs_stopped", "runs_failed",
// "cost_usd", "duration_ms", "duration_api_ms", "num_turns",
// "input_tokens", "output_tokens", "cache_read_tokens",
// "cache_write_tokens"}; runs_stopped and runs_failed count the runs
// without a result (stopped by the user or the shutdown / anything else);
// the sums are over the runs with a result.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "http/app.h"
#include "runner/claude_cli.h"

namespace nalto::op {

class AppState;

namespace fs = std::filesystem;

inline constexpr const char* kUsageEventType = "usage";

// One run as the ledger sees it.
struct LedgerRun {
  std::string stage_id;
  std::optional<RunUsage> usage;  // nothing: the run ended without a result
  bool stopped = false;           // ended from outside (the user, the shutdown)
  bool failed = false;            // its terminal event was turn_failed (stopped ones too)
  std::string month;              // "2026-12"; empty when unknown
  bool operator==(const LedgerRun&) const = default;
};

// Sums over runs.
struct UsageFigures {
  int64_t runs = 0;
  int64_t runs_with_result = 0;
  int64_t runs_stopped = 0;
  int64_t runs_failed = 0;
  double cost_usd = 0;
  int64_t duration_ms = 0;
  int64_t duration_api_ms = 0;
  int64_t num_turns = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;

  void add(const LedgerRun& run);
  void add(const UsageFigures& other);
  // The figures' keys merged into `out`.
  void write_to(Json& out) const;
  bool operator==(const UsageFigures&) const = default;
};

// The runs of one stage's history text, in file order. `file_month` is the
// month of the file's modification time. Lines that are not events are
// skipped; events other than usage and terminal events are not parsed.
std::vector<LedgerRun> ledger_runs(std::string_view history, const std::string& stage_id,
                                   const std::string& file_month);

// The runs of every stage history of a project, stage ids in name order.
// Kept between calls while the history files, their folder and the index are
// unchanged. Never throws; a file that cannot be read adds nothing.
struct ProjectLedger {
  std::string slug;
  std::string client;
  std::string workflow;  // the workflow id of the pinned reference; empty when none
  std::vector<LedgerRun> runs;
  bool operator==(const ProjectLedger&) const = default;
};
std::shared_ptr<const ProjectLedger> read_project_ledger(const fs::path& vault_root, const std::string& slug);

// The usage rows of the whole vault, grouped by month, workflow and project
// (newest month first, then workflow and project in name order), and their
// totals: the body of GET /api/usage.
Json vault_usage(const fs::path& vault_root);
// vault_usage as the text GET /api/usage answers, and (when asked for) that
// text gzipped; the same texts, not made again, while no project's ledger
// changed.
struct UsageBody {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> gzipped;  // null unless asked for (or when it could not be made)
};
UsageBody vault_usage_body(const fs::path& vault_root, bool gzipped = false);

// The rows of vault_usage as CSV with a header line.
std::string usage_csv(const Json& usage);

// "2026-12" of ns since the epoch (UTC).
std::string month_of_ns(int64_t ns);

void register_usage_routes(http::App& app, std::shared_ptr<AppState> state);

}  // namespace nalto::op
