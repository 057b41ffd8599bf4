/*
 * Converts between calendar fields, text and microseconds since 1970. The epoch conversions go
 * through a day number, computed with years that begin in March, and use floor division so that
 * times before 1970 land on the right day. The parsers walk fixed-width digit fields with a moving
 * position and give up at the first mismatch, while both date-time text forms share one formatter.
 * The current time comes from the vault's clock and is split into fields by the C library.
 */
#include "core/datetime.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "core/vault.h"

namespace nalto {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count to the year before, so a leap day is the last day of its year and
  // shifts no later month.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is lowered by 399 first to get the floor.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March: 1 April gives (153 * 1 + 2) / 5 + 0 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil(), with the same eras and March-based years.
Date civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365; the last term keeps the final day of an era,
  // 146096, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the civil year they belong to.
  return Date{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// Rounds down where `/` rounds toward zero: -1 by 86400 gives -1, the day before the epoch, and
// not 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

DateTime from_tm(const struct tm& tm, int microsecond, std::optional<int> offset) {
  DateTime t;
  t.date = Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second reads as :59
  t.microsecond = microsecond;
  t.utc_offset_minutes = offset;
  return t;
}

// The sign is taken apart from the hours because -30 / 60 is 0 and would lose it; -30 gives
// "-00:30".
std::string format_offset(int minutes, bool z_for_zero) {
  if (minutes == 0 && z_for_zero) return "Z";
  char buf[16];
  const char sign = minutes < 0 ? '-' : '+';
  const int a = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 60, a % 60);
  return buf;
}

std::string format_datetime(const DateTime& t, char sep, bool z_for_zero) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", t.date.year, t.date.month,
                        t.date.day, sep, t.hour, t.minute, t.second);
  std::string out(buf, static_cast<size_t>(n));
  if (t.microsecond != 0) {
    // Six digits with leading zeros keep the value a fraction: 1500 is written ".001500".
    std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out += buf;
  }
  if (t.utc_offset_minutes) out += format_offset(*t.utc_offset_minutes, z_for_zero);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither `pos` nor `out` changes; both are set only once all the digits have been
  // read.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  out = v;
  pos += n;
  return true;
}

}  // namespace

bool is_valid_date(int year, int month, int day) {
  // The upper year bound keeps a valid date within the four digits that format_date() writes and
  // parse_date() reads.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = kDays[month - 1];
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) dim = 29;
  return day <= dim;
}

DateTime at_midnight(const Date& d) {
  DateTime t;
  t.date = d;
  return t;
}

namespace {

// The vault's wall clock (a test's own when it set one) in whole seconds
// and the microseconds after them.
std::pair<time_t, int> wall_now() {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(vault_env().now().time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1'000'000);
  int64_t rest = us % 1'000'000;
  // Before the epoch the remainder is negative. It is moved into 0..999999 by borrowing a second:
  // -1 us becomes second -1 and 999999 us.
  if (rest < 0) {
    rest += 1'000'000;
    --secs;
  }
  return {secs, static_cast<int>(rest)};
}

}  // namespace

DateTime now_local() {
  const auto [secs, usec] = wall_now();
  struct tm tm;
  localtime_r(&secs, &tm);
  // The value carries no offset, so to_epoch_us() would read these local fields as UTC.
  return from_tm(tm, usec, std::nullopt);
}

DateTime now_utc() {
  const auto [secs, usec] = wall_now();
  struct tm tm;
  gmtime_r(&secs, &tm);
  return from_tm(tm, usec, 0);
}

Date today_local() { return now_local().date; }

std::string format_date(const Date& d) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return std::string(buf, static_cast<size_t>(n));
}

std::string format_datetime_wire(const DateTime& t) { return format_datetime(t, 'T', true); }

std::string format_datetime_yaml(const DateTime& t) { return format_datetime(t, ' ', false); }

std::optional<Date> parse_date(std::string_view text) {
  // With the length fixed at 10, the three reads below consume the whole text and nothing can
  // trail the day.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  size_t pos = 0;
  int y, m, d;
  if (!read_digits(text, pos, 4, y)) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, m)) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, d)) return std::nullopt;
  if (!is_valid_date(y, m, d)) return std::nullopt;
  return Date{y, m, d};
}

