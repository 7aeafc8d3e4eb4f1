/*
 * Builds the content blocks of the main window as nested boxes, anew for each frame. Apart from
 * Announcement, which fills an options struct and hands over to revorir, the functions share one
 * pattern: open an outer box, add keyed children, close it and return the outer box's interaction,
 * in DetailHeader's case beside the click flags. They keep no state between frames, so what shows
 * depends on the arguments and the window width. Caller callbacks run while the enclosing box is
 * open, so their elements become its children, and they must close whatever they open.
 */
#include "app/desktop/internal/desktopkit/panes.h"

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"

namespace kivo::desktopkit {

ui::Interaction Pane(const Kit& kit, ui::Ui& ui, int kind, std::string_view label, const bool* show_detail,
                     const std::function<void()>& content) {
  // Without a flag the pane counts as wide at any window width. The comparison is strict, so a
  // window of exactly 760 is wide too.
  bool narrow = show_detail && ui.width() < kPaneNarrowWidth;
  bool partnered = kind == PaneList || kind == PaneDetail;
  // True for the pane the flag does not choose: the list when *show_detail is true, the detail
  // when it is false. Reading *show_detail relies on narrow, which is true only for a non-null
  // pointer.
  if (narrow && partnered && (kind == PaneDetail) != *show_detail) {
    ui::Style none;
    none.width = none.height = 0;
    none.shrink = 0;
    // A box is opened even for the hidden pane, so the caller still gets an interaction and can
    // find the element under its key. The content callback is not run.
    ui::Interaction in = ui.Open(ui::Kind::Box, none);
    ui.Current().role = "presentation";
    ui.Current().hidden = true;
    ui.Close();
    return in;
  }
  layTokens t = kit.layTok();
  ui::Style s;
  s.min_width = 0;
  s.min_height = 0;
  s.align_items = ui::Align::Stretch;
  s.padding.top = 6;
  s.grow = 1;
  if (kind == PaneList) {
    s.background = t.View;
    // An inset shadow moved by -1 shows as a line one unit wide inside the right edge, dividing
    // list from detail without taking layout width.
    s.shadows.push_back(ui::Shadow{-1, 0, 0, 0, t.Border, true});
    // The base width applies only beside a partner. A narrow window keeps grow = 1 from above, so
    // the single pane fills the row.
    if (!narrow) {
      s.width = 356;
      s.grow = 0;
      s.shrink = 1;
      s.min_width = 300;
    }
  } else if (kind == PaneDetail) {
    s.background = t.Detail;
    s.padding.top = 8;
    // Growing lets the detail take what the list leaves. At 1200 the bases 356 and 340 leave 504,
    // so the detail becomes 844 wide.
    if (!narrow) {
      s.width = 340;
      s.grow = 1;
      s.shrink = 1;
      s.min_width = 300;
    }
  }
  ui::Interaction in = ui.Open(ui::Kind::Box, s);
  ui.Current().role = "region";
  ui.Current().label = std::string(label);
  if (content) content();
  ui.Close();
  return in;
}

DetailHeaderResult DetailHeader(const Kit& kit, ui::Ui& ui, std::string_view pin_label, std::string_view pin_tooltip,
                                std::string_view delete_label, const std::function<void()>& leading) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 8;
  row.align_items = ui::Align::Center;
  row.shrink = 0;
  DetailHeaderResult r;
  r.Element = ui.Open(ui::Kind::Box, row);
  // Runs before the buttons, so the caller's elements come first in the row.
  if (leading) leading();
  if (!pin_label.empty()) {
    ui.Key("pin");
    r.PinClicked = Button(kit, ui, "",
                          ButtonProps{.Variant = ButtonQuiet,
                                      .Size = SizeMedium,
                                      .Icon = "pin",
                                      .Label = std::string(pin_label),
                                      .Tooltip = std::string(pin_tooltip)})
                       .activated;
  }
  if (!delete_label.empty()) {
    ui.Key("delete");
    // No tooltip is passed here, unlike for pin; the button then uses its label as the tooltip.
    r.DeleteClicked = Button(kit, ui, "",
                             ButtonProps{.Variant = ButtonQuiet, .Icon = "delete", .Label = std::string(delete_label)})
                          .activated;
  }
  ui.Close();
  return r;
}

