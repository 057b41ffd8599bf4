// JSON helpers. Key order is part of every contract, so the system uses
// nlohmann::ordered_json throughout (alias `Json`).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nalto {

using Json = nlohmann::ordered_json;

// Documents nested deeper than this are refused by every parser of the
// system: values are copied, compared and written out recursively, and a
// hostile document of a hundred thousand brackets would overflow the stack.
inline constexpr size_t kMaxJsonDepth = 256;

// The offset of the first bracket that opens a level deeper than
// `max_depth` (brackets inside strings do not count); nothing when there is
// none. Linear, no allocation.
std::optional<size_t> json_too_deep(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The description of a document refused by json_too_deep().
std::string json_too_deep_message(size_t offset);

// Parses JSON text; returns nothing when it is not valid JSON, nests
// deeper than kMaxJsonDepth or holds a number beyond the range of a double
// (`1e400`). `error` receives the parser's description.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

// Compact JSON with `, ` and `: ` separators and every non-ASCII character
// escaped as \uXXXX (surrogate pairs beyond the basic plane), e.g.
// {"type": "token", "text": "caf\u00e9"}.
std::string spaced_json(const Json& j);

// Indented JSON (two spaces by default) with non-ASCII characters escaped as
// \uXXXX; no final line feed. Settings files add one themselves.
std::string indented_json(const Json& j, int indent = 2);

// Python-style truth of a JSON value: null, false, 0, "", [] and {} are
// false, everything else true.
bool json_truthy(const Json& v);

// The text, or null when there is none.
inline Json json_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace nalto
