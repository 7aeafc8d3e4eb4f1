/*
 * Draws the satellite, the window beside the Quick Panel that previews one entry. renderSatellite
 * takes the entry from the panel state and stacks a header, a title and a body inside a clipped
 * box of the window's size. The body goes through qpPreviewCut first, which bounds how much text
 * the layout has to handle.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/quick_panel_frame.h"
#include "app/desktop/internal/desktopui/quick_panel_host.h"
#include "app/desktop/internal/desktopui/quick_panel_keys.h"
#include "app/desktop/internal/desktopui/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quick_panel_view.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

using namespace qpview;

// Cuts by bytes first and by lines second, and adds an ellipsis if anything was dropped. The
// ellipsis comes on top of maxBytes. With maxBytes 4, "中文" (six bytes) backs up from byte 4 to
// byte 3 and gives "中…", not half a character.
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

void renderSatellite(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps) {
  dk::Kit kit = desktopkit::For(deps.dark);
  const qpPalette pal = qpPaletteFor(kit);
  kit.Apply(ui);
  ui::Style root;
  root.width = ui.width();
  root.height = ui.height();
  root.background = pal.bg;
  root.border_width = 1;
  root.border_color = pal.sep;
  root.radius = ui::Corners::All(12);
  root.padding = ui::Edges::All(12);
  root.gap = 8;
  root.clip = true;
  ui.Key("quick-satellite");
  ui.Open(ui::Kind::Box, root);
  // A hidden panel or a missing entry leaves the box empty; the Open above is still matched by the
  // Close at the end.
  if (const qpEntry* e = p.visible ? p.previewEntry() : nullptr) {
    ui::Style head;
    head.axis = ui::Axis::Row;
    head.gap = 6;
    head.align_items = ui::Align::Center;
    head.shrink = 0;
    ui.Open(ui::Kind::Box, head);
    kit.Icon(ui, p.quickHasImagePreview(*e) ? std::string_view("image") : kindIcon(e->kind), 14, pal.mutedText);
    ui.Text(p.tr(e->kind), textAt(p, 11, pal.mutedText));
    ui.Spacer();
    ui.Text(e->age, textAt(p, 11, pal.mutedText));
    ui.Close();
    ui::TextStyle title = textAt(p, 14, pal.text);
    title.weight = 600;
    title.single_line = false;
    title.max_lines = 2;
    std::vector<char32_t> t = runes(e->title);
    std::string cutTitle;
    // The title is cut by code points, so the cut can't split a character.
    for (size_t i = 0; i < t.size() && i < 256; ++i) appendRune(cutTitle, t[i]);
    if (t.size() > 256) cutTitle += "…";
    ui.Key("preview-title");
    ui.Text(cutTitle, title);
    // The text is chosen by overriding: the entry's own, then non-empty details from the mirror,
    // then a preview error, which wins over both.
    std::string body = e->text;
    const liveState* s = p.live ? p.live->mirror() : nullptr;
    if (s) {
      if (auto it = s->details.find(e->id); it != s->details.end() && !it->second.text.empty()) body = it->second.text;
    }
    if (!e->previewError.empty()) body = p.tr(e->previewError);
    ui::TextStyle bt = textAt(p, 12.5f, pal.text);
    bt.single_line = false;
    if (e->kind == kQuickCode) bt.family = "monospace";
    ui::Style bs;
    bs.grow = 1;
    bs.min_height = 0;
    ui.Key("preview-body");
    // The satellite does not scroll yet: only what its height shows is
    // laid out (a 64 KiB line takes Pango seconds).
    ui.Text(qpPreviewCut(body, 4096, 40), bt, bs);
  }
  ui.Close();
}

}  // namespace kivo::desktopui
