// Listing workflows through the builder's API: 100 workflows of 8 stages,
// served over real HTTP on loopback, against the floor of merely reading the
// same files from disk.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <fstream>

#include "builder/src/api.h"
#include "builder/src/config.h"
#include "support/http_fixture.h"
#include "support/temp_dir.h"
#include "workflows/workflow_io.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWorkflows = 100;
constexpr int kStages = 8;

// A shared folder of kWorkflows drafts of kStages stages each, with prompts
// of about 2 KB, written by the system's own writer.
class SharedFolder {
 public:
  SharedFolder() {
    for (int w = 0; w < kWorkflows; ++w) {
      nalto::Workflow wf;
      wf.id = "workflow-" + std::to_string(1000 + w);
      wf.name = "Workflow " + std::to_string(w);
      wf.description = "A workflow of the benchmark";
      wf.created = nalto::now_local();
      wf.updated = nalto::now_local();
      for (int s = 0; s < kStages; ++s) {
        nalto::Stage st;
        st.name = "Stage " + std::to_string(s) + " of the work";
        st.goal = "Get stage " + std::to_string(s) + " done";
        for (int p = 0; p < 20; ++p) st.prompt += "Write the section " + std::to_string(p) + " for {{inputs.client}} with care and detail.\n";
        st.operator_inputs = {{"", "client", "Client", "short_text", true, {}},
                              {"", "tone", "Tone", "select", false, {"formal", "friendly"}}};
        st.artifact_outputs = {"stage-" + std::to_string(s) + ".md"};
        st.gate = s == kStages - 1;
        wf.stages.push_back(st);
      }
      nalto::save_workflow(tmp_.path(), wf);
    }
  }
  const fs::path& root() const { return tmp_.path(); }

 private:
  nalto::testing::TempDir tmp_;
};

SharedFolder& shared() {
  static SharedFolder folder;
  return folder;
}

// The floor: open and read every file the listing reads.
void BM_ReadFilesFloor(benchmark::State& state) {
  const auto root = shared().root() / "workflows";
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& wf : fs::directory_iterator(root)) {
      for (const auto& f : fs::recursive_directory_iterator(wf.path())) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += text.size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadFilesFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library call alone: list_workflows over the same folder.
void BM_ListWorkflowsLibrary(benchmark::State& state) {
  for (auto _ : state) {
    auto all = nalto::list_workflows(shared().root());
    if (all.size() != kWorkflows) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_ListWorkflowsLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

// GET /api/workflows over loopback, configuration read per request.
void BM_GetWorkflowsHttp(benchmark::State& state) {
  ::setenv(nalto::builder::kEnvVar, shared().root().c_str(), 1);
  nalto::test::TestServer server(nalto::builder::create_app(std::nullopt));
  auto client = server.make_client();
  for (auto _ : state) {
    auto res = client->Get("/api/workflows");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_GetWorkflowsHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
