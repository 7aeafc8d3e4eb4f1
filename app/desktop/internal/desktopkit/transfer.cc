/*
 * Paints the transfer ring and builds the task cards with their progress bars. transferTaskCard
 * opens a card and calls one helper for each part; ReceiveProgress and TargetRow first reduce
 * their data to a TransferBar, then hand it to transferProgressBar. Bars and arrow badges store a
 * closure in their element that paints later, while button callbacks run during the build itself.
 * Motion is worked out from a time in nanoseconds through Phase, so no animation position is
 * stored between frames. Each helper closes what it opens, and the order of the calls is the order
 * of the elements.
 */
#include "app/desktop/internal/desktopkit/transfer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/transfer_parts.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {

using namespace transferparts;

namespace {

using parts::Row;
using parts::Presentation;

constexpr double kPi = 3.14159265358979323846;

// X at factor f: alpha(X)/255 x f, rounded to nearest, clamped.
ui::Color At(ui::Color c, double f) {
  // The fade multiplies the alpha the colour already has and does not replace it: alpha 184 at
  // factor 0.18 gives 33, while an opaque colour gives 46.
  double v = c.a / 255.0 * f;
  c.a = v <= 0 ? 0 : v >= 1 ? 255 : static_cast<uint8_t>(std::lround(v * 255));
  return c;
}

// How far t_ns is through its period, from 0 up to but not including 1. The remainder is taken in
// whole nanoseconds, so a large clock value loses no precision. C++ keeps the sign of the dividend
// in %, hence the added p: -0.25 s in a period of 1.25 s gives 0.8, not -0.2. The period must be
// at least a nanosecond, or the division is by zero.
double Phase(int64_t t_ns, double period_s) {
  int64_t p = static_cast<int64_t>(period_s * 1e9);
  return static_cast<double>(((t_ns % p) + p) % p) / static_cast<double>(p);
}

// A row's name beside its status "st": the name gives way (cut, whole in
// its tooltip), the status keeps its width.
void NameAndStatus(ui::Ui& ui, std::string_view wrap_key, std::string_view name_key, const std::string& name,
                   const ui::TextStyle& name_type, std::string status, const ui::TextStyle& status_type) {
  // OpenRowName leaves its wrapper open; closing it here makes the status a sibling of the name
  // and not a child of it.
  parts::OpenRowName(ui, wrap_key, 0, name_key, name, name_type);
  ui.Close();
  ui::Style keep;
  keep.shrink = 0;
  ui.Key("st");
  ui.Text(std::move(status), status_type, keep);
}

// A shaft of length 2L centred on (x, y) and a head whose two barbs meet at the tip. Since y grows
// downwards, dir 1 puts the tip at y - L and points up; -1 mirrors every y offset and points down.
void Arrow(ui::Painter& p, float x, float y, float L, float width, ui::Color color, float dir) {
  p.StrokePolyline({{x, y + dir * L}, {x, y - dir * L}}, width, color);
  p.StrokePolyline({{x - 0.72f * L, y - dir * 0.22f * L}, {x, y - dir * L}, {x + 0.72f * L, y - dir * 0.22f * L}},
                   width, color);
}

}  // namespace

ui::Color transferSendTint(const Kit& kit) {
  return kit.Dark ? ui::Color::Rgba(22, 37, 86, 184) : kit.Color("accent-50");
}
ui::Color transferReceiveTint(const Kit& kit) {
  return kit.Dark ? ui::Color::Rgba(5, 52, 68, 184) : ui::Color::Rgba(0xE0, 0xF7, 0xFC);
}
ui::Color transferReceiveAccent(const Kit& kit) {
  return kit.Dark ? ui::Color::Rgba(0x22, 0xD3, 0xEE) : ui::Color::Rgba(0x06, 0xB6, 0xD4);
}
// In the dark theme this equals transferReceiveAccent; in the light one it is a darker shade, used
// for text and glyphs where the accent fills bars and the ring.
ui::Color transferReceiveInk(const Kit& kit) {
  return kit.Dark ? ui::Color::Rgba(0x22, 0xD3, 0xEE) : ui::Color::Rgba(0x00, 0x84, 0xA8);
}

