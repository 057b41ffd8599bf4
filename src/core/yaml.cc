#include "core/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"

namespace nalto::yaml {

namespace {

// ---------------------------------------------------------------------------
// Implicit types of plain scalars (YAML 1.1 resolver of a safe loader).
// Each matcher below spells out one regular expression of that resolver; the
// comments give the expression it implements.

enum class Tag { kNull, kBool, kInt, kFloat, kStr, kTimestamp, kSeq, kMap, kMerge, kValue, kYaml, kUnknown };

constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

const char* tag_suffix(Tag t) {
  switch (t) {
    case Tag::kNull: return "null";
    case Tag::kBool: return "bool";
    case Tag::kInt: return "int";
    case Tag::kFloat: return "float";
    case Tag::kStr: return "str";
    case Tag::kTimestamp: return "timestamp";
    case Tag::kSeq: return "seq";
    case Tag::kMap: return "map";
    case Tag::kMerge: return "merge";
    case Tag::kValue: return "value";
    case Tag::kYaml: return "yaml";
    case Tag::kUnknown: return "";
  }
  return "";
}

Tag tag_from_text(std::string_view tag) {
  if (!tag.starts_with(kTagPrefix)) return Tag::kUnknown;
  std::string_view s = tag.substr(std::strlen(kTagPrefix));
  for (Tag t : {Tag::kNull, Tag::kBool, Tag::kInt, Tag::kFloat, Tag::kStr, Tag::kTimestamp, Tag::kSeq,
                Tag::kMap, Tag::kMerge, Tag::kValue}) {
    if (s == tag_suffix(t)) return t;
  }
  return Tag::kUnknown;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Consumes `[0-9_]*` from i.
void skip_digits_us(std::string_view s, size_t& i) {
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
}

// Consumes `(?::[0-5]?[0-9])+`; false when not even one group is there. The
// two-digit form is tried first: when it is possible the one-digit form
// leaves a digit behind, which nothing in the callers' patterns accepts.
bool sexagesimal_groups(std::string_view s, size_t& i) {
  size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t j = i + 1;
    if (j + 1 < s.size() && s[j] >= '0' && s[j] <= '5' && is_digit(s[j + 1])) {
      j += 2;
    } else if (j < s.size() && is_digit(s[j])) {
      j += 1;
    } else {
      break;
    }
    i = j;
    ++groups;
  }
  return groups > 0;
}

// `(?:[eE][-+][0-9]+)?` then end of text.
bool optional_exponent_to_end(std::string_view s, size_t i) {
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i >= s.size() || (s[i] != '-' && s[i] != '+')) return false;
  ++i;
  if (i >= s.size()) return false;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i == s.size() && is_digit(s[i - 1]);
}

bool match_bool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                                "true", "True", "TRUE", "false", "False", "FALSE",
                                                "on",   "On",   "ON",   "off",   "Off",   "OFF"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool match_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool match_int(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::string_view r = s.substr(i);
  if (r.empty()) return false;
  auto all = [](std::string_view t, auto pred) {
    for (char c : t) {
      if (!pred(c)) return false;
    }
    return true;
  };
  // 0b[0-1_]+
  if (r.size() > 2 && r.starts_with("0b") && all(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; }))
    return true;
  // 0[0-7_]+
  if (r.size() > 1 && r[0] == '0' && all(r.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; }))
    return true;
  // 0|[1-9][0-9_]*
  if (r == "0") return true;
  if (r[0] >= '1' && r[0] <= '9' && all(r.substr(1), [](char c) { return is_digit(c) || c == '_'; })) return true;
  // 0x[0-9a-fA-F_]+
  if (r.size() > 2 && r.starts_with("0x") && all(r.substr(2), [](char c) { return is_hex(c) || c == '_'; }))
    return true;
  // [1-9][0-9_]*(?::[0-5]?[0-9])+
  if (r[0] >= '1' && r[0] <= '9') {
    size_t j = 1;
    skip_digits_us(r, j);
    if (sexagesimal_groups(r, j) && j == r.size()) return true;
  }
  return false;
}

bool match_float(std::string_view s) {
  if (s.empty()) return false;
  // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?   and   \.(?:nan|NaN|NAN)
  if (s[0] == '.') {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    if (s.size() < 2 || !is_digit(s[1])) return false;
    size_t i = 2;
    skip_digits_us(s, i);
    return optional_exponent_to_end(s, i);
  }
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') ++i;
  std::string_view r = s.substr(i);
  // [-+]?\.(?:inf|Inf|INF)
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (r.empty() || !is_digit(r[0])) return false;
  size_t j = 1;
  skip_digits_us(r, j);
  // [-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?
  if (j < r.size() && r[j] == '.') {
    ++j;
    skip_digits_us(r, j);
    return optional_exponent_to_end(r, j);
  }
  // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
  if (sexagesimal_groups(r, j) && j < r.size() && r[j] == '.') {
    ++j;
    skip_digits_us(r, j);
    return j == r.size();
  }
  return false;
}

// The fields of a timestamp, as the constructor's pattern splits them:
//   YYYY-M?M-D?D((?:[Tt]|[ \t]+)H?H:MM:SS(\.[0-9]*)?([ \t]*(Z|[-+]H?H(:MM)?))?)?
struct TimestampParts {
  int year = 0, month = 0, day = 0;
  bool two_digit_date = false;  // month and day written with two digits each
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  std::string_view fraction;
  bool has_zone = false;
  int offset_minutes = 0;
};

bool read_n(std::string_view s, size_t& i, size_t min_n, size_t max_n, int& out) {
  size_t start = i;
  int v = 0;
  while (i < s.size() && i - start < max_n && is_digit(s[i])) v = v * 10 + (s[i++] - '0');
  if (i - start < min_n) return false;
  out = v;
  return true;
}

