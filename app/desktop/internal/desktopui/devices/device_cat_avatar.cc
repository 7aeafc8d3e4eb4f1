/*
 * Draws a device's avatar as nested boxes: an outer box of the given size, a clipped tile with the
 * cat picture and, on request, a ring around a category badge at the bottom right.
 * catAvatarMetricsFor supplies the measurements that tile, ring and badge have in common, and
 * deviceCategoryBadgeStyle the icon and colours. The unknown badge has no style border; a cairo
 * callback strokes its dashes over the box.
 */
#include "app/desktop/internal/desktopui/devices/device_cat_avatar.h"

#include <cairo.h>

#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/ui/bitmap.h"

namespace kivo::desktopui {

uint8_t badgeBorderAlpha(uint8_t alpha) {
  const float f = (static_cast<float>(alpha) / 255.0f) * 0.35f;
  if (f <= 0) return 0;
  if (f >= 1) return 255;
  // Adding 0.5 makes the truncating cast round to the nearest value: alpha 255 gives 89.25 and so
  // 89, alpha 128 gives 44.8 and so 45.
  return static_cast<uint8_t>(f * 255.0f + 0.5f);
}

categoryBadgeStyle deviceCategoryBadgeStyle(bool dark, const desktopkit::ColorTheme* colors,
                                            std::string_view category) {
  const desktopkit::Kit kit{dark, colors};
  categoryBadgeStyle s;
  std::string_view tint;
  if (category == "phone") {
    s.icon = "phone";
    tint = "green";
  } else if (category == "tablet") {
    s.icon = "tablet";
    tint = "purple";
  } else if (category == "computer") {
    s.icon = "desktop";
    tint = "blue";
  } else {
    s.icon = "unknown";
    // This badge has no tint, so the branch returns early with theme colours; the flag makes
    // deviceCatAvatar draw the border itself.
    s.dashed = true;
    s.background = kit.CardSurface();
    s.text = kit.Color("text-secondary");
    s.border = kit.Color("border-button-hover");
    return s;
  }
  auto [bg, fg] = desktopkit::TagTint(kit, tint);
  s.background = bg;
  s.text = fg;
  s.border = fg;
  s.border.a = badgeBorderAlpha(fg.a);
  return s;
}

catAvatarMetrics catAvatarMetricsFor(float size) {
  // The bounds differ: 48 falls in the largest class, but 30 in the smallest. In each row the ring
  // is 4 wider than the badge, which matches the ring's padding of 2 on both sides, so change them
  // together.
  if (size >= 48) return {13, 22, 26, -6, 12};
  if (size > 30) return {11, 19, 23, -6, 11};
  return {8, 15, 19, -5, 9};
}

void deviceCatAvatar(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const CatFeatures& features,
                     float size, std::string_view label, const std::optional<deviceInfo>& info, bool showBadge,
                     bool accentBorder, ui::Color ringColor) {
  const desktopkit::Kit kit{dark, colors};
  const catAvatarMetrics m = catAvatarMetricsFor(size);
  const catTileSurface surface = deviceCatTileSurface(dark);
  ui::Style box;
  box.width = box.height = size;
  box.shrink = 0;
  ui.Open(ui::Kind::Box, box);

  ui::Style tile;
  tile.grow = 1;
  tile.width = tile.height = size;
  tile.radius = ui::Corners::All(m.radius);
  tile.align_items = ui::Align::Center;
  tile.justify = ui::Align::Center;
  tile.clip = true;
  tile.background = surface.background;
  if (accentBorder) {
    tile.border_width = 1.5f;
    tile.border_color = kit.Color("accent-400");
  } else {
    tile.border_width = 1;
    tile.border_color = surface.border;
  }
  ui.Key("tile");
  ui.Open(ui::Kind::Box, tile);
  ui::Style img;
  img.width = 0.8f * size;
  // The height follows from the width by the picture's own ratio, so the image box has no empty
  // bands.
  img.height = 0.8f * size * static_cast<float>(kCatImageH) / static_cast<float>(kCatImageW);
  img.shrink = 0;
  ui.Key("cat-img");
  ui.Open(ui::Kind::Image, img);
  // Without a bitmap the element stays in place and keeps its role and label.
  if (auto bmp = catBitmap(features)) ui.Current().image = bmp->surface();
  ui.Current().image_contain = true;
  ui.Current().role = "img";
  ui.Current().label = std::string(label);
  ui.Close();
  ui.Close();  // tile

  if (showBadge) {
    std::string category = info ? info->kind : "unknown";
    if (category != "phone" && category != "tablet" && category != "computer") category = "unknown";
    const categoryBadgeStyle style = deviceCategoryBadgeStyle(dark, colors, category);
    ui::Style ring;
    ring.absolute = true;
    // The negative offset pushes the ring past the box's edge, by 6 at size 48. The ring is
    // therefore a sibling of the tile, opened after the tile is closed; inside it, the tile's clip
    // would cut it off.
    ring.right = m.offset;
    ring.bottom = m.offset;
    ring.width = ring.height = m.ring;
    ring.radius = ui::Corners::All(m.ring / 2);
    ring.padding = ui::Edges{2, 2, 2, 2};
    ring.background = ringColor;
    ui.Key("badge-ring");
    ui.Open(ui::Kind::Box, ring);
    ui.Current().role = "presentation";
    ui.Current().pass_through = true;
    ui::Style badge = deviceRow(0);
    badge.grow = 1;
    badge.radius = ui::Corners::All(m.badge / 2);
    badge.justify = ui::Align::Center;
    badge.background = style.background;
    if (!style.dashed) {
      badge.border_width = 1;
      badge.border_color = style.border;
    }
    ui.Key("badge");
    ui.Open(ui::Kind::Box, badge);
    if (style.dashed) {
      const ui::Color c = style.border;
      // The key packs the captured colour, 8 bits a channel, so it changes when the colour does.
      // Red is widened before the shift, as shifting it by 24 in an int could reach the sign bit.
      ui.Current().paint_key = (static_cast<uint64_t>(c.r) << 24) | (c.g << 16) | (c.b << 8) | c.a;
      ui.Current().draw_over = [c](ui::Painter& p, const ui::Rect& rect) {
        cairo_t* cr = p.cairo();
        cairo_save(cr);
        // Moving the path in by half a pixel keeps the one-pixel stroke inside the box: at a width
        // of 22 it runs from 0.5 to 21.5. The save and restore around it keep the dash pattern and
        // line width out of later drawing.
        p.PathRounded(ui::Rect{rect.x + 0.5f, rect.y + 0.5f, rect.w - 1, rect.h - 1},
                      ui::Corners::All((rect.h - 1) / 2));
        const double dashes[] = {3, 2};
        cairo_set_dash(cr, dashes, 2, 0);
        cairo_set_line_width(cr, 1);
        cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
        cairo_stroke(cr);
        cairo_restore(cr);
      };
    }
    ui.Key("ic");
    kit.Icon(ui, style.icon, m.icon, style.text);
    ui.Current().role = "presentation";
    ui.Close();  // badge
    ui.Close();  // ring
  }
  ui.Close();  // box
}

}  // namespace kivo::desktopui
