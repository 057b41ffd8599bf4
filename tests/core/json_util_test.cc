// The JSON reader of settings files and request bodies.
#include "core/json_util.h"

#include <gtest/gtest.h>

namespace nalto {
namespace {

TEST(ParseJson, RefusesWhatIsNotAJsonValueItCanHold) {
  struct Case {
    std::string text;
    const char* error_part;  // in the description; nullptr: taken
  };
  const std::vector<Case> cases = {
      {R"({"a": [1, 2.5, "caf\u00e9", null, true]})", nullptr},
      {"1.7976931348623157e308", nullptr},
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), nullptr},
      {"{bad", "parse error"},
      {"", "parse error"},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), "nested deeper than 256"},
      // Found by fuzzing: numbers beyond a double threw instead of being refused.
      {"[1e400]", "number overflow"},
      {R"({"a": -1E+999})", "number overflow"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<Json> value = parse_json(c.text, &error);
    if (!c.error_part) {
      EXPECT_TRUE(value) << c.text << ": " << error;
      continue;
    }
    EXPECT_FALSE(value) << c.text;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << ": " << error;
  }
}

}  // namespace
}  // namespace nalto
