// The toolkit options a window is created with, by platform decoration
// style. The caller's record is copied, never changed.
//
// Thread-safety: pure functions, any thread.
#pragma once

#include <string>

namespace kivo::windowchrome {

struct WindowOptions {
  std::string TitleBarStyle = "default";  // "hidden" or "default"
  bool HideWindowButtons = false;
  bool HasTrafficLightPosition = false;
  int TrafficLightX = 0, TrafficLightY = 0;
  bool Transparent = false;
  bool Frameless = false;
  float CornerRadius = 0;  // flyouts only
  bool operator==(const WindowOptions&) const = default;
};

// The decoration options for `os` ("linux" in this program). On Linux the
// window is transparent only on a composited X11 screen; on Wayland the
// option is left as it was. `display_kind` and `x11_composited` are the
// session's answers.
WindowOptions ConfigureWith(WindowOptions options, const std::string& os, bool system_frame,
                            const std::string& display_kind, bool x11_composited);

// A frameless overlay's options: frameless, then configured with the
// system frame clear.
WindowOptions FramelessOptions(WindowOptions options, const std::string& display_kind, bool x11_composited);

// A flyout's options: corner radius 12; nothing else configured.
WindowOptions FlyoutOptions(WindowOptions options);

}  // namespace kivo::windowchrome
