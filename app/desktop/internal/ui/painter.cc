#include "app/desktop/internal/ui/painter.h"

#include <cairo.h>
#include <dlfcn.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/reduced_copy.h"
#include "app/desktop/internal/ui/resampled.h"
#include "app/desktop/internal/ui/shape_masks.h"
#include "app/desktop/internal/ui/text.h"
#include "internal/base/mutex.h"

namespace kivo::ui {
namespace {

void SetColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// The nine slices of a shadow template stretched over the device-pixel box
// (x0, y0)-(x1, y1) of `cr`, in `color` (the whole template scaled into a
// box too small for them).
void DrawShadowSlices(cairo_t* cr, const PaintCache::ShadowSlices& t, double x0, double y0, double x1, double y1,
                      Color color) {
  const int k = t.corner;
  SetColor(cr, color);
  if (x1 - x0 < 2 * k + 1 || y1 - y0 < 2 * k + 1) {
    // Too small for the slices: the template scaled to fit.
    cairo_save(cr);
    cairo_translate(cr, x0, y0);
    cairo_scale(cr, (x1 - x0) / (2 * k + 1), (y1 - y0) / (2 * k + 1));
    cairo_mask_surface(cr, t.surface, 0, 0);
    cairo_restore(cr);
    return;
  }
  auto slice = [&](double sx, double sy, double sw, double sh, double dx, double dy, double dw, double dh) {
    cairo_save(cr);
    cairo_rectangle(cr, dx, dy, dw, dh);
    cairo_clip(cr);
    cairo_translate(cr, dx, dy);
    cairo_scale(cr, dw / sw, dh / sh);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(t.surface);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    cairo_matrix_t mm;
    cairo_matrix_init_translate(&mm, sx, sy);
    cairo_pattern_set_matrix(p, &mm);
    cairo_mask(cr, p);
    cairo_pattern_destroy(p);
    cairo_restore(cr);
  };
  const double mw = x1 - x0 - 2 * k, mh = y1 - y0 - 2 * k;
  slice(0, 0, k, k, x0, y0, k, k);
  slice(k + 1, 0, k, k, x1 - k, y0, k, k);
  slice(0, k + 1, k, k, x0, y1 - k, k, k);
  slice(k + 1, k + 1, k, k, x1 - k, y1 - k, k, k);
  slice(k, 0, 1, k, x0 + k, y0, mw, k);
  slice(k, k + 1, 1, k, x0 + k, y1 - k, mw, k);
  slice(0, k, k, 1, x0, y0 + k, k, mh);
  slice(k + 1, k, k, 1, x1 - k, y0 + k, k, mh);
  // The middle is one value of the template throughout: a plain fill of
  // the colour at that strength, which Cairo draws on its solid path, where
  // stretching the template's middle pixel over the whole box goes through
  // its general scaled-image path.
  const uint8_t middle = cairo_image_surface_get_data(t.surface)[k * cairo_image_surface_get_stride(t.surface) + k];
  if (middle > 0) {
    Color c = color;
    c.a = static_cast<uint8_t>((c.a * middle + 127) / 255);
    cairo_rectangle(cr, x0 + k, y0 + k, mw, mh);
    SetColor(cr, c);
    cairo_fill(cr);
  }
}

// Whole shadow masks of the sizes painted again and again (a pill, a card,
// a dialog that stays the same size from frame to frame): one unscaled
// mask draws on Cairo's fast path, where the stretched slices go through
// its scaled-image path each frame. A size is kept from its second use
// only, so a box that grows over an animation costs nothing extra; the
// masks depend on their key alone, so one cache serves every window of the
// thread, within a budget of bytes.
class WholeShadowMasks {
 public:
  ~WholeShadowMasks() {
    for (auto& e : entries_) cairo_surface_destroy(e.mask);
  }
  cairo_surface_t* Get(const PaintCache::ShadowSlices& t, float radius, float blur, double scale, int w, int h) {
    if (static_cast<int64_t>(w) * h > kLargestMask) return nullptr;
    const Key key{radius, blur, scale, w, h};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      if (!it->mask) {
        it->mask = build(t, w, h);
        bytes_ += static_cast<int64_t>(cairo_image_surface_get_stride(it->mask)) * h;
      }
      // Most recently used first.
      std::rotate(entries_.begin(), it, it + 1);
      cairo_surface_t* mask = entries_.front().mask;
      trim();
      return mask;
    }
    // Seen once: remembered, drawn from the slices.
    entries_.insert(entries_.begin(), Entry{key, nullptr});
    trim();
    return nullptr;
  }

