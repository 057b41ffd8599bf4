#include "http/task_queue.h"

#include "core/log.h"

namespace nalto::http {

namespace {
const log::Logger kLog("task_queue");
// Whether the job running on this worker has called finishing().
thread_local bool t_finishing = false;
}  // namespace

GrowingTaskQueue::GrowingTaskQueue(TaskQueueOptions options, std::shared_ptr<WorkerStats> stats)
    : options_(options), stats_(std::move(stats)) {}

GrowingTaskQueue::~GrowingTaskQueue() { shutdown(); }

void GrowingTaskQueue::enqueue(std::function<void()> fn) {
  reap();
  MutexLock lock(mu_);
  if (shutdown_) return;
  jobs_.push_back(std::move(fn));
  // Jobs not yet taken outnumber the workers that will take them (all but
  // those running a job): add one, unless the bound is reached (then the
  // job waits for a worker to come free).
  if (jobs_.size() > threads_.size() - running_ && threads_.size() < options_.max_threads) {
    auto it = threads_.emplace(threads_.end());
    // The new worker touches `it` only under mu_, which is held here until
    // the assignment is done.
    *it = std::thread([this, it] { work(it); });
    stats_->threads.fetch_add(1);
  } else {
    cv_.notify_one();
  }
}

void GrowingTaskQueue::work(ThreadList::iterator self) {
  MutexLock lock(mu_);
  for (;;) {
    bool woke = lock.wait_for(cv_, options_.idle_timeout, [&]() REQUIRES(mu_) { return !jobs_.empty() || shutdown_; });
    if (jobs_.empty()) {
      if (shutdown_) break;
      if (!woke && threads_.size() > options_.min_threads) break;  // idle too long: retire
      continue;
    }
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    t_finishing = false;
    lock.unlock();
    stats_->busy.fetch_add(1);
    try {
      fn();
    } catch (const std::exception& e) {
      kLog.error("Unhandled exception in a server worker: %s", e.what());
    } catch (...) {
      kLog.error("Unhandled exception in a server worker");
    }
    stats_->busy.fetch_sub(1);
    lock.lock();
    if (!t_finishing) --running_;
  }
  stats_->threads.fetch_sub(1);
  if (!shutdown_) {
    // Retiring on our own: hand our thread object to whoever joins next.
    retired_.push_back(std::move(*self));
    threads_.erase(self);
  }
}

void GrowingTaskQueue::finishing() {
  MutexLock lock(mu_);
  if (t_finishing) return;
  t_finishing = true;
  --running_;
}

void GrowingTaskQueue::reap() {
  std::vector<std::thread> done;
  {
    MutexLock lock(mu_);
    done.swap(retired_);
  }
  for (auto& t : done) t.join();
}

// The analysis cannot see that threads_ stops changing once shutdown_ is
// set (see below).
void GrowingTaskQueue::shutdown() NO_THREAD_SAFETY_ANALYSIS {
  {
    MutexLock lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
  }
  cv_.notify_all();
  // After shutdown_ is set no worker erases itself from threads_ and no
  // thread is added, so the list can be walked without the lock.
  for (auto& t : threads_) t.join();
  reap();
}

}  // namespace nalto::http
