#include "core/frontmatter.h"

#include <optional>

#include "core/text.h"

namespace nalto {

namespace {

// White space after a fence's dashes: the ASCII blanks and line breaks,
// U+0085, U+180E and the Unicode space separators.
bool is_fence_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Fence {
  size_t start;
  size_t end;
};

// The first fence line starting at or after `from` (at the text's start or
// after a line feed): three or more `-`, then white space up to a line end.
// The white space may run over following blank lines: the fence then ends
// at the last line feed of the run, or at the end of the text when the run
// reaches it. The YAML between fences does not care, and the body is
// trimmed anyway. REQUIRES: `text` is valid UTF-8.
std::optional<Fence> find_fence(std::string_view text, size_t from) {
  size_t line = from;
  if (line > 0 && text[line - 1] != '\n') {
    line = text.find('\n', line);
    if (line == std::string_view::npos) return std::nullopt;
    ++line;
  }
  while (line < text.size()) {
    size_t i = line;
    while (i < text.size() && text[i] == '-') ++i;
    if (i - line >= 3) {
      std::optional<size_t> end;
      while (i < text.size()) {
        char32_t c;
        const size_t length = decode_code_point(text, i, c);
        if (length == 0 || !is_fence_space(c)) break;
        if (c == '\n') end = i;
        i += length;
      }
      if (i == text.size()) end = i;
      if (end) return Fence{line, *end};
    }
    line = text.find('\n', i);
    if (line == std::string_view::npos) return std::nullopt;
    ++line;
  }
  return std::nullopt;
}

}  // namespace

FrontMatterDoc split_front_matter(std::string_view text) {
  // Text that is not UTF-8 is refused outright: read as "no front matter" it
  // would be saved back with its keys folded into the body.
  if (!is_valid_utf8(text)) throw yaml::YamlError("the text is not valid UTF-8");
  std::string normalized;
  if (text.find('\r') != std::string_view::npos) {
    normalized = normalize_newlines(text);
    text = normalized;
  }
  const std::string_view stripped = strip(text);
  FrontMatterDoc doc;
  // The opening fence must be the very first line of the trimmed text.
  std::optional<Fence> first;
  if (stripped.starts_with("---")) first = find_fence(stripped, 0);
  if (!first || first->start != 0) {
    doc.body = std::string(stripped);
    return doc;
  }
  const std::optional<Fence> second = find_fence(stripped, first->end);
  if (!second) {
    doc.body = std::string(stripped);
    return doc;
  }
  const std::string_view block = stripped.substr(first->end, second->start - first->end);
  yaml::Value meta = yaml::load(block);
  if (meta.is_map()) doc.meta = std::move(meta);
  doc.body = std::string(strip(stripped.substr(second->end)));
  return doc;
}

std::string write_front_matter(const yaml::Value& meta, std::string_view body) {
  std::string out = "---\n";
  out += rstrip_chars(yaml::dump(meta), "\n");
  out += "\n---\n";
  if (!body.empty()) {
    out += "\n";
    out += rstrip_chars(body, "\n");
    out += "\n";
  }
  return out;
}

}  // namespace nalto
