#include "app/desktop/cmd/kivo-desktop/window_sizing.h"

#include <algorithm>

namespace kivo::desktop {
namespace {

long long Overlap(const IntRect& a, const IntRect& b) {
  long long w = std::min<long long>(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  long long h = std::min<long long>(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Clamps the outer edge `edge` so that `span` fits from it inside
// [lo, lo + len): the far limit first, then the near one, so a window too
// big for the area keeps its top-left edge on the area's.
int ClampEdge(int edge, int span, int lo, int len) {
  edge = std::min(edge, lo + len - span);
  return std::max(edge, lo);
}

}  // namespace

IntRect displayWorkAreaFor(const IntRect& r, std::span<const DisplayArea> displays) {
  if (displays.empty()) return {};
  if (r.Positive()) {
    const DisplayArea* best = nullptr;
    long long most = 0;
    for (const auto& d : displays) {
      long long o = Overlap(r, d.bounds);
      if (o > most) {
        most = o;
        best = &d;
      }
    }
    if (best != nullptr && best->work_area.Positive()) return best->work_area;
  }
  for (const auto& d : displays) {
    if (d.primary) return d.work_area;
  }
  return displays.front().work_area;
}

IntRect centeredContentBounds(const IntRect& outer, const IntRect& content, int width, int height,
                              const IntRect& work) {
  int left = content.x - outer.x;
  int top = content.y - outer.y;
  int right = (outer.x + outer.w) - (content.x + content.w);
  int bottom = (outer.y + outer.h) - (content.y + content.h);
  if (outer.w < 1 || outer.h < 1 || left < 0 || top < 0 || right < 0 || bottom < 0) left = top = right = bottom = 0;
  // Integer division truncates toward zero, as the halving must.
  int x = content.x + (content.w - width) / 2;
  int y = content.y + (content.h - height) / 2;
  if (work.Positive()) {
    x = ClampEdge(x - left, left + width + right, work.x, work.w) + left;
    y = ClampEdge(y - top, top + height + bottom, work.y, work.h) + top;
  }
  return {x, y, width, height};
}

void resizeContentCenteredWith(SizableWindow& w, int width, int height, const WorkAreaFn& work_area) {
  if (w.MaximisedOrFullScreen()) return;
  IntRect content = w.ContentBounds();
  if (content.w == width && content.h == height) return;
  if (!content.Positive()) {
    w.SetContentSize(width, height);
    return;
  }
  IntRect outer = w.Bounds();
  IntRect work = work_area ? work_area(outer) : IntRect{};
  w.SetContentBounds(centeredContentBounds(outer, content, width, height, work));
}

}  // namespace kivo::desktop
