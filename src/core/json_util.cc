/*
 * Turns JSON text into values and back on top of nlohmann's library. parse_json scans the raw text
 * for nesting first, so the parser never meets a document past the bound, and it turns the
 * parser's exceptions into an empty result with a message. The writers escape non-ASCII text
 * through dump; spaced_json walks objects and arrays itself, since dump has no single-line layout
 * with blanks after the separators.
 */
#include "core/json_util.h"

namespace nalto {

// Brackets are counted, not paired by kind; malformed text is left to the parser. With max_depth
// 1, the text [[ returns 1, the offset of the second bracket.
std::optional<size_t> json_too_deep(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth zero never gets here, which keeps the unsigned count from
      // wrapping.
      --depth;
    }
  }
  return std::nullopt;
}

std::string json_too_deep_message(size_t offset) {
  return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels at byte " + std::to_string(offset);
}

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  if (auto deep = json_too_deep(text)) {
    if (error) *error = json_too_deep_message(*deep);
    return std::nullopt;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    if (error) *error = e.what();
    return std::nullopt;
  } catch (const Json::out_of_range& e) {
    // A number beyond the range of a double ("1e400").
    if (error) *error = e.what();
    return std::nullopt;
  }
}

namespace {

void dump_spaced(const Json& j, std::string& out) {
  switch (j.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ", ";
        first = false;
        // Wrapping the key in a Json value gives it the same quoting and escapes as a string
        // value.
        out += Json(k).dump(-1, ' ', true);
        out += ": ";
        dump_spaced(v, out);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ", ";
        first = false;
        dump_spaced(v, out);
      }
      out.push_back(']');
      break;
    }
    default:
      out += j.dump(-1, ' ', true);
  }
}

}  // namespace

std::string spaced_json(const Json& j) {
  std::string out;
  dump_spaced(j, out);
  return out;
}

std::string indented_json(const Json& j, int indent) { return j.dump(indent, ' ', true); }

bool json_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // -0.0 compares equal to 0.0, so it is false too.
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace nalto
