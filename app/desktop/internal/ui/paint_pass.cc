#include "app/desktop/internal/ui/paint_pass.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/ui/motion.h"
#include "app/desktop/internal/ui/paint_hash.h"
#include "app/desktop/internal/ui/text.h"

namespace kivo::ui {

namespace {
// The box the damage gives an element: its own, with the edge its
// antialiasing and shadows reach.
Rect BackdropBox(const Element& e) {
  const float o = PaintOverhang(e);
  return Rect{e.rect.x - o, e.rect.y - o, e.rect.w + 2 * o, e.rect.h + 2 * o};
}
}  // namespace
struct PaintPass::Backdrop {
  cairo_surface_t* pixels = nullptr;
  int x = 0, y = 0, w = 0, h = 0;  // device pixels
  uint64_t behind = 0;             // what the pixels were painted from
  bool valid = false;
  uint64_t reused = 0;
  // This pass: the element, and whether it takes or uses the pixels.
  int at = -1;
  bool skip = false, capture = false;
  Backdrop() = default;
  Backdrop(const Backdrop&) = delete;
  Backdrop& operator=(const Backdrop&) = delete;
  ~Backdrop() {
    if (pixels) cairo_surface_destroy(pixels);
  }
};

PaintPass::PaintPass() = default;
PaintPass::~PaintPass() = default;

uint64_t PaintPass::backdrops_reused() const { return backdrop_ ? backdrop_->reused : 0; }
int PaintPass::BackdropElement(double scale, Color clear, const PaintScene& scene, uint64_t* behind) const {
  const int at = scene.keeper;
  if (at < 0 || !scene.ghosts.empty()) return -1;
  const Element& e = scene.tree[at];
  if (!e.style.transform.Identity()) return -1;
  // Only plain ancestors: a group, a transform, a clip or a z order would
  // paint what lies behind the element on another road than a copy.
  for (int a = e.parent; a >= 0; a = scene.tree[a].parent) {
    const Element& an = scene.tree[a];
    const Style& s = an.style;
    if (an.hidden || !s.transform.Identity() || s.opacity < 1 || s.blur * scale >= 0.5 || s.clip ||
        an.kind == Kind::Scroll) {
      return -1;
    }
    for (int c : an.children) {
      if (scene.tree[c].style.z != 0) return -1;
    }
  }
  // What is painted before it over its box: its ancestors and every
  // earlier element whose picture reaches into the box.
  const Rect box = BackdropBox(e);
  uint64_t h = HashPod(HashPod(Mix(0, static_cast<uint64_t>(at)), scale), box);
  h = HashColor(h, clear);
  std::vector<bool> ancestor(scene.tree.size(), false);
  for (int a = e.parent; a >= 0; a = scene.tree[a].parent) ancestor[a] = true;
  for (int j = 0; j < at; ++j) {
    auto it = scene.painted.find(scene.tree[j].id);
    if (it == scene.painted.end()) continue;  // paints nothing
    if (ancestor[j] || !it->second.visual.Intersect(box).Empty()) h = Mix(Mix(h, j), it->second.sig);
  }
  *behind = h;
  return at;
}
void PaintPass::PaintBackdrop(Painter& p, int i) const {
  Backdrop& b = *backdrop_;
  cairo_t* cr = p.cairo();
  if (b.capture && i == b.at) {
    cairo_surface_t* target = cairo_get_group_target(cr);
    if (!b.pixels || cairo_image_surface_get_width(b.pixels) != b.w ||
        cairo_image_surface_get_height(b.pixels) != b.h) {
      if (b.pixels) cairo_surface_destroy(b.pixels);
      b.pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, b.w, b.h);
    }
    cairo_surface_flush(target);
    cairo_t* c = cairo_create(b.pixels);
    cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(c, target, -b.x, -b.y);
    cairo_paint(c);
    cairo_destroy(c);
    b.valid = cairo_surface_status(b.pixels) == CAIRO_STATUS_SUCCESS;
    b.capture = false;
  } else if (b.skip && i == b.at) {
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_new_path(cr);
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, b.pixels, b.x, b.y);
    cairo_paint(cr);
    cairo_restore(cr);
    b.skip = false;
    ++b.reused;
  }
}