 private:
  using Key = std::tuple<float, float, double, int, int>;
  struct Entry {
    Key key;
    cairo_surface_t* mask = nullptr;
  };
  static constexpr int64_t kLargestMask = 1 << 20;   // device pixels
  static constexpr int64_t kBudget = 8 << 20;        // bytes of masks
  static constexpr size_t kMostEntries = 64;

  static cairo_surface_t* build(const PaintCache::ShadowSlices& t, int w, int h) {
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* cr = cairo_create(mask);
    DrawShadowSlices(cr, t, 0, 0, w, h, Color::Rgba(0, 0, 0, 255));
    cairo_destroy(cr);
    cairo_surface_flush(mask);
    return mask;
  }
  void trim() {
    while (entries_.size() > kMostEntries || (bytes_ > kBudget && entries_.size() > 1)) {
      Entry& last = entries_.back();
      if (last.mask) {
        bytes_ -= static_cast<int64_t>(cairo_image_surface_get_stride(last.mask)) * cairo_image_surface_get_height(last.mask);
        cairo_surface_destroy(last.mask);
      }
      entries_.pop_back();
    }
  }

  std::vector<Entry> entries_;
  int64_t bytes_ = 0;
};

cairo_surface_t* WholeShadowMask(const PaintCache::ShadowSlices& t, float radius, float blur, double scale, double w,
                                 double h) {
  thread_local WholeShadowMasks masks;
  return masks.Get(t, radius, blur, scale, static_cast<int>(w), static_cast<int>(h));
}

// Three box blurs approximate a Gaussian of standard deviation sigma. One
// plane of bytes, `step` bytes from one pixel to the next (1 for an alpha
// mask, 4 for one channel of premultiplied ARGB).
void BlurPlane(unsigned char* data, int w, int h, int stride, int step, double sigma) {
  if (sigma < 0.5 || w <= 0 || h <= 0) return;
  int r = std::max(1, static_cast<int>(std::lround(std::sqrt(12 * sigma * sigma / 3 + 1) / 2)));
  std::vector<unsigned char> tmp(std::max(w, h));
  auto at = [&](int x, int y) -> unsigned char& { return data[y * stride + x * step]; };
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) {
      int sum = 0;
      for (int x = -r; x <= r; ++x) sum += at(std::clamp(x, 0, w - 1), y);
      for (int x = 0; x < w; ++x) {
        tmp[x] = static_cast<unsigned char>(sum / (2 * r + 1));
        sum += at(std::min(x + r + 1, w - 1), y) - at(std::max(x - r, 0), y);
      }
      for (int x = 0; x < w; ++x) at(x, y) = tmp[x];
    }
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int y = -r; y <= r; ++y) sum += at(x, std::clamp(y, 0, h - 1));
      for (int y = 0; y < h; ++y) {
        tmp[y] = static_cast<unsigned char>(sum / (2 * r + 1));
        sum += at(x, std::min(y + r + 1, h - 1)) - at(x, std::max(y - r, 0));
      }
      for (int y = 0; y < h; ++y) at(x, y) = tmp[y];
    }
  }
}

void BlurA8(unsigned char* data, int w, int h, int stride, double sigma) { BlurPlane(data, w, h, stride, 1, sigma); }

