/*
 * Fills one WindowChrome with closures that the window's views call later, while drawing. The
 * session's button layout is read once, so a later change to it shows only in a newly built
 * chrome. The closures hold copies of the actions, language and layout, but only plain pointers to
 * the window.
 */
#include "app/desktop/cmd/kivo-desktop/gui_chrome.h"

#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/windowchrome/caption.h"
#include "app/desktop/internal/windowchrome/gtk_chrome.h"
#include "app/desktop/internal/windowchrome/session_caps.h"

namespace kivo::desktop {

namespace wc = windowchrome;

WindowChrome GuiWindowChrome(uigtk::Window& window, bool system_frame, const std::string& language) {
  WindowChrome c;
  c.system_frame = system_frame;
  GtkWindow* gw = window.gtk_window();
  c.corner_radius = [gw, system_frame] { return wc::WindowCornerRadius(gw, system_frame); };
  // From here leading, trailing, decorate_root and layout stay unset.
  if (system_frame || gw == nullptr) return c;

  wc::Actions actions = wc::GtkWindowActions(gw);
  // The button's icon and label follow the new state at the next frame.
  actions.ToggleMaximize = [toggle = std::move(actions.ToggleMaximize), w = &window] {
    // The original action, moved out before this wrapper replaced it, so the call does not
    // recurse.
    toggle();
    w->RequestRedraw();
  };
  const wc::SessionCaps caps = wc::DetectCurrentSessionCaps(false);
  auto group = [&actions, &language](const char* side, const std::vector<std::string>& buttons) {
    // Copies everything, since this closure outlives the call whose locals group refers to.
    return [actions, language, side, buttons](ui::Ui& ui) {
      wc::ControlsForSide(ui, desktopkit::For(ui.theme().dark), side, actions, language, buttons);
    };
  };
  // A side naming no button that survives the filter gets no drawing function.
  if (!wc::FilterCaptionButtons(caps.Leading).empty()) {
    c.leading = group("leading", caps.Leading);
    c.leading_w = wc::SideControlsWidth(caps.Leading);
  }
  if (!wc::FilterCaptionButtons(caps.Trailing).empty()) {
    c.trailing = group("trailing", caps.Trailing);
    c.trailing_w = wc::SideControlsWidth(caps.Trailing);
  }
  c.decorate_root = [gw](ui::Ui&, ui::Element& root, bool dark, float scale) {
    wc::DecorateLinuxWindowRoot(gw, nullptr, root, dark, /*floating=*/false, scale);
  };
  // Copies decorate_root, so that must be assigned first.
  c.layout = [actions, language, caps, decorate = c.decorate_root](ui::Ui& ui, const std::function<void()>& body) {
    const bool dark = ui.theme().dark;
    wc::ViewWithLayout(
        ui, actions, language, [&decorate, dark](ui::Ui& u, ui::Element& root) { decorate(u, root, dark, 1); }, body,
        caps.Leading, caps.Trailing);
  };
  return c;
}

}  // namespace kivo::desktop
