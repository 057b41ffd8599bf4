// The ledger: the CLI's result figures read from its line, recorded before
// the run's end, read back from stage histories (runs without a result
// counted as such), summed per stage, per project and across the vault,
// and exported as CSV.
#include "operator/src/ledger.h"

#include <gtest/gtest.h>

#include "core/fs_util.h"
#include "operator/operator_fixture.h"
#include "operator/src/api.h"
#include "operator/src/run_stream.h"
#include "operator/src/service.h"
#include "support/faulty_vault.h"
#include "support/http_fixture.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using nalto::testing::read_text;
using nalto::testing::ScopedEnv;
using nalto::testing::write_text;
using testing::frame_event;
using testing::install_fake_claude;
using testing::intake_workflow;
using testing::OperatorWorld;
using testing::publish_workflow;
using testing::StreamClient;

// The result line as the CLI writes it (fields of its stream-json output).
const Json kResultLine = Json::parse(R"({"type": "result", "subtype": "success", "is_error": false,
  "duration_ms": 12034, "duration_api_ms": 9876, "num_turns": 4, "result": "Done.",
  "session_id": "s-1", "total_cost_usd": 0.0421,
  "usage": {"input_tokens": 1200, "cache_creation_input_tokens": 300, "cache_read_input_tokens": 4500,
            "output_tokens": 800, "server_tool_use": {"web_search_requests": 0}, "service_tier": "standard"}})");

