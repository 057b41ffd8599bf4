// Markdown files with a YAML front-matter block between `---` lines.
#pragma once

#include <string>
#include <string_view>

#include "core/yaml.h"

namespace nalto {

struct FrontMatterDoc {
  yaml::Value meta = yaml::Map{};  // always a map; a non-map block reads as {}
  std::string body;                // trimmed of surrounding white space
};

// Splits a file's text. Line breaks CR LF and CR read as LF; the whole text
// is trimmed first. The file has front matter when it begins with a line of
// three or more `-` (optionally followed by white space); the YAML runs to the
// next such line and the body is what follows, trimmed. Without an opening or
// a closing fence there is no front matter and the trimmed text is the body.
// Throws yaml::YamlError when the block is not valid YAML, or when the text
// is not valid UTF-8.
FrontMatterDoc split_front_matter(std::string_view text);

// The file as written: `---`, the YAML of `meta` without its final line
// feeds, `---`, then (when the body is non-empty) an empty line and the body
// without its trailing line feeds, and one final line feed.
std::string write_front_matter(const yaml::Value& meta, std::string_view body);

}  // namespace nalto
