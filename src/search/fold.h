// Words as search sees them: text is cut into words of letters and digits,
// and each word is folded so that case and the accents of Latin letters do
// not matter ("Résumé", "RESUME" and "resume" are one word). Text is UTF-8;
// bytes that are not are cut as separators.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nalto::search {

// The folded form of one code point, appended to `out`: lower case, Latin
// letters without their accents (the Latin-1 supplement and Latin
// Extended-A; "ß" folds to "ss", "æ" to "ae", "œ" to "oe"), Greek and
// Cyrillic capitals lowered. Other code points are kept as they are.
void append_folded(std::string& out, char32_t cp);

// Whether the code point belongs to a word: ASCII letters and digits, and
// every code point from U+00C0 on except the punctuation, symbol and space
// blocks that commonly appear in prose (general punctuation, currency,
// arrows, math operators, box drawing, CJK punctuation, the multiplication
// and division signs, replacement and private-use characters, emoji).
// Combining marks belong to the word they follow and fold to nothing.
bool is_word_code_point(char32_t cp);

// Calls `on_word(offset, length, folded)` for every word of `text` in order,
// with the word's byte offset and byte length in `text` and its folded form.
// A word longer than kMaxWordBytes is cut into pieces of at most that size
// (at code point boundaries), each a word of its own.
inline constexpr size_t kMaxWordBytes = 64;
template <class F>
void for_each_word(std::string_view text, F&& on_word);

// The folded words of `text`, joined by one blank ("Café-Müller" gives
// "cafe muller").
std::string fold_words(std::string_view text);

namespace detail {
// Decodes the code point at `i` (a valid sequence only); returns its byte
// length, or 0 for a byte that does not start a valid sequence.
size_t decode(std::string_view s, size_t i, char32_t& cp);
}  // namespace detail

template <class F>
void for_each_word(std::string_view text, F&& on_word) {
  std::string folded;
  size_t start = std::string_view::npos;
  size_t i = 0;
  auto flush = [&](size_t end) {
    // Marks alone (a combining accent with no letter) fold to nothing and
    // are no word: an empty word would match every word as a prefix.
    if (start != std::string_view::npos && !folded.empty()) on_word(start, end - start, std::string_view(folded));
    start = std::string_view::npos;
    folded.clear();
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!word) {
        flush(i);
      } else {
        if (start == std::string_view::npos) {
          start = i;
        } else if (i - start >= kMaxWordBytes) {
          flush(i);
          start = i;
        }
        folded.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = detail::decode(text, i, cp);
    if (n == 0) {
      flush(i);
      ++i;
      continue;
    }
    if (!is_word_code_point(cp)) {
      flush(i);
    } else {
      if (start == std::string_view::npos) {
        start = i;
      } else if (i + n - start > kMaxWordBytes) {
        flush(i);
        start = i;
      }
      append_folded(folded, cp);
    }
    i += n;
  }
  flush(text.size());
}

}  // namespace nalto::search