// Each case compares the whole RunUsage, so a figure wrongly filled in fails as surely as one that
// is missing.
TEST(RunUsageTest, TheResultLinesFiguresAndOnlyThose) {
  RunUsage all;
  all.cost_usd = 0.0421;
  all.duration_ms = 12034;
  all.duration_api_ms = 9876;
  all.num_turns = 4;
  all.input_tokens = 1200;
  all.output_tokens = 800;
  all.cache_read_tokens = 4500;
  all.cache_write_tokens = 300;
  RunUsage cost_only;
  // A cost of zero is a figure in its own right: the second case below must give a RunUsage
  // holding 0, while the third, with no figures at all, gives nullopt.
  cost_only.cost_usd = 0;
  struct Case {
    Json line;
    std::optional<RunUsage> usage;
  };
  // The last case carries both keys with the wrong types, a string cost and a string `usage`.
  // Neither is converted, so "0.1" does not become 0.1, and with nothing usable left the result is
  // nullopt.
  const std::vector<Case> cases = {
      {kResultLine, all},
      {{{"type", "result"}, {"subtype", "success"}, {"total_cost_usd", 0}}, cost_only},
      {{{"type", "result"}, {"subtype", "success"}}, std::nullopt},
      {{{"type", "result"}, {"total_cost_usd", "0.1"}, {"usage", "many"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_run_usage(c.line), c.usage) << c.line.dump();
  // A figure the line lacks is null, not 0.
  const Json event = stream_event_to_json(cost_only);
  EXPECT_EQ(event["type"], "usage");
  EXPECT_EQ(event["cost_usd"], 0);
  EXPECT_EQ(event["num_turns"], nullptr);
}

// One line of a stage history, newline included, so that histories can be built by joining calls.
std::string line(const Json& event) { return event.dump() + "\n"; }
// Sets three figures and leaves the others unset. `at` is added to the JSON afterwards, and its
// first seven characters give the run its month: "2026-10-03T10:00:00Z" counts under 2026-10.
Json usage_event(double cost, int64_t turns, const std::string& at) {
  RunUsage u;
  u.cost_usd = cost;
  u.num_turns = turns;
  u.input_tokens = 10;
  Json e = stream_event_to_json(u);
  e["at"] = at;
  return e;
}
// The four ways a run ends in these histories. An end event closes a run, and `interrupted_by`
// tells the three failures apart: "user" is a stop, "crash" is a failure, and without the key the
// CLI failed by itself.
const Json kDone = {{"type", "turn_complete"}, {"stop_reason", "success"}};
const Json kStopped = {{"type", "turn_failed"}, {"exit_code", -15}, {"stderr_tail", "Stopped by the user"},
                       {"interrupted_by", "user"}};
const Json kCrashed = {{"type", "turn_failed"}, {"exit_code", -1}, {"stderr_tail", "The operator closed"},
                       {"interrupted_by", "crash"}};
const Json kFailed = {{"type", "turn_failed"}, {"exit_code", 2}, {"stderr_tail", "boom"}};

// Covers how a history is cut into runs, how each run gets its month, and how the runs add up.
TEST(LedgerRunsTest, EachRunWithItsFiguresOrAsARunWithoutAResult) {
  // Five end events make five runs: token, usage and done are the first; the stop and the crash
  // are runs with no usage before them; usage and done are the fourth; the bare failure is the
  // fifth. The line that is not JSON and the empty one are skipped without ending a run or losing
  // the ones after them.
  const std::string history = line({{"type", "token"}, {"text", "a"}}) + line(usage_event(0.5, 2, "2026-10-03T10:00:00Z")) +
                              line(kDone) + line(kStopped) + "not json\n\n" + line(kCrashed) +
                              line(usage_event(0.25, 1, "2026-11-30T23:59:59Z")) + line(kDone) + line(kFailed);
  // The last argument is the month for runs with no dated event at or after them, here just the
  // fifth.
  const std::vector<LedgerRun> runs = ledger_runs(history, "stg::a", "2026-12");
  ASSERT_EQ(runs.size(), 5u);
  struct Expected {
    std::optional<double> cost;
    bool stopped;
    bool failed;
    std::string month;
  };
  // The stopped run has `failed` set as well, because it too ends in turn_failed; the totals
  // further down separate the two.
  const std::vector<Expected> expected = {
      {0.5, false, false, "2026-10"},
      {std::nullopt, true, true, "2026-11"},    // no time of its own: the next run's
      {std::nullopt, false, true, "2026-11"},   // a crash is not a stop
      {0.25, false, false, "2026-11"},
      {std::nullopt, false, true, "2026-12"},  // the last: the file's month
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].stage_id, "stg::a");
    // A run without usage and a usage without a cost both compare as nullopt here.
    EXPECT_EQ(runs[i].usage ? runs[i].usage->cost_usd : std::nullopt, expected[i].cost) << i;
    EXPECT_EQ(runs[i].stopped, expected[i].stopped) << i;
    EXPECT_EQ(runs[i].failed, expected[i].failed) << i;
    EXPECT_EQ(runs[i].month, expected[i].month) << i;
  }
  // Three runs have `failed` set, yet runs_failed is 2: the stopped one counts under runs_stopped
  // alone. The sums come from the two runs with usage: 0.5 + 0.25 for cost, 2 + 1 turns and 10 +
  // 10 input tokens.
  UsageFigures figures;
  for (const LedgerRun& run : runs) figures.add(run);
  EXPECT_EQ(figures.runs, 5);
  EXPECT_EQ(figures.runs_with_result, 2);
  EXPECT_EQ(figures.runs_stopped, 1);
  EXPECT_EQ(figures.runs_failed, 2);
  EXPECT_DOUBLE_EQ(figures.cost_usd, 0.75);
  EXPECT_EQ(figures.num_turns, 3);
  EXPECT_EQ(figures.input_tokens, 20);
  // A history from before the ledger: its runs all count, none with figures.
  const std::string old = line({{"type", "token"}, {"text", "a"}}) + line(kDone) + line(kDone);
  const std::vector<LedgerRun> old_runs = ledger_runs(old, "stg::a", "2026-01");
  ASSERT_EQ(old_runs.size(), 2u);
  EXPECT_FALSE(old_runs[0].usage.has_value());
  // Figures edited by hand past what any run reports are unknown, not
  // wrapped or summed into infinity.
  Json wild = usage_event(1e300, 2, "2026-10-03T10:00:00Z");
  // Each value breaks a different bound: 1e300 is far beyond a 64-bit integer, -5 is below zero,
  // and 18446744073709551615 is 2^64 - 1, which would turn into -1 if cast to int64_t.
  wild["input_tokens"] = 1e300;
  wild["output_tokens"] = -5;
  wild["num_turns"] = 18446744073709551615u;
  const std::vector<LedgerRun> edited = ledger_runs(line(wild) + line(kDone), "stg::a", "2026-10");
  ASSERT_EQ(edited.size(), 1u);
  // The usage event itself still counts, so the run keeps its usage; the unusable figures are
  // dropped one by one.
  ASSERT_TRUE(edited[0].usage.has_value());
  EXPECT_EQ(edited[0].usage->cost_usd, std::nullopt);
  EXPECT_EQ(edited[0].usage->input_tokens, std::nullopt);
  EXPECT_EQ(edited[0].usage->output_tokens, std::nullopt);
  EXPECT_EQ(edited[0].usage->num_turns, std::nullopt);
}

// Serves a vault with one project over HTTP. A test calls start() before anything else, as the
// server does not exist until then. Members are destroyed in reverse order, so the server goes
// before the state pointer and the world it was built from.
class LedgerHttpTest : public ::testing::Test {
 protected:
  // The settings, workflow and project are in place before AppState is built from the world's
  // options. The address is exported last because the port is known once the server exists.
  void start(const Json& steps) {
    world_.configure(world_.config(install_fake_claude(world_.root() / "fake", steps)));
    world_.add_knowledge_repo();
    publish_workflow(world_.vault(), intake_workflow(/*with_tool=*/false));
    project_ = world_.make_project("acme", "stg::01-intake", "intake@v1");
    state_ = std::make_shared<AppState>(world_.options());
    server_ = std::make_unique<test::TestServer>(create_app(state_));
    api_url_ = std::make_unique<ScopedEnv>("WORKFLOW_OPERATOR_API_URL",
                                           ("http://127.0.0.1:" + std::to_string(server_->port())).c_str());
  }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After a
  // failed request the caller gets a null Json.
  Json get(const std::string& path) {
    auto res = server_->get(path);
    EXPECT_TRUE(res && res->status == 200) << path << (res ? res->body : "");
    return res ? Json::parse(res->body) : Json();
  }

  OperatorWorld world_;
  fs::path project_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestServer> server_;
  std::unique_ptr<ScopedEnv> api_url_;
};

// A run of the stand-in CLI: its result's figures are in the transcript just
// before its end, in the history, on the project's usage by stage and in
// the vault's usage and its CSV.
TEST_F(LedgerHttpTest, ARunsFiguresReachTheTranscriptTheProjectAndTheVault) {
  // A copy, since kResultLine is shared with the parsing test.
  Json result = kResultLine;
  result.erase("type");
  start(Json::array({{{"init", nullptr}}, {{"reply", "Done."}}, {{"result", result}}}));
  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_EQ(run.wait_status(), 200);
  ASSERT_TRUE(run.wait_finished(30s));
  const auto frames = run.frames();
  // Guards the index below: with fewer than two frames, size() - 2 would wrap round to a huge
  // unsigned number.
  ASSERT_GE(frames.size(), 2u);
  const Json usage = frame_event(frames[frames.size() - 2]);
  EXPECT_EQ(usage["type"], "usage");
  EXPECT_EQ(usage["cost_usd"], 0.0421);
  EXPECT_EQ(usage["duration_ms"], 12034);
  EXPECT_EQ(usage["duration_api_ms"], 9876);
  EXPECT_EQ(usage["num_turns"], 4);
  EXPECT_EQ(usage["input_tokens"], 1200);
  EXPECT_EQ(usage["output_tokens"], 800);
  EXPECT_EQ(usage["cache_read_tokens"], 4500);
  EXPECT_EQ(usage["cache_write_tokens"], 300);
  EXPECT_TRUE(usage["at"].is_string());
  EXPECT_EQ(frame_event(frames.back())["type"], "turn_complete");

  // A second, stopped run of the same stage: counted, without figures.
  write_text(project_ / ".history" / "stg::01-intake.jsonl",
             read_text(project_ / ".history" / "stg::01-intake.jsonl") + line(kStopped));

  // Both runs belong to the same stage, so they share one entry: two runs, one with a result, and
  // a cost that comes from the first alone.
  const Json project = get("/api/projects/acme/usage");
  ASSERT_EQ(project["stages"].size(), 1u) << project;
  const Json& stage = project["stages"][0];
  EXPECT_EQ(stage["stage_id"], "stg::01-intake");
  EXPECT_EQ(stage["stage_name"], "Intake");
  EXPECT_EQ(stage["runs"], 2);
  EXPECT_EQ(stage["runs_with_result"], 1);
  EXPECT_EQ(stage["runs_stopped"], 1);
  EXPECT_EQ(stage["cost_usd"], 0.0421);
  EXPECT_EQ(project["totals"]["num_turns"], 4);

  const Json vault = get("/api/usage");
  ASSERT_EQ(vault["rows"].size(), 1u) << vault;
  const Json& row = vault["rows"][0];
  EXPECT_EQ(row["workflow"], "intake");
  EXPECT_EQ(row["project"], "acme");
  EXPECT_EQ(row["client"], "Client acme");
  // The expected month is cut from the event's own time rather than read from the clock here.
  EXPECT_EQ(row["month"], usage["at"].get<std::string>().substr(0, 7));
  EXPECT_EQ(row["runs"], 2);
  EXPECT_EQ(vault["totals"]["cache_read_tokens"], 4500);

  auto csv = server_->get("/api/usage.csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  const std::string month = row["month"];
  // The whole body is compared, which pins the column order, the CRLF line ends and the absence of
  // a totals row. In `2,1,1,0` the stopped run appears under runs_stopped and not under
  // runs_failed.
  EXPECT_EQ(csv->body,
            "month,workflow,project,client,runs,runs_with_result,runs_stopped,runs_failed,cost_usd,duration_ms,"
            "duration_api_ms,num_turns,input_tokens,output_tokens,cache_read_tokens,cache_write_tokens\r\n" +
                month + ",intake,acme,Client acme,2,1,1,0,0.0421,12034,9876,4,1200,800,4500,300\r\n");
}

// The vault's usage answer is kept as text while every project's kept
// ledger is unchanged (stamp-checked), and made again once a history
// changes. The clock is a minute ahead so that the files just written
// count as settled and their ledgers are kept.
TEST(VaultUsageBodyTest, TheSameTextWhileNothingChangedAndANewOneAfterARun) {
  OperatorWorld world;
  publish_workflow(world.vault(), intake_workflow(/*with_tool=*/false));
  std::vector<fs::path> projects;
  for (const char* slug : {"acme", "globex"}) {
    projects.push_back(world.make_project(slug, "stg::01-intake", "intake@v1"));
    write_text(projects.back() / ".history" / "stg::01-intake.jsonl",
               line(usage_event(0.5, 2, "2026-10-03T10:00:00Z")) + line(kDone));
  }
  nalto::testing::FakeClock clock;
  clock.set_now(std::chrono::system_clock::now() + 1min);
  // Declared after the clock it refers to, so it is destroyed first.
  ScopedVaultEnv ahead(clock);

  const UsageBody first = vault_usage_body(world.vault());
  // The compressed form is made on request; this call did not ask for it.
  EXPECT_EQ(first.gzipped, nullptr);
  const UsageBody again = vault_usage_body(world.vault(), /*gzipped=*/true);
  // Comparing pointers shows that the very same buffer is handed out, where comparing texts would
  // also pass for an equal answer made twice. Asking for gzip does not remake the text.
  EXPECT_EQ(first.text.get(), again.text.get());
  ASSERT_NE(again.gzipped, nullptr);
  EXPECT_EQ(test::gunzip(*again.gzipped), *again.text);
  EXPECT_EQ(vault_usage_body(world.vault(), true).gzipped.get(), again.gzipped.get());
  EXPECT_EQ(Json::parse(*first.text), vault_usage(world.vault()));
  EXPECT_EQ(Json::parse(*first.text)["totals"]["runs"], 2);

  // Changing one of the two projects is enough to replace the whole vault's answer.
  write_text(projects[1] / ".history" / "stg::01-intake.jsonl",
             read_text(projects[1] / ".history" / "stg::01-intake.jsonl") + line(kStopped));
  const UsageBody after = vault_usage_body(world.vault(), true);
  // `first` and `again` still hold the old buffers, so a new one cannot happen to land on the same
  // address.
  EXPECT_NE(after.text.get(), first.text.get());
  EXPECT_NE(after.gzipped.get(), again.gzipped.get());
  EXPECT_EQ(Json::parse(*after.text)["totals"]["runs"], 3);
  EXPECT_EQ(Json::parse(*after.text)["totals"]["runs_stopped"], 1);
}

// The client text needs all three treatments: a leading apostrophe because it starts with `=`,
// doubled inner quotes, and outer quotes around the comma.
TEST(UsageCsvTest, TextsAreQuotedAndNeverReadAsFormulas) {
  const Json usage = {{"rows", Json::array({{{"month", "2026-12"},
                                             {"workflow", "w"},
                                             {"project", "p"},
                                             {"client", "=HYPERLINK(\"x\"), Inc"},
                                             {"runs", 1}}})}};
  const std::string csv = usage_csv(usage);
  // The leading CRLF ties the match to the start of a row after the header. The 0 after `1,` is
  // runs_with_result, which the row lacks: a missing count is written as 0.
  EXPECT_NE(csv.find("\r\n2026-12,w,p,\"'=HYPERLINK(\"\"x\"\"), Inc\",1,0,"), std::string::npos) << csv;
}

}  // namespace
}  // namespace nalto::op
