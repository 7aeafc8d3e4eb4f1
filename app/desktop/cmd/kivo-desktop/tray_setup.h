// The helper's tray as it runs: the tray controller over the helper's own
// bus tray (StatusNotifierItem with IconPixmap), the KDE theme poll on a
// thread of its own, and the glyph colour detected in background tasks.
//
// Thread-safety: made, used and ended on the helper's UI thread (the
// thread running the default GLib main context).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/cmd/kivo-desktop/tray_menu.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

class HelperTray {
 public:
  // Without a display, or where no tray can be made, the controller is
  // there but not live.
  static std::unique_ptr<HelperTray> Start(const runtime::Context& ctx, const localconfig::Desktop& desktop,
                                           bool has_display, std::vector<std::string> preferred,
                                           TrayActions actions);
  ~HelperTray();  // Quit()
  HelperTray(const HelperTray&) = delete;
  HelperTray& operator=(const HelperTray&) = delete;

  TrayController& controller() { return *controller_; }
  // The colour mode changed: the glyph's colour may have too.
  void ThemeChanged();
  // The application's quit: the theme watch ends and the tray leaves the bus.
  void Quit();

 private:
  HelperTray() = default;
  std::shared_ptr<TrayController> controller_;
  std::vector<std::function<void()>> theme_listeners_, quit_listeners_;
  std::thread theme_watch_;
};

}  // namespace kivo::desktop
