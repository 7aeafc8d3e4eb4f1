/*
 * Draws the shared pieces of the plug-in screens by opening boxes on the `ui::Ui` builder, filling
 * them and closing them again. The style helpers at the end return plain values, which the drawing
 * functions adjust before they pass them to `Open`. `Key` names the element opened next, so the
 * outer boxes of the tile and the cards take whatever key the caller set just before the call.
 * `Current` is used for what a style can't carry, such as a role or a picture.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_cards.h"

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/plugins/plugin_images.h"
#include "app/desktop/internal/desktopui/plugins/plugin_text.h"

namespace kivo::desktopui {

namespace {

// The colours of one tile, already resolved for the light or dark theme.
struct toneColors {
  ui::Color background, border, glyph;
};

// Resolves a tone name to colours. The accent flag is tested first, so it wins should both flags
// be set. The tone's own background and border names are looked up only when neither flag is,
// while the glyph colour comes from the tone in every case.
toneColors colorsOf(const desktopkit::Kit& kit, std::string_view tone) {
  const pluginToneTokens t = pluginToneColors(tone, kit.Dark);
  toneColors c;
  if (t.accentSurface) {
    const deviceSurface s = deviceAccentSurface(kit.Dark, kit.Colors);
    c.background = s.fill;
    c.border = s.border;
  } else if (t.neutralSurface) {
    c.background = deviceInsetBg(kit.Dark, kit.Colors, false);
    c.border = deviceCardBorder(kit.Dark, kit.Colors);
  } else {
    c.background = kit.Color(t.background);
    c.border = kit.Color(t.border);
  }
  c.glyph = kit.Color(t.glyph);
  return c;
}

}  // namespace

// Draws the tile as one centring box with a single child. `icon` goes unused when `image` is set,
// and the tone then still colours the background and border around the picture.
void pluginIconTile(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view icon, std::string_view tone,
                    const std::shared_ptr<ui::Bitmap>& image, float size) {
  const pluginTileMetrics m = pluginTileMetricsFor(size);
  const toneColors c = colorsOf(kit, tone);
  ui::Style tile;
  tile.width = tile.height = size;
  // Keeps the tile square when its row runs short of width; the text beside it gives way instead.
  tile.shrink = 0;
  tile.radius = ui::Corners::All(m.radius);
  tile.background = c.background;
  tile.border_width = 1;
  tile.border_color = c.border;
  tile.align_items = ui::Align::Center;
  tile.justify = ui::Align::Center;
  ui.Open(ui::Kind::Box, tile);
  if (image) {
    ui::Style img;
    img.width = img.height = m.image;
    // Two less than the tile's own corner, so the picture's curve follows inside the border: a
    // tile radius of 10 would give 8 here.
    img.radius = ui::Corners::All(m.radius - 2);
    img.clip = true;
    ui.Key("ico-image");
    ui.Open(ui::Kind::Image, img);
    // `Current` is the image element only between its `Open` and `Close`, so the picture, its fit
    // and its role have to be set here.
    ui.Current().image = image->surface();
    ui.Current().image_contain = true;
    ui.Current().role = "presentation";
    ui.Close();
  } else {
    ui.Key("ico");
    kit.Icon(ui, icon, m.glyph, c.glyph);
  }
  ui.Close();
}

// Lays out the tile, a growing text column and, if wanted, the actions in one row. The text column
// alone grows, which pushes the actions to the far edge.
void pluginDetailHeaderCard(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view icon, std::string_view tone,
                            const std::shared_ptr<ui::Bitmap>& image, std::string_view title,
                            std::string_view description, const std::vector<pluginHeaderBadge>& badges,
                            const std::function<void()>& actions) {
  ui::Style row = pluginCard(kit, 14);
  row.axis = ui::Axis::Row;
  row.padding = ui::Edges::XY(20, 18);
  row.gap = 16;
  row.align_items = ui::Align::Start;
  ui.Open(ui::Kind::Box, row);
  ui.Key("ico");
  pluginIconTile(ui, kit, icon, tone, image, 44);
  ui::Style meta = pluginGrowColumn(5);
  ui.Key("meta");
  ui.Open(ui::Kind::Box, meta);
  ui::Style titleRow = pluginRow(8, true);
  ui.Key("title-row");
  ui.Open(ui::Kind::Box, titleRow);
  ui.Key("title");
  styledText(ui, kit, std::string(title), "title-2-medium", "text-primary");
  for (size_t i = 0; i < badges.size(); ++i) {
    if (badges[i].text.empty()) continue;
    // The number is the place in `badges`, not a count of those drawn: with an empty first badge,
    // the second is still "b-1".
    ui.Key("b-" + std::to_string(i));
    desktopkit::Tag(kit, ui, badges[i].text, {.Color = badges[i].color});
  }
  ui.Close();
  if (!description.empty()) {
    ui.Key("desc");
    styledText(ui, kit, std::string(description), "body-regular", "text-secondary");
  }
  ui.Close();
  // An empty `std::function` throws when called, so this test guards the call as well as sparing
  // an empty column.
  if (actions) {
    ui::Style act = pluginRow(8);
    act.shrink = 0;
    act.padding.top = 2;
    ui.Key("actions");
    ui.Open(ui::Kind::Box, act);
    // Runs at once, inside the open box: whatever it opens it must also close, or the two `Close`
    // calls below would end the wrong elements.
    actions();
    ui.Close();
  }
  ui.Close();
}

void pluginFactStrip(ui::Ui& ui, const desktopkit::Kit& kit, const std::vector<pluginFact>& facts) {
  if (facts.empty()) return;
  // The cells share the strip's width equally (basis 0), and the strip is
  // as tall as its tallest cell at that width: a wrapping row measures its
  // children at the widths they get. (A plain row measures a cell of no
  // width with its texts broken at every character, and the strip became
  // a tall empty box.) The dividers stand at the cells' shared edges,
  // through the strip's whole height.
  const float n = static_cast<float>(facts.size());
  ui::Style row = pluginCard(kit, 12);
  row.axis = ui::Axis::Row;
  row.wrap = true;
  ui.Open(ui::Kind::Box, row);
  for (size_t i = 0; i < facts.size(); ++i) {
    if (i > 0) {
      ui::Style div;
      // Out of the flow, the divider takes no share of the width, so the cells stay equal.
      div.absolute = true;
      // A fraction of the strip's width: four facts put dividers at 0.25, 0.5 and 0.75. This
      // matches the cells' edges only while the cells are equally wide.
      div.left_fraction = static_cast<float>(i) / n;
      div.width = 1;
      div.top = div.bottom = 0;
      div.shrink = 0;
      div.background = kit.dividerColor();
      ui.Key("div-" + std::to_string(i));
      ui.Open(ui::Kind::Box, div);
      ui.Close();
    }
    ui::Style cell = pluginGrowColumn(3);
    cell.basis = 0;
    cell.padding = ui::Edges::XY(14, 11);
    ui.Key("cell-" + std::to_string(i));
    ui.Open(ui::Kind::Box, cell);
    // The keys "l" and "v" repeat in every cell; the numbered key of the cell around them keeps
    // their paths apart.
    ui.Key("l");
    styledText(ui, kit, facts[i].label, "caption-1-regular", "text-secondary");
    ui.Key("v");
    styledText(ui, kit, facts[i].value, facts[i].monospace ? "caption-1-medium" : "body-medium", "text-primary");
    if (facts[i].monospace) ui.Current().text_style.family = "monospace";
    ui.Close();
  }
  ui.Close();
}

// Draws a check tile of fixed size beside a growing column with the two texts. The description is
// drawn even when empty, unlike in the header card.
void pluginZeroConfigCard(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view title,
                          std::string_view description) {
  ui::Style row = pluginCard(kit, 12);
  row.axis = ui::Axis::Row;
  row.padding = ui::Edges::XY(18, 16);
  row.gap = 14;
  row.align_items = ui::Align::Center;
  ui.Open(ui::Kind::Box, row);
  ui::Style ico;
  ico.width = ico.height = 36;
  ico.shrink = 0;
  ico.radius = ui::Corners::All(10);
  ico.background = kit.Color("notification-success-background");
  ico.align_items = ico.justify = ui::Align::Center;
  ui.Key("ico");
  ui.Open(ui::Kind::Box, ico);
  // The title already says what the check shows, so the tile is marked as decoration.
  ui.Current().role = "presentation";
  ui.Key("chk");
  kit.Icon(ui, "check", 16, kit.Color("notification-success-foreground"));
  ui.Close();
  ui::Style body = pluginGrowColumn(2);
  ui.Key("body");
  ui.Open(ui::Kind::Box, body);
  ui.Key("t");
  styledText(ui, kit, std::string(title), "body-medium", "text-primary");
  ui.Key("d");
  styledText(ui, kit, std::string(description), "body-regular", "text-secondary");
  ui.Close();
  ui.Close();
}

// Draws one row per step, a numbered disc and its text. An empty `steps` still gives the padded
// card with nothing in it.
void pluginHowToCard(ui::Ui& ui, const desktopkit::Kit& kit, const std::vector<std::string>& steps) {
  ui::Style col = pluginCard(kit, 12);
  // Replaces the surface that `pluginCard` chose; its border and corners stay.
  col.background = kit.SubtleCardSurface();
  col.padding = ui::Edges::XY(14, 12);
  col.gap = 9;
  ui.Open(ui::Kind::Box, col);
  const deviceSurface accent = deviceAccentSurface(kit.Dark, kit.Colors);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Aligned to the start, so that the number stays beside the first line when a long step wraps.
    ui::Style row = pluginRow(9, false, ui::Align::Start);
    ui.Key(std::to_string(i));
    ui.Open(ui::Kind::Box, row);
    ui::Style num{.width = 18, .height = 18, .shrink = 0, .align_items = ui::Align::Center, .justify = ui::Align::Center};
    // Half of the 18 point side, which makes the square a circle.
    num.radius = ui::Corners::All(9);
    num.background = accent.fill;
    num.border_width = 1;
    num.border_color = accent.border;
    ui.Key("num");
    ui.Open(ui::Kind::Box, num);
    ui.Key("n");
    // Keys count from 0 and the shown numbers from 1: the step keyed "0" reads "1".
    styledText(ui, kit, std::to_string(i + 1), "caption-1-medium", kit.Dark ? "accent-400" : "accent-600");
    ui.Close();
    ui::Style txt;
    txt.grow = 1;
    // Lets the text become narrower than its content, so a long step doesn't push the row wider
    // than the card.
    txt.min_width = 0;
    ui.Key("txt");
    styledText(ui, kit, steps[i], "body-regular", "text-primary", txt);
    ui.Close();
  }
  ui.Close();
}

// Sets only surface, border and corners. Direction, padding and gap are left to the caller, which
// changes the returned copy.
ui::Style pluginCard(const desktopkit::Kit& kit, float radius) {
  ui::Style s;
  s.radius = ui::Corners::All(radius);
  s.background = kit.CardSurface();
  s.border_width = 1;
  s.border_color = deviceCardBorder(kit.Dark, kit.Colors);
  return s;
}

void pluginTechInfoLink(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view rowKey, std::string_view linkKey,
                        const std::string& label, bool& open) {
  ui.Key(std::string(rowKey));
  ui.Open(ui::Kind::Box, pluginRow(0));
  ui.Key(std::string(linkKey));
  if (desktopkit::Button(kit, ui, label,
                         {.Variant = desktopkit::ButtonLink, .Icon = open ? "chevronDown" : "chevronRight"})
          .activated) {
    // The chevron was picked before the click was known, so it turns at the next draw, while code
    // the caller runs after this call already sees the new value.
    open = !open;
  }
  ui.Close();
}

ui::Style pluginRow(float gap, bool wrap, ui::Align align) {
  return ui::Style{.axis = ui::Axis::Row, .gap = gap, .align_items = align, .wrap = wrap};
}

// Leaves the basis alone; `pluginFactStrip` sets it to 0 on top of this to get cells of equal
// width.
ui::Style pluginGrowColumn(float gap) { return ui::Style{.gap = gap, .min_width = 0, .grow = 1}; }

}  // namespace kivo::desktopui