// librsvg is opened on the first icon, not linked: loading it costs a
// process about 1.8 MB resident (its relocations alone), and the desktop's
// resident helper, which runs this program but draws nothing, never needs
// it. Without the library no SVG parses.
struct Svg {
  decltype(&rsvg_handle_new_from_data) new_from_data = nullptr;
  decltype(&rsvg_handle_get_intrinsic_size_in_pixels) size_in_pixels = nullptr;
  decltype(&rsvg_handle_get_intrinsic_dimensions) dimensions = nullptr;
  decltype(&rsvg_handle_render_document) render = nullptr;
  bool usable = false;
};

const Svg& Rsvg() {
  static const Svg svg = [] {
    Svg s;
    void* lib = dlopen("librsvg-2.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) return s;
    s.new_from_data = reinterpret_cast<decltype(s.new_from_data)>(dlsym(lib, "rsvg_handle_new_from_data"));
    s.size_in_pixels = reinterpret_cast<decltype(s.size_in_pixels)>(dlsym(lib, "rsvg_handle_get_intrinsic_size_in_pixels"));
    s.dimensions = reinterpret_cast<decltype(s.dimensions)>(dlsym(lib, "rsvg_handle_get_intrinsic_dimensions"));
    s.render = reinterpret_cast<decltype(s.render)>(dlsym(lib, "rsvg_handle_render_document"));
    s.usable = s.new_from_data && s.size_in_pixels && s.dimensions && s.render;
    return s;
  }();
  return svg;
}

}  // namespace

std::shared_ptr<const Icon> Icon::Parse(std::string_view svg, std::string* error) {
  const Svg& lib = Rsvg();
  if (!lib.usable) {
    if (error) *error = "librsvg cannot be opened";
    return nullptr;
  }
  GError* err = nullptr;
  RsvgHandle* h = lib.new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
  if (!h) {
    if (error) *error = err && err->message ? err->message : "the SVG text does not parse";
    if (err) g_error_free(err);
    return nullptr;
  }
  auto icon = std::shared_ptr<Icon>(new Icon());
  icon->handle_ = h;
  gdouble w = 0, hh = 0;
  if (!lib.size_in_pixels(h, &w, &hh)) {
    RsvgRectangle viewbox;
    gboolean has_vb = FALSE;
    lib.dimensions(h, nullptr, nullptr, nullptr, nullptr, &has_vb, &viewbox);
    w = has_vb ? viewbox.width : 16;
    hh = has_vb ? viewbox.height : 16;
  }
  icon->width_ = w;
  icon->height_ = hh;
  return icon;
}

Icon::~Icon() {
  if (handle_) g_object_unref(handle_);
}

bool Icon::Render(cairo_t* cr, double width, double height) const {
  RsvgRectangle vp{0, 0, width, height};
  GError* err = nullptr;
  // An icon exists only where the library was opened.
  bool drawn = Rsvg().render(handle_, cr, &vp, &err);
  if (err) g_error_free(err);
  return drawn;
}

namespace {

// The clip's bounding box in the current user space.
Rect ClipBox(cairo_t* cr) {
  double x0, y0, x1, y1;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  return Rect{static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0), static_cast<float>(y1 - y0)};
}

// Whether `inner` lies inside `outer` shrunk by `inset` on every side.
bool Within(const Rect& inner, const Rect& outer, float inset) {
  return !inner.Empty() && inner.x >= outer.x + inset && inner.right() <= outer.right() - inset &&
         inner.y >= outer.y + inset && inner.bottom() <= outer.bottom() - inset;
}

}  // namespace

PaintCache::~PaintCache() {
  for (auto& [k, s] : icons_) cairo_surface_destroy(s);
  for (auto& [k, s] : shadows_) cairo_surface_destroy(s.surface);
  DropShapeMasks(this);
}

cairo_surface_t* PaintCache::IconRaster(const Icon& icon, int w, int h, double scale, bool mask) {
  auto key = std::make_tuple(&icon, w, h, scale, mask);
  if (auto it = icons_.find(key); it != icons_.end()) return it->second;
  int pw = std::max(1, static_cast<int>(std::ceil(w * scale)));
  int ph = std::max(1, static_cast<int>(std::ceil(h * scale)));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(s);
  icon.Render(cr, pw, ph);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  icons_.emplace(key, s);
  return s;
}

