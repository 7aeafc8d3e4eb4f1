/*
 * Picks the platform for the desktop session from environment variables and reads a process's
 * start time out of its stat file. Neither function reports an error: the choice ends at the
 * unsupported platform when X11 yields none, and an unreadable start time is 0.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/desktop/internal/quickpanel/platform.h"
#include "app/desktop/internal/quickpanel/wayland_platform.h"
#include "app/desktop/internal/quickpanel/x11_platform.h"

namespace kivo::quickpanel {
namespace {

// Lowercases `a` only, so `b` must already be lowercase: "Wayland" matches "wayland", not the
// other way round.
bool EqualFoldAscii(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    if (x != *b) return false;
  }
  return *a == *b;
}

}  // namespace

std::unique_ptr<Platform> NewNative() {
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if ((wl && *wl) || (session && EqualFoldAscii(session, "wayland"))) {
    return NewWaylandPlatform();
  }
  const char* display = std::getenv("DISPLAY");
  if (auto p = NewX11Platform(display ? display : "")) return p;
  return std::make_unique<UnsupportedPlatform>();
}

uint64_t ProcessStartTime(int pid, const std::string& proc) {
  if (pid <= 0) return 0;
  std::ifstream in(proc + "/" + std::to_string(pid) + "/stat");
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string line = ss.str();
  // The command name may hold spaces and parentheses: the fields start
  // after the last ")".
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // The first token after the name is field 3, so the 20th is field 22.
  for (int i = 1; i <= 20; ++i) {
    if (!(rest >> field)) return 0;
  }
  // Twenty digits can still exceed 64 bits; strtoull then sets errno, which is why it is cleared
  // first.
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 20) return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(field.c_str(), &end, 10);
  if (errno != 0) return 0;
  return v;
}

}  // namespace kivo::quickpanel
