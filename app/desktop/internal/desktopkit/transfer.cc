#include "app/desktop/internal/desktopkit/transfer.h"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/popover.h"

namespace kivo::desktopkit {
namespace {

using parts::Row;
using parts::Presentation;

constexpr double kPi = 3.14159265358979323846;

// X at factor f: alpha(X)/255 x f, rounded to nearest, clamped.
ui::Color At(ui::Color c, double f) {
  double v = c.a / 255.0 * f;
  c.a = v <= 0 ? 0 : v >= 1 ? 255 : static_cast<uint8_t>(std::lround(v * 255));
  return c;
}

std::string Or(std::string_view s, std::string_view fallback) { return std::string(s.empty() ? fallback : s); }

double Phase(int64_t t_ns, double period_s) {
  int64_t p = static_cast<int64_t>(period_s * 1e9);
  return static_cast<double>(((t_ns % p) + p) % p) / static_cast<double>(p);
}

int64_t FrameNs(const ui::Ui& ui) { return static_cast<int64_t>(ui.time_ms() * 1e6); }

// One line of type; `tnum`: tabular figures; `ellipsis`: cut with an
// ellipsis where the box is narrower than the text.
ui::TextStyle TxtType(float size, int weight, ui::Color color, bool tnum = false, bool ellipsis = false) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = !ellipsis;
  ts.max_lines = 1;
  if (tnum) ts.features = "tnum";
  return ts;
}

void Txt(ui::Ui& ui, std::string_view key, std::string text, float size, int weight, ui::Color color,
         bool tnum = false, const ui::Style& box = {}, bool ellipsis = false) {
  ui.Key(std::string(key));
  ui.Text(std::move(text), TxtType(size, weight, color, tnum, ellipsis), box);
}

// A row's name beside its status "st": the name gives way (cut, whole in
// its tooltip), the status keeps its width.
void NameAndStatus(ui::Ui& ui, std::string_view wrap_key, std::string_view name_key, const std::string& name,
                   const ui::TextStyle& name_type, std::string status, const ui::TextStyle& status_type) {
  parts::OpenRowName(ui, wrap_key, 0, name_key, name, name_type);
  ui.Close();
  ui::Style keep;
  keep.shrink = 0;
  ui.Key("st");
  ui.Text(std::move(status), status_type, keep);
}

ui::Color Accent4Or6(const Kit& kit) { return kit.Color(kit.Dark ? "accent-400" : "accent-600"); }

// A 1-wide line along the bottom (dy −1) or top (dy 1) edge, as an inset
// shadow without blur.
void EdgeLine(const Kit& kit, ui::Ui& ui, float dy) {
  ui.Current().style.shadows.push_back(
      ui::Shadow{.x = 0, .y = dy, .blur = 0, .spread = 0, .color = kit.Color("separator-border"), .inset = true});
}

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
ui::Color transferReceiveInk(const Kit& kit) {
  return kit.Dark ? ui::Color::Rgba(0x22, 0xD3, 0xEE) : ui::Color::Rgba(0x00, 0x84, 0xA8);
}

ui::Color transferAccentFor(const Kit& kit, TransferDirection d, StatusTone tone) {
  switch (static_cast<int>(tone)) {
    case 0: return kit.Color("text-secondary");
    case 1: return kit.Color("status-lime-text");
    case 3: return kit.layStatusColor(3);
    case 4: return kit.Color("foreground-icon-error");
    default: return d == 1 ? transferReceiveAccent(kit) : kit.Color("accent-500");
  }
}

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

std::pair<double, double> transferRingArc(const TransferRingLook& look, int64_t t_ns) {
  if (!look.animating) return {-kPi / 2, 2 * kPi};
  if (look.progress) return {-kPi / 2, std::clamp(*look.progress, 0.0, 100.0) / 100 * 2 * kPi};
  double start = look.reduced ? -kPi / 2 : 2 * kPi * Phase(t_ns, 1.15) - kPi / 2;
  return {start, 1.7592918860102842};
}

int transferRingSegments(double sweep) { return static_cast<int>(std::max(6.0, 10 * sweep)); }

void drawTransferRing(ui::Painter& p, const ui::Rect& rect, const TransferRingLook& look, int64_t t_ns) {
  float cx = rect.x + rect.w / 2, cy = rect.y + rect.h / 2;
  float r = look.compact ? 7 : 8, s = look.compact ? 1.6f : 1.8f;
  // The ambient glow.
  if (look.animating) {
    double f = 0.14, rad = r + 1.8;
    if (!look.reduced) {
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
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
    cairo_set_line_width(cr, s);
    cairo_stroke(cr);
  }
  // The arc.
  auto [start, sweep] = transferRingArc(look, t_ns);
  if (sweep > 0.01) {
    int n = transferRingSegments(sweep);
    std::vector<std::pair<float, float>> pts;
    pts.reserve(static_cast<size_t>(n) + 1);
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
    p.StrokePolyline({{cx, cy - 3 * u}, {cx, cy + 0.5f * u}}, 1.65f * u, look.accent);
    p.StrokePolyline({{cx, cy + 2.5f * u}, {cx, cy + 2.6f * u}}, 1.65f * u, look.accent);
  }
}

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
    e.paint_key = static_cast<uint64_t>(ph * 1e6) + 2;
    e.busy = true;
    e.draw = [ph, h, color](ui::Painter& p, const ui::Rect& r) {
      if (r.w <= 0 || r.h <= 0) return;
      float g = 0.38f * r.w;
      float x = r.x - g + (r.w + g) * static_cast<float>(ph);
      p.Save();
      p.Clip(r, ui::Corners::All(h / 2));
      p.FillRect({x, r.y, g, r.h}, ui::Corners::All(h / 2), color);
      p.Restore();
    };
    ui.RequestFrameAfter(16);
  }
  ui.Close();
}