const PaintCache::ShadowSlices& PaintCache::ShadowTemplate(float radius, float blur, double scale) {
  auto key = std::make_tuple(radius, blur, scale);
  if (auto it = shadows_.find(key); it != shadows_.end()) return it->second;
  // The shape is a square whose corners are the shadow's own rounded
  // corners; its middle row and column are one pixel, stretched on use.
  int pad = static_cast<int>(std::ceil(blur * scale));
  int rad = static_cast<int>(std::ceil(radius * scale));
  int corner = pad + rad + pad;
  int side = 2 * corner + 1;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, side, side);
  cairo_t* cr = cairo_create(s);
  Painter p(cr, 1, *this);
  p.FillRect(Rect{static_cast<float>(pad), static_cast<float>(pad), static_cast<float>(side - 2 * pad),
                  static_cast<float>(side - 2 * pad)},
             Corners::All(static_cast<float>(radius * scale)), Color::Rgba(0, 0, 0));
  cairo_destroy(cr);
  cairo_surface_flush(s);
  // CSS blur radius b is a Gaussian of sigma b/2.
  BlurA8(cairo_image_surface_get_data(s), side, side, cairo_image_surface_get_stride(s), blur * scale / 2);
  cairo_surface_mark_dirty(s);
  return shadows_.emplace(key, ShadowSlices{s, corner, pad}).first->second;
}

Painter::Painter(cairo_t* cr, double scale, PaintCache& cache) : cr_(cr), scale_(scale), cache_(cache) {}

float Painter::Snap(float v) const { return static_cast<float>(std::round(v * scale_) / scale_); }

void Painter::Save() { cairo_save(cr_); }
void Painter::Restore() { cairo_restore(cr_); }

void Painter::PathRounded(const Rect& r, const Corners& c) { PathRoundedBox(cr_, r, c); }

void Painter::FillRect(const Rect& r, const Corners& c, Color color) {
  if (color.a == 0 || r.Empty()) return;
  // A partial repaint inside a rounded box, clear of its corners and of
  // its blended edge pixels, fills whole pixels either way: the clip's box
  // is filled, which Cairo does without tracing the rounded outline.
  if (c.Any()) {
    const Rect clip = ClipBox(cr_);
    if (Within(clip, r, std::max({c.tl, c.tr, c.br, c.bl}) + 1)) {
      cairo_new_path(cr_);
      cairo_rectangle(cr_, clip.x, clip.y, clip.w, clip.h);
      SetColor(cr_, color);
      cairo_fill(cr_);
      return;
    }
    // The rounded outline traced once into a kept coverage mask.
    if (DrawShapeMask(cr_, cache_, r, c, 0, color)) return;
  }
  PathRounded(r, c);
  SetColor(cr_, color);
  cairo_fill(cr_);
}

void Painter::FillGradient(const Rect& r, const Corners& c, const Gradient& g) {
  if (r.Empty()) return;
  constexpr double kPi = 3.14159265358979323846;
  double a = g.angle * kPi / 180;
  double dx = std::sin(a), dy = -std::cos(a);
  // CSS: the gradient line passes through the centre and is long enough
  // that the corners get the end colours.
  double half = (std::fabs(r.w * dx) + std::fabs(r.h * dy)) / 2;
  double cx = r.x + r.w / 2, cy = r.y + r.h / 2;
  cairo_pattern_t* p = cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half);
  auto stop = [&](double at, Color c) {
    cairo_pattern_add_color_stop_rgba(p, at, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
  };
  if (g.oklab) {
    // Cairo blends stops in sRGB; close stops along the Oklab path keep
    // the blend on that path.
    constexpr int kSteps = 12;
    for (int i = 0; i <= kSteps; ++i) {
      double t = static_cast<double>(i) / kSteps;
      stop(g.start + (g.end - g.start) * t, MixOklab(g.from, g.to, t));
    }
  } else {
    stop(g.start, g.from);
    stop(g.end, g.to);
  }
  PathRounded(r, c);
  cairo_set_source(cr_, p);
  cairo_fill(cr_);
  cairo_pattern_destroy(p);
}

