#include "app/desktop/internal/windowchrome/window_options.h"

#include "app/desktop/internal/windowchrome/session_caps.h"

namespace kivo::windowchrome {

WindowOptions ConfigureWith(WindowOptions o, const std::string& os, bool system_frame, const std::string& display_kind,
                            bool x11_composited) {
  o.TitleBarStyle = "hidden";
  o.HideWindowButtons = (os == "windows" || os == "linux") && !system_frame;
  if (system_frame) {
    o.TitleBarStyle = "default";
  } else if (os == "darwin") {
    o.HasTrafficLightPosition = true;
    o.TrafficLightX = 14;
    o.TrafficLightY = 18;
  } else if (os == "linux" && display_kind == "x11" && x11_composited) {
    o.Transparent = true;
  }
  return o;
}

WindowOptions FramelessOptions(WindowOptions o, const std::string& display_kind, bool x11_composited) {
  o.Frameless = true;
  return ConfigureWith(std::move(o), "linux", false, display_kind, x11_composited);
}

WindowOptions FlyoutOptions(WindowOptions o) {
  o.CornerRadius = kCornerRadius;
  return o;
}

}  // namespace kivo::windowchrome
