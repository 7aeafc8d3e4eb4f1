// The one reader of RFC 3339 timestamps, "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)".
//
// Strict: the date must exist in the Gregorian calendar (leap years
// counted), hour 00-23, minute 00-59, second 00-60 (60 is a leap second),
// a fraction of one to nine digits, "T" or "t" between date and time, "Z"
// or "z" or an offset ±HH:MM with HH 00-23 and MM 00-59, and nothing
// after. Nothing is trimmed and no field is normalised: "2026-02-30" is
// refused, not read as the 2nd of March.
//
// Pure functions of their arguments: no time zone, locale or global state
// is read, so any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/runtime/clock.h"

namespace kivo::runtime {

// The fields as written, and the moment they name.
struct Rfc3339Time {
  int year = 0;    // 0000-9999
  int month = 0;   // 1-12
  int day = 0;     // 1 to the month's last day
  int hour = 0;    // 0-23
  int minute = 0;  // 0-59
  int second = 0;  // 0-60; a caller that does not take leap seconds checks for 60
  int32_t nanos = 0;           // the fraction, 0-999'999'999
  int32_t offset_seconds = 0;  // east of UTC; "Z" is 0

  // Whole seconds since 1970-01-01T00:00:00Z, negative before it. A leap
  // second counts as the first second of the next minute, as POSIX time
  // (and timegm) counts it. Exact for every year the text can hold.
  int64_t UnixSeconds() const;

  bool operator==(const Rfc3339Time&) const = default;
};

std::optional<Rfc3339Time> ParseRfc3339(std::string_view text);

// The moment on the clock, whose nanoseconds in 64 bits reach about 292
// years either side of 1970: nullopt for a time whose whole seconds are
// more than INT64_MAX / 10^9 - 1 away from 1970 (from early 1678 to
// 2262), so the fraction never carries it past the end.
std::optional<TimePoint> Rfc3339TimePoint(const Rfc3339Time& t);

// ParseRfc3339 then Rfc3339TimePoint.
std::optional<TimePoint> ParseRfc3339TimePoint(std::string_view text);

}  // namespace kivo::runtime