std::optional<TimestampParts> split_timestamp(std::string_view s) {
  TimestampParts p;
  size_t i = 0;
  if (!read_n(s, i, 4, 4, p.year)) return std::nullopt;
  if (i >= s.size() || s[i++] != '-') return std::nullopt;
  size_t m0 = i;
  if (!read_n(s, i, 1, 2, p.month)) return std::nullopt;
  size_t mlen = i - m0;
  if (i >= s.size() || s[i++] != '-') return std::nullopt;
  size_t d0 = i;
  if (!read_n(s, i, 1, 2, p.day)) return std::nullopt;
  p.two_digit_date = mlen == 2 && i - d0 == 2;
  if (i == s.size()) return p;
  // (?:[Tt]|[ \t]+)
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return std::nullopt;
  }
  p.has_time = true;
  if (!read_n(s, i, 1, 2, p.hour)) return std::nullopt;
  if (i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!read_n(s, i, 2, 2, p.minute)) return std::nullopt;
  if (i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!read_n(s, i, 2, 2, p.second)) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    size_t f0 = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    p.fraction = s.substr(f0, i - f0);
  }
  if (i == s.size()) return p;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == 'Z') {
    ++i;
    p.has_zone = true;
  } else if (s[i] == '+' || s[i] == '-') {
    const bool negative = s[i++] == '-';
    int h = 0, m = 0;
    if (!read_n(s, i, 1, 2, h)) return std::nullopt;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!read_n(s, i, 2, 2, m)) return std::nullopt;
    }
    p.has_zone = true;
    p.offset_minutes = (negative ? -1 : 1) * (h * 60 + m);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return p;
}

// The implicit resolver accepts a date alone only as YYYY-MM-DD.
bool match_timestamp(std::string_view s) {
  auto p = split_timestamp(s);
  return p && (p->has_time || p->two_digit_date);
}

// The tag a plain scalar with this text resolves to. The resolver is keyed
// by the first character, in the order bool, float, int, merge, null,
// timestamp, value.
Tag resolve_tag(std::string_view s) {
  if (s.empty()) return Tag::kNull;
  const char c = s[0];
  if (std::strchr("yYnNtTfFoO", c) && match_bool(s)) return Tag::kBool;
  if (std::strchr("-+0123456789.", c) && match_float(s)) return Tag::kFloat;
  if (std::strchr("-+0123456789", c) && match_int(s)) return Tag::kInt;
  if (s == "<<") return Tag::kMerge;
  if (std::strchr("~nN", c) && match_null(s)) return Tag::kNull;
  if (is_digit(c) && match_timestamp(s)) return Tag::kTimestamp;
  if (s == "=") return Tag::kValue;
  if (s == "!" || s == "&" || s == "*") return Tag::kYaml;
  return Tag::kStr;
}

// ---------------------------------------------------------------------------
// Scalar constructors. They follow the safe constructor: the same text
// transformations, the same accepted forms.

std::string where(const yaml_mark_t& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

[[noreturn]] void fail(const std::string& what, const yaml_mark_t& m) { throw YamlError(what + " at " + where(m)); }

std::string remove_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Digits in `base`; false for a bad digit. A value past 64 bits sets
// `overflow` (and returns false).
bool parse_uint(std::string_view digits, int base, uint64_t& out, bool* overflow = nullptr) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (is_digit(c)) d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      if (overflow) {
        // Only a number that is otherwise well formed counts as too large.
        *overflow = true;
        for (char rest : digits) {
          const int rd = is_digit(rest) ? rest - '0'
                         : (rest >= 'a' && rest <= 'f') ? rest - 'a' + 10
                         : (rest >= 'A' && rest <= 'F') ? rest - 'A' + 10
                                                        : 99;
          if (rd >= base) *overflow = false;
        }
      }
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

int64_t construct_int(std::string_view text, const yaml_mark_t& mark) {
  std::string v = remove_underscores(text);
  const std::string bad = "invalid integer " + quote_literal(text);
  if (v.empty()) fail(bad, mark);
  bool negative = v[0] == '-';
  std::string_view r = v;
  if (r[0] == '-' || r[0] == '+') r.remove_prefix(1);
  uint64_t mag = 0;
  bool ok;
  bool overflow = false;
  if (r == "0") {
    ok = true;
  } else if (r.starts_with("0b")) {
    ok = parse_uint(r.substr(2), 2, mag, &overflow);
  } else if (r.starts_with("0x")) {
    ok = parse_uint(r.substr(2), 16, mag, &overflow);
  } else if (!r.empty() && r[0] == '0') {
    ok = parse_uint(r, 8, mag, &overflow);
  } else if (r.find(':') != std::string_view::npos) {
    ok = true;
    size_t start = 0;
    while (ok) {
      size_t colon = r.find(':', start);
      uint64_t part = 0;
      ok = parse_uint(r.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start), 10,
                      part, &overflow);
      if (!ok) break;
      if (mag > (std::numeric_limits<uint64_t>::max() - part) / 60) {
        ok = false;
        overflow = true;
        break;
      }
      mag = mag * 60 + part;
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  } else {
    ok = parse_uint(r, 10, mag, &overflow);
  }
  // Integers are 64 bits here; a larger one is refused rather than rounded.
  if (!ok) fail(overflow ? "integer out of range " + quote_literal(text) : bad, mark);
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (mag > kMaxPos + 1) fail("integer out of range " + quote_literal(text), mark);
    return mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kMaxPos) fail("integer out of range " + quote_literal(text), mark);
  return static_cast<int64_t>(mag);
}

// Python's float(): optional white space around, digits with an optional dot
// and exponent, or inf/infinity/nan in any case.
bool parse_py_float(std::string_view s, double& out) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower = to_lower_ascii(body);
  if (lower == "inf" || lower == "infinity") {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (lower == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Digits, at most one dot, at least one digit, optional exponent.
  size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t e0 = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == e0) return false;
  }
  if (i != body.size()) return false;
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as float() does.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

double construct_float(std::string_view text, const yaml_mark_t& mark) {
  std::string v = to_lower_ascii(remove_underscores(text));
  const std::string bad = "invalid float " + quote_literal(text);
  if (v.empty()) fail(bad, mark);
  double sign = v[0] == '-' ? -1.0 : 1.0;
  std::string_view r = v;
  if (r[0] == '-' || r[0] == '+') r.remove_prefix(1);
  if (r == ".inf") return sign * HUGE_VAL;
  if (r == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (r.find(':') != std::string_view::npos) {
    // Parts are summed from the last (units) to the first, each part times
    // the next power of sixty, in this order so that the rounding is the same.
    std::vector<double> parts;
    size_t start = 0;
    while (true) {
      size_t colon = r.find(':', start);
      double part;
      if (!parse_py_float(r.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start),
                          part))
        fail(bad, mark);
      parts.push_back(part);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    double value = 0.0;
    double base = 1;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      value += *it * base;
      base *= 60;
    }
    return sign * value;
  }
  double d;
  if (!parse_py_float(r, d)) fail(bad, mark);
  return sign * d;
}