ui::Interaction FactList(const Kit& kit, ui::Ui& ui, std::string_view label, const std::vector<Fact>& facts) {
  layTokens t = kit.layTok();
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.wrap = true;
  row.gap = 8;
  ui::Interaction in = ui.Open(ui::Kind::Box, row);
  ui.Current().role = "group";
  ui.Current().label = std::string(label);
  for (const Fact& f : facts) {
    ui::Style card;
    card.min_width = 120;
    card.padding = ui::Edges::XY(12, 8);
    card.radius = ui::Corners::All(12);
    card.gap = 2;
    card.background = t.Card;
    card.border_width = 1;
    card.border_color = t.CardStroke;
    // The ID is the card's key, so IDs should differ within one list. The keys "l" and "v" can
    // repeat because they sit inside the card.
    ui.Key(f.ID);
    ui.Open(ui::Kind::Box, card);
    ui.Key("l");
    kit.Text(ui, f.Label, {.Role = TextCaption, .Tone = ToneSecondary});
    ui.Key("v");
    kit.Text(ui, f.Value, {.Role = TextSmall, .Strong = true, .Mono = f.Monospace, .SingleLine = true});
    ui.Close();
  }
  ui.Close();
  return in;
}

revorir::AnnouncementResult Announcement(const Kit& kit, ui::Ui& ui, const AnnouncementProps& p) {
  revorir::AnnouncementOptions o;
  o.Open = p.Open;
  o.Title = p.Title;
  o.Description = p.Description;
  o.ActionLabel = p.ActionLabel;
  o.Dismissible = p.Dismissible;
  o.DismissLabel = p.DismissLabel;
  o.Delay = p.Delay;
  if (!p.Icon.empty()) {
    std::string icon = p.Icon;
    // The icon name is captured by copy, so the callback does not depend on p. The kit is captured
    // by reference and must outlive every call of it.
    o.Leading = [&kit, icon](ui::Ui& u, float size) {
      u.Key("icon");
      kit.Icon(u, icon, size, kit.Color("foreground-icon-secondary"));
    };
  }
  return revorir::Announcement(kit.rv(), ui, o);
}

ui::Interaction ContentUnavailable(const Kit& kit, ui::Ui& ui, std::string_view icon, std::string_view title,
                                   std::string_view description, const std::function<void()>& actions) {
  ui::Style col;
  col.grow = 1;
  col.padding = ui::Edges::All(24);
  col.gap = 6;
  col.align_items = ui::Align::Center;
  col.justify = ui::Align::Center;
  ui::Interaction in = ui.Open(ui::Kind::Box, col);
  ui.Current().role = "status";
  ui.Current().label = std::string(title);
  if (!icon.empty()) {
    ui::Style box;
    box.margin.bottom = 8;
    ui.Key("icon");
    ui.Open(ui::Kind::Box, box);
    ui.Current().role = "presentation";
    kit.Icon(ui, icon, 48, kit.layTok().Fg3);
    ui.Close();
  }
  ui.Key("title");
  kit.Text(ui, std::string(title), {.Role = TextTitle, .Strong = true});
  // Current() is the text just added, so this has to come before another element is built.
  ui.Current().text_style.halign = ui::TextStyle::HAlign::Center;
  if (!description.empty()) {
    ui::Style box;
    // Limits the line length, so a long description wraps in a centred column instead of running
    // across the pane.
    box.max_width = 360;
    ui.Key("desc");
    ui.Open(ui::Kind::Box, box);
    kit.Text(ui, std::string(description), {.Role = TextSmall, .Tone = ToneSecondary});
    ui.Current().text_style.halign = ui::TextStyle::HAlign::Center;
    ui.Close();
  }
  if (actions) {
    ui::Style act;
    act.margin.top = 14;
    act.gap = 8;
    // Together with Stretch this gives the caller's buttons a shared width of at least 280,
    // however short their texts.
    act.min_width = 280;
    act.align_items = ui::Align::Stretch;
    ui.Key("actions");
    ui.Open(ui::Kind::Box, act);
    actions();
    ui.Close();
  }
  ui.Close();
  return in;
}

}  // namespace kivo::desktopkit
