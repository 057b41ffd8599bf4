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

#include "core/mutex.h"
#include "http/worker_options.h"

namespace nalto::http {

class GrowingTaskQueue {
 public:
  GrowingTaskQueue(TaskQueueOptions options, std::shared_ptr<WorkerStats> stats);
  ~GrowingTaskQueue();
  GrowingTaskQueue(const GrowingTaskQueue&) = delete;
  GrowingTaskQueue& operator=(const GrowingTaskQueue&) = delete;

  void enqueue(std::function<void()> fn);
  // Called by a task, on its worker, once it has done what anyone waits
  // for and only winds up: from then on the worker counts as free, so work
  // that its own last step lets in (a client's next request) waits for it
  // rather than starting a thread of its own. The task must end promptly.
  void finishing() EXCLUDES(mu_);
  // Lets queued tasks finish, then joins every worker. Tasks must end on
  // their own (the server has stopped accepting by then).
  void shutdown();

 private:
  using ThreadList = std::list<std::thread>;
  void work(ThreadList::iterator self);
  void reap() EXCLUDES(mu_);  // joins retired threads

  const TaskQueueOptions options_;
  const std::shared_ptr<WorkerStats> stats_;

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  ThreadList threads_ GUARDED_BY(mu_);              // live workers
  std::vector<std::thread> retired_ GUARDED_BY(mu_);  // finished, not yet joined
  size_t running_ GUARDED_BY(mu_) = 0;              // workers running a job not yet finishing()
  bool shutdown_ GUARDED_BY(mu_) = false;
};

}  // namespace nalto::http
