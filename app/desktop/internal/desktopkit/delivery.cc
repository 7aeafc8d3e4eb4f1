/*
 * Builds the delivery card: a single fallback line when there are no targets, otherwise a
 * clickable header with a segmented meter and, while open, one row per target. DeliveryCard drives
 * everything; it hands each target to MeterSegment and TargetRow and copies a clicked retry into
 * its result. Whether the card is open is kept in the outer element's state, tied to the entry's
 * ID. Custom shapes are painted by callbacks that capture copies, and the values they paint from
 * are also folded into the element's paint_key, so the two must be changed together.
 */
#include "app/desktop/internal/desktopkit/delivery.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {
namespace {

using parts::Row;
using parts::Presentation;

// A colour at opacity xf: its alpha times f, rounded, clamped.
ui::Color Opacity(ui::Color c, double f) {
  // The clamp comes before the cast because a uint8_t would wrap: alpha 255 at 0.45 is 114.75 and
  // becomes 115, while a factor of 1.5 gives 383 and is held at 255.
  c.a = static_cast<uint8_t>(std::clamp(std::lround(c.a * f), 0L, 255L));
  return c;
}

// Integers outside 0..4 become 0. The switches on this result have no case 0, so an unknown tone
// gets their neutral default.
int ToneOf(StatusTone t) {
  int v = static_cast<int>(t);
  return v >= 0 && v <= 4 ? v : 0;
}

// Text is held to one line because the boxes around it have fixed heights (40 for a row, 50 for
// the header) and could not grow for a second one.
ui::TextStyle TxtType(float size, int weight, ui::Color color) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = true;
  ts.max_lines = 1;
  return ts;
}

ui::Interaction Txt(ui::Ui& ui, std::string_view key, std::string text, float size, int weight, ui::Color color,
                    const ui::Style& box = {}) {
  ui.Key(std::string(key));
  return ui.Text(std::move(text), TxtType(size, weight, color), box);
}

// Folds one more value into a paint key. The product may overflow, which for unsigned integers
// simply wraps. One call is symmetric in h and v; order starts to count when calls are nested.
uint64_t Mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }
uint64_t ColorKey(ui::Color c) {
  // One byte per channel, so two colours share a key only when they are equal: r 0x11, g 0x22, b
  // 0x33, a 0x44 give 0x44332211. Each channel is widened first, since an alpha shifted by 24 as
  // an int could overflow.
  return static_cast<uint64_t>(c.r) | static_cast<uint64_t>(c.g) << 8 | static_cast<uint64_t>(c.b) << 16 |
         static_cast<uint64_t>(c.a) << 24;
}

// An 18 px disc whose content depends on the tone: a spinner for 2, a check mark for 1, and an
// exclamation mark for the rest, the neutral tone included.
void HeaderBadge(const Kit& kit, ui::Ui& ui, StatusTone tone) {
  const char *bg = "background-tertiary-default", *fg = "text-secondary";
  switch (ToneOf(tone)) {
    case 1: bg = "notification-success-background", fg = "notification-success-foreground"; break;
    case 2: bg = "notification-information-background", fg = "notification-information-foreground"; break;
    case 3: bg = "status-yellow-background", fg = "status-yellow-text"; break;
    case 4: bg = "notification-error-background", fg = "notification-error-foreground"; break;
    default: break;
  }
  ui::Style s = Row(0);
  s.width = s.height = 18;
  s.radius = ui::Corners::All(9);
  s.shrink = 0;
  s.justify = ui::Align::Center;
  s.background = kit.Color(bg);
  ui.Key("badge");
  ui.Open(ui::Kind::Box, s);
  Presentation(ui);
  ui::Color c = kit.Color(fg);
  if (ToneOf(tone) == 2) {
    ui.Key("spin");
    ui::Spinner(ui, 12, c);
  } else {
    bool check = ToneOf(tone) == 1;
    // The 1 or 2 keeps the two shapes apart when their colours are equal.
    ui.Current().paint_key = Mix(check ? 1 : 2, ColorKey(c));
    ui.Current().draw = [check, c](ui::Painter& p, const ui::Rect& r) {
      float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
      if (check) {
        p.StrokePolyline({{cx - 3.2f, cy + 0.2f}, {cx - 0.9f, cy + 2.5f}, {cx + 3.4f, cy - 2.4f}}, 1.7f, c);
      } else {
        p.StrokePolyline({{cx, cy - 3.6f}, {cx, cy + 0.8f}}, 1.7f, c);
        // A stroke 0.1 long and 1.7 wide: the dot under the exclamation mark's bar.
        p.StrokePolyline({{cx, cy + 3.1f}, {cx, cy + 3.2f}}, 1.7f, c);
      }
    };
  }
  ui.Close();
}

