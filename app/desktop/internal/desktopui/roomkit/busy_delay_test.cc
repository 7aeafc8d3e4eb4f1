/*
 * Runs busyDelay through a table of starts and query times around the 120 ms threshold, checking
 * the look and its due moment together.
 */
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"

#include <gtest/gtest.h>

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

TEST(BusyDelay, TheLookShowsFromTheDelayOnAndComesDueAtItsEnd) {
  const runtime::TimePoint start = runtime::FromUnixMs(1'700'000'000'000);
  struct Case {
    const char* name;
    runtime::TimePoint since;
    runtime::Duration after;  // `now` is start + after
    bool unknownShows;
    bool shown;
    std::optional<runtime::TimePoint> due;
  };
  const Case cases[] = {
      {"unknown start, hidden", {}, 1s, false, false, std::nullopt},
      {"unknown start, shown", {}, 1s, true, true, std::nullopt},
      {"just started", start, 0ns, false, false, start + 120ms},
      {"a nanosecond short", start, 120ms - 1ns, false, false, start + 120ms},
      {"exactly the delay", start, 120ms, false, true, std::nullopt},
      {"long past", start, 5s, true, true, std::nullopt},
      {"the clock went back", start, -1s, false, false, start + 120ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const busyDelay d{c.since};
    // Counted from `start` even in the rows whose own start is unknown, so only `since` differs
    // there. With the clock one second back the elapsed time is -1 s, below the delay: hidden, and
    // still due at start + 120 ms.
    const runtime::TimePoint now = start + c.after;
    EXPECT_EQ(d.shown(now, c.unknownShows), c.shown);
    EXPECT_EQ(d.dueAfter(now), c.due);
  }
}

}  // namespace
}  // namespace kivo::desktopui
