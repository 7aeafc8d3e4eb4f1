#include "app/desktop/internal/windowchrome/session_caps.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kivo::windowchrome {
namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> FilterCaptionButtons(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    std::string name = Lower(Trim(raw));
    if (name != "close" && name != "maximize" && name != "minimize") continue;
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

float SideControlsWidth(const std::vector<std::string>& names) {
  size_t n = FilterCaptionButtons(names).size();
  if (n == 0) return 0;
  return 42.0f * static_cast<float>(n) + 2.0f * static_cast<float>(n - 1) + 12.0f;
}

ButtonLayout SplitDecorationLayout(std::string_view layout) {
  ButtonLayout out;
  size_t colon = layout.find(':');
  out.Start = SplitComma(layout.substr(0, colon));
  if (colon != std::string_view::npos) out.End = SplitComma(layout.substr(colon + 1));
  return out;
}

std::string DetectLinuxDisplayFromEnv(const EnvLookup& getenv) {
  std::string backend = Trim(getenv("GDK_BACKEND"));
  if (!backend.empty()) {
    for (const std::string& raw : SplitComma(backend)) {
      std::string entry = Lower(Trim(raw));
      if (entry == "x11" && !getenv("DISPLAY").empty()) return "x11";
      if (entry == "wayland" && !getenv("WAYLAND_DISPLAY").empty()) return "wayland";
    }
  }
  if (!getenv("WAYLAND_DISPLAY").empty()) return "wayland";
  if (!getenv("DISPLAY").empty()) return "x11";
  std::string session = Lower(getenv("XDG_SESSION_TYPE"));
  if (session == "wayland") return "wayland";
  if (session == "x11") return "x11";
  return "unknown";
}

SessionCaps ResolveSessionCapsWithProbe(const std::string& os, const std::string& display_kind, bool system_frame,
                                        bool compositor_prefers_ssd, bool x11_composited, bool xshape_supported,
                                        const std::vector<std::string>& leading,
                                        const std::vector<std::string>& trailing) {
  SessionCaps caps;
  caps.OS = os;
  caps.DisplayKind = display_kind;
  caps.SystemFrame = system_frame;
  if (os == "linux") {
    if (system_frame) {
      caps.DecorationMode = "system-native";
      return caps;
    }
    std::vector<std::string> lead = FilterCaptionButtons(leading);
    std::vector<std::string> trail = FilterCaptionButtons(trailing);
    if (!lead.empty() || !trail.empty()) {
      caps.DecorationMode = "kivo-csd";
      caps.Leading = std::move(lead);
      caps.Trailing = std::move(trail);
    } else if (compositor_prefers_ssd && display_kind == "wayland") {
      caps.DecorationMode = "compositor-ssd";
      // The compositor frames the window: the surface may be transparent
      // but the corners are its business.
      caps.TransparentSurface = true;
      return caps;
    } else {
      caps.DecorationMode = "tiling-minimal";
    }
    if (display_kind == "wayland") {
      caps.TransparentSurface = true;
      caps.RoundedCorners = true;
    } else if (display_kind == "x11") {
      caps.TransparentSurface = x11_composited;
      // Without compositing an X11 shape still cuts the corners.
      caps.RoundedCorners = xshape_supported || x11_composited;
      caps.DrawFrame = true;
    }
    if (caps.RoundedCorners) caps.CornerRadius = kCornerRadius;
    return caps;
  }
  if (os == "darwin") {
    caps.DecorationMode = system_frame ? "system-native" : "macos-traffic-lights";
  } else if (os == "windows") {
    caps.DecorationMode = system_frame ? "system-native" : "windows-custom";
    if (!system_frame) caps.Trailing = {"minimize", "maximize", "close"};
  }
  return caps;
}

SessionCaps SurfaceCapsFor(SessionCaps session, bool floating) {
  if (!floating) return session;
  session.DrawFrame = true;
  if (session.DecorationMode == "compositor-ssd") {
    session.RoundedCorners = true;
    session.CornerRadius = kCornerRadius;
  }
  return session;
}

float WindowCornerRadiusFrom(float toolkit_radius, bool system_frame, const SessionCaps& not_floating) {
  if (toolkit_radius > 0 && std::isfinite(toolkit_radius)) return toolkit_radius;
  if (!system_frame && not_floating.CornerRadius > 0) return not_floating.CornerRadius;
  return kCornerRadius;
}

}  // namespace kivo::windowchrome