void Chevron(const Kit& kit, ui::Ui& ui, bool open) {
  ui::Style s;
  s.width = s.height = 12;
  s.shrink = 0;
  ui.Key("ic");
  ui.Open(ui::Kind::Box, s);
  Presentation(ui);
  ui::Color c = kit.Color("text-secondary");
  ui.Current().paint_key = Mix(open ? 1 : 2, ColorKey(c));
  ui.Current().draw = [open, c](ui::Painter& p, const ui::Rect& r) {
    // y grows downwards, so d = 1 (open) puts the tip above the ends and d = -1 puts it below.
    // With cy = 6 the three points lie at 7.5, 4.2, 7.5 when open and at 4.5, 7.8, 4.5 when
    // closed.
    float cx = r.x + r.w / 2, cy = r.y + r.h / 2, d = open ? 1 : -1;
    p.StrokePolyline({{cx - 3.2f, cy + 1.5f * d}, {cx, cy - 1.8f * d}, {cx + 3.2f, cy + 1.5f * d}}, 1.5f, c);
  };
  ui.Close();
}

void MeterSegment(const Kit& kit, ui::Ui& ui, const DeliveryTargetItem& t) {
  ui::Style s;
  // Growing from a basis of 0 gives the segments equal shares of the meter, whatever they hold.
  // The caller sets the key before the call.
  s.grow = 1;
  s.basis = 0;
  s.width = 0;
  s.height = 4;
  s.radius = ui::Corners::All(2);
  s.clip = true;
  // An active segment gets no background here, because its callback paints the track and the fill
  // itself.
  if (!t.Active) s.background = deliverySegmentColor(kit, t);
  ui.Open(ui::Kind::Box, s);
  if (t.Active) {
    double f = deliverySegmentFill(t);
    ui::Color track = kit.Color("notification-information-background"), fill = kit.Color("accent-500");
    // The fraction is scaled by a million before the cast, which would otherwise turn everything
    // below 1 into 0: 0.5 becomes 500000.
    ui.Current().paint_key = Mix(Mix(static_cast<uint64_t>(f * 1e6), ColorKey(track)), ColorKey(fill));
    ui.Current().draw = [f, track, fill](ui::Painter& p, const ui::Rect& r) {
      ui::Corners c = ui::Corners::All(r.h / 2);
      p.FillRect(r, c, track);
      p.FillRect({r.x, r.y, static_cast<float>(f * r.w), r.h}, c, fill);
    };
  }
  ui.Close();
}

// The colours of a row's tone: its icon, its status and the status's weight.
struct RowTone {
  ui::Color icon, status;
  int weight = 400;
};

// Picks a row's colours from its tone. A delivered target (1) turns lime only when Confirmed;
// unconfirmed it looks just like the neutral default. Tones 2, 3 and 4 also raise the status
// weight from 400 to 600.
RowTone TargetTone(const Kit& kit, const DeliveryTargetItem& t) {
  RowTone r{kit.Color("text-tertiary"), kit.Color("text-secondary")};
  switch (ToneOf(t.Tone)) {
    case 1:
      r.status = kit.Color(t.Confirmed ? "status-lime-text" : "text-secondary");
      break;
    case 2:
      r.icon = kit.Color("accent-500");
      r.status = kit.Color(kit.Dark ? "accent-300" : "accent-600");
      r.weight = 600;
      break;
    case 3:
      r.icon = r.status = kit.Color("status-orange-text");
      r.weight = 600;
      break;
    case 4:
      r.icon = kit.Color("foreground-icon-error");
      r.status = kit.Color("text-error-primary");
      r.weight = 600;
      break;
    default: break;
  }
  return r;
}

