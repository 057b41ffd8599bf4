// A date-time value in one call, for tables of expected values.
#pragma once

#include <optional>

#include "core/datetime.h"

namespace nalto::testing {

inline DateTime dt(int y, int mo, int d, int h, int mi, int s, int us = 0,
                   std::optional<int> utc_offset_minutes = std::nullopt) {
  DateTime t;
  t.date = Date{y, mo, d};
  t.hour = h;
  t.minute = mi;
  t.second = s;
  t.microsecond = us;
  t.utc_offset_minutes = utc_offset_minutes;
  return t;
}

}  // namespace nalto::testing
