// Calendar dates and date-times as the system stores and sends them.
//
// Two textual forms exist:
//  * the wire form (JSON): `YYYY-MM-DD`, `YYYY-MM-DDTHH:MM:SS[.ffffff][Z|±HH:MM]`
//    (microseconds only when non-zero, `Z` for a zero offset, nothing when the
//    value carries no zone);
//  * the YAML form: `YYYY-MM-DD`, `YYYY-MM-DD HH:MM:SS[.ffffff][±HH:MM]`
//    (a zero offset is written `+00:00`).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nalto {

struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  auto operator<=>(const Date&) const = default;
};

struct DateTime {
  Date date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // Offset from UTC in minutes; absent for a naive (zone-less) value.
  std::optional<int> utc_offset_minutes;
  bool operator==(const DateTime&) const = default;
};

// True when y-m-d names a real calendar day.
bool is_valid_date(int year, int month, int day);

// Midnight of the date, without a zone.
DateTime at_midnight(const Date& d);

// Current local time without a zone (what a draft's created/updated carry).
DateTime now_local();
// Current UTC time with a zero offset.
DateTime now_utc();
// Today's local calendar date.
Date today_local();

// Wire forms.
std::string format_date(const Date& d);           // 2025-01-31
std::string format_datetime_wire(const DateTime& t);  // 2025-01-31T10:00:00Z
// YAML form of a date-time: 2025-01-31 10:00:00.123456+02:00
std::string format_datetime_yaml(const DateTime& t);

// Parses a date `YYYY-MM-DD`. Returns nothing when the text is not one.
std::optional<Date> parse_date(std::string_view text);

// Parses an ISO 8601 date-time as sent in JSON: `YYYY-MM-DD[T ]HH:MM[:SS[.f+]]`
// with an optional `Z` or `±HH[:MM]`. A date alone is accepted when
// `allow_date_only` and then means midnight. Returns nothing on failure.
std::optional<DateTime> parse_datetime_wire(std::string_view text, bool allow_date_only = true);

// UTC instant as microseconds since the epoch; naive values count as UTC.
int64_t to_epoch_us(const DateTime& t);
DateTime from_epoch_us(int64_t us, std::optional<int> utc_offset_minutes = 0);

}  // namespace nalto
