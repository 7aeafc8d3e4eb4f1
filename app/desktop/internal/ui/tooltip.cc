#include "app/desktop/internal/ui/tooltip.h"

#include <cmath>
#include <string>

namespace kivo::ui {
namespace {

struct TipState {
  double rest_since = -1;  // frame time the current rest began; -1: not resting
  bool suppressed = false; // pressed or Escape: hidden until the pointer leaves
  bool shown = false;
};

}  // namespace

bool TooltipBase(Ui& ui, const Interaction& anchor, const TooltipOptions& o, const std::function<void()>& build) {
  TipState& st = ui.State<TipState>("ui.tooltip");
  double now = ui.time_ms();
  // The window-wide time a tooltip was last seen, for the warm start.
  double& last_shown = ui.WindowState<double>("ui.tooltip.last-shown", -1e18);

  bool resting = anchor.hovered || anchor.focus_visible;
  if (!resting) {
    st = TipState{};
    return false;
  }
  if (anchor.pressed || anchor.clicked || ui.Shortcut("Escape") || ui.WheelTurned()) st.suppressed = true;
  if (st.suppressed) {
    st.shown = false;
    st.rest_since = now;
    return false;
  }
  if (st.rest_since < 0) st.rest_since = now;
  bool warm = now - last_shown < o.warm_ms;
  if (!st.shown && !warm && now - st.rest_since < o.delay_ms) {
    ui.RequestFrameAfter(o.delay_ms - (now - st.rest_since));
    return false;
  }
  st.shown = true;
  last_shown = now;

  ui.OpenLayer();
  ui.Key("ui.tooltip:" + std::to_string(anchor.id));
  Style s = o.style;
  s.absolute = true;
  s.left = s.top = 0;
  // Above the menus and popovers (250) and the dialogs and sheets (200) its
  // anchor may sit in: a tooltip of a popover's button is never drawn
  // under the popover.
  if (s.z == 0) s.z = 300;
  Interaction self = ui.Open(Kind::Box, s);
  Element& e = ui.Current();
  e.role = "tooltip";
  e.pass_through = true;
  if (self.bounds.Empty() || anchor.bounds.Empty()) {
    // Not measured yet: lay it out unseen this frame, place it on the next.
    e.style.opacity = 0;
    ui.RequestRedraw();
  } else {
    Placed p = PlacePopup(anchor.bounds, self.bounds.w, self.bounds.h, ui.width(), ui.height(), o.placement);
    e.style.left = std::round(p.rect.x);
    e.style.top = std::round(p.rect.y);
  }
  if (build) build();
  ui.Close();
  ui.CloseLayer();
  return true;
}

}  // namespace kivo::ui
