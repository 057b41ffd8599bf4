// Reading and writing one stage file: front-matter split plus YAML parse, and
// the reverse. A stage file is read on every workflow load, so a listing of
// many workflows reads hundreds of them.
#include <benchmark/benchmark.h>

#include <string>

#include "core/frontmatter.h"

namespace {

// A realistic stage file of about 4 KB: keys as the builder writes them and a
// markdown prompt.
std::string stage_file() {
  std::string s =
      "---\n"
      "name: Write proposal\n"
      "goal: Turn the discovery notes into a client-ready proposal with scope, timeline and\n"
      "  budget.\n"
      "operator_inputs:\n"
      "- key: client_name\n"
      "  label: Client name\n"
      "  type: short_text\n"
      "  required: true\n"
      "- key: tone\n"
      "  label: Tone\n"
      "  type: select\n"
      "  required: false\n"
      "  options:\n"
      "  - formal\n"
      "  - friendly\n"
      "  - 'yes'\n"
      "- key: budget_notes\n"
      "  label: 'Budget notes: ranges, caps'\n"
      "  type: long_text\n"
      "  required: false\n"
      "artifact_inputs:\n"
      "- discovery/notes.md\n"
      "- discovery/transcript.md\n"
      "artifact_outputs:\n"
      "- proposal/proposal.md\n"
      "gate: false\n"
      "capability_pack_override: null\n"
      "---\n\n";
  const std::string para =
      "Read the discovery notes for {{inputs.client_name}} and draft the proposal in a {{inputs.tone}} tone. "
      "Cover the problem statement, the proposed approach, deliverables, a week-by-week timeline and the "
      "budget, using the notes below where they apply.\n\n";
  s += "# Write the proposal\n\n";
  while (s.size() < 3900) {
    s += para;
    s += "- Scope: what is in and what is out.\n- Risks: name them, with owners.\n\n";
  }
  s += "Budget notes: {{inputs.budget_notes}}\n";
  return s;
}

void BM_SplitStageFile(benchmark::State& state) {
  const std::string text = stage_file();
  for (auto _ : state) {
    nalto::FrontMatterDoc doc = nalto::split_front_matter(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SplitStageFile);

void BM_WriteStageFile(benchmark::State& state) {
  const nalto::FrontMatterDoc doc = nalto::split_front_matter(stage_file());
  for (auto _ : state) {
    std::string out = nalto::write_front_matter(doc.meta, doc.body);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteStageFile);

}  // namespace
