#include "app/desktop/internal/stackui/render.h"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/cue/look.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/painter.h"

namespace kivo::stackui {
namespace {

using ui::Align;
using ui::Axis;
using ui::Color;
using ui::Corners;
using ui::Edges;
using ui::Style;

constexpr float kCardWidth = 264, kCardHeight = 112;

struct StackPalette {
  cue::Palette cue;
  Color cardBg, backCardBg, border, dashed, warnBg, warnFg, white;
};

Color hex(uint32_t rgba) {
  return Color::Rgba((rgba >> 24) & 0xff, (rgba >> 16) & 0xff, (rgba >> 8) & 0xff, rgba & 0xff);
}

StackPalette paletteFor(bool dark) {
  StackPalette p;
  p.cue = cue::PaletteFor(dark);
  p.cardBg = hex(dark ? 0x1C1E24F0 : 0xFFFFFFF5);
  p.backCardBg = hex(dark ? 0x262931D6 : 0xF3F4F8EB);
  p.border = hex(dark ? 0xFFFFFF21 : 0x0F172A1F);
  p.dashed = hex(dark ? 0xFFFFFF47 : 0x0F172A42);
  p.warnBg = hex(dark ? 0xF59E0B2E : 0xF59E0B24);
  p.warnFg = hex(dark ? 0xFBBF24FF : 0xB45309FF);
  p.white = hex(0xFFFFFFFF);
  return p;
}

ui::TextStyle text(float size, int weight, Color color, int lines = 1) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = lines == 1;
  ts.max_lines = lines;
  return ts;
}

Style fullWidth() {
  Style st;
  st.align_self = Align::Stretch;
  return st;
}

void perchedCat(ui::Ui& ui, const CatFrame& cat, bool dark) {
  Style st;
  st.axis = Axis::Row;
  st.width = 40;
  st.height = 24;
  st.shrink = 0;
  ui.Key("pixel-cat");
  ui.Open(ui::Kind::Box, st);
  ui::Element& e = ui.Current();
  e.pass_through = true;
  e.draw = [cat, dark](ui::Painter& p, const ui::Rect& r) { DrawPixelCat(p, cat, dark, r.x, r.y, 2); };
  e.paint_key = (static_cast<uint64_t>(cat.Mood) << 16) | (static_cast<uint64_t>(cat.SubStep) << 2) |
                (cat.Blink ? 2u : 0u) | (cat.TailUp ? 1u : 0u) | (dark ? 1ull << 40 : 0);
  ui.Close();
}

Style card(float left_top, const StackPalette& pal) {
  Style st;
  st.absolute = true;
  st.left = left_top;
  st.top = left_top;
  st.width = kCardWidth;
  st.height = kCardHeight;
  st.radius = Corners::All(12);
  st.background = pal.backCardBg;
  st.border_width = 1;
  st.border_color = pal.border;
  return st;
}

void chip(ui::Ui& ui, std::string_view key, const std::string& t, Color fg, Color bg) {
  Style st;
  st.axis = Axis::Row;
  st.align_self = Align::Stretch;
  st.padding = Edges{2, 6, 2, 6};
  st.radius = Corners::All(5);
  st.background = bg;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, st);
  ui.Key(std::string(key) + "-txt");
  ui.Text(t, text(10.5f, 400, fg));
  ui.Close();
}

void deck(ui::Ui& ui, const std::string& lang, const stackhelper::Snapshot& s, const StackPalette& pal) {
  const int n = static_cast<int>(s.Items.size());
  const auto& cur = s.Items[std::clamp(s.Index, 0, n - 1)];
  Style d;
  d.width = kCardWidth + 10;
  d.height = kCardHeight + 10;
  d.shrink = 0;
  ui.Key("stack-deck");
  ui.Open(ui::Kind::Box, d);
  if (n > 2) {
    Style b = card(10, pal);
    b.opacity = 0.62f;
    ui.Key("stack-back-2");
    ui.Open(ui::Kind::Box, b);
    ui.Close();
  }
  if (n > 1) {
    Style b = card(5, pal);
    b.opacity = 0.84f;
    ui.Key("stack-back-1");
    ui.Open(ui::Kind::Box, b);
    ui.Close();
  }
  Style top = card(0, pal);
  top.background = pal.cardBg;
  top.padding = Edges{10, 12, 10, 12};
  top.gap = 5;
  ui.Key("stack-top-card");
  ui.Open(ui::Kind::Box, top);
  {
    Style row;
    row.axis = Axis::Row;
    row.align_self = Align::Stretch;
    row.align_items = Align::Center;
    row.gap = 6;
    ui.Key("stack-card-head");
    ui.Open(ui::Kind::Box, row);
    Style badge;
    badge.axis = Axis::Row;
    badge.padding = Edges{1, 6, 1, 6};
    badge.radius = Corners::All(999);
    badge.background = pal.cue.AccentSoft;
    badge.shrink = 0;
    ui.Key("stack-pos-badge");
    ui.Open(ui::Kind::Box, badge);
    ui.Key("stack-pos-txt");
    ui.Text(fmt::format("{} / {}", s.Index + 1, n), text(10.5f, 600, pal.cue.Accent500));
    ui.Close();
    if (!cur.Kind.empty()) {
      ui.Key("stack-kind");
      ui.Text(cur.Kind, text(10.5f, 400, pal.cue.TextSecondary));
    }
    Style spacer;
    spacer.grow = 1;
    ui.Key("spacer");
    ui.Open(ui::Kind::Box, spacer);
    ui.Close();
    ui.Key("stack-paste-hint");
    ui.Text(s.PasteInterceptActive ? "Ctrl+V" : "Ctrl+Alt+Shift+V", text(10.5f, 400, pal.cue.TextSecondary));
    ui.Close();
  }
  ui.Key("stack-title");
  ui.Text(singleLinePreview(cur.Title), text(12.5f, 500, pal.cue.TextPrimary, 2), fullWidth());
  if (n > 1) {
    const auto& next = s.Items[(s.Index + 1) % n];
    ui.Key("stack-next-line");
    ui.Text(std::string(i18n::Translate(lang, "下一张：")) + singleLinePreview(next.Title),
            text(11, 400, pal.cue.TextSecondary), fullWidth());
  }
  if (!s.Error.empty()) {
    chip(ui, "stack-error-chip", s.Error, pal.cue.ErrFg, pal.cue.ErrBg);
  } else if (s.Full) {
    chip(ui, "stack-full-chip", std::string(i18n::Translate(lang, "队列已满，新复制将不再入栈")), pal.warnFg,
         pal.warnBg);
  }
  ui.Close();
  ui.Close();
}