namespace {

// The box an element and the children it does not clip may paint in,
// with a generous margin for transforms.
Rect SubtreeBounds(const std::vector<Element>& tree, int i) {
  const Element& e = tree[i];
  float o = PaintOverhang(e);
  Rect r{e.rect.x - o, e.rect.y - o, e.rect.w + 2 * o, e.rect.h + 2 * o};
  if (!e.style.transform.Identity()) {
    float g = std::max(e.rect.w, e.rect.h) * std::max(1.f, e.style.transform.scale) + std::fabs(e.style.transform.tx) +
              std::fabs(e.style.transform.ty);
    r = Rect{r.x - g, r.y - g, r.w + 2 * g, r.h + 2 * g};
  }
  if (e.style.clip || e.kind == Kind::Scroll) return r;
  for (int c : e.children) r = r.Union(SubtreeBounds(tree, c));
  return r;
}

// An element's opaque fill paints over its own shadow at once: the part it
// covers whole (clear of the rounded corners and of the fill's blended
// edge pixel), most of a large card's pixels, is clipped out of the shadow
// on whole device pixels, which Cairo keeps as boxes on its fast path.
// Saves the context when it clips (the caller restores it).
bool ClipOutCoveredMiddle(cairo_t* cr, const Element& e) {
  const Style& s = e.style;
  if (s.gradient || s.background.a != 255) return false;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0) return false;
  const float in = std::max({s.radius.tl, s.radius.tr, s.radius.br, s.radius.bl}) + 1;
  double x0 = e.rect.x + in, y0 = e.rect.y + in, x1 = e.rect.right() - in, y1 = e.rect.bottom() - in;
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  x0 = std::ceil(x0), y0 = std::ceil(y0), x1 = std::floor(x1), y1 = std::floor(y1);
  if (x1 - x0 < 8 || y1 - y0 < 8) return false;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, -1e6, -1e6, 2e6, 2e6);
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_matrix(cr, &m);
  return true;
}

// Whether an element's edge pictures can reach `clip`: its border and
// inset shadows lie within `reach` of its edges and inside the squares of
// its rounded corners, antialiasing a pixel further.
bool EdgesReach(const Element& e, const Rect& clip) {
  const Style& s = e.style;
  float reach = s.border_width;
  for (const Shadow& sh : s.shadows) {
    if (sh.inset) reach = std::max(reach, std::abs(sh.x) + std::abs(sh.y) + std::max(0.f, sh.spread));
  }
  reach += 1;
  const Rect& r = e.rect;
  const Rect inner{r.x + reach, r.y + reach, r.w - 2 * reach, r.h - 2 * reach};
  if (!(inner.w > 0 && inner.h > 0 && clip.x >= inner.x && clip.y >= inner.y && clip.right() <= inner.right() &&
        clip.bottom() <= inner.bottom())) {
    return true;
  }
  auto corner = [&](float radius, float x, float y) {
    return radius > 0 && !clip.Intersect(Rect{x, y, radius + reach, radius + reach}).Empty();
  };
  const Corners& k = s.radius;
  return corner(k.tl, r.x, r.y) || corner(k.tr, r.right() - k.tr - reach, r.y) ||
         corner(k.br, r.right() - k.br - reach, r.bottom() - k.br - reach) ||
         corner(k.bl, r.x, r.bottom() - k.bl - reach);
}

}  // namespace

void PaintPass::Paint(cairo_t* cr, double scale, PaintCache& cache, const std::vector<Rect>& areas, Color clear,
                      const PaintScene& scene) {
  // One area at a time: Cairo composites through a clip of several boxes
  // on another road than through one box, and that road rounds the
  // coverage of antialiased edges differently, so a partial repaint of two
  // areas at once left pixels a unit away from what a whole repaint draws.
  // An area painted after one it overlaps paints the overlap again whole.
  for (const Rect& a : areas) {
    if (!a.Empty()) PaintArea(cr, scale, cache, a, clear, scene);
  }
}