Value construct_timestamp(std::string_view text, const yaml_mark_t& mark) {
  auto p = split_timestamp(text);
  if (!p) fail("invalid timestamp " + quote_literal(text), mark);
  if (!is_valid_date(p->year, p->month, p->day)) fail("invalid date " + quote_literal(text), mark);
  Date d{p->year, p->month, p->day};
  if (!p->has_time) return d;
  if (p->hour > 23 || p->minute > 59 || p->second > 59) fail("invalid time " + quote_literal(text), mark);
  DateTime t;
  t.date = d;
  t.hour = p->hour;
  t.minute = p->minute;
  t.second = p->second;
  // The fraction is cut (not rounded) to microseconds.
  int us = 0;
  for (size_t k = 0; k < 6; ++k) us = us * 10 + (k < p->fraction.size() ? p->fraction[k] - '0' : 0);
  t.microsecond = us;
  if (p->has_zone) {
    if (p->offset_minutes <= -24 * 60 || p->offset_minutes >= 24 * 60)
      fail("invalid time zone offset " + quote_literal(text), mark);
    t.utc_offset_minutes = p->offset_minutes;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Composition: libyaml events to a node graph with aliases shared, as the
// reference composer builds it; construction then walks the graph.

constexpr int kMaxDepth = 400;
// Aliases may make a small document expand to a huge value ("billion
// laughs"). Construction stops past this many values.
constexpr size_t kMaxValues = 1'000'000;

enum class Kind { kScalar, kSeq, kMap };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kScalar: return "scalar";
    case Kind::kSeq: return "sequence";
    case Kind::kMap: return "mapping";
  }
  return "";
}

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  Kind kind = Kind::kScalar;
  Tag tag = Tag::kStr;
  std::string tag_text;  // an explicit tag as written; empty when resolved
  std::string value;
  std::vector<NodePtr> items;
  std::vector<std::pair<NodePtr, NodePtr>> pairs;
  yaml_mark_t start{};
  bool complete = false;
};

class Parser {
 public:
  explicit Parser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw YamlError("could not initialise the YAML parser");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Parser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The current event, parsing it when needed.
  yaml_event_t& peek() {
    if (!has_event_) {
      if (!yaml_parser_parse(&parser_, &event_)) throw_parser_error();
      has_event_ = true;
    }
    return event_;
  }
  yaml_event_type_t peek_type() { return peek().type; }
  // Moves past the current event (parsing it first if it was not peeked).
  void consume() {
    peek();
    yaml_event_delete(&event_);
    has_event_ = false;
  }

 private:
  [[noreturn]] void throw_parser_error() {
    std::string msg;
    if (parser_.error == YAML_MEMORY_ERROR) throw YamlError("out of memory while parsing YAML");
    if (parser_.error == YAML_READER_ERROR) {
      msg = parser_.problem ? parser_.problem : "cannot read the text";
      if (parser_.problem_value != -1) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " (byte #x%02x at offset %zu)", static_cast<unsigned>(parser_.problem_value),
                      parser_.problem_offset);
        msg += buf;
      } else {
        msg += " (at offset " + std::to_string(parser_.problem_offset) + ")";
      }
      throw YamlError(msg);
    }
    if (parser_.context) {
      msg += parser_.context;
      msg += " at " + where(parser_.context_mark) + ": ";
    }
    msg += parser_.problem ? parser_.problem : "invalid YAML";
    msg += " at " + where(parser_.problem_mark);
    throw YamlError(msg);
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

class Composer {
 public:
  explicit Composer(Parser& p) : p_(p) {}

  // Expects the current event to be DOCUMENT-START; leaves the parser after
  // DOCUMENT-END.
  NodePtr compose_document() {
    p_.consume();  // DOCUMENT-START
    anchors_.clear();
    NodePtr root = compose_node(0);
    p_.consume();  // DOCUMENT-END
    return root;
  }

 private:
  static std::string text_of(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

  void register_anchor(const yaml_char_t* anchor, const NodePtr& node, const yaml_mark_t& mark) {
    if (!anchor) return;
    std::string name = text_of(anchor);
    auto it = anchors_.find(name);
    if (it != anchors_.end()) {
      throw YamlError("found duplicate anchor " + quote_literal(name) + "; first occurrence at " +
                      where(it->second->start) + ", second occurrence at " + where(mark));
    }
    anchors_.emplace(std::move(name), node);
  }

  static void set_tag(Node& n, const yaml_char_t* tag, Tag resolved) {
    if (!tag || !tag[0] || (tag[0] == '!' && !tag[1])) {
      n.tag = resolved;
    } else {
      n.tag_text = text_of(tag);
      n.tag = tag_from_text(n.tag_text);
    }
  }

  NodePtr compose_node(int depth) {
    yaml_event_t& ev = p_.peek();
    if (depth > kMaxDepth) fail("document nested too deeply", ev.start_mark);
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        std::string name = text_of(ev.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) fail("found undefined alias " + quote_literal(name), ev.start_mark);
        if (!it->second->complete) fail("found recursive alias " + quote_literal(name), ev.start_mark);
        NodePtr n = it->second;
        p_.consume();
        return n;
      }
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<Node>();
        n->kind = Kind::kScalar;
        n->start = ev.start_mark;
        n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        // A non-specific tag ("!") or none: a plain scalar goes through the
        // implicit resolver, anything else is text.
        Tag resolved = ev.data.scalar.plain_implicit ? resolve_tag(n->value) : Tag::kStr;
        set_tag(*n, ev.data.scalar.tag, resolved);
        register_anchor(ev.data.scalar.anchor, n, ev.start_mark);
        n->complete = true;
        p_.consume();
        return n;
      }
      case YAML_SEQUENCE_START_EVENT: {
        auto n = std::make_shared<Node>();
        n->kind = Kind::kSeq;
        n->start = ev.start_mark;
        set_tag(*n, ev.data.sequence_start.tag, Tag::kSeq);
        register_anchor(ev.data.sequence_start.anchor, n, ev.start_mark);
        p_.consume();
        while (p_.peek_type() != YAML_SEQUENCE_END_EVENT) n->items.push_back(compose_node(depth + 1));
        p_.consume();
        n->complete = true;
        return n;
      }
      case YAML_MAPPING_START_EVENT: {
        auto n = std::make_shared<Node>();
        n->kind = Kind::kMap;
        n->start = ev.start_mark;
        set_tag(*n, ev.data.mapping_start.tag, Tag::kMap);
        register_anchor(ev.data.mapping_start.anchor, n, ev.start_mark);
        p_.consume();
        while (p_.peek_type() != YAML_MAPPING_END_EVENT) {
          NodePtr k = compose_node(depth + 1);
          NodePtr v = compose_node(depth + 1);
          n->pairs.emplace_back(std::move(k), std::move(v));
        }
        p_.consume();
        n->complete = true;
        return n;
      }
      default:
        fail("unexpected YAML event", ev.start_mark);
    }
  }

  Parser& p_;
  std::unordered_map<std::string, NodePtr> anchors_;
};

