#include "app/desktop/internal/ui/shape_masks.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <unordered_map>

#include "app/desktop/internal/ui/painter.h"
#include "internal/base/mutex.h"

namespace kivo::ui {
namespace {

// The kept masks of one cache (see shape_masks.h), keyed by the box in
// device pixels: x and y within the mask's first two pixels, so boxes at
// the same fraction of a pixel share one; `width` 0 for the fill.
struct Shape {
  float x, y, w, h, tl, tr, br, bl, width;
  auto operator<=>(const Shape&) const = default;
};
struct ShapeStore {
  std::map<Shape, cairo_surface_t*> masks;
  size_t bytes = 0;
  void Clear() {
    for (auto& [k, s] : masks) cairo_surface_destroy(s);
    masks.clear();
    bytes = 0;
  }
};
// Beside the caches rather than in them: a cache is one window's, and a
// window paints on its own thread, so one lock for all is never contended.
base::Mutex shapes_mu;
std::unordered_map<const PaintCache*, ShapeStore>& ShapeStores() REQUIRES(shapes_mu) {
  static auto* stores = new std::unordered_map<const PaintCache*, ShapeStore>();
  return *stores;
}

// The mask of `shape` kept for `cache`, traced now if it is not yet;
// nullptr for a box too large to keep.
cairo_surface_t* ShapeMask(const PaintCache* cache, const Shape& shape) {
  // A window's rounded boxes are a few hundred of a few sizes; the whole
  // set is dropped once it outgrows this, as a resize or a long list of
  // differently sized cards would make it. A box larger than a quarter of
  // that is drawn directly.
  constexpr size_t kBudget = 1 << 20, kLargest = 256 << 10;
  const int pw = static_cast<int>(std::ceil(shape.x + shape.w)) + 1;
  const int ph = static_cast<int>(std::ceil(shape.y + shape.h)) + 1;
  const size_t bytes = static_cast<size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_A8, pw)) * ph;
  if (bytes > kLargest) return nullptr;
  base::MutexLock l(shapes_mu);
  ShapeStore& store = ShapeStores()[cache];
  if (auto it = store.masks.find(shape); it != store.masks.end()) return it->second;
  if (store.bytes + bytes > kBudget) store.Clear();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, pw, ph);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  const Rect box{shape.x, shape.y, shape.w, shape.h};
  const Corners corners{shape.tl, shape.tr, shape.br, shape.bl};
  if (shape.width > 0) {
    PathInside(cr, box, corners, shape.width);
    cairo_set_line_width(cr, shape.width);
    cairo_stroke(cr);
  } else {
    PathRoundedBox(cr, box, corners);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  store.bytes += bytes;
  return store.masks.emplace(shape, s).first->second;
}

}  // namespace

void DropShapeMasks(const PaintCache* cache) {
  base::MutexLock l(shapes_mu);
  auto& stores = ShapeStores();
  if (auto it = stores.find(cache); it != stores.end()) {
    it->second.Clear();
    stores.erase(it);
  }
}

// The rounded path of the box as the current path of `cr`.
void PathRoundedBox(cairo_t* cr, const Rect& r, const Corners& c) {
  cairo_new_path(cr);
  if (!c.Any()) {
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    return;
  }
  float lim = std::min(r.w, r.h) / 2;
  float tl = std::min(c.tl, lim), tr = std::min(c.tr, lim), br = std::min(c.br, lim), bl = std::min(c.bl, lim);
  constexpr double kPi = 3.14159265358979323846;
  cairo_move_to(cr, r.x + tl, r.y);
  cairo_arc(cr, r.right() - tr, r.y + tr, tr, -kPi / 2, 0);
  cairo_arc(cr, r.right() - br, r.bottom() - br, br, 0, kPi / 2);
  cairo_arc(cr, r.x + bl, r.bottom() - bl, bl, kPi / 2, kPi);
  cairo_arc(cr, r.x + tl, r.y + tl, tl, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// Composites the kept coverage of the box filled (`width` 0) or its border
// stroked in `color`; false when the transform is not a plain scale or the
// box is too large to keep.
bool DrawShapeMask(cairo_t* cr, const PaintCache& cache, const Rect& r, const Corners& c, float width, Color color) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.xx != m.yy) return false;
  const double k = m.xx, dx = r.x * k + m.x0, dy = r.y * k + m.y0;
  const double ox = std::floor(dx) - 1, oy = std::floor(dy) - 1;
  const auto f = [k](float v) { return static_cast<float>(v * k); };
  cairo_surface_t* mask = ShapeMask(&cache, Shape{static_cast<float>(dx - ox), static_cast<float>(dy - oy), f(r.w),
                                                  f(r.h), f(c.tl), f(c.tr), f(c.br), f(c.bl), f(width)});
  if (mask == nullptr) return false;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_rgba(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0);
  cairo_mask_surface(cr, mask, ox, oy);
  cairo_restore(cr);
  return true;
}

size_t ShapeMasks(const PaintCache& cache) {
  base::MutexLock l(shapes_mu);
  auto& stores = ShapeStores();
  auto it = stores.find(&cache);
  return it == stores.end() ? 0 : it->second.masks.size();
}

void PathInside(cairo_t* cr, const Rect& r, const Corners& c, float width) {
  const float h = width / 2;
  PathRoundedBox(
      cr, Rect{r.x + h, r.y + h, r.w - width, r.h - width},
      Corners{std::max(0.f, c.tl - h), std::max(0.f, c.tr - h), std::max(0.f, c.br - h), std::max(0.f, c.bl - h)});
}

}  // namespace kivo::ui