void PaintPass::PlanBackdrop(double scale, const Rect& clip, Color clear, const PaintScene& scene) {
  uint64_t behind = 0;
  const int at = BackdropElement(scale, clear, scene, &behind);
  if (at < 0) {
    if (backdrop_) {
      backdrop_->at = -1;
      backdrop_->skip = backdrop_->capture = false;
    }
    return;
  }
  if (!backdrop_) backdrop_ = std::make_unique<Backdrop>();
  Backdrop& b = *backdrop_;
  const Rect r = BackdropBox(scene.tree[at]);
  const int x0 = static_cast<int>(std::floor(r.x * scale)), y0 = static_cast<int>(std::floor(r.y * scale));
  const int x1 = static_cast<int>(std::ceil(r.right() * scale)), y1 = static_cast<int>(std::ceil(r.bottom() * scale));
  const bool same = b.valid && b.behind == behind && b.x == x0 && b.y == y0 && b.w == x1 - x0 && b.h == y1 - y0;
  const bool inside = clip.x * scale >= x0 && clip.y * scale >= y0 && clip.right() * scale <= x1 &&
                      clip.bottom() * scale <= y1;
  const bool covers = clip.x * scale <= x0 && clip.y * scale <= y0 && clip.right() * scale >= x1 &&
                      clip.bottom() * scale >= y1;
  b.at = at;
  b.skip = same && inside;
  b.capture = !b.skip && covers && x1 > x0 && y1 > y0;
  if (b.capture) {
    b.valid = false;
    b.behind = behind;
    b.x = x0;
    b.y = y0;
    b.w = x1 - x0;
    b.h = y1 - y0;
  }
}

void PaintPass::PaintArea(cairo_t* cr, double scale, PaintCache& cache, const Rect& clip, Color clear,
                          const PaintScene& scene) {
  cairo_save(cr);
  cairo_scale(cr, scale, scale);
  cairo_new_path(cr);
  cairo_rectangle(cr, clip.x, clip.y, clip.w, clip.h);
  cairo_clip(cr);
  PlanBackdrop(scale, clip, clear, scene);
  // Kept pixels to restore cover the whole area: no clearing under them.
  if (!backdrop_ || !backdrop_->skip) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, clear.r / 255.0, clear.g / 255.0, clear.b / 255.0, clear.a / 255.0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  Painter p(cr, scale, cache);
  if (!scene.tree.empty()) PaintElement(p, scene, scene.tree, 0, clip);
  if (backdrop_) backdrop_->skip = backdrop_->capture = false;
  PaintGhosts(cr, p, scale, scene);
  cairo_restore(cr);
}

void PaintPass::PaintGhosts(cairo_t* cr, Painter& p, double scale, const PaintScene& scene) const {
  for (const Ghost& g : scene.ghosts) {
    double ms = g.exit.ms > 0 ? g.exit.ms : 1;
    double t = std::clamp((scene.time_ms - g.start_ms) / ms, 0.0, 1.0);
    double k = EaseOutCubic(t);
    const Rect& r = g.tree[0].rect;
    cairo_save(cr);
    cairo_translate(cr, 0, g.exit.dy * k);
    double sc = 1 + (g.exit.scale - 1) * k;
    cairo_translate(cr, r.x + r.w / 2, r.y + r.h / 2);
    cairo_scale(cr, sc, sc);
    cairo_translate(cr, -(r.x + r.w / 2), -(r.y + r.h / 2));
    cairo_push_group(cr);
    PaintElement(p, scene, g.tree, 0, Rect{-1e6f, -1e6f, 2e6f, 2e6f});
    cairo_pattern_t* pic = cairo_pop_group(cr);
    if (g.exit.blur > 0) {
      cairo_surface_t* surface = nullptr;
      if (cairo_pattern_get_surface(pic, &surface) == CAIRO_STATUS_SUCCESS) BlurImage(surface, g.exit.blur * k * scale);
    }
    cairo_set_source(cr, pic);
    cairo_paint_with_alpha(cr, 1 - k);
    cairo_pattern_destroy(pic);
    cairo_restore(cr);
  }
}

