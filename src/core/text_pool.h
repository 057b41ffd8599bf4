// Equal texts held once. Kept answers often repeat themselves (the
// published versions of a workflow mostly carry the same stages), and a
// pool hands out one shared copy of each text for as long as anyone holds
// it. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/mutex.h"

namespace nalto {

class TextPool {
 public:
  TextPool() = default;
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // The pool's copy of `text`: one already held somewhere, or `text` itself,
  // now shared. The pool must outlive every copy it hands out.
  std::shared_ptr<const std::string> intern(std::string text) EXCLUDES(mu_);

  // Distinct texts held right now.
  size_t size() const EXCLUDES(mu_);

 private:
  void release(const std::string* text) EXCLUDES(mu_);

  mutable Mutex mu_;
  // Keyed by views of the texts themselves; an entry goes when the last
  // holder of its text lets go.
  std::unordered_map<std::string_view, std::weak_ptr<const std::string>> texts_ GUARDED_BY(mu_);
};

}  // namespace nalto
