#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/keyed_gap.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_frame.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

using namespace qpview;

namespace {

// The body's padding: 4 above, 16 on the sides and below.
constexpr float kBodyTop = 4, kBodySide = 16, kBodyBottom = 16;

// The heights of the body's lines, measured once each line has met the
// viewport and estimated until then; kept per entry, width and zoom.
struct lineHeights {
  std::string key;
  std::vector<float> heights;
  std::vector<bool> measured;
};

struct bodyStyle {
  ui::TextStyle text;
  float gap = 0;        // between lines
  float minHeight = 0;  // of one line (a file row holds a 24-pixel icon)
  float textWidth = 1;  // the width the line's text wraps at
};

// Without a layout: the wrapped line count at about half an em a
// character, for lines that have not been seen yet.
float estimateLine(std::string_view line, const bodyStyle& b) {
  const float perLine = std::max(1.0f, b.textWidth / (b.text.size * 0.55f));
  const float chars = static_cast<float>(qpCodePoints(line));
  const float lines = std::max(1.0f, std::ceil(chars / perLine));
  return std::max(b.minHeight, lines * b.text.size * 1.45f);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The header line of a text, code or file preview.
void previewHeader(ui::Ui& ui, const dk::Kit& kit, quickPanelState& p, const qpPalette& pal, const qpEntry& e) {
  if (!e.sourceAppName.empty()) {
    ui::Style row = fixedRow({12, 16, 8, 16}, 6);
    row.align_self = ui::Align::Stretch;
    ui.Key("sat-app-header");
    ui.Open(ui::Kind::Box, row);
    if (e.sourceAppIcon) {
      ui::Style icon;
      icon.width = icon.height = 16;
      icon.radius = ui::Corners::All(4);
      icon.shrink = 0;
      bitmapPreview{e.sourceAppIcon, nullptr}.element(ui, icon);
      ui.ElementAt(static_cast<int>(ui.elements().size()) - 1).image_contain = true;
    } else {
      ui::Style tile;
      tile.width = tile.height = 16;
      tile.radius = ui::Corners::All(4);
      tile.background = pal.raisedBg;
      tile.align_items = ui::Align::Center;
      tile.justify = ui::Align::Center;
      tile.shrink = 0;
      ui.Open(ui::Kind::Box, tile);
      kit.Icon(ui, "package", 10, pal.mutedText);
      ui.Close();
    }
    ui::TextStyle name = textAt(p, 11.5f, pal.text);
    name.weight = 600;
    ui::Style ns;
    ns.min_width = 0;
    ns.shrink = 1;
    ui.Text(e.sourceAppName, name, ns);
    ui::Style rest;
    rest.shrink = 0;
    ui.Text("· " + p.tr(e.kind) + " · " + e.age + " · " + e.source, textAt(p, 11, pal.mutedText), rest);
    ui.Close();
    return;
  }
  ui::Style hs;
  hs.padding = {12, 16, 8, 16};
  hs.shrink = 0;
  ui.Key("sat-header");
  ui.Text(p.tr(e.kind) + " · " + e.age + p.tr(" · 来自 ") + e.source, textAt(p, 11, pal.mutedText), hs);
}

// The scrolled body: only the lines that meet the viewport are laid out,
// between two spacers that stand for the rest.
void previewBody(ui::Ui& ui, const dk::Kit& kit, quickPanelState& p, const qpPalette& pal, const qpEntry& e) {
  std::string body = e.text;
  if (const liveState* s = p.live ? p.live->mirror() : nullptr) {
    if (auto it = s->details.content.find(e.id); it != s->details.content.end() && !it->second.text.empty())
      body = it->second.text;
  }
  if (e.kind == kQuickFolders) body = folderTextShown(body, [&p](std::string_view t) { return p.tr(t); });
  if (!e.previewError.empty()) body = p.tr(e.previewError);
  body = qpPreviewCut(body, kQuickPreviewBytes, kQuickPreviewLines);

  ui::Style sc;
  sc.grow = 1;
  sc.min_height = 0;
  sc.align_self = ui::Align::Stretch;
  ui.Key("satellite-scroll-" + p.menu + "-" + e.id);
  ui::Interaction in = dk::Scroll(kit, ui, sc);
  ui::Element& scroller = ui.Current();

  // The keyboard moves satelliteScroll, the wheel the container: whichever
  // moved since the last frame wins, and the two agree afterwards.
  float& synced = ui.State<float>("qp-synced", 0.0f);
  if (p.lastPreviewID != e.id) {
    p.lastPreviewID = e.id;
    p.stopPreviewScroll();
    p.satelliteScroll = 0;
    scroller.scroll_y = 0;
  } else if (p.satelliteScroll != synced) {
    scroller.scroll_y = p.satelliteScroll;
  } else {
    // The wheel takes over from a keyboard glide.
    if (scroller.scroll_y != synced) p.stopPreviewScroll();
    p.satelliteScroll = scroller.scroll_y;
  }
  synced = p.satelliteScroll;

  const float width = in.bounds.w > 0 ? in.bounds.w : ui.width();
  const float viewport = in.bounds.h > 0 ? in.bounds.h : ui.height();
  bodyStyle b;
  const bool files = e.kind == kQuickFiles;
  if (files) {
    b.text = textAt(p, 13, pal.text);
    b.gap = 8;
    b.minHeight = 24;
    b.textWidth = std::max(1.0f, width - 2 * kBodySide - 32);
  } else {
    b.text = textAt(p, e.kind == kQuickCode ? 12 : 14, pal.text);
    if (e.kind == kQuickCode) b.text.family = "monospace";
    b.textWidth = std::max(1.0f, width - 2 * kBodySide);
  }
  b.text.single_line = false;

  const std::vector<std::string_view> lines = splitLines(body);
  lineHeights& cache = ui.State<lineHeights>("qp-lines", {});
  const std::string key = fmt::format("{}\n{}\n{}\n{}\n{}", e.id, b.textWidth, b.text.size, body.size(), e.previewError);
  if (cache.key != key) {
    cache.key = key;
    cache.heights.clear();
    cache.measured.assign(lines.size(), false);
    for (std::string_view l : lines) cache.heights.push_back(estimateLine(l, b));
  }
  const float top = scroller.scroll_y - kBodyTop;
  qpLineWindow w = qpVisibleLines(cache.heights, b.gap, top, viewport);
  // Measuring the lines in view may change their heights and so the
  // window: measure, then take the window again.
  bool changed = false;
  for (int i = w.first; i < w.last; ++i) {
    if (cache.measured[static_cast<size_t>(i)]) continue;
    std::string line(lines[static_cast<size_t>(i)]);
    if (line.empty()) line = " ";
    float h = ui.text().Layout(line, {}, b.text, b.textWidth)->height();
    cache.heights[static_cast<size_t>(i)] = std::max(b.minHeight, h);
    cache.measured[static_cast<size_t>(i)] = true;
    changed = true;
  }
  if (changed) w = qpVisibleLines(cache.heights, b.gap, top, viewport);
  p.satelliteScrollMax = std::max(0.0f, kBodyTop + w.total + kBodyBottom - viewport);

  ui::Style col;
  col.padding = {kBodyTop, kBodySide, kBodyBottom, kBodySide};
  col.align_self = ui::Align::Stretch;
  col.shrink = 0;
  ui.Key("preview-body");
  ui.Open(ui::Kind::Box, col);
  keyedGap(ui, "above", w.before);
  for (int i = w.first; i < w.last; ++i) {
    std::string line(lines[static_cast<size_t>(i)]);
    if (line.empty()) line = " ";
    ui::Style ls;
    ls.shrink = 0;
    ls.min_width = 0;
    ls.height = cache.heights[static_cast<size_t>(i)];
    if (i > w.first) ls.margin.top = b.gap;
    ui.Key(fmt::format("line-{}", i));
    if (files) {
      ls.axis = ui::Axis::Row;
      ls.gap = 8;
      ls.align_items = ui::Align::Center;
      ui.Open(ui::Kind::Box, ls);
      kit.Icon(ui, "file", 24, pal.mutedText);
      ui::Style grow;
      grow.grow = 1;
      grow.min_width = 0;
      ui.Text(std::move(line), b.text, grow);
      ui.Close();
    } else {
      ls.align_self = ui::Align::Stretch;
      ui.Text(std::move(line), b.text, ls);
    }
  }
  keyedGap(ui, "below", w.after);
  ui.Close();
  ui.Close();
}

// The pointer over the picture: a double click toggles the mode; in
// actual size a press starts a drag that pans, kept inside the picture.
void imagePointer(ui::Ui& ui, quickPanelState& p, const ui::Interaction& in, bool offered, float iw, float ih,
                  const std::function<void()>& toggle) {
  const ui::Rect r = in.bounds;
  const bool pressed = in.pressed;
  if (offered && ui.DoubleClicked(in)) {
    toggle();
  } else if (p.actualSize && pressed && ui.pressed_at() && !p.imageDragging) {
    p.imageDragging = true;
    p.imageDragStartX = ui.pressed_at()->first;
    p.imageDragStartY = ui.pressed_at()->second;
    p.imagePanStartX = p.imagePanX;
    p.imagePanStartY = p.imagePanY;
  } else if (p.imageDragging && pressed) {
    auto [x, y] = qpClampImagePan(p.imagePanStartX + ui.pointer_x() - p.imageDragStartX,
                                  p.imagePanStartY + ui.pointer_y() - p.imageDragStartY, iw, ih, r.w, r.h);
    if (x != p.imagePanX || y != p.imagePanY) {
      p.imagePanX = x;
      p.imagePanY = y;
      p.update();
    }
  }
  if (!pressed) p.imageDragging = false;
}

// The caption over the picture's top-left corner: the source app, the
// size, the format and the source device.
void imageCaption(ui::Ui& ui, const dk::Kit& kit, quickPanelState& p, const qpPalette& pal, const qpEntry& e,
                  const historyImage* picture, float iw, float ih, double overlay) {
  ui::Style cap;
  cap.absolute = true;
  cap.top = cap.left = 12;
  cap.axis = ui::Axis::Row;
  cap.padding = {5, 8, 5, 8};
  cap.radius = ui::Corners::All(6);
  cap.gap = 5;
  cap.align_items = ui::Align::Center;
  cap.background = pal.bg;
  cap.opacity = static_cast<float>(overlay);
  ui.Key("image-caption");
  ui.Open(ui::Kind::Box, cap);
  if (!e.sourceAppName.empty()) {
    if (e.sourceAppIcon) {
      ui::Style icon;
      icon.width = icon.height = 14;
      icon.radius = ui::Corners::All(3.5f);
      bitmapPreview{e.sourceAppIcon, nullptr}.element(ui, icon);
      ui.ElementAt(static_cast<int>(ui.elements().size()) - 1).image_contain = true;
    } else {
      kit.Icon(ui, "package", 11, pal.mutedText);
    }
    ui::TextStyle t = textAt(p, 11, pal.text, false);
    t.weight = 600;
    ui.Text(e.sourceAppName + " ·", t);
  }
  std::string desc = p.tr("%.0f × %.0f · PNG · 来自 %s");
  const std::string format = qpImageFormatLabel(e, picture ? std::string_view(picture->mediaType) : "");
  for (auto [token, value] : {std::pair<std::string_view, std::string>{"%.0f", fmt::format("{:.0f}", iw)},
                              {"%.0f", fmt::format("{:.0f}", ih)}, {"%s", e.source}}) {
    if (size_t at = desc.find(token); at != std::string::npos) desc.replace(at, token.size(), value);
  }
  if (format != "PNG") {
    if (size_t at = desc.find(" · PNG · "); at != std::string::npos) {
      desc.replace(at, std::string_view(" · PNG · ").size(), " · " + format + " · ");
    }
  }
  ui.Text(desc, textAt(p, 11, pal.mutedText, false));
  ui.Close();
}

// The zoom button at the picture's bottom-right corner; true when
// activated while shown.
bool zoomButton(ui::Ui& ui, quickPanelState& p, const qpPalette& pal, double overlay) {
  ui::Style zs;
  zs.absolute = true;
  zs.right = zs.bottom = 12;
  zs.height = 28;
  zs.padding = {0, 10, 0, 10};
  zs.radius = ui::Corners::All(6);
  zs.align_items = ui::Align::Center;
  zs.background = pal.bg;
  zs.opacity = static_cast<float>(overlay);
  const std::string label = p.tr(p.actualSize ? "完整显示" : "原始尺寸");
  ui.Key("zoom");
  ui::ButtonState b = ui::ButtonBase(ui, zs, "button", overlay <= 0);
  ui.Current().label = label;
  ui.Text(label, textAt(p, 12, pal.text, false));
  ui.Close();
  return b.activated && overlay > 0;
}

// The file's name under the picture of an image file.
void imageFileCaption(ui::Ui& ui, const dk::Kit& kit, quickPanelState& p, const qpPalette& pal, const qpEntry& e) {
  if (std::string name = qpSingleFileName(e); !name.empty()) {
    ui::Style row = fixedRow({0, 12, 0, 12}, 6);
    row.height = 30;
    row.align_self = ui::Align::Stretch;
    row.border_width = 1;
    row.border_color = pal.sep;
    ui.Key("img-file-caption");
    ui.Open(ui::Kind::Box, row);
    kit.Icon(ui, "file", 13, pal.mutedText);
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    ui.Text(name, textAt(p, 11.5f, pal.mutedText), grow);
    ui.Close();
  }
}

// The picture of an image or image-file row, fitted or at actual size.
void imagePreview(ui::Ui& ui, const dk::Kit& kit, quickPanelState& p, const qpPalette& pal, const qpEntry& e) {
  if (p.imageID != e.id) {
    p.imageID = e.id;
    p.actualSize = false;
    p.imageDragging = false;
    p.imagePanX = p.imagePanY = 0;
  }
  const auto [bitmap, picture] = p.quickImage(e);
  const bool hasImage = bitmap != nullptr;
  // A reduced copy has no actual size to show.
  const bool offered = hasImage && !(picture && picture->reduced);
  if (!offered) {
    p.actualSize = false;
    p.imageDragging = false;
  }
  const auto [iw, ih] = p.quickImageSize(e);

  ui::Style area;
  area.grow = 1;
  area.min_height = 0;
  area.align_self = ui::Align::Stretch;
  area.clip = true;
  area.background = pal.raisedBg;
  ui.Key("image-area");
  ui::Interaction in = ui.Open(ui::Kind::Box, area);
  ui.Current().label = e.title;
  ui.Current().hit = true;  // takes presses: double clicks and drags
  const ui::Rect r = in.bounds;
  const double overlay = ui.Animate("image-overlay", in.hovered ? 1.0 : 0.0, 140, kEaseOut);
  auto toggle = [&p] {
    p.actualSize = !p.actualSize;
    p.imagePanX = p.imagePanY = 0;
    p.imageDragging = false;
    p.update();
  };

  if (hasImage) {
    ui::Style img;
    img.absolute = true;
    if (p.actualSize) {
      img.left = (r.w - iw) / 2 + p.imagePanX;
      img.top = (r.h - ih) / 2 + p.imagePanY;
      img.width = iw;
      img.height = ih;
    } else {
      img.left = img.top = img.right = img.bottom = 0;
    }
    ui.Key(p.actualSize ? "image-actual" : "image-fit");
    bitmapPreview{bitmap, picture}.element(ui, img);
    ui::Element& el = ui.ElementAt(static_cast<int>(ui.elements().size()) - 1);
    el.image_contain = !p.actualSize;
    el.label = e.title;

    imagePointer(ui, p, in, offered, iw, ih, toggle);
    // The caption and the zoom button fade in while the pointer is over
    // the picture.
    imageCaption(ui, kit, p, pal, e, picture.get(), iw, ih, overlay);
    if (offered && zoomButton(ui, p, pal, overlay)) toggle();
  } else if (!e.previewError.empty()) {
    ui::TextStyle t = textAt(p, 12, pal.mutedText, false);
    t.single_line = false;
    ui::Style es;
    es.padding = ui::Edges::All(14);
    ui.Key("image-error");
    ui.Text(p.tr(e.previewError), t, es);
  } else {
    ui::Style fill;
    fill.absolute = true;
    fill.left = fill.top = fill.right = fill.bottom = 0;
    ui.Key("img-preview-skel");
    dk::ShimmerBox(kit, ui, 0, fill);
  }
  ui.Close();

  if (e.kind == kQuickFiles) imageFileCaption(ui, kit, p, pal, e);
}

// The action menu: a heading, one row per action (the keyboard's row
// marked) in a scroll container of its own, and the keys that drive it.
// The rows leave the keyboard with the panel's search field; a click runs
// its row.
void actionMenu(ui::Ui& ui, const dk::Kit& kit, quickPanelState& p, const qpPalette& pal, const qpEntry* e) {
  ui::Style hs;
  hs.padding = ui::Edges::All(12);
  hs.shrink = 0;
  ui.Key("sat-menu-header");
  ui.Text(p.tr("操作"), textAt(p, 11, pal.mutedText), hs);

  ui::Style sc;
  sc.grow = 1;
  sc.min_height = 0;
  sc.align_self = ui::Align::Stretch;
  ui.Key("satellite-scroll-" + p.menu + "-" + (e ? e->id : std::string("menu")));
  dk::Scroll(kit, ui, sc);
  ui::Style col;
  col.padding = ui::Edges::All(6);
  col.gap = 2;
  col.align_self = ui::Align::Stretch;
  col.shrink = 0;
  ui.Key("sat-menu");
  ui.Open(ui::Kind::Box, col);
  const std::vector<qpAction> rows = p.actions();
  std::optional<size_t> clicked;
  for (size_t i = 0; i < rows.size(); ++i) {
    const qpAction& a = rows[i];
    const bool focused = static_cast<int>(i) == p.cursor;
    const std::string& label = p.tr(a.label);
    ui::Style rs;
    rs.axis = ui::Axis::Row;
    rs.align_self = ui::Align::Stretch;
    rs.height = 30;
    rs.padding = {0, 10, 0, 10};
    rs.radius = ui::Corners::All(7);
    rs.gap = 8;
    rs.align_items = ui::Align::Center;
    rs.shrink = 0;
    if (focused) rs.background = pal.accent;
    if (!a.enabled) rs.opacity = 0.45f;
    ui.Key(a.id);
    const ui::ButtonState b = ui::ButtonBase(ui, rs, "button", !a.enabled);
    ui.Current().label = label;
    ui.Current().keep_focus = true;
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    ui.Text(label, textAt(p, 13, focused ? pal.white : pal.text), grow);
    if (!a.shortcut.empty()) qpKeycap(ui, a.shortcut, pal);
    ui.Close();
    if (b.activated && a.enabled) clicked = i;
  }
  ui.Close();
  ui.Close();

  ui::Style fs;
  fs.padding = {10, 12, 10, 12};
  fs.shrink = 0;
  ui.Key("sat-menu-hint");
  ui.Text(p.tr("↑↓ 选择 · ⏎ 执行 · esc 返回"), textAt(p, 11, pal.mutedText), fs);
  if (clicked) {
    p.cursor = static_cast<int>(*clicked);
    p.runAction(rows[*clicked].id);
  }
}

}  // namespace

std::string qpPreviewCut(std::string_view text, size_t maxBytes, int maxLines) {
  size_t end = std::min(text.size(), maxBytes);
  while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  int lines = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n' && ++lines == maxLines) {
      end = i;
      break;
    }
  }
  if (end >= text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "…";
}

