// Compiles and runs PCRE2 patterns over UTF-8 text. The constructor compiles once; search and
// full_match then create their own match data per call, so matching leaves the compiled pattern
// unchanged, and find_all repeats search along the text. The code unit width has to be defined
// before pcre2.h is included, because it decides which library functions the plain names stand
// for.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <pcre2.h>

#include <stdexcept>

#include "core/text.h"

namespace nalto {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, uint32_t flags, Mode mode) : impl_(std::make_unique<Impl>()) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | flags, &err, &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("bad regex '" + std::string(pattern) + "': " + reinterpret_cast<char*>(buf));
  }
  // The result is ignored because pcre2_match falls back to the interpreter when there is no JIT
  // code.
  if (mode == Mode::kCompiled) pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// A group that took no part gives the same empty view as one that matched empty text; matched(i)
// tells them apart.
std::string_view Regex::Match::group(size_t i) const {
  if (!matched(i)) return {};
  return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

namespace {

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

}  // namespace

// The whole subject is passed with an offset, not a slice, so lookbehinds and ^ still see what
// precedes `from`. An offset equal to the size is allowed, since an empty match can sit at the
// end.
std::optional<Regex::Match> Regex::search(std::string_view subject, size_t from, bool assume_valid) const {
  if (from > subject.size()) return std::nullopt;
  MatchData data(impl_->code);
  // Invalid UTF-8 makes pcre2_match fail with an error code, which reads as
  // "no match". Callers that search one text repeatedly validate it once and
  // pass assume_valid, or the check per call would make the loop quadratic.
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                       assume_valid ? PCRE2_NO_UTF_CHECK : 0, data.md, nullptr);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
  uint32_t count = pcre2_get_ovector_count(data.md);
  Match m;
  m.subject = subject;
  m.start = ov[0];
  m.end = ov[1];
  m.groups.resize(count);
  // Offsets come in pairs, the whole match first: (a)|(b) on "b" sets groups 0 and 2 to 0..1 and
  // leaves group 1 unset.
  for (uint32_t i = 0; i < count; ++i) {
    if (ov[2 * i] != PCRE2_UNSET) m.groups[i] = std::make_pair(ov[2 * i], ov[2 * i + 1]);
  }
  return m;
}

// Anchoring the end makes the matcher try other alternatives: a|ab matches all of "ab", though a
// plain search would stop after "a".
bool Regex::full_match(std::string_view subject) const {
  MatchData data(impl_->code);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.md, nullptr);
  return rc >= 0;
}

// Matches do not overlap, and text that is not UTF-8 gives none. For x* on "axb" the results are
// 0..0, 1..2, 2..2 and 3..3.
std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  if (!is_valid_utf8(subject)) return out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = search(subject, pos, true);
    if (!m) break;
    size_t next = m->end;
    if (m->end == m->start) {
      // Empty match: step over one whole code point.
      next = m->end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

}  // namespace nalto
