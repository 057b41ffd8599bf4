// Spreading independent work over the machine's cores.
#pragma once

#include <cstddef>
#include <future>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace nalto {

// Calls fn(i) for every i in [0, n), each once. From `min_parallel` items
// on, the items alternate between the calling thread and one more (the
// machines this runs on have at least two cores; the reads and parses it
// serves gain little from more); fewer items run on the calling thread
// alone. Returns when every call has returned. `fn` must be safe to call
// from two threads at once for different items; an exception it throws
// reaches the caller once both threads are done.
template <class Fn>
void parallel_for(size_t n, Fn&& fn, size_t min_parallel = 32) {
  auto run = [&](size_t begin, size_t step) {
    for (size_t i = begin; i < n; i += step) fn(i);
  };
  if (n < min_parallel) {
    run(0, 1);
    return;
  }
  auto other = std::async(std::launch::async, run, 1, 2);
  try {
    run(0, 2);
  } catch (...) {
    other.wait();
    throw;
  }
  other.get();
}

// Lets the calling thread give way to every other thread of the process:
// for housekeeping that must not slow the answers. On Linux a thread has a
// nice value of its own; elsewhere this does nothing, since the same call
// would lower the whole process.
inline void lower_thread_priority() {
#ifdef __linux__
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
#endif
}

}  // namespace nalto
