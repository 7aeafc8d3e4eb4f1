// The transfer centre: its trigger in the strip (ring, badge, tooltip) and
// the popover it opens, with the header, the filter tabs, the task cards
// and the footer.
#include <fmt/format.h>

#include <algorithm>

#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopkit/transfer.h"
#include "app/desktop/internal/desktopkit/transfer_parts.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/list_view.h"
#include "app/desktop/internal/ui/popover.h"

namespace kivo::desktopkit {

using namespace transferparts;

namespace {

using parts::Presentation;
using parts::Row;

// The trigger's ring: the aggregate state, moving while anything runs.
void TriggerRing(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p) {
  const bool compact = p.CompactStrip;
  const bool reduced = ui.reduced_motion();
  // Tone 2 is the running state and the one tone for which the ring moves; in any other tone the
  // ring asks for no frames.
  const bool animating = p.Tone == 2;
  TransferRingLook look{.compact = compact,
                        .animating = animating,
                        .reduced = reduced,
                        .direction = p.Direction,
                        .tone = p.Tone,
                        .progress = p.Progress,
                        .accent = transferAccentFor(kit, p.Direction, p.Tone),
                        .second = transferReceiveInk(kit)};
  ui::Style rs;
  rs.width = rs.height = compact ? 20 : 22;
  rs.shrink = 0;
  ui.Key("ring");
  ui.Open(ui::Kind::Box, rs);
  ui::Element& re = ui.Current();
  Presentation(ui);
  int64_t t_ns = FrameNs(ui);
  const bool moving = animating && !reduced;
  // What the picture depends on: the look, and the frame time while it
  // moves (so a moving ring repaints its own box and nothing else).
  uint64_t key = static_cast<uint64_t>(p.Tone) * 31 + p.Direction * 7 + (compact ? 1 : 0) +
                 (p.Progress ? static_cast<uint64_t>(*p.Progress * 1000) << 8 : 0) +
                 (static_cast<uint64_t>(look.accent.r) << 40) + (static_cast<uint64_t>(look.accent.g) << 48);
  // The time enters in whole milliseconds, and the multiplier spreads it over all 64 bits so that
  // it doesn't just flip the low bits that hold tone and direction. Progress goes in as
  // thousandths: 40.0 becomes 40000, so a change from 40.0 to 40.5 alters the key as well. A still
  // ring leaves the time out, and its key stays the same from frame to frame.
  if (moving) key ^= static_cast<uint64_t>(t_ns / 1000000) * 0x9E3779B97F4A7C15ull;
  re.paint_key = key;
  // The closure is stored on the element, so it takes copies of the look and the time; references
  // to these locals would dangle once the function returns.
  re.draw = [look, t_ns](ui::Painter& pa, const ui::Rect& r) { drawTransferRing(pa, r, look, t_ns); };
  // One request covers one frame, about 60 a second. The next build asks again if the ring still
  // moves, so the chain ends by itself when the tone changes or reduced motion is turned on.
  if (moving) ui.RequestFrameAfter(16);
  ui.Close();
}

// The count badge at the trigger's top right.
void TriggerBadge(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p) {
  ui::Style bs = Row(0);
  // Taken out of the row's flow, so the ring stays centred in the trigger with or without a badge.
  bs.absolute = true;
  bs.top = 2;
  bs.right = 2;
  bs.height = 15;
  bs.min_width = 15;
  bs.padding = ui::Edges::XY(4, 0);
  // Half the height of 15: a single digit sits in a circle, and longer text widens it to a pill,
  // with 4 of padding at either side.
  bs.radius = ui::Corners::All(7.5f);
  bs.z = 2;
  bs.justify = ui::Align::Center;
  // Running receives have an accent of their own; every other pairing of tone and direction takes
  // the status colour of the badge's tone, which may differ from the ring's.
  bs.background = p.BadgeTone == 2 && p.Direction == 1 ? transferReceiveAccent(kit) : navStatusColor(kit, p.BadgeTone);
  ui.Key("badge");
  ui.Open(ui::Kind::Box, bs);
  Presentation(ui);
  Txt(ui, "bt", p.Badge, 9.5f, 700, ui::Color::Rgba(255, 255, 255), true);
  ui.Close();
}

// The trigger button in the strip, with its ring, badge and tooltip;
// `open` follows a press on it.
ui::ButtonState CenterTrigger(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p, const std::string& label,
                              bool& open) {
  const bool compact = p.CompactStrip;
  const float side = compact ? 40 : 44, radius = compact ? 8 : 10;
  ui::Style ts = Row(0);
  ts.width = ts.height = side;
  ts.radius = ui::Corners::All(radius);
  ts.shrink = 0;
  ts.justify = ui::Align::Center;
  ui.Key("trigger");
  ui::ButtonState trig = ui::ButtonBase(ui, ts, "button", false);
  ui::Element& te = ui.Current();
  te.label = label;
  te.selected = open;
  te.focus_ring_color = kit.Color("border-focus-ring");
  te.focus_ring_offset = 2;
  // The open look goes before the hover look, so a hovered trigger doesn't lose its selected fill
  // while the popover is up.
  if (open) {
    te.style.background = navSelectedFill(kit);
    te.style.border_width = 1;
    if (kit.Dark) {
      te.style.border_color = ui::Color::Rgba(255, 255, 255, 20);
    } else {
      te.style.border_color = kit.Color("separator-border");
      te.style.shadows.push_back(
          ui::Shadow{.x = 0, .y = 1, .blur = 2, .spread = 0, .color = kit.Color("sidebar-selection-shadow")});
    }
  } else if (trig.hovered) {
    te.style.background = navHoverFill(kit);
  }
  // A pressed trigger shrinks to 0.93 of its size, from 44 to about 41 wide. Under reduced motion
  // no animation is started and the scale is left alone.
  if (!ui.reduced_motion()) {
    double s = ui.Animate("press", trig.pressed ? 0.93 : 1.0, 90, ui::CubicBezier(0, 0, 0.58, 1));
    ui.Current().style.transform.scale = static_cast<float>(s);
  }
  // The caller's flag is flipped first and `open` copied from it, so TransferCenter hands the new
  // value to the popover in this same frame. Without a flag the press changes nothing here.
  if (trig.activated && p.Open) {
    *p.Open = !*p.Open;
    open = *p.Open;
    // The element got its selected state from the value before the press, so it is set again.
    ui.Current().selected = open;
  }
  TriggerRing(kit, ui, p);
  if (!p.Badge.empty()) TriggerBadge(kit, ui, p);
  ui.Close();
  // No tooltip while the popover is open, as both would appear beside the same trigger. On the
  // wide strip it goes to the right, the side where the popover opens too.
  if (!open && !p.Tooltip.empty()) {
    if (compact) {
      WithTooltip(kit, ui, trig, p.Tooltip);
    } else {
      ui.Key("tip");
      WithRightTooltip(kit, ui, trig, p.Tooltip);
    }
  }
  return trig;
}

// A plain text button of the centre's header and footer, 24 high.
ui::Style TextButtonStyle() {
  ui::Style s = Row(0);
  s.height = 24;
  s.padding = ui::Edges::XY(7, 0);
  s.radius = ui::Corners::All(6);
  s.shrink = 0;
  s.justify = ui::Align::Center;
  return s;
}

// The header: the title with the task count, "Clear" for the finished
// ones and the close button.
void CenterHeader(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p, const std::string& title) {
  ui::Style h = Row(8);
  h.shrink = 0;
  h.padding = ui::Edges{12, 14, 10, 14};
  ui.Key("hdr");
  ui.Open(ui::Kind::Box, h);
  // EdgeLine adds its shadow to the current element, so it has to run straight after Open, before
  // a child is opened.
  EdgeLine(kit, ui, -1);
  ui::Style left = Row(7);
  // The left part takes the spare width and may shrink below its content, while the two buttons
  // keep their size and stay at the right edge.
  left.grow = 1;
  left.min_width = 0;
  ui.Key("left");
  ui.Open(ui::Kind::Box, left);
  Txt(ui, "title", title, 13.5f, 650, kit.Color("text-primary"));
  if (!p.CountLabel.empty()) {
    ui::Style c;
    c.padding = ui::Edges::XY(7, 2);
    c.radius = ui::Corners::All(999);
    c.shrink = 0;
    bool active = p.ActiveCount >= 1;
    c.background = active ? transferSendTint(kit) : kit.Color("background-secondary-default");
    ui.Key("count");
    ui.Open(ui::Kind::Box, c);
    Txt(ui, "ct", p.CountLabel, 11, 600, active ? Accent4Or6(kit) : kit.Color("text-secondary"), true);
    ui.Close();
  }
  ui.Close();
  {
    // A missing callback disables the button just as an empty done list does, so the call below
    // never reaches an empty function.
    bool disabled = p.DoneCount == 0 || !p.OnClearFinished;
    std::string text = Or(p.ClearFinishedLabel, "Clear");
    ui.Key("clear");
    ui::ButtonState b = ui::ButtonBase(ui, TextButtonStyle(), "button", disabled);
    ui.Current().label = text;
    ui::Color c = kit.Color(disabled ? "text-disabled" : "text-secondary");
    if (!disabled && b.hovered) {
      ui.Current().style.background = kit.Color("background-secondary-hover");
      c = kit.Color("text-primary");
    }
    Txt(ui, "lbl", text, 11.5f, 550, c);
    ui.Close();
    // The callback runs in the middle of the build, once the button's box is closed. The filter,
    // the cards and the footer are still to be built from the same props in this frame.
    if (b.activated && !disabled) p.OnClearFinished();
  }
  {
    ui::Style s = Row(0);
    s.width = s.height = 24;
    s.radius = ui::Corners::All(6);
    s.shrink = 0;
    s.justify = ui::Align::Center;
    ui.Key("close");
    ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
    ui.Current().label = Or(p.CloseLabel, "Close");
    ui::Color c = kit.Color("foreground-icon-secondary");
    if (b.hovered) {
      ui.Current().style.background = kit.Color("background-secondary-hover");
      c = kit.Color("foreground-icon-primary");
    }
    ui.Key("ic");
    kit.Icon(ui, "dismiss", 13, c);
    ui.Close();
    if (b.activated && p.Open) {
      *p.Open = false;
      // This frame carries on building the open popover; the cleared flag is read at the start of
      // the next one, so that one has to be asked for.
      ui.RequestRedraw();
    }
  }
  ui.Close();
}

// The tabs all / active / done with their counts.
void CenterFilter(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p) {
  // A null or empty filter reads as "all". Any other unknown value is kept, and then no tab is
  // selected. Being a copy, it stays the same for the whole loop even when a press rewrites the
  // caller's filter.
  std::string current = p.Filter && !p.Filter->empty() ? *p.Filter : "all";
  ui::Style f = Row(4);
  f.shrink = 0;
  f.height = 36;
  f.padding = ui::Edges::XY(12, 0);
  ui.Key("filter");
  ui.Open(ui::Kind::Box, f);
  EdgeLine(kit, ui, -1);
  // The labels are references into the props, so the array must not outlive this call. The key
  // serves as tab identity, filter value and fallback text at once.
  struct Tab {
    const char* key;
    const std::string& label;
    int64_t count;
  } tabs[] = {{"all", p.TabAllLabel, p.TotalCount},
              {"active", p.TabActiveLabel, p.ActiveCount},
              {"done", p.TabDoneLabel, p.DoneCount}};
  for (const Tab& t : tabs) {
    std::string text = Or(t.label, t.key);
    bool sel = current == t.key;
    ui::Style s = Row(5);
    s.height = 24;
    s.padding = ui::Edges::XY(9, 0);
    s.radius = ui::Corners::All(7);
    s.shrink = 0;
    ui.Key(t.key);
    ui::ButtonState b = ui::ButtonBase(ui, s, "tab", false);
    // Title and count are two separate texts on screen; the label joins them for assistive
    // technology, as in "all 12".
    ui.Current().label = fmt::format("{} {}", text, t.count);
    ui.Current().selected = sel;
    ui::Color c = kit.Color(sel ? "text-primary" : "text-secondary");
    if (sel) {
      ui.Current().style.background = kit.Color("background-secondary-default");
    } else if (b.hovered) {
      ui.Current().style.background = kit.Color("background-secondary-hover");
      c = kit.Color("text-primary");
    }
    Txt(ui, "t", text, 11.5f, sel ? 650 : 550, c);
    Txt(ui, "n", std::to_string(t.count), 10.5f, 500, kit.Color("text-tertiary"), true);
    ui.Close();
    if (b.activated && p.Filter) {
      // The caller passes that tab's tasks in the next frame.
      *p.Filter = t.key;
      ui.RequestRedraw();
    }
  }
  ui.Close();
}

// The list's lasting state (its scroll position and measured cards).
struct centerListMemory {
  ui::ListViewState list;
  // The list state is given pointers to these two, so they live beside it in the lasting object
  // and not on one frame's stack.
  ui::SelectionSet sel;
  int cursor = 0;
};

// The scrolling list of task cards, or the empty line. Only the cards
// that meet the viewport are built: a centre of hundreds of tasks costs
// what a screenful of them costs, every frame a progress moves.
void CenterTasks(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p, const std::string& title) {
  if (p.Tasks.empty()) {
    ui::Style b;
    b.grow = 1;
    b.min_height = 0;
    b.padding = ui::Edges{8, 10, 10, 10};
    ui.Key("body");
    // Scroll leaves its box open, so this branch ends with two Close calls: one for the inner box,
    // one for the scrolling one.
    Scroll(kit, ui, b);
    ui::Style e;
    e.grow = 1;
    e.padding = ui::Edges::XY(20, 48);
    e.align_items = ui::Align::Center;
    e.justify = ui::Align::Center;
    ui.Key("empty");
    ui.Open(ui::Kind::Box, e);
    Txt(ui, "msg", Or(p.EmptyLabel, "No transfer tasks"), 12, 400, kit.Color("text-tertiary"));
    ui.Close();
    ui.Close();
    return;
  }
  centerListMemory& mem = ui.State<centerListMemory>("transfer-list");
  mem.list.cursor = &mem.cursor;
  mem.list.selection = &mem.sel;
  // Keyed by task id and not by index, so a card's state follows its task when others come or go
  // above it. This needs ids that are unique within the list.
  mem.list.key = [&](int i) { return "task:" + p.Tasks[static_cast<size_t>(i)].ID; };
  mem.list.label = [&](int i) {
    const TransferTaskItem& t = p.Tasks[static_cast<size_t>(i)];
    return t.Title + ", " + t.StatusText;
  };
  mem.sel.Clear();  // the cards have no selection
  ui::ListProps lp;
  lp.count = static_cast<int>(p.Tasks.size());
  lp.multi = false;
  lp.label = title;
  // A guess at a card's height: a base of 70, 14 more for a progress and 22 for each target. With
  // a progress and two targets that is 70 + 14 + 44 = 128. Keep it near the real card layout, or
  // the scroll extent is off for cards not yet measured.
  lp.row_estimate = [&](int i) {
    const TransferTaskItem& t = p.Tasks[static_cast<size_t>(i)];
    return 70.0f + (t.Progress ? 14.0f : 0.0f) + 22.0f * static_cast<float>(t.Targets.size());
  };
  lp.decorate = [&] { scrollingIndicator(kit, ui); };
  ui::Style b;
  b.grow = 1;
  b.min_height = 0;
  b.padding = ui::Edges{8, 10, 10, 10};
  // The cards draw their own look; the list's hover and selection stay out.
  const ui::Theme saved = ui.theme();
  ui::Theme plain = saved;
  plain.selection = plain.surface_hovered = ui::Color{};
  plain.radius = 0;
  ui.SetTheme(plain);
  ui.Key("body");
  ui::List(ui, mem.list, lp, b, [&](int i, bool) {
    ui::Style cell;
    // As padding inside the cell the gap counts towards the row's height, so heights and scroll
    // offsets include it.
    cell.padding = ui::Edges{0, 0, 6, 0};  // the gap between cards
    ui.Key("cell");
    ui.Open(ui::Kind::Box, cell);
    transferTaskCard(kit, ui, p.Tasks[static_cast<size_t>(i)], p);
    ui.Close();
  });
  ui.SetTheme(saved);
  mem.list.key = nullptr;  // they hold this frame's tasks
  mem.list.label = nullptr;
}

// The footer: its summary on the left; on the right "cancel all", else the
// auto-hide pill, else the right-hand text.
void CenterFooter(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p) {
  ui::Style f = Row(10);
  f.shrink = 0;
  f.height = 38;
  f.padding = ui::Edges::XY(14, 0);
  f.justify = ui::Align::SpaceBetween;
  f.background = kit.Color("background-secondary-default");
  ui.Key("ftr");
  ui.Open(ui::Kind::Box, f);
  EdgeLine(kit, ui, 1);
  ui::Color lc = kit.Color("text-secondary");
  int lw = 400;
  // Tones 1, 3 and 4 stand out by colour and weight; the rest, the running tone 2 among them, keep
  // the secondary text at 400.
  switch (static_cast<int>(p.FooterLeftTone)) {
    case 1: lc = kit.Color("notification-success-foreground"), lw = 600; break;
    case 3: lc = kit.layStatusColor(3), lw = 600; break;
    case 4: lc = kit.Color("foreground-icon-error"), lw = 600; break;
    default: break;
  }
  Txt(ui, "left", p.FooterLeft, 11, lw, lc, true);
  // The chain shows at most one item on the right. A cancel label without its callback doesn't
  // count, and the pill or the text gets the place.
  if (!p.CancelAllLabel.empty() && p.OnCancelAll) {
    ui.Key("cancel-all");
    ui::ButtonState b = ui::ButtonBase(ui, TextButtonStyle(), "button", false);
    ui.Current().label = p.CancelAllLabel;
    if (b.hovered) ui.Current().style.background = kit.Color("notification-error-background");
    Txt(ui, "t", p.CancelAllLabel, 11.5f, 550, kit.Color("foreground-icon-error"));
    ui.Close();
    if (b.activated) p.OnCancelAll();
  } else if (!p.AutoHidePill.empty()) {
    ui::Style s;
    s.padding = ui::Edges::XY(7, 2);
    s.radius = ui::Corners::All(999);
    s.shrink = 0;
    s.background = kit.Color("notification-success-background");
    ui.Key("autohide");
    ui.Open(ui::Kind::Box, s);
    Txt(ui, "t", p.AutoHidePill, 10.5f, 600, kit.Color("notification-success-foreground"), true);
    ui.Close();
  } else if (!p.FooterRight.empty()) {
    Txt(ui, "right", p.FooterRight, 11, 400, kit.Color("text-secondary"));
  }
  ui.Close();
}

}  // namespace

// The caller's flag behind p.Open is the one record of whether the popover is open. The trigger,
// the close button and a dismissal all write to it, and the next frame starts from it.
void TransferCenter(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p) {
  if (!p.Visible) {
    // Cleared while hidden, so the popover doesn't spring open when the centre becomes visible
    // again.
    if (p.Open) *p.Open = false;
    return;
  }
  bool open = p.Open && *p.Open;
  const bool compact = p.CompactStrip;
  const std::string label = !p.TriggerLabel.empty() ? p.TriggerLabel : Or(p.Title, "Transfers");
  ui::ButtonState trig = CenterTrigger(kit, ui, p, label, open);
  // With no flag to hold the open state there is just the trigger, with its ring, badge and
  // tooltip.
  if (!p.Open) return;

  ui::Placement place = compact ? ui::Placement{ui::Side::Bottom, ui::Align::Start, 8, 8}
                                : ui::Placement{ui::Side::Right, ui::Align::End, 10, 8};
  ui::PopoverBase pop(ui, trig, place);
  ui::Style ps;
  // The fixed size gives way in small windows: below a width of about 415 (382 / 0.92) or a height
  // of about 514 (432 / 0.84) the share of the window wins. A window 400 wide gives 368.
  ps.width = std::min(382.f, ui.width() * 0.92f);
  ps.height = std::min(432.f, ui.height() * 0.84f);
  ps.radius = ui::Corners::All(13);
  // Without the clip the footer's background would paint over the rounded corners.
  ps.clip = true;
  ps.background = kit.Color("background-popover");
  ps.border_width = 1;
  ps.border_color = kit.Color("separator-border");
  // Begin gets the flag in the closed state too, and its answer decides whether content is built.
  // End pairs with a Begin that returned true.
  if (pop.Begin(open, ps)) {
    ui.Current().role = "dialog";
    // An empty title falls back to the trigger's label, which already has its own fallbacks, so
    // the dialog has a name in any case.
    const std::string title = Or(p.Title, label);
    ui.Current().label = title;
    kit.shadowed(ui.Current(), "dropdown");
    ui::Style shell;
    // The shell fills the popover; inside it the header, filter and footer don't shrink, so the
    // task list takes what height is left and scrolls.
    shell.grow = 1;
    shell.min_height = 0;
    ui.Key("shell");
    ui.Open(ui::Kind::Box, shell);
    CenterHeader(kit, ui, p, title);
    CenterFilter(kit, ui, p);
    CenterTasks(kit, ui, p, title);
    CenterFooter(kit, ui, p);
    ui.Close();  // shell
    pop.End();
  }
  // A dismissal reaches the caller's flag after this frame's content is built, so it takes effect
  // in the next frame.
  if (pop.dismissed() && p.Open) *p.Open = false;
}

}  // namespace kivo::desktopkit
