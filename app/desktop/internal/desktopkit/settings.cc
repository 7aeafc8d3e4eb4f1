/*
 * Lays out a settings page: a scrolling region with a centred column, groups drawn as cards, and
 * the rows inside them. Callers nest these through callbacks, each run while its enclosing element
 * is open, so what a callback builds lands inside that element. SettingsRow also publishes its
 * label as a thread-local title while its control is built, which NamedByRow compares with a
 * control's own label. Scopes on that title must end in the reverse order of their start, as
 * nested blocks do.
 */
#include "app/desktop/internal/desktopkit/settings.h"

#include <string>
#include <utility>

#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopkit/row_title.h"
#include "app/desktop/internal/desktopkit/tooltips.h"

namespace kivo::desktopkit {
namespace {

thread_local std::string rowTitle;

}  // namespace

const std::string& CurrentRowTitle() { return rowTitle; }

// Installs the new title and saves the old one in a single step. A row "A" whose control holds a
// row "B" takes the title from empty to "A", "B", back to "A" and to empty.
RowTitleScope::RowTitleScope(std::string_view title) : outer_(std::exchange(rowTitle, std::string(title))) {}

RowTitleScope::~RowTitleScope() { rowTitle = std::move(outer_); }

ui::Interaction SettingsContent(const Kit& kit, ui::Ui& ui, std::string_view label, const Builder& body) {
  ui::Style sc;
  sc.grow = 1;
  sc.min_height = 0;
  sc.background = kit.layTok().Window;
  ui::Interaction in = Scroll(kit, ui, sc);
  ui.Current().role = "region";
  ui.Current().label = std::string(label);
  ui::Style page;
  page.axis = ui::Axis::Row;
  page.padding = ui::Edges::All(24);
  page.justify = ui::Align::Center;
  ui.Key("page");
  ui.Open(ui::Kind::Box, page);
  ui::Style col;
  col.grow = 1;
  // The column grows up to 740 and the page centres it: a page 1000 wide has 1000 - 48 = 952
  // inside its padding, leaving 106 on either side.
  col.max_width = 740;
  col.min_width = 0;
  col.gap = 24;
  ui.Key("column");
  ui.Open(ui::Kind::Box, col);
  if (body) body();
  ui.Close();
  ui.Close();
  ui.Close();
  return in;
}

ui::Interaction SettingsGroup(const Kit& kit, ui::Ui& ui, std::string_view title, const Builder& trailing,
                              std::string_view footer, const Builder& body) {
  layTokens t = kit.layTok();
  ui::Style col;
  col.min_width = 0;
  ui::Interaction in = ui.Open(ui::Kind::Box, col);
  ui.Current().role = "group";
  ui.Current().label = std::string(title);
  // An empty callback tests false, so a group with neither title nor trailing part has no head at
  // all.
  if (!title.empty() || trailing) {
    ui::Style head;
    head.axis = ui::Axis::Row;
    head.padding = ui::Edges{0, 4, 8, 4};
    head.align_items = ui::Align::Center;
    head.justify = ui::Align::SpaceBetween;
    head.gap = 8;
    head.min_width = 0;
    ui.Key("head");
    ui.Open(ui::Kind::Box, head);
    if (!title.empty()) {
      ui.Key("title");
      kit.Text(ui, std::string(title), {.Role = TextCaption, .Tone = ToneSecondary, .Strong = true});
      ui.Current().role = "heading";
      // The heading level, from a temporary: g++ 12 at -O2 warns falsely on
      // a one-character literal.
      ui.Current().value = std::string("3");
    }
    if (trailing) {
      ui::Style tr;
      tr.axis = ui::Axis::Row;
      tr.align_items = ui::Align::Center;
      tr.gap = 8;
      tr.shrink = 0;
      ui.Key("trailing");
      ui.Open(ui::Kind::Box, tr);
      trailing();
      ui.Close();
    }
    ui.Close();
  }
  ui::Style bs;
  bs.min_width = 0;
  bs.radius = ui::Corners::All(12);
  bs.background = t.Card;
  bs.border_width = 1;
  bs.border_color = t.Border;
  bs.clip = true;
  ui.Key("body");
  ui.Open(ui::Kind::Box, bs);
  int body_index = ui.CurrentIndex();
  if (body) body();
  // Divider lines between the rows, drawn over the card at the tops of its
  // second and later children (their places are known once laid out).
  const ui::Ui* owner = &ui;
  // The callback below runs after this function has returned, so it holds the card's index and id
  // instead of a reference. The id tells whether the element at that index is still this card.
  uint64_t id = ui.ElementAt(body_index).id;
  ui::Color line = t.Border;
  // Packs the channels with red on top: 0x11, 0x22, 0x33, 0x44 become 0x11223344. Red is widened
  // first, since in a 32-bit int a value of 128 or more would reach the sign bit.
  ui.ElementAt(body_index).paint_key = (static_cast<uint64_t>(line.r) << 24) | (line.g << 16) | (line.b << 8) | line.a;
  ui.ElementAt(body_index).draw_over = [owner, body_index, id, line](ui::Painter& p, const ui::Rect& r) {
    const auto& els = owner->elements();
    if (body_index < 0 || static_cast<size_t>(body_index) >= els.size()) return;
    const ui::Element& b = els[static_cast<size_t>(body_index)];
    if (b.id != id) return;
    // Starts at the second child, so three rows get two lines and a single row none. The inset of
    // 1 on each side keeps the line inside the card's border.
    for (size_t k = 1; k < b.children.size(); ++k) {
      const ui::Element& c = els[static_cast<size_t>(b.children[k])];
      p.FillRect(ui::Rect{r.x + 1, c.rect.y, r.w - 2, 1}, {}, line);
    }
  };
  ui.Close();
  if (!footer.empty()) {
    ui::Style f;
    f.padding = ui::Edges{7, 6, 0, 6};
    ui.Key("footer");
    ui.Open(ui::Kind::Box, f);
    ui.Key("text");
    kit.Text(ui, std::string(footer), {.Role = TextCaption, .Tone = ToneTertiary});
    ui.Close();
  }
  ui.Close();
  return in;
}

ui::Interaction SettingsRow(const Kit& kit, ui::Ui& ui, std::string_view label, std::string_view description,
                            bool dimmed, const Builder& accessory, const Builder& control) {
  bool has_text = !label.empty() || !description.empty();
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.wrap = true;
  row.align_items = ui::Align::Center;
  row.justify = ui::Align::SpaceBetween;
  row.gap = 16;
  row.line_gap = 8;
  row.min_width = 0;
  row.min_height = has_text ? 54 : 46;
  row.padding = ui::Edges::XY(16, 12);
  if (dimmed) row.opacity = 0.62f;
  ui::Interaction in = ui.Open(ui::Kind::Box, row);
  if (has_text) {
    ui::Style text;
    // The text asks for 224 and grows from there; as the row wraps, a control that does not fit
    // beside it moves to a line of its own.
    text.basis = 224;
    text.grow = 1;
    text.shrink = 1;
    text.min_width = 0;
    text.gap = 2;
    ui.Key("text");
    ui.Open(ui::Kind::Box, text);
    if (!label.empty()) {
      ui::Style lr;
      lr.axis = ui::Axis::Row;
      lr.wrap = true;
      lr.gap = 7;
      lr.align_items = ui::Align::Center;
      ui.Key("label");
      ui.Open(ui::Kind::Box, lr);
      ui.Key("l");
      kit.Text(ui, std::string(label), {.Strong = true});
      if (accessory) accessory();
      ui.Close();
    }
    if (!description.empty()) {
      ui.Key("d");
      kit.Text(ui, std::string(description), {.Role = TextCaption, .Tone = ToneSecondary});
    }
    ui.Close();
  }
  if (control) {
    ui::Style c;
    c.axis = ui::Axis::Row;
    c.wrap = true;
    c.gap = 8;
    c.align_items = ui::Align::Center;
    c.justify = ui::Align::End;
    c.min_width = 0;
    // With no text beside it, the control box takes the full width of the row.
    if (!has_text) c.grow = 1;
    ui.Key("control");
    ui.Open(ui::Kind::Box, c);
    {
      // Covers control() alone, so the accessory above still sees the outer title. An empty label
      // hides an outer row's title too, and NamedByRow is then false for every label.
      RowTitleScope named(label);
      control();
    }
    ui.Close();
  }
  ui.Close();
  return in;
}

}  // namespace kivo::desktopkit
