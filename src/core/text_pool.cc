#include "core/text_pool.h"

namespace nalto {

std::shared_ptr<const std::string> TextPool::intern(std::string text) {
  MutexLock lock(mu_);
  auto it = texts_.find(text);
  if (it != texts_.end()) {
    if (auto held = it->second.lock()) return held;
    // Let go of by its last holder, which has yet to take it out: the entry
    // is replaced (key first, as it views the departing text).
    texts_.erase(it);
  }
  text.shrink_to_fit();  // texts are often written by appending, with room to spare
  const auto* owned = new std::string(std::move(text));
  std::shared_ptr<const std::string> shared(owned, [this](const std::string* p) { release(p); });
  texts_.emplace(*owned, shared);
  return shared;
}

void TextPool::release(const std::string* text) {
  {
    MutexLock lock(mu_);
    // The entry may already be another copy's, made after this one's last
    // holder let go: that one stays.
    auto it = texts_.find(*text);
    if (it != texts_.end() && it->first.data() == text->data()) texts_.erase(it);
  }
  delete text;
}

size_t TextPool::size() const {
  MutexLock lock(mu_);
  return texts_.size();
}

}  // namespace nalto
