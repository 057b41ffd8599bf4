// The operator's two hot paths over real loopback HTTP:
//   - the home view's project list (GET /api/projects) on a vault of a busy
//     team: 1,000 projects pinned across 20 published workflows, each item
//     carrying its workflow's stages;
//   - the vault's usage (GET /api/usage): the ledger of 10 runs per project
//     (two stages of five runs, one run stopped), read cold and then kept
//     and stamp-checked;
//   - a stage run's token stream from the stand-in CLI fanned out to 10
//     server-sent-event listeners (the run's own response and 9 attached
//     through stage/stream), as fast as the stand-in can write.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "operator/operator_fixture.h"
#include "core/vault.h"
#include "operator/src/api.h"
#include "operator/src/run_stream.h"
#include "runner/orchestrator.h"
#include "operator/src/service.h"
#include "projects/project_store.h"
#include "support/http_fixture.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using testing::install_fake_claude;
using testing::OperatorWorld;
using testing::StreamClient;

constexpr int kProjects = 1000;
constexpr int kWorkflows = 20;
constexpr int kStagesPerWorkflow = 8;

// 20 workflows of 8 stages (prompts of about 2 KB), each published as v1 and
// v2; 1,000 projects pinning them round-robin, a tenth with an overlay.
class BusyVault {
 public:
  BusyVault() {
    world_.configure();
    const std::string prompt_body(2000, 'p');
    for (int w = 0; w < kWorkflows; ++w) {
      Workflow wf;
      wf.id = "flow-" + std::to_string(w);
      wf.name = "Flow " + std::to_string(w);
      wf.updated = DateTime{Date{2025, 1, 3}, 9, 0, 0, 0, std::nullopt};
      for (int s = 0; s < kStagesPerWorkflow; ++s) {
        Stage st;
        st.name = "Stage " + std::to_string(s);
        st.goal = "Goal " + std::to_string(s);
        st.prompt = prompt_body;
        st.artifact_outputs = {"out-" + std::to_string(s) + ".md"};
        st.operator_inputs = {OperatorInput{"", "client_name", "Client name", "short_text", true, {}}};
        st.gate = s == kStagesPerWorkflow - 1;
        wf.stages.push_back(std::move(st));
      }
      testing::publish_workflow(world_.vault(), wf);
      wf.stages[0].prompt += " v2";
      testing::publish_workflow(world_.vault(), wf);
    }
    for (int i = 0; i < kProjects; ++i) {
      const std::string slug = "client-" + std::to_string(1000 + i);
      const std::string ref = "flow-" + std::to_string(i % kWorkflows) + "@v" + std::to_string(1 + i % 2);
      create_project(world_.vault(), slug, "Client " + std::to_string(i), "stg::01-stage-0", ref);
      write_history(world_.vault() / "projects" / slug, i);
      if (i % 10 == 0) {
        nalto::testing::write_text(world_.vault() / "projects" / slug / "workflow.overrides.md",
                                   "---\noverride_version: v" + std::to_string(1 + i % 2) +
                                       "\nstages:\n  stg::01-stage-0:\n    prompt: Own words for this client.\n---\n");
      }
    }
    state_ = std::make_shared<AppState>(world_.options());
    server_ = std::make_unique<test::TestServer>(create_app(state_));
  }
  test::TestServer& server() { return *server_; }
  const fs::path vault() const { return world_.vault(); }

