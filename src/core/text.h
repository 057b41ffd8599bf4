// Text helpers over UTF-8 strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nalto {

// Trims characters that count as white space in Unicode (ASCII blanks and
// line breaks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000 and the separators U+001C..U+001F).
std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
// Removes only the given characters from the end.
std::string_view rstrip_chars(std::string_view s, std::string_view chars);

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal bad part,
// as a decoder with errors="replace" does).
std::string to_valid_utf8(std::string_view s);

// Code points of a UTF-8 text (invalid bytes are taken one by one as U+FFFD).
std::u32string decode_utf8(std::string_view s);
// Decodes the code point at s[i] into `cp`; returns its length in bytes, or
// 0 when the bytes there are not valid UTF-8.
size_t decode_code_point(std::string_view s, size_t i, char32_t& cp);
std::string encode_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

std::string to_lower_ascii(std::string_view s);
// Whether `s` is a name of the vault's kind: a letter a-z, then any of a-z,
// 0-9 and the characters of `more` (workflow ids take "-", input keys "_").
bool is_lower_name(std::string_view s, std::string_view more);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split_lines(std::string_view s);  // on LF, no final empty
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A value shown between single quotes in a message, written as a quoted
// literal: single quotes, or double quotes when the text holds a single
// quote and no double quote; backslash, the enclosing quote, line breaks,
// tabs and other non-printable characters are backslash escapes
// (`\n`, `\t`, `\x07`, `\u200b`).
std::string quote_literal(std::string_view s);

}  // namespace nalto
