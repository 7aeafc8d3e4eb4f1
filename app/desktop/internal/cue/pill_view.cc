#include "app/desktop/internal/cue/pill_view.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::cue {
namespace {

using ui::Align;
using ui::Axis;
using ui::Color;
using ui::Corners;
using ui::Edges;
using ui::Style;

constexpr double kPi = 3.14159265358979323846;
// The countdown ring's radius over the 30 px close button.
constexpr double kRingRadius = 13;

double clamp01(double t) { return t < 0 ? 0 : (t > 1 ? 1 : t); }
double frac(double v) { return v - std::floor(v); }

// Time-driven motion moves in steps of one device pixel, so a frame
// between two steps draws the same picture (see MotionKey).
double pixelSnap(double v, double scale) {
  scale = std::max(scale, 1.0);
  return std::round(v * scale) / scale;
}

// The fraction a transfer's wash and bar are drawn at: in steps of a
// device pixel of `w` (the window's width, which holds the pill and its
// track), so a poll that moves their edges less than that draws the same
// picture and repaints nothing.
double drawnFraction(double fraction, double w, double scale) {
  const double steps = std::ceil(std::max(w, 1.0) * std::max(scale, 1.0));
  return std::floor(clamp01(fraction) * steps) / steps;
}

// The phase of a cycle of `period` seconds at time `t`, in steps that move
// something travelling `extent` px in a cycle at most a device pixel.
struct Cycle {
  int64_t step = 0;
  int steps = 1;
  double phase() const { return static_cast<double>(step) / steps; }
};
Cycle cycleAt(double t, double period, double extent, double scale) {
  Cycle c;
  c.steps = std::max(1, static_cast<int>(std::ceil(std::max(extent, 1.0) * std::max(scale, 1.0))));
  c.step = static_cast<int64_t>(std::floor(frac(t / period) * c.steps));
  return c;
}

// What moves in a running transfer's pill `w` px wide (the track, the
// wash and their bands lie inside it), in device-pixel steps.
struct TransferMotion {
  double bob = 0;      // the badge's icon, px down
  Cycle bar, wash;     // the bar's band (or its indeterminate run) and the wash's
  bool bar_moves = false, wash_moves = false;
};
TransferMotion transferMotion(const ReceiveSnapshot& r, double t, double w, double scale) {
  TransferMotion m;
  if (r.Phase != ReceivePhaseActive) return m;
  m.bob = pixelSnap((1 - std::cos(2 * kPi * t / 1.35)) / 2 * 2.5 - 1, scale);
  if (r.Indeterminate) {
    m.bar = cycleAt(t, 1.25, 1.5 * w, scale);
    m.wash = cycleAt(t, 1.5, 1.5 * w, scale);
    m.bar_moves = m.wash_moves = true;
  } else {
    // The band runs over the filled part once it is over 12 px wide.
    const double filled = w * drawnFraction(r.Fraction, w, scale);
    m.bar = cycleAt(t, 1.4, 48 + filled, scale);
    m.bar_moves = filled > 12;
  }
  return m;
}

Edges pad(float t, float r, float b, float l) { return Edges{t, r, b, l}; }

// What the draw hooks depend on, folded into a paint key.
uint64_t mix(uint64_t h, double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  h ^= bits + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

Color transparentOf(Color c) {
  c.a = 0;
  return c;
}

// The circle starting at 12 o'clock and running clockwise on screen.
void circlePath(cairo_t* cr, double cx, double cy, double r) {
  const double k = 0.5522848 * r;
  cairo_new_path(cr);
  cairo_move_to(cr, cx, cy - r);
  cairo_curve_to(cr, cx + k, cy - r, cx + r, cy - k, cx + r, cy);
  cairo_curve_to(cr, cx + r, cy + k, cx + k, cy + r, cx, cy + r);
  cairo_curve_to(cr, cx - k, cy + r, cx - r, cy + k, cx - r, cy);
  cairo_curve_to(cr, cx - r, cy - k, cx - k, cy - r, cx, cy - r);
  cairo_close_path(cr);
}

void setColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// The countdown ring over the close button: the remaining arc starts at
// 12 o'clock and shrinks from its clockwise end.
void paintRing(ui::Painter& p, const ui::Rect& r, double progress, Color track, Color arc) {
  cairo_t* cr = p.cairo();
  double radius = std::min(r.w, r.h) / 2.0 - 2;
  if (!(radius > 0 && radius < kRingRadius)) radius = kRingRadius;
  const double cx = r.x + r.w / 2.0, cy = r.y + r.h / 2.0;
  cairo_save(cr);
  cairo_set_line_width(cr, 1.75);
  circlePath(cr, cx, cy, radius);
  setColor(cr, track);
  cairo_stroke(cr);
  if (progress > 0.001) {
    progress = std::min(progress, 1.0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    if (progress < 0.999) {
      // The same path from its start, cut at the share still left.
      cairo_new_path(cr);
      const int steps = std::max(2, static_cast<int>(std::ceil(96 * progress)));
      for (int i = 0; i <= steps; ++i) {
        const double a = -kPi / 2 + 2 * kPi * progress * i / steps;
        const double x = cx + radius * std::cos(a), y = cy + radius * std::sin(a);
        if (i == 0) cairo_move_to(cr, x, y);
        else cairo_line_to(cr, x, y);
      }
    } else {
      circlePath(cr, cx, cy, radius);
    }
    setColor(cr, arc);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

void fillGradient(ui::Painter& p, const ui::Rect& r, Color from, Color to, float start = 0, float end = 1) {
  ui::Gradient g;
  g.angle = 90;
  g.from = from;
  g.to = to;
  g.start = start;
  g.end = end;
  p.FillGradient(r, Corners{}, g);
}

// A band transparent at both ends with `mid` at its middle.
void fillBand(ui::Painter& p, const ui::Rect& r, Color mid) {
  fillGradient(p, {r.x, r.y, r.w / 2, r.h}, transparentOf(mid), mid);
  fillGradient(p, {r.x + r.w / 2, r.y, r.w / 2, r.h}, mid, transparentOf(mid));
}

void paintWash(ui::Painter& p, const ui::Rect& r, const ReceiveSnapshot& s, double phase, double alpha,
               const Palette& pal) {
  if (alpha <= 0.01) return;
  p.Save();
  p.Clip(r, Corners::All(22));
  if (s.Phase == ReceivePhaseDone) {
    p.FillRect(r, Corners{}, withAlphaMul(pal.OkWash, alpha));
  } else if (s.Phase == ReceivePhaseFailed) {
    p.FillRect(r, Corners{}, withAlphaMul(pal.ErrBg, alpha));
  } else if (s.Indeterminate) {
    const float band = 0.45f * r.w;
    const float x = r.x - band + static_cast<float>((r.w + band) * phase);
    fillBand(p, {x, r.y, band, r.h}, withAlphaMul(pal.AccentWashEnd, alpha));
  } else {
    const float f = static_cast<float>(clamp01(s.Fraction));
    if (r.w * f > 0.5f) {
      fillGradient(p, {r.x, r.y, r.w * f, r.h}, withAlphaMul(pal.AccentWashStart, alpha),
                   withAlphaMul(pal.AccentWashEnd, alpha));
    }
  }
  p.Restore();
}

void paintBar(ui::Painter& p, const ui::Rect& r, bool indeterminate, bool running, double fraction, double phase,
              Color c) {
  const Corners round = Corners::All(r.h / 2);
  if (indeterminate) {
    // The run enters and leaves the track: clipped to it.
    p.Save();
    p.Clip(r, round);
    const double s = (std::sin(kPi * phase) * 0.08 + 0.34) * r.w;
    const double x = r.x - s + (r.w + s) * phase;
    p.FillRect({static_cast<float>(x), r.y, static_cast<float>(s), r.h}, round, c);
    p.Restore();
  } else {
    // The filled part is a capsule inside the track's own: no clip to the
    // track (a rounded clip masks everything drawn under it).
    const float fw = static_cast<float>(r.w * clamp01(fraction));
    if (fw > 0.5f) {
      const ui::Rect filled{r.x, r.y, fw, r.h};
      p.FillRect(filled, round, c);
      if (running && fw > 12) {
        const float band = std::min(0.55f * fw, 48.0f);
        const float x = r.x - band + static_cast<float>((band + fw) * phase);
        p.Save();
        p.Clip(filled, round);
        fillBand(p, {x, r.y, band, r.h}, Color::Rgba(0xFF, 0xFF, 0xFF, 0x73));
        p.Restore();
      }
    }
  }
}

std::string tr(const PillState& s, std::string_view text) {
  return std::string(i18n::Translate(s.Language, text));
}

ui::TextStyle textStyle(float size, int weight, Color color, bool mono = false) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = true;
  if (mono) ts.family = "monospace";
  return ts;
}

void icon(ui::Ui& ui, std::string key, std::shared_ptr<const ui::Icon> svg, float size, Color tint, Style st = {}) {
  st.shrink = 0;
  ui.Key(std::move(key));
  ui.AddIcon(std::move(svg), size, tint, st);
}

// The action buttons of a slot; true when one of them is hovered.
// Opens an action's button: a 32 px capsule row of its icon and title,
// centred, `padding` inside and `gap` between; the caller paints its
// states from the interaction, adds the icon and title, and closes it.
ui::Interaction openActionButton(ui::Ui& ui, std::string key, const std::string& title, Edges padding, float gap) {
  Style st;
  st.axis = Axis::Row;
  st.height = 32;
  st.padding = padding;
  st.gap = gap;
  st.radius = Corners::All(16);
  st.align_items = Align::Center;
  st.justify = Align::Center;
  st.shrink = 0;
  ui.Key(std::move(key));
  auto in = ui.Open(ui::Kind::Box, st);
  ui.Current().hit = true;
  ui.Current().role = "button";
  ui.Current().label = title;
  return in;
}

bool actionLayer(ui::Ui& ui, const PillCallbacks& cb, const api::CueSlot& slot, const std::string& shortcut,
                 const Palette& pal) {
  bool hovered = false;
  const std::string badge = formatShortcutBadge(shortcut);
  const auto& first = slot.actions[0];
  auto in = openActionButton(ui, "cue-primary-" + first.key, first.title, pad(0, badge.empty() ? 12 : 11, 0, 12), 7);
  ui.Current().style.background = in.hovered ? pal.Accent600 : pal.Accent500;
  if (in.pressed) ui.Current().style.transform.scale = 0.98f;
  hovered |= in.hovered;
  const Color white = Color::Rgba(255, 255, 255);
  icon(ui, "ico", actionIconSVG(first.icon), 14, white);
  ui.Key("lbl");
  ui.Text(first.title, textStyle(12.5f, 500, white));
  if (!badge.empty()) {
    Style cap;
    cap.axis = Axis::Row;
    cap.padding = pad(2, 6, 2, 6);
    cap.radius = Corners::All(999);
    cap.background = pal.KeycapBg;
    cap.border_width = 1;
    cap.border_color = pal.KeycapBorder;
    cap.align_items = Align::Center;
    cap.justify = Align::Center;
    cap.shrink = 0;
    ui.Key("keycap");
    ui.Open(ui::Kind::Box, cap);
    ui.Key("keycap-txt");
    ui.Text(badge, textStyle(10.5f, 500, white, true));
    ui.Close();
  }
  ui.Close();
  if (in.clicked && cb.trigger) cb.trigger(slot.cue_id, first.key);

  if (slot.actions.size() > 1) {
    Style div;
    div.width = 1;
    div.height = 16;
    div.margin = pad(0, 2, 0, 2);
    div.shrink = 0;
    div.background = pal.BorderStrong;
    ui.Key("cue-divider");
    ui.Open(ui::Kind::Box, div);
    ui.Close();
    for (size_t i = 1; i < slot.actions.size() && i < 3; ++i) {
      const auto& a = slot.actions[i];
      auto b = openActionButton(ui, "cue-sec-" + a.key, a.title, pad(0, 10, 0, 10), 5);
      if (b.hovered) ui.Current().style.background = pal.SubtleHover;
      if (b.pressed) ui.Current().style.transform.scale = 0.98f;
      hovered |= b.hovered;
      icon(ui, "ico", actionIconSVG(a.icon), 14, pal.TextPrimary);
      ui.Key("lbl");
      ui.Text(a.title, textStyle(12.5f, 400, pal.TextPrimary));
      ui.Close();
      if (b.clicked && cb.trigger) cb.trigger(slot.cue_id, a.key);
    }
  }
  return hovered;
}

void receiveLayer(ui::Ui& ui, const PillState& st, const ReceiveSnapshot& s, const Palette& pal) {
  Color bg = pal.AccentSoft, fg = pal.Accent500;
  if (s.Phase == ReceivePhaseDone) {
    bg = pal.OkBg;
    fg = pal.OkFg;
  } else if (s.Phase == ReceivePhaseFailed) {
    bg = pal.ErrBg;
    fg = pal.ErrFg;
  }
  const TransferMotion motion = transferMotion(s, st.AnimTime, ui.width(), ui.scale());
  Style layer;
  layer.axis = Axis::Row;
  layer.height = 32;
  layer.gap = 9;
  layer.padding = pad(0, 4, 0, 0);
  layer.align_items = Align::Center;
  layer.shrink = 0;
  ui.Key("cue-recv-layer");
  ui.Open(ui::Kind::Box, layer);

  Style badge;
  badge.width = badge.height = 30;
  badge.radius = Corners::All(15);
  badge.background = bg;
  badge.align_items = Align::Center;
  badge.justify = Align::Center;
  badge.shrink = 0;
  if (s.Phase == ReceivePhaseDone) badge.transform.scale = 1.04f;
  ui.Key("cue-recv-badge");
  ui.Open(ui::Kind::Box, badge);
  Style bob;
  if (s.Phase == ReceivePhaseActive) {
    bob.transform.ty = static_cast<float>(motion.bob);
  }
  icon(ui, "cue-recv-ico", receiveStatusIconSVG(s.Phase), 15, fg, bob);
  ui.Close();

  Style info;
  info.min_width = 196;
  info.gap = 4;
  info.justify = Align::Center;
  info.shrink = 0;
  ui.Key("cue-recv-info");
  ui.Open(ui::Kind::Box, info);
  Style top;
  top.axis = Axis::Row;
  top.gap = 12;
  top.align_items = Align::Center;
  top.justify = Align::SpaceBetween;
  ui.Key("cue-recv-top");
  ui.Open(ui::Kind::Box, top);
  ui.Key("cue-recv-title");
  ui.Text(formatReceiveTitle(st.Language, &s), textStyle(12.5f, 500, pal.TextPrimary));
  ui.Key("cue-recv-pct");
  ui.Text(formatReceiveBadgeText(st.Language, &s), textStyle(11, 600, fg, true));
  ui.Close();
  Style bottom;
  bottom.axis = Axis::Row;
  bottom.height = 11;
  bottom.gap = 8;
  bottom.align_items = Align::Center;
  ui.Key("cue-recv-bottom");
  ui.Open(ui::Kind::Box, bottom);
  Style track;
  track.min_width = 96;
  track.grow = 1;
  track.height = 3.5f;
  track.radius = Corners::All(2);
  track.background = pal.TrackBg;
  ui.Key("cue-recv-track");
  ui.Open(ui::Kind::Box, track);
  const bool running = s.Phase == ReceivePhaseActive;
  const bool indeterminate = s.Indeterminate && running;
  const double fraction = drawnFraction(s.Fraction, ui.width(), ui.scale());
  const double phase = motion.bar.phase();
  ui.Current().draw = [indeterminate, running, fraction, phase, fg](ui::Painter& p, const ui::Rect& r) {
    paintBar(p, r, indeterminate, running, fraction, phase, fg);
  };
  ui.Current().paint_key =
      mix(mix(mix(running ? 1 : 2, fraction), motion.bar_moves ? phase : 0), indeterminate ? 1 : 0);
  // The band moves sixty times a second over a pill and shadows that
  // stand still: keep their pixels rather than paint them again.
  ui.Current().keep_backdrop = true;
  ui.Close();
  const std::string bytes = formatReceiveBytesText(st.Language, &s);
  if (!bytes.empty()) {
    ui.Key("cue-recv-bytes");
    ui.Text(bytes, textStyle(10.5f, 400, pal.TextSecondary, true));
  }
  ui.Close();
  ui.Close();
  ui.Close();
}

int ringSteps(double scale) {
  return std::max(1, static_cast<int>(std::lround(2 * kPi * kRingRadius * std::max(scale, 1.0))));
}

}  // namespace

double easeOutQuart(double t) { return 1 - std::pow(1 - t, 4); }

int CountdownRingStep(double progress, double scale) {
  return static_cast<int>(std::ceil(clamp01(progress) * ringSteps(scale)));
}

std::optional<uint64_t> MotionKey(const PillState& s, double scale, double width) {
  const bool counting = s.Slot && !s.Slot->actions.empty();
  if (counting && !s.PrevRecv) return mix(1, CountdownRingStep(s.Progress, scale));
  if (!counting && s.Receive) {
    const double w = width > 0 ? width : EstimatePillWidth(s) + 2 * kStageSide;
    const TransferMotion m = transferMotion(*s.Receive, s.AnimTime, w, scale);
    uint64_t k = mix(mix(2, m.bob), drawnFraction(s.Receive->Fraction, w, scale));
    if (m.bar_moves) k = mix(k, static_cast<double>(m.bar.step));
    if (m.wash_moves) k = mix(k, static_cast<double>(m.wash.step));
    return k;
  }
  return std::nullopt;
}

bool TransferBandRuns(const PillState& s, double scale, double width) {
  const bool counting = s.Slot && !s.Slot->actions.empty();
  if (counting || !s.Receive || s.Receive->Phase != ReceivePhaseActive) return false;
  const TransferMotion m = transferMotion(*s.Receive, s.AnimTime, width, scale);
  return m.bar_moves || m.wash_moves;
}

namespace {

// The body of a morph from a transfer to a slot's actions: the transfer's
// layer rises and fades out while the actions' layer settles in; true
// while the pointer is over one of the actions.
bool morphBody(ui::Ui& ui, const PillCallbacks& cb, const PillState& s, const Palette& pal) {
  bool hovered = false;
  Style body;
  body.grow = 1;
  body.height = 32;
  body.clip = true;
  ui.Key("cue-morph-body");
  ui.Open(ui::Kind::Box, body);
  const double pOut = easeOutQuart(clamp01(s.MorphT / 0.68));
  const double pIn = easeOutQuart(clamp01((s.MorphT - 0.12) / 0.88));
  if (pOut < 0.99) {
    Style out;
    out.absolute = true;
    out.left = 0;
    out.top = 0;
    out.height = 32;
    out.axis = Axis::Row;
    out.align_items = Align::Center;
    out.opacity = static_cast<float>(1 - pOut);
    out.transform.ty = static_cast<float>(-6 * pOut);
    out.transform.scale = static_cast<float>(1 - 0.02 * pOut);
    ui.Key("cue-morph-out");
    ui.Open(ui::Kind::Box, out);
    receiveLayer(ui, s, *s.PrevRecv, pal);
    ui.Close();
  }
  if (pIn > 0.01) {
    Style in;
    in.absolute = true;
    in.left = 0;
    in.top = 0;
    in.height = 32;
    in.axis = Axis::Row;
    in.align_items = Align::Center;
    in.opacity = static_cast<float>(pIn);
    in.transform.ty = static_cast<float>(7 * (1 - pIn));
    in.transform.scale = static_cast<float>(0.98 + 0.02 * pIn);
    ui.Key("cue-morph-in");
    ui.Open(ui::Kind::Box, in);
    hovered |= actionLayer(ui, cb, *s.Slot, s.Shortcut, pal);
    ui.Close();
  }
  ui.Close();
  return hovered;
}

// The close button, with the countdown ring of a slot; while a transfer
// runs it gives the transfer up instead. True while the pointer is over
// it.
bool dismissButton(ui::Ui& ui, const PillCallbacks& cb, const PillState& s, const Palette& pal, bool counting,
                   bool morphing) {
  const bool cancelMode = !counting && s.Receive && s.Receive->Phase == ReceivePhaseActive;
  double ring = counting ? 1.0 : 0.0;
  if (morphing) ring = easeOutQuart(clamp01((s.MorphT - 0.1) / 0.7));
  Style close;
  close.width = close.height = 30;
  close.radius = Corners::All(15);
  close.align_items = Align::Center;
  close.justify = Align::Center;
  close.shrink = 0;
  ui.Key("cue-dismiss");
  auto cin = ui.Open(ui::Kind::Box, close);
  ui.Current().hit = true;
  ui.Current().role = "button";
  ui.Current().label = tr(s, cancelMode ? "放弃接收" : "关闭");
  Color iconColor = pal.TextSecondary;
  if (cin.hovered) {
    ui.Current().style.background = cancelMode ? pal.ErrBg : pal.SubtleHover;
    iconColor = cancelMode ? pal.ErrFg : pal.TextPrimary;
  }
  if (cin.pressed) ui.Current().style.transform.scale = 0.95f;
  if (ring > 0.01) {
    // What the ring's step shows: a countdown moving less than a pixel
    // draws the same picture.
    const double progress =
        static_cast<double>(CountdownRingStep(s.Progress, ui.scale())) / ringSteps(ui.scale());
    const Color track = withAlphaMul(pal.Border, ring), arc = withAlphaMul(pal.Accent500, ring);
    ui.Current().draw_over = [progress, track, arc](ui::Painter& p, const ui::Rect& r) {
      paintRing(p, r, progress, track, arc);
    };
    ui.Current().paint_key = mix(mix(7, progress), ring);
  }
  icon(ui, "cue-dismiss-x", actionIconSVG("close"), 12, iconColor);
  ui.Close();
  if (cin.clicked) {
    if (cancelMode) {
      if (cb.cancel) cb.cancel(s.Receive->OperationID);
    } else if (cb.dismiss) {
      cb.dismiss(counting ? s.Slot->cue_id : std::string());
    }
  }

  return cin.hovered;
}

}  // namespace

void RenderPill(ui::Ui& ui, const PillCallbacks& cb, const PillState& s, bool dark) {
  const Palette pal = PaletteFor(dark);
  const bool counting = s.Slot && !s.Slot->actions.empty();
  if (!counting && !s.Receive) return;
  const bool morphing = counting && s.PrevRecv && s.MorphT < 1;

  Style stage;
  stage.axis = Axis::Row;
  stage.width = ui.width();
  stage.height = ui.height();
  stage.align_items = Align::Start;
  stage.justify = Align::Center;
  stage.padding = pad(kStageTop, kStageSide, kStageBottom, kStageSide);
  ui.Key("cue-stage");
  ui.Open(ui::Kind::Box, stage);

  Style pill;
  pill.axis = Axis::Row;
  pill.height = kPillHeight;
  pill.padding = pad(5, 6, 5, 6);
  pill.gap = 6;
  pill.align_items = Align::Center;
  pill.shrink = 0;
  pill.radius = Corners::All(22);
  pill.background = pal.CueBg;
  pill.border_width = 1;
  pill.border_color = pal.CueBorder;
  pill.shadows = {ui::Shadow{.x = 0, .y = pal.ShadowFarY, .blur = pal.ShadowFarBlur, .color = pal.ShadowFar},
                  ui::Shadow{.x = 0, .y = pal.ShadowNearY, .blur = pal.ShadowNearBlur, .color = pal.ShadowNear},
                  ui::Shadow{.x = 0, .y = 1, .color = pal.CueHighlight, .inset = true}};
  if (morphing) {
    const double wR = estimateReceiveWidth(s.Language, &*s.PrevRecv);
    const double wA = estimateActionWidth(&*s.Slot, s.Shortcut);
    pill.width = static_cast<float>(wR + (wA - wR) * easeOutQuart(clamp01(s.MorphT)));
  }
  if (morphing) {
    ui.Key("cue-pill");
  } else if (counting) {
    ui.Key("cue-pill-" + s.Slot->cue_id);
  } else {
    ui.Key("cue-pill-recv-" + s.Receive->OperationID);
  }
  auto pin = ui.Open(ui::Kind::Box, pill);
  ui.Current().hit = true;
  ui.Current().role = "toolbar";
  ui.Current().label = tr(s, "快捷操作");
  // The wash behind the children: the outgoing transfer's fades out over
  // the first 78 % of a morph.
  const ReceiveSnapshot* washOf = morphing ? &*s.PrevRecv : (s.Receive ? &*s.Receive : nullptr);
  if (washOf) {
    const double alpha = morphing ? std::pow(1 - clamp01(s.MorphT / 0.78), 4) : 1.0;
    ReceiveSnapshot w = *washOf;
    w.Fraction = static_cast<float>(drawnFraction(w.Fraction, ui.width(), ui.scale()));
    const double phase = transferMotion(w, s.AnimTime, ui.width(), ui.scale()).wash.phase();
    ui.Current().draw = [w, phase, alpha, pal](ui::Painter& p, const ui::Rect& r) {
      paintWash(p, r, w, phase, alpha, pal);
    };
    ui.Current().paint_key = mix(mix(mix(w.Phase, w.Fraction), w.Indeterminate ? phase : 0), alpha);
  }

  bool hovered = pin.hovered;
  if (morphing) {
    hovered |= morphBody(ui, cb, s, pal);
  } else if (counting) {
    hovered |= actionLayer(ui, cb, *s.Slot, s.Shortcut, pal);
  } else {
    receiveLayer(ui, s, *s.Receive, pal);
  }

  hovered |= dismissButton(ui, cb, s, pal, counting, morphing);

  ui.Close();  // the pill
  ui.Close();  // the stage
  if (cb.hover) cb.hover(hovered);
  if (pin.bounds.w > 0 && pin.bounds.h > 0) {
    if (cb.layout) cb.layout(counting ? s.Slot->cue_id : std::string(), pin.bounds.x, pin.bounds.y, pin.bounds.w,
                             pin.bounds.h);
  } else {
    ui.RequestFrameAfter(1);
  }
}

}  // namespace kivo::cue