// Tone 2 and any value not listed fall to the direction's accent. Direction 2 (both) takes the
// send side's colour, as only 1 is tested.
ui::Color transferAccentFor(const Kit& kit, TransferDirection d, StatusTone tone) {
  switch (static_cast<int>(tone)) {
    case 0: return kit.Color("text-secondary");
    case 1: return kit.Color("status-lime-text");
    case 3: return kit.layStatusColor(3);
    case 4: return kit.Color("foreground-icon-error");
    default: return d == 1 ? transferReceiveAccent(kit) : kit.Color("accent-500");
  }
}

// Unlike transferAccentFor, a value not listed falls back to neutral text here, so tone 2 needs
// its own case. Direction 2 again counts as sending.
ui::Color transferStatusTextColor(const Kit& kit, TransferDirection d, StatusTone tone) {
  switch (static_cast<int>(tone)) {
    case 1: return kit.Color("notification-success-foreground");
    case 2: return d == 1 ? transferReceiveInk(kit) : Accent4Or6(kit);
    case 3: return kit.layStatusColor(3);
    case 4: return kit.Color("foreground-icon-error");
    default: return kit.Color("text-secondary");
  }
}

void drawUpArrow(ui::Painter& p, float x, float y, float L, float width, ui::Color color) {
  Arrow(p, x, y, L, width, color, 1);
}
void drawDownArrow(ui::Painter& p, float x, float y, float L, float width, ui::Color color) {
  Arrow(p, x, y, L, width, color, -1);
}

// Three cases, tested in this order. A still ring is a full circle; known progress starts at the
// top (-pi/2) and grows clockwise, so 25 gives a sweep of pi/2 that ends at the right; unknown
// progress is an arc of fixed length turning once in 1.15 s. Reduced motion pins that arc's start
// to the top.
std::pair<double, double> transferRingArc(const TransferRingLook& look, int64_t t_ns) {
  if (!look.animating) return {-kPi / 2, 2 * kPi};
  if (look.progress) return {-kPi / 2, std::clamp(*look.progress, 0.0, 100.0) / 100 * 2 * kPi};
  double start = look.reduced ? -kPi / 2 : 2 * kPi * Phase(t_ns, 1.15) - kPi / 2;
  return {start, 1.7592918860102842};
}

// Ten segments a radian, cut to a whole number and never under 6: a full circle gets 62, the
// turning arc 17, and a sweep of 0.3 gets 6.
int transferRingSegments(double sweep) { return static_cast<int>(std::max(6.0, 10 * sweep)); }

