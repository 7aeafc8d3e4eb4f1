#include "internal/runtime/rfc3339.h"

#include <chrono>
#include <limits>

namespace kivo::runtime {
namespace {

// The n digits at `at`, or -1 when the text is shorter or one is no digit.
int Digits(std::string_view s, size_t at, size_t n) {
  if (at > s.size() || n > s.size() - at) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The calendar's own date: it knows each month's length and the leap
// years, and counts days from 1970 exactly, free of the time zone that a
// std::tm through the C library would read.
std::chrono::year_month_day Date(int year, int month, int day) {
  return {std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
          std::chrono::day{static_cast<unsigned>(day)}};
}

}  // namespace

int64_t Rfc3339Time::UnixSeconds() const {
  const int64_t days = std::chrono::sys_days(Date(year, month, day)).time_since_epoch().count();
  return days * 86'400 + hour * 3'600 + minute * 60 + second - offset_seconds;
}

std::optional<Rfc3339Time> ParseRfc3339(std::string_view s) {
  Rfc3339Time t;
  t.year = Digits(s, 0, 4);
  t.month = Digits(s, 5, 2);
  t.day = Digits(s, 8, 2);
  t.hour = Digits(s, 11, 2);
  t.minute = Digits(s, 14, 2);
  t.second = Digits(s, 17, 2);
  // Every field read means the text is at least 19 bytes long.
  if (t.year < 0 || t.month < 0 || t.day < 0 || t.hour < 0 || t.minute < 0 || t.second < 0 || s[4] != '-' ||
      s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (!Date(t.year, t.month, t.day).ok() || t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const size_t start = ++i;
    while (i < s.size() && i - start < 10 && s[i] >= '0' && s[i] <= '9') i++;
    const size_t n = i - start;
    if (n == 0 || n > 9) return std::nullopt;
    t.nanos = Digits(s, start, n);
    for (size_t k = n; k < 9; k++) t.nanos *= 10;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-') && i + 3 < s.size() && s[i + 3] == ':') {
    const int oh = Digits(s, i + 1, 2), om = Digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    t.offset_seconds = (oh * 3'600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return t;
}

std::optional<TimePoint> Rfc3339TimePoint(const Rfc3339Time& t) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  const int64_t secs = t.UnixSeconds();
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                    std::chrono::nanoseconds(t.nanos)));
}

std::optional<TimePoint> ParseRfc3339TimePoint(std::string_view text) {
  auto t = ParseRfc3339(text);
  if (!t) return std::nullopt;
  return Rfc3339TimePoint(*t);
}

}  // namespace kivo::runtime
