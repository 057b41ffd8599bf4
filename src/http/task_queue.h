// The HTTP server's worker pool: one thread per connection being served,
// created on demand up to a bound, retired after idling.
//
// A fixed pool would let a few long-lived event streams occupy every worker
// and starve ordinary requests; this pool grows instead. Beyond `max_threads`
// connections wait in the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

class GrowingTaskQueue {
 public:
  GrowingTaskQueue(TaskQueueOptions options, std::shared_ptr<WorkerStats> stats);
  ~GrowingTaskQueue();
  GrowingTaskQueue(const GrowingTaskQueue&) = delete;
  GrowingTaskQueue& operator=(const GrowingTaskQueue&) = delete;

  void enqueue(std::function<void()> fn);
  // Lets queued tasks finish, then joins every worker. Tasks must end on
  // their own (the server has stopped accepting by then).
  void shutdown();

 private:
  using ThreadList = std::list<std::thread>;
  void work(ThreadList::iterator self);
  void reap();  // joins retired threads; REQUIRES: mu_ not held

  const TaskQueueOptions options_;
  const std::shared_ptr<WorkerStats> stats_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  ThreadList threads_;                      // live workers; guarded by mu_
  std::vector<std::thread> retired_;        // finished, not yet joined; guarded by mu_
  size_t idle_ = 0;                         // workers waiting for a job; guarded by mu_
  bool shutdown_ = false;                   // guarded by mu_
};

}  // namespace nalto::http
