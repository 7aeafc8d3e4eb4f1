#include "app/desktop/internal/ui/damage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "app/desktop/internal/ui/paint_hash.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/text.h"

namespace kivo::ui {
namespace {

float Area(const Rect& r) { return r.Empty() ? 0 : r.w * r.h; }

// The damage rectangles, in the order they were found, as the few areas a
// frame repaints: each joins an area it touches (within 8 pixels) when the
// joined box costs little more than the two apart (a scroll thumb's thin
// column beside a pinned header's wide strip stays two areas, not the box
// around both). At most eight areas are kept: past that the two whose box
// adds the fewest pixels join, so a page whose texts change here and there
// (another device's detail: its name, its paths, a date) repaints those
// few places rather than the box around all of them.
std::vector<Rect> MergeDamage(const std::vector<Rect>& rects, const Rect& window) {
  constexpr size_t kMaxAreas = 8;
  std::vector<Rect> areas;
  auto join_cheapest = [&] {
    size_t bi = 0, bj = 1;
    float best = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < areas.size(); ++i) {
      for (size_t j = i + 1; j < areas.size(); ++j) {
        float added = Area(areas[i].Union(areas[j])) - Area(areas[i]) - Area(areas[j]);
        if (added < best) {
          best = added;
          bi = i;
          bj = j;
        }
      }
    }
    areas[bi] = areas[bi].Union(areas[bj]);
    areas.erase(areas.begin() + static_cast<std::ptrdiff_t>(bj));
  };
  for (Rect r : rects) {
    r = r.Intersect(window);
    if (r.Empty()) continue;
    bool merged = false;
    for (Rect& a : areas) {
      Rect grown{a.x - 8, a.y - 8, a.w + 16, a.h + 16};
      if (!grown.Intersect(r).Empty() && Area(a.Union(r)) <= 1.25f * (Area(a) + Area(r)) + 1024) {
        a = a.Union(r);
        merged = true;
        break;
      }
    }
    if (merged) continue;
    areas.push_back(r);
    if (areas.size() > kMaxAreas) join_cheapest();
  }
  return areas;
}

}  // namespace

namespace {

bool PaintsNothingOfItsOwn(const Element& e) {
  const Style& s = e.style;
  return (e.kind == Kind::Box || e.kind == Kind::Scroll || e.kind == Kind::Spacer) && s.background.a == 0 &&
         !s.gradient && (s.border_width <= 0 || s.border_color.a == 0) && s.shadows.empty() && s.blur <= 0 &&
         s.transform.Identity() && !e.draw && !e.draw_over && !e.focusable;
}

}  // namespace

