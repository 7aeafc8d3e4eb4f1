// perfView: what the performance page's views are handed by the frame for
// one call: the frame's context (language, clock), the page's own state
// and its feed into the window's service worker. The record borrows all
// three; the frame makes one per call into the page.
//
// It converts to the frame context, so a function that only translates
// takes a `const frameContext&` and is called with either.
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/roomkit/room_feed.h"

namespace kivo::desktopui {

struct perfView {
  const frameContext& frame;
  auditPerfState& perf;
  const roomFeed<auditPerfState>& feed;

  const std::string& tr(std::string_view text) const { return frame.tr(text); }
  runtime::TimePoint now() const { return frame.now(); }
  operator const frameContext&() const { return frame; }  // NOLINT(google-explicit-constructor)
};

}  // namespace kivo::desktopui