// Paints from back to front: glow, track, arc, glyph. The glow, the turning arc and the glyph run
// on periods of their own (2, 1.15 and 1.25 s), all taken from the same t_ns.
void drawTransferRing(ui::Painter& p, const ui::Rect& rect, const TransferRingLook& look, int64_t t_ns) {
  float cx = rect.x + rect.w / 2, cy = rect.y + rect.h / 2;
  float r = look.compact ? 7 : 8, s = look.compact ? 1.6f : 1.8f;
  // The ambient glow.
  if (look.animating) {
    double f = 0.14, rad = r + 1.8;
    if (!look.reduced) {
      // pp swings smoothly between 0 and 1, so the glow's strength runs from 0.08 to 0.20 and its
      // radius from r + 1.1 to r + 2.4. The fixed values used under reduced motion lie about
      // midway.
      double k = std::cos(2 * kPi * Phase(t_ns, 2));
      double pp = 0.5 - 0.5 * k;
      f = 0.08 + 0.12 * pp;
      rad = r + 1.1 + 1.3 * pp;
    }
    float rr = static_cast<float>(rad);
    p.FillRect({cx - rr, cy - rr, 2 * rr, 2 * rr}, ui::Corners::All(rr), At(look.accent, f));
  }
  // The track.
  {
    cairo_t* cr = p.cairo();
    ui::Color c = At(look.accent, 0.18);
    // cairo_arc joins the arc to the current point with a line if there is one, so any path left
    // over is dropped first.
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
    cairo_set_line_width(cr, s);
    cairo_stroke(cr);
  }
  // The arc.
  auto [start, sweep] = transferRingArc(look, t_ns);
  // At 0 percent only the track shows.
  if (sweep > 0.01) {
    int n = transferRingSegments(sweep);
    std::vector<std::pair<float, float>> pts;
    pts.reserve(static_cast<size_t>(n) + 1);
    // n segments need n + 1 points; the last falls exactly on start + sweep, which closes a full
    // circle.
    for (int i = 0; i <= n; ++i) {
      double a = start + i * sweep / n;
      pts.emplace_back(cx + r * static_cast<float>(std::cos(a)), cy + r * static_cast<float>(std::sin(a)));
    }
    p.StrokePolyline(pts, s, look.accent);
  }
  // The centre glyph.
  float u = r * 0.125f;
  if (look.animating) {
    double a = 1, d = 0;
    if (!look.reduced) {
      // The bob: k swings between -1 and 1, opacity between 0.75 and 1, and the shift reaches
      // 1.2u. At k = 1 df is negative, and because the down arrow subtracts it, each arrow moves
      // the way it points.
      double k = std::sin(2 * kPi * Phase(t_ns, 1.25));
      a = 0.75 + 0.25 * std::abs(k);
      d = -1.2 * k * u;
    }
    float df = static_cast<float>(d);
    if (look.direction == 0) {
      drawUpArrow(p, cx, cy + df, 3.1f * u, 1.55f * u, At(look.accent, a));
    } else if (look.direction == 1) {
      drawDownArrow(p, cx, cy - df, 3.1f * u, 1.55f * u, At(look.accent, a));
    } else if (look.direction == 2) {
      drawUpArrow(p, cx - 1.9f * u, cy + 0.75f * df, 2.6f * u, 1.4f * u, At(look.accent, a));
      drawDownArrow(p, cx + 1.9f * u, cy - 0.75f * df, 2.6f * u, 1.4f * u, At(look.second, a));
    }
  } else if (look.tone == 1) {
    p.StrokePolyline({{cx - 2.9f * u, cy + 0.2f * u}, {cx - 0.8f * u, cy + 2.3f * u}, {cx + 3.1f * u, cy - 2.2f * u}},
                     1.65f * u, look.accent);
  } else {
    // Every still tone but 1 gets an exclamation mark: a stem, and under it a stroke only 0.1u
    // long that serves as the dot.
    p.StrokePolyline({{cx, cy - 3 * u}, {cx, cy + 0.5f * u}}, 1.65f * u, look.accent);
    p.StrokePolyline({{cx, cy + 2.5f * u}, {cx, cy + 2.6f * u}}, 1.65f * u, look.accent);
  }
}