  // Two stages of five runs each, as the service writes them: a reply, a
  // tool use and its result, the run's figures and its end; the last run
  // of the second stage was stopped and has no figures.
  static void write_history(const fs::path& project, int i) {
    for (int s = 0; s < 2; ++s) {
      std::string text;
      for (int r = 0; r < 5; ++r) {
        for (int t = 0; t < 10; ++t) text += R"({"type": "token", "text": "Some words of the reply. "})" "\n";
        text += R"({"type": "tool_use", "tool": "Write", "tool_input": {"file_path": "out.md", "content": "# Draft"}})" "\n";
        text += R"({"type": "tool_result", "tool": "toolu_1", "ok": true, "output": "File created"})" "\n";
        if (s == 1 && r == 4) {
          text += R"({"type": "turn_failed", "exit_code": -15, "stderr_tail": "Stopped by the user", "interrupted_by": "user"})" "\n";
          continue;
        }
        text += R"({"type": "usage", "cost_usd": 0.0421, "duration_ms": 12034, "duration_api_ms": 9876, "num_turns": 4, )"
                R"("input_tokens": 1200, "output_tokens": 800, "cache_read_tokens": 4500, "cache_write_tokens": 300, )"
                R"("at": "2026-)" + std::string(i % 2 ? "11" : "12") + R"(-0)" + std::to_string(1 + r) + R"(T10:00:00Z"})" "\n";
        text += R"({"type": "turn_complete", "stop_reason": "success"})" "\n";
      }
      nalto::testing::write_text(project / ".history" / ("stg::0" + std::to_string(1 + s) + "-stage-" + std::to_string(s) + ".jsonl"), text);
    }
  }

 private:
  OperatorWorld world_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestServer> server_;
};

BusyVault& busy_vault() {
  static BusyVault vault;
  return vault;
}

