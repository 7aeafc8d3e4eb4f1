#include "app/desktop/internal/desktopkit/tooltips.h"

#include <functional>
#include <string>

#include "app/desktop/internal/ui/tooltip.h"

namespace kivo::desktopkit {
namespace {

// The anchor was built before the current element: find it by its id,
// walking back from the element built last.
ui::Element* AnchorOf(ui::Ui& ui, const ui::Interaction& anchor) {
  for (int i = ui.CurrentIndex(); i >= 0; --i) {
    if (ui.ElementAt(i).id == anchor.id) return &ui.ElementAt(i);
  }
  return nullptr;
}

bool PlainTooltip(const Kit& kit, ui::Ui& ui, const ui::Interaction& anchor, std::string_view text, bool right) {
  if (text.empty()) return false;
  if (ui::Element* e = AnchorOf(ui, anchor)) e->description = std::string(text);
  ui::TooltipOptions o;
  if (right) o.placement = ui::Placement{ui::Side::Right, ui::Align::Center, 8, 8};
  std::string t(text);
  return ui::TooltipBase(ui, anchor, o, [&] {
    tooltipSurface(kit, ui);
    ui::TextStyle ts;
    revorir::dressType(ts, "body-2-regular");
    ts.size = 13;
    ts.color = kit.Color("text-primary");
    ui.Text(t, ts);
  });
}

struct scrollIndicatorState {
  float x = 0, y = 0;
  double until = 0;  // frame time in ms; the bar shows before it
};

}  // namespace

void tooltipSurface(const Kit& kit, ui::Ui& ui) {
  ui::Element& e = ui.Current();
  e.style.padding = ui::Edges::XY(9, 4);
  e.style.radius = ui::Corners::All(6);
  e.style.background = kit.Color("background-primary-default");
  kit.shadowed(e, "dropdown");
}

bool WithTooltip(const Kit& kit, ui::Ui& ui, const ui::Interaction& anchor, std::string_view text) {
  return PlainTooltip(kit, ui, anchor, text, false);
}

bool WithRightTooltip(const Kit& kit, ui::Ui& ui, const ui::Interaction& anchor, std::string_view text) {
  return PlainTooltip(kit, ui, anchor, text, true);
}

bool WithRichTooltip(const Kit& kit, ui::Ui& ui, const ui::Interaction& anchor, std::string_view description,
                     const std::function<void()>& content) {
  if (!content) return false;
  if (!description.empty()) {
    if (ui::Element* e = AnchorOf(ui, anchor)) e->description = std::string(description);
  }
  return ui::TooltipBase(ui, anchor, {}, [&] {
    ui::Element& e = ui.Current();
    e.style.padding = ui::Edges::XY(12, 9);
    e.style.radius = ui::Corners::All(8);
    e.style.max_width = 400;
    e.style.background = kit.Color("background-popover");
    e.style.border_width = 1;
    e.style.border_color = kit.Color("separator-border");
    kit.shadowed(e, "dropdown");
    content();
  });
}

ui::Interaction Scroll(const Kit& kit, ui::Ui& ui, ui::Style s) {
  ui::Interaction in = ui.Open(ui::Kind::Scroll, s);
  scrollingIndicator(kit, ui);
  return in;
}

namespace {

// Whether the bar of a container at offset y shows this frame; asks for
// the frame in which it hides.
bool BarVisible(ui::Ui& ui, scrollIndicatorState& st, float y) {
  double now = ui.time_ms();
  if (y != st.y || 0.f != st.x) {
    st.x = 0;
    st.y = y;
    st.until = now + kScrollBarLingerMs;
  }
  if (now >= st.until) return false;
  // One frame when the bar is due to hide, so it goes on time with no
  // other input; nothing is asked for once it is hidden.
  ui.RequestFrameAfter(st.until - now);
  return true;
}

}  // namespace

void scrollingIndicator(const Kit& kit, ui::Ui& ui) {
  const int container = ui.CurrentIndex();
  scrollIndicatorState& st = ui.State<scrollIndicatorState>("desktopkit.scroll-indicator");
  if (!BarVisible(ui, st, ui.Current().scroll_y)) return;
  const float width = 4;
  ui::Style bar;
  bar.absolute = true;
  bar.right = 2;
  bar.width = width;
  bar.min_height = 24;
  bar.radius = ui::Corners::All(width / 2);
  bar.background = kit.Color("native-scrollbar");
  // Above the rows and a pinned header alike.
  bar.z = 50;
  ui.Key("desktopkit.scroll-thumb");
  ui.Open(ui::Kind::Box, bar);
  ui::Element& e = ui.Current();
  e.scroll_thumb = true;
  e.pass_through = true;
  e.role = "presentation";
  ui.Close();
  ui.SetCurrent(container);
}

}  // namespace kivo::desktopkit
