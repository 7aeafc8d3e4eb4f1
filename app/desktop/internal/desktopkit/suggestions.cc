#include "app/desktop/internal/desktopkit/suggestions.h"

#include <cmath>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {
namespace {

ui::TextStyle FieldText(float size, ui::Color color) {
  ui::TextStyle ts;
  ts.family = "RevorIR Inter";
  ts.size = size;
  ts.color = color;
  ts.single_line = true;
  return ts;
}

// Lists up to this long are built whole; longer ones build what meets the
// viewport, with this much more above and below it.
constexpr size_t kWholeSuggestionList = 40;
constexpr float kSuggestionOverscan = 160;

// Measured heights of the suggestion rows (a row with its group heading)
// by index; a row not measured yet counts as the last one measured.
struct suggestionHeights {
  std::vector<float> h;
  float estimate = 0;
  float Of(size_t k) const { return k < h.size() && h[k] > 0 ? h[k] : estimate; }
  void Set(size_t k, float v, ui::Ui& ui) {
    // The room kept for the rows left out was not what they take: lay out
    // once more with the measurement.
    if (std::fabs(Of(k) - v) > 0.5f) ui.RequestRedraw();
    if (k >= h.size()) h.resize(k + 1, 0);
    h[k] = v;
    estimate = v;
  }
};

// The rows that meet the viewport, create rows (their colour choice lies
// under them) and the highlighted row with its neighbours, so the keys can
// bring it into view; every row while nothing is measured or the viewport
// is not known.
std::vector<bool> suggestionRowsToBuild(const std::vector<SearchSuggestion>& rows, const suggestionHeights& m,
                                        const fldSuggestionsOpts& o, int hl) {
  std::vector<bool> build(rows.size(), true);
  if (o.ViewHeight <= 0 || rows.size() <= kWholeSuggestionList || m.estimate <= 0) return build;
  const float top = o.ViewTop - kSuggestionOverscan;
  const float bottom = o.ViewTop + o.ViewHeight + kSuggestionOverscan;
  float y = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const float h = m.Of(k);
    const bool near = hl >= 0 && k + 1 >= static_cast<size_t>(hl) && k <= static_cast<size_t>(hl) + 1;
    build[k] = rows[k].Create || near || (y + h > top && y < bottom);
    y += h;
  }
  return build;
}

}  // namespace

ui::Element& fldPopup(const Kit& kit, ui::Element& e, float min_width, const fldPal& p) {
  e.style.background = p.popup;
  e.style.radius = ui::Corners::All(p.popupRadius);
  e.style.padding = ui::Edges::All(6);
  e.style.min_width = min_width;
  e.style.border_width = 1;
  e.style.border_color = p.edge;
  e.style.align_items = ui::Align::Stretch;
  e.text_style.color = p.fg;
  return kit.shadowed(e, "dropdown");
}

void fldCreateColors(const Kit& kit, ui::Ui& ui, const ComboFieldCreateColor& c, const fldPal& p) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Center;
  row.gap = 6;
  row.padding = ui::Edges{2, 10, 6, 10};
  ui.Key("colors");
  ui.Open(ui::Kind::Box, row);
  ui.Current().role = "radiogroup";
  ui.Current().label = c.Label;
  ui.Key("colorLabel");
  ui.Text(c.Label, FieldText(p.size - 2, p.fg2));
  for (const TagColor& name : c.Colors) {
    bool selected = c.Value && *c.Value == name;
    ui::Style s;
    s.width = s.height = 16;
    s.radius = ui::Corners::All(8);
    s.shrink = 0;
    s.background = fldSwatch(kit, name);
    if (selected) {
      s.border_width = 2;
      s.border_color = p.fg;
    }
    ui.Key(name);
    ui::ButtonState b = ui::ButtonBase(ui, s, "radio", false);
    ui.Current().label = name;
    ui.Current().keep_focus = true;
    ui.Current().selected = selected;
    ui.Current().checked = selected;
    ui.Close();
    if (b.activated && c.Value) {
      *c.Value = name;
      ui.RequestRedraw();
    }
  }
  ui.Close();
}