// Opens the track and gives it one of three painters: a fill for a known value, a fixed part fill
// for an unknown one under reduced motion, or a moving block. The value is in percent and is
// ignored when indeterminate. The closures capture by value because the element keeps them after
// this call returns.
void transferProgressBar(const Kit& kit, ui::Ui& ui, bool indeterminate, float h, double value, ui::Color color) {
  ui::Style s;
  s.height = h;
  s.radius = ui::Corners::All(h / 2);
  s.background = kit.Color("separator-border");
  s.clip = true;
  s.shrink = 0;
  ui.Open(ui::Kind::Box, s);
  ui::Element& e = ui.Current();
  Presentation(ui);
  const bool reduced = ui.reduced_motion();
  if (!indeterminate) {
    double v = std::clamp(value, 0.0, 100.0) / 100;
    e.paint_key = static_cast<uint64_t>(v * 1e6) ^ (static_cast<uint64_t>(color.a) << 40);
    e.draw = [v, h, color](ui::Painter& p, const ui::Rect& r) {
      if (r.w <= 0 || r.h <= 0 || v <= 0) return;
      p.FillRect({r.x, r.y, static_cast<float>(v * r.w), r.h}, ui::Corners::All(h / 2), color);
    };
  } else if (reduced) {
    e.paint_key = 1;
    e.draw = [h, color](ui::Painter& p, const ui::Rect& r) {
      if (r.w <= 0 || r.h <= 0) return;
      p.FillRect({r.x, r.y, 0.42f * r.w, r.h}, ui::Corners::All(h / 2), At(color, 0.7));
    };
  } else {
    double ph = Phase(FrameNs(ui), 1.25);
    // The 2 keeps this key from ever equalling the 1 of the still bar above.
    e.paint_key = static_cast<uint64_t>(ph * 1e6) + 2;
    e.busy = true;
    e.draw = [ph, h, color](ui::Painter& p, const ui::Rect& r) {
      if (r.w <= 0 || r.h <= 0) return;
      // The block starts wholly left of the track and ends wholly right of it, so its jump back at
      // the end of a period is not seen. With a width of 100 it is 38 wide, and at ph 0.5 it
      // covers 31 to 69. The clip cuts off what lies outside the rounded track.
      float g = 0.38f * r.w;
      float x = r.x - g + (r.w + g) * static_cast<float>(ph);
      p.Save();
      p.Clip(r, ui::Corners::All(h / 2));
      p.FillRect({x, r.y, g, r.h}, ui::Corners::All(h / 2), color);
      p.Restore();
    };
    // Asked for again at every build, so the requests end by themselves once no moving bar is
    // built.
    ui.RequestFrameAfter(16);
  }
  ui.Close();
}

// A finished task shows a full bar whatever its Progress says. A failed one shows at least 12, so
// that its colour can be seen: failing at 3 percent gives 12, with no known progress 100. A
// running task without progress sweeps.
TransferBar transferReceiveBar(const TransferTaskItem& t) {
  if (t.State == 1) return {100, false};
  if (t.State == 2) return {t.Progress ? std::clamp(*t.Progress, 12.0, 100.0) : 100, false};
  return {t.Progress ? std::clamp(*t.Progress, 0.0, 100.0) : 0, !t.Progress};
}

// Tones 1 and 3 fill the bar. Tone 4 keeps at least 12, which is also what an unknown (negative)
// progress gives, unlike the full bar of a failed receive. A queued row has a fixed stub of 8 in
// place of its progress, but only under the tones that reach default.
TransferBar transferTargetBar(const TransferTargetRow& row) {
  double v = std::clamp(row.Progress, 0.0, 100.0);
  bool ind = row.Progress < 0;
  switch (static_cast<int>(row.Tone)) {
    case 1:
    case 3: return {100, false};
    case 4: return {std::max(v, 12.0), false};
    case 2: return {v, ind};
    default: return row.Queued ? TransferBar{8, false} : TransferBar{v, ind};
  }
}

