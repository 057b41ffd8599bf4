// Regular expressions through PCRE2 (UTF-8, Unicode properties), compiled
// once and shared between threads. std::regex is not used: it is slow and
// recurses on long input.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalto {

class Regex {
 public:
  struct Match {
    size_t start = 0;  // byte offsets into the subject
    size_t end = 0;
    // Groups by number (0 is the whole match); nothing for a group that
    // did not take part.
    std::vector<std::optional<std::pair<size_t, size_t>>> groups;
    std::string_view subject;
    std::string_view group(size_t i) const;
    bool matched(size_t i) const { return i < groups.size() && groups[i].has_value(); }
  };

  // How a pattern runs. Interpreted suits short subjects (names, ids, one
  // line) and costs nothing up front. Compiled to machine code suits
  // patterns scanned over whole documents, many times faster there; it
  // brings PCRE2's JIT compiler into memory on first use.
  enum class Mode { kInterpreted, kCompiled };

  // Compiles with PCRE2_UTF | PCRE2_UCP plus `flags` (PCRE2_CASELESS,
  // PCRE2_MULTILINE, ...). Throws std::invalid_argument on a bad pattern.
  explicit Regex(std::string_view pattern, uint32_t flags = 0, Mode mode = Mode::kInterpreted);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Whole subject must match.
  bool full_match(std::string_view subject) const;
  // First match at or after byte offset `from`. A subject that is not valid
  // UTF-8 never matches; `assume_valid` skips that check (REQUIRES: the
  // caller validated the subject, e.g. with is_valid_utf8).
  std::optional<Match> search(std::string_view subject, size_t from = 0, bool assume_valid = false) const;
  // Every non-overlapping match (none when the subject is not valid UTF-8).
  std::vector<Match> find_all(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nalto
