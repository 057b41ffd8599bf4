// The two whole-vault scans of the project records: the pin count that
// guards every version overwrite and delete, and the project listing that
// the operator's home view loads. Both read every project's index.md; a
// vault of a busy team holds about a thousand projects.
#include <benchmark/benchmark.h>

#include <string>

#include "projects/project_store.h"
#include "support/temp_dir.h"
#include "workflows/versions.h"

namespace {

namespace fs = std::filesystem;

constexpr int kProjects = 1000;

// A vault of kProjects project folders with indexes as the store writes
// them (plus stage inputs, a hand-written body and an events log).
// `pin_every`: every n-th project pins client-spec@v1, the others pin other
// versions or workflows.
class VaultFixture {
 public:
  explicit VaultFixture(int pin_every) {
    for (int i = 0; i < kProjects; ++i) {
      const std::string slug = "client-" + std::to_string(100000 + i * 7919 % 100000);
      const std::string ref = i % pin_every == 0 ? "client-spec@v1"
                              : i % 3 == 0       ? "client-spec@v" + std::to_string(2 + i % 5)
                                                 : "proposal-flow@v" + std::to_string(1 + i % 4);
      const int day = 1 + i % 28;
      std::string index =
          "---\n"
          "client: Client " +
          std::to_string(i) +
          " Ltd\n"
          "last_event: 'OVERRIDE-GATE: verdict pending, client call moved'\n"
          "open_cycles: " +
          std::to_string(i % 3) +
          "\n"
          "open_gaps: " +
          std::to_string(i % 5) +
          "\n"
          "phase: stg::0" +
          std::to_string(1 + i % 6) +
          "-draft\n"
          "phase_entered: '2025-0" +
          std::to_string(1 + i % 9) + "-" + (day < 10 ? "0" : "") + std::to_string(day) +
          "'\n"
          "stage_inputs:\n"
          "  stg::01-intake:\n"
          "    client_name: Client " +
          std::to_string(i) +
          "\n"
          "    tone: formal\n"
          "tags:\n"
          "- ai-translator-project\n"
          "workflow_ref: " +
          ref +
          "\n"
          "---\n\n"
          "# Client " +
          std::to_string(i) +
          " Ltd\n\n"
          "Kick-off notes: scope agreed, two rounds of review, delivery in March.\n";
      nalto::testing::write_text(tmp_ / "projects" / slug / "index.md", index);
      nalto::testing::write_text(tmp_ / "projects" / slug / "events.md",
                                 "# Events \u2014 Client\n\n- **2025-01-31T09:14:03Z** \u00b7 stg::01-intake \u2192 "
                                 "stg::02-draft \u00b7 Ana \u00b7 Approved\n");
    }
  }
  const fs::path& root() const { return tmp_.path(); }

 private:
  nalto::testing::TempDir tmp_;
};

// Arg: every n-th project pins the version (1 = all of them, so every
// index is parsed; 10 = a realistic mix).
void BM_PinnedProjects(benchmark::State& state) {
  const VaultFixture vault(static_cast<int>(state.range(0)));
  size_t pins = 0;
  for (auto _ : state) {
    auto found = nalto::pinned_projects(vault.root(), "client-spec", "v1");
    pins = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["pins"] = static_cast<double>(pins);
  state.counters["projects"] = kProjects;
}
BENCHMARK(BM_PinnedProjects)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ListProjects(benchmark::State& state) {
  const VaultFixture vault(10);
  size_t listed = 0;
  for (auto _ : state) {
    auto projects = nalto::list_projects(vault.root());
    listed = projects.size();
    benchmark::DoNotOptimize(projects);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListProjects)->Unit(benchmark::kMillisecond);

}  // namespace