std::optional<DateTime> parse_datetime_wire(std::string_view text, bool allow_date_only) {
  if (text.size() < 10) return std::nullopt;
  auto date = parse_date(text.substr(0, 10));
  if (!date) return std::nullopt;
  DateTime t;
  t.date = *date;
  if (text.size() == 10) {
    if (!allow_date_only) return std::nullopt;
    return t;
  }
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  size_t pos = 11;
  if (!read_digits(text, pos, 2, t.hour)) return std::nullopt;
  if (pos >= text.size() || text[pos] != ':') return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, t.minute)) return std::nullopt;
  // Seconds are optional, and a fraction is looked for only after them; "10:30" leaves both at
  // zero.
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!read_digits(text, pos, 2, t.second)) return std::nullopt;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      ++pos;
      size_t start = pos;
      int us = 0;
      while (pos < text.size() && is_digit(text[pos])) {
        // Digits past the sixth are dropped: the value keeps microseconds.
        if (pos - start < 6) us = us * 10 + (text[pos] - '0');
        ++pos;
      }
      // A point or comma needs at least one digit after it.
      if (pos == start) return std::nullopt;
      // Scales a short fraction up to microseconds: ".5" reads as 5 and becomes 500000.
      for (size_t k = pos - start; k < 6; ++k) us *= 10;
      t.microsecond = us;
    }
  }
  // read_digits() checks only the form, so ranges are checked here; a second of 60 is refused.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  if (pos == text.size()) return t;
  const char z = text[pos];
  if (z == 'Z' || z == 'z') {
    if (pos + 1 != text.size()) return std::nullopt;
    t.utc_offset_minutes = 0;
    return t;
  }
  if (z != '+' && z != '-') return std::nullopt;
  ++pos;
  int oh = 0, om = 0;
  if (!read_digits(text, pos, 2, oh)) return std::nullopt;
  // Offset minutes may be missing or lack the colon: "+02" gives 120 and "+0530" gives 330, but
  // "+02:" is refused.
  if (pos < text.size()) {
    if (text[pos] == ':') ++pos;
    if (!read_digits(text, pos, 2, om)) return std::nullopt;
  }
  if (pos != text.size() || oh > 23 || om > 59) return std::nullopt;
  const int off = oh * 60 + om;
  // The sign covers hours and minutes together: "-03:30" is -210.
  t.utc_offset_minutes = z == '-' ? -off : off;
  return t;
}

int64_t to_epoch_us(const DateTime& t) {
  int64_t days = days_from_civil(t.date.year, static_cast<unsigned>(t.date.month),
                                 static_cast<unsigned>(t.date.day));
  int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  // Local time is ahead of UTC by the offset, so it is subtracted: 10:00 at +02:00 is 08:00 UTC.
  if (t.utc_offset_minutes) secs -= int64_t{*t.utc_offset_minutes} * 60;
  return secs * 1000000 + t.microsecond;
}

DateTime from_epoch_us(int64_t us, std::optional<int> utc_offset_minutes) {
  // Shifts to local time before splitting, so the date can change with the offset. Without one the
  // fields are UTC and the result carries no zone.
  if (utc_offset_minutes) us += int64_t{*utc_offset_minutes} * 60 * 1000000;
  // With floor division the remainders stay non-negative: -1 us gives 1969-12-31 23:59:59.999999.
  const int64_t secs = floor_div(us, 1000000);
  const int64_t micro = us - secs * 1000000;
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = secs - days * 86400;
  DateTime t;
  t.date = civil_from_days(days);
  t.hour = static_cast<int>(sod / 3600);
  t.minute = static_cast<int>(sod % 3600 / 60);
  t.second = static_cast<int>(sod % 60);
  t.microsecond = static_cast<int>(micro);
  t.utc_offset_minutes = utc_offset_minutes;
  return t;
}

}  // namespace nalto
