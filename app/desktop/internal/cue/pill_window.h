// PillWindow: the Action Cue's overlay window itself, a transparent,
// non-activating window kept above the others, sized and placed for a
// pill width at the bottom centre of the primary display's work area,
// taking the pointer only inside the capsule. RunWindow (window.h) owns
// the one there is and decides what it shows.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <memory>
#include <optional>

#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/internal/uigtk/window.h"

namespace kivo::cue {

class PillWindow {
 public:
  explicit PillWindow(uigtk::Window::View view);
  PillWindow(const PillWindow&) = delete;
  PillWindow& operator=(const PillWindow&) = delete;

  // Sizes the window to `width` x 100 at the bottom centre of the primary
  // display's work area; nothing when the size is the one last set.
  void Place(int width);
  // The pill's laid-out rectangle: the input region follows it, rebuilt
  // only when it changed. Returns whether it did.
  bool SetPill(float x, float y, float w, float h);
  // No input anywhere (the pill is gone or about to change).
  void ClearPill();
  void Show();
  void Hide();
  bool visible() const { return visible_; }
  // How often the input region was set (for tests of its economy).
  int region_updates() const { return region_updates_; }
  uigtk::Window& window() { return *win_; }

 private:
  std::unique_ptr<uigtk::Window> win_;
  int last_w_ = 0, last_h_ = 0;
  std::optional<ui::Rect> last_bounds_;
  bool visible_ = false;
  int region_updates_ = 0;
};

}  // namespace kivo::cue
