// Request-target pieces: percent-decoding, query strings and route patterns.
//
// Route patterns are matched against the path exactly as the client sent it
// (still percent-encoded) and each captured segment is decoded afterwards, so
// an encoded slash (%2F) inside a parameter never splits it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nalto::http {

// Decodes %XX escapes; a malformed escape is kept as it is. With
// `plus_as_space` (query strings) '+' becomes a blank.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Splits a request target into its path and its query (without the '?').
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// Key/value pairs of a query string in their order, both decoded; a key
// without '=' has an empty value; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

using PathParams = std::vector<std::pair<std::string, std::string>>;

// A parsed route pattern such as "/api/workflows/{workflow_id}" or
// "/files/{rest:path}".
//   literal segment   matches the decoded segment with the same text
//   {name}            matches one non-empty segment
//   {name:path}       last segment only: matches the rest of the path,
//                     slashes included (possibly empty)
class RoutePattern {
 public:
  // Throws std::invalid_argument for a pattern that does not begin with '/',
  // a parameter mixed with text in one segment, an unknown converter, or a
  // path parameter that is not last.
  explicit RoutePattern(std::string_view pattern);

  // The decoded parameters when `raw_path` (percent-encoded, no query)
  // matches; nothing otherwise.
  std::optional<PathParams> match(std::string_view raw_path) const;

  const std::string& text() const { return text_; }

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kTail } kind;
    std::string text;  // the literal, or the parameter's name
  };
  std::string text_;
  std::vector<Segment> segments_;
};

}  // namespace nalto::http
