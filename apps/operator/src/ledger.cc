#include "operator/src/ledger.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <tuple>

#include "core/log.h"
#include "core/parallel.h"
#include "core/stamped_cache.h"
#include "core/text.h"
#include "core/vault.h"
#include "http/gzip.h"
#include "operator/src/run_stream.h"
#include "operator/src/service.h"
#include "projects/project_store.h"

namespace nalto::op {

namespace {

const log::Logger kLog("ledger");

constexpr std::string_view kHistoryFileSuffix = ".jsonl";

// The history is plain text anyone may edit: a figure no run reports
// (negative, or past these bounds) is taken as unknown, which also keeps the
// sums over every run of a vault from overflowing.
constexpr double kMaxCount = 1e12;
constexpr double kMaxCostUsd = 1e9;

std::optional<double> figure_in(const Json& event, const char* key, double max) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!(v >= 0 && v <= max)) return std::nullopt;
  return v;
}

std::optional<int64_t> count_in(const Json& event, const char* key) {
  const std::optional<double> v = figure_in(event, key, kMaxCount);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

RunUsage usage_of(const Json& event) {
  RunUsage u;
  u.cost_usd = figure_in(event, "cost_usd", kMaxCostUsd);
  u.duration_ms = count_in(event, "duration_ms");
  u.duration_api_ms = count_in(event, "duration_api_ms");
  u.num_turns = count_in(event, "num_turns");
  u.input_tokens = count_in(event, "input_tokens");
  u.output_tokens = count_in(event, "output_tokens");
  u.cache_read_tokens = count_in(event, "cache_read_tokens");
  u.cache_write_tokens = count_in(event, "cache_write_tokens");
  return u;
}

// The kind of a history line from its start, without parsing it: every
// line the service writes begins {"type": "<kind>". Nothing for lines of
// other kinds than the ledger needs.
enum class LineKind { kOther, kUsage, kEnd };
LineKind line_kind(std::string_view line) {
  line = strip(line);
  constexpr std::string_view kHead = "{\"type\": \"";
  if (!line.starts_with(kHead)) {
    // Written by hand or by another writer: parse to be sure.
    std::optional<Json> event = parse_json(line);
    if (!event || !event->is_object()) return LineKind::kOther;
    const std::string type = event->value("type", "");
    if (type == kUsageEventType) return LineKind::kUsage;
    if (type == "turn_complete" || type == "turn_failed") return LineKind::kEnd;
    return LineKind::kOther;
  }
  line.remove_prefix(kHead.size());
  if (line.starts_with("usage\"")) return LineKind::kUsage;
  if (line.starts_with("turn_complete\"") || line.starts_with("turn_failed\"")) return LineKind::kEnd;
  return LineKind::kOther;
}

std::string month_of_iso(const std::string& iso) {
  // "2026-12-18T06:00:00Z" -> "2026-12"
  if (iso.size() < 7 || iso[4] != '-') return "";
  return iso.substr(0, 7);
}

std::string workflow_of(const std::optional<std::string>& ref) {
  if (!ref) return "";
  const size_t at = ref->find('@');
  return at == std::string::npos ? *ref : ref->substr(0, at);
}

StampedCache<ProjectLedger>& ledger_cache() {
  // Some 200 bytes a run: ten runs for each of a thousand projects fit.
  static StampedCache<ProjectLedger> cache(8 << 20);
  return cache;
}

size_t heap_bytes(const ProjectLedger& ledger) {
  size_t bytes = ledger.slug.capacity() + ledger.client.capacity() + ledger.workflow.capacity() +
                 ledger.runs.capacity() * sizeof(LedgerRun);
  for (const LedgerRun& run : ledger.runs) bytes += run.stage_id.capacity() + run.month.capacity();
  return bytes;
}

std::string csv_field(std::string text) {
  // A text a spreadsheet would take for a formula is kept as text.
  if (!text.empty() && std::string_view("=+-@").find(text[0]) != std::string_view::npos) text.insert(0, "'");
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

const std::vector<const char*> kFigureKeys = {"runs",         "runs_with_result",  "runs_stopped",     "runs_failed",
                                              "cost_usd",     "duration_ms",       "duration_api_ms",  "num_turns",
                                              "input_tokens", "output_tokens",     "cache_read_tokens", "cache_write_tokens"};

}  // namespace

std::string month_of_ns(int64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm t{};
  gmtime_r(&seconds, &t);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m", &t);
  return out;
}

void UsageFigures::add(const LedgerRun& run) {
  ++runs;
  if (!run.usage) {
    ++(run.stopped ? runs_stopped : runs_failed);
    return;
  }
  ++runs_with_result;
  const RunUsage& u = *run.usage;
  cost_usd += u.cost_usd.value_or(0);
  duration_ms += u.duration_ms.value_or(0);
  duration_api_ms += u.duration_api_ms.value_or(0);
  num_turns += u.num_turns.value_or(0);
  input_tokens += u.input_tokens.value_or(0);
  output_tokens += u.output_tokens.value_or(0);
  cache_read_tokens += u.cache_read_tokens.value_or(0);
  cache_write_tokens += u.cache_write_tokens.value_or(0);
}

void UsageFigures::add(const UsageFigures& o) {
  runs += o.runs;
  runs_with_result += o.runs_with_result;
  runs_stopped += o.runs_stopped;
  runs_failed += o.runs_failed;
  cost_usd += o.cost_usd;
  duration_ms += o.duration_ms;
  duration_api_ms += o.duration_api_ms;
  num_turns += o.num_turns;
  input_tokens += o.input_tokens;
  output_tokens += o.output_tokens;
  cache_read_tokens += o.cache_read_tokens;
  cache_write_tokens += o.cache_write_tokens;
}

void UsageFigures::write_to(Json& out) const {
  out["runs"] = runs;
  out["runs_with_result"] = runs_with_result;
  out["runs_stopped"] = runs_stopped;
  out["runs_failed"] = runs_failed;
  // To a millionth of a dollar: sums of binary fractions otherwise show
  // digits nobody billed.
  out["cost_usd"] = std::round(cost_usd * 1e6) / 1e6;
  out["duration_ms"] = duration_ms;
  out["duration_api_ms"] = duration_api_ms;
  out["num_turns"] = num_turns;
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  out["cache_read_tokens"] = cache_read_tokens;
  out["cache_write_tokens"] = cache_write_tokens;
}

std::vector<LedgerRun> ledger_runs(std::string_view history, const std::string& stage_id,
                                   const std::string& file_month) {
  std::vector<LedgerRun> runs;
  std::optional<Json> usage;  // the usage event of the run under way
  size_t start = 0;
  while (start < history.size()) {
    size_t end = history.find('\n', start);
    if (end == std::string_view::npos) end = history.size();
    const std::string_view line = history.substr(start, end - start);
    start = end + 1;
    const LineKind kind = line_kind(line);
    if (kind == LineKind::kOther) continue;
    std::optional<Json> event = parse_json(strip(line));
    if (!event || !event->is_object()) continue;
    if (kind == LineKind::kUsage) {
      usage = std::move(event);
      continue;
    }
    LedgerRun run;
    run.stage_id = stage_id;
    if (usage) {
      run.usage = usage_of(*usage);
      run.month = month_of_iso(usage->value("at", ""));
    }
    run.failed = event->value("type", "") == "turn_failed";
    run.stopped = run.failed && event->contains("interrupted_by") && event->value("interrupted_by", "") != "crash";
    usage.reset();
    runs.push_back(std::move(run));
  }
  // A run without its own time took place before the next one that has
  // one; the last ones before the file's last change.
  std::string later = file_month;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->month.empty()) {
      it->month = later;
    } else {
      later = it->month;
    }
  }
  return runs;
}

