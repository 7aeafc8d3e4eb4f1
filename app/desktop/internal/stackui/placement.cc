/*
 * Turns a pointer or a paste target into a window position: pick a display, take its usable area,
 * compute the wished spot, then clamp it into that area. Both entry points turn away an empty size
 * or display list first, since the display lookup ends in displays.front(). A result with ok false
 * means no position was found.
 */
#include "app/desktop/internal/stackui/placement.h"

#include <algorithm>

namespace kivo::stackui {
namespace {

using quickpanel::Display;
using quickpanel::Rect;

constexpr int kMargin = 10;

// Hit tests prefer the full bounds, so a pointer over a strip outside the work area still finds
// its display; areaOf prefers the work area, which keeps the window off that strip.
Rect hitRect(const Display& d) {
  return d.Bounds.Width > 0 && d.Bounds.Height > 0 ? d.Bounds : d.WorkArea;
}

bool contains(const Rect& r, int x, int y) {
  return r.X <= x && x < r.X + r.Width && r.Y <= y && y < r.Y + r.Height;
}

const Display& primaryOrFirst(const std::vector<Display>& displays) {
  for (const Display& d : displays) {
    if (d.Primary) return d;
  }
  return displays.front();
}

const Display& displayAt(const std::vector<Display>& displays, int x, int y) {
  for (const Display& d : displays) {
    if (contains(hitRect(d), x, y)) return d;
  }
  return primaryOrFirst(displays);
}

std::optional<Rect> areaOf(const Display& d) {
  Rect a = d.WorkArea.Width >= 1 && d.WorkArea.Height >= 1 ? d.WorkArea : d.Bounds;
  if (a.Width <= 0 || a.Height <= 0) return std::nullopt;
  return a;
}

Position clamp(int x, int y, int width, int height, const Rect& a) {
  const int l = a.X, t = a.Y, r = a.X + a.Width, b = a.Y + a.Height;
  // The inner max keeps the upper limit from dropping below the margin: width 604 in a 500 wide
  // area gives max(10, -114) = 10.
  x = x < l + kMargin ? l + kMargin : std::min(x, std::max(l + kMargin, r - width - kMargin));
  y = y < t + kMargin ? t + kMargin : std::min(y, std::max(t + kMargin, b - height - kMargin));
  return {x, y, true};
}

}  // namespace

Position ResolveCursorStackPosition(int pointer_x, int pointer_y, int width, int height,
                                    const std::vector<Display>& displays) {
  if (width <= 0 || height <= 0 || displays.empty()) return {};
  auto area = areaOf(displayAt(displays, pointer_x, pointer_y));
  if (!area) return {};
  const int r = area->X + area->Width, b = area->Y + area->Height;
  int x = pointer_x + 14, y = pointer_y + 16;
  // 24 is the 14 pixel offset plus the margin of 10, and 26 below is 16 plus 10. With right edge
  // 1920 and width 306, pointer 1590 still fits; 1591 flips to 1591 - 306 - 14 = 1271.
  if (pointer_x + width + 24 > r) x = pointer_x - width - 14;
  if (pointer_y + height + 26 > b) y = pointer_y - height - 16;
  return clamp(x, y, width, height, *area);
}

Position ResolveControlBarPosition(int width, int height, const std::optional<Rect>& target, int64_t preferred_id,
                                   const std::vector<Display>& displays) {
  if (width <= 0 || height <= 0 || displays.empty()) return {};
  const Display* d = nullptr;
  if (target && target->Width >= 1 && target->Height >= 1) {
    d = &displayAt(displays, target->X + target->Width / 2, target->Y + target->Height / 2);
  } else {
    if (preferred_id != 0) {
      for (const Display& c : displays) {
        if (c.ID == preferred_id) {
          d = &c;
          break;
        }
      }
    }
    if (!d) d = &primaryOrFirst(displays);
  }
  auto area = areaOf(*d);
  if (!area) return {};
  const int x = area->X + (area->Width - width) / 2;
  const int y = area->Y + area->Height - height - 44;
  return clamp(x, y, width, height, *area);
}

}  // namespace kivo::stackui