void Damage::PaintedNow(const DamageScene& scene, PaintedMap& now) {
  struct Walk {
    const std::vector<Element>& t;
    PaintedMap& out;
    std::vector<PaintedMap::node_type>* spare = nullptr;
    // An id built twice in a frame keeps the picture of the last built.
    void Put(uint64_t id, const Painted& p) {
      if (spare == nullptr || spare->empty()) {
        out[id] = p;
        return;
      }
      PaintedMap::node_type node = std::move(spare->back());
      spare->pop_back();
      node.key() = id;
      node.mapped() = p;
      auto put = out.insert(std::move(node));
      if (!put.inserted) {
        put.position->second = p;
        spare->push_back(std::move(put.node));
      }
    }
    void Go(int i, uint64_t inherited, Rect clip, uint64_t scroller, float scroll_y) {
      const Element& e = t[i];
      if (e.hidden) return;
      const Style& s = e.style;
      // The box relative to the scroll container's content, so a scroll
      // that only moves an element's pixels does not count as a change.
      Rect rel = e.rect;
      rel.y += scroll_y;
      PaintHash ph{HashPod(inherited, rel)};
      e.PaintFields(ph);
      uint64_t h = ph.h;
      // A draw hook's picture is known only by its element: one that comes
      // is never taken for one that left (see ChangedDamage).
      if (e.draw || e.draw_over) h = Mix(h, e.id);
      float o = PaintOverhang(e);
      Rect vis{e.rect.x - o, e.rect.y - o, e.rect.w + 2 * o, e.rect.h + 2 * o};
      if (e.kind == Kind::Text && e.text_block) {
        // A text taller or wider than its box is drawn past it, unclipped.
        float bw = s.border_width;
        // Its shadow reaches as far past the glyphs as the overhang says.
        float so = e.text_style.shadow ? TextShadowReach(*e.text_style.shadow) : 0;
        vis = vis.Union(Rect{e.rect.x + bw + s.padding.left - 1 - so, e.rect.y + bw + s.padding.top - 1 - so,
                             e.text_block->width() + 2 + 2 * so, e.text_block->height() + 2 + 2 * so});
      }
      if (!s.transform.Identity()) {
        // A transformed element may cover more than its box: a generous box
        // keeps the damage honest without tracking the exact quad.
        float grow = std::max(e.rect.w, e.rect.h) * (std::max(1.f, s.transform.scale) - 1 + 0.5f);
        vis = Rect{vis.x + s.transform.tx - grow, vis.y + s.transform.ty - grow, vis.w + 2 * grow, vis.h + 2 * grow};
      }
      // A box that draws nothing of its own (no fill, border, shadow, hook
      // or focus ring; not blurred or transformed, which would move or
      // spread its children's pixels past their own boxes) changes no pixel
      // when it comes, goes or changes: its children's pictures say what
      // moved. A pane keyed by what it shows (another device's detail) is
      // then repainted where its contents differ, not as one whole box.
      if (PaintsNothingOfItsOwn(e)) vis = Rect{e.rect.x, e.rect.y, 0, 0};
      vis = vis.Intersect(clip);
      Put(e.id, Painted{h, vis, scroller});
      // What children inherit: the parent's opacity, transform and clip.
      uint64_t inh = HashPod(HashPod(HashPod(inherited, s.opacity), s.blur), s.transform);
      Rect cclip = clip;
      if (s.clip || e.kind == Kind::Scroll) {
        cclip = clip.Intersect(e.rect);
        inh = HashPod(inh, Rect{e.rect.x, e.rect.y + scroll_y, e.rect.w, e.rect.h});
      }
      uint64_t sc = scroller;
      float sy = scroll_y;
      if (e.kind == Kind::Scroll) {
        sc = e.id;
        sy = e.scroll_drawn;
        inh = Mix(inh, e.id);
      }
      for (int c : e.children) Go(c, inh, cclip, sc, sy);
    }
  };

  Rect window{0, 0, scene.width, scene.height};
  if (!scene.tree.empty()) Walk{scene.tree, now, &spare_painted_}.Go(0, 0, window, 0, 0);
  // The focus ring is part of the focused element's picture, and is drawn
  // around its box, as far out as its offset and the theme's width reach.
  if (auto it = now.find(scene.focused); it != now.end()) {
    Painted& p = it->second;
    p.sig = Mix(p.sig, scene.focus_visible ? 2 : 1);
    p.sig = PaintHash{p.sig}.Of(scene.focus_ring_width);
    auto e = std::find_if(scene.tree.begin(), scene.tree.end(),
                          [&](const Element& x) { return x.id == scene.focused; });
    if (scene.focus_visible && e != scene.tree.end() && e->focus_ring) {
      float o = std::max(0.f, e->focus_ring_offset) + scene.focus_ring_width + 1;
      p.visual = p.visual.Union(Rect{e->rect.x - o, e->rect.y - o, e->rect.w + 2 * o, e->rect.h + 2 * o});
    }
  }
  for (const Ghost& g : scene.ghosts) {
    PaintedMap gp;
    Walk{g.tree, gp}.Go(0, Mix(0x67686f7374ull, static_cast<uint64_t>(scene.time_ms * 1000)), window, 0, 0);
    // A ghost that blurs as it leaves spreads past its boxes.
    float spread = 3 * g.exit.blur;
    for (auto& [id, p] : gp) {
      p.visual = Rect{p.visual.x - spread, p.visual.y - spread, p.visual.w + 2 * spread, p.visual.h + 2 * spread};
      now[Mix(id, 0x67)] = p;
    }
  }
}

