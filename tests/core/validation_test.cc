#include "core/validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace nalto {
namespace {

// Converting a double outside int64_t's range is undefined behaviour; it was
// reachable from any integer field (schema_version) given 1e30.
TEST(FieldReader, IntegerFromFloatOutOfRangeIsAFaultNotUndefined) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  struct Case {
    double input;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {3.0, 3},
      {-0.0, 0},
      {-kTwoTo63, std::numeric_limits<int64_t>::min()},
      {9007199254740992.0, int64_t{9007199254740992}},
      {1.5, std::nullopt},
      {kTwoTo63, std::nullopt},
      {1e30, std::nullopt},
      {-1e30, std::nullopt},
      {std::nextafter(-kTwoTo63, -1e300), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int64_from_double(c.input), c.expected) << c.input;
    Json body = Json::object();
    body["n"] = c.input;
    FieldReader r(body);
    const int64_t got = r.integer("n");
    if (c.expected) {
      EXPECT_TRUE(r.ok()) << c.input;
      EXPECT_EQ(got, *c.expected) << c.input;
    } else {
      ASSERT_EQ(r.sink().size(), 1u) << c.input;
      EXPECT_EQ(r.sink()[0].type, "int_type");
      EXPECT_EQ(r.sink()[0].loc, Json::array({"n"}));
      EXPECT_THROW(r.finish(), RecordValidationError);
    }
  }
}

// A reader's sink may point at its own fault list, so a copy (or a move)
// would collect into the original's; neither may compile.
TEST(FieldReader, CopyingAReaderWhoseSinkPointsIntoItselfIsNotPossible) {
  static_assert(!std::is_copy_constructible_v<FieldReader>);
  static_assert(!std::is_copy_assignable_v<FieldReader>);
  static_assert(!std::is_move_constructible_v<FieldReader>);
  static_assert(!std::is_move_assignable_v<FieldReader>);
  // Nested readers share the outer reader's sink explicitly instead.
  Json body = Json::parse(R"({"inner": {"a": 1}})");
  FieldReader outer(body);
  FieldReader inner(outer.value("inner"), outer.loc_of("inner"), &outer.sink());
  inner.str("a");
  ASSERT_EQ(outer.sink().size(), 1u);
  EXPECT_EQ(outer.sink()[0].loc, Json::array({"inner", "a"}));
}

}  // namespace
}  // namespace nalto
