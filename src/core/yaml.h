// YAML documents as plain data. Reading goes through libyaml's parser,
// writing through its emitter, laid out exactly as the reference writer of
// these files does (`safe_dump(..., sort_keys=False, allow_unicode=True,
// default_flow_style=False)`); the three points where libyaml's emitter
// writes other bytes (text beyond U+FFFF, folded double-quoted text, which
// keys share their value's line) are settled around it in yaml.cc.
//
// Reading follows the YAML 1.1 implicit types of a "safe loader": plain
// scalars become null (`~`, `null`, `Null`, `NULL`, empty), booleans
// (`yes/no/on/off/true/false` in their three casings), integers (decimal,
// `0x..`, `0b..`, leading-zero octal, underscores, sexagesimal `1:30`),
// floats (`1.5`, `1.`, `.5`, `1.0e+3`, `.inf`, `.nan`; note `1e3` is text),
// dates and date-times; quoted scalars are always text. Explicit `!!str`,
// `!!int`, ... tags are honoured; other tags are refused. Aliases are expanded.
//
// Writing produces block style with keys in the given order, non-ASCII as is,
// lines folded at 80 columns where YAML allows, and any text quoted when it
// would otherwise read back as another type (`'2025-01-31'`, `'true'`, `''`).
// Anchors and aliases are never written. One deliberate difference from the
// reference writer: text holding U+0085 (NEL) is double-quoted with `\N`,
// since written raw it would read back as a space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/datetime.h"
#include "core/errors.h"

namespace nalto::yaml {

// A document that libyaml cannot parse, or a node the safe loader refuses.
// The message names the problem and its line and column.
class YamlError : public Error {
  using Error::Error;
};

class Value;
using Seq = std::vector<Value>;
// Mapping entries in document order. Keys are values too (`1: x` has an
// integer key); a duplicate key keeps its first position and its last value.
using Map = std::vector<std::pair<Value, Value>>;

struct Null {
  bool operator==(const Null&) const = default;
};

class Value {
 public:
  using Variant = std::variant<Null, bool, int64_t, double, std::string, Date, DateTime, Seq, Map>;

  Value() = default;
  Value(Null) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Date d) : v_(d) {}
  Value(DateTime t) : v_(t) {}
  Value(Seq s) : v_(std::move(s)) {}
  Value(Map m) : v_(std::move(m)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_str() const { return std::holds_alternative<std::string>(v_); }
  bool is_date() const { return std::holds_alternative<Date>(v_); }
  bool is_datetime() const { return std::holds_alternative<DateTime>(v_); }
  bool is_seq() const { return std::holds_alternative<Seq>(v_); }
  bool is_map() const { return std::holds_alternative<Map>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_str() const { return std::get<std::string>(v_); }
  const Date& as_date() const { return std::get<Date>(v_); }
  const DateTime& as_datetime() const { return std::get<DateTime>(v_); }
  const Seq& as_seq() const { return std::get<Seq>(v_); }
  Seq& as_seq() { return std::get<Seq>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  // Mapping lookup by a text key (only keys that are text match, as in a
  // dictionary lookup). Returns nullptr when absent or when this is not a map.
  const Value* find(std::string_view key) const;
  // Sets a text key: replaces the value in place when present, else appends.
  void set(std::string_view key, Value value);
  // Removes a text key if present; returns whether it was there.
  bool erase(std::string_view key);

  bool operator==(const Value& other) const = default;

 private:
  Variant v_;
};

// Python-compatible views of a value, used wherever the system's rules say
// "text of the value", "truth value" or name a value's kind:
//  * type_name: "NoneType", "bool", "int", "float", "str", "date",
//    "datetime", "list", "dict";
//  * display_text: str(value) — `True`, `1.5`, `2025-01-31 10:00:00`, `['a', 1]`;
//  * value_literal: repr(value), as messages quote a value — `'text'`,
//    `1.5`, `None`, `['a', 1]`;
//  * truthy: bool(value) — false for null, false, 0, 0.0, "", [], {}.
std::string type_name(const Value& v);
std::string display_text(const Value& v);
std::string value_literal(const Value& v);
bool truthy(const Value& v);

// Parses one YAML document. An empty document (or only comments) is null.
// More than one document raises YamlError. Throws YamlError.
Value load(std::string_view text);

// Writes one value as a block-style document ending in a line feed (no `---`
// or `...` markers). A top-level empty map is `{}\n`.
std::string dump(const Value& v);

namespace detail {

// Parses every document of a stream (`---` separated), in order.
std::vector<Value> load_all(std::string_view text);

// What a plain (unquoted) scalar with this text would read back as, e.g.
// resolve_plain("yes") is true, resolve_plain("1e3") is the text "1e3".
// Throws YamlError for text that resolves to a type but cannot be built
// ("2025-02-30", an integer beyond 64 bits, `<<`, `=`).
Value resolve_plain(std::string_view text);

}  // namespace detail

}  // namespace nalto::yaml