namespace {
// What an element paints of its own under its children: its outer
// shadows, its fill, its draw hook, and its text, icon or picture.
void PaintOwnPicture(Painter& p, const Element& e) {
  const Style& s = e.style;
  cairo_t* cr = p.cairo();
  const bool outer = std::any_of(s.shadows.begin(), s.shadows.end(), [](const Shadow& sh) { return !sh.inset; });
  const bool holed = outer && ClipOutCoveredMiddle(cr, e);
  for (const Shadow& sh : s.shadows) {
    if (!sh.inset) p.Shadow(e.rect, s.radius, sh);
  }
  if (holed) cairo_restore(cr);
  if (s.gradient) {
    p.FillGradient(e.rect, s.radius, *s.gradient);
  } else {
    p.FillRect(e.rect, s.radius, s.background);
  }
  if (e.draw) e.draw(p, e.rect);
  if (e.kind == Kind::Text && e.text_block) {
    float bw = s.border_width;
    float tx = e.rect.x + bw + s.padding.left, ty = e.rect.y + bw + s.padding.top;
    if (e.text_style.shadow) p.TextShadow(*e.text_block, tx, ty, *e.text_style.shadow);
    p.Text(*e.text_block, tx, ty, e.text_style.color);
  } else if (e.kind == Kind::Icon && e.icon) {
    p.DrawIcon(*e.icon, e.rect, e.icon_color);
  } else if (e.kind == Kind::Image && e.image) {
    p.DrawImage(static_cast<cairo_surface_t*>(e.image.get()), e.rect, e.image_contain);
  }
}
}  // namespace

void PaintPass::PaintElement(Painter& p, const PaintScene& scene, const std::vector<Element>& tree, int i,
                             const Rect& clip) const {
  const Element& e = tree[i];
  if (e.hidden || e.style.opacity <= 0) return;
  // Behind the keep_backdrop element: its kept pixels stand for every
  // earlier picture over its box, so only its ancestors are walked (for
  // what they paint above it).
  bool kept = false;
  if (backdrop_ && backdrop_->at >= 0 && &tree == &scene.tree && (backdrop_->skip || backdrop_->capture)) {
    if (i == backdrop_->at) {
      PaintBackdrop(p, i);
    } else if (backdrop_->skip) {
      bool ancestor = false;
      for (int a = scene.tree[backdrop_->at].parent; a >= 0 && !ancestor; a = scene.tree[a].parent) ancestor = a == i;
      if (!ancestor) return;
      kept = true;
    }
  }
  const Style& s = e.style;
  cairo_t* cr = p.cairo();
  float o = PaintOverhang(e);
  Rect vis{e.rect.x - o, e.rect.y - o, e.rect.w + 2 * o, e.rect.h + 2 * o};
  bool transformed = !s.transform.Identity();
  bool own_visible = transformed || !vis.Intersect(clip).Empty();
  if (!own_visible && (s.clip || e.kind == Kind::Scroll)) return;
  // A blur under half a device pixel shows nothing: no group for it.
  bool blurred = s.blur * p.scale() >= 0.5;
  bool group = s.opacity < 1 || blurred;
  // An element that paints nothing here and makes no group changes no
  // state its children see: they save and restore their own. Most of a
  // small repaint's elements are such (a wheel step repaints a strip of a
  // window of some hundred elements), and a save copies the whole state.
  const bool saves = own_visible || group;
  if (saves) cairo_save(cr);
  if (transformed) {
    const Transform& t = s.transform;
    double ox = e.rect.x + e.rect.w * t.origin_x, oy = e.rect.y + e.rect.h * t.origin_y;
    cairo_translate(cr, ox + t.tx, oy + t.ty);
    if (t.rotate != 0) cairo_rotate(cr, t.rotate * 3.14159265358979323846 / 180);
    if (t.scale != 1) cairo_scale(cr, t.scale, t.scale);
    cairo_translate(cr, -ox, -oy);
  }
  if (group) {
    // A group surface is as large as the clip: bound it to the element's
    // picture so a faded control does not clear a window-sized buffer.
    Rect sub = vis;
    for (int c : e.children) {
      const Element& ch = tree[c];
      float co = PaintOverhang(ch);
      sub = sub.Union(Rect{ch.rect.x - co, ch.rect.y - co, ch.rect.w + 2 * co, ch.rect.h + 2 * co});
    }
    if (!e.children.empty() && !transformed) sub = sub.Union(SubtreeBounds(tree, i));
    cairo_rectangle(cr, sub.x, sub.y, sub.w, sub.h);
    cairo_clip(cr);
    cairo_push_group(cr);
  }

  if (own_visible && !kept) PaintOwnPicture(p, e);
  // A leaf's clip would hold nothing: most elements are leaves.
  if (!e.children.empty()) PaintChildren(p, scene, tree, i, clip);
  // Over the kept pixels only the area around the keep_backdrop element
  // is painted: an ancestor's edges far from it are left out.
  if (own_visible && (!kept || EdgesReach(e, clip))) {
    for (const Shadow& sh : s.shadows) {
      if (sh.inset) p.Shadow(e.rect, s.radius, sh);
    }
    p.StrokeInside(e.rect, s.radius, s.border_width, s.border_color);
  }
  if (own_visible) {
    if (e.draw_over) e.draw_over(p, e.rect);
    if (e.focus_ring && scene.focus_visible && e.id == scene.focused) {
      p.FocusRing(e.rect, e.focus_ring_custom_radius ? e.focus_ring_radius : s.radius, e.focus_ring_color,
                  e.focus_ring_offset, scene.focus_ring_width);
    }
  }
  if (group) {
    cairo_pattern_t* pic = cairo_pop_group(cr);
    if (blurred) {
      cairo_surface_t* surface = nullptr;
      if (cairo_pattern_get_surface(pic, &surface) == CAIRO_STATUS_SUCCESS) BlurImage(surface, s.blur * p.scale());
    }
    cairo_set_source(cr, pic);
    cairo_paint_with_alpha(cr, s.opacity);
    cairo_pattern_destroy(pic);
  }
  if (saves) cairo_restore(cr);
}