// Reading the project indexes alone: the floor under the listing.
void BM_OperatorListProjectsFloor(benchmark::State& state) {
  auto& vault = busy_vault();
  for (auto _ : state) {
    auto projects = list_projects(vault.vault());
    if (projects.size() != kProjects) state.SkipWithError("wrong project count");
    benchmark::DoNotOptimize(projects);
  }
}
BENCHMARK(BM_OperatorListProjectsFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OperatorGetProjects(benchmark::State& state) {
  auto& vault = busy_vault();
  size_t bytes = 0;
  for (auto _ : state) {
    auto res = vault.server().get("/api/projects");
    if (!res || res->status != 200) {
      state.SkipWithError("GET /api/projects failed");
      break;
    }
    bytes = res->body.size();
  }
  state.counters["projects"] = kProjects;
  state.counters["body_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_OperatorGetProjects)->Unit(benchmark::kMillisecond)->UseRealTime();

// The files were written moments ago: a clock a minute ahead lets the
// ledger keep what it read, as it does once files are older than a tick.
class MinuteAhead : public VaultEnv {
 public:
  std::chrono::system_clock::time_point now() const override { return VaultEnv::now() + std::chrono::minutes(1); }
};

// The answer counts every run: 1,000 projects of 10 runs.
bool usage_complete(const httplib::Result& res) {
  return res && res->status == 200 && Json::parse(res->body)["totals"]["runs"] == kProjects * 10;
}

// The first read of the vault's usage: every history file read and parsed.
void BM_OperatorGetUsageCold(benchmark::State& state) {
  auto& vault = busy_vault();
  for (auto _ : state) {
    auto res = vault.server().get("/api/usage");
    state.PauseTiming();
    if (!usage_complete(res)) state.SkipWithError("GET /api/usage failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OperatorGetUsageCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The vault's usage while nothing changed: each project's ledger kept,
// its files' stamps checked (one lstat each).
void BM_OperatorGetUsage(benchmark::State& state) {
  auto& vault = busy_vault();
  MinuteAhead clock;
  ScopedVaultEnv ahead(clock);
  if (!usage_complete(vault.server().get("/api/usage"))) state.SkipWithError("GET /api/usage failed");  // reads and keeps
  size_t bytes = 0;
  for (auto _ : state) {
    auto res = vault.server().get("/api/usage");
    if (!res || res->status != 200) {
      state.SkipWithError("GET /api/usage failed");
      break;
    }
    bytes = res->body.size();
  }
  state.counters["projects"] = kProjects;
  state.counters["runs"] = kProjects * 10;
  state.counters["body_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_OperatorGetUsage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under the kept read: one lstat of each file and folder the
// projects' ledgers are made from (the project folder, its .history, its
// index and its two histories), as the stamp checks do, on one thread.
void BM_OperatorUsageStampFloor(benchmark::State& state) {
  auto& vault = busy_vault();
  std::vector<std::string> paths;
  for (int i = 0; i < kProjects; ++i) {
    const fs::path project = vault.vault() / "projects" / ("client-" + std::to_string(1000 + i));
    for (const fs::path& p : {project, project / ".history", project / "index.md",
                              project / ".history" / "stg::01-stage-0.jsonl", project / ".history" / "stg::02-stage-1.jsonl"}) {
      paths.push_back(p.native());
    }
  }
  for (auto _ : state) {
    struct stat st;
    for (const std::string& p : paths) {
      if (::lstat(p.c_str(), &st) != 0) state.SkipWithError("a file is missing");
    }
  }
  state.counters["files"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_OperatorUsageStampFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// One run of `tokens` text deltas, written by the stand-in at full speed
// once every listener is attached; timed from the release of the stand-in
// to the end of the last listener's stream.
void BM_OperatorTokenThroughputTenListeners(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  constexpr int kListeners = 10;
  OperatorWorld world;
  world.add_knowledge_repo();
  testing::publish_workflow(world.vault(), testing::intake_workflow(/*with_tool=*/false));
  world.make_project("acme", "stg::01-intake", "intake@v1");
  const fs::path gate = world.root() / "go";
  const fs::path claude =
      install_fake_claude(world.root() / "fake", Json::array({{{"init", nullptr}},
                                                              {{"wait_for_file", gate.string()}, {"timeout", 120}},
                                                              {{"stream", {{"count", tokens}, {"rate", 1e12}}}},
                                                              {{"result", Json::object()}}}));
  world.configure(world.config(claude));
  auto app_state = std::make_shared<AppState>(world.options());
  test::TestServer server(create_app(app_state));
  nalto::testing::ScopedEnv api_url("WORKFLOW_OPERATOR_API_URL",
                                    ("http://127.0.0.1:" + std::to_string(server.port())).c_str());

  size_t frames_per_listener = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(gate, ec);
    std::vector<std::unique_ptr<StreamClient>> listeners;
    listeners.push_back(std::make_unique<StreamClient>(server.port(), "POST", "/api/projects/acme/stage/run", "{}"));
    if (listeners[0]->wait_status() != 200) {
      state.SkipWithError("stage/run refused");
      break;
    }
    for (int i = 1; i < kListeners; ++i) {
      listeners.push_back(std::make_unique<StreamClient>(server.port(), "GET", "/api/projects/acme/stage/stream"));
    }
    for (auto& l : listeners) l->wait_status();
    auto run = app_state->runs().latest("acme");
    while (run && run->subscriber_count() < kListeners) std::this_thread::sleep_for(1ms);

    const auto t0 = std::chrono::steady_clock::now();
    nalto::testing::write_text(gate, "");
    for (auto& l : listeners) l->wait_finished(300s);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    for (auto& l : listeners) {
      frames_per_listener = l->frames().size();
      // The tokens, the run's figures from its result, and its end.
      if (frames_per_listener != static_cast<size_t>(tokens) + 2) state.SkipWithError("frames lost");
    }
  }
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["frames_delivered_per_s"] =
      benchmark::Counter(static_cast<double>(tokens) * kListeners, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["listeners"] = kListeners;
}
// The floor under the above: the same run read by the orchestrator and
// encoded as event text, with no listener and no HTTP.
void BM_OperatorTokenThroughputNoListener(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  OperatorWorld world;
  const fs::path project = world.make_project("acme");
  const fs::path claude = install_fake_claude(
      world.root() / "fake", Json::array({{{"init", nullptr}},
                                          {{"stream", {{"count", tokens}, {"rate", 1e12}}}},
                                          {{"result", Json::object()}}}));
  ProjectOrchestrator orchestrator(project, OrchestratorConfig{claude, {testing::operator_binary().string(), "--permission-mcp"}, std::nullopt});
  size_t events = 0;
  for (auto _ : state) {
    events = 0;
    const auto t0 = std::chrono::steady_clock::now();
    orchestrator.run_stage("go", [&](const StreamEvent& event) {
      benchmark::DoNotOptimize(sse_frame(stream_event_to_json(event)));
      ++events;
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  if (events != static_cast<size_t>(tokens) + 2) state.SkipWithError("events lost");  // + figures and end
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OperatorTokenThroughputNoListener)->Arg(20000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK(BM_OperatorTokenThroughputTenListeners)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
}  // namespace nalto::op
