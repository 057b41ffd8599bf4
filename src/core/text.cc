/*
 * Decodes, checks, repairs and encodes UTF-8, with trimming, line splitting, joining and quoting
 * beside it. decode_code_point alone decides whether a multi-byte sequence is valid; its callers
 * step a byte index by the length it returns and differ in what a 0 means to them: trimming stops,
 * is_valid_utf8 answers false, to_valid_utf8 and decode_utf8 put in U+FFFD. No state is kept
 * between calls. The trimming functions return views into the caller's bytes, which must outlive
 * those views.
 */
#include "core/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace nalto {

// REQUIRES: i < s.size(). The lead byte gives the length and the top bits, each further byte six
// more bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC. After a return of 0, `cp` may be
// unset or hold a partial value.
size_t decode_code_point(std::string_view s, size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Keeps the loop below inside `s`; a sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 would decode to 0, which belongs in one byte. Surrogates
  // and values past U+10FFFF are not valid UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

bool is_space_cp(char32_t c) {
  if (c <= 0x20) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of a white-space code point ending at s[end-1], or 0.
size_t space_before(std::string_view s, size_t end) {
  // Three bytes are enough, as the code points is_space_cp accepts all lie below U+10000. For
  // U+3000 (E3 80 80) the first two tries land on continuation bytes and the third decodes the
  // whole sequence.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t cp;
    size_t start = end - len;
    auto b = static_cast<unsigned char>(s[start]);
    // A continuation byte cannot start the code point: look one byte further
    // back (a multi-byte space such as U+3000 ends in one).
    if ((b & 0xC0) == 0x80) continue;
    // The length must fit exactly: with a space followed by a stray 0x80, the space decodes to 1
    // byte where 2 were tried, so the bad byte stays and trimming ends.
    if (decode_code_point(s, start, cp) == len && is_space_cp(cp)) return len;
    return 0;
  }
  return 0;
}

}  // namespace

std::string_view lstrip(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = decode_code_point(s, i, cp);
    // An invalid byte counts as text and ends the trimming.
    if (n == 0 || !is_space_cp(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::string_view rstrip_chars(std::string_view s, std::string_view chars) {
  size_t end = s.size();
  while (end > 0 && chars.find(s[end - 1]) != std::string_view::npos) --end;
  return s.substr(0, end);
}

std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      // The LF of a CR LF pair is skipped, so the pair yields one LF and not two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (size_t i = 0; i < s.size();) {
    // Vault files are mostly ASCII: eight bytes at a time while no byte has
    // its high bit set.
    if (i + 8 <= s.size()) {
      // Copied because s.data() + i need not be aligned for a uint64_t. The mask is the same in
      // either byte order.
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = decode_code_point(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_code_point(s, i, cp);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Skip the maximal prefix of a would-be sequence, as Python's decoder does.
    auto b0 = static_cast<unsigned char>(s[i]);
    size_t want = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
    size_t k = 1;
    // C0, C1 and F5 upwards never begin a valid sequence, so each is replaced alone.
    if (want > 1 && b0 >= 0xC2 && b0 <= 0xF4) {
      while (k < want && i + k < s.size()) {
        auto b = static_cast<unsigned char>(s[i + k]);
        bool ok = (b & 0xC0) == 0x80;
        // Some lead bytes narrow the range of the second byte, which rules out overlong forms,
        // surrogates and values past U+10FFFF. E0 80 80 fails here and gives three U+FFFD, one per
        // byte; a cut-off F0 9F 98 is taken whole and gives one.
        if (k == 1) {
          if (b0 == 0xE0) ok = b >= 0xA0 && b <= 0xBF;
          if (b0 == 0xED) ok = b >= 0x80 && b <= 0x9F;
          if (b0 == 0xF0) ok = b >= 0x90 && b <= 0xBF;
          if (b0 == 0xF4) ok = b >= 0x80 && b <= 0x8F;
        }
        if (!ok) break;
        ++k;
      }
    }
    out.append("\xEF\xBF\xBD");
    i += k;
  }
  return out;
}

// Moves on by one byte after a failure, unlike to_valid_utf8: a cut-off F0 9F 98 gives three
// U+FFFD here, not one.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_code_point(s, i, cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

// The reverse of decode_code_point: 0x20AC splits into 0x2, 0x02 and 0x2C, written as E2 82 AC.
// `cp` is not checked; a surrogate would come out as bytes that decode_code_point refuses.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_lower_name(std::string_view s, std::string_view more) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || more.find(c) != std::string_view::npos)) return false;
  }
  return true;
}

// Bytes of multi-byte sequences are all 0x80 or above, so non-ASCII text passes through unchanged.
std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // After a final LF `start` equals s.size() and the loop ends, which is why no empty last line
  // appears: "a\n\nb\n" gives "a", "" and "b".
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

namespace {

// Printable as a quoted literal shows it: not a control character, not a
// separator or format character of the kinds a terminal hides.
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xA0 || c == 0xAD) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x1680 || c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c == 0xFFFE || c == 0xFFFF) return false;
  return true;
}

}  // namespace

std::string quote_literal(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char32_t c : decode_utf8(s)) {
    char buf[16];
    // Tested before printable(), which accepts both characters and would let them through
    // unescaped.
    if (c == static_cast<char32_t>(q) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (printable(c)) {
      append_utf8(out, c);
    } else if (c < 0x100) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out.push_back(q);
  return out;
}

}  // namespace nalto
