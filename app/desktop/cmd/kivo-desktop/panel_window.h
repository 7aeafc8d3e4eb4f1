// The Quick Panel role's GTK windows. PanelSurface holds the panel (an
// overlay that takes the keyboard only while it is shown) and its two
// flyouts, the preview beside it and the suggestions over its search row;
// they are made once when the role starts, and each open only binds them
// to its session through NewPanelWindow, whose hold draws the session's
// frames, places the flyouts against the panel and turns a loss of focus
// into the model's delayed dismissal.
//
// Thread-safety: UI thread only; what a GTK signal starts is posted to
// the UI loop (PostToUi), never run inside a frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/desktop/internal/desktopui/quickpanel/quick_panel_host.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/uigtk/window.h"

namespace kivo::desktop {

class PanelSurface {
 public:
  PanelSurface();
  PanelSurface(const PanelSurface&) = delete;
  PanelSurface& operator=(const PanelSurface&) = delete;
  uigtk::Window& window() { return *win_; }
  uigtk::Window& satellite() { return *sat_; }
  uigtk::Window& suggestions() { return *sug_; }
  // The session's views of the three windows; empty: nothing is drawn.
  void Bind(std::function<void(ui::Ui&)> view, std::function<void(ui::Ui&)> satellite,
            std::function<void(ui::Ui&)> suggestions) {
    view_ = std::move(view);
    satView_ = std::move(satellite);
    sugView_ = std::move(suggestions);
  }

 private:
  void Draw(ui::Ui& ui);
  void DrawSatellite(ui::Ui& ui);
  void DrawSuggestions(ui::Ui& ui);
  std::function<void(ui::Ui&)> view_, satView_, sugView_;
  std::unique_ptr<uigtk::Window> win_;
  // The preview beside the panel and the suggestions over its search row.
  std::unique_ptr<uigtk::Window> sat_, sug_;
};

// One session's hold on the surface, placed at `at` (none: where the
// window manager puts it); `closed` runs on the UI loop when the system
// closes the window, `targetName` names the paste's target in the view.
std::unique_ptr<desktopui::PanelWindow> NewPanelWindow(PanelSurface& surface, desktopui::quickPanelState& p,
                                                       std::optional<std::pair<int, int>> at,
                                                       std::function<void()> closed,
                                                       std::function<std::string()> targetName,
                                                       desktopui::qpFrameDeps deps);

}  // namespace kivo::desktop
