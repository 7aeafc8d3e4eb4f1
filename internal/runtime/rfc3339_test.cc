/*
 * Checks the timestamp reader from three sides: literal texts with expected seconds, nanoseconds
 * and offset, generated dates compared with timegm, and conversion to TimePoint at both ends of
 * the clock's range. The literal rows hold their results as constants, so they do not lean on the
 * C library. The tests share no state and may run in any order.
 */
#include "internal/runtime/rfc3339.h"

#include <cstdio>
#include <ctime>

#include <gtest/gtest.h>

namespace kivo::runtime {
namespace {

// Cannot collide with a real result, as four-digit years stay far inside int64_t; -1 would not do,
// being the second before 1970.
constexpr int64_t kNoTime = INT64_MIN;

// Rows may leave out trailing zero members; for a refused row nanos and offset_seconds are not
// looked at.
struct Case {
  const char* text;
  int64_t unix_seconds;  // kNoTime: refused
  int32_t nanos = 0;
  int32_t offset_seconds = 0;
};

TEST(Rfc3339, ReadsTheStrictFormAndRefusesEverythingElse) {
  const Case cases[] = {
      // Valid forms.
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T22:13:20Z", 1'700'000'000},
      {"2023-11-14t22:13:20z", 1'700'000'000},
      {"2023-11-14T23:13:20+01:00", 1'700'000'000, 0, 3'600},
      {"2023-11-14T21:43:20-00:30", 1'700'000'000, 0, -1'800},
      {"2023-11-14T22:13:20-00:00", 1'700'000'000},
      {"2023-11-15T22:12:20+23:59", 1'700'000'000, 0, 86'340},
      {"2023-11-13T22:14:20-23:59", 1'700'000'000, 0, -86'340},
      {"1969-12-31T23:59:59Z", -1},
      {"0000-01-01T00:00:00Z", -62'167'219'200},
      {"9999-12-31T23:59:59Z", 253'402'300'799},
      // Fractions of one to nine digits, scaled to nanoseconds.
      {"2023-11-14T22:13:20.5Z", 1'700'000'000, 500'000'000},
      {"2023-11-14T22:13:20.05Z", 1'700'000'000, 50'000'000},
      {"2023-11-14T22:13:20.000000005Z", 1'700'000'000, 5},
      {"2023-11-14T22:13:20.123456789+00:00", 1'700'000'000, 123'456'789},
      {"2023-11-14T22:13:20.1234567890Z", kNoTime},
      {"2023-11-14T22:13:20.Z", kNoTime},
      {"2023-11-14T22:13:20.5", kNoTime},
      // Leap days and the calendar.
      {"2024-02-29T00:00:00Z", 1'709'164'800},
      {"2000-02-29T00:00:00Z", 951'782'400},
      {"2023-02-29T00:00:00Z", kNoTime},
      {"1900-02-29T00:00:00Z", kNoTime},
      {"2026-02-30T00:00:00Z", kNoTime},
      {"2026-04-31T00:00:00Z", kNoTime},
      {"2026-12-31T00:00:00Z", 1'798'675'200},
      {"2026-12-32T00:00:00Z", kNoTime},
      {"2026-00-10T00:00:00Z", kNoTime},
      {"2026-13-10T00:00:00Z", kNoTime},
      {"2026-01-00T00:00:00Z", kNoTime},
      // Clock fields; a leap second is the next minute's first second.
      {"2016-12-31T23:59:60Z", 1'483'228'800},
      {"2016-12-31T23:59:61Z", kNoTime},
      {"2026-05-01T24:00:00Z", kNoTime},
      {"2026-05-01T10:60:00Z", kNoTime},
      // Offsets.
      {"2026-05-01T10:00:00+24:00", kNoTime},
      {"2026-05-01T10:00:00+01:60", kNoTime},
      {"2026-05-01T10:00:00+0100", kNoTime},
      {"2026-05-01T10:00:00+01", kNoTime},
      {"2026-05-01T10:00:00+01:0", kNoTime},
      {"2026-05-01T10:00:00+01:000", kNoTime},
      {"2026-05-01T10:00:00+1a:00", kNoTime},
      {"2026-05-01T10:00:00", kNoTime},
      // Shape.
      {"2026-05-01T10:00:00Zx", kNoTime},
      {"2026-05-01T10:00:00ZZ", kNoTime},
      {" 2026-05-01T10:00:00Z", kNoTime},
      {"2026-05-01T10:00:00Z ", kNoTime},
      {"2026-05-01 10:00:00Z", kNoTime},
      {"2026/05/01T10:00:00Z", kNoTime},
      {"2026-05-01T10.00.00Z", kNoTime},
      {"+2026-05-01T10:00:00Z", kNoTime},
      {"20260-05-01T10:00:00Z", kNoTime},
      {"2026-5-01T10:00:00Z", kNoTime},
      {"2026-05-01T10:00:0Z", kNoTime},
      {"2026-05-01", kNoTime},
      {"2026-05-01T10:00:00", kNoTime},
      {"", kNoTime},
      {"yesterday", kNoTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRfc3339(c.text);
    if (c.unix_seconds == kNoTime) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    // Ends the whole test at the first valid row that is refused, because the lines below
    // dereference t.
    ASSERT_TRUE(t.has_value());
    // The offset is taken off the written clock time: 23:13:20+01:00 reads as 1'700'003'600, less
    // 3'600 gives 1'700'000'000.
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset_seconds, c.offset_seconds);
  }
  // The fraction 25 is scaled by seven tens to 250'000'000, and -07:30 becomes -(25'200 + 1'800) =
  // -27'000. The second stays 60 in the field; only UnixSeconds rolls it over.
  auto fields = ParseRfc3339("2016-12-31T23:59:60.25-07:30");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (Rfc3339Time{2016, 12, 31, 23, 59, 60, 250'000'000, -27'000}));
}

// Every date of the calendar edges against the C library's own count: the
// last days of February in every year the text can hold (so every leap
// rule, 4, 100 and 400), and every day of two centuries around now.
TEST(Rfc3339, DatesAgreeWithTimegm) {
  // A failed ASSERT returns from this lambda only, so the loops below go on to the next date.
  auto check = [](int y, int m, int d) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT12:34:56Z", y, m, d);
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_min = 34;
    tm.tm_sec = 56;
    // Rewrites tm in place, so it must run before tm_mday is compared: 30 February 2023 comes back
    // as 2 March, and 2 is not 30.
    const int64_t want = ::timegm(&tm);
    // timegm carries a day past the month's end into the next month.
    const bool exists = tm.tm_mday == d;
    auto t = ParseRfc3339(text);
    ASSERT_EQ(t.has_value(), exists) << text;
    if (t) {
      ASSERT_EQ(t->UnixSeconds(), want) << text;
    }
  };
  for (int y = 0; y <= 9999; y++) {
    // The 28th exists in every year, the 29th in leap years only and the 30th in none; 1 March
    // then shows whether the leap day was counted.
    for (int d = 28; d <= 30; d++) check(y, 2, d);
    check(y, 3, 1);
  }
  for (int y = 1950; y <= 2150; y++) {
    for (int m = 1; m <= 12; m++) {
      // Running to 31 in each month also tests refusal, as with 31 April.
      for (int d = 1; d <= 31; d++) check(y, m, d);
    }
  }
}

TEST(Rfc3339, TimePointsWithinTheClocksRange) {
  EXPECT_EQ(ParseRfc3339TimePoint("2025-06-15T17:06:40.00000012+02:00"),
            TimePoint(std::chrono::seconds(1'750'000'000) + std::chrono::nanoseconds(120)));
  // The fraction runs forward in time even before 1970: -1 s plus 500 ms is -500 ms.
  EXPECT_EQ(ParseRfc3339TimePoint("1969-12-31T23:59:59.5Z"), TimePoint(std::chrono::milliseconds(-500)));
  // INT64_MAX nanoseconds is 2262-04-11T23:47:16.854775807Z; a second's
  // margin keeps any fraction inside.
  EXPECT_EQ(ParseRfc3339TimePoint("2262-04-11T23:47:15.999999999Z"),
            TimePoint(std::chrono::seconds(9'223'372'035) + std::chrono::nanoseconds(999'999'999)));
  // This is second 9'223'372'036, one past the limit, and is refused although it would fit without
  // a fraction.
  EXPECT_FALSE(ParseRfc3339TimePoint("2262-04-11T23:47:16Z"));
  EXPECT_EQ(ParseRfc3339TimePoint("1677-09-21T00:12:45Z"), TimePoint(std::chrono::seconds(-9'223'372'035)));
  EXPECT_FALSE(ParseRfc3339TimePoint("1677-09-21T00:12:44Z"));
  EXPECT_FALSE(ParseRfc3339TimePoint("9999-12-31T23:59:59Z"));
  // Refused by the parser for want of a zone, whereas the text above parses and fails on range
  // alone.
  EXPECT_FALSE(ParseRfc3339TimePoint("2025-06-15T17:06:40"));
}

}  // namespace
}  // namespace kivo::runtime
