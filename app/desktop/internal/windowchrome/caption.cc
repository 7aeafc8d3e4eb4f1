/*
 * Draws the caption row with its buttons and decides which presses may move the window.
 * ViewWithLayout runs the body, then lays the row over it and leaves each end to ControlsForSide,
 * which draws the buttons and runs an activated one's action in the same pass. CaptionDragAt reads
 * the elements of the finished frame, so it depends on the keys, the drawing order and the hit
 * flags set while drawing.
 */
#include "app/desktop/internal/windowchrome/caption.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/windowchrome/session_caps.h"

namespace kivo::windowchrome {
namespace {

ui::Color AlphaTimes(ui::Color c, double factor) {
  // The clamp comes before the cast because converting an out-of-range double to uint8_t is
  // undefined. For an opaque colour, 255 * 0.08 = 20.4 gives 20 and 255 * 0.14 = 35.7 gives 36.
  double a = std::clamp(std::round(c.a * factor), 0.0, 255.0);
  c.a = static_cast<uint8_t>(a);
  return c;
}

struct ButtonSpec {
  const char* label;
  const char* icon;
  // Points into the caller's Actions, so a spec must not outlive them; the function it points to
  // may be empty.
  const std::function<void()>* action;
};

ButtonSpec SpecFor(std::string_view name, const Actions& a) {
  if (name == "close") return {"关闭", "dismiss", &a.Close};
  if (name == "minimize") return {"最小化", "remove", &a.Minimize};
  // Every name other than close and minimize ends up here. The action is the same in both states;
  // only the label and icon follow IsMaximized.
  bool maximized = a.IsMaximized && a.IsMaximized();
  return maximized ? ButtonSpec{"还原", "copy", &a.ToggleMaximize}
                   : ButtonSpec{"最大化", "maximize", &a.ToggleMaximize};
}

// The right and bottom edges are outside, so of two touching rectangles only one claims a point on
// their border.
bool Inside(const ui::Rect& r, float x, float y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

}  // namespace

ButtonLook CaptionButtonLook(const desktopkit::Kit& kit, std::string_view name, bool hot, bool active) {
  if (!hot) return {kit.Color("foreground-icon-secondary"), ui::Color{}};
  if (name == "close") {
    return {kit.Color("text-on-danger"),
            kit.Color(active ? "gradient-button-danger-active-to" : "gradient-button-danger-default-to")};
  }
  ui::Color icon = kit.Color("foreground-icon-primary");
  // The tint is the icon's own colour at low alpha, so it follows the kit's light or dark scheme;
  // close uses danger colours instead.
  return {icon, AlphaTimes(icon, active ? 0.14 : 0.08)};
}

void ControlsForSide(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view side, const Actions& actions,
                     std::string_view language, const std::vector<std::string>& buttons) {
  // Filtered here as well as in ViewWithLayout, because windows with their own toolbar call this
  // function directly.
  std::vector<std::string> names = FilterCaptionButtons(buttons);
  if (names.empty()) return;
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 2;
  row.shrink = 0;
  row.align_items = ui::Align::Center;
  ui.Key(side == "leading" ? "window-controls-leading" : "window-controls-trailing");
  ui.Open(ui::Kind::Box, row);
  for (const std::string& name : names) {
    ButtonSpec spec = SpecFor(name, actions);
    ui::Style s;
    s.width = 42;
    s.height = 32;
    s.shrink = 0;
    s.radius = ui::Corners::All(5);
    s.align_items = ui::Align::Center;
    s.justify = ui::Align::Center;
    ui.Key(name);
    ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
    bool active = b.pressed || b.space_held;
    bool hot = active || b.hovered;
    ButtonLook look = CaptionButtonLook(kit, name, hot, active);
    // The button is still the open element, so its look can be filled in now: the colours depend
    // on the hover and press state that ButtonBase has only just returned.
    ui::Element& e = ui.Current();
    std::string label(i18n::Translate(language, spec.label));
    e.label = label;
    e.tooltip = std::move(label);
    e.focus_ring_color = kit.Color("border-focus-ring");
    e.focus_ring_offset = 0;
    e.style.background = look.Background;
    ui.Key("glyph");
    kit.Icon(ui, spec.icon, 14, look.Icon);
    ui.Close();
    // Runs after the button is closed, so the action does not fire in the middle of its element.
    if (b.activated && *spec.action) (*spec.action)();
  }
  ui.Close();
}

void ViewWithLayout(ui::Ui& ui, const Actions& actions, std::string_view language, const RootDecoration& decorate_root,
                    const std::function<void()>& body, const std::vector<std::string>& leading,
                    const std::vector<std::string>& trailing) {
  desktopkit::Kit kit = desktopkit::For(ui.theme().dark);
  ui::Interaction root = kit.ScaledUiRoot(
      ui,
      [&] {
        // The body goes first so that the row, later in drawing order, lies on top of it; being
        // absolute, the row takes no space from the body.
        if (body) body();
        ui::Style row;
        row.axis = ui::Axis::Row;
        row.absolute = true;
        row.top = 0;
        row.left = 0;
        row.right = 0;
        row.height = kCaptionHeight;
        row.padding = {0, 12, 0, 16};
        row.gap = 8;
        row.align_items = ui::Align::Center;
        ui.Key("caption");
        ui.Open(ui::Kind::Box, row);
        // The strip takes the press so the host can start a window move.
        ui.Current().hit = true;
        if (!FilterCaptionButtons(leading).empty()) ControlsForSide(ui, kit, "leading", actions, language, leading);
        // Takes up the free width, which keeps the trailing group at the far end even when there
        // is no leading one.
        ui.Spacer(1);
        if (!FilterCaptionButtons(trailing).empty()) {
          ControlsForSide(ui, kit, "trailing", actions, language, trailing);
        }
        ui.Close();
      },
      1);
  // The root's id is known only once ScaledUiRoot has returned, so the element is looked up by id
  // and decorated after the whole tree is built.
  if (decorate_root) {
    const std::vector<ui::Element>& all = ui.elements();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].id == root.id) {
        decorate_root(ui, ui.ElementAt(static_cast<int>(i)));
        break;
      }
    }
  }
}

bool CaptionDragAt(const ui::Ui& ui, float x, float y) {
  const std::vector<ui::Element>& all = ui.elements();
  // The import wizard's rail head moves the window, and its workspace
  // header does too beside the rail (in the narrow layout the header sits
  // below the strip of steps and is content).
  const bool wide_wizard = ui.Find("mig-split") != nullptr;
  // The first strip that contains the point settles the answer; later keys are tried only when a
  // strip is absent or lies elsewhere.
  for (const char* key : {"caption", "setup-caption", "split-toolbar", "j-caption", "j-head", "j-caption-compact",
                          "m-head"}) {
    if (std::string_view(key) == "m-head" && !wide_wizard) continue;
    const ui::Element* strip = ui.Find(key);
    if (!strip || !Inside(strip->rect, x, y)) continue;
    // The tree is in drawing order: what comes after the strip (its
    // buttons and fields, an overlay or a dialog's scrim) lies over it, and
    // a press on anything there that takes input is that element's.
    for (size_t i = static_cast<size_t>(strip - all.data()) + 1; i < all.size(); ++i) {
      if ((all[i].hit || all[i].focusable) && Inside(all[i].rect, x, y)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace kivo::windowchrome
