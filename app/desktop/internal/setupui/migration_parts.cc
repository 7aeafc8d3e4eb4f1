/*
 * Small builders that turn the frame's kit, palette and translator into elements of the current
 * tree. Most finish their element before returning, while growColumn leaves its box open for the
 * caller's children. None holds state, so what appears depends on the frame and the order of
 * calls.
 */
#include "app/desktop/internal/setupui/migration_parts.h"

#include "app/desktop/revorir/kit.h"

namespace kivo::setupui {

void text(const SetupFrame& f, std::string_view key, std::string s, const Type& t) {
  ui::TextStyle ts;
  revorir::dressType(ts, t.style);
  ts.size = t.size;
  // Only an all-zero colour counts as unset; a transparent one with any other channel set is used
  // as given.
  ts.color = t.color.a == 0 && t.color.r == 0 && t.color.g == 0 && t.color.b == 0 ? f.kit.Color("text-primary")
                                                                                  : t.color;
  if (t.mono) ts.family = "monospace";
  ts.single_line = t.one_line;
  if (t.letter_spacing != 0) ts.letter_spacing = t.letter_spacing;
  ui::Style box;
  if (t.grow) {
    box.grow = 1;
    box.min_width = 0;
  }
  if (!key.empty()) f.ui.Key(std::string(key));
  f.ui.Text(std::move(s), ts, box);
}

void line(const SetupFrame& f, bool vertical) {
  ui::Style s;
  if (vertical) {
    s.width = 1;
  } else {
    s.height = 1;
  }
  s.shrink = 0;
  s.background = f.pal.sep;
  f.ui.Open(ui::Kind::Box, s);
  f.ui.Current().role = "presentation";
  f.ui.Close();
}

void dragStrip(const SetupFrame& f, std::string_view key, float height) {
  ui::Style s;
  s.height = height;
  s.shrink = 0;
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, s);
  f.ui.Current().role = "presentation";
  f.ui.Close();
}

void icon(const SetupFrame& f, desktopkit::IconName name, float size, ui::Color color, float top) {
  f.kit.Icon(f.ui, name, size, color);
  // These edits go to the element the kit has just added, so nothing may be added in between.
  f.ui.Current().style.shrink = 0;
  f.ui.Current().style.margin.top = top;
  f.ui.Current().role = "presentation";
}

std::string i18nFill(const SetupFrame& f, std::string_view source, std::initializer_list<int64_t> values) {
  return FillCounts(f.tr(source), values);
}

void growColumn(const SetupFrame& f, float gap) {
  ui::Style s;
  s.grow = 1;
  s.min_width = 0;
  s.gap = gap;
  // Left open on purpose: each call needs one matching Close.
  f.ui.Open(ui::Kind::Box, s);
}

}  // namespace kivo::setupui
