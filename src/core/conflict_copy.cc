/*
 * Recovers the original file name from a sync tool's conflict copy by cutting the conflict mark
 * out. One matcher per naming form finds its mark, checks the digits after it and joins the text
 * on both sides. The matchers run in turn and the first result wins; the suffix of a merge
 * leftover is tried last. A name that fits no form gives nothing.
 */
#include "core/conflict_copy.h"

#include <cctype>

namespace nalto {

namespace {

bool digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// "<base>.sync-conflict-YYYYMMDD-HHMMSS-XXXXXXX<rest>"
std::optional<std::string> syncthing(std::string_view name) {
  constexpr std::string_view kMark = ".sync-conflict-";
  const size_t at = name.find(kMark);
  // A mark at the very start is refused, since no base name would be left in front of the
  // extension.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  size_t p = at + kMark.size();
  if (!digits(name, p, 8) || p + 8 >= name.size() || name[p + 8] != '-') return std::nullopt;
  p += 9;
  if (!digits(name, p, 6) || p + 6 >= name.size() || name[p + 6] != '-') return std::nullopt;
  p += 7;
  const size_t id_start = p;
  while (p < name.size() && std::isalnum(static_cast<unsigned char>(name[p]))) ++p;
  // The loop takes the whole alphanumeric run, so an id of six or eight characters is refused
  // rather than cut at seven.
  if (p - id_start != 7) return std::nullopt;
  return std::string(name.substr(0, at)) + std::string(name.substr(p));
}

// "<base> (<anything>conflicted copy <digit>...)<rest>"
std::optional<std::string> conflicted_copy(std::string_view name) {
  constexpr std::string_view kMark = "conflicted copy ";
  const size_t mark = name.find(kMark);
  if (mark == std::string_view::npos) return std::nullopt;
  // The nearest " (" before the mark ends at or before it, so the length `mark - open - 2` below
  // cannot wrap.
  const size_t open = name.rfind(" (", mark);
  const size_t close = name.find(')', mark);
  if (open == std::string_view::npos || open == 0 || close == std::string_view::npos) return std::nullopt;
  if (!digits(name, mark + kMark.size(), 1)) return std::nullopt;
  // A ')' in between means the bracket closed before the mark, as in "a (b) conflicted copy
  // 2).md", so the mark is not inside it.
  if (name.substr(open + 2, mark - open - 2).find(')') != std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, open)) + std::string(name.substr(close + 1));
}

// "<base>_conflict-YYYYMMDD-HHMMSS<rest>"
std::optional<std::string> underscore_conflict(std::string_view name) {
  constexpr std::string_view kMark = "_conflict-";
  const size_t at = name.find(kMark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const size_t p = at + kMark.size();
  if (!digits(name, p, 8) || p + 8 >= name.size() || name[p + 8] != '-' || !digits(name, p + 9, 6)) {
    return std::nullopt;
  }
  // The stamp is 8 digits, a dash and 6 digits, 15 in all; the checks above prove that they lie
  // within the name.
  return std::string(name.substr(0, at)) + std::string(name.substr(p + 15));
}

}  // namespace

std::optional<std::string> conflict_original(std::string_view name) {
  // The cheap test first: listings call this for every entry.
  if (name.find("conflict") != std::string_view::npos) {
    if (auto s = syncthing(name)) return s;
    if (auto s = conflicted_copy(name)) return s;
    if (auto s = underscore_conflict(name)) return s;
  }
  // A merge leftover, whatever its name holds ("report-conflicts.md.orig").
  constexpr std::string_view kOrig = ".orig";
  // At least two characters must remain before the suffix, and dot files are left alone.
  if (name.size() > kOrig.size() + 1 && name.substr(name.size() - kOrig.size()) == kOrig && name[0] != '.') {
    return std::string(name.substr(0, name.size() - kOrig.size()));
  }
  return std::nullopt;
}

}  // namespace nalto
