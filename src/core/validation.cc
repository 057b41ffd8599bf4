#include "core/validation.h"

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "core/regex.h"
#include "core/text.h"

namespace nalto {

namespace {

// Builds the exception's text: a count, then two lines per fault. A location of "stages", 0, "id"
// is shown as stages.0.id, and an empty one as (root).
std::string summarize(const std::vector<Fault>& faults) {
  std::string out = std::to_string(faults.size()) + " validation error" + (faults.size() == 1 ? "" : "s");
  for (const auto& f : faults) {
    out += "\n";
    std::string loc;
    for (const auto& part : f.loc) {
      if (!loc.empty()) loc += ".";
      loc += part.is_string() ? part.get<std::string>() : part.dump();
    }
    out += loc.empty() ? "(root)" : loc;
    out += "\n  " + f.msg;
  }
  return out;
}

// Compiled patterns are cached: field rules are checked on every request.
const Regex& cached_regex(std::string_view pattern) {
  // The lock covers look-up and compilation only. The returned reference stays good after it is
  // released, since entries are never removed and the Regex sits behind a pointer that rehashing
  // does not move.
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<Regex>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[std::string(pattern)];
  // If the constructor throws on a bad pattern, the slot stays null and the next call tries again.
  if (!slot) slot = std::make_unique<Regex>(pattern);
  return *slot;
}

// Takes booleans, the integers 0 and 1, and a few words in any ASCII case. Strings are not
// trimmed, so " true" is refused, and so is the float 1.0.
std::optional<bool> lax_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i == 0 || i == 1) return i == 1;
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string s = to_lower_ascii(v.get<std::string>());
    if (s == "true" || s == "yes" || s == "on" || s == "1" || s == "t" || s == "y") return true;
    if (s == "false" || s == "no" || s == "off" || s == "0" || s == "f" || s == "n") return false;
  }
  return std::nullopt;
}