std::unordered_map<uint64_t, float> Damage::MovedScrollers(const std::vector<Element>& tree) {
  std::unordered_map<uint64_t, float> moved;
  std::unordered_map<uint64_t, float> seen;
  for (const Element& e : tree) {
    if (e.kind != Kind::Scroll) continue;
    // What moved is what was drawn: an offset that changed within a
    // device pixel moved nothing.
    seen[e.id] = e.scroll_drawn;
    if (auto it = scroll_seen_.find(e.id); it != scroll_seen_.end() && it->second != e.scroll_drawn) {
      moved[e.id] = it->second - e.scroll_drawn;
    }
  }
  scroll_seen_ = std::move(seen);
  return moved;
}

void Damage::ScrollDamage(const DamageScene& scene, const std::unordered_map<uint64_t, float>& moved,
                          const PaintedMap& now, std::vector<Rect>& out) {
  Rect window{0, 0, scene.width, scene.height};
  if (moved.size() != 1) {
    for (auto& [id, dy] : moved) {
      for (const Element& e : scene.tree) {
        if (e.id == id) out.push_back(e.rect.Intersect(window));
      }
    }
    return;
  }
  // One scroll container whose offset changed: its pixels move, and only
  // the strip it uncovers is painted (unless it sits in another scroller,
  // moved by more than its height or by a part of a device pixel).
  uint64_t sid = moved.begin()->first;
  float dy = moved.begin()->second;
  const Element* sc = nullptr;
  for (const Element& e : scene.tree) {
    if (e.id == sid) sc = &e;
  }
  Rect area = sc->rect.Intersect(window);
  bool nested = false;
  if (auto it = now.find(sid); it != now.end()) nested = it->second.scroller != 0;
  // Pixels move by whole device pixels only: shifted by a rounded amount
  // they would leave every kept row that part of a pixel off from where
  // the content now draws it, until something repaints it. Content is
  // drawn at offsets on device pixels, so a move is whole, except where a
  // float cannot hold such an offset (deep in a long text at a scale like
  // 1.25): that one repaints.
  const double device_dy = static_cast<double>(dy) * scene.scale;
  const bool whole_pixels = std::fabs(device_dy - std::round(device_dy)) < 1e-3;
  if (!nested && whole_pixels && std::fabs(dy) < area.h) {
    scroll_move_ = ScrollMove{area, dy};
    out.push_back(dy < 0 ? Rect{area.x, area.bottom() + dy, area.w, -dy} : Rect{area.x, area.y, area.w, dy});
    // The move carries every picture in the area, also those that are not
    // the container's content: an element over it (a floating button, a
    // ghost fading out) or under it and seen through it. Such a picture is
    // painted again where it was and where its copy went. The container
    // and its ancestors lie behind the content as fills the move keeps.
    const size_t at = static_cast<size_t>(sc - scene.tree.data());
    std::unordered_set<uint64_t> moving = {sid}, behind = {sid};
    for (size_t j = at + 1; j < scene.tree.size() && scene.tree[j].parent >= static_cast<int>(at); ++j) {
      if (scene.tree[j].kind == Kind::Scroll) moving.insert(scene.tree[j].id);
    }
    for (int a = sc->parent; a >= 0; a = scene.tree[a].parent) behind.insert(scene.tree[a].id);
    for (const auto& [id, p] : painted_) {
      if (moving.contains(p.scroller) || behind.contains(id)) continue;
      const Rect was = p.visual.Intersect(area);
      if (was.Empty()) continue;
      out.push_back(was);
      out.push_back(Rect{p.visual.x, p.visual.y + dy, p.visual.w, p.visual.h}.Intersect(area));
    }
  } else {
    out.push_back(area);
  }
}