// Over the row's children: the divider above every row but the first, and
// the bar along the bottom while a transfer runs.
void RowOverlay(const Kit& kit, ui::Ui& ui, ui::Element& row, int index, const DeliveryTargetItem& t, ui::Color sep) {
  // Locals for the callback to copy, so that it holds no reference to t when it paints.
  const bool active = t.Active, first = index == 0;
  const bool known = t.Value.has_value(), reduced = ui.reduced_motion();
  const double p = deliveryRowBarFill(t);
  const ui::Color accent = kit.Color("accent-500");
  double e = 0;
  // The moving band is needed only while a transfer runs with no known value and motion is
  // allowed. Otherwise e stays 0 and no further frame is requested.
  if (active && !known && !reduced) {
    int64_t ns = static_cast<int64_t>(ui.time_ms() * 1e6);
    // Position within a 1.15 s loop, by integer remainder: at 2875 ms two whole loops (2300 ms)
    // drop out and 575 ms remain, so ph = 0.5.
    double ph = static_cast<double>(ns % 1150000000) / 1150000000.0;
    e = ui::CubicBezier(0.4, 0, 0.2, 1).At(ph);
    // Keeps the band moving without any input; the requests end as soon as the row stops being
    // active or its value becomes known.
    ui.RequestFrameAfter(16);
  }
  // p lies in 0..1 and e + 2 in 2..3, so a known progress and a sweep position cannot share a
  // number.
  row.paint_key = Mix(Mix(Mix(first ? 1 : 2, active ? 3 : 4), static_cast<uint64_t>((known ? p : e + 2) * 1e6)),
                      ColorKey(sep) ^ ColorKey(accent) ^ (reduced ? 5 : 6));
  row.draw_over = [=](ui::Painter& pa, const ui::Rect& r) {
    // Drawn ahead of the early return, because rows without a transfer need their divider too.
    if (!first) pa.FillRect({r.x, r.y, r.w, 1}, {}, sep);
    if (!active || r.w <= 0) return;
    ui::Rect track{r.x, r.bottom() - 2.5f, r.w, 2.5f};
    pa.FillRect(track, {}, Opacity(accent, 0.16));
    if (known) {
      // A known value of 0 shows the bare track; the row's bar has no minimum length, unlike the
      // header's segment.
      if (p > 0) pa.FillRect({r.x, track.y, static_cast<float>(p * r.w), track.h}, {}, accent);
    } else if (reduced) {
      // Reduced motion gets a still bar over 72 % of the width in place of the sweep.
      pa.FillRect({r.x, track.y, 0.72f * r.w, track.h}, {}, Opacity(accent, 0.75));
    } else {
      float b = 0.38f * r.w;
      // Runs from one band width before the row to its right edge, so the loop restarts while the
      // band is out of sight. In a row 300 wide b is 114, and x, relative to the row, goes from
      // -114 through 93 at e = 0.5 to 300.
      float x = r.x - b + (r.w + b) * static_cast<float>(e);
      ui::Gradient g{.angle = 90, .from = Opacity(accent, 0), .to = Opacity(accent, 0.95)};
      // The band sticks out of the row at both ends of its run, so it is clipped to the track;
      // Restore lifts the clip again for whatever is painted next.
      pa.Save();
      pa.Clip(track, {});
      // Two halves: rising to 0.95 by 0.45 of the band, flat to 0.65,
      // then falling to 0 at its end.
      pa.FillGradient({x, track.y, 0.45f * b, track.h}, ui::Corners::All(1.25f), g);
      pa.FillRect({x + 0.45f * b, track.y, 0.2f * b, track.h}, {}, Opacity(accent, 0.95));
      ui::Gradient g2{.angle = 90, .from = Opacity(accent, 0.95), .to = Opacity(accent, 0)};
      pa.FillGradient({x + 0.65f * b, track.y, 0.35f * b, track.h}, ui::Corners::All(1.25f), g2);
      pa.Restore();
    }
  };
}

