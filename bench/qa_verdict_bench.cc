// Deciding a gate: parse_qa_verdict runs on the whole review each time a
// user approves a gate stage. Reviews are usually a few kilobytes; these
// cases are 1 MB, where a non-linear scan would show.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/qa_verdict.h"

namespace {

constexpr size_t kReviewBytes = 1 << 20;

std::string review_lines() {
  const std::string para =
      "- Finding: the interface section names the timeout but not its unit; minor, "
      "fixed in the draft. Status of the **verdict** on this item: acceptable.\n\n";
  std::string text = "# QA review\n\n";
  while (text.size() < kReviewBytes) text += para;
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(nalto::parse_qa_verdict(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The anchor line comes last: every earlier "verdict" is tried first.
void BM_ParseQaVerdict_1MB_AnchorAtEnd(benchmark::State& state) {
  run(state, review_lines() + "\n**Verdict:** READY WITH DEFERRALS\n");
}
BENCHMARK(BM_ParseQaVerdict_1MB_AnchorAtEnd)->Unit(benchmark::kMillisecond);

// No anchor line: both whole-text passes run over the megabyte.
void BM_ParseQaVerdict_1MB_NoAnchor(benchmark::State& state) {
  std::string text = review_lines();
  for (char& c : text)
    if (c == ':') c = ';';
  run(state, text + "\nWe are ready to hand off.\n");
}
BENCHMARK(BM_ParseQaVerdict_1MB_NoAnchor)->Unit(benchmark::kMillisecond);

// One line of 1 MB holding thousands of anchors without a phrase.
void BM_ParseQaVerdict_1MB_OneLineManyAnchors(benchmark::State& state) {
  std::string text;
  while (text.size() < kReviewBytes) text += "verdict: pending; ";
  run(state, text + "BLOCKED");
}
BENCHMARK(BM_ParseQaVerdict_1MB_OneLineManyAnchors)->Unit(benchmark::kMillisecond);

}  // namespace
