// Fuzz harness of the JSON reader that request bodies and settings files go
// through (the depth bound, then the parser): it never fails other than by
// refusing, a document it takes nests no deeper than the bound, and what it
// reads is written back by every writer of the system into text that reads
// as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace nalto {
namespace {

size_t depth_of(const Json& j) {
  size_t deepest = 0;
  if (j.is_structured())
    for (const auto& child : j) deepest = std::max(deepest, depth_of(child));
  return j.is_structured() ? deepest + 1 : 0;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void require_reads_back(const Json& value, const std::string& written, const char* writer) {
  auto again = parse_json(written);
  if (!again) fail(writer, written);
  // NaN cannot come out of JSON text, so == is exact here.
  if (*again != value) fail(writer, written);
}

}  // namespace
}  // namespace nalto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nalto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string error;
  std::optional<Json> value = parse_json(text, &error);
  const bool too_deep = json_too_deep(text).has_value();
  if (!value) {
    if (error.empty()) fail("refused without a reason", text);
    return 0;
  }
  if (too_deep) fail("took a document deeper than the bound", text);
  if (depth_of(*value) > kMaxJsonDepth) fail("the bound missed a level", text);

  // The writers, which must keep every value (and, for text, replace what is
  // not UTF-8 only where the parser let it through: it does not).
  require_reads_back(*value, value->dump(), "dump");
  require_reads_back(*value, value->dump(-1, ' ', false, Json::error_handler_t::replace), "dump with replacement");
  require_reads_back(*value, spaced_json(*value), "spaced_json");
  require_reads_back(*value, indented_json(*value), "indented_json");
  (void)json_truthy(*value);
  return 0;
}