void Painter::StrokeInside(const Rect& r, const Corners& c, float width, Color color) {
  if (width <= 0 || color.a == 0) return;
  // Cairo strokes the whole ring whatever the clip, dearer than the fill
  // of the box: a partial repaint that misses the ring (beside the box, or
  // inside it clear of the border and the rounded corners) would change
  // no pixel with it, so it is not stroked.
  const Rect clip = ClipBox(cr_);
  const float ring = std::max({width, c.tl, c.tr, c.br, c.bl}) + 1;
  if (clip.Intersect(r).Empty() || Within(clip, r, ring)) return;
  // Stroked once into a coverage mask kept for the box's size and place
  // within a pixel, then only composited: the same coverage on every
  // frame, whole or partial.
  if (DrawShapeMask(cr_, cache_, r, c, width, color)) return;
  PathInside(cr_, r, c, width);
  SetColor(cr_, color);
  cairo_set_line_width(cr_, width);
  cairo_stroke(cr_);
}

void Painter::StrokeLine(float x0, float y0, float x1, float y1, float width, Color color,
                         const std::vector<double>& dashes) {
  cairo_new_path(cr_);
  cairo_move_to(cr_, x0, y0);
  cairo_line_to(cr_, x1, y1);
  SetColor(cr_, color);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  if (!dashes.empty()) cairo_set_dash(cr_, dashes.data(), static_cast<int>(dashes.size()), 0);
  cairo_stroke(cr_);
  cairo_set_dash(cr_, nullptr, 0, 0);
}

void Painter::StrokePolyline(const std::vector<std::pair<float, float>>& points, float width, Color color) {
  if (points.size() < 2) return;
  cairo_new_path(cr_);
  cairo_move_to(cr_, points[0].first, points[0].second);
  for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i].first, points[i].second);
  SetColor(cr_, color);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr_);
}

void Painter::Shadow(const Rect& box, const Corners& c, const ui::Shadow& s) {
  if (s.color.a == 0) return;
  if (s.inset) {
    // Inner shadow: the box's inside minus a blurred, offset inner shape.
    Save();
    Clip(box, c);
    Rect inner{box.x + s.x + s.spread, box.y + s.y + s.spread, box.w - 2 * s.spread, box.h - 2 * s.spread};
    cairo_new_path(cr_);
    cairo_rectangle(cr_, box.x - s.blur - 50, box.y - s.blur - 50, box.w + 2 * s.blur + 100, box.h + 2 * s.blur + 100);
    Corners ic{std::max(0.f, c.tl - s.spread), std::max(0.f, c.tr - s.spread), std::max(0.f, c.br - s.spread),
               std::max(0.f, c.bl - s.spread)};
    cairo_new_sub_path(cr_);
    // Opposite winding so the inner shape is a hole.
    cairo_save(cr_);
    cairo_translate(cr_, inner.x + inner.w, inner.y);
    cairo_scale(cr_, -1, 1);
    Rect flipped{0, 0, inner.w, inner.h};
    float lim = std::min(flipped.w, flipped.h) / 2;
    constexpr double kPi = 3.14159265358979323846;
    float tl = std::min(ic.tr, lim), tr = std::min(ic.tl, lim), br = std::min(ic.bl, lim), bl = std::min(ic.br, lim);
    cairo_move_to(cr_, tl, 0);
    cairo_arc(cr_, flipped.w - tr, tr, tr, -kPi / 2, 0);
    cairo_arc(cr_, flipped.w - br, flipped.h - br, br, 0, kPi / 2);
    cairo_arc(cr_, bl, flipped.h - bl, bl, kPi / 2, kPi);
    cairo_arc(cr_, tl, tl, tl, kPi, 3 * kPi / 2);
    cairo_close_path(cr_);
    cairo_restore(cr_);
    SetColor(cr_, s.color);
    cairo_fill(cr_);
    Restore();
    return;
  }
  Rect shape{box.x + s.x - s.spread, box.y + s.y - s.spread, box.w + 2 * s.spread, box.h + 2 * s.spread};
  float radius = std::max({c.tl, c.tr, c.br, c.bl});
  if (radius > 0) radius = std::max(0.f, radius + s.spread);
  if (s.blur <= 0) {
    Corners sc = Corners::All(radius);
    FillRect(shape, sc, s.color);
    return;
  }
  const PaintCache::ShadowSlices& t = cache_.ShadowTemplate(radius, s.blur, scale_);
  // Work in device pixels so slices meet on whole pixels.
  Save();
  cairo_scale(cr_, 1 / scale_, 1 / scale_);
  double x0 = std::round(shape.x * scale_) - t.pad, y0 = std::round(shape.y * scale_) - t.pad;
  double x1 = std::round(shape.right() * scale_) + t.pad, y1 = std::round(shape.bottom() * scale_) + t.pad;
  if (cairo_surface_t* whole = WholeShadowMask(t, radius, s.blur, scale_, x1 - x0, y1 - y0)) {
    SetColor(cr_, s.color);
    cairo_mask_surface(cr_, whole, x0, y0);
  } else {
    DrawShadowSlices(cr_, t, x0, y0, x1, y1, s.color);
  }
  Restore();
}