// The device's picture, or its icon in the tone's colour.
void TargetIcon(const Kit& kit, ui::Ui& ui, const DeliveryTargetItem& t, ui::Color icon) {
  // A picture wins over an icon name, and an empty name falls back to "desktop". Both forms are 14
  // px and do not shrink, so the names in all rows start at the same x.
  if (t.Image) {
    ui::Style is;
    is.width = is.height = 14;
    is.shrink = 0;
    ui.Key("icon");
    ui.Open(ui::Kind::Image, is);
    ui.Current().image = t.Image;
    ui.Current().image_contain = true;
    Presentation(ui);
    ui.Close();
  } else {
    ui.Key("icon");
    kit.Icon(ui, t.Icon.empty() ? "desktop" : t.Icon, 14, icon);
    ui.Current().style.shrink = 0;
    Presentation(ui);
  }
}

// The device's name, and the channel chip of an external target.
void TargetName(const Kit& kit, ui::Ui& ui, const DeliveryTargetItem& t) {
  // Leaves the name group open, so the chip below becomes part of it; the Close at the end of this
  // function ends the group.
  parts::OpenRowName(ui, "name-group", 5, "name", t.Label, TxtType(12.5f, 550, kit.Color("text-primary")));
  if (t.External && !t.ChannelLabel.empty()) {
    ui::Style ch;
    ch.padding = ui::Edges::XY(5, 1);
    ch.radius = ui::Corners::All(4);
    ch.shrink = 0;
    ch.background = kit.Dark ? Opacity(kit.Color("text-primary"), 0.09) : kit.Color("background-tertiary-default");
    ui.Key("ch");
    ui.Open(ui::Kind::Box, ch);
    Txt(ui, "ch-t", t.ChannelLabel, 10, 600, kit.Color("text-tertiary"));
    ui.Close();
  }
  ui.Close();
}

// The status; with a reason, underlined in dashes and the reason in its
// tooltip.
void TargetStatus(const Kit& kit, ui::Ui& ui, const DeliveryTargetItem& t, const RowTone& tone) {
  ui::Style sw;
  sw.padding = ui::Edges::XY(0, 1);
  sw.shrink = 0;
  ui.Key("st-wrap");
  // The Interaction is kept because the tooltip is attached to it after the wrapper has been
  // closed.
  ui::Interaction wrap = ui.Open(ui::Kind::Box, sw);
  if (!t.Reason.empty()) {
    ui::Color dash = Opacity(tone.status, 0.45);
    ui.Current().paint_key = ColorKey(dash);
    ui.Current().draw_over = [dash](ui::Painter& p, const ui::Rect& r) {
      for (float x = r.x; x < r.right(); x += 4) {
        // Dashes of 2.2 px start every 4 px, and the last is cut at the edge: in a width of 10
        // they start at 0, 4 and 8, the third being 2 px long.
        float w = std::min(2.2f, r.right() - x);
        p.FillRect({x, r.bottom() - 0.5f, w, 1}, {}, dash);
      }
    };
  }
  Txt(ui, "st", t.Status, 11.5f, tone.weight, tone.status);
  ui.Close();
  if (!t.Reason.empty()) {
    ui.Key("reason-tip");
    WithTooltip(kit, ui, wrap, t.Reason);
  }
}

