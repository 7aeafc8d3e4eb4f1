/*
 * Builds the small styles, strings and drawing calls that preview cards share. The style functions
 * only fill in and return ui::Style values, and previewCardStyle builds on outlinedStyle. The
 * functions that take a ui::Ui emit keyed elements at the current place in the tree. No state is
 * kept here between calls.
 */
#include "app/desktop/internal/desktopui/history/history_card_parts.h"

#include <cairo.h>

#include <algorithm>

#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    // Tests the output rather than the index, so leading empty parts leave no separator: {"", "a",
    // "", "b"} gives "a · b".
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

std::string fillS(std::string format, std::string_view arg) {
  // Replaces once without rescanning, so a "%s" inside `arg` stays as text; a format with no
  // placeholder comes back unchanged.
  if (size_t at = format.find("%s"); at != std::string::npos) format.replace(at, 2, arg);
  return format;
}

std::string cutText(std::string_view s, size_t limit, size_t keep) {
  if (textutil::CountCodePoints(s) <= limit) return std::string(s);
  size_t at = 0;
  for (size_t n = 0; n < keep && at < s.size(); ++n) {
    char32_t cp;
    // Advances by whole code points, so the cut never falls inside a multi-byte character.
    at += textutil::DecodeCodePoint(s, at, cp);
  }
  return std::string(s.substr(0, at)) + "…";
}

void historyText(ui::Ui& ui, std::string_view key, std::string_view s, float size, int weight, ui::Color color,
                 bool oneLine, bool mono, const ui::Style& box) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = oneLine;
  if (mono) ts.family = "monospace";
  ui.Key(std::string(key));
  ui.Text(std::string(s), ts, box);
}

ui::Style rowStyle(float gap) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.gap = gap;
  s.align_items = ui::Align::Center;
  return s;
}

ui::Style growColumn(float gap) {
  ui::Style s;
  s.grow = 1;
  s.min_width = 0;
  s.gap = gap;
  return s;
}


void cardIconTile(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view tint, std::string_view glyph) {
  const auto [bg, fg] = desktopkit::TagTint(kit, tint);
  ui.Key("icon");
  ui.Open(ui::Kind::Box, desktopkit::parts::FilledTile(22, 6, bg));
  ui.Key("glyph");
  kit.Icon(ui, glyph, 12, fg);
  ui.Close();
}

ui::Style outlinedStyle(ui::Color fill, ui::Color border, float radius, ui::Edges padding) {
  ui::Style s;
  s.padding = padding;
  s.radius = ui::Corners::All(radius);
  s.background = fill;
  s.border_width = 1;
  s.border_color = border;
  return s;
}

ui::Style previewCardStyle(ui::Color background, ui::Color border) {
  ui::Style card = outlinedStyle(background, border, 12);
  card.clip = true;
  card.shrink = 0;
  return card;
}

ui::Style bordered(ui::Style s, ui::Color border, bool top, bool right) {
  // An unblurred inset shadow shifted by one pixel paints a line on one edge only and takes no
  // layout space, unlike a border width.
  if (top) s.shadows.push_back(ui::Shadow{.x = 0, .y = 1, .blur = 0, .spread = 0, .color = border, .inset = true});
  if (right) s.shadows.push_back(ui::Shadow{.x = -1, .y = 0, .blur = 0, .spread = 0, .color = border, .inset = true});
  return s;
}

void drawCover(ui::Painter& p, const ui::Rect& r, const std::shared_ptr<void>& image) {
  auto* s = static_cast<cairo_surface_t*>(image.get());
  if (!s) return;
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  if (w <= 0 || h <= 0 || r.Empty()) return;
  // The larger ratio fills both sides: a 400×200 picture in a 100×100 box gets k = 0.5, is drawn
  // 200×100 and starts 50 px left of the box.
  const float k = std::max(r.w / static_cast<float>(w), r.h / static_cast<float>(h));
  const ui::Rect cover{r.x + (r.w - w * k) / 2, r.y + (r.h - h * k) / 2, w * k, h * k};
  // Through the painter's copy at the size it shows, made once: a grid
  // repaints every card it scrolls, and resampling each picture on each of
  // those repaints cost the UI thread tens of milliseconds a frame.
  cairo_t* cr = p.cairo();
  cairo_save(cr);
  // The scaled picture can overhang the box, so it is clipped; save and restore keep that clip
  // from later drawing.
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_clip(cr);
  p.DrawImage(s, cover);
  cairo_restore(cr);
}

}  // namespace kivo::desktopui