void Painter::FocusRing(const Rect& r, const Corners& c, Color color, float offset, float width) {
  float o = offset + width / 2;
  Corners rc{c.tl > 0 ? c.tl + o : 0, c.tr > 0 ? c.tr + o : 0, c.br > 0 ? c.br + o : 0, c.bl > 0 ? c.bl + o : 0};
  PathRounded(Rect{r.x - o, r.y - o, r.w + 2 * o, r.h + 2 * o}, rc);
  SetColor(cr_, color);
  cairo_set_line_width(cr_, width);
  cairo_stroke(cr_);
}

namespace {

// Device pixels past which a plain text is drawn line by line (see Text).
constexpr double kTallTextPx = 2048;

// The lines of `layout` that meet the clip, drawn at the origin in the
// current colour; a line's height either side of the clip is drawn too,
// for the glyphs that reach past their line.
void ShowLinesInClip(cairo_t* cr, PangoLayout* layout) {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoRectangle lr;
    pango_layout_iter_get_line_extents(it, nullptr, &lr);
    const double top = static_cast<double>(lr.y) / PANGO_SCALE, h = static_cast<double>(lr.height) / PANGO_SCALE;
    if (top > y1 + h) break;
    if (top + 2 * h < y0) continue;
    cairo_move_to(cr, static_cast<double>(lr.x) / PANGO_SCALE,
                  static_cast<double>(pango_layout_iter_get_baseline(it)) / PANGO_SCALE);
    pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(it));
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
}

}  // namespace

void Painter::Text(TextBlock& block, float x, float y, Color color) {
  // A plain text taller than a screen (a detail's long body) is drawn from
  // the lines that meet the clip: its mask would be cleared and rasterised
  // whole, every line of it, for the few that show.
  if (!block.colored() && block.height() * scale_ > kTallTextPx) {
    Save();
    cairo_scale(cr_, 1 / scale_, 1 / scale_);
    cairo_translate(cr_, std::round(x * scale_), std::round(y * scale_));
    cairo_scale(cr_, scale_, scale_);
    SetColor(cr_, color);
    ShowLinesInClip(cr_, block.layout());
    Restore();
    return;
  }
  cairo_surface_t* mask = block.Mask(scale_);
  Save();
  // Whole device pixels: the mask was rasterised on the pixel grid.
  cairo_scale(cr_, 1 / scale_, 1 / scale_);
  double dx = std::round(x * scale_), dy = std::round(y * scale_);
  if (block.colored()) {
    cairo_set_source_surface(cr_, mask, dx, dy);
    cairo_paint_with_alpha(cr_, color.a / 255.0);
  } else {
    SetColor(cr_, color);
    cairo_mask_surface(cr_, mask, dx, dy);
  }
  Restore();
}