// The row's retry button; true when it was enabled and clicked this frame.
bool RetryButton(const Kit& kit, ui::Ui& ui, const DeliveryTargetItem& t) {
  // Busy blocks the click just as disabled does, but the text colour further down follows
  // RetryDisabled alone, so a busy button keeps its normal text beside the spinner.
  bool disabled = t.RetryDisabled || t.RetryBusy;
  std::string text = t.RetryLabel.empty() ? "重试" : t.RetryLabel;
  ui::Style bs = Row(0);
  bs.height = 22;
  bs.padding = ui::Edges::XY(7, 0);
  bs.radius = ui::Corners::All(6);
  bs.shrink = 0;
  bs.justify = ui::Align::Center;
  bs.background = kit.CardSurface();
  bs.border_width = 1;
  bs.border_color = kit.Color("border-button-default");
  ui.Key("retry");
  // The button stays open until the last Close. Its busy flag, label and hover colours are set
  // before "rb" is opened, while ui.Current() is still the button.
  ui::ButtonState b = ui::ButtonBase(ui, bs, "button", disabled);
  ui.Current().busy = t.RetryBusy;
  // The device's name is part of the label, so that the retry buttons of several rows can be told
  // apart without seeing them.
  ui.Current().label = text + " " + t.Label;
  if (b.hovered && !disabled) {
    ui.Current().style.background = kit.Color("background-secondary-hover");
    ui.Current().style.border_color = kit.Color("border-button-hover");
  }
  ui::Color content = kit.Color(t.RetryDisabled ? "foreground-disabled" : "text-primary");
  ui.Key("rb");
  ui.Open(ui::Kind::Box, Row(3));
  if (t.RetryBusy) {
    ui.Key("ric");
    ui::Spinner(ui, 11, kit.Color("accent-500"));
    Presentation(ui);
  } else {
    ui.Key("ric");
    kit.Icon(ui, "retry", 11, content);
    Presentation(ui);
  }
  Txt(ui, "rl", text, 11, 600, content);
  ui.Close();
  ui.Close();
  return b.activated && !disabled;
}

// The row; true when its enabled retry button was clicked this frame.
bool TargetRow(const Kit& kit, ui::Ui& ui, int index, bool compact, const DeliveryTargetItem& t, ui::Color sep) {
  const RowTone tone = TargetTone(kit, t);
  ui::Style rs = Row(8);
  rs.height = 40;
  rs.shrink = 0;
  rs.padding = ui::Edges::XY(12, 0);
  if (ToneOf(t.Tone) == 4) rs.background = Opacity(kit.Color("foreground-icon-error"), kit.Dark ? 0.075 : 0.045);
  // Keyed by the target's ID, not by its index as in the meter, so a row keeps its key when the
  // targets change order.
  ui.Key(t.ID);
  ui.Open(ui::Kind::Box, rs);
  // This reference is used only before the row's first child is opened, and is not carried past
  // later Opens.
  ui::Element& row = ui.Current();
  row.role = "listitem";
  row.label = t.Label + ", " + t.Status;
  RowOverlay(kit, ui, row, index, t, sep);
  TargetIcon(kit, ui, t, tone.icon);
  TargetName(kit, ui, t);

  ui::Style tr = Row(6);
  tr.shrink = 0;
  ui.Key("trailing");
  ui.Open(ui::Kind::Box, tr);
  if (t.Active && !t.Bytes.empty() && !compact) {
    ui::Style bs;
    bs.shrink = 0;
    Txt(ui, "bytes", t.Bytes, 11, 400, kit.Color("text-tertiary"), bs);
  }
  TargetStatus(kit, ui, t, tone);
  // RetryButton both builds the button and reports the click; the short circuit means a target
  // that is not Retryable gets no button at all.
  bool retried = t.Retryable && RetryButton(kit, ui, t);
  ui.Close();
  ui.Close();
  return retried;
}

}  // namespace

// Value is a percentage. Without one the segment shows 0.88; otherwise it is held to 0.06..1, so a
// running transfer stays visible from the start: 3 gives 0.06, 50 gives 0.5, 150 gives 1.
double deliverySegmentFill(const DeliveryTargetItem& t) {
  if (!t.Value) return 0.88;
  return std::max(std::min(*t.Value / 100, 1.0), 0.06);
}

double deliveryRowBarFill(const DeliveryTargetItem& t) {
  if (!t.Value) return 0;
  return std::clamp(*t.Value / 100, 0.0, 1.0);
}

