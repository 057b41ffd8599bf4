// Validation of records built from JSON request bodies (and from files).
//
// A record that breaks its rules raises RecordValidationError with one
// Fault per broken rule. The HTTP layer answers such a failure, when it comes
// from a request body, with 422 and
//   {"detail": [{"type": ..., "loc": ["body", ...], "msg": ..., "input": ...}]}
// Elsewhere (a folder whose values break the rules) it is a plain validation
// failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json_util.h"

namespace nalto {

struct Fault {
  Json loc = Json::array();  // path of keys and indexes into the record
  std::string type;          // "missing", "string_type", "string_pattern_mismatch", ...
  std::string msg;           // "Field required", "Input should be a valid string", ...
  Json input;                // the offending value (null when missing)
  bool operator==(const Fault&) const = default;
};

class RecordValidationError : public ValidationError {
 public:
  explicit RecordValidationError(std::vector<Fault> faults);
  const std::vector<Fault>& faults() const { return faults_; }
  // The faults as a JSON list; `loc_prefix` ("body") is put before each loc.
  Json to_json(std::optional<std::string> loc_prefix = std::nullopt) const;

 private:
  std::vector<Fault> faults_;
};

// `d` as an int64_t when it is a whole number the type can hold; nothing for
// fractions, infinities, NaN and values out of range (whose conversion would
// be undefined).
std::optional<int64_t> int64_from_double(double d);

// Reads the fields of one JSON object, collecting faults instead of stopping
// at the first. Typical use:
//
//   FieldReader r(body);              // one fault on a non-object body
//   auto id = r.str("id");            // required text
//   auto desc = r.str_or("description", "");
//   r.pattern("id", id, "^[a-z][a-z0-9-]*$");
//   r.forbid_extra({"id", "description"});
//   r.finish();                       // throws RecordValidationError
class FieldReader {
 public:
  explicit FieldReader(const Json& object, Json loc = Json::array(),
                       std::vector<Fault>* sink = nullptr);
  ~FieldReader() = default;
  // The sink may point at this reader's own list: a copy or a moved-to
  // reader would write into the original's.
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;

  bool ok() const { return faults().empty(); }
  const Json& object() const { return obj_; }
  bool has(std::string_view key) const;  // present (null counts as present)

  // Required fields: a fault when missing or of the wrong JSON type; the
  // returned value is a default placeholder then.
  std::string str(std::string_view key);
  bool boolean(std::string_view key);
  int64_t integer(std::string_view key);
  // Optional fields: `fallback` when missing; null is a type fault unless
  // the *_opt form is used, which maps null to nothing.
  std::string str_or(std::string_view key, std::string fallback);
  std::optional<std::string> str_opt(std::string_view key);
  bool boolean_or(std::string_view key, bool fallback);
  int64_t integer_or(std::string_view key, int64_t fallback);
  std::vector<std::string> str_list_or(std::string_view key, std::vector<std::string> fallback = {});
  // Any JSON value (required / optional).
  Json value(std::string_view key);
  std::optional<Json> value_opt(std::string_view key);

  // Rule checks on already-read fields.
  void pattern(std::string_view key, const std::string& value, std::string_view regex);
  void one_of(std::string_view key, const std::string& value, const std::vector<std::string>& allowed);
  void min_length(std::string_view key, const std::string& value, size_t n);  // in code points
  void max_length(std::string_view key, const std::string& value, size_t n);
  // Fields not in `allowed` are faults ("extra_forbidden").
  void forbid_extra(const std::vector<std::string>& allowed);
  // A custom fault at a key of this object.
  void fail(std::string_view key, std::string type, std::string msg, Json input = nullptr);
  // Nested records: loc for an element of this object.
  Json loc_of(std::string_view key) const;
  Json loc_of(std::string_view key, size_t index) const;
  std::vector<Fault>& sink() { return *sink_; }

  // Whether the value read is a JSON object. A reader of anything else
  // records that one fault and no more: its fields read as missing,
  // silently, and its rule checks pass.
  bool is_object() const { return is_object_; }

  // Throws RecordValidationError when any fault was collected (only the
  // outermost reader should call it).
  void finish() const;

 private:
  const std::vector<Fault>& faults() const { return *sink_; }
  const Json* get(std::string_view key) const;
  void type_fault(std::string_view key, const char* type, const char* msg, const Json& input);

  Json obj_;
  Json loc_;
  std::vector<Fault> own_;
  std::vector<Fault>* sink_;
  bool is_object_ = true;
};

}  // namespace nalto
