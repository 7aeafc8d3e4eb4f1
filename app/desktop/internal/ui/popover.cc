#include "app/desktop/internal/ui/popover.h"

#include <cmath>
#include <string>

namespace kivo::ui {
namespace {

// A popover's layer sits where the menus' does, above the layers of
// dialogs and sheets (200): a field's suggestions or a toolbar popover
// opened inside a sheet draw over it and take the pointer there.
constexpr int kPopoverLayerZ = 250;

}  // namespace

PopoverBase::PopoverBase(Ui& ui, const Interaction& anchor, const Placement& placement)
    : ui_(ui), anchor_(anchor), placement_(placement) {}

bool PopoverBase::Begin(bool open, const Style& style, bool escape_taken) {
  if (!open) return false;
  ui_.OpenLayer();
  ui_.Key("ui.popover:" + std::to_string(anchor_.id));
  Style s = style;
  s.absolute = true;
  if (s.z == 0) s.z = kPopoverLayerZ;
  content_ = ui_.Open(Kind::Box, s);
  Element& e = ui_.Current();
  if (e.role.empty()) e.role = "dialog";
  e.hit = true;
  if (content_.bounds.Empty() || anchor_.bounds.Empty()) {
    e.style.left = anchor_.bounds.x;
    e.style.top = anchor_.bounds.bottom();
    e.style.opacity = 0;
    ui_.RequestRedraw();
    return true;
  }
  Placed p = PlacePopup(anchor_.bounds, content_.bounds.w, content_.bounds.h, ui_.width(), ui_.height(), placement_);
  e.style.left = std::round(p.rect.x);
  e.style.top = std::round(p.rect.y);
  // Only a popover that was on screen can be dismissed: the press that
  // opened it, or an Escape meant for what lies below, came before it.
  if (content_.pressed_outside && anchor_.pressed_outside) {
    dismissed_ = outside_ = true;
  } else if (!escape_taken && ui_.Shortcut("Escape")) {
    dismissed_ = true;
  }
  if (dismissed_) ui_.RequestRedraw();
  return true;
}

void PopoverBase::End() {
  ui_.Close();
  ui_.CloseLayer();
}

}  // namespace kivo::ui