void Damage::ChangedDamage(const PaintedMap& now, uint64_t shifted, std::vector<Rect>& out) const {
  // In the scroller whose pixels moved, the old pictures moved with them.
  float shift = scroll_move_ ? scroll_move_->dy : 0;
  auto old_visual = [&](const Painted& p) {
    Rect r = p.visual;
    if (shifted != 0 && p.scroller == shifted) {
      r.y += shift;
      r = r.Intersect(scroll_move_->area);
    }
    return r;
  };
  // Pictures that left, by signature: an element that comes with the very
  // picture one of them had, in the same place, repaints nothing (a card
  // keyed by the device it shows, when another device is picked: its
  // texts differ and say so themselves, its frame does not).
  std::unordered_multimap<uint64_t, const Painted*> gone;
  for (auto& [id, p] : painted_) {
    if (!now.contains(id)) gone.emplace(p.sig, &p);
  }
  auto same_as_gone = [&](const Painted& p) {
    auto [lo, hi] = gone.equal_range(p.sig);
    for (auto g = lo; g != hi; ++g) {
      if (g->second->scroller == p.scroller && g->second->visual == p.visual &&
          (p.scroller == 0 || p.scroller != shifted)) {
        gone.erase(g);
        return true;
      }
    }
    return false;
  };
  for (auto& [id, p] : now) {
    auto it = painted_.find(id);
    if (it == painted_.end()) {
      if (!same_as_gone(p)) out.push_back(p.visual);
    } else if (it->second.sig != p.sig) {
      out.push_back(p.visual);
      out.push_back(old_visual(it->second));
    } else if (p.scroller == 0 || p.scroller != shifted) {
      if (!(it->second.visual == p.visual)) {
        out.push_back(p.visual);
        out.push_back(old_visual(it->second));
      }
    }
  }
  for (auto& [sig, p] : gone) out.push_back(old_visual(*p));
}

void Damage::Compute(const DamageScene& scene) {
  PaintedMap& now = painting_;
  PaintedNow(scene, now);
  scroll_move_.reset();
  bool full = scene.width != last_w_ || scene.height != last_h_ || scene.scale != last_scale_;
  last_w_ = scene.width;
  last_h_ = scene.height;
  last_scale_ = scene.scale;
  std::unordered_map<uint64_t, float> moved = MovedScrollers(scene.tree);
  Rect window{0, 0, scene.width, scene.height};
  std::vector<Rect> areas = {window};
  if (!full) {
    std::vector<Rect> rects;
    ScrollDamage(scene, moved, now, rects);
    ChangedDamage(now, scroll_move_ ? moved.begin()->first : 0, rects);
    // The rects come in the maps' order, which hangs on what the maps held
    // before; merged in an order of their own, the same two frames give
    // the same areas however long the window has drawn.
    std::sort(rects.begin(), rects.end(),
              [](const Rect& a, const Rect& b) { return std::tie(a.y, a.x, a.h, a.w) < std::tie(b.y, b.x, b.h, b.w); });
    areas = MergeDamage(rects, window);
  }
  // Whole device pixels, so a partial repaint never blends an edge twice
  // (at a scale like 1.5 a whole logical pixel is not one).
  const double s = scene.scale > 0 ? scene.scale : 1;
  auto down = [s](float v) { return static_cast<float>(std::floor(v * s) / s); };
  auto up = [s](float v) { return static_cast<float>(std::ceil(v * s) / s); };
  Rect box;
  for (Rect& a : areas) {
    float x0 = down(a.x), y0 = down(a.y);
    a = Rect{x0, y0, up(a.right()) - x0, up(a.bottom()) - y0}.Intersect(window);
    box = box.Union(a);
  }
  areas_ = std::move(areas);
  box_ = box;
  painted_.swap(now);
  // The frame before last's pictures: their nodes serve the next frame.
  while (!now.empty()) spare_painted_.push_back(now.extract(now.begin()));
}

}  // namespace kivo::ui
