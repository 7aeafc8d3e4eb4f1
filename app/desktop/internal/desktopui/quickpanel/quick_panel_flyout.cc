#include "app/desktop/internal/desktopui/quickpanel/quick_panel_flyout.h"

#include <utility>

namespace kivo::desktopui {

qpSuggestionFlyout::qpSuggestionFlyout(quickPanelState& p, bool stable, std::function<void(std::function<void()>)> post,
                                       Create create)
    : p_(p), stable_(stable), post_(std::move(post)), create_(std::move(create)) {}

qpSuggestionFlyout::~qpSuggestionFlyout() {
  *alive_ = nullptr;
  if (flyout_) flyout_->Destroy();
}

void qpSuggestionFlyout::sync(const ui::Rect& anchor, int height) {
  if (height <= 0) {
    hide();
    return;
  }
  const bool anchorChanged = anchor != anchor_;
  const bool sizeChanged = anchor.w != anchor_.w || height != height_;
  const bool rebuilt = p_.suggestionCache.version != version_;
  anchor_ = anchor;
  height_ = height;
  version_ = p_.suggestionCache.version;
  const int width = static_cast<int>(anchor.w);
  if (flyout_) {
    if (shown_ && anchorChanged && sizeChanged && stable_) {
      shown_ = false;
      later([](qpFlyoutHandle& f) { f.Hide(); });
    }
    if (anchorChanged) later([anchor](qpFlyoutHandle& f) { f.SetAnchor(anchor); });
    if (sizeChanged) later([width, height](qpFlyoutHandle& f) { f.SetSize(width, height); });
  } else {
    flyout_ = create_([alive = std::weak_ptr<qpSuggestionFlyout*>(alive_)] {
      auto a = alive.lock();
      if (a && *a) (*a)->checkPlacement();
    });
    if (!flyout_) return;
    later([anchor, width, height](qpFlyoutHandle& f) {
      f.SetSize(width, height);
      f.SetAnchor(anchor);
    });
  }
  const bool showing = !shown_;
  if (showing) {
    shown_ = true;
    later([](qpFlyoutHandle& f) { f.ShowInactive(); });
  }
  // One redraw: a placement that flips the list's order asks for it too.
  const bool flipped = (showing || anchorChanged || sizeChanged) && checkPlacement();
  if ((rebuilt || showing) && !flipped) flyout_->Invalidate();
}

void qpSuggestionFlyout::later(std::function<void(qpFlyoutHandle&)> fn) {
  post_([alive = std::weak_ptr<qpSuggestionFlyout*>(alive_), fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && *a && (*a)->flyout_) fn(*(*a)->flyout_);
  });
}

void qpSuggestionFlyout::panelMoved() {
  if (!shown_ || !flyout_) return;
  // The anchor is the panel's own band: given again, it places the flyout
  // against the search row where the panel now is.
  const ui::Rect anchor = anchor_;
  if (stable_) {
    // A popup keeps the side it was mapped on: mapped anew, the compositor
    // chooses again whether it fits above the search row.
    post_([alive = std::weak_ptr<qpSuggestionFlyout*>(alive_), anchor] {
      auto a = alive.lock();
      // Hidden since: it stays hidden.
      if (!a || !*a || !(*a)->flyout_ || !(*a)->shown_) return;
      qpFlyoutHandle& f = *(*a)->flyout_;
      f.Hide();
      f.SetAnchor(anchor);
      f.ShowInactive();
    });
  } else {
    later([anchor](qpFlyoutHandle& f) { f.SetAnchor(anchor); });
  }
  // Where it lands is read once the window system has moved it.
}

void qpSuggestionFlyout::hide() {
  if (!shown_) return;
  shown_ = false;
  p_.suggestBelow = false;
  post_([alive = std::weak_ptr<qpSuggestionFlyout*>(alive_)] {
    auto a = alive.lock();
    // Shown again before this ran: it stays.
    if (a && *a && (*a)->flyout_ && !(*a)->shown_) (*a)->flyout_->Hide();
  });
}

bool qpSuggestionFlyout::checkPlacement() {
  if (!shown_ || !flyout_) return false;
  const std::optional<float> top = flyout_->Top();
  const bool below = height_ > 0 && anchor_.h > 0 && top && *top >= anchor_.y + anchor_.h;
  if (below == p_.suggestBelow) return false;
  p_.suggestBelow = below;
  flyout_->Invalidate();
  return true;
}

}  // namespace kivo::desktopui
