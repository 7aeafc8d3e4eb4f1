#include "app/desktop/internal/cue/pill_window.h"

#include <gtk/gtk.h>

#include <vector>

#include "app/desktop/internal/cue/pill_view.h"
#include "app/desktop/internal/cue/placement.h"
#include "app/desktop/internal/uigtk/layer_shell.h"
#include "app/desktop/internal/uigtk/monitor_area.h"
#include "app/desktop/internal/uigtk/overlay.h"
#include "app/desktop/internal/windowchrome/gtk_chrome.h"

namespace kivo::cue {

// Made through the window chrome as every overlay is (an alpha visual where
// the screen is composited); the pill draws its own capsule, so the window
// itself gets no card frame.
PillWindow::PillWindow(uigtk::Window::View view)
    : win_(windowchrome::NewFramelessWindow("Kivo Cue", 244, kWindowHeight, std::move(view))) {
  GtkWindow* w = win_->gtk_window();
  gtk_window_set_resizable(w, FALSE);
  // Undecorated, above the others, outside the taskbar and pager.
  uigtk::MakeOverlay(w);
  // On a Wayland compositor with layer surfaces the cue sits on the overlay
  // layer at the bottom centre of the output and never gets the keyboard;
  // as a top-level it would be tiled and focused there like any window.
  // Its bottom edge lies where an X11 window's placement puts it.
  win_->SetLayer(uigtk::LayerOptions{.layer = uigtk::LayerOptions::Layer::Overlay,
                                     .bottom = true,
                                     .margin_bottom = 106 - kWindowHeight,
                                     .keyboard = uigtk::LayerOptions::Keyboard::None,
                                     .name_space = "kivo-cue"});
  // The window is shown straight through GTK (without activation), so it
  // becomes the layer surface here, before anything maps it.
  win_->Realize();
  // Only the pill is painted; the rest of the window is see-through (by
  // its alpha under a compositor, by the window's shape without one).
  win_->SetClear(ui::Color::Rgba(0, 0, 0, 0));
  uigtk::SetInputRegion(w, {});
  uigtk::SetVisibleShape(w, std::vector<uigtk::InputRect>{});
}

void PillWindow::Place(int width) {
  if (width == last_w_ && kWindowHeight == last_h_) return;
  last_w_ = width;
  last_h_ = kWindowHeight;
  Area work, bounds;
  if (const auto m = uigtk::PrimaryMonitorArea()) {
    work = {m->work_area.x, m->work_area.y, m->work_area.width, m->work_area.height};
    bounds = {m->bounds.x, m->bounds.y, m->bounds.width, m->bounds.height};
  }
  const Point at = BottomCentre(work, bounds, width);
  // Not resizable: the window takes its size from its request.
  gtk_widget_set_size_request(GTK_WIDGET(win_->gtk_window()), width, kWindowHeight);
  gtk_window_resize(win_->gtk_window(), width, kWindowHeight);
  gtk_window_move(win_->gtk_window(), at.x, at.y);
}

bool PillWindow::SetPill(float x, float y, float w, float h) {
  const ui::Rect r{x, y, w, h};
  if (last_bounds_ && *last_bounds_ == r) return false;
  last_bounds_ = r;
  const std::vector<uigtk::InputRect> pill = pillInputRegion(x, y, w, h);
  uigtk::SetInputRegion(win_->gtk_window(), pill);
  uigtk::SetVisibleShape(win_->gtk_window(), pill);
  ++region_updates_;
  return true;
}

void PillWindow::ClearPill() {
  last_bounds_.reset();
  uigtk::SetInputRegion(win_->gtk_window(), {});
  uigtk::SetVisibleShape(win_->gtk_window(), std::vector<uigtk::InputRect>{});
}

void PillWindow::Show() {
  if (visible_) return;
  visible_ = true;
  uigtk::ShowWithoutActivation(win_->gtk_window());
  win_->RequestRedraw();
}

void PillWindow::Hide() {
  if (!visible_) return;
  visible_ = false;
  ClearPill();
  gtk_widget_hide(GTK_WIDGET(win_->gtk_window()));
}

}  // namespace kivo::cue