qpLineWindow qpVisibleLines(const std::vector<float>& heights, float gap, float top, float viewport) {
  qpLineWindow w;
  const int n = static_cast<int>(heights.size());
  float y = 0;  // the top of line i
  w.first = n;
  w.last = n;
  for (int i = 0; i < n; ++i) {
    const float bottom = y + heights[static_cast<size_t>(i)];
    if (w.first == n && bottom > top) {
      w.first = i;
      w.before = y;
    }
    if (w.first != n && y >= top + viewport) {
      w.last = i;
      break;
    }
    y = bottom + gap;
  }
  float total = 0;
  for (float h : heights) total += h;
  if (n > 1) total += gap * static_cast<float>(n - 1);
  w.total = total;
  if (w.first == n) {
    // Scrolled past the end: nothing meets the viewport.
    w.before = total;
    w.after = 0;
    return w;
  }
  float end = w.before;  // the bottom of line last - 1
  for (int i = w.first; i < w.last; ++i) end += heights[static_cast<size_t>(i)] + (i > w.first ? gap : 0);
  w.after = std::max(0.0f, total - end);
  return w;
}

std::pair<float, float> qpClampImagePan(float x, float y, float naturalW, float naturalH, float areaW, float areaH) {
  const float mx = std::max(0.0f, (naturalW - areaW) / 2), my = std::max(0.0f, (naturalH - areaH) / 2);
  return {std::clamp(x, -mx, mx), std::clamp(y, -my, my)};
}

