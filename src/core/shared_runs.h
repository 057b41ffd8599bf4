// One computation shared by the callers that ask for it at once.
//
// A caller waits for the next run that starts after it asked, never for one
// already under way (that run's reads may predate a change the caller has
// seen), and every caller waiting for the same run gets its result, or its
// exception. Runs of one key follow each other, so a burst of callers costs
// one run at a time instead of one each: a thousand-project list asked for
// by eight clients at once is read once or twice, not eight times over.
#pragma once

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "core/mutex.h"

namespace nalto {

template <class T>
class SharedRuns {
 public:
  SharedRuns() = default;
  SharedRuns(const SharedRuns&) = delete;
  SharedRuns& operator=(const SharedRuns&) = delete;

  // The result of a run of `build` (returning std::shared_ptr<const T>)
  // for `key` that starts after this call; rethrows what that run threw.
  template <class Build>
  std::shared_ptr<const T> get(const std::string& key, Build&& build) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto slot = slots_.try_emplace(key).first;
    if (!slot->second.next) slot->second.next = std::make_shared<Run>();
    const std::shared_ptr<Run> mine = slot->second.next;
    // The slot stays while a run of it is under way or waited for.
    while (!mine->done && (slot->second.running || slot->second.next != mine)) lock.wait(cv_);
    if (!mine->done) {
      slot->second.running = true;
      slot->second.next = nullptr;  // later callers wait for the run after this one
      lock.unlock();
      std::shared_ptr<const T> value;
      std::exception_ptr error;
      try {
        value = build();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      mine->value = std::move(value);
      mine->error = error;
      mine->done = true;
      slot->second.running = false;
      if (!slot->second.next) slots_.erase(slot);
      cv_.notify_all();
    }
    if (mine->error) std::rethrow_exception(mine->error);
    return mine->value;
  }

 private:
  // Read and written with mu_ held.
  struct Run {
    bool done = false;
    std::shared_ptr<const T> value;
    std::exception_ptr error;
  };
  struct Slot {
    bool running = false;
    std::shared_ptr<Run> next;  // the run the callers waiting now will share
  };

  Mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Slot> slots_ GUARDED_BY(mu_);
};

}  // namespace nalto