std::shared_ptr<const ProjectLedger> read_project_ledger(const fs::path& vault_root, const std::string& slug) {
  const fs::path project_dir = vault_root / "projects" / slug;
  const std::string key = project_dir.native();
  if (auto kept = ledger_cache().find(key)) return kept;
  FileStamps reads;
  ProjectLedger ledger;
  ledger.slug = slug;
  const fs::path history_dir = project_dir / kHistorySubdir;
  // The folders first: a history file made after they were looked at
  // changes them, and the kept ledger with them.
  if (auto st = stamp_entry(project_dir)) reads.push_back(*st);
  if (auto st = stamp_entry(history_dir)) reads.push_back(*st);
  try {
    if (std::optional<ProjectMeta> meta = read_listed_project(vault_root, slug, &reads)) {
      ledger.client = meta->client;
      ledger.workflow = workflow_of(meta->workflow_ref);
    }
    const Vault vault(vault_root);
    for (const VaultEntry& entry : vault.list(history_dir).value_or(std::vector<VaultEntry>{})) {
      const std::string& name = entry.name;
      if (entry.kind != EntryKind::kFile || name[0] == '.' || name.size() <= kHistoryFileSuffix.size() ||
          !name.ends_with(kHistoryFileSuffix)) {
        continue;
      }
      const std::string stage_id = name.substr(0, name.size() - kHistoryFileSuffix.size());
      const size_t before = reads.size();
      std::optional<std::string> text = vault.read(history_dir / name, &reads);
      if (!text || reads.size() == before) continue;
      std::vector<LedgerRun> runs = ledger_runs(*text, stage_id, month_of_ns(reads.back().modified_ns));
      for (LedgerRun& run : runs) ledger.runs.push_back(std::move(run));
    }
  } catch (const std::exception& e) {
    kLog.warning("Usage of %s not read: %s", slug.c_str(), e.what());
    return std::make_shared<const ProjectLedger>(std::move(ledger));
  }
  const size_t bytes = heap_bytes(ledger);
  return ledger_cache().put(key, reads, std::move(ledger), bytes);
}

