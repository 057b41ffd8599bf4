// Vault-wide search on the 1,000-project vault (v1000 of
// bench/tools/gen_vault.py: 1,000 projects, 100 workflows of 8 stages),
// generated into build-release/bench/v1000 when missing (or BENCH_VAULT):
//   - SearchBuild: building the operator's and the builder's index, with
//     the bytes each holds against the text it indexed, and the growth of
//     the process's resident memory;
//   - SearchFull: whole queries (words, phrases, several words), each
//     answered as the endpoint answers it (match, rank, snippets of the
//     results shown; the files' states looked at behind the answers once a
//     second), p50 and p99; SearchFullLookFirst the same with a look at
//     every file's state before each answer, and the look's cost;
//   - SearchKeystroke: the same typed one character at a time (the last word
//     a prefix), each keystroke a query, as the service answers it;
//   - SearchScan: the brute-force scan of every file for the same whole
//     queries, the baseline and the tests' oracle.
// Latencies are measured per query and reported as counters (ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/vault.h"
#include "search/corpus.h"
#include "search/query.h"
#include "search/results.h"
#include "search/search_index.h"

namespace nalto::search {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kProjectQueries = {
    "glossary",          "payment terms",       "\"payment terms\"",        "Müller",
    "resume review",     "double-check the date format", "Jörg Brandt",       "override gate",
    "client confirmed",  "\"wrong glossary\"",  "kestrel legal",            "figure 3 referenced",
};
const std::vector<std::string> kWorkflowQueries = {
    "glossary",          "\"open questions\"",  "résumé",                   "typographic quotes",
    "legal boilerplate verbatim", "patent filing", "deadline realistic",   "false friends",
};

fs::path vault_path() {
  if (const char* env = std::getenv("BENCH_VAULT")) return env;
  const fs::path path = fs::path(NALTO_BIN_DIR).parent_path() / "bench" / "v1000";
  if (!fs::exists(path / "workflows")) {
    const std::string command = "/usr/bin/python3 " + std::string(NALTO_SOURCE_DIR) +
                                "/bench/tools/gen_vault.py " + path.string() +
                                " --projects 1000 --workflows 100 --stages 8 --seed 1 >&2";
    if (std::system(command.c_str()) != 0) std::abort();
  }
  return path;
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = samples.back();
  state.counters["queries"] = static_cast<double>(samples.size());
}

std::unique_ptr<Corpus> corpus_for(bool projects) { return projects ? make_project_corpus() : make_workflow_corpus(); }
const std::vector<std::string>& queries_for(bool projects) { return projects ? kProjectQueries : kWorkflowQueries; }

// Every prefix of each query, as typed.
std::vector<std::string> keystrokes(const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  for (const std::string& q : queries) {
    for (size_t n = 1; n <= q.size(); ++n) {
      if (n < q.size() && (static_cast<unsigned char>(q[n]) & 0xC0) == 0x80) continue;  // inside a character
      try {
        parse_query(q.substr(0, n));
      } catch (const SearchQueryError&) {
        continue;  // "\"" alone: the page does not ask
      }
      out.push_back(q.substr(0, n));
    }
  }
  return out;
}

void SearchBuild(benchmark::State& state) {
  const bool projects = state.range(0) == 1;
  const fs::path root = vault_path();
  for (auto _ : state) {
    const size_t before = resident_bytes();
    SearchIndex index(Vault(root), corpus_for(projects));
    index.prepare();
    index.sweep();  // waits for the build
    const IndexStats stats = index.stats();
    state.counters["build_ms"] = stats.build_ms;
    state.counters["sweep_ms"] = stats.last_sweep_ms;
    state.counters["files"] = static_cast<double>(stats.files);
    state.counters["documents"] = static_cast<double>(stats.documents);
    state.counters["words"] = static_cast<double>(stats.words);
    state.counters["text_MB"] = stats.text_bytes / 1e6;
    state.counters["index_MB"] = stats.index_bytes / 1e6;
    state.counters["index_per_text"] = static_cast<double>(stats.index_bytes) / static_cast<double>(stats.text_bytes);
    state.counters["rss_growth_MB"] = (static_cast<double>(resident_bytes()) - static_cast<double>(before)) / 1e6;
  }
}
BENCHMARK(SearchBuild)->Arg(1)->Arg(0)->ArgName("projects")->Iterations(1)->Unit(benchmark::kMillisecond);

void run_queries(benchmark::State& state, SearchIndex& index, const std::vector<std::string>& queries) {
  std::vector<double> samples;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(index.answer(q, std::nullopt, kDefaultLimit));
      samples.push_back(ms(Clock::now() - start));
    }
  }
  report(state, samples);
}

void SearchFull(benchmark::State& state) {
  const bool projects = state.range(0) == 1;
  // As the service answers: the files are looked at behind the answers, at
  // most once a second.
  SearchIndex index(Vault(vault_path()), corpus_for(projects));
  index.sweep();
  run_queries(state, index, queries_for(projects));
  index.wait_for_looks();
}
BENCHMARK(SearchFull)->Arg(1)->Arg(0)->ArgName("projects")->Iterations(5)->Unit(benchmark::kMillisecond);

void SearchFullLookFirst(benchmark::State& state) {
  const bool projects = state.range(0) == 1;
  // The worst case: every query looks at every file's state before it
  // answers (what a change feed saves).
  SearchIndex index(Vault(vault_path()), corpus_for(projects), std::chrono::milliseconds(0), Freshness::kLookFirst);
  index.sweep();
  run_queries(state, index, queries_for(projects));
}
BENCHMARK(SearchFullLookFirst)->Arg(1)->Arg(0)->ArgName("projects")->Iterations(2)->Unit(benchmark::kMillisecond);

void SearchKeystroke(benchmark::State& state) {
  const bool projects = state.range(0) == 1;
  SearchIndex index(Vault(vault_path()), corpus_for(projects));
  index.sweep();
  run_queries(state, index, keystrokes(queries_for(projects)));
  index.wait_for_looks();
}
BENCHMARK(SearchKeystroke)->Arg(1)->Arg(0)->ArgName("projects")->Iterations(3)->Unit(benchmark::kMillisecond);

void SearchScan(benchmark::State& state) {
  const bool projects = state.range(0) == 1;
  const auto corpus = corpus_for(projects);
  const Vault vault(vault_path());
  std::vector<double> samples;
  for (auto _ : state) {
    for (const std::string& q : queries_for(projects)) {
      const auto start = Clock::now();
      const Query query = parse_query(q);
      benchmark::DoNotOptimize(
          render_results(vault, *corpus, q, query, scan(vault, *corpus, query), std::nullopt, kDefaultLimit));
      samples.push_back(ms(Clock::now() - start));
    }
  }
  report(state, samples);
}
BENCHMARK(SearchScan)->Arg(1)->Arg(0)->ArgName("projects")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nalto::search
