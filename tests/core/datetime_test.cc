/*
 * Holds the DateTime text forms, epoch conversions and calendar rules to fixed values. Values are
 * built with dt, whose last two arguments are microseconds and the UTC offset in minutes; leaving
 * the offset out makes a naive value, written without a zone. Wire text and epoch counts are
 * checked in both directions, and the epoch arithmetic is also compared with the C library. The
 * clock test checks bounds and consistency, since its values change from run to run.
 */
#include "core/datetime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "support/dates.h"

namespace nalto {
namespace {

using nalto::testing::dt;

TEST(DateTimeFormat, WireAndYamlForms) {
  struct Row {
    DateTime t;
    const char* wire;
    const char* yaml;
  };
  // Offset 0 is written Z on the wire but +00:00 in YAML. The fraction is left out when zero and
  // otherwise padded to six digits, so 120 microseconds give .000120. Offset -90 is split by
  // magnitude, 90 = 1 * 60 + 30, and becomes -01:30.
  const std::vector<Row> rows = {
      {dt(2025, 1, 31, 10, 0, 0), "2025-01-31T10:00:00", "2025-01-31 10:00:00"},
      {dt(2025, 1, 31, 10, 0, 0, 0, 0), "2025-01-31T10:00:00Z", "2025-01-31 10:00:00+00:00"},
      {dt(2025, 1, 31, 10, 0, 0, 120, 0), "2025-01-31T10:00:00.000120Z", "2025-01-31 10:00:00.000120+00:00"},
      {dt(2025, 1, 31, 10, 0, 0, 0, 330), "2025-01-31T10:00:00+05:30", "2025-01-31 10:00:00+05:30"},
      {dt(2025, 1, 31, 10, 0, 0, 999999, -90), "2025-01-31T10:00:00.999999-01:30",
       "2025-01-31 10:00:00.999999-01:30"},
      {dt(5, 2, 3, 4, 5, 6), "0005-02-03T04:05:06", "0005-02-03 04:05:06"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(format_datetime_wire(r.t), r.wire);
    EXPECT_EQ(format_datetime_yaml(r.t), r.yaml);
    // The wire form reads back to the same value.
    EXPECT_EQ(parse_datetime_wire(r.wire), r.t) << r.wire;
  }
  EXPECT_EQ(format_date(Date{2025, 3, 1}), "2025-03-01");
}

TEST(DateTimeParse, AcceptedAndRefusedTexts) {
  // Digits past the sixth of a fraction are cut, not rounded: .1234567 gives 123456, where
  // rounding would give 123457. The sign covers the whole offset: -0230 is -(2 * 60 + 30) = -150.
  const std::vector<std::pair<const char*, std::optional<DateTime>>> rows = {
      {"2025-01-31", dt(2025, 1, 31, 0, 0, 0)},
      {"2025-01-31T10:20", dt(2025, 1, 31, 10, 20, 0)},
      {"2025-01-31 10:20:30", dt(2025, 1, 31, 10, 20, 30)},
      {"2025-01-31t10:20:30.5z", dt(2025, 1, 31, 10, 20, 30, 500000, 0)},
      {"2025-01-31T10:20:30.1234567+02", dt(2025, 1, 31, 10, 20, 30, 123456, 120)},
      {"2025-01-31T10:20:30-0230", dt(2025, 1, 31, 10, 20, 30, 0, -150)},
      {"2025-02-29T00:00:00", std::nullopt},
      {"2024-02-29T00:00:00", dt(2024, 2, 29, 0, 0, 0)},
      {"2025-01-31T24:00:00", std::nullopt},
      {"2025-01-31T10:60", std::nullopt},
      {"2025-01-31T10:20:30.", std::nullopt},
      {"2025-01-31T10:20:30+24:00", std::nullopt},
      {"2025-01-31T10:20:30 Z", std::nullopt},
      {"2025-1-31", std::nullopt},
      {"2025-01-31X10:20", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(parse_datetime_wire(text), expected) << text;
  }
  // With false as second argument a date without a time is refused; the default call above takes
  // the same text as midnight.
  EXPECT_EQ(parse_datetime_wire("2025-01-31", false), std::nullopt);
  EXPECT_EQ(parse_date("2025-12-31"), (Date{2025, 12, 31}));
  for (const char* bad : {"2025-13-01", "2025-00-10", "2025-04-31", "0000-01-01", "2025-1-1", "2025-01-01 ", "20250101"})
    EXPECT_EQ(parse_date(bad), std::nullopt) << bad;
}

TEST(DateTimeEpoch, ConversionsAgreeWithTheCLibrary) {
  // 2025-01-31T10:00:00Z
  EXPECT_EQ(to_epoch_us(dt(2025, 1, 31, 10, 0, 0, 0, 0)), int64_t{1738317600} * 1000000);
  // The same instant with an offset, and a naive value counted as UTC.
  EXPECT_EQ(to_epoch_us(dt(2025, 1, 31, 12, 0, 0, 0, 120)), int64_t{1738317600} * 1000000);
  EXPECT_EQ(to_epoch_us(dt(2025, 1, 31, 10, 0, 0)), int64_t{1738317600} * 1000000);
  // Microseconds count forward from the second even before 1970: -1 s + 500000 us = -500000. The
  // way back must round the seconds down to -1; cutting toward zero would leave a negative
  // fraction.
  EXPECT_EQ(to_epoch_us(dt(1969, 12, 31, 23, 59, 59, 500000, 0)), -500000);
  EXPECT_EQ(from_epoch_us(-500000), dt(1969, 12, 31, 23, 59, 59, 500000, 0));
  EXPECT_EQ(from_epoch_us(int64_t{1738317600} * 1000000, 330), dt(2025, 1, 31, 15, 30, 0, 0, 330));
  EXPECT_EQ(from_epoch_us(0, std::nullopt), dt(1970, 1, 1, 0, 0, 0));
  // A sweep across leap years and centuries against gmtime_r.
  for (int64_t secs = -2208988800; secs < 4102444800; secs += 86400 * 37 + 3671) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm;
    gmtime_r(&tt, &tm);
    // tm_year counts from 1900 and tm_mon from 0. The step of 37 days plus 1 h 1 min 11 s shifts
    // the time of day along with the date.
    DateTime expected = dt(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, 0);
    ASSERT_EQ(from_epoch_us(secs * 1000000), expected) << secs;
    ASSERT_EQ(to_epoch_us(expected), secs * 1000000);
  }
}

TEST(DateTimeNow, LocalAndUtcClocks) {
  const DateTime local = now_local();
  const DateTime utc = now_utc();
  EXPECT_FALSE(local.utc_offset_minutes.has_value());
  EXPECT_EQ(utc.utc_offset_minutes, 0);
  EXPECT_TRUE(is_valid_date(local.date.year, local.date.month, local.date.day));
  // Local time read as UTC differs from UTC by the zone offset (under 15 h),
  // give or take the moments between the two calls.
  const int64_t diff = to_epoch_us(local) - to_epoch_us(utc);
  EXPECT_LT(std::llabs(diff), int64_t{15} * 3600 * 1000000);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  const Date today = today_local();
  EXPECT_EQ(today.year, tm.tm_year + 1900);
  EXPECT_EQ(at_midnight(today), dt(today.year, today.month, today.day, 0, 0, 0));
}

TEST(DateTimeValidity, CalendarRules) {
  // Century years are leap years only when divisible by 400, hence 2000 but not 1900.
  EXPECT_TRUE(is_valid_date(2000, 2, 29));
  EXPECT_FALSE(is_valid_date(1900, 2, 29));
  EXPECT_TRUE(is_valid_date(2024, 2, 29));
  EXPECT_FALSE(is_valid_date(2025, 2, 29));
  EXPECT_FALSE(is_valid_date(2025, 6, 31));
  EXPECT_TRUE(is_valid_date(9999, 12, 31));
  EXPECT_FALSE(is_valid_date(10000, 1, 1));
  EXPECT_FALSE(is_valid_date(0, 1, 1));
}

}  // namespace
}  // namespace nalto
