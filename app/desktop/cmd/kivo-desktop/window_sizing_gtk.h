// The window-sizing interfaces over GTK 3: a top-level window as a
// SizableWindow, and the displays of its screen with their work areas.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <vector>

#include <gtk/gtk.h>

#include "app/desktop/cmd/kivo-desktop/window_sizing.h"

namespace kivo::desktop {

class GtkSizableWindow final : public SizableWindow {
 public:
  explicit GtkSizableWindow(GtkWindow* w) : w_(w) {}
  bool MaximisedOrFullScreen() const override;
  IntRect ContentBounds() const override;
  IntRect Bounds() const override;
  void SetContentSize(int w, int h) override;
  void SetContentBounds(const IntRect& r) override;

 private:
  GtkWindow* w_;
};

// Every monitor of the default display, primary marked.
std::vector<DisplayArea> GtkDisplays();

// Minimum size, then the content resized to `size` and centred where it is
// (kept inside the work area of its display).
void ResizeGtkWindow(GtkWindow* w, ContentSize size);

}  // namespace kivo::desktop