TransferBar transferReceiveBar(const TransferTaskItem& t) {
  if (t.State == 1) return {100, false};
  if (t.State == 2) return {t.Progress ? std::clamp(*t.Progress, 12.0, 100.0) : 100, false};
  return {t.Progress ? std::clamp(*t.Progress, 0.0, 100.0) : 0, !t.Progress};
}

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
    ui.Key("dot");
    ui.Open(ui::Kind::Box, d);
    Presentation(ui);
    ui.Close();
  }
  NameAndStatus(ui, "nw", "name", row.Name,
                TxtType(11.5f, row.Muted ? 400 : 500, kit.Color(row.Muted ? "text-secondary" : "text-primary"),
                        false, true),
                row.Status, TxtType(11, 400, status, true));
  ui.Close();
  ui::Style bw;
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
  const std::string id = t.ID;
  if (t.CanCancel && p.OnCancelTask) {
    IconButton(kit, ui, "cancel", t.CancelLabel, "Cancel", "dismiss", 12, true, [&] { p.OnCancelTask(id); });
  }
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

  if (t.Direction == 1) {
    ReceiveProgress(kit, ui, t);
  } else if (t.Direction == 0 && !t.Targets.empty()) {
    SendTargets(kit, ui, t);
  }
  ui.Close();
}

namespace {

// The trigger's ring: the aggregate state, moving while anything runs.
void TriggerRing(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p) {
  const bool compact = p.CompactStrip;
  const bool reduced = ui.reduced_motion();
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
  if (moving) key ^= static_cast<uint64_t>(t_ns / 1000000) * 0x9E3779B97F4A7C15ull;
  re.paint_key = key;
  re.draw = [look, t_ns](ui::Painter& pa, const ui::Rect& r) { drawTransferRing(pa, r, look, t_ns); };
  if (moving) ui.RequestFrameAfter(16);
  ui.Close();
}

// The count badge at the trigger's top right.
void TriggerBadge(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p) {
  ui::Style bs = Row(0);
  bs.absolute = true;
  bs.top = 2;
  bs.right = 2;
  bs.height = 15;
  bs.min_width = 15;
  bs.padding = ui::Edges::XY(4, 0);
  bs.radius = ui::Corners::All(7.5f);
  bs.z = 2;
  bs.justify = ui::Align::Center;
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
  if (!ui.reduced_motion()) {
    double s = ui.Animate("press", trig.pressed ? 0.93 : 1.0, 90, ui::CubicBezier(0, 0, 0.58, 1));
    ui.Current().style.transform.scale = static_cast<float>(s);
  }
  if (trig.activated && p.Open) {
    *p.Open = !*p.Open;
    open = *p.Open;
    ui.Current().selected = open;
  }
  TriggerRing(kit, ui, p);
  if (!p.Badge.empty()) TriggerBadge(kit, ui, p);
  ui.Close();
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
  EdgeLine(kit, ui, -1);
  ui::Style left = Row(7);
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
      ui.RequestRedraw();
    }
  }
  ui.Close();
}