namespace {

// The button shows only an icon, so the same text serves as its label and its tooltip. The action
// runs after Close, when the button's element is complete.
void IconButton(const Kit& kit, ui::Ui& ui, std::string_view key, std::string_view label, std::string_view fallback,
                IconName icon, float size, bool danger, const std::function<void()>& action) {
  std::string text = Or(label, fallback);
  ui::Style s = Row(0);
  s.width = s.height = 24;
  s.radius = ui::Corners::All(6);
  s.justify = ui::Align::Center;
  s.shrink = 0;
  ui.Key(std::string(key));
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui.Current().label = text;
  ui.Current().tooltip = text;
  ui::Color ic = kit.Color("foreground-icon-secondary");
  if (b.hovered) {
    ui.Current().style.background = kit.Color(danger ? "notification-error-background" : "background-secondary-hover");
    ic = kit.Color(danger ? "foreground-icon-error" : "foreground-icon-primary");
  }
  ui.Key("ic");
  kit.Icon(ui, icon, size, ic);
  ui.Close();
  if (b.activated && action) action();
}

void TargetRow(const Kit& kit, ui::Ui& ui, const TransferTargetRow& row) {
  ui::Color dot, status, bar;
  switch (static_cast<int>(row.Tone)) {
    case 1:
      dot = status = kit.Color("notification-success-foreground");
      bar = At(dot, 0.65);
      break;
    case 2:
      dot = kit.Color("accent-500");
      status = kit.Color("text-secondary");
      bar = dot;
      break;
    case 3:
      dot = status = kit.layStatusColor(3);
      bar = At(dot, 0.75);
      break;
    case 4:
      dot = status = kit.Color("foreground-icon-error");
      bar = At(dot, 0.75);
      break;
    default:
      dot = kit.Color("text-tertiary");
      status = kit.Color("text-secondary");
      bar = row.Queued ? At(kit.Color("text-tertiary"), 0.35) : kit.Color("accent-500");
  }
  TransferBar b = transferTargetBar(row);
  ui::Style col;
  col.gap = 3;
  // The key comes from the ID, not from the row's place, so it stays the same when the rows change
  // order.
  ui.Key(row.ID);
  ui.Open(ui::Kind::Box, col);
  ui.Key("head");
  ui.Open(ui::Kind::Box, Row(6));
  {
    ui::Style d;
    d.width = d.height = 6;
    d.radius = ui::Corners::All(3);
    d.shrink = 0;
    d.background = dot;
    parts::Decoration(ui, "dot", d);
  }
  NameAndStatus(ui, "nw", "name", row.Name,
                TxtType(11.5f, row.Muted ? 400 : 500, kit.Color(row.Muted ? "text-secondary" : "text-primary"),
                        false, true),
                row.Status, TxtType(11, 400, status, true));
  ui.Close();
  ui::Style bw;
  // The dot's width of 6 and the 6 given to Row, which sets the bar and the reason under the name.
  bw.padding.left = 12;
  ui.Key("bar-wrap");
  ui.Open(ui::Kind::Box, bw);
  ui.Key("bar");
  transferProgressBar(kit, ui, b.indeterminate, 3, b.value, bar);
  ui.Close();
  if (!row.Reason.empty()) {
    ui.Key("reason");
    ui.Open(ui::Kind::Box, bw);
    Txt(ui, "rt", row.Reason, 10.5f, 400, kit.Color("foreground-icon-error"));
    ui.Close();
  }
  ui.Close();
}

// The task's icon box: its kind on the direction's tint (or the outcome's),
// with the direction's arrow in a badge at the bottom right.
void TaskIcon(const Kit& kit, ui::Ui& ui, const TransferTaskItem& t) {
  ui::Color fill = transferSendTint(kit), glyph = Accent4Or6(kit);
  if (t.Direction == 1) {
    fill = transferReceiveTint(kit);
    glyph = transferReceiveInk(kit);
  }
  if (t.State == 1) {
    fill = kit.Color("notification-success-background");
    glyph = kit.Color("notification-success-foreground");
  } else if (t.State == 2) {
    fill = kit.Color("notification-error-background");
    glyph = kit.Color("foreground-icon-error");
  }
  // Worked out apart from the glyph, so the badge still tells the direction once the outcome has
  // recoloured the box: a finished receive has a success glyph and an arrow in the receive ink.
  ui::Color arrow = t.Direction == 1 ? transferReceiveInk(kit) : Accent4Or6(kit);
  std::string_view icon = t.Kind == 1 ? "folder" : t.Kind == 2 ? "image" : t.Kind == 3 ? "text" : "file";
  ui::Style box = Row(0);
  box.width = box.height = 30;
  box.radius = ui::Corners::All(8);
  box.justify = ui::Align::Center;
  box.shrink = 0;
  box.background = fill;
  ui.Key("icon");
  ui.Open(ui::Kind::Box, box);
  Presentation(ui);
  ui.Key("kind");
  kit.Icon(ui, icon, 15, glyph);
  ui::Style dir;
  dir.absolute = true;
  // Negative offsets let the badge stick out 3 beyond the box's corner.
  dir.right = -3;
  dir.bottom = -3;
  dir.width = dir.height = 14;
  dir.radius = ui::Corners::All(7);
  dir.background = kit.Color("background-popover");
  dir.border_width = 1;
  dir.border_color = kit.Color("separator-border");
  ui.Key("dir");
  ui.Open(ui::Kind::Box, dir);
  bool down = t.Direction == 1;
  ui.Current().paint_key = (down ? 1u : 2u) ^ (static_cast<uint64_t>(arrow.r) << 8 | arrow.g << 16 | arrow.b << 24);
  ui.Current().draw = [down, arrow](ui::Painter& pa, const ui::Rect& r) {
    float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    if (down) {
      drawDownArrow(pa, cx, cy, 3, 1.4f, arrow);
    } else {
      drawUpArrow(pa, cx, cy, 3, 1.4f, arrow);
    }
  };
  ui.Close();
  ui.Close();
}

// The title beside the status, and the subtitle under them.
void TaskTitle(const Kit& kit, ui::Ui& ui, const TransferTaskItem& t) {
  ui::Style main;
  main.grow = 1;
  main.min_width = 0;
  main.gap = 2;
  ui.Key("main");
  ui.Open(ui::Kind::Box, main);
  ui.Key("trow");
  ui.Open(ui::Kind::Box, Row(6));
  NameAndStatus(ui, "tw", "title", t.Title, TxtType(12.5f, 600, kit.Color("text-primary"), false, true), t.StatusText,
                TxtType(11, 600, transferStatusTextColor(kit, t.Direction, static_cast<StatusTone>(t.StatusTone)),
                        true));
  ui.Close();
  if (!t.Subtitle.empty()) {
    ui::Style ts;
    ts.min_width = 0;
    ts.shrink = 1;
    Txt(ui, "sub", t.Subtitle, 11, 400, kit.Color("text-secondary"), true, ts, true);
  }
  ui.Close();
}

// The task's buttons: cancel, retry, remove, each where the task allows it
// and the centre handles it.
void TaskActions(const Kit& kit, ui::Ui& ui, const TransferTaskItem& t, const TransferCenterProps& p) {
  ui::Style acts = Row(4);
  acts.shrink = 0;
  ui.Key("acts");
  ui.Open(ui::Kind::Box, acts);
  // The callbacks take the id by reference; with a copy, a handler that changes the task's own
  // string does not change the id it was given.
  const std::string id = t.ID;
  if (t.CanCancel && p.OnCancelTask) {
    IconButton(kit, ui, "cancel", t.CancelLabel, "Cancel", "dismiss", 12, true, [&] { p.OnCancelTask(id); });
  }
  // Testing the callback here also guards the call below, since calling an empty std::function
  // throws.
  if (t.CanRetry && p.OnRetryTask) {
    std::string label = Or(t.RetryLabel, "Retry");
    ui::Style s = Row(0);
    s.height = 22;
    s.padding = ui::Edges::XY(8, 0);
    s.radius = ui::Corners::All(6);
    s.justify = ui::Align::Center;
    s.border_width = 1;
    s.border_color = kit.Color("border-button-default");
    s.background = kit.Color("background-primary-default");
    ui.Key("retry");
    ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
    ui.Current().label = label;
    if (b.hovered) ui.Current().style.background = kit.Color("background-secondary-hover");
    Txt(ui, "t", label, 11, 550, kit.Color("text-primary"));
    ui.Close();
    if (b.activated) p.OnRetryTask(id);
  }
  if (t.CanRemove && p.OnRemoveTask) {
    IconButton(kit, ui, "remove", t.RemoveLabel, "Remove", "dismiss", 11, false, [&] { p.OnRemoveTask(id); });
  }
  ui.Close();
}

// A received task's bar with its two meta lines under it.
void ReceiveProgress(const Kit& kit, ui::Ui& ui, const TransferTaskItem& t) {
  TransferBar b = transferReceiveBar(t);
  ui::Color c = t.State == 1   ? At(kit.Color("notification-success-foreground"), 0.72)
                : t.State == 2 ? At(kit.Color("foreground-icon-error"), 0.75)
                               : transferReceiveAccent(kit);
  ui::Style blk;
  // The icon's 30 and the 9 given to the card's top row, so the bar starts under the title.
  blk.padding.left = 39;
  blk.gap = 4;
  ui.Key("prog");
  ui.Open(ui::Kind::Box, blk);
  ui.Key("bar");
  transferProgressBar(kit, ui, b.indeterminate, 4, b.value, c);
  ui::Style meta = Row(8);
  meta.justify = ui::Align::SpaceBetween;
  ui.Key("meta");
  ui.Open(ui::Kind::Box, meta);
  ui::Style ml;
  ml.min_width = 0;
  ml.shrink = 1;
  // Built even when empty: under SpaceBetween a lone right-hand text would move to the left end.
  Txt(ui, "l", t.MetaLeft, 10.5f, 400, kit.Color("text-tertiary"), true, ml, true);
  if (!t.MetaRight.empty()) {
    ui::Style mr;
    mr.shrink = 0;
    Txt(ui, "r", t.MetaRight, 10.5f, 400, kit.Color("text-tertiary"), true, mr);
  }
  ui.Close();
  ui.Close();
}

// A sent task's rows, one for each device it goes to.
void SendTargets(const Kit& kit, ui::Ui& ui, const TransferTaskItem& t) {
  ui::Style blk;
  // The same 39 as in ReceiveProgress, but as a margin, so it lies outside this box and not within
  // it.
  blk.margin.left = 39;
  blk.padding.top = 6;
  blk.gap = 5;
  ui.Key("targets");
  ui.Open(ui::Kind::Box, blk);
  EdgeLine(kit, ui, 1);
  for (const TransferTargetRow& row : t.Targets) TargetRow(kit, ui, row);
  ui.Close();
}

}  // namespace

