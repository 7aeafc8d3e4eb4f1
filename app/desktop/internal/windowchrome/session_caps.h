// What the desktop session allows a window's decoration: the display
// server, whether the system frame stays, who draws the caption buttons and
// whether corners can be rounded. Everything here is a pure function of the
// session facts handed in, so it runs anywhere and is tested without a
// display; the live probes that gather those facts sit with the GTK binding.
//
// Thread-safety: pure functions, any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::windowchrome {

// A session's decoration capabilities. A value: copied, never shared.
struct SessionCaps {
  std::string OS;
  // "wayland", "x11", "darwin", "windows" or "unknown".
  std::string DisplayKind;
  bool SystemFrame = false;
  // "system-native", "macos-traffic-lights", "windows-custom",
  // "compositor-ssd", "tiling-minimal" or "kivo-csd"; empty for any other OS.
  std::string DecorationMode;
  std::vector<std::string> Leading;
  std::vector<std::string> Trailing;
  // Logical pixels: 12 when RoundedCorners, else 0.
  float CornerRadius = 0;
  // The window draws its own one-pixel frame line over its root element.
  bool DrawFrame = false;
  bool TransparentSurface = false;
  bool RoundedCorners = false;

  bool operator==(const SessionCaps&) const = default;
};

// The corner radius of the program's rounded windows, logical pixels.
inline constexpr float kCornerRadius = 12;

// Lower-cased and trimmed; only "minimize", "maximize" and "close"; the
// first occurrence kept, order kept.
std::vector<std::string> FilterCaptionButtons(const std::vector<std::string>& names);

// The width a group of caption buttons takes in a toolbar: 42 per button,
// 2 between buttons and 12 of margin; 0 for no button.
float SideControlsWidth(const std::vector<std::string>& names);

// GTK's "gtk-decoration-layout" value ("icon:minimize,maximize,close") cut
// at the colon into the start and end halves, each split at commas. The
// names are not filtered.
struct ButtonLayout {
  std::vector<std::string> Start;
  std::vector<std::string> End;
};
ButtonLayout SplitDecorationLayout(std::string_view layout);

// The display kind from the process environment: GDK_BACKEND's entries in
// order (each only while its display variable is set), then
// WAYLAND_DISPLAY, DISPLAY, XDG_SESSION_TYPE; "unknown" otherwise. `getenv`
// answers a variable's value or "".
using EnvLookup = std::function<std::string(const std::string&)>;
std::string DetectLinuxDisplayFromEnv(const EnvLookup& getenv);

// The decision itself, from the facts of the session; no probing.
SessionCaps ResolveSessionCapsWithProbe(const std::string& os, const std::string& display_kind, bool system_frame,
                                        bool compositor_prefers_ssd, bool x11_composited, bool xshape_supported,
                                        const std::vector<std::string>& leading,
                                        const std::vector<std::string>& trailing);

// The capabilities as one kind of window sees them: floating windows (the
// frameless overlays and flyouts) always draw their frame line and keep
// rounded corners even where the compositor decorates ordinary windows.
// `session` is the answer for the system frame clear.
SessionCaps SurfaceCapsFor(SessionCaps session, bool floating);

// A window's corner radius: the toolkit's own answer when it has a positive
// finite one (`toolkit_radius`, 0 when it has none); else, with the system
// frame clear, the non-floating session radius when positive; else 12.
float WindowCornerRadiusFrom(float toolkit_radius, bool system_frame, const SessionCaps& not_floating);

}  // namespace kivo::windowchrome
