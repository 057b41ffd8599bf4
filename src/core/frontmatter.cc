#include "core/frontmatter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/regex.h"
#include "core/text.h"

namespace nalto {

namespace {

// A fence line: three or more `-`, then white space to the end of the line.
// `\s*` may run over following blank lines; the YAML between fences does not
// care, and the body is trimmed anyway.
const Regex& boundary() {
  static const Regex re("^-{3,}\\s*$", PCRE2_MULTILINE);
  return re;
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
  std::optional<Regex::Match> first;
  if (stripped.starts_with("---")) first = boundary().search(stripped, 0, /*assume_valid=*/true);
  if (!first || first->start != 0) {
    doc.body = std::string(stripped);
    return doc;
  }
  auto second = boundary().search(stripped, first->end, /*assume_valid=*/true);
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
