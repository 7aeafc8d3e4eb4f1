#include "app/desktop/internal/ui/placement.h"

#include <algorithm>

namespace kivo::ui {
namespace {

Side Opposite(Side s) {
  switch (s) {
    case Side::Bottom: return Side::Top;
    case Side::Top: return Side::Bottom;
    case Side::Right: return Side::Left;
    case Side::Left: return Side::Right;
  }
  return Side::Bottom;
}

// Room for the popup on one side of the anchor (main axis).
float Room(Side s, const Rect& a, float ww, float wh, const Placement& p) {
  switch (s) {
    case Side::Bottom: return wh - p.margin - (a.bottom() + p.offset);
    case Side::Top: return a.y - p.offset - p.margin;
    case Side::Right: return ww - p.margin - (a.right() + p.offset);
    case Side::Left: return a.x - p.offset - p.margin;
  }
  return 0;
}

// Start of a span of `size` aligned to [a0, a0 + alen], kept inside
// [margin, limit - margin] where it fits.
float Cross(float a0, float alen, float size, float limit, const Placement& p) {
  float v = a0;
  if (p.align == Align::Center) v = a0 + (alen - size) / 2;
  if (p.align == Align::End) v = a0 + alen - size;
  v = std::min(v, limit - p.margin - size);
  return std::max(v, p.margin);
}

}  // namespace

Placed PlacePopup(const Rect& a, float w, float h, float ww, float wh, const Placement& p) {
  bool vertical = p.side == Side::Bottom || p.side == Side::Top;
  float need = vertical ? h : w;
  Side side = p.side;
  float here = Room(side, a, ww, wh, p);
  float there = Room(Opposite(side), a, ww, wh, p);
  if (here < need && (there >= need || there > here)) side = Opposite(side);

  Placed out;
  out.side = side;
  out.rect.w = w;
  out.rect.h = h;
  switch (side) {
    case Side::Bottom: out.rect.y = a.bottom() + p.offset; break;
    case Side::Top: out.rect.y = a.y - p.offset - h; break;
    case Side::Right: out.rect.x = a.right() + p.offset; break;
    case Side::Left: out.rect.x = a.x - p.offset - w; break;
  }
  if (vertical) {
    out.rect.x = Cross(a.x, a.w, w, ww, p);
    // Neither side fits: keep the popup inside the window, over the anchor.
    out.rect.y = std::max(p.margin, std::min(out.rect.y, wh - p.margin - h));
  } else {
    out.rect.y = Cross(a.y, a.h, h, wh, p);
    out.rect.x = std::max(p.margin, std::min(out.rect.x, ww - p.margin - w));
  }
  return out;
}

}  // namespace kivo::ui
