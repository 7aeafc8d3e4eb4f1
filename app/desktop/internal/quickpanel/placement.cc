/*
 * Turns a captured anchor into the top-left corner of a pop-up window, and asks Hyprland for the
 * pointer. ResolvePlacement picks the mode: a caret falls back to the cursor, and the cursor to
 * the centre. Physical anchors are first converted to DIP through the monitor they lie on and the
 * display with the same ID; logical ones skip that. The chosen corner then goes through Clamp,
 * which keeps it in the display's area. The Hyprland part is separate: it sends one request per
 * socket path and parses the text that comes back.
 */
#include "app/desktop/internal/quickpanel/placement.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal/textutil/utf8.h"

namespace kivo::quickpanel {
namespace {

constexpr int kMargin = 8;

// A work area without a positive width and height counts as unreported, and the full bounds stand
// in for it.
Rect AreaOf(const Display& d) {
  return d.WorkArea.Width > 0 && d.WorkArea.Height > 0 ? d.WorkArea : d.Bounds;
}

// The right and bottom edges are excluded, so a point on the border of two adjoining screens
// belongs to one of them: x = 1000 is on the screen that starts there, not on the one that ends
// there.
bool Contains(const Rect& r, int x, int y) { return x >= r.X && x < r.X + r.Width && y >= r.Y && y < r.Y + r.Height; }

// Whole dots per inch, so that the conversions stay in integers: a scale of 1.5 gives 144. The
// result is always positive and can be divided by; a scale that is not positive, or rounds to 0,
// counts as 96.
int64_t Dpi(const Display& d) {
  if (d.ScaleFactor <= 0) return 96;
  auto v = static_cast<int64_t>(std::round(d.ScaleFactor * 96));
  return v > 0 ? v : 96;
}

// C++ division truncates toward zero, which would fold the pixels on both sides of a monitor's
// origin into one DIP. This rounds down instead: -96 / 144 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The largest overlap wins; equal overlaps, such as none at all, go to the smallest squared gap,
// and a full tie to the earlier monitor. A point outside every monitor therefore still gets the
// nearest one. Null only for an empty list; the result points into `monitors` and must not outlive
// it.
const PhysicalMonitor* BestMonitor(int x, int y, int w, int h, const std::vector<PhysicalMonitor>& monitors) {
  // An empty rectangle would overlap nothing, so it is widened to one pixel.
  w = std::max(w, 1);
  h = std::max(h, 1);
  const PhysicalMonitor* best = nullptr;
  int64_t best_overlap = -1, best_gap = 0;
  for (const PhysicalMonitor& m : monitors) {
    const Rect& b = m.Bounds;
    int64_t ox = std::max<int64_t>(0, std::min<int64_t>(x + w, b.X + b.Width) - std::max(x, b.X));
    int64_t oy = std::max<int64_t>(0, std::min<int64_t>(y + h, b.Y + b.Height) - std::max(y, b.Y));
    int64_t overlap = ox * oy;
    int64_t dx = 0, dy = 0;
    if (b.X >= x + w) dx = b.X - (x + w);
    else if (x >= b.X + b.Width) dx = x - (b.X + b.Width);
    if (b.Y >= y + h) dy = b.Y - (y + h);
    else if (y >= b.Y + b.Height) dy = y - (b.Y + b.Height);
    int64_t gap = dx * dx + dy * dy;
    if (!best || overlap > best_overlap || (overlap == best_overlap && gap < best_gap)) {
      best = &m;
      best_overlap = overlap;
      best_gap = gap;
    }
  }
  return best;
}

const Display* DisplayOfMonitor(const PhysicalMonitor& m, const std::vector<Display>& displays) {
  for (const Display& d : displays) {
    if (d.ID == m.ID) return &d;
  }
  return nullptr;
}

// Each axis is handled alone. The margin shrinks when the window leaves no room for it: 1910 wide
// in 1920 gets (1920 - 1910) / 2 = 5 on both sides. A window larger than the area gets no margin
// and is pinned to the area's origin, so its top-left corner stays visible.
Placed Clamp(int x, int y, int w, int h, const Rect& area, int m) {
  auto margin = [&](int size, int extent) {
    if (size + 2 * m < extent) return m;
    int v = (extent - size) / 2;
    return v < 1 ? 0 : v;
  };
  auto axis = [&](int v, int size, int origin, int extent) {
    int mg = margin(size, extent);
    int largest = origin + extent - size - mg;
    if (largest < origin + mg) return origin;
    return std::min(std::max(v, origin + mg), largest);
  };
  return {axis(x, w, area.X, area.Width), axis(y, h, area.Y, area.Height)};
}

// Prefers the spot 8 right of and 10 below the pointer. An axis that would cross the far margin
// flips to the other side if the window fits there, or if that side has more room; Clamp then
// pulls in what still sticks out.
Placed AtCursor(int cx, int cy, int w, int h, const Rect& a) {
  int x = cx + 8;
  if (cx + w + 8 > a.X + a.Width - 8) {
    int alt = cx - w - 8;
    // The 16 is the gap of 8 plus the margin of 8; the vertical test uses 10 + 8 = 18. With the
    // pointer at 1500 in an area from 0 to 1920, the left has 1484 and the right 404, so a window
    // 1900 wide goes left, to -408, and Clamp moves it to 8.
    if (alt >= a.X + 8 || (cx - a.X - 16) > (a.X + a.Width - cx - 16)) x = alt;
  }
  int y = cy + 10;
  if (cy + h + 10 > a.Y + a.Height - 8) {
    int alt = cy - h - 10;
    if (alt >= a.Y + 8 || (cy - a.Y - 18) > (a.Y + a.Height - cy - 18)) y = alt;
  }
  return Clamp(x, y, w, h, a, kMargin);
}

// Aligns the left edge with the caret and leaves 6 between the two. Going above measures from the
// caret's top, not its bottom, so the line being typed stays uncovered. Sideways there is no flip;
// Clamp alone handles the right edge.
Placed AtCaret(const Rect& caret, int w, int h, const Rect& a) {
  int x = caret.X;
  int bottom = caret.Y + caret.Height;
  int y = bottom + 6;
  if (bottom + h + 6 > a.Y + a.Height - 8) {
    int alt = caret.Y - h - 6;
    // 14 is the gap of 6 plus the margin of 8.
    if (alt >= a.Y + 8 || (caret.Y - a.Y - 14) > (a.Y + a.Height - bottom - 14)) y = alt;
  }
  return Clamp(x, y, w, h, a, kMargin);
}

// A logical cursor is matched against the display bounds directly and needs no monitors. Outside
// every display the nearest one is returned with the point unmoved, so callers must clamp the
// result.
std::optional<DipPoint> CursorToDIP(const PlacementAnchor& an, const std::vector<Display>& displays) {
  if (!an.Logical) return PhysicalPointToDIP(an.Cursor.X, an.Cursor.Y, an.Monitors, displays);
  int x = an.Cursor.X, y = an.Cursor.Y;
  for (const Display& d : displays) {
    if (Contains(d.Bounds, x, y)) return DipPoint{x, y, d};
  }
  const Display* best = nullptr;
  int64_t best_d = 0;
  for (const Display& d : displays) {
    auto dist = [](int v, int lo, int size) -> int64_t {
      // The last pixel inside is lo + size - 1, so the first one outside is at distance 1.
      int hi = lo + size - 1;
      if (v < lo) return lo - v;
      if (v > hi) return v - hi;
      return 0;
    };
    int64_t dx = dist(x, d.Bounds.X, d.Bounds.Width), dy = dist(y, d.Bounds.Y, d.Bounds.Height);
    int64_t sq = dx * dx + dy * dy;
    if (!best || sq < best_d) {
      best = &d;
      best_d = sq;
    }
  }
  if (!best) return std::nullopt;
  return DipPoint{x, y, *best};
}

// Looks for the screen in order: the target window's, the cursor's, the primary, the first.
// `displays` must not be empty; ResolvePlacement checks that before any path leads here.
Placed Centre(int w, int h, const std::vector<Display>& displays, const PlacementAnchor& an) {
  const Display* chosen = nullptr;
  // These live outside the blocks below because `chosen` may point at the display stored inside
  // them.
  std::optional<DipRect> win;
  std::optional<DipPoint> cur;
  if (an.HasWindow && an.Window.Width > 0 && an.Window.Height > 0) {
    win = PhysicalRectToDIP(an.Window.X, an.Window.Y, an.Window.Width, an.Window.Height, an.Monitors, displays);
    if (win) chosen = &win->display;
  }
  if (!chosen && an.HasCursor) {
    cur = CursorToDIP(an, displays);
    if (cur) chosen = &cur->display;
  }
  if (!chosen) {
    for (const Display& d : displays) {
      if (d.Primary) {
        chosen = &d;
        break;
      }
    }
  }
  if (!chosen) chosen = &displays.front();
  Rect a = AreaOf(*chosen);
  return Clamp(a.X + (a.Width - w) / 2, a.Y + (a.Height - h) / 2, w, h, a, kMargin);
}

Placed CursorPlacement(int w, int h, const std::vector<Display>& displays, const PlacementAnchor& an) {
  if (an.HasCursor) {
    if (auto p = CursorToDIP(an, displays)) return AtCursor(p->x, p->y, w, h, AreaOf(p->display));
  }
  return Centre(w, h, displays, an);
}

}  // namespace

std::string NormalizePlacementMode(const std::string& mode) {
  if (mode == "cursor" || mode == "caret") return mode;
  return "center";
}

int PlaceBeside(int panelX, int panelWidth, int width, int gap, const Rect& area) {
  const int right = panelX + panelWidth + gap, left = panelX - gap - width;
  const int areaRight = area.X + area.Width;
  if (right + width <= areaRight) return right;
  if (left >= area.X) return left;
  // Neither side fits. For a panel 380 wide at 100 in an area 700 wide, with a gap of 8, the right
  // has 212 left and the left 92, so a flyout 400 wide starts from 488 and is clamped to 300.
  const int x = areaRight - right >= panelX - gap - area.X ? right : left;
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow; a flyout wider than the area starts at its left edge.
  return std::clamp(x, area.X, std::max(area.X, areaRight - width));
}

std::optional<Placed> ResolvePlacement(const std::string& mode, int width, int height,
                                       const std::vector<Display>& displays, const PlacementAnchor& anchor) {
  if (displays.empty() || width <= 0 || height <= 0) return std::nullopt;
  std::string m = NormalizePlacementMode(mode);
  if (m == "caret") {
    // Only the height is required: a caret may be reported with no width.
    if ((anchor.Kind == 1 || anchor.Kind == 2) && anchor.Rect.Height > 0) {
      std::optional<DipRect> caret;
      if (anchor.Logical) {
        // A logical caret outside every display is dropped and the cursor is used, while a
        // physical one is matched to the nearest monitor.
        for (const Display& d : displays) {
          if (Contains(d.Bounds, anchor.Rect.X, anchor.Rect.Y)) {
            caret = DipRect{anchor.Rect.X, anchor.Rect.Y, anchor.Rect.Width, anchor.Rect.Height, d};
            break;
          }
        }
      } else {
        caret = PhysicalRectToDIP(anchor.Rect.X, anchor.Rect.Y, anchor.Rect.Width, anchor.Rect.Height,
                                  anchor.Monitors, displays);
      }
      if (caret) {
        Placed p = AtCaret({caret->x, caret->y, caret->width, caret->height}, width, height, AreaOf(caret->display));
        return p;
      }
    }
    return CursorPlacement(width, height, displays, anchor);
  }
  if (m == "cursor") return CursorPlacement(width, height, displays, anchor);
  return Centre(width, height, displays, anchor);
}

std::optional<DipPoint> PhysicalPointToDIP(int x, int y, const std::vector<PhysicalMonitor>& monitors,
                                           const std::vector<Display>& displays) {
  if (monitors.empty() || displays.empty()) return std::nullopt;
  const PhysicalMonitor* m = BestMonitor(x, y, 1, 1, monitors);
  const Display* d = m ? DisplayOfMonitor(*m, displays) : nullptr;
  if (!d) return std::nullopt;
  // The offset is taken from the monitor's physical origin, scaled, and added to the display's DIP
  // origin, since the two origins can differ. At 144 dpi, x = 120 on a monitor at 100 whose
  // display is at 50 gives 20 * 96 / 144 = 13, so 63.
  int64_t dpi = Dpi(*d);
  return DipPoint{static_cast<int>(FloorDiv((int64_t{x} - m->Bounds.X) * 96, dpi) + d->Bounds.X),
                  static_cast<int>(FloorDiv((int64_t{y} - m->Bounds.Y) * 96, dpi) + d->Bounds.Y), *d};
}

std::optional<DipRect> PhysicalRectToDIP(int x, int y, int w, int h, const std::vector<PhysicalMonitor>& monitors,
                                         const std::vector<Display>& displays) {
  if (monitors.empty() || displays.empty()) return std::nullopt;
  const PhysicalMonitor* m = BestMonitor(x, y, w, h, monitors);
  const Display* d = m ? DisplayOfMonitor(*m, displays) : nullptr;
  if (!d) return std::nullopt;
  // The position rounds down as for a point, but the size rounds to the nearest DIP: adding half
  // the divisor before flooring turns 301 pixels at 144 dpi into 57936 / 288 = 201.
  int64_t dpi = Dpi(*d);
  return DipRect{static_cast<int>(FloorDiv((int64_t{x} - m->Bounds.X) * 96, dpi) + d->Bounds.X),
                 static_cast<int>(FloorDiv((int64_t{y} - m->Bounds.Y) * 96, dpi) + d->Bounds.Y),
                 static_cast<int>(FloorDiv(int64_t{w} * 192 + dpi, 2 * dpi)),
                 static_cast<int>(FloorDiv(int64_t{h} * 192 + dpi, 2 * dpi)), *d};
}

std::optional<Point> ParseHyprlandCursor(const std::string& reply) {
  std::string t(textutil::TrimSpace(reply));
  auto comma = t.find(',');
  if (comma == std::string::npos || t.find(',', comma + 1) != std::string::npos) return std::nullopt;
  auto num = [](std::string s) -> std::optional<int> {
    s = std::string(textutil::TrimSpace(s));
    // Eleven characters hold the longest int, "-2147483648", and are too few to overflow strtoll;
    // the range check below rejects the rest.
    if (s.empty() || s.size() > 11) return std::nullopt;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    }
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int>(v);
  };
  auto x = num(t.substr(0, comma)), y = num(t.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

namespace {

// One exchange with a socket path: connect within 150 ms, then 150 ms for
// the request and the reply (at most 128 bytes).
std::optional<std::string> AskHyprland(const std::string& path) {
  sockaddr_un addr{};
  // The path must be shorter than the field, so that the zeroed address keeps a terminating NUL
  // after the copy.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Waits for what remains until the deadline, so repeated waits share one budget. A hang-up
  // counts as ready, which lets the following call see the end of the stream.
  auto wait = [&](short ev, std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, ev, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1 && (p.revents & (ev | POLLHUP)) != 0;
  };
  auto connect_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
    if (!wait(POLLOUT, connect_until)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt has finished; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  static constexpr char kReq[] = "cursorpos";
  size_t sent = 0;
  while (sent < sizeof kReq - 1) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends the
    // process.
    ssize_t n = ::send(fd, kReq + sent, sizeof kReq - 1 - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait(POLLOUT, until)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  std::string reply;
  char buf[128];
  // The reply ends when the peer closes or at 128 bytes. If the deadline comes first, what has
  // arrived is discarded.
  while (reply.size() < 128) {
    ssize_t n = ::recv(fd, buf, 128 - reply.size(), 0);
    if (n > 0) reply.append(buf, static_cast<size_t>(n));
    else if (n == 0) break;
    else if (errno == EAGAIN) {
      if (!wait(POLLIN, until)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return reply;
}

}  // namespace

std::optional<Point> HyprlandCursorPosition() {
  const char* sig_env = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
  std::string sig(textutil::TrimSpace(sig_env ? sig_env : ""));
  if (sig.empty()) return std::nullopt;
  std::vector<std::string> paths;
  const char* rt_env = std::getenv("XDG_RUNTIME_DIR");
  std::string rt(textutil::TrimSpace(rt_env ? rt_env : ""));
  if (!rt.empty()) paths.push_back(rt + "/hypr/" + sig + "/.socket.sock");
  paths.push_back("/tmp/hypr/" + sig + "/.socket.sock");
  // A path that fails, or whose reply does not parse, only moves on to the next one.
  for (const std::string& p : paths) {
    if (auto r = AskHyprland(p)) {
      if (auto pos = ParseHyprlandCursor(*r)) return pos;
    }
  }
  return std::nullopt;
}

}  // namespace kivo::quickpanel
