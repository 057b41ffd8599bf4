// Answers kept between requests while the files they were made from stay
// unchanged. Each look-up checks every file's stamp (one lstat each, no
// read), so an edit by another program is seen on the next request; values
// whose files changed too recently for a later change to be told apart
// (settled()) are not kept at all. The least recently used values go first
// when the kept bytes exceed the limit. Safe to use from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/file_stamp.h"
#include "core/vault.h"

namespace nalto {

// Nanoseconds since the epoch on the vault's wall clock, the clock file
// times use (a test's own when it set one).
inline int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(vault_env().now().time_since_epoch()).count();
}

template <class T>
class StampedCache {
 public:
  explicit StampedCache(size_t max_bytes) : max_bytes_(max_bytes) {}
  StampedCache(const StampedCache&) = delete;
  StampedCache& operator=(const StampedCache&) = delete;

  // The value kept for `key` when every file it was made from is unchanged;
  // null otherwise (a stale value is dropped).
  std::shared_ptr<const T> find(const std::string& key) {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(key);
      if (it == index_.end()) return nullptr;
      lru_.splice(lru_.begin(), lru_, it->second);
      entry = *it->second;
    }
    if (!entry->files.unchanged()) {
      std::lock_guard lock(mu_);
      auto it = index_.find(key);
      if (it != index_.end() && *it->second == entry) erase(it);
      return nullptr;
    }
    return std::shared_ptr<const T>(entry, &entry->value);
  }

  // Keeps `value`, about `bytes` large besides itself, made from `files`,
  // for `key`, unless one of the files has not settled at `now_ns`, the
  // value alone exceeds the limit, or no file is named (a value made from
  // something else, the clock say, cannot be checked). Returns the value,
  // kept or not, as find() hands it out.
  std::shared_ptr<const T> put(const std::string& key, const FileStamps& files, T value, size_t bytes,
                               int64_t now_ns = wall_clock_ns()) {
    const auto unkept = [&] { return std::make_shared<const T>(std::move(value)); };
    if (files.empty()) return unkept();
    for (const FileStamp& file : files)
      if (!settled(file, now_ns)) return unkept();
    PackedStamps packed(files);
    // Each entry is held by a few nodes besides.
    bytes += packed.heap_bytes() + key.capacity() + sizeof(Entry) + kNodeBytes;
    if (bytes > max_bytes_) return unkept();
    std::shared_ptr<const Entry> entry =
        std::make_shared<Entry>(Entry{key, std::move(packed), std::move(value), bytes});
    std::shared_ptr<const T> kept(entry, &entry->value);
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) erase(it);
    lru_.push_front(std::move(entry));
    index_.emplace(lru_.front()->key, lru_.begin());
    bytes_ += bytes;
    while (bytes_ > max_bytes_) erase(index_.find(lru_.back()->key));
    return kept;
  }

  // The bytes kept, as estimated by put().
  size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  // One block per entry: its key, stamps and value.
  struct Entry {
    std::string key;
    PackedStamps files;
    T value;
    size_t bytes;
  };
  using Lru = std::list<std::shared_ptr<const Entry>>;
  // Keyed by views of the entries' keys: an entry stays where it is while
  // it lives, and the index entry goes with it.
  using Index = std::unordered_map<std::string_view, typename Lru::iterator>;
  // About what the list node, the index node and the shared pointers'
  // control blocks of one entry take beside it.
  static constexpr size_t kNodeBytes = 160;

  // REQUIRES: mu_ held.
  void erase(typename Index::iterator it) {
    bytes_ -= (*it->second)->bytes;
    const auto slot = it->second;
    index_.erase(it);  // first: its key is a view of the entry's
    lru_.erase(slot);
  }

  const size_t max_bytes_;
  mutable std::mutex mu_;
  Lru lru_;  // most recently used first
  Index index_;
  size_t bytes_ = 0;
};

}  // namespace nalto
