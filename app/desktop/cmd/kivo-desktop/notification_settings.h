// The notification settings page's three operations, installed by the
// gui session in that page's state with a new generation each time: read
// whether the desktop can show notifications, open the system's settings
// (Linux has none to open), and send the test notification through the
// resident helper (which shows it and routes its click).
//
// Thread-safety: the hooks run on the page's background worker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/desktop/internal/notifications/notifications.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

struct NotificationReading {
  std::string status;  // "supported", "unsupported", or "unknown" with the error
  std::optional<Error> error;
};

struct NotificationSettingsHooks {
  uint64_t generation = 0;
  std::function<NotificationReading(const runtime::Context&)> read;
  std::function<Status(const runtime::Context&)> open;
  std::function<Status(const runtime::Context&)> send_test;
};

// `supported` reports whether the desktop shows notifications (the gui's
// notification service); `profile` names the helper to ask.
NotificationSettingsHooks BindDesktopNotifications(const std::string& profile, std::function<bool()> supported,
                                                   uint64_t previous_generation);

}  // namespace kivo::desktop