// The tabs all / active / done with their counts.
void CenterFilter(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p) {
  std::string current = p.Filter && !p.Filter->empty() ? *p.Filter : "all";
  ui::Style f = Row(4);
  f.shrink = 0;
  f.height = 36;
  f.padding = ui::Edges::XY(12, 0);
  ui.Key("filter");
  ui.Open(ui::Kind::Box, f);
  EdgeLine(kit, ui, -1);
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

// The scrolling list of task cards, or the empty line.
void CenterTasks(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p, const std::string& title) {
  ui::Style b;
  b.grow = 1;
  b.min_height = 0;
  b.padding = ui::Edges{8, 10, 10, 10};
  ui.Key("body");
  Scroll(kit, ui, b);
  if (!p.Tasks.empty()) {
    ui::Style l;
    l.gap = 6;
    ui.Key("list");
    ui.Open(ui::Kind::Box, l);
    ui.Current().role = "list";
    ui.Current().label = title;
    for (const TransferTaskItem& t : p.Tasks) transferTaskCard(kit, ui, t, p);
    ui.Close();
  } else {
    ui::Style e;
    e.grow = 1;
    e.padding = ui::Edges::XY(20, 48);
    e.align_items = ui::Align::Center;
    e.justify = ui::Align::Center;
    ui.Key("empty");
    ui.Open(ui::Kind::Box, e);
    Txt(ui, "msg", Or(p.EmptyLabel, "No transfer tasks"), 12, 400, kit.Color("text-tertiary"));
    ui.Close();
  }
  ui.Close();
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
  switch (static_cast<int>(p.FooterLeftTone)) {
    case 1: lc = kit.Color("notification-success-foreground"), lw = 600; break;
    case 3: lc = kit.layStatusColor(3), lw = 600; break;
    case 4: lc = kit.Color("foreground-icon-error"), lw = 600; break;
    default: break;
  }
  Txt(ui, "left", p.FooterLeft, 11, lw, lc, true);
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

void TransferCenter(const Kit& kit, ui::Ui& ui, const TransferCenterProps& p) {
  if (!p.Visible) {
    if (p.Open) *p.Open = false;
    return;
  }
  bool open = p.Open && *p.Open;
  const bool compact = p.CompactStrip;
  const std::string label = !p.TriggerLabel.empty() ? p.TriggerLabel : Or(p.Title, "Transfers");
  ui::ButtonState trig = CenterTrigger(kit, ui, p, label, open);
  if (!p.Open) return;

  ui::Placement place = compact ? ui::Placement{ui::Side::Bottom, ui::Align::Start, 8, 8}
                                : ui::Placement{ui::Side::Right, ui::Align::End, 10, 8};
  ui::PopoverBase pop(ui, trig, place);
  ui::Style ps;
  ps.width = std::min(382.f, ui.width() * 0.92f);
  ps.height = std::min(432.f, ui.height() * 0.84f);
  ps.radius = ui::Corners::All(13);
  ps.clip = true;
  ps.background = kit.Color("background-popover");
  ps.border_width = 1;
  ps.border_color = kit.Color("separator-border");
  if (pop.Begin(open, ps)) {
    ui.Current().role = "dialog";
    const std::string title = Or(p.Title, label);
    ui.Current().label = title;
    kit.shadowed(ui.Current(), "dropdown");
    ui::Style shell;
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
  if (pop.dismissed() && p.Open) *p.Open = false;
}

}  // namespace kivo::desktopkit
