// Element: one node of a window's element tree, with the style settings the
// layout and the painter read. A frame builds the tree afresh (immediate
// mode); identity across frames comes from the element's id, derived from
// its parent's id and its key (or its position among unkeyed siblings).
//
// Paint fields: every field that changes what an element looks like on
// screen is listed once, beside its struct, by a `PaintFields` member that
// visits each such field by name (`v("background", background)`). The
// damage of a frame is worked out from exactly these lists, so a field that
// changes the picture must join its struct's list, or a change of it alone
// leaves the old picture on screen. Fields that only feed the layout
// (sizes, flex settings, placement) are not listed: their effect reaches
// the picture through the laid-out boxes, which the damage compares anyway.
// paint_fields_test counts each struct's fields against its lists and the
// test's own list of fields that do not paint, so a new field that is in
// none of them fails it (hold arrays as std::array: the count sees a C
// array as one field per element).
//
// Thread-safety: plain values owned by the Ui of one window.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/color.h"

namespace kivo::ui {

class Painter;
class TextBlock;
class Icon;

constexpr float kAuto = std::numeric_limits<float>::quiet_NaN();
constexpr float kNone = std::numeric_limits<float>::infinity();

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  float right() const { return x + w; }
  float bottom() const { return y + h; }
  bool Contains(float px, float py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  bool Empty() const { return w <= 0 || h <= 0; }
  Rect Intersect(const Rect& o) const;
  Rect Union(const Rect& o) const;
  Rect Inset(float d) const { return {x + d, y + d, w - 2 * d, h - 2 * d}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Edges {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Edges All(float v) { return {v, v, v, v}; }
  static Edges XY(float x, float y) { return {y, x, y, x}; }
  template <class V>
  void PaintFields(V& v) const {
    v("top", top);
    v("right", right);
    v("bottom", bottom);
    v("left", left);
  }
};

struct Corners {
  float tl = 0, tr = 0, br = 0, bl = 0;
  static Corners All(float v) { return {v, v, v, v}; }
  bool Any() const { return tl > 0 || tr > 0 || br > 0 || bl > 0; }
  template <class V>
  void PaintFields(V& v) const {
    v("tl", tl);
    v("tr", tr);
    v("br", br);
    v("bl", bl);
  }
};

struct Shadow {
  float x = 0, y = 0, blur = 0, spread = 0;
  Color color;
  bool inset = false;
  template <class V>
  void PaintFields(V& v) const {
    v("x", x);
    v("y", y);
    v("blur", blur);
    v("spread", spread);
    v("color", color);
    v("inset", inset);
  }
};

// A linear gradient; angle in degrees as CSS reads it (180 runs top to
// bottom, 90 left to right).
struct Gradient {
  float angle = 180;
  Color from, to;
  // Where the two colours sit on the gradient line (fractions).
  float start = 0, end = 1;
  // Interpolate in Oklab rather than in sRGB.
  bool oklab = false;
  template <class V>
  void PaintFields(V& v) const {
    v("angle", angle);
    v("from", from);
    v("to", to);
    v("start", start);
    v("end", end);
    v("oklab", oklab);
  }
};

struct Transform {
  float tx = 0, ty = 0, scale = 1, rotate = 0;  // rotate in degrees
  float origin_x = 0.5f, origin_y = 0.5f;        // fractions of the element's box
  bool Identity() const { return tx == 0 && ty == 0 && scale == 1 && rotate == 0; }
  template <class V>
  void PaintFields(V& v) const {
    v("tx", tx);
    v("ty", ty);
    v("scale", scale);
    v("rotate", rotate);
    v("origin_x", origin_x);
    v("origin_y", origin_y);
  }
};

enum class Axis : uint8_t { Row, Column };
enum class Align : uint8_t { Start, Center, End, Stretch, SpaceBetween };

// How an element leaves: when it is no longer built, its last picture fades
// (and moves by dy, scales to `scale`) over `ms` before its state is dropped.
struct ExitTransition {
  float ms = 0;
  float dy = 0;
  float scale = 1;
  float blur = 0;  // blur reached at the end (logical pixels)
};

// Layout motion: when the element's laid-out place changes between two
// frames, its picture glides from the old place to the new one over `ms`
// with the cubic ease-out instead of jumping (0: no motion).
struct LayoutMotion {
  float ms = 0;
};

struct Style {
  Axis axis = Axis::Column;
  float gap = 0;
  Edges padding, margin;
  float width = kAuto, height = kAuto;
  float min_width = 0, min_height = 0, max_width = kNone, max_height = kNone;
  float grow = 0, shrink = 1;
  Align align_items = Align::Stretch;
  Align justify = Align::Start;
  // A row that wraps: children keep their natural widths (or their
  // basis) and move to a further line (gap apart) when the next one would
  // pass the row's width; within a line, children that grow share what is
  // left.
  bool wrap = false;
  // The gap between a wrapping row's lines (kAuto: `gap`).
  float line_gap = kAuto;
  // A child's starting width in a wrapping row (kAuto: its natural width).
  float basis = kAuto;
  std::optional<Align> align_self;

  Color background;
  std::optional<Gradient> gradient;
  Corners radius;
  float border_width = 0;
  Color border_color;
  std::vector<Shadow> shadows;
  float opacity = 1;
  bool clip = false;
  Transform transform;
  // Blurs the element's own picture (with its children) by a Gaussian of
  // this deviation in logical pixels, as a CSS blur filter; what lies
  // behind the element is not blurred.
  float blur = 0;

  bool absolute = false;
  float left = kAuto, top = kAuto, right = kAuto, bottom = kAuto;
  // Absolute placement as fractions of the parent's padding box (added to
  // left and width when both are given).
  float left_fraction = kAuto, width_fraction = kAuto;
  int z = 0;
  ExitTransition exit;
  LayoutMotion layout_motion;
  // Colour transition: a change of background, border or text colour
  // blends over this many milliseconds (0: none).
  float transition_ms = 0;
  std::array<float, 4> transition_ease = {0.25f, 0.1f, 0.25f, 1};

  // Padding places a text inside its box; z orders siblings' pictures;
  // clip cuts the children's. Transitions are not listed: they act through
  // the colours they blend into background and border_color each frame.
  template <class V>
  void PaintFields(V& v) const {
    v("padding", padding);
    v("background", background);
    v("gradient", gradient);
    v("radius", radius);
    v("border_width", border_width);
    v("border_color", border_color);
    v("shadows", shadows);
    v("opacity", opacity);
    v("clip", clip);
    v("transform", transform);
    v("blur", blur);
    v("z", z);
  }
  // What the layout reads besides the paint fields' padding and border
  // (a frame showing the same of both keeps the last frame's boxes).
  template <class V>
  void LayoutFields(V& v) const {
    v("axis", axis);
    v("gap", gap);
    v("margin", margin);
    v("width", width);
    v("height", height);
    v("min_width", min_width);
    v("min_height", min_height);
    v("max_width", max_width);
    v("max_height", max_height);
    v("grow", grow);
    v("shrink", shrink);
    v("align_items", align_items);
    v("justify", justify);
    v("wrap", wrap);
    v("line_gap", line_gap);
    v("basis", basis);
    v("align_self", align_self);
    v("absolute", absolute);
    v("left", left);
    v("top", top);
    v("right", right);
    v("bottom", bottom);
    v("left_fraction", left_fraction);
    v("width_fraction", width_fraction);
  }
};

// A shadow under a text's glyphs (as CSS text-shadow): the glyphs' shape
// moved by (x, y) and blurred by `blur` (a blur radius: a Gaussian of half
// that deviation), filled with `color`, drawn before the glyphs.
struct TextShadow {
  float x = 0, y = 0, blur = 0;
  Color color;
  template <class V>
  void PaintFields(V& v) const {
    v("x", x);
    v("y", y);
    v("blur", blur);
    v("color", color);
  }
};

struct TextStyle {
  std::string family = "Inter";
  float size = 13;
  int weight = 400;
  float line_height = 0;     // 0: the font's own
  float letter_spacing = 0;  // logical pixels
  std::string features;      // OpenType features, e.g. "tnum"
  Color color = Color::Rgba(0, 0, 0);
  bool single_line = false;
  int max_lines = 0;  // 0: unlimited; ellipsis at the end of the last line
  // Language of the text ("zh-cn", "ja", "en"): picks Han glyph shapes.
  std::string language;
  bool underline = false;
  enum class HAlign : uint8_t { Start, Center, End } halign = HAlign::Start;
  // A one-line text that is only ever given at most the room of the box it
  // is laid out in (the one shrinking part of its row): measured with no
  // width it is shaped only until it is as wide as that box, the most of it
  // that box can show, and not in whole. It feeds the layout alone: what
  // is drawn is the same either way.
  bool fits_room = false;
  // Painted only: the layout and the text cache do not see it.
  std::optional<TextShadow> shadow;

  // Every field shapes or colours the glyphs.
  template <class V>
  void PaintFields(V& v) const {
    v("family", family);
    v("size", size);
    v("weight", weight);
    v("line_height", line_height);
    v("letter_spacing", letter_spacing);
    v("features", features);
    v("color", color);
    v("single_line", single_line);
    v("max_lines", max_lines);
    v("language", language);
    v("underline", underline);
    v("halign", halign);
    v("shadow", shadow);
  }
};

// One styled run of rich text.
struct Span {
  std::string text;
  std::optional<Color> color;
  std::optional<Color> background;
  int weight = 0;  // 0: the text style's
  // With either set, the background is a pill of this corner radius that
  // reaches pad_x beyond the span's glyphs at each end (a search hit's
  // mark), drawn under the text, on each line the span runs over.
  float radius = 0;
  float pad_x = 0;
  template <class V>
  void PaintFields(V& v) const {
    v("text", text);
    v("color", color);
    v("background", background);
    v("weight", weight);
    v("radius", radius);
    v("pad_x", pad_x);
  }
};

enum class Kind : uint8_t { Box, Text, Spacer, Image, Icon, Scroll };

struct Element {
  uint64_t id = 0;
  std::string key;
  Kind kind = Kind::Box;
  Style style;
  // Text and rich text.
  std::string text;
  TextStyle text_style;
  std::vector<Span> spans;
  // Icon: a parsed SVG drawn tinted with icon_color (or in its own colours
  // when icon_color is transparent); image: an ARGB picture.
  std::shared_ptr<const Icon> icon;
  Color icon_color;
  std::shared_ptr<void> image;  // cairo_surface_t, released by its deleter
  // Image: scaled whole into the box, keeping its proportions and centred
  // (contain fit), instead of stretched to the box.
  bool image_contain = false;

  // Accessibility and dump.
  std::string role, label, description, value;
  bool hidden = false, selected = false, expanded = false, checked = false, busy = false, invalid = false;
  // A list or grid in which more than one item may be selected at once.
  bool multiselectable = false;
  // Shows a secret (an access token shown in clear): painted as it is, but
  // the dump writes bullets for its text and value.
  bool secret = false;

  // Interaction settings.
  bool hit = false;        // takes pointer input
  bool focusable = false;  // a tab stop
  bool disabled = false;
  bool pass_through = false;
  // A press on it leaves the keyboard focus where it is (a suggestion row
  // or a chip's remove button beside a field that keeps typing).
  bool keep_focus = false;
  // While focused it sees Tab as a key (a field whose key hook may commit
  // a suggestion on Tab) instead of the window moving the focus at once.
  bool takes_tab = false;
  bool accepts_drop = false;  // takes what is dragged in from other programs
  // Pointer input follows this element's transform: a point is mapped back
  // through its translation and scale before its subtree is hit-tested (a
  // zoomed window root, drawn scaled). Other transforms are passing motion
  // (a popup's entrance) and leave input on the laid-out boxes.
  bool transform_input = false;
  std::string tooltip;
  // The focus ring painted while the element has visible keyboard focus.
  bool focus_ring = true;
  Color focus_ring_color = Color::Rgba(0x2B, 0x7F, 0xFF);
  float focus_ring_offset = 2;
  Corners focus_ring_radius;  // default: the element's own radius
  bool focus_ring_custom_radius = false;

  // A view that sizes its content from its own width in the previous
  // frame (a grid's column count) sets this: a layout that changes the
  // element's width asks for one more frame, which then shows the change.
  bool redraw_on_width = false;

  // The scroll thumb of its parent scroll container: an absolute child
  // whose top and height the layout works out from the container's
  // offset, viewport and content height once they are known (the height
  // the viewport's share of the content, at least min_height; no height
  // when nothing scrolls). Its width and right inset come from its style.
  // Being a child of its own, a scroll repaints only its old and new
  // places, never the container.
  bool scroll_thumb = false;

  // Draw hooks run in the element's box after its background and after its
  // children.
  std::function<void(Painter&, const Rect&)> draw, draw_over;
  // What the draw hooks depend on: a change repaints the element (the
  // hooks themselves cannot be compared between frames).
  uint64_t paint_key = 0;
  // A small element repainted often while what lies behind it stands
  // still (a progress bar's moving highlight): the window keeps the pixels
  // behind it, so a repaint inside its box paints only it and what lies
  // above it, and a frame that changes nothing the layout reads but draw
  // hooks' keys keeps the last frame's boxes. One such element a window;
  // it leaves the picture as it is.
  bool keep_backdrop = false;

  int parent = -1;
  std::vector<int> children;
  // Filled by layout: the border box in window coordinates, before
  // transforms; for a scroll container, its content height.
  Rect rect;
  float content_height = 0;
  float scroll_y = 0;
  // The offset its children are placed at: scroll_y on whole device
  // pixels (see DrawnScrollOffset). Hit-testing, the damage map and
  // scrolling into view take this one, as the pixels do.
  float scroll_drawn = 0;
  std::shared_ptr<TextBlock> text_block;

  // The element's own paint fields (its style's among them). The picture
  // and icon count by identity: a new picture is a new pointer. The laid-out
  // box is compared by the damage on its own; `hidden` takes the element
  // out of the picture altogether.
  template <class V>
  void PaintFields(V& v) const {
    v("kind", kind);
    v("style", style);
    v("text", text);
    v("text_style", text_style);
    v("spans", spans);
    v("icon", icon);
    v("icon_color", icon_color);
    v("image", image);
    v("image_contain", image_contain);
    v("paint_key", paint_key);
    v("focus_ring", focus_ring);
    v("focus_ring_color", focus_ring_color);
    v("focus_ring_offset", focus_ring_offset);
    v("focus_ring_radius", focus_ring_radius);
    v("focus_ring_custom_radius", focus_ring_custom_radius);
  }
};

}  // namespace kivo::ui
