// What the performance page's tests share: local times read in UTC
// whatever the machine's zone, a fixed minute, and perfTestView, a page
// view without a window: a frame context (language "zh-CN" unless a test
// sets another, the system clock), the page's state and an empty feed, so
// loads do nothing.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "app/desktop/internal/desktopui/perf/perf_view.h"

namespace kivo::desktopui {

class PerfUtc : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// An inline variable: registered once however many files include this.
[[maybe_unused]] inline const auto* const kPerfUtc = ::testing::AddGlobalTestEnvironment(new PerfUtc);

inline constexpr int64_t kPerfMinute = 60'000;
// 2026-03-07 09:05 UTC.
inline constexpr int64_t kPerfMarch7 = 1772874300000;

struct perfTestView {
  frameContext frame;
  auditPerfState perf;
  roomFeed<auditPerfState> feed;
  perfView view{frame, perf, feed};

  perfTestView() = default;
  perfTestView(const perfTestView&) = delete;  // `view` points into this record
  perfTestView& operator=(const perfTestView&) = delete;
};

}  // namespace kivo::desktopui
