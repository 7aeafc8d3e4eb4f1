/*
 * Hangs a small one-line text bubble on an element the caller has already built, with its colours
 * read from the kit on each call.
 */
#include "app/desktop/internal/desktopkit/shell_internal.h"

#include "app/desktop/internal/ui/tooltip.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopkit {

void shellTooltip(const Kit& kit, ui::Ui& ui, const ui::Interaction& anchor, std::string_view text,
                  TipSide side) {
  // Empty text gives no bubble, so a caller can pass an optional label unchecked.
  if (text.empty()) return;
  ui::TooltipOptions o;
  // Any other `side` keeps the placement that TooltipOptions starts with.
  if (side == TipSide::Right) o.placement = {ui::Side::Right, ui::Align::Center, 8, 8};
  o.style.padding = ui::Edges::XY(8, 5);
  o.style.radius = ui::Corners::All(6);
  o.style.background = kit.Color("background-popover");
  o.style.border_width = 1;
  o.style.border_color = kit.Color("separator-border");
  o.style.z = 100;
  std::string t(text);
  ui::TooltipBase(ui, anchor, o, [&] {
    ui.Current().role = "tooltip";
    ui::TextStyle ts;
    ts.color = kit.Color("text-primary");
    revorir::dressType(ts, "caption-1-regular");
    ts.single_line = true;
    ui.Text(t, ts);
  });
}

}  // namespace kivo::desktopkit