// Equality of mapping keys as a dictionary sees it: numbers compare by value
// across bool, int and float; a date never equals a date-time; aware
// date-times compare as instants, naive ones by their fields, and the two
// kinds never match.
bool number_of(const Value& v, bool& is_int, int64_t& i, double& d) {
  if (v.is_bool()) return is_int = true, i = v.as_bool() ? 1 : 0, true;
  if (v.is_int()) return is_int = true, i = v.as_int(), true;
  if (v.is_float()) return is_int = false, d = v.as_float(), true;
  return false;
}

bool int_equals_float(int64_t i, double d) {
  if (!std::isfinite(d) || d != std::floor(d)) return false;
  if (d < -9.3e18 || d > 9.3e18) return false;
  // Exact: compare in long double so that large ints do not round.
  return static_cast<long double>(i) == static_cast<long double>(d);
}

bool key_equal(const Value& a, const Value& b) {
  bool ai, bi;
  int64_t an = 0, bn = 0;
  double ad = 0, bd = 0;
  if (number_of(a, ai, an, ad)) {
    if (!number_of(b, bi, bn, bd)) return false;
    if (ai && bi) return an == bn;
    if (!ai && !bi) return ad == bd;
    return ai ? int_equals_float(an, bd) : int_equals_float(bn, ad);
  }
  if (a.is_datetime() && b.is_datetime()) {
    const auto& x = a.as_datetime();
    const auto& y = b.as_datetime();
    if (x.utc_offset_minutes.has_value() != y.utc_offset_minutes.has_value()) return false;
    return to_epoch_us(x) == to_epoch_us(y);
  }
  if (a.variant().index() != b.variant().index()) return false;
  return a == b;
}

class Constructor {
 public:
  Value construct(const NodePtr& n, int depth = 0) {
    if (++count_ > kMaxValues) fail("document expands to too many values (aliases)", n->start);
    if (depth > kMaxDepth) fail("document nested too deeply", n->start);
    switch (n->tag) {
      case Tag::kNull:
        scalar_of(*n);
        return Null{};
      case Tag::kStr:
        return Value(scalar_of(*n));
      case Tag::kBool: {
        std::string v = to_lower_ascii(scalar_of(*n));
        if (v == "yes" || v == "true" || v == "on") return true;
        if (v == "no" || v == "false" || v == "off") return false;
        fail("invalid boolean " + quote_literal(n->value), n->start);
      }
      case Tag::kInt:
        return construct_int(scalar_of(*n), n->start);
      case Tag::kFloat:
        return construct_float(scalar_of(*n), n->start);
      case Tag::kTimestamp:
        return construct_timestamp(scalar_of(*n), n->start);
      case Tag::kSeq: {
        if (n->kind != Kind::kSeq)
          fail(std::string("expected a sequence node, but found ") + kind_name(n->kind), n->start);
        Seq out;
        out.reserve(n->items.size());
        for (const auto& item : n->items) out.push_back(construct(item, depth + 1));
        return out;
      }
      case Tag::kMap:
        return construct_mapping(n, depth);
      case Tag::kMerge:
      case Tag::kValue:
      case Tag::kYaml:
      case Tag::kUnknown:
        break;
    }
    const std::string tag = n->tag_text.empty() ? std::string(kTagPrefix) + tag_suffix(n->tag) : n->tag_text;
    fail("could not determine a constructor for the tag " + quote_literal(tag), n->start);
  }

 private:
  static const std::string& scalar_of(const Node& n) {
    if (n.kind != Kind::kScalar) fail(std::string("expected a scalar node, but found ") + kind_name(n.kind), n.start);
    return n.value;
  }

  // Merge keys (`<<`): the pairs of the merged mappings come first, so that
  // the mapping's own keys win; of a list of merged mappings the earlier
  // one wins.
  void flatten_mapping(Node& node, int depth) {
    if (depth > kMaxDepth) fail("document nested too deeply", node.start);
    std::vector<std::pair<NodePtr, NodePtr>> merge;
    size_t index = 0;
    while (index < node.pairs.size()) {
      auto [key, value] = node.pairs[index];
      if (key->tag == Tag::kMerge) {
        node.pairs.erase(node.pairs.begin() + static_cast<std::ptrdiff_t>(index));
        if (value->kind == Kind::kMap) {
          flatten_mapping(*value, depth + 1);
          merge.insert(merge.end(), value->pairs.begin(), value->pairs.end());
        } else if (value->kind == Kind::kSeq) {
          std::vector<const std::vector<std::pair<NodePtr, NodePtr>>*> submerge;
          for (const auto& sub : value->items) {
            if (sub->kind != Kind::kMap)
              fail(std::string("while constructing a mapping at ") + where(node.start) +
                       ": expected a mapping for merging, but found " + kind_name(sub->kind),
                   sub->start);
            flatten_mapping(*sub, depth + 1);
            submerge.push_back(&sub->pairs);
          }
          for (auto it = submerge.rbegin(); it != submerge.rend(); ++it)
            merge.insert(merge.end(), (*it)->begin(), (*it)->end());
        } else {
          fail(std::string("while constructing a mapping at ") + where(node.start) +
                   ": expected a mapping or list of mappings for merging, but found " + kind_name(value->kind),
               value->start);
        }
      } else if (key->tag == Tag::kValue) {
        key->tag = Tag::kStr;
        ++index;
      } else {
        ++index;
      }
    }
    if (!merge.empty()) node.pairs.insert(node.pairs.begin(), merge.begin(), merge.end());
  }