// Used for segments that are not active, as the active ones paint their own colours. Tones 0 and 2
// share the default.
ui::Color deliverySegmentColor(const Kit& kit, const DeliveryTargetItem& t) {
  switch (ToneOf(t.Tone)) {
    case 1:
      if (t.Confirmed) return kit.Color("notification-success-foreground");
      // Delivered but unconfirmed: the success colour is blended with a border colour to set it
      // apart from a confirmed one.
      return ui::MixOklab(kit.Color("notification-success-foreground"), kit.Color("separator-border-strong"), 0.45);
    case 4: return kit.Color("foreground-icon-error");
    case 3: return kit.Color("status-orange-text");
    default: return kit.Color("border-button-hover");
  }
}

ui::Color deliveryDotColor(const Kit& kit, StatusTone tone) {
  switch (ToneOf(tone)) {
    case 1: return kit.Color("notification-success-foreground");
    case 2: return kit.Color("accent-500");
    case 3: return kit.Color("status-orange-text");
    case 4: return kit.Color("foreground-icon-error");
    default: return kit.Color("text-tertiary");
  }
}

// Empty labels are skipped together with their separator: "A", "", "B" gives "A · B". If no target
// has a label the result is empty, and the header puts a spacer there.
std::string deliveryPreview(const std::vector<DeliveryTargetItem>& targets) {
  std::string out;
  for (const DeliveryTargetItem& t : targets) {
    if (t.Label.empty()) continue;
    if (!out.empty()) out += " · ";
    out += t.Label;
  }
  return out;
}