namespace {

// The ledgers of every project folder of the vault, kept or read.
std::vector<std::shared_ptr<const ProjectLedger>> vault_ledgers(const fs::path& vault_root) {
  const std::vector<std::string> names = project_folder_names(vault_root);
  std::vector<std::shared_ptr<const ProjectLedger>> ledgers(names.size());
  parallel_for(names.size(), [&](size_t i) { ledgers[i] = read_project_ledger(vault_root, names[i]); });
  return ledgers;
}

Json usage_of_ledgers(const std::vector<std::shared_ptr<const ProjectLedger>>& ledgers) {
  // (month descending, workflow, project) -> figures. A project's runs are
  // summed by month first: the rows' keys are made once a row, not once a run.
  struct Key {
    std::string_view month, workflow, project;
    bool operator<(const Key& o) const {
      return std::tie(o.month, workflow, project) < std::tie(month, o.workflow, o.project);
    }
  };
  std::map<Key, std::pair<std::string_view, UsageFigures>> groups;
  UsageFigures totals;
  std::vector<std::pair<std::string_view, UsageFigures>> months;
  for (const auto& ledger : ledgers) {
    if (!ledger) continue;
    months.clear();
    for (const LedgerRun& run : ledger->runs) {
      auto it = std::find_if(months.begin(), months.end(), [&](const auto& m) { return m.first == run.month; });
      if (it == months.end()) it = months.insert(months.end(), {run.month, UsageFigures{}});
      it->second.add(run);
    }
    for (const auto& [month, figures] : months) {
      auto& [client, sum] = groups[Key{month, ledger->workflow, ledger->slug}];
      client = ledger->client;
      sum.add(figures);
      totals.add(figures);
    }
  }
  Json rows = Json::array();
  for (const auto& [key, group] : groups) {
    Json row = {{"month", key.month}, {"workflow", key.workflow}, {"project", key.project}, {"client", group.first}};
    group.second.write_to(row);
    rows.push_back(std::move(row));
  }
  Json total = Json::object();
  totals.write_to(total);
  return {{"rows", std::move(rows)}, {"totals", std::move(total)}};
}

// The last usage answer of each vault, with the ledgers it was made from:
// while every project's ledger is the very one kept (unchanged files), so
// is the answer. Holding the ledgers keeps their addresses from being
// reused by others.
struct KeptUsage {
  std::vector<std::shared_ptr<const ProjectLedger>> ledgers;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const std::string> gzipped;  // made at the first request that takes it
};
std::mutex kept_usage_mu;
std::map<std::string, KeptUsage>& kept_usage() {
  static std::map<std::string, KeptUsage> kept;  // by vault root; guarded by kept_usage_mu
  return kept;
}

}  // namespace

Json vault_usage(const fs::path& vault_root) { return usage_of_ledgers(vault_ledgers(vault_root)); }

UsageBody vault_usage_body(const fs::path& vault_root, bool gzipped) {
  std::vector<std::shared_ptr<const ProjectLedger>> ledgers = vault_ledgers(vault_root);
  UsageBody out;
  {
    std::lock_guard lock(kept_usage_mu);
    auto it = kept_usage().find(vault_root.native());
    if (it != kept_usage().end() && it->second.ledgers == ledgers) {
      out.text = it->second.body;
      out.gzipped = it->second.gzipped;
    }
  }
  const bool made = !out.text;
  if (made) {
    out.text = std::make_shared<const std::string>(
        usage_of_ledgers(ledgers).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  const bool packed = gzipped && !out.gzipped;
  if (packed) {
    if (std::optional<std::string> gz = http::gzip_compress(*out.text)) {
      out.gzipped = std::make_shared<const std::string>(std::move(*gz));
    }
  }
  if (made || packed) {
    std::lock_guard lock(kept_usage_mu);
    KeptUsage& kept = kept_usage()[vault_root.native()];
    if (made) kept = KeptUsage{std::move(ledgers), out.text, nullptr};
    if (kept.body == out.text && out.gzipped) kept.gzipped = out.gzipped;
  }
  if (!gzipped) out.gzipped.reset();
  return out;
}

std::string usage_csv(const Json& usage) {
  std::string out = "month,workflow,project,client";
  for (const char* key : kFigureKeys) out += std::string(",") + key;
  out += "\r\n";
  for (const Json& row : usage.value("rows", Json::array())) {
    for (const char* key : {"month", "workflow", "project", "client"}) {
      if (key[0] != 'm') out += ',';
      out += csv_field(row.value(key, ""));
    }
    for (const char* key : kFigureKeys) {
      out += ',';
      out += row.value(key, Json(0)).dump();
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace nalto::op