  Value construct_mapping(const NodePtr& n, int depth) {
    if (n->kind != Kind::kMap) fail(std::string("expected a mapping node, but found ") + kind_name(n->kind), n->start);
    flatten_mapping(*n, depth);
    Map out;
    out.reserve(n->pairs.size());
    // Text keys are indexed once the mapping grows, so that a large mapping
    // stays linear; other keys are compared one by one.
    std::unordered_map<std::string, size_t> text_index;
    constexpr size_t kIndexFrom = 16;
    for (const auto& [kn, vn] : n->pairs) {
      Value key = construct(kn, depth + 1);
      if (key.is_seq() || key.is_map())
        fail("while constructing a mapping at " + where(n->start) + ": found unhashable key", kn->start);
      Value value = construct(vn, depth + 1);
      std::optional<size_t> found;
      if (key.is_str() && out.size() >= kIndexFrom) {
        if (text_index.empty()) {
          for (size_t i = 0; i < out.size(); ++i) {
            if (out[i].first.is_str()) text_index.emplace(out[i].first.as_str(), i);
          }
        }
        auto it = text_index.find(key.as_str());
        if (it != text_index.end()) found = it->second;
      } else {
        for (size_t i = 0; i < out.size(); ++i) {
          if (key_equal(out[i].first, key)) {
            found = i;
            break;
          }
        }
      }
      if (found) {
        out[*found].second = std::move(value);
      } else {
        if (!text_index.empty() && key.is_str()) text_index.emplace(key.as_str(), out.size());
        out.emplace_back(std::move(key), std::move(value));
      }
    }
    return out;
  }

  size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Python views.

// Shortest round-trip digits laid out as Python's repr() of a float does:
// positional when the decimal exponent is in [-4, 16), else scientific with
// a signed exponent of at least two digits.
std::string float_literal(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  int decpt = exp + 1;
  const int nd = static_cast<int>(digits.size());
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= nd) {
      out += digits;
      out.append(static_cast<size_t>(decpt - nd), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(decpt));
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(decpt));
    }
  } else {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return out;
}

std::string timedelta_literal(int offset_minutes) {
  // timedelta normalises to days and non-negative seconds.
  int64_t secs = int64_t{offset_minutes} * 60;
  int64_t days = secs >= 0 ? 0 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  std::string s = "datetime.timedelta(";
  if (days != 0) {
    s += "days=" + std::to_string(days);
    if (rem != 0) s += ", ";
  }
  if (rem != 0 || days == 0) s += rem != 0 ? "seconds=" + std::to_string(rem) : "0";
  return s + ")";
}

std::string datetime_literal(const DateTime& t) {
  std::vector<int> f{t.date.year, t.date.month, t.date.day, t.hour, t.minute, t.second, t.microsecond};
  if (f.back() == 0) f.pop_back();
  if (f.back() == 0) f.pop_back();
  std::string s = "datetime.datetime(";
  for (size_t i = 0; i < f.size(); ++i) s += (i ? ", " : "") + std::to_string(f[i]);
  if (t.utc_offset_minutes) {
    s += ", tzinfo=";
    s += *t.utc_offset_minutes == 0 ? "datetime.timezone.utc"
                                    : "datetime.timezone(" + timedelta_literal(*t.utc_offset_minutes) + ")";
  }
  return s + ")";
}

// ---------------------------------------------------------------------------
// Writing: libyaml's emitter, in block style with the layout of the
// reference writer (`safe_dump(..., sort_keys=False, allow_unicode=True,
// default_flow_style=False)`), whose emitter is a port of libyaml's, so that
// files written here and there are the same bytes. Three things libyaml
// does otherwise; each is settled here, before and after it writes:
//
//  * Text beyond U+FFFF. libyaml takes it as unprintable and writes the
//    whole scalar double-quoted with `\U` escapes, where the reference
//    writes it as it is. libyaml is given a stand-in for each such code
//    point, one it treats alike (printable, one column wide) that the
//    document does not hold, and the stand-ins are put back in its output.
//  * Double-quoted text longer than a line. libyaml folds it by turning a
//    blank into a line break; the reference ends the line with `\`, escapes
//    a blank that starts the next one and may break after an escape too. So
//    double-quoted scalars are written by hand (DoubleQuoted below), and
//    libyaml writes a placeholder where they go.
//  * Which keys share the line of their value ("simple keys"): the
//    reference counts a key's characters plus its tag (`!!str`) and never
//    puts an empty key there, libyaml counts bytes alone. Where the two
//    disagree, libyaml writes a placeholder of the right size for the key
//    and the key itself is written by another libyaml run, laid out as it
//    stands in the document.
//
// One difference from the reference is kept on purpose: text holding U+0085
// (NEL) is double-quoted with `\N`, as libyaml does, since written raw it
// would read back as a space.

constexpr int kBestWidth = 80;
constexpr int kBestIndent = 2;
// libyaml keeps a key on its value's line up to this many bytes.
constexpr size_t kLibyamlSimpleKeyBytes = 128;

bool is_break(char32_t c) { return c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Printable as the reference writer sees it with allow_unicode; NEL is not
// (see above), nor U+10FFFF (a quirk of the reference kept for its bytes).
bool is_printable(char32_t c) {
  return c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c < 0x10FFFF);
}

// Whether the reference writes this text double-quoted: when it holds an
// unprintable character, or a blank next to a line break, neither plain nor
// single-quoted text can carry it.
bool needs_double_quotes(std::u32string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_printable(s[i])) return true;
    if (i > 0 && ((s[i - 1] == ' ' && is_break(s[i])) || (is_break(s[i - 1]) && s[i] == ' '))) return true;
  }
  return false;
}

bool is_multiline(std::u32string_view s) { return std::any_of(s.begin(), s.end(), is_break); }

// A scalar ready to write: its text and the tag it carries.
struct ScalarOut {
  std::string text;
  Tag tag;
};

ScalarOut represent(const Value& v) {
  struct Visitor {
    ScalarOut operator()(const Null&) const { return {"null", Tag::kNull}; }
    ScalarOut operator()(bool b) const { return {b ? "true" : "false", Tag::kBool}; }
    ScalarOut operator()(int64_t i) const { return {std::to_string(i), Tag::kInt}; }
    ScalarOut operator()(double d) const {
      if (std::isnan(d)) return {".nan", Tag::kFloat};
      if (std::isinf(d)) return {d > 0 ? ".inf" : "-.inf", Tag::kFloat};
      std::string r = float_literal(d);
      if (r.find('.') == std::string::npos) {
        size_t e = r.find('e');
        if (e != std::string::npos) r.insert(e, ".0");
      }
      return {r, Tag::kFloat};
    }
    ScalarOut operator()(const std::string& s) const { return {s, Tag::kStr}; }
    ScalarOut operator()(const Date& d) const { return {format_date(d), Tag::kTimestamp}; }
    ScalarOut operator()(const DateTime& t) const { return {format_datetime_yaml(t), Tag::kTimestamp}; }
    ScalarOut operator()(const Seq&) const { return {"", Tag::kSeq}; }
    ScalarOut operator()(const Map&) const { return {"", Tag::kMap}; }
  };
  return std::visit(Visitor{}, v.variant());
}