namespace {

// What a row shows before its detail: a create row's verb and name, a
// tag's colour dot and name, or a kind's tinted chip.
void suggestionLead(const Kit& kit, ui::Ui& ui, const SearchSuggestion& s, const fldSuggestionsOpts& o,
                    const fldPal& p) {
  ui::TextStyle label = FieldText(p.size, p.fg);
  if (s.Create) {
    ui.Key("add");
    kit.Icon(ui, "add", 14, p.fg);
    std::string name = "#" + o.Query;
    if (o.Swatches && !o.Query.empty() && s.Label.size() > name.size() && s.Label.ends_with(name)) {
      ui.Key("create-label");
      ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .min_width = 0});
      ui.Key("verb");
      ui.Text(s.Label.substr(0, s.Label.size() - name.size()), label, ui::Style{.min_width = 0});
      ui::TextStyle strong = label;
      strong.weight = 600;
      ui.Key("name");
      ui.Text(name, strong, ui::Style{.min_width = 0});
      ui.Close();
    } else {
      ui.Key("label");
      ui.Text(s.Label, label, ui::Style{.min_width = 0});
    }
    if (o.EnterHint) {
      ui.Spacer();
      ui.Key("ret");
      ui.Text("\u21a9", FieldText(p.size - 2, p.fg), ui::Style{.shrink = 0, .opacity = 0.6f});
    }
  } else if (o.Swatches) {
    ui::Style dot;
    dot.width = dot.height = 8;
    dot.radius = ui::Corners::All(4);
    dot.shrink = 0;
    dot.background = fldSwatch(kit, s.Swatch);
    ui.Key("dot");
    ui.Open(ui::Kind::Box, dot);
    ui.Close();
    ui.Key("label");
    ui.Text(s.Label, label, ui::Style{.min_width = 0});
  } else {
    auto [bg, ink] = fldKindColors(kit, s.Kind);
    const revorir::TypeStyle& caption = revorir::Typography("caption-1-medium");
    ui::Style chip;
    chip.axis = ui::Axis::Row;
    chip.height = caption.LineHeight + 8;
    chip.padding = ui::Edges::XY(9, 0);
    chip.radius = ui::Corners::All(6);
    chip.align_items = ui::Align::Center;
    chip.background = bg;
    chip.min_width = 0;
    ui.Key("chip");
    ui.Open(ui::Kind::Box, chip);
    ui::TextStyle cs = FieldText(caption.Size, ink);
    cs.weight = 600;
    ui.Key("label");
    ui.Text(s.Label, cs, ui::Style{.min_width = 0});
    ui.Close();
  }
}

// A row's end: its detail and, when selected, a check mark.
void suggestionTail(ui::Ui& ui, const SearchSuggestion& s, const fldPal& p) {
  if (!s.Create) ui.Spacer();
  if (!s.Detail.empty()) {
    ui.Key("detail");
    ui.Text(s.Detail, FieldText(p.size - 2, p.fg), ui::Style{.shrink = 0, .opacity = 0.65f});
  }
  if (s.Selected) {
    ui::Style box;
    box.width = box.height = 14;
    box.shrink = 0;
    ui.Key("check");
    ui.Open(ui::Kind::Box, box);
    ui::Color ink = p.fg;
    ui.Current().paint_key = 1;
    ui.Current().draw = [ink](ui::Painter& pt, const ui::Rect& r) {
      pt.StrokePolyline({{r.x + 2, r.y + 7.5f}, {r.x + 5.5f, r.y + 11}, {r.x + 12, r.y + 3.5f}}, 1.6f, ink);
    };
    ui.Close();
  }
}

}  // namespace

