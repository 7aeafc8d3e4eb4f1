#include "app/desktop/internal/desktopkit/tooltips.h"

#include <algorithm>
#include <functional>
#include <string>

#include "app/desktop/internal/ui/painter.h"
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

// The thumb of the scroll container at `index` of this frame's tree (the
// same element `id`), painted against the container's own box whatever
// box the hook runs in.
std::function<void(ui::Painter&, const ui::Rect&)> ScrollThumb(const Kit& kit, const ui::Ui& ui, int index,
                                                               uint64_t id) {
  const ui::Ui* owner = &ui;
  ui::Color color = kit.Color("native-scrollbar");
  float width = 4;
  return [owner, index, id, color, width](ui::Painter& p, const ui::Rect&) {
    const auto& els = owner->elements();
    if (index < 0 || static_cast<size_t>(index) >= els.size() || els[static_cast<size_t>(index)].id != id) return;
    const ui::Element& sc = els[static_cast<size_t>(index)];
    const ui::Rect& r = sc.rect;
    float content = sc.content_height;
    if (content <= r.h || r.h <= 0) return;
    float thumb = std::max(24.f, r.h * r.h / content);
    float range = r.h - thumb;
    float at = range * std::clamp(sc.scroll_y / (content - r.h), 0.f, 1.f);
    ui::Rect bar{r.right() - width - 2, r.y + at, width, thumb};
    p.FillRect(bar, ui::Corners::All(width / 2), color);
  };
}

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
  ui::Element& e = ui.Current();
  scrollIndicatorState& st = ui.State<scrollIndicatorState>("desktopkit.scroll-indicator");
  float y = e.scroll_y;
  if (!BarVisible(ui, st, y)) return;
  // The bar is part of the container's picture: a change of offset or of
  // visibility repaints it whole (its pixels are not moved by a scroll).
  e.paint_key = (e.paint_key * 31 + 1) ^ std::hash<float>{}(y);
  e.draw_over = ScrollThumb(kit, ui, ui.CurrentIndex(), e.id);
}

void scrollingIndicatorOverlay(const Kit& kit, ui::Ui& ui, float offset, float viewport, float content) {
  // The state lives on a box that is built every frame, shown or not.
  ui::Style holder;
  holder.absolute = true;
  holder.top = 0;
  holder.right = 0;
  holder.width = 0;
  holder.height = 0;
  ui.Key("desktopkit.scroll-bar");
  ui.Open(ui::Kind::Box, holder);
  ui.Current().role = "presentation";
  scrollIndicatorState& st = ui.State<scrollIndicatorState>("desktopkit.scroll-indicator");
  bool shown = BarVisible(ui, st, offset);
  ui.Close();
  if (!shown || content <= viewport || viewport <= 0) return;
  const float width = 4;
  float thumb = std::max(24.f, viewport * viewport / content);
  float at = (viewport - thumb) * std::clamp(offset / (content - viewport), 0.f, 1.f);
  ui::Style bar;
  bar.absolute = true;
  bar.top = at;
  bar.right = 2;
  bar.width = width;
  bar.height = thumb;
  bar.radius = ui::Corners::All(width / 2);
  bar.background = kit.Color("native-scrollbar");
  bar.z = 50;
  ui.Key("desktopkit.scroll-thumb");
  ui.Open(ui::Kind::Box, bar);
  ui.Current().pass_through = true;
  ui.Current().role = "presentation";
  ui.Close();
}

}  // namespace kivo::desktopkit