// Double-quoted text as the reference writes it, from `column` on, lines
// after the first indented by `indent`. Without `split` it stays on one line.
class DoubleQuoted {
 public:
  DoubleQuoted(size_t column, int indent) : column_(column), indent_(static_cast<size_t>(indent)) {}

  std::string write(std::u32string_view t, bool split) {
    put("\"");
    size_t start = 0;
    for (size_t end = 0; end <= t.size(); ++end) {
      const bool at_end = end == t.size();
      const char32_t ch = at_end ? 0 : t[end];
      const bool escape = !at_end && (ch == '"' || ch == '\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 ||
                                      ch == 0xFEFF ||
                                      !((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xD7FF) ||
                                        (ch >= 0xE000 && ch <= 0xFFFD)));
      if (at_end || escape) {
        if (start < end) {
          put(t.substr(start, end - start));
          start = end;
        }
        if (!at_end) {
          char buf[16];
          if (const char* e = escape_of(ch)) std::snprintf(buf, sizeof buf, "\\%s", e);
          else if (ch <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
          else if (ch <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
          else std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(ch));
          put(buf);
          start = end + 1;
        }
      }
      // `start` may be one past `end` right after an escape; the width test
      // then counts one character less, as the reference writer does.
      if (end > 0 && end + 1 < t.size() && (ch == ' ' || start >= end) &&
          static_cast<long>(column_) + static_cast<long>(end) - static_cast<long>(start) > long{kBestWidth} &&
          split) {
        if (start < end) {
          put(t.substr(start, end - start));
          start = end;
        }
        put("\\");
        out_.push_back('\n');
        out_.append(indent_, ' ');
        column_ = indent_;
        if (t[start] == ' ') put("\\");
      }
    }
    put("\"");
    return std::move(out_);
  }

 private:
  static const char* escape_of(char32_t ch) {
    switch (ch) {
      case 0: return "0";
      case 0x07: return "a";
      case 0x08: return "b";
      case 0x09: return "t";
      case 0x0A: return "n";
      case 0x0B: return "v";
      case 0x0C: return "f";
      case 0x0D: return "r";
      case 0x1B: return "e";
      case '"': return "\"";
      case '\\': return "\\";
      case 0x85: return "N";
      case 0xA0: return "_";
      case 0x2028: return "L";
      case 0x2029: return "P";
      default: return nullptr;
    }
  }
  void put(std::string_view ascii) {
    out_ += ascii;
    column_ += ascii.size();
  }
  void put(std::u32string_view text) {
    for (char32_t c : text) append_utf8(out_, c);
    column_ += text.size();
  }

  std::string out_;
  size_t column_;
  size_t indent_;
};

// One libyaml emitter writing into a string.
class LibyamlEmitter {
 public:
  explicit LibyamlEmitter(int width = kBestWidth) {
    if (!yaml_emitter_initialize(&emitter_)) throw std::bad_alloc();
    yaml_emitter_set_output(&emitter_, &LibyamlEmitter::append, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_indent(&emitter_, kBestIndent);
    yaml_emitter_set_width(&emitter_, width);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emit(event);
  }
  ~LibyamlEmitter() { yaml_emitter_delete(&emitter_); }
  LibyamlEmitter(const LibyamlEmitter&) = delete;
  LibyamlEmitter& operator=(const LibyamlEmitter&) = delete;

  // `text` is valid UTF-8. A plain scalar is chosen when `plain_implicit`
  // (its text reads back as its value) and the text allows it.
  void scalar(const std::string& text, bool plain_implicit, bool quoted_implicit) {
    yaml_event_t event;
    yaml_scalar_event_initialize(&event, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(text.data()),
                                 static_cast<int>(text.size()), plain_implicit, quoted_implicit,
                                 YAML_ANY_SCALAR_STYLE);
    emit(event);
  }
  // Empty collections are written in flow style (`[]`, `{}`), others in block style.
  void start_sequence(bool empty) {
    yaml_event_t event;
    yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                         empty ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
    emit(event);
  }
  void end_sequence() {
    yaml_event_t event;
    yaml_sequence_end_event_initialize(&event);
    emit(event);
  }
  void start_mapping(bool empty) {
    yaml_event_t event;
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                        empty ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
    emit(event);
  }
  void end_mapping() {
    yaml_event_t event;
    yaml_mapping_end_event_initialize(&event);
    emit(event);
  }

  std::string finish() {
    yaml_event_t event;
    yaml_document_end_event_initialize(&event, 1);
    emit(event);
    yaml_stream_end_event_initialize(&event);
    emit(event);
    return std::move(out_);
  }

 private:
  static int append(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }
  void emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&emitter_, &event)) {
      throw std::logic_error(std::string("YAML emitter: ") + (emitter_.problem ? emitter_.problem : "failed"));
    }
  }

  yaml_emitter_t emitter_;
  std::string out_;
};

// What goes where libyaml wrote a placeholder.
struct Placeholder {
  enum Kind {
    kDoubleQuoted,  // `text` double-quoted by hand at the placeholder's column
    kOnOneLine,     // `text` as a simple key, written on its own by libyaml
    kOwnLines,      // `text` as a key after `? `, written on its own by libyaml
  } kind;
  std::u32string text;  // with stand-ins for kOnOneLine and kOwnLines
  bool plain_implicit = false;
  bool split = true;  // kDoubleQuoted
  int indent = 0;     // kDoubleQuoted
  // The code points of the placeholder: for a simple key those of the key
  // (libyaml measures the line with them), else one. A key the reference
  // writes after `? ` gets a placeholder too long to be simple for libyaml.
  size_t length = 1;
};

// More than kLibyamlSimpleKeyBytes bytes: the stand-ins take three each.
constexpr size_t kNotSimpleLength = kLibyamlSimpleKeyBytes / 3 + 1;
// A simple key's placeholder is its mark and `x`s, so that it stays within
// kLibyamlSimpleKeyBytes. Only a key of more than 125 characters once
// escaped (and under 123 before) is longer: libyaml then counts the columns
// of its value's line from a shorter key.
constexpr size_t kMaxSimpleLength = kLibyamlSimpleKeyBytes - 2;

