// What making the vault's writes durable costs: a workflow save (eight
// stage files and the index, each replaced and synced with its folder) and
// a publish (the draft copied into a new version, synced, renamed into
// place, the index's latest_version replaced), on the disk under $TMPDIR.
// The counters give the syncs per operation and the time spent in them
// (file syncs and folder syncs), beside the operation's whole time: the
// part syncing adds. Run on a real disk, not a tmpfs, where a sync is free.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "core/vault.h"
#include "support/temp_dir.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStages = 8;

// Times every sync step, as the real environment takes it.
class SyncTimer : public nalto::VaultEnv {
 public:
  void before(nalto::WriteStep step, const fs::path&, const fs::path&) override {
    if (is_sync(step)) started_ = std::chrono::steady_clock::now();
  }
  void after(nalto::WriteStep step, const fs::path&, const fs::path&) override {
    if (!is_sync(step)) return;
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_).count();
    ++syncs_;
  }
  void reset() {
    ns_ = 0;
    syncs_ = 0;
  }
  double ms() const { return static_cast<double>(ns_) / 1e6; }
  double syncs() const { return static_cast<double>(syncs_); }

 private:
  static bool is_sync(nalto::WriteStep s) {
    return s == nalto::WriteStep::kSyncFile || s == nalto::WriteStep::kSyncFolder;
  }
  // One thread: the benchmark's.
  std::chrono::steady_clock::time_point started_;
  int64_t ns_ = 0;
  int64_t syncs_ = 0;
};

nalto::Workflow workflow(int edition) {
  nalto::Workflow wf;
  wf.id = "client-onboarding";
  wf.name = "Client onboarding";
  wf.created = nalto::DateTime{{2025, 3, 1}, 9, 15, 2, 0, std::nullopt};
  wf.updated = nalto::DateTime{{2025, 3, 4}, 16, 40, 11, 0, std::nullopt};
  for (int s = 0; s < kStages; ++s) {
    nalto::Stage st;
    st.name = "Stage " + std::to_string(s) + " of the work";
    for (int p = 0; p < 20; ++p) st.prompt += "Write the section " + std::to_string(p) + " with care and detail.\n";
    st.prompt += "Edition " + std::to_string(edition) + ".\n";
    wf.stages.push_back(std::move(st));
  }
  return wf;
}

void report(benchmark::State& state, const SyncTimer& timer) {
  using benchmark::Counter;
  state.counters["syncs"] = Counter(timer.syncs(), Counter::kAvgIterations);
  state.counters["sync_ms"] = Counter(timer.ms(), Counter::kAvgIterations);
}

void BM_WorkflowSave(benchmark::State& state) {
  nalto::testing::TempDir tmp;
  nalto::save_workflow(tmp.path(), workflow(0));
  SyncTimer timer;
  nalto::ScopedVaultEnv use(timer);
  int edition = 0;
  for (auto _ : state) nalto::save_workflow(tmp.path(), workflow(++edition));
  report(state, timer);
}
BENCHMARK(BM_WorkflowSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Publish(benchmark::State& state) {
  nalto::testing::TempDir tmp;
  const fs::path folder = tmp / "workflows" / "client-onboarding";
  SyncTimer timer;
  nalto::ScopedVaultEnv use(timer);
  int edition = 0;
  double sync_ms = 0;
  double syncs = 0;
  for (auto _ : state) {
    // Each publish follows a change of the draft; the save is not counted.
    state.PauseTiming();
    nalto::save_workflow(tmp.path(), workflow(++edition));
    timer.reset();
    state.ResumeTiming();
    nalto::publish(folder);
    sync_ms += timer.ms();
    syncs += timer.syncs();
  }
  state.counters["syncs"] = benchmark::Counter(syncs, benchmark::Counter::kAvgIterations);
  state.counters["sync_ms"] = benchmark::Counter(sync_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
