/*
 * Turns the parts of a request target into decoded text and matches paths against route patterns.
 * A pattern is checked and cut into segments once, at construction; matching then walks those
 * segments and the path together, piece by piece. Queries and paths alike are split on their raw
 * delimiters first and decoded afterwards, so an escaped delimiter stays data. Splitting yields
 * views into the caller's text, while decoded results and stored segments are copies.
 */
#include "http/url.h"

#include <stdexcept>

namespace nalto::http {

namespace {

// Gives -1 for a non-hex character, which lets the decoder tell a malformed escape from a zero
// digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits on '/'; "" gives one empty piece, "a/" gives "a" and "".
std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" passes with 2 < 3, while a trailing "%4" is
    // copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skipping the digits keeps decoding to one pass: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  size_t q = target.find('?');
  // Only the first '?' separates; later ones stay in the query.
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The last piece sets `end` to the size, so `start` becomes size + 1 and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(percent_decode(piece, true), std::string());
      } else {
        // Cut at the first '=': "a=b=c" gives "a" and "b=c".
        out.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return out;
}

RoutePattern::RoutePattern(std::string_view pattern) : text_(pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + text_);
  }
  // "/" leaves one empty literal, so `segments_` is never empty; "/a/" ends in an empty literal
  // and needs the trailing slash.
  auto pieces = split_slash(pattern.substr(1));
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    bool opens = p.find('{') != std::string_view::npos;
    bool closes = p.find('}') != std::string_view::npos;
    if (!opens && !closes) {
      segments_.push_back({Segment::kLiteral, std::string(p)});
      continue;
    }
    if (p.size() < 3 || p.front() != '{' || p.back() != '}') {
      throw std::invalid_argument("route parameter must fill its whole segment: " + text_);
    }
    std::string_view inner = p.substr(1, p.size() - 2);
    size_t colon = inner.find(':');
    std::string_view name = inner.substr(0, colon);
    // Also rejects "{a}{b}", whose inner text "a}{b" passed the check of the outer braces.
    if (name.empty() || name.find_first_of("{}/") != std::string_view::npos) {
      throw std::invalid_argument("bad route parameter name: " + text_);
    }
    if (colon == std::string_view::npos) {
      segments_.push_back({Segment::kParam, std::string(name)});
    } else if (inner.substr(colon + 1) == "path") {
      if (i + 1 != pieces.size()) throw std::invalid_argument("a path parameter must come last: " + text_);
      segments_.push_back({Segment::kTail, std::string(name)});
    } else {
      throw std::invalid_argument("unknown route parameter converter: " + text_);
    }
  }
}

std::optional<PathParams> RoutePattern::match(std::string_view raw_path) const {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  std::string_view rest = raw_path.substr(1);
  PathParams params;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const Segment& seg = segments_[i];
    if (seg.kind == Segment::kTail) {
      // For "/files/{rest:path}", "/files/a%2Fb/c" leaves "a%2Fb/c" here and captures "a/b/c".
      params.emplace_back(seg.text, percent_decode(rest));
      return params;
    }
    size_t slash = rest.find('/');
    bool last_piece = slash == std::string_view::npos;
    std::string_view piece = last_piece ? rest : rest.substr(0, slash);
    // Every pattern segment but the last needs a slash after its piece (a
    // tail starts after that slash); the last needs the path to end there.
    bool last_segment = i + 1 == segments_.size();
    if (last_segment != last_piece) return std::nullopt;
    if (seg.kind == Segment::kLiteral) {
      // The path is decoded but the pattern's text is not, so "/%66iles" matches the literal
      // "files".
      if (percent_decode(piece) != seg.text) return std::nullopt;
    } else {
      if (piece.empty()) return std::nullopt;
      params.emplace_back(seg.text, percent_decode(piece));
    }
    if (!last_piece) rest = rest.substr(slash + 1);
  }
  return params;
}

}  // namespace nalto::http
