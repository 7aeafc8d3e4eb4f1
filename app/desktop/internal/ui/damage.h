// The damage pass of a window's frame: what each element paints now (a
// signature of its paint fields, where it shows, which scroll container
// carries it), compared with the last frame's, gives the areas a repaint
// must cover and the one scroll move that can be blitted instead.
//
// Ui owns one Damage and calls Compute at the end of each frame, after the
// layout; the host reads the result (Ui::damage_areas, Ui::scroll_move)
// before it paints, and the paint pass reads the pictures (painted()) to
// tell what lies behind a kept backdrop.
//
// Thread-safety: UI thread only, as the Ui that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "app/desktop/internal/ui/element.h"
#include "app/desktop/internal/ui/ghost.h"

namespace kivo::ui {

// The one scroll container whose content moved: its pixels move by dy
// (content scrolled up: negative).
struct ScrollMove {
  Rect area;
  float dy = 0;
};

// What an element paints in one frame.
struct Painted {
  uint64_t sig = 0;
  Rect visual;
  uint64_t scroller = 0;  // innermost scroll container
};
using PaintedMap = std::unordered_map<uint64_t, Painted>;

// What the damage of a frame is worked out from.
struct DamageScene {
  const std::vector<Element>& tree;
  const std::vector<Ghost>& ghosts;
  uint64_t focused = 0;
  bool focus_visible = false;
  float focus_ring_width = 0;
  double time_ms = 0;
  float width = 0, height = 0;
  double scale = 1;
};

class Damage {
 public:
  Damage() = default;
  Damage(const Damage&) = delete;
  Damage& operator=(const Damage&) = delete;

  // This frame's damage against the last Compute's; the whole window when
  // its size or scale changed.
  void Compute(const DamageScene& scene);

  // The bounding box of the damage, and the separate areas it is made of
  // (a spinner in one corner and a scroll strip in another stay two small
  // areas rather than one large box), on whole device pixels.
  const Rect& box() const { return box_; }
  const std::vector<Rect>& areas() const { return areas_; }
  const std::optional<ScrollMove>& scroll_move() const { return scroll_move_; }
  // This frame's pictures, by element id.
  const PaintedMap& painted() const { return painted_; }

 private:
  // Compute's steps: what every element (and ghost) paints now; the scroll
  // containers whose offset changed (by how much); the damage of their
  // move (setting scroll_move_ for one that can be blitted); the damage of
  // the elements whose picture changed, came or went.
  void PaintedNow(const DamageScene& scene, PaintedMap& out);
  std::unordered_map<uint64_t, float> MovedScrollers(const std::vector<Element>& tree);
  void ScrollDamage(const DamageScene& scene, const std::unordered_map<uint64_t, float>& moved, const PaintedMap& now,
                    std::vector<Rect>& out);
  void ChangedDamage(const PaintedMap& now, uint64_t shifted, std::vector<Rect>& out) const;

  PaintedMap painted_;
  // The map this frame's pictures are gathered in, and the nodes of the
  // frame before last's, kept for the next frame: the map has a node per
  // element, and a frame that freed and allocated them all anew spent a
  // good share of its allocations on it.
  PaintedMap painting_;
  std::vector<PaintedMap::node_type> spare_painted_;
  std::unordered_map<uint64_t, float> scroll_seen_;
  Rect box_;
  std::vector<Rect> areas_;
  std::optional<ScrollMove> scroll_move_;
  float last_w_ = -1, last_h_ = -1;
  double last_scale_ = 0;
};

}  // namespace kivo::ui
