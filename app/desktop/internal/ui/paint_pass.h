// The paint pass of a window's frame: draws the laid-out tree (and the
// ghosts fading out) into a Cairo context, inside the areas the damage
// asked for, one area at a time.
//
// A keep_backdrop element has the pixels behind it kept: a repaint inside
// its box restores them and paints only the element and what lies above
// it; a repaint that covers the box takes a fresh copy. What the pixels
// were painted from is a signature of every picture under the box (the
// damage pass's), so a change behind the element drops the copy.
//
// Ui owns one PaintPass and calls Paint from Ui::Paint and Ui::PaintAreas
// after EndFrame. Thread-safety: UI thread only, as the Ui that owns it.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/desktop/internal/ui/damage.h"
#include "app/desktop/internal/ui/element.h"
#include "app/desktop/internal/ui/ghost.h"
#include "app/desktop/internal/ui/painter.h"

namespace kivo::ui {

// What one paint of a frame draws.
struct PaintScene {
  const std::vector<Element>& tree;
  const std::vector<Ghost>& ghosts;
  const PaintedMap& painted;  // this frame's pictures (the damage pass's)
  int keeper = -1;            // the keep_backdrop element, or -1
  uint64_t focused = 0;
  bool focus_visible = false;
  float focus_ring_width = 0;
  double time_ms = 0;
};

class PaintPass {
 public:
  PaintPass();
  ~PaintPass();
  PaintPass(const PaintPass&) = delete;
  PaintPass& operator=(const PaintPass&) = delete;

  // Paints what lies inside `areas` (device pixels = logical * scale),
  // cleared to `clear` first.
  void Paint(cairo_t* cr, double scale, PaintCache& cache, const std::vector<Rect>& areas, Color clear,
             const PaintScene& scene);
  // Repaints that took the pixels behind the keep_backdrop element from
  // the frame that painted them.
  uint64_t backdrops_reused() const;

 private:
  struct Backdrop;
  void PaintArea(cairo_t* cr, double scale, PaintCache& cache, const Rect& clip, Color clear, const PaintScene& scene);
  // Decides whether this area takes or uses the kept pixels.
  void PlanBackdrop(double scale, const Rect& clip, Color clear, const PaintScene& scene);
  void PaintGhosts(cairo_t* cr, Painter& p, double scale, const PaintScene& scene) const;
  int BackdropElement(double scale, Color clear, const PaintScene& scene, uint64_t* behind) const;
  void PaintBackdrop(Painter& p, int i) const;
  void PaintElement(Painter& p, const PaintScene& scene, const std::vector<Element>& tree, int i,
                    const Rect& clip) const;
  void PaintChildren(Painter& p, const PaintScene& scene, const std::vector<Element>& tree, int i,
                     const Rect& clip) const;

  std::unique_ptr<Backdrop> backdrop_;
};

}  // namespace kivo::ui
