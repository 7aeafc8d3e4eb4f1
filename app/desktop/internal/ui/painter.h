// Painter: what draw hooks and the tree painter draw with, over one Cairo
// context in logical pixels (the device scale is applied underneath).
//
// Costly pictures are retained in a PaintCache shared by a window's frames:
// icons rasterised per size and tint mode, and blurred shadows kept as
// nine-slice images per (radius, blur, spread, colour) so a shadow whose box
// changes size each frame of an animation is three blits per edge, not a
// blur. Clips are rounded only when a corner radius is set; a plain
// rectangle clip keeps Cairo on its fast path.
//
// Thread-safety: UI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/desktop/internal/ui/element.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _RsvgHandle RsvgHandle;

namespace kivo::ui {

class TextBlock;

// A parsed SVG icon.
class Icon {
 public:
  // nullptr when the text is not an SVG librsvg reads; `error` (when
  // given) then says why, in the parser's words.
  static std::shared_ptr<const Icon> Parse(std::string_view svg, std::string* error = nullptr);
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
  double width() const { return width_; }
  double height() const { return height_; }
  RsvgHandle* handle() const { return handle_; }
  // Draws the whole picture into the rectangle (0, 0, width, height) of
  // `cr`; false when it cannot be drawn.
  bool Render(cairo_t* cr, double width, double height) const;

 private:
  Icon() = default;
  RsvgHandle* handle_ = nullptr;
  double width_ = 0, height_ = 0;
};

class PaintCache {
 public:
  PaintCache() = default;
  ~PaintCache();
  PaintCache(const PaintCache&) = delete;
  PaintCache& operator=(const PaintCache&) = delete;

  // The icon at w x h logical pixels and `scale`; alpha-only when `mask`.
  cairo_surface_t* IconRaster(const Icon& icon, int w, int h, double scale, bool mask);
  struct ShadowSlices {
    cairo_surface_t* surface = nullptr;
    int corner = 0;  // device pixels of each corner slice
    int pad = 0;     // device pixels the blur reaches outside the shape
  };
  // The blurred nine-slice template of a rounded shape.
  const ShadowSlices& ShadowTemplate(float radius, float blur, double scale);
  size_t shadow_templates() const { return shadows_.size(); }
  size_t icon_rasters() const { return icons_.size(); }

 private:
  std::map<std::tuple<const Icon*, int, int, double, bool>, cairo_surface_t*> icons_;
  std::map<std::tuple<float, float, double>, ShadowSlices> shadows_;
};

class Painter {
 public:
  Painter(cairo_t* cr, double scale, PaintCache& cache);
  cairo_t* cairo() const { return cr_; }
  double scale() const { return scale_; }
  PaintCache& cache() { return cache_; }

  void FillRect(const Rect& r, const Corners& c, Color color);
  void FillGradient(const Rect& r, const Corners& c, const Gradient& g);
  // A border inside the box.
  void StrokeInside(const Rect& r, const Corners& c, float width, Color color);
  void StrokeLine(float x0, float y0, float x1, float y1, float width, Color color,
                  const std::vector<double>& dashes = {});
  // An open path through `points`, round caps and joins (check marks,
  // chevrons); fewer than two points draw nothing.
  void StrokePolyline(const std::vector<std::pair<float, float>>& points, float width, Color color);
  void Shadow(const Rect& r, const Corners& c, const ui::Shadow& s);
  void FocusRing(const Rect& r, const Corners& c, Color color, float offset, float width = 2);
  void Text(TextBlock& block, float x, float y, Color color);
  // The shadow of the block's glyphs placed at (x, y): drawn before Text.
  void TextShadow(TextBlock& block, float x, float y, const ui::TextShadow& s);
  void DrawIcon(const Icon& icon, const Rect& r, Color tint);
  // Stretched to `r`, or scaled whole into it and centred (`contain`).
  void DrawImage(cairo_surface_t* image, const Rect& r, bool contain = false);
  // Clip to the box: a rectangle unless a corner is rounded.
  void Clip(const Rect& r, const Corners& c);
  void Save();
  void Restore();
  // Device-pixel snapping of a logical coordinate.
  float Snap(float v) const;

  void PathRounded(const Rect& r, const Corners& c);

 private:
  cairo_t* cr_;
  double scale_;
  PaintCache& cache_;
};

// Blurs an ARGB32 or A8 image surface in place by a Gaussian of `sigma`
// device pixels (other surfaces are left as they are).
void BlurImage(cairo_surface_t* image, double sigma);

// Extent of an element's picture beyond its box (shadows, focus ring).
float PaintOverhang(const Element& e);
// How far a text shadow reaches past the glyphs' box: its offset and
// three deviations of its blur.
float TextShadowReach(const TextShadow& s);

}  // namespace kivo::ui
