// ParseRfc3339 on arbitrary bytes: no crash; every accepted time has its
// fields in range, names the moment the C library's timegm gives for the
// same fields, reads back the same from its own canonical writing, and
// reaches the clock exactly when its seconds are in the clock's range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "internal/runtime/rfc3339.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "rfc3339_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kivo::runtime::Rfc3339Time;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = kivo::runtime::ParseRfc3339(text);
  if (!t) return 0;
  if (t->year < 0 || t->year > 9999 || t->month < 1 || t->month > 12 || t->day < 1 || t->day > 31 || t->hour > 23 ||
      t->minute > 59 || t->second > 60 || t->nanos < 0 || t->nanos > 999'999'999 ||
      t->offset_seconds % 60 != 0 || t->offset_seconds <= -86'400 || t->offset_seconds >= 86'400) {
    Die("a field out of range");
  }

  std::tm tm{};
  tm.tm_year = t->year - 1900;
  tm.tm_mon = t->month - 1;
  tm.tm_mday = t->day;
  tm.tm_hour = t->hour;
  tm.tm_min = t->minute;
  // A leap second is the second after :59; timegm would carry it into
  // the next minute (and maybe day), hiding the day check below.
  tm.tm_sec = t->second == 60 ? 59 : t->second;
  const int64_t want = static_cast<int64_t>(::timegm(&tm)) + (t->second == 60) - t->offset_seconds;
  if (t->UnixSeconds() != want) Die("the seconds differ from timegm's");
  // timegm moves a day the month does not have into the next month.
  if (tm.tm_mday != t->day) Die("a day the month does not have was accepted");

  const int offset = t->offset_seconds < 0 ? -t->offset_seconds : t->offset_seconds;
  char canonical[64];
  std::snprintf(canonical, sizeof canonical, "%04d-%02d-%02dT%02d:%02d:%02d.%09d%c%02d:%02d", t->year, t->month,
                t->day, t->hour, t->minute, t->second, static_cast<int>(t->nanos),
                t->offset_seconds < 0 ? '-' : '+', offset / 3'600, offset / 60 % 60);
  const auto again = kivo::runtime::ParseRfc3339(canonical);
  if (!again || !(*again == *t)) Die("a time does not survive its canonical writing");

  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
  const auto at = kivo::runtime::Rfc3339TimePoint(*t);
  const bool in_range = want >= -kMaxSeconds && want <= kMaxSeconds;
  if (at.has_value() != in_range) Die("the clock's range is misjudged");
  if (at && at->time_since_epoch().count() != want * 1'000'000'000 + t->nanos) Die("the clock's time differs");
  return 0;
}