void Painter::TextShadow(TextBlock& block, float x, float y, const ui::TextShadow& s) {
  if (s.color.a == 0) return;
  int pad = 0;
  cairo_surface_t* mask = block.ShadowMask(scale_, s.blur, &pad);
  Save();
  cairo_scale(cr_, 1 / scale_, 1 / scale_);
  double dx = std::round((x + s.x) * scale_) - pad, dy = std::round((y + s.y) * scale_) - pad;
  SetColor(cr_, s.color);
  cairo_mask_surface(cr_, mask, dx, dy);
  Restore();
}

void Painter::DrawIcon(const Icon& icon, const Rect& r, Color tint) {
  int w = static_cast<int>(std::lround(r.w)), h = static_cast<int>(std::lround(r.h));
  if (w <= 0 || h <= 0) return;
  bool mask = tint.a != 0;
  cairo_surface_t* s = cache_.IconRaster(icon, w, h, scale_, mask);
  Save();
  cairo_scale(cr_, 1 / scale_, 1 / scale_);
  double dx = std::round(r.x * scale_), dy = std::round(r.y * scale_);
  if (mask) {
    SetColor(cr_, tint);
    cairo_mask_surface(cr_, s, dx, dy);
  } else {
    cairo_set_source_surface(cr_, s, dx, dy);
    cairo_paint(cr_);
  }
  Restore();
}

void Painter::DrawImage(cairo_surface_t* image, const Rect& r, bool contain) {
  int iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
  if (iw <= 0 || ih <= 0 || r.Empty()) return;
  Save();
  cairo_rectangle(cr_, r.x, r.y, r.w, r.h);
  cairo_clip(cr_);
  double sx = r.w / iw, sy = r.h / ih;
  double ox = 0, oy = 0;
  if (contain) {
    sx = sy = std::min(sx, sy);
    ox = (r.w - iw * sx) / 2;
    oy = (r.h - ih * sy) / 2;
  }
  // Drawn smaller than its pixels: its copy at the size it shows, on whole
  // device pixels.
  const double dw = iw * sx * scale_, dh = ih * sy * scale_;
  if ((dw < iw || dh < ih) && dw >= 1 && dh >= 1) {
    // A smaller copy made where the picture was decoded serves every size
    // it covers: the resampling reads its pixels, not the whole picture's.
    cairo_surface_t* from = image;
    if (cairo_surface_t* reduced = ReducedCopyOf(image);
        reduced != nullptr && dw <= cairo_image_surface_get_width(reduced) &&
        dh <= cairo_image_surface_get_height(reduced)) {
      from = reduced;
    }
    if (cairo_surface_t* small =
            ResampledCopy(from, static_cast<int>(std::lround(dw)), static_cast<int>(std::lround(dh)))) {
      cairo_scale(cr_, 1 / scale_, 1 / scale_);
      cairo_set_source_surface(cr_, small, std::round((r.x + ox) * scale_), std::round((r.y + oy) * scale_));
      cairo_paint(cr_);
      Restore();
      cairo_surface_destroy(small);
      return;
    }
  }
  cairo_translate(cr_, r.x + ox, r.y + oy);
  cairo_scale(cr_, sx, sy);
  cairo_set_source_surface(cr_, image, 0, 0);
  cairo_paint(cr_);
  Restore();
}

void Painter::Clip(const Rect& r, const Corners& c) {
  PathRounded(r, c);
  cairo_clip(cr_);
}

