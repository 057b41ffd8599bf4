/*
 * Reduces text to a plain form in which case and many accents no longer matter, so that
 * differently written words compare equal. One function decodes UTF-8 strictly, one appends the
 * folded form of a code point, and one decides which code points belong to words. The only shared
 * state is a Latin lookup table, built on first use and constant afterwards. Text to be compared
 * must go through the same folding on both sides.
 */
#include "search/fold.h"

#include <array>

namespace nalto::search {

namespace {

// U+00C0 to U+017F folded, as runs of code points sharing one folded form.
struct Run {
  // A run covers `first` up to `first + count - 1`: {0xC0, 6, "a"} stands for U+00C0 to U+00C5.
  char32_t first;
  int count;
  const char* folded;  // nullptr: not a letter (× and ÷)
};
// The runs must stay within kLatinFirst and kLatinEnd, since latin_table uses them as indexes
// without a check, and must not overlap, since a later run would overwrite an earlier one.
constexpr Run kLatinRuns[] = {
    {0xC0, 6, "a"},    {0xC6, 1, "ae"},   {0xC7, 1, "c"},   {0xC8, 4, "e"},   {0xCC, 4, "i"},
    {0xD0, 1, "d"},    {0xD1, 1, "n"},    {0xD2, 5, "o"},   {0xD7, 1, nullptr}, {0xD8, 1, "o"},
    {0xD9, 4, "u"},    {0xDD, 1, "y"},    {0xDE, 1, "th"},  {0xDF, 1, "ss"},  {0xE0, 6, "a"},
    {0xE6, 1, "ae"},   {0xE7, 1, "c"},    {0xE8, 4, "e"},   {0xEC, 4, "i"},   {0xF0, 1, "d"},
    {0xF1, 1, "n"},    {0xF2, 5, "o"},    {0xF7, 1, nullptr}, {0xF8, 1, "o"}, {0xF9, 4, "u"},
    {0xFD, 1, "y"},    {0xFE, 1, "th"},   {0xFF, 1, "y"},
    // Latin Extended-A
    {0x100, 6, "a"},   {0x106, 8, "c"},   {0x10E, 4, "d"},  {0x112, 10, "e"}, {0x11C, 8, "g"},
    {0x124, 4, "h"},   {0x128, 10, "i"},  {0x132, 2, "ij"}, {0x134, 2, "j"},  {0x136, 3, "k"},
    {0x139, 10, "l"},  {0x143, 9, "n"},   {0x14C, 6, "o"},  {0x152, 2, "oe"}, {0x154, 6, "r"},
    {0x15A, 8, "s"},   {0x162, 6, "t"},   {0x168, 12, "u"}, {0x174, 2, "w"},  {0x176, 3, "y"},
    {0x179, 6, "z"},   {0x17F, 1, "s"},
};
constexpr char32_t kLatinFirst = 0xC0;
constexpr char32_t kLatinEnd = 0x180;

const std::array<const char*, kLatinEnd - kLatinFirst>& latin_table() {
  static const auto table = [] {
    std::array<const char*, kLatinEnd - kLatinFirst> t{};
    for (const Run& run : kLatinRuns) {
      for (int k = 0; k < run.count; ++k) t[run.first + k - kLatinFirst] = run.folded;
    }
    return t;
  }();
  return table;
}

}  // namespace

namespace detail {

// Reads the code point at `i`, which must be below the size of `s`, and returns its length in
// bytes, or 0 when the bytes are not valid UTF-8; `cp` is then meaningless. For C3 A9 the lead
// byte gives 3, and (3 << 6) | 0x29 is 0xE9, length 2.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 would decode to 0, which is below 0x80. Surrogates and
  // values past U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace detail

void append_folded(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    return;
  }
  if (cp >= kLatinFirst && cp < kLatinEnd) {
    // A null entry is no letter and goes on to be encoded unchanged below.
    if (const char* folded = latin_table()[cp - kLatinFirst]) {
      out += folded;
      return;
    }
  }
  if (cp >= 0x300 && cp <= 0x36F) return;  // combining marks: "e" + U+0301 is "é", folded "e"
  // U+03A2 is an unassigned gap among the Greek capitals. Capital alpha, 0x391, becomes 0x3B1.
  if ((cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) || (cp >= 0x410 && cp <= 0x42F)) {
    cp += 0x20;  // Greek and basic Cyrillic capitals
  } else if (cp >= 0x400 && cp <= 0x40F) {
    cp += 0x50;  // Cyrillic capitals with marks (Ё, Є, Ї, ...)
  }
  char buf[4];
  size_t n = 0;
  // ASCII has returned above, so at least two bytes are needed; the last one is shared by all
  // lengths. 0x451 gives D1 91.
  if (cp < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  out.append(buf, n);
}

bool is_word_code_point(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  if (cp < 0xC0) return cp == 0xAA || cp == 0xB5 || cp == 0xBA;  // ª µ º; the rest is punctuation and signs
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, currency, arrows, math, boxes, ...
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFE00 && cp <= 0xFE0F) return false;  // variation selectors
  if (cp == 0xFEFF || cp == 0xFFFD) return false;  // byte order mark, replacement character
  if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;  // emoji and pictographs
  // What is not excluded counts as part of a word, so scripts without a rule here stay searchable.
  // Combining marks count too, so a letter followed by a separate accent is not split.
  return true;
}

std::string fold_words(std::string_view text) {
  std::string out;
  for_each_word(text, [&](size_t, size_t, std::string_view folded) {
    // The space goes before each word but the first, so the result has none at either end.
    if (!out.empty()) out.push_back(' ');
    out += folded;
  });
  return out;
}

}  // namespace nalto::search