// Builds one card: the icon, title and buttons in a top row, then the progress part for the
// direction. The card is keyed by the task's ID, and p is used only for the buttons' callbacks.
void transferTaskCard(const Kit& kit, ui::Ui& ui, const TransferTaskItem& t, const TransferCenterProps& p) {
  ui::Style card;
  card.padding = ui::Edges::XY(11, 10);
  card.radius = ui::Corners::All(10);
  card.gap = 8;
  card.border_width = 1;
  card.background = kit.Color(t.State == 0 ? "background-secondary-default" : "background-primary-default");
  card.border_color = t.State == 2 ? At(kit.Color("border-error-default"), 0.32) : kit.Color("separator-border");
  card.shrink = 0;
  ui.Key(t.ID);
  ui.Open(ui::Kind::Box, card);
  ui.Current().role = "listitem";
  ui.Current().label = t.Title + ", " + t.StatusText;

  ui::Style top = Row(9);
  top.align_items = ui::Align::Start;
  ui.Key("top");
  ui.Open(ui::Kind::Box, top);
  TaskIcon(kit, ui, t);
  TaskTitle(kit, ui, t);
  TaskActions(kit, ui, t, p);
  ui.Close();  // top

  // A received task always gets its bar. A sent one gets a bar for each target and none of its
  // own, so with no targets the card is just its top row; direction 2 adds nothing either.
  if (t.Direction == 1) {
    ReceiveProgress(kit, ui, t);
  } else if (t.Direction == 0 && !t.Targets.empty()) {
    SendTargets(kit, ui, t);
  }
  ui.Close();
}

}  // namespace kivo::desktopkit