class Writer {
 public:
  explicit Writer(const Value& root) { collect(root); }

  std::string write(const Value& root) {
    emit_node(root, -1, false);
    return restore(emitter_.finish());
  }

 private:
  // The stand-ins: code points of the private use area, then of the CJK
  // ideographs, that the document does not hold. The first is the
  // placeholders' mark.
  void collect(const Value& v) {
    if (v.is_seq()) {
      for (const Value& item : v.as_seq()) collect(item);
    } else if (v.is_map()) {
      for (const auto& [key, value] : v.as_map()) {
        collect(key);
        collect(value);
      }
    } else if (v.is_str()) {
      for (char32_t c : decode_utf8(v.as_str())) used_.insert(c);
    }
  }
  std::optional<char32_t> free_code_point() {
    while (next_free_ != 0) {
      const char32_t c = next_free_;
      next_free_ = c == 0xF8FF ? 0x4E00 : c == 0x9FFF ? 0 : c + 1;
      if (!used_.count(c)) return c;
    }
    return std::nullopt;
  }
  char32_t mark() {
    if (!mark_) mark_ = free_code_point();
    // Placeholders are only made for documents with text, which cannot
    // hold all 27,000 candidates and leave none free for the mark.
    return *mark_;
  }
  // `text` with stand-ins; nothing when they ran out.
  std::optional<std::string> with_stand_ins(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
      if (c >= 0x10000) {
        auto [it, added] = stand_in_for_.try_emplace(c, 0);
        if (added) {
          std::optional<char32_t> s = free_code_point();
          if (!s) return std::nullopt;
          it->second = *s;
          original_of_[*s] = c;
        }
        c = it->second;
      }
      append_utf8(out, c);
    }
    return out;
  }

  void placeholder(Placeholder p) {
    std::string text;
    const bool not_simple = p.kind == Placeholder::kOwnLines || (p.kind == Placeholder::kDoubleQuoted && p.split);
    for (size_t i = 0; i < p.length; ++i) append_utf8(text, i == 0 || not_simple ? mark() : U'x');
    emitter_.scalar(text, true, false);
    placeholders_.push_back(std::move(p));
  }

  // `indent` is the indentation of the collection the node is in (-1 at
  // the top), as libyaml and the reference count it.
  void emit_node(const Value& v, int indent, bool simple_key_value) {
    if (v.is_seq()) {
      const Seq& seq = v.as_seq();
      emitter_.start_sequence(seq.empty());
      // A sequence that is the value of a simple key is not indented.
      const int own = indent < 0 ? 0 : simple_key_value ? indent : indent + kBestIndent;
      for (const Value& item : seq) emit_node(item, own, false);
      emitter_.end_sequence();
    } else if (v.is_map()) {
      const Map& map = v.as_map();
      emitter_.start_mapping(map.empty());
      const int own = indent < 0 ? 0 : indent + kBestIndent;
      for (const auto& [key, value] : map) {
        const bool simple = emit_key(key, own);
        emit_node(value, own, simple);
      }
      emitter_.end_mapping();
    } else {
      emit_scalar(v, indent < 0 ? kBestIndent : indent + kBestIndent, std::nullopt);
    }
  }

  // Returns whether the key is simple.
  bool emit_key(const Value& key, int indent) {
    if (key.is_seq() || key.is_map()) {
      const bool empty = key.is_seq() ? key.as_seq().empty() : key.as_map().empty();
      emit_node(key, indent, false);
      return empty;
    }
    const ScalarOut s = represent(key);
    const std::u32string text = decode_utf8(s.text);
    // The reference counts the tag it would write, `!!` and its name.
    const bool simple = !text.empty() && !is_multiline(text) && 2 + std::strlen(tag_suffix(s.tag)) + text.size() < 128;
    emit_scalar(key, indent + kBestIndent, simple);
    return simple;
  }

  // `key_simple` is set for a key: whether the reference keeps it on the
  // line of its value.
  void emit_scalar(const Value& v, int indent, std::optional<bool> key_simple) {
    const ScalarOut s = represent(v);
    const std::u32string text = decode_utf8(s.text);
    const bool plain_implicit = resolve_tag(s.text) == s.tag;
    std::optional<std::string> given;
    if (!needs_double_quotes(text)) given = with_stand_ins(text);
    if (!given) {
      // As a simple key on one line; otherwise folded from the column
      // libyaml reaches, which is known once it has written the rest.
      const bool split = !key_simple.value_or(false);
      Placeholder p{Placeholder::kDoubleQuoted, text, plain_implicit, split, indent, 1};
      if (!split) p.length = std::min(decode_utf8(DoubleQuoted(0, 0).write(text, false)).size(), kMaxSimpleLength);
      if (key_simple && !*key_simple) p.length = kNotSimpleLength;
      placeholder(std::move(p));
      return;
    }
    const bool libyaml_simple = !is_multiline(text) && given->size() <= kLibyamlSimpleKeyBytes;
    if (!key_simple || *key_simple == libyaml_simple) {
      emitter_.scalar(*given, plain_implicit, s.tag == Tag::kStr);
      return;
    }
    Placeholder p{*key_simple ? Placeholder::kOnOneLine : Placeholder::kOwnLines, decode_utf8(*given), plain_implicit};
    p.length = *key_simple ? std::min(decode_utf8(render_alone(p, 0, -1)).size(), kMaxSimpleLength) : kNotSimpleLength;
    placeholder(std::move(p));
  }

  // The scalar of `p` written by libyaml as the item of `depth` nested
  // sequences (so at column and indentation 2 * depth) without the dashes.
  static std::string render_alone(const Placeholder& p, size_t depth, int width) {
    LibyamlEmitter e(width);
    for (size_t i = 0; i < depth; ++i) e.start_sequence(false);
    e.scalar(encode_utf8(p.text), p.plain_implicit, true);
    for (size_t i = 0; i < depth; ++i) e.end_sequence();
    std::string out = e.finish();
    // A document of one plain scalar may end with `...`.
    if (out.ends_with("\n...\n")) out.resize(out.size() - 4);
    out.erase(0, depth * 2);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // libyaml's output with the placeholders filled in and the stand-ins
  // replaced by what they stand for.
  std::string restore(const std::string& written) {
    if (placeholders_.empty() && original_of_.empty()) return written;
    std::string out;
    size_t line_start = 0;  // in `out`
    size_t next = 0;
    for (size_t i = 0; i < written.size();) {
      char32_t c;
      size_t n = decode_code_point(written, i, c);
      if (n == 0) n = 1, c = static_cast<unsigned char>(written[i]);
      if (mark_ && c == *mark_) {
        const Placeholder& p = placeholders_.at(next++);
        for (size_t k = 0; k < p.length; ++k) i += decode_code_point(written, i, c);
        const size_t column = decode_utf8(std::string_view(out).substr(line_start)).size();
        std::string text;
        switch (p.kind) {
          case Placeholder::kDoubleQuoted: text = DoubleQuoted(column, p.indent).write(p.text, p.split); break;
          case Placeholder::kOnOneLine: text = render_alone(p, 0, -1); break;
          case Placeholder::kOwnLines: text = render_alone(p, column / 2, kBestWidth); break;
        }
        for (char32_t t : decode_utf8(text)) {
          auto original = original_of_.find(t);
          append_utf8(out, original == original_of_.end() ? t : original->second);
        }
        const size_t nl = out.rfind('\n');
        if (nl != std::string::npos && nl >= line_start) line_start = nl + 1;
        continue;
      }
      auto original = original_of_.find(c);
      if (original != original_of_.end()) append_utf8(out, original->second);
      else out.append(written, i, n);
      if (c == '\n') line_start = out.size();
      i += n;
    }
    return out;
  }

  LibyamlEmitter emitter_;
  std::unordered_set<char32_t> used_;
  char32_t next_free_ = 0xE000;
  std::optional<char32_t> mark_;
  std::unordered_map<char32_t, char32_t> stand_in_for_, original_of_;
  std::vector<Placeholder> placeholders_;
};

}  // namespace