std::string qpImageFormatLabel(const qpEntry& e, std::string_view mediaType) {
  if (e.kind == kQuickFiles) {
    std::string badge = qpFileExtensionBadge(e);
    return badge.empty() ? "PNG" : badge;
  }
  if (mediaType.starts_with("image/")) mediaType.remove_prefix(6);
  if (mediaType.empty()) return "PNG";
  std::string out(mediaType);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void renderSatellite(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps) {
  dk::Kit kit = desktopkit::For(deps.dark);
  const qpPalette pal = qpPaletteFor(kit);
  kit.Apply(ui);
  // Sizes asked for during the frame measure with this window's text.
  measureScope measuring(ui, p);
  ui::Style root;
  root.width = ui.width();
  root.height = ui.height();
  root.background = pal.bg;
  root.border_width = 1;
  root.border_color = pal.sep;
  root.radius = ui::Corners::All(12);
  root.clip = true;
  ui.Key("quick-satellite");
  ui.Open(ui::Kind::Box, root);
  const bool menuOpen = !p.menu.empty();
  const qpEntry* e = p.visible ? p.previewEntry() : nullptr;
  if (!p.visible) {
    // Nothing to show.
  } else if (!menuOpen && p.inMultiSelect()) {
    renderMultiSatellite(ui, p, deps, kit);
  } else if (menuOpen) {
    actionMenu(ui, kit, p, pal, e);
  } else if (e && p.quickHasImagePreview(*e)) {
    imagePreview(ui, kit, p, pal, *e);
    // The image preview is ready once the picture or its failure is there.
    if (p.quickImage(*e).first || !e->previewError.empty()) p.telemetry.onPreviewReady(e->id);
  } else if (e) {
    p.telemetry.onPreviewReady(e->id);
    previewHeader(ui, kit, p, pal, *e);
    previewBody(ui, kit, p, pal, *e);
  }
  ui.Close();
  // What this frame shows may want another size than the host gave the
  // window (another entry, the menu, a zoom step): it hears at the end of
  // the first frame that shows it. Asked again, the host gets the size
  // measured here.
  if (p.visible && p.onUpdate && (menuOpen || p.inMultiSelect() || p.previewEntry())) {
    if (satelliteSize(p) != std::pair{p.satelliteWidth, p.satelliteHeight}) p.onUpdate();
  }
}

}  // namespace kivo::desktopui
