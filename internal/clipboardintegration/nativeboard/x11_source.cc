#include "internal/clipboardintegration/nativeboard/x11_source.h"

#include <strings.h>

#include <cstdlib>
#include <string>

namespace kivo::nativeboard {

std::optional<sourceapp::Application> SourceFromWMClass(std::span<const uint8_t> wm_class) {
  std::string v(wm_class.begin(), wm_class.end());
  while (!v.empty() && v.back() == '\0') v.pop_back();
  const size_t zero = v.rfind('\0');
  const std::string cls = zero == std::string::npos ? v : v.substr(zero + 1);
  sourceapp::Application app;
  app.platform = std::string(sourceapp::kPlatformLinux);
  app.identifier = cls;
  app.name = cls;
  app.attribution = std::string(sourceapp::kAttributionClipboardOwner);
  if (!sourceapp::Validate(app)) return std::nullopt;
  return app;
}

bool IsWaylandSession() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (w != nullptr && w[0] != '\0') return true;
  const char* t = std::getenv("XDG_SESSION_TYPE");
  return t != nullptr && ::strcasecmp(t, "wayland") == 0;
}

}  // namespace kivo::nativeboard