// ---------------------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
  if (!is_map()) return nullptr;
  for (const auto& [k, v] : as_map()) {
    if (k.is_str() && k.as_str() == key) return &v;
  }
  return nullptr;
}

void Value::set(std::string_view key, Value value) {
  if (!is_map()) v_ = Map{};
  for (auto& [k, v] : as_map()) {
    if (k.is_str() && k.as_str() == key) {
      v = std::move(value);
      return;
    }
  }
  as_map().emplace_back(Value(key), std::move(value));
}

bool Value::erase(std::string_view key) {
  if (!is_map()) return false;
  auto& m = as_map();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->first.is_str() && it->first.as_str() == key) {
      m.erase(it);
      return true;
    }
  }
  return false;
}

std::string type_name(const Value& v) {
  static const char* const kNames[] = {"NoneType", "bool", "int", "float", "str", "date", "datetime", "list", "dict"};
  return kNames[v.variant().index()];
}

std::string value_literal(const Value& v) {
  struct Visitor {
    std::string operator()(const Null&) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return float_literal(d); }
    std::string operator()(const std::string& s) const { return quote_literal(s); }
    std::string operator()(const Date& d) const {
      return "datetime.date(" + std::to_string(d.year) + ", " + std::to_string(d.month) + ", " +
             std::to_string(d.day) + ")";
    }
    std::string operator()(const DateTime& t) const { return datetime_literal(t); }
    std::string operator()(const Seq& s) const {
      std::string out = "[";
      for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + value_literal(s[i]);
      return out + "]";
    }
    std::string operator()(const Map& m) const {
      std::string out = "{";
      for (size_t i = 0; i < m.size(); ++i)
        out += (i ? ", " : "") + value_literal(m[i].first) + ": " + value_literal(m[i].second);
      return out + "}";
    }
  };
  return std::visit(Visitor{}, v.variant());
}

std::string display_text(const Value& v) {
  if (v.is_str()) return v.as_str();
  if (v.is_date()) return format_date(v.as_date());
  if (v.is_datetime()) return format_datetime_yaml(v.as_datetime());
  return value_literal(v);
}

bool truthy(const Value& v) {
  struct Visitor {
    bool operator()(const Null&) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(int64_t i) const { return i != 0; }
    bool operator()(double d) const { return d != 0.0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const Date&) const { return true; }
    bool operator()(const DateTime&) const { return true; }
    bool operator()(const Seq& s) const { return !s.empty(); }
    bool operator()(const Map& m) const { return !m.empty(); }
  };
  return std::visit(Visitor{}, v.variant());
}

std::vector<Value> detail::load_all(std::string_view text) {
  Parser parser(text);
  Composer composer(parser);
  std::vector<Value> docs;
  if (parser.peek_type() != YAML_STREAM_START_EVENT) throw YamlError("expected the start of a YAML stream");
  parser.consume();
  while (parser.peek_type() != YAML_STREAM_END_EVENT) {
    NodePtr root = composer.compose_document();
    docs.push_back(Constructor().construct(root));
  }
  return docs;
}

Value load(std::string_view text) {
  Parser parser(text);
  Composer composer(parser);
  if (parser.peek_type() != YAML_STREAM_START_EVENT) throw YamlError("expected the start of a YAML stream");
  parser.consume();
  if (parser.peek_type() == YAML_STREAM_END_EVENT) return Null{};
  yaml_mark_t first = parser.peek().start_mark;
  NodePtr root = composer.compose_document();
  if (parser.peek_type() != YAML_STREAM_END_EVENT) {
    throw YamlError("expected a single document in the stream (document at " + where(first) +
                    "), but found another document at " + where(parser.peek().start_mark));
  }
  return Constructor().construct(root);
}

std::string dump(const Value& v) { return Writer(v).write(v); }

Value detail::resolve_plain(std::string_view text) {
  const yaml_mark_t mark{};
  const Tag tag = resolve_tag(text);
  switch (tag) {
    case Tag::kNull: return Null{};
    case Tag::kBool: return to_lower_ascii(text) == "yes" || to_lower_ascii(text) == "true" || to_lower_ascii(text) == "on";
    case Tag::kInt: return construct_int(text, mark);
    case Tag::kFloat: return construct_float(text, mark);
    case Tag::kTimestamp: return construct_timestamp(text, mark);
    case Tag::kStr: return std::string(text);
    default:
      throw YamlError("could not determine a constructor for the tag " +
                      quote_literal(std::string(kTagPrefix) + tag_suffix(tag)));
  }
}

}  // namespace nalto::yaml