namespace {

// One box blur of radius r over premultiplied ARGB, all four channels at
// once, horizontally then vertically; both passes walk memory row by row
// (the vertical one keeps a running sum per column), so a blurred card
// costs a few passes over its pixels rather than one per channel.
void BoxBlurARGB(unsigned char* data, int w, int h, int stride, int r, std::vector<unsigned char>& copy,
                 std::vector<int>& sums) {
  const int n = 2 * r + 1;
  const uint32_t inv = (1u << 16) / static_cast<uint32_t>(n);
  auto div = [inv](int v) { return static_cast<unsigned char>((static_cast<uint32_t>(v) * inv + (1u << 15)) >> 16); };
  std::vector<unsigned char>& row = copy;
  row.resize(static_cast<size_t>(w) * 4);
  for (int y = 0; y < h; ++y) {
    unsigned char* p = data + static_cast<ptrdiff_t>(y) * stride;
    int s[4] = {0, 0, 0, 0};
    for (int x = -r; x <= r; ++x) {
      const unsigned char* q = p + std::clamp(x, 0, w - 1) * 4;
      for (int c = 0; c < 4; ++c) s[c] += q[c];
    }
    for (int x = 0; x < w; ++x) {
      const unsigned char* in = p + std::min(x + r + 1, w - 1) * 4;
      const unsigned char* out = p + std::max(x - r, 0) * 4;
      for (int c = 0; c < 4; ++c) {
        row[static_cast<size_t>(x) * 4 + c] = div(s[c]);
        s[c] += in[c] - out[c];
      }
    }
    std::memcpy(p, row.data(), static_cast<size_t>(w) * 4);
  }
  // Vertical: from a copy of the rows, so the window reads unblurred rows.
  copy.assign(data, data + static_cast<ptrdiff_t>(h - 1) * stride + static_cast<ptrdiff_t>(w) * 4);
  auto src = [&](int y) { return copy.data() + static_cast<ptrdiff_t>(std::clamp(y, 0, h - 1)) * stride; };
  sums.assign(static_cast<size_t>(w) * 4, 0);
  for (int y = -r; y <= r; ++y) {
    const unsigned char* q = src(y);
    for (int i = 0; i < w * 4; ++i) sums[static_cast<size_t>(i)] += q[i];
  }
  for (int y = 0; y < h; ++y) {
    unsigned char* p = data + static_cast<ptrdiff_t>(y) * stride;
    const unsigned char* in = src(y + r + 1);
    const unsigned char* out = src(y - r);
    for (int i = 0; i < w * 4; ++i) {
      p[i] = div(sums[static_cast<size_t>(i)]);
      sums[static_cast<size_t>(i)] += in[i] - out[i];
    }
  }
}

}  // namespace

void BlurImage(cairo_surface_t* image, double sigma) {
  if (cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE || sigma < 0.5) return;
  if (cairo_image_surface_get_format(image) == CAIRO_FORMAT_A8) {
    cairo_surface_flush(image);
    BlurA8(cairo_image_surface_get_data(image), cairo_image_surface_get_width(image),
           cairo_image_surface_get_height(image), cairo_image_surface_get_stride(image), sigma);
    cairo_surface_mark_dirty(image);
    return;
  }
  if (cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) return;
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  int stride = cairo_image_surface_get_stride(image);
  if (!data || w <= 0 || h <= 0) return;
  // Three box blurs approximate a Gaussian of deviation sigma (as BlurA8).
  int r = std::max(1, static_cast<int>(std::lround(std::sqrt(12 * sigma * sigma / 3 + 1) / 2)));
  std::vector<unsigned char> copy;
  std::vector<int> sums;
  for (int pass = 0; pass < 3; ++pass) BoxBlurARGB(data, w, h, stride, r, copy, sums);
  cairo_surface_mark_dirty(image);
}

float PaintOverhang(const Element& e) {
  float o = 0;
  // A blurred picture spreads about three deviations past its box.
  if (e.style.blur > 0) o = 3 * e.style.blur;
  for (const Shadow& s : e.style.shadows) {
    if (s.inset) continue;
    o = std::max(o, s.blur + s.spread + std::max(std::fabs(s.x), std::fabs(s.y)));
  }
  if (e.focusable) o = std::max(o, 4.f);
  if (e.kind == Kind::Text && e.text_style.shadow) o = std::max(o, TextShadowReach(*e.text_style.shadow));
  return o + 1;
}

float TextShadowReach(const TextShadow& s) {
  return std::max(std::fabs(s.x), std::fabs(s.y)) + 1.5f * std::max(0.f, s.blur);
}

}  // namespace kivo::ui
