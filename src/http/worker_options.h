// The knobs and counters of the HTTP server's worker pool (task_queue.h),
// apart from the pool itself so that http::App's users do not compile it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

namespace nalto::http {

// Counters shared between a pool and whoever watches it; they outlive the
// pool (the server deletes its pool when it stops listening).
struct WorkerStats {
  std::atomic<int> threads{0};  // live worker threads
  std::atomic<int> busy{0};     // workers running a task
};

struct TaskQueueOptions {
  size_t max_threads = 512;
  size_t min_threads = 4;  // never retired
  std::chrono::milliseconds idle_timeout{30'000};
};

}  // namespace nalto::http
