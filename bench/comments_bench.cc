// Reading a busy project's comment threads: every comments request of the
// operator reads and parses the whole file, and every change rewrites it.
// The fixture is 1,000 threads with 3 replies each (about 700 KB), with
// stages, files, resolutions and multi-line bodies as the operator writes
// them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "projects/comments.h"
#include "support/temp_dir.h"

namespace {

constexpr int kThreads = 1000;
constexpr int kRepliesPerThread = 3;

// Turns a minute count into a valid date: days stay within 1 to 28, which every month has. For n =
// 9990, the start of the last thread, it gives 2026-01-07 22:30. The fixture stays below 40000, so
// the month remains January and times rise with n.
nalto::DateTime minute(int n) {
  return nalto::DateTime{nalto::Date{2026, 1 + n / 40000 % 12, 1 + n / 1440 % 28}, n / 60 % 24, n % 60, 0, 0, 0};
}

std::string stamp(int n) {
  char buf[32];
  nalto::DateTime t = minute(n);
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:00Z", t.date.year, t.date.month, t.date.day, t.hour,
                t.minute);
  return buf;
}

// Threads start ten minutes apart, which leaves room for their own events: thread 4 is created at
// minute 40, answered at 41 to 43 and resolved at 49. The remainders of i vary the shape, so every
// third thread names a file and every fourth is resolved.
std::vector<nalto::Thread> busy_project() {
  std::vector<nalto::Thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    nalto::Thread t;
    t.id = nalto::detail::new_comment_id('c', minute(i * 10));
    t.author = i % 2 ? "Dana Reviewer" : "Lee Writer";
    t.created = stamp(i * 10);
    t.stage = "stg::0" + std::to_string(1 + i % 6) + "-draft-spec";
    if (i % 3 == 0) t.file = "0" + std::to_string(1 + i % 6) + "-draft.md";
    // The blank line, the rule and the quote mark put Markdown syntax inside a body, so the parser
    // has to tell content from structure.
    t.body = "Section " + std::to_string(i) +
             " needs more detail about the interface.\n\n---\n> quoted from the brief\n"
             "The `timeout` value is not explained; see the table in chapter two.";
    if (i % 4 == 0) {
      t.status = nalto::ThreadStatus::kResolved;
      t.resolved_by = "Lee Writer";
      t.resolved_at = stamp(i * 10 + 9);
    }
    for (int r = 0; r < kRepliesPerThread; ++r) {
      t.replies.push_back(nalto::Reply{nalto::detail::new_comment_id('r', minute(i * 10 + r + 1)), t.id,
                                       r % 2 ? "Dana Reviewer" : "Lee Writer", stamp(i * 10 + r + 1),
                                       "Agreed. I will expand it in the next draft.\n\nü — and the example too."});
    }
    threads.push_back(std::move(t));
  }
  return threads;
}

class BusyProject {
 public:
  // text_ is rendered from threads_, so threads_ must stay declared before it: members are
  // initialised in declaration order.
  BusyProject() : threads_(busy_project()), text_(nalto::detail::format_comments(threads_)) {
    nalto::testing::write_text(dir_ / "comments.md", text_);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& text() const { return text_; }
  const std::string& first_id() const { return threads_.front().id; }

 private:
  nalto::testing::TempDir dir_;
  std::vector<nalto::Thread> threads_;
  std::string text_;
};

void BM_ReadComments_1000Threads3Replies(benchmark::State& state) {
  BusyProject project;
  for (auto _ : state) {
    auto threads = nalto::read_comments(project.dir());
    // Catches a parse that loses or splits threads, which would make the timing meaningless.
    if (threads.size() != kThreads) state.SkipWithError("wrong thread count");
    benchmark::DoNotOptimize(threads);
  }
  // Each iteration reads the whole file, so throughput is its size times the iterations.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(project.text().size()));
  state.counters["file_kb"] = double(project.text().size()) / 1024;
}
BENCHMARK(BM_ReadComments_1000Threads3Replies)->Unit(benchmark::kMillisecond);

// One change: read, resolve or reopen one thread, render and replace the file
// atomically (including the flush to disk).
void BM_SetStatus_1000Threads3Replies(benchmark::State& state) {
  BusyProject project;
  // Flipped on each pass so that the status keeps changing. Thread 0 already starts resolved (0 %
  // 4 is 0), so the first pass resolves it again, now by "Ann"; later passes alternate between
  // open and resolved.
  bool resolve = true;
  for (auto _ : state) {
    nalto::set_status(project.dir(), project.first_id(),
                      resolve ? nalto::ThreadStatus::kResolved : nalto::ThreadStatus::kOpen, "Ann");
    resolve = !resolve;
  }
}
BENCHMARK(BM_SetStatus_1000Threads3Replies)->Unit(benchmark::kMillisecond);

}  // namespace