void PaintPass::PaintChildren(Painter& p, const PaintScene& scene, const std::vector<Element>& tree, int i,
                              const Rect& clip) const {
  const Element& e = tree[i];
  const Style& s = e.style;
  cairo_t* cr = p.cairo();
  const bool transformed = !s.transform.Identity();
  Rect cclip = clip;
  bool clips = s.clip || e.kind == Kind::Scroll;
  bool rounded = clips && s.radius.Any();
  if (clips) {
    // A plain rectangle clip for every child; the rounded one only for
    // children that reach into a rounded corner (rounded clips make Cairo
    // mask every operation under them).
    cairo_save(cr);
    p.Clip(e.rect, Corners{});
    cclip = clip.Intersect(e.rect);
    if (transformed) cclip = clip;
  }
  // Only what this repaint reaches of the child counts: away from the
  // corners the rounded clip and the plain one keep the same pixels.
  auto touches_corner = [&](int c) {
    Rect b = SubtreeBounds(tree, c).Intersect(Rect{cclip.x - 1, cclip.y - 1, cclip.w + 2, cclip.h + 2});
    const Rect& r = e.rect;
    const Corners& k = s.radius;
    return (k.tl > 0 && !b.Intersect(Rect{r.x, r.y, k.tl, k.tl}).Empty()) ||
           (k.tr > 0 && !b.Intersect(Rect{r.right() - k.tr, r.y, k.tr, k.tr}).Empty()) ||
           (k.br > 0 && !b.Intersect(Rect{r.right() - k.br, r.bottom() - k.br, k.br, k.br}).Empty()) ||
           (k.bl > 0 && !b.Intersect(Rect{r.x, r.bottom() - k.bl, k.bl, k.bl}).Empty());
  };
  auto paint_child = [&](int c) {
    if (rounded && touches_corner(c)) {
      cairo_save(cr);
      p.Clip(e.rect, s.radius);
      PaintElement(p, scene, tree, c, cclip);
      cairo_restore(cr);
    } else {
      PaintElement(p, scene, tree, c, cclip);
    }
  };
  if (!e.children.empty()) {
    bool any_z = false;
    for (int c : e.children) any_z = any_z || tree[c].style.z != 0;
    if (any_z) {
      std::vector<int> kids = e.children;
      std::stable_sort(kids.begin(), kids.end(), [&](int a, int b) { return tree[a].style.z < tree[b].style.z; });
      for (int c : kids) paint_child(c);
    } else {
      for (int c : e.children) paint_child(c);
    }
  }
  if (clips) cairo_restore(cr);
}

}  // namespace kivo::ui
