// busyDelay: when an operation in flight starts to look busy. A spinner,
// a busy pill or a skeleton appears only once its operation has run for
// 120 ms, so an operation that ends sooner never flashes one. The moment
// the look comes due is a frame the window must draw although nothing
// else changes then, so the window's wake and the views' redraw requests
// take that moment from here too.
//
// A value holding the operation's start; a pure function of it and the
// time asked about.
//
// Thread-safety: a plain value; no shared state.
#pragma once

#include <chrono>
#include <optional>

#include "internal/runtime/clock.h"

namespace kivo::desktopui {

struct busyDelay {
  static constexpr runtime::Duration kDelay = std::chrono::milliseconds(120);

  runtime::TimePoint since{};  // the operation's start; zero when not known

  // Whether the busy look shows at `now`: the operation has run for
  // kDelay or longer. A start that is not known shows it when
  // `unknownShows` (the operation surely runs, perhaps for long) and
  // hides it otherwise.
  bool shown(runtime::TimePoint now, bool unknownShows = false) const {
    if (since == runtime::TimePoint{}) return unknownShows;
    return now - since >= kDelay;
  }

  // The moment the look comes due, while that is still after `now`; none
  // once it shows, and none for a start that is not known.
  std::optional<runtime::TimePoint> dueAfter(runtime::TimePoint now) const {
    if (since == runtime::TimePoint{}) return std::nullopt;
    const runtime::TimePoint at = since + kDelay;
    if (at > now) return at;
    return std::nullopt;
  }
};

}  // namespace kivo::desktopui
