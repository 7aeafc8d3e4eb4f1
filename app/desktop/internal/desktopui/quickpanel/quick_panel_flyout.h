// The suggestion flyout's host: the panel window's hold on the small
// window beside its search row that lists the suggestions. The panel's
// frame hands it the flyout's anchor (the search row's band, in panel
// coordinates) and height on every frame (syncSuggestions); the host
// creates the window on the first list, shows it without taking the focus,
// moves and resizes it as the list and the caret move, redraws it when the
// list was rebuilt, and hides it when the list goes. Where the window
// system put it (above the search row where it fits, else below) decides
// the order the list is drawn in (suggestBelow).
//
// The window itself enters through qpFlyoutHandle, so the host is
// headless: the quick-panel role supplies a GTK window, tests a fake.
//
// Thread-safety: the UI toolkit's main thread only. Showing, hiding and
// moving are posted to the main loop, never done inside a frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

// What a host needs of a flyout window.
class qpFlyoutHandle {
 public:
  virtual ~qpFlyoutHandle() = default;
  virtual void Destroy() = 0;
  virtual void Hide() = 0;
  virtual void Invalidate() = 0;
  // The rectangle, in panel-window coordinates, the flyout is placed
  // against: above it where it fits, else below, 8 pixels away.
  virtual void SetAnchor(const ui::Rect& anchor) = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void ShowInactive() = 0;  // shows it without taking the focus
  // Where the flyout's top landed, relative to the panel's content top;
  // none while the window system has not placed it.
  virtual std::optional<float> Top() const = 0;
};

class qpSuggestionFlyout {
 public:
  // `create` makes the window; the function it is given runs whenever the
  // window system moved the flyout. `stable`: a shown flyout is never
  // moved and resized at once but hidden and shown again at its new place
  // (a Wayland popup stays where it was mapped).
  using Create = std::function<std::unique_ptr<qpFlyoutHandle>(std::function<void()> moved)>;
  qpSuggestionFlyout(quickPanelState& p, bool stable, std::function<void(std::function<void()>)> post, Create create);
  ~qpSuggestionFlyout();
  qpSuggestionFlyout(const qpSuggestionFlyout&) = delete;
  qpSuggestionFlyout& operator=(const qpSuggestionFlyout&) = delete;

  // Brings the flyout to the anchor and height (0: hidden).
  void sync(const ui::Rect& anchor, int height);
  void hide();
  // The panel window moved or changed its size: a shown flyout is placed
  // anew beside it (where it lands is read when the window system reports
  // the flyout's move).
  void panelMoved();
  bool shown() const { return shown_; }

 private:
  // Runs `fn` on the flyout on the main loop after the frame, in the order
  // posted; nothing once the host has gone.
  void later(std::function<void(qpFlyoutHandle&)> fn);
  // Reads where the flyout landed; true when that flipped the list's order
  // (the flyout was asked to redraw).
  bool checkPlacement();

  quickPanelState& p_;
  const bool stable_;
  std::function<void(std::function<void()>)> post_;
  Create create_;
  std::unique_ptr<qpFlyoutHandle> flyout_;
  ui::Rect anchor_;
  int height_ = 0;
  uint64_t version_ = 0;
  bool shown_ = false;
  // Dropped with the host: posted work that runs later does nothing.
  std::shared_ptr<qpSuggestionFlyout*> alive_ = std::make_shared<qpSuggestionFlyout*>(this);
};

}  // namespace kivo::desktopui