DeliveryCardResult DeliveryCard(const Kit& kit, ui::Ui& ui, const DeliveryCardProps& p) {
  DeliveryCardResult res;
  const ui::Color sep = kit.Color("separator-border");
  const ui::Color surface = p.InDrawer ? kit.DrawerInnerSurface() : kit.SubtleCardSurface();

  // The fallback line returns before any open state is looked up, so it has nothing to expand or
  // retry.
  if (p.Targets.empty()) {
    ui::Style s = Row(8);
    s.height = 40;
    s.shrink = 0;
    s.padding = ui::Edges::XY(12, 0);
    s.radius = ui::Corners::All(10);
    s.background = surface;
    s.border_width = 1;
    s.border_color = sep;
    ui.Key("fallback");
    res.Element = ui.Open(ui::Kind::Box, s);
    ui::Style d;
    d.width = d.height = 6.5f;
    d.radius = ui::Corners::All(3.25f);
    d.shrink = 0;
    d.background = deliveryDotColor(kit, p.FallbackTone);
    parts::Decoration(ui, "dot", d);
    ui::Style tx = Row(0);
    tx.grow = 1;
    tx.min_width = 0;
    ui.Key("text");
    ui.Open(ui::Kind::Box, tx);
    if (!p.FallbackPrefix.empty()) {
      ui::Style ps;
      ps.shrink = 0;
      Txt(ui, "prefix", p.FallbackPrefix, 12, 400, kit.Color("text-secondary"), ps);
    }
    ui::Style vs;
    // The value may shrink to nothing while the prefix keeps its width, so in a narrow card the
    // value gives way first.
    vs.min_width = 0;
    vs.shrink = 1;
    Txt(ui, "val", p.FallbackValue, 12, 600, kit.Color("text-primary"), vs);
    ui.Close();
    ui.Close();
    return res;
  }

  ui::Style outer;
  outer.radius = ui::Corners::All(10);
  outer.clip = true;
  outer.background = surface;
  outer.border_width = 1;
  outer.border_color = sep;
  res.Element = ui.Open(ui::Kind::Box, outer);
  // A reference into the element's state, so writes to st last into later frames; the initial
  // value passed here starts the card closed.
  deliveryCardState& st = ui.State<deliveryCardState>("delivery-open", deliveryCardState{p.EntryID, false});
  // When the same card is given another entry, it closes again instead of showing the new entry
  // with the old one's open list.
  if (st.entryID != p.EntryID) {
    st.entryID = p.EntryID;
    st.open = false;
  }
  res.Open = st.open;
  const std::string preview = deliveryPreview(p.Targets);

  ui::Style hb = Row(0);
  hb.height = 50;
  hb.shrink = 0;
  hb.padding = ui::Edges::XY(12, 0);
  ui.Key("trigger");
  ui::ButtonState head = ui::ButtonBase(ui, hb, "button", false);
  ui.Current().label = p.Summary;
  ui.Current().expanded = st.open;
  if (head.hovered) ui.Current().style.background = kit.Color("background-secondary-hover");
  // Toggled before the header's content and the list are built, so the label, chevron, preview and
  // rows all follow the click in the same frame. The expanded flag was set from the old state
  // above and has to be written again.
  if (head.activated) {
    st.open = !st.open;
    res.Open = st.open;
    ui.Current().expanded = st.open;
  }
  {
    ui::Style inner;
    inner.grow = 1;
    inner.justify = ui::Align::Center;
    // The 20 px top line, this gap of 7 and the 4 px meter make 31 px, centred in the 50 px
    // header.
    inner.gap = 7;
    ui.Key("inner");
    ui.Open(ui::Kind::Box, inner);
    ui::Style top = Row(7);
    top.height = 20;
    ui.Key("top");
    ui.Open(ui::Kind::Box, top);
    HeaderBadge(kit, ui, p.Tone);
    ui::Style ss;
    ss.shrink = 0;
    Txt(ui, "sum", p.Summary, 12.5f, 600, kit.Color("text-primary"), ss);
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    grow.shrink = 1;
    // The preview and the empty spacer share one growing style, so the toggle on the right keeps
    // its place whichever is built.
    if (!st.open && !preview.empty()) {
      Txt(ui, "preview", preview, 11.5f, 400, kit.Color("text-tertiary"), grow);
    } else {
      ui.Key("spacer");
      ui.Open(ui::Kind::Box, grow);
      ui.Close();
    }
    ui::Style cw = Row(2);
    cw.shrink = 0;
    ui.Key("chev-wrap");
    ui.Open(ui::Kind::Box, cw);
    std::string toggle = st.open ? (p.CollapseLabel.empty() ? "收起" : p.CollapseLabel)
                                 : (p.DetailLabel.empty() ? "明细" : p.DetailLabel);
    Txt(ui, "lbl", toggle, 11, 400, kit.Color("text-secondary"));
    Chevron(kit, ui, st.open);
    ui.Close();
    ui.Close();
    ui::Style meter = Row(3);
    meter.height = 4;
    meter.shrink = 0;
    meter.align_items = ui::Align::Stretch;
    ui.Key("meter");
    ui.Open(ui::Kind::Box, meter);
    Presentation(ui);
    for (size_t i = 0; i < p.Targets.size(); ++i) {
      ui.Key(std::to_string(i));
      MeterSegment(kit, ui, p.Targets[i]);
    }
    ui.Close();
    ui.Close();
  }
  ui.Close();

  if (st.open) {
    ui::Style ls;
    ls.background = kit.Dark ? kit.workspaceCanvas() : kit.CardSurface();
    ui.Key("targets");
    ui.Open(ui::Kind::Box, ls);
    ui.Current().role = "list";
    ui.Current().label = p.Title;
    ui.Current().paint_key = ColorKey(sep);
    // This line closes off the header. RowOverlay leaves out the divider of row 0, since both
    // would fall on the same pixel row.
    ui.Current().draw_over = [sep](ui::Painter& pa, const ui::Rect& r) { pa.FillRect({r.x, r.y, r.w, 1}, {}, sep); };
    for (size_t i = 0; i < p.Targets.size(); ++i) {
      // The loop goes on after a click, because TargetRow also draws the row and stopping early
      // would drop the remaining ones for that frame.
      if (TargetRow(kit, ui, static_cast<int>(i), p.Compact, p.Targets[i], sep)) {
        res.RetryTarget = p.Targets[i].RetryTarget;
        res.RetryID = p.Targets[i].ID;
      }
    }
    ui.Close();
  }
  ui.Close();
  return res;
}

}  // namespace kivo::desktopkit