int fldSuggestions(const Kit& kit, ui::Ui& ui, const std::vector<SearchSuggestion>& rows,
                   const fldSuggestionsOpts& o) {
  fldPal p = FieldPalette(kit);
  int fresh = -1;
  int& hl = o.Highlighted ? *o.Highlighted : fresh;
  if (!o.Feedback.empty()) {
    ui.Key("feedback");
    ui.Text(o.Feedback, FieldText(p.size - 1, p.fg2), ui::Style{.padding = ui::Edges::XY(10, 4)});
    ui.Current().role = "status";
    ui.Current().text_style.single_line = false;
  }
  ui::Style list;
  list.align_items = ui::Align::Stretch;
  ui.Key("list");
  ui.Open(ui::Kind::Box, list);
  ui.Current().role = "listbox";
  ui.Current().label = o.Label;
  int& seen = ui.State<int>("highlight", -1);
  int& reveal = ui.State<int>("reveal", -1);
  if (hl != seen) reveal = hl;
  int clicked = -1;
  // Which rows are built this frame; the others keep their measured room.
  suggestionHeights& measured = ui.State<suggestionHeights>("heights");
  const std::vector<bool> build = suggestionRowsToBuild(rows, measured, o, hl);
  size_t k = 0;
  while (k < rows.size()) {
    if (!build[k]) {
      const size_t from = k;
      float room = 0;
      for (; k < rows.size() && !build[k]; ++k) room += measured.Of(k);
      ui::Style gap;
      gap.height = room;
      gap.shrink = 0;
      parts::Decoration(ui, "\x01" "rows-" + itoaPos(from), gap);
      continue;
    }
    const SearchSuggestion& s = rows[k];
    int i = static_cast<int>(k);
    std::string idx = itoaPos(k);
    float headTop = -1;
    if (!s.Group.empty()) {
      ui::TextStyle gs = FieldText(p.size - 2, p.fg2);
      gs.weight = 600;
      ui.Key("group:" + idx);
      ui::Interaction head = ui.Text(s.Group, gs, ui::Style{.padding = ui::Edges{6, 10, 2, 10}});
      if (!head.bounds.Empty()) headTop = head.bounds.y;
    }
    ui::Style rs;
    rs.axis = ui::Axis::Row;
    rs.radius = ui::Corners::All(6);
    rs.padding = ui::Edges::XY(10, 5);
    rs.gap = 8;
    rs.align_items = ui::Align::Center;
    rs.min_width = 0;
    ui.Key(idx);
    ui::ButtonState b = ui::ButtonBase(ui, rs, "option", false);
    if (!b.bounds.Empty() && (s.Group.empty() || headTop >= 0)) {
      measured.Set(k, b.bounds.y + b.bounds.h - (headTop >= 0 ? headTop : b.bounds.y), ui);
    }
    {
      ui::Element& e = ui.Current();
      e.label = s.Label;
      e.focusable = false;  // the field keeps the focus; keys move the highlight
      e.keep_focus = true;
      e.focus_ring = false;
      e.text_style.color = p.fg;
      e.text_style.size = p.size;
      bool& hovered = ui.State<bool>("hover", false);
      // Only entering a row moves the highlight.
      if (b.hovered && !hovered) hl = i;
      hovered = b.hovered;
      e.selected = hl == i;
      // A row left out last frame has no place to scroll to yet: it is
      // brought into view in the next frame, which it asks for.
      if (hl == i && reveal == i) {
        if (!b.bounds.Empty()) {
          ui.ScrollIntoView();
          reveal = -1;
        } else {
          ui.RequestRedraw();
        }
      }
      if (hl == i) e.style.background = p.hover;
      if (s.Muted) e.style.opacity = 0.5f;
    }
    suggestionLead(kit, ui, s, o, p);
    suggestionTail(ui, s, p);
    ui.Close();  // row
    if (b.activated) clicked = i;
    if (s.Create && o.CreateColor && o.CreateColor->Value) fldCreateColors(kit, ui, *o.CreateColor, p);
    ++k;
  }
  // Read back on the list itself (the rows opened elements since).
  ui.Close();  // list
  seen = hl;
  if (!o.Footer.empty()) {
    ui.Key("footer");
    ui.Text(o.Footer, FieldText(p.size - 2, p.fg2), ui::Style{.padding = ui::Edges{6, 10, 2, 10}});
  }
  return clicked;
}

}  // namespace kivo::desktopkit
