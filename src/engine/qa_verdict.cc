#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/qa_verdict.h"

#include <pcre2.h>

#include <array>
#include <exception>

#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"

namespace nalto {

namespace {

// Size of the excerpt window in characters (Unicode code points): a quarter of
// it before the match, all of it after; the window then widens to whole lines.
constexpr size_t kExcerptMaxChars = 400;

const log::Logger kLog("qa_verdict");

// White space as the review format counts it: ASCII blanks and line breaks,
// the information separators U+001C..U+001F and the Unicode spaces (the same
// set that strip() in core/text.h removes). PCRE2's own \s differs in a few
// code points, so the patterns spell the class out.
#define NALTO_WS "[\\t\\n\\x0B\\f\\r\\x1C-\\x1F \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

struct TokenPattern {
  std::string_view token;
  QAVerdict verdict;
  Regex re;
};

// The verdict phrases in the order they are tried. None of the patterns has
// nested or adjacent overlapping repeats (each white-space run is followed by
// a letter), so a search is linear in the subject.
const std::array<TokenPattern, 3>& token_patterns() {
  static const std::array<TokenPattern, 3> patterns{{
      {"READY WITH DEFERRALS", QAVerdict::kReady,
       Regex("\\bREADY" NALTO_WS "+WITH" NALTO_WS "+DEFERRALS\\b", PCRE2_CASELESS, Regex::Mode::kCompiled)},
      {"READY TO HAND OFF", QAVerdict::kReady,
       Regex("\\bREADY" NALTO_WS "+TO" NALTO_WS "+HAND" NALTO_WS "+OFF\\b", PCRE2_CASELESS, Regex::Mode::kCompiled)},
      {"BLOCKED", QAVerdict::kBlocked, Regex("\\bBLOCKED\\b", PCRE2_CASELESS, Regex::Mode::kCompiled)},
  }};
  return patterns;
}

// "verdict", optional white space (line breaks included), a colon, optional
// white space, then the rest of the line on which the first non-blank
// character after the colon stands. Each match ends at a line end, and the
// next search starts there, so the anchor pass reads every byte a bounded
// number of times however many anchors the text holds.
const Regex& verdict_anchor_re() {
  static const Regex re("verdict" NALTO_WS "*:" NALTO_WS "*([^\\n]+)", PCRE2_CASELESS, Regex::Mode::kCompiled);
  return re;
}

#undef NALTO_WS

// Markdown emphasis and code marks around a phrase: every run of `*`, `_`
// and the backtick becomes one space.
std::string blank_out_marks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (char c : s) {
    if (c == '*' || c == '_' || c == '`') {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves a byte offset `count` code points back (forward), stopping at the
// start (end) of the text. REQUIRES: `text` is valid UTF-8 and `pos` is on a
// code-point boundary.
size_t back_code_points(std::string_view text, size_t pos, size_t count) {
  while (count > 0 && pos > 0) {
    --pos;
    while (pos > 0 && is_continuation(text[pos])) --pos;
    --count;
  }
  return pos;
}

size_t forward_code_points(std::string_view text, size_t pos, size_t count) {
  while (count > 0 && pos < text.size()) {
    ++pos;
    while (pos < text.size() && is_continuation(text[pos])) ++pos;
    --count;
  }
  return pos;
}

// Runs of three or more line breaks become exactly two.
std::string collapse_blank_runs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;
  for (char c : s) {
    if (c == '\n') {
      if (++run <= 2) out.push_back(c);
    } else {
      run = 0;
      out.push_back(c);
    }
  }
  return out;
}

// The passage around byte offset `pos`: a quarter of the window in code
// points before it and the whole window after it, widened to whole lines,
// trimmed, blank-line runs collapsed. Working on code-point boundaries in the
// UTF-8 bytes gives the same cut as counting on a decoded text, without
// decoding megabytes for one excerpt.
std::string excerpt_around(std::string_view text, size_t pos) {
  size_t start = back_code_points(text, pos, kExcerptMaxChars / 4);
  size_t end = forward_code_points(text, pos, kExcerptMaxChars);
  if (start > 0) {
    size_t nl = text.rfind('\n', start - 1);
    if (nl != std::string_view::npos) start = nl + 1;
  }
  if (end < text.size()) {
    size_t nl = text.find('\n', end);
    if (nl != std::string_view::npos) end = nl;
  }
  return collapse_blank_runs(strip(text.substr(start, end - start)));
}

QAVerdictResult decide(std::string_view text) {
  if (strip(text).empty()) return {QAVerdict::kBlocked, std::nullopt, std::nullopt};

  // Anchor pass: the first anchor line that names a phrase decides, and
  // within it the ready phrases are tried before BLOCKED.
  const auto& patterns = token_patterns();
  size_t from = 0;
  while (auto anchor = verdict_anchor_re().search(text, from, /*assume_valid=*/true)) {
    // Only ASCII marks are replaced, so the tail stays valid UTF-8.
    std::string tail = blank_out_marks(strip(anchor->group(1)));
    for (const auto& p : patterns) {
      if (p.re.search(tail, 0, /*assume_valid=*/true)) {
        return {p.verdict, std::string(p.token), excerpt_around(text, anchor->start)};
      }
    }
    from = anchor->end;
  }

  // Whole-text passes on the raw text: BLOCKED anywhere beats any ready
  // phrase; then the ready phrases in table order, not in text order.
  const TokenPattern& blocked = patterns[2];
  if (auto m = blocked.re.search(text, 0, true)) {
    return {blocked.verdict, std::string(blocked.token), excerpt_around(text, m->start)};
  }
  for (size_t i = 0; i < 2; ++i) {
    if (auto m = patterns[i].re.search(text, 0, true)) {
      return {patterns[i].verdict, std::string(patterns[i].token), excerpt_around(text, m->start)};
    }
  }
  return {QAVerdict::kBlocked, std::nullopt, std::nullopt};
}

}  // namespace

std::string_view to_string(QAVerdict verdict) { return verdict == QAVerdict::kReady ? "ready" : "blocked"; }

QAVerdictResult parse_qa_verdict(std::string_view output) noexcept {
  try {
    // The patterns need valid UTF-8 (an invalid subject never matches), and
    // validating once here lets every search skip its own check.
    if (is_valid_utf8(output)) return decide(output);
    std::string repaired = to_valid_utf8(output);
    return decide(repaired);
  } catch (const std::exception& e) {
    // Only memory exhaustion gets here. The gate fails closed.
    kLog.warning("QA verdict not read, treated as blocked: %s", e.what());
    return {QAVerdict::kBlocked, std::nullopt, std::nullopt};
  }
}

}  // namespace nalto
