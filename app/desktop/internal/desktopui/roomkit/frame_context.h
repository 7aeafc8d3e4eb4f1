// frameContext: what the main window frame hands a workspace's views for
// one call, instead of the whole window: the interface language, the
// window's toasts and the clock the window's mirror runs on.
//
// The frame resolves the language from its live configuration each time it
// builds one, so a changed setting shows on the next frame as before. The
// record borrows what it points at; the frame builds it for a call into a
// workspace and drops it when the call returns.
//
// Thread-safety: the window's UI thread (the toast store is the window's).
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/revorir/toast.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

// The error toast of a copy to the clipboard that failed, in every room
// that copies.
inline constexpr std::string_view kCopyFailed = "复制失败";

struct frameContext {
  // A catalogue language; "zh-CN", the source texts, is what a window
  // with neither a configured nor a preferred language shows.
  std::string language = "zh-CN";
  revorir::ToastStore* toasts = nullptr;
  const runtime::Clock* clock = nullptr;  // none: the system clock

  // Allocates nothing for a text seen before (the catalogue keeps it).
  const std::string& tr(std::string_view text) const;
  runtime::TimePoint now() const;
};

}  // namespace kivo::desktopui