void dashedOutline(ui::Painter& p, const ui::Rect& r, Color c) {
  cairo_t* cr = p.cairo();
  const double rad = 12, x = r.x + 0.6, y = r.y + 0.6, w = r.w - 1.2, h = r.h - 1.2;
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_arc(cr, x + w - rad, y + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr, x + w - rad, y + h - rad, rad, 0, M_PI / 2);
  cairo_arc(cr, x + rad, y + h - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr, x + rad, y + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  const double dash[] = {4, 3};
  cairo_set_dash(cr, dash, 2, 0);
  cairo_set_line_width(cr, 1.2);
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void emptyCard(ui::Ui& ui, const std::string& lang, const stackhelper::Snapshot& s, const StackPalette& pal) {
  Style st;
  st.width = kCardWidth;
  st.padding = Edges{12, 14, 12, 14};
  st.radius = Corners::All(12);
  st.background = pal.cardBg;
  st.gap = 5;
  st.shrink = 0;
  ui.Key("stack-empty-card");
  ui.Open(ui::Kind::Box, st);
  const Color dashed = pal.dashed;
  ui.Current().draw_over = [dashed](ui::Painter& p, const ui::Rect& r) { dashedOutline(p, r, dashed); };
  ui.Current().paint_key = (static_cast<uint64_t>(dashed.r) << 24) | (dashed.g << 16) | (dashed.b << 8) | dashed.a;
  Style row;
  row.axis = Axis::Row;
  row.align_self = Align::Stretch;
  row.align_items = Align::Center;
  row.gap = 6;
  ui.Key("stack-empty-head");
  ui.Open(ui::Kind::Box, row);
  Style grow;
  grow.grow = 1;
  ui.Key("stack-waiting");
  ui.Text(std::string(i18n::Translate(lang, "等待复制…")), text(12.5f, 600, pal.cue.TextPrimary), grow);
  ui.Key("stack-empty-count");
  ui.Text(fmt::format("0 / {}", s.Capacity < 2 ? 1 : s.Capacity), text(11, 400, pal.cue.TextSecondary));
  ui.Close();
  ui.Key("stack-empty-hint");
  ui.Text(std::string(i18n::Translate(lang, "复制内容将自动按顺序加入待粘队列")),
          text(11, 400, pal.cue.TextSecondary, 2), fullWidth());
  ui.Key("stack-esc-hint");
  ui.Text("Esc 退出", text(10.5f, 400, pal.cue.TextSecondary));
  ui.Close();
}

void doneCard(ui::Ui& ui, const std::string& lang, const StackPalette& pal) {
  Style st;
  st.width = kCardWidth;
  st.padding = Edges{12, 14, 12, 14};
  st.radius = Corners::All(12);
  st.background = pal.cardBg;
  st.border_width = 1;
  st.border_color = pal.cue.Accent500;
  st.gap = 4;
  st.align_items = Align::Center;
  st.shrink = 0;
  ui.Key("stack-done-card");
  ui.Open(ui::Kind::Box, st);
  ui.Key("stack-done-txt");
  ui.Text(std::string(i18n::Translate(lang, "顺序粘贴已完成")), text(12.5f, 600, pal.cue.TextPrimary));
  ui.Close();
}

}  // namespace

std::string singleLinePreview(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      out.push_back(' ');
      ++i;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  const auto blank = [](char c) { return c == ' ' || c == '\f' || c == '\v'; };
  size_t b = 0, e = out.size();
  while (b < e && blank(out[b])) ++b;
  while (e > b && blank(out[e - 1])) --e;
  out = out.substr(b, e - b);
  return out.empty() ? "—" : out;
}

void Render(ui::Ui& ui, std::string_view /*mode*/, const CatFrame& cat, const std::string& language,
            const stackhelper::Snapshot& s, const Actions& /*actions*/) {
  ui::Theme theme = ui.theme();
  theme.window_background = Color::Rgba(0, 0, 0, 0);
  ui.SetTheme(theme);
  const StackPalette pal = paletteFor(theme.dark);
  const bool completed = s.LastEvent == "completed" && !s.Active;

  Style root;
  root.width = ui.width();
  root.height = ui.height();
  root.padding = Edges{6, 16, 18, 16};
  root.align_items = Align::Center;
  ui.Key("stack-cursor-root");
  ui.Open(ui::Kind::Box, root);
  perchedCat(ui, cat, theme.dark);
  if (completed) {
    doneCard(ui, language, pal);
  } else if (!s.Items.empty()) {
    deck(ui, language, s, pal);
  } else {
    emptyCard(ui, language, s, pal);
  }
  ui.Close();
}

}  // namespace kivo::stackui
