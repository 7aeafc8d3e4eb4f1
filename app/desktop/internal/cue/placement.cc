/*
 * Integer window geometry kept apart from GTK calls: one function picks the window's corner from
 * two candidate areas, the other scans the capsule row by row into rectangles.
 */
#include "app/desktop/internal/cue/placement.h"

#include <algorithm>
#include <cmath>

namespace kivo::cue {

Point BottomCentre(const Area& work_area, const Area& bounds, int width) {
  Area a = work_area;
  if (a.width < 1 || a.height < 1) a = bounds;
  if (a.width < 1 || a.height < 1) return {};
  // Integer division truncates toward zero, as the placement asks.
  const int x = a.x + (a.width - width) / 2;
  const int y = std::max(a.y + a.height - 106, a.y + 8);
  return {x, y};
}

std::vector<uigtk::InputRect> pillInputRegion(float x, float y, float w, float h) {
  std::vector<uigtk::InputRect> rects;
  rects.reserve(44);
  const double r = std::min(w, h) / 2.0;
  const int first = static_cast<int>(std::ceil(y)), end = static_cast<int>(std::floor(y + h));
  for (int i = first; i < end; ++i) {
    const double d = std::min(i + 0.5 - y, (y + h) - i - 0.5);
    // A row whose centre lies d from the nearer edge is narrowed by the end circle of radius r.
    // For x 32, h 44 and a wider w, r is 22; the first row has d 0.5, so inset is about 17.34 and
    // left is 50.
    const double inset = r > d ? r - std::sqrt(r * r - (r - d) * (r - d)) : 0.0;
    const int left = static_cast<int>(std::ceil(x + inset));
    const int right = static_cast<int>(std::floor(x + w - inset));
    if (right - left <= 0) continue;
    if (!rects.empty()) {
      auto& last = rects.back();
      if (last.x == left && last.width == right - left && last.y + last.height == i) {
        ++last.height;
        continue;
      }
    }
    rects.push_back({left, i, right - left, 1});
  }
  return rects;
}

}  // namespace kivo::cue
