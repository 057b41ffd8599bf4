// A thread-safe, unbounded FIFO that producers push into without waiting and
// that one or more consumers drain, blocking with a time-out.
//
// Typical use: a stream provider waits on its channel for a short interval,
// and between intervals asks its StreamSink whether the client is still
// connected, so that a departed client frees the thread even when no event
// ever arrives:
//
//   for (;;) {
//     std::string frame;
//     auto got = channel->pop_for(frame, STREAM_POLL_INTERVAL);
//     if (got == PopResult::closed) break;
//     if (got == PopResult::timeout) { if (!sink.connected()) break; continue; }
//     if (!sink.write(frame)) break;
//   }
//
// (`pump` below is exactly that loop.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/mutex.h"

namespace nalto::http {

enum class PopResult { kItem, kTimeout, kClosed };

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Appends an item and wakes one consumer. Returns false (and drops the
  // item) once the channel is closed.
  bool push(T item) {
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // No more items will come. Consumers still receive what is queued, then
  // PopResult::closed. Idempotent.
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Waits up to `timeout` for the next item. `closed` only after the channel
  // is closed and drained.
  template <class Rep, class Period>
  PopResult pop_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    lock.wait_for(cv_, timeout, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
    return take(out);
  }

  // Waits as long as it takes.
  PopResult pop(T& out) {
    MutexLock lock(mu_);
    lock.wait(cv_, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
    return take(out);
  }

  std::optional<T> try_pop() {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  PopResult take(T& out) REQUIRES(mu_) {
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return PopResult::kItem;
    }
    return closed_ ? PopResult::kClosed : PopResult::kTimeout;
  }

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace nalto::http