std::optional<int64_t> lax_int(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Only whole values pass: 3.0 gives 3, 3.5 gives nothing.
    return int64_from_double(v.get<double>());
  }
  if (v.is_string()) {
    std::string s(strip(v.get<std::string>()));
    if (s.empty()) return std::nullopt;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    // Checked by hand because std::stoll stops quietly at the first non-digit and would read
    // "12abc" as 12.
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    // Digits alone can still exceed int64_t; std::stoll then throws, and the text counts as no
    // integer.
    try {
      return std::stoll(s);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> int64_from_double(double d) {
  // The bounds are -2^63 (exact in a double) and 2^63 (one past the largest
  // int64_t); the comparisons are false for NaN.
  constexpr double kLow = -9223372036854775808.0;
  constexpr double kHigh = 9223372036854775808.0;
  // The range is tested before the cast, which is undefined for a double that int64_t cannot hold.
  if (!(d >= kLow && d < kHigh) || std::trunc(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The base class is initialised before faults_, so summarize() reads the list before it is moved
// from.
RecordValidationError::RecordValidationError(std::vector<Fault> faults)
    : ValidationError(summarize(faults)), faults_(std::move(faults)) {}

// `loc_prefix` goes in front of each location: with "body", the location ["stages", 0] becomes
// ["body", "stages", 0].
Json RecordValidationError::to_json(std::optional<std::string> loc_prefix) const {
  Json out = Json::array();
  for (const auto& f : faults_) {
    Json loc = Json::array();
    if (loc_prefix) loc.push_back(*loc_prefix);
    for (const auto& part : f.loc) loc.push_back(part);
    Json item = Json::object();
    item["type"] = f.type;
    item["loc"] = loc;
    item["msg"] = f.msg;
    item["input"] = f.input;
    out.push_back(item);
  }
  return out;
}

// A `sink` passed in must outlive the reader.
FieldReader::FieldReader(const Json& object, Json loc, std::vector<Fault>* sink)
    : obj_(object), loc_(std::move(loc)), sink_(sink ? sink : &own_) {
  if (!obj_.is_object()) {
    is_object_ = false;
    sink_->push_back(Fault{loc_, "model_attributes_type",
                           "Input should be a valid dictionary or object to extract fields from", obj_});
    // With an empty object in place, later look-ups simply find nothing, and is_object_ keeps
    // fail() from adding a "missing" fault for each field.
    obj_ = Json::object();
  }
}

bool FieldReader::has(std::string_view key) const { return get(key) != nullptr; }

// The pointer leads into obj_ and is good only while the reader lives. A field holding JSON null
// is present, so it gives a non-null pointer.
const Json* FieldReader::get(std::string_view key) const {
  auto it = obj_.find(std::string(key));
  return it == obj_.end() ? nullptr : &*it;
}

Json FieldReader::loc_of(std::string_view key) const {
  Json l = loc_;
  l.push_back(std::string(key));
  return l;
}

Json FieldReader::loc_of(std::string_view key, size_t index) const {
  Json l = loc_of(key);
  l.push_back(index);
  return l;
}

// An empty `key` places the fault on the object itself and not on a field.
void FieldReader::fail(std::string_view key, std::string type, std::string msg, Json input) {
  if (!is_object_) return;  // the one fault for the whole value is recorded
  sink_->push_back(Fault{key.empty() ? loc_ : loc_of(key), std::move(type), std::move(msg), std::move(input)});
}

void FieldReader::type_fault(std::string_view key, const char* type, const char* msg, const Json& input) {
  fail(key, type, msg, input);
}

// The empty string returned after a fault looks like a real empty value; only the recorded fault
// tells them apart.
std::string FieldReader::str(std::string_view key) {
  const Json* v = get(key);
  if (!v) {
    fail(key, "missing", "Field required", nullptr);
    return {};
  }
  if (!v->is_string()) {
    type_fault(key, "string_type", "Input should be a valid string", *v);
    return {};
  }
  return v->get<std::string>();
}

bool FieldReader::boolean(std::string_view key) {
  const Json* v = get(key);
  if (!v) {
    fail(key, "missing", "Field required", nullptr);
    return false;
  }
  auto b = lax_bool(*v);
  if (!b) {
    type_fault(key, "bool_type", "Input should be a valid boolean", *v);
    return false;
  }
  return *b;
}

int64_t FieldReader::integer(std::string_view key) {
  const Json* v = get(key);
  if (!v) {
    fail(key, "missing", "Field required", nullptr);
    return 0;
  }
  auto i = lax_int(*v);
  if (!i) {
    type_fault(key, "int_type", "Input should be a valid integer", *v);
    return 0;
  }
  return *i;
}

// The fallback is for an absent field only. An explicit null goes on to str() and is a fault,
// whereas str_opt() treats null as absent.
std::string FieldReader::str_or(std::string_view key, std::string fallback) {
  if (!get(key)) return fallback;
  return str(key);
}

std::optional<std::string> FieldReader::str_opt(std::string_view key) {
  const Json* v = get(key);
  if (!v || v->is_null()) return std::nullopt;
  return str(key);
}

bool FieldReader::boolean_or(std::string_view key, bool fallback) {
  if (!get(key)) return fallback;
  return boolean(key);
}

int64_t FieldReader::integer_or(std::string_view key, int64_t fallback) {
  if (!get(key)) return fallback;
  return integer(key);
}

std::vector<std::string> FieldReader::str_list_or(std::string_view key, std::vector<std::string> fallback) {
  const Json* v = get(key);
  if (!v) return fallback;
  if (!v->is_array()) {
    type_fault(key, "list_type", "Input should be a valid list", *v);
    return fallback;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& item = (*v)[i];
    if (!item.is_string()) {
      // Written to the sink directly because fail() cannot place an index in the location. Bad
      // items are left out, so ["a", 1, "b"] returns "a" and "b" with one fault at index 1, and
      // positions may differ from the input's.
      sink_->push_back(Fault{loc_of(key, i), "string_type", "Input should be a valid string", item});
      continue;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Null comes back for a missing field and for an explicit null; only the former records a fault.
Json FieldReader::value(std::string_view key) {
  const Json* v = get(key);
  if (!v) {
    fail(key, "missing", "Field required", nullptr);
    return nullptr;
  }
  return *v;
}

std::optional<Json> FieldReader::value_opt(std::string_view key) {
  const Json* v = get(key);
  if (!v) return std::nullopt;
  return *v;
}

// Searches, so a match anywhere in `value` is enough unless `regex` carries its own anchors. A
// fallback used for an absent field is not checked. A malformed `regex` throws
// std::invalid_argument instead of recording a fault.
void FieldReader::pattern(std::string_view key, const std::string& value, std::string_view regex) {
  const Json* v = get(key);
  if (!v || !v->is_string()) return;  // already reported as missing or mistyped
  if (!cached_regex(regex).search(value)) {
    fail(key, "string_pattern_mismatch", "String should match pattern '" + std::string(regex) + "'", value);
  }
}

void FieldReader::one_of(std::string_view key, const std::string& value, const std::vector<std::string>& allowed) {
  const Json* v = get(key);
  if (!v || !v->is_string()) return;
  for (const auto& a : allowed)
    if (a == value) return;
  std::string expected;
  for (size_t i = 0; i < allowed.size(); ++i) {
    // The last separator is " or ": three choices read 'a', 'b' or 'c'.
    if (i) expected += (i + 1 == allowed.size()) ? " or " : ", ";
    expected += "'" + allowed[i] + "'";
  }
  fail(key, "enum", "Input should be " + expected, value);
}

void FieldReader::min_length(std::string_view key, const std::string& value, size_t n) {
  const Json* v = get(key);
  if (!v || !v->is_string()) return;
  // Lengths count code points, not bytes: U+00E9 takes two bytes but counts as one character.
  if (decode_utf8(value).size() < n) {
    fail(key, "string_too_short",
         "String should have at least " + std::to_string(n) + " character" + (n == 1 ? "" : "s"), value);
  }
}

void FieldReader::max_length(std::string_view key, const std::string& value, size_t n) {
  const Json* v = get(key);
  if (!v || !v->is_string()) return;
  if (decode_utf8(value).size() > n) {
    fail(key, "string_too_long", "String should have at most " + std::to_string(n) + " character" + (n == 1 ? "" : "s"),
         value);
  }
}

void FieldReader::forbid_extra(const std::vector<std::string>& allowed) {
  for (const auto& [k, v] : obj_.items()) {
    bool known = false;
    for (const auto& a : allowed)
      if (a == k) known = true;
    if (!known) fail(k, "extra_forbidden", "Extra inputs are not permitted", v);
  }
}

// Throws a copy of everything in the sink, so on a shared list this includes faults that other
// readers recorded.
void FieldReader::finish() const {
  if (!sink_->empty()) throw RecordValidationError(*sink_);
}

}  // namespace nalto
