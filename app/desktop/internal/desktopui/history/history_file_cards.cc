/*
 * Draws the preview cards for archive and table records as one nested run of element opens and
 * closes. Both render functions follow the same path: openCard opens the outer box and draws the
 * hero, a body is added when the record has something to list, footer adds the bottom strip, and a
 * last Close ends the outer box. The string helpers turn the record's numbers into short
 * translated phrases for the hero and the rows. These functions keep no state of their own, so a
 * card is described afresh from the arguments of each call.
 */
#include "app/desktop/internal/desktopui/history/history_file_cards.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"

namespace kivo::desktopui {
namespace {

using desktopkit::Kit;

// Upper bounds on what is drawn. Each is combined with the real size through std::min, so a
// shorter list is drawn whole and the loops never index past its end.
constexpr size_t kArchiveRows = 12, kTableRows = 5, kTableCols = 4, kSheetChips = 6;

// Returns with the outer box still open: the badge, main and hero boxes are closed here, but the
// caller must add its body and footer and then call Close once more. Without that last Close,
// whatever is drawn next would land inside the card.
void openCard(ui::Ui& ui, const Kit& kit, std::string_view key, std::string_view tint, const std::string& format,
              const std::string& title, const std::string& subtitle, const previewPalette& p) {
  ui::Style card = previewCardStyle(p.cardBg, p.border);
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, card);
  ui::Style hero = rowStyle(12);
  hero.padding = ui::Edges::XY(15, 14);
  ui.Key("hero");
  ui.Open(ui::Kind::Box, hero);
  const auto [bg, fg] = desktopkit::TagTint(kit, tint);
  ui.Key("badge");
  ui.Open(ui::Kind::Box, desktopkit::parts::FilledTile(42, 10, bg));
  historyText(ui, "fmt", format, 10, 700, fg, true, true);
  ui.Close();
  ui.Key("main");
  ui.Open(ui::Kind::Box, growColumn(4));
  desktopkit::TextOptions o;
  o.Role = desktopkit::TextSmall;
  o.Strong = true;
  o.SingleLine = true;
  ui.Key("name");
  kit.Text(ui, title, o);
  // An empty subtitle adds no element, so the title stands alone in the column.
  if (!subtitle.empty()) historyText(ui, "sub", subtitle, 11.5f, 400, kit.Color("text-secondary"), true, false);
  ui.Close();
  ui.Close();
}

void footer(ui::Ui& ui, const Kit& kit, const std::string& info, const std::string& fmt, const previewPalette& p) {
  ui::Style f = rowStyle(8);
  f.padding = ui::Edges::XY(14, 8);
  f.background = p.sectionBg;
  ui.Key("footer");
  ui.Open(ui::Kind::Box, bordered(f, p.border, true, false));
  historyText(ui, "foot-info", info, 11, 400, kit.Color("text-tertiary"), true, false);
  // The empty growing box takes up the spare width, which keeps the info text at one end and the
  // format text at the other.
  ui::Style spacer;
  spacer.grow = 1;
  ui.Key("spacer");
  ui.Open(ui::Kind::Box, spacer);
  ui.Close();
  historyText(ui, "foot-fmt", fmt, 11, 400, kit.Color("text-tertiary"), true, true);
  ui.Close();
}

// Draws exactly cols cells whatever the length of values: missing ones become empty text and
// surplus ones are ignored. With cols 4 and a row of 2 values, cells 2 and 3 are blank, so the row
// still lines up with the header. Prefix and index form the key, as in c0 to c3.
void cells(ui::Ui& ui, const Kit& kit, std::string_view prefix, const std::vector<std::string>& values, size_t cols,
           float size, int weight, ui::Color color) {
  for (size_t c = 0; c < cols; ++c) {
    ui::Style cell;
    // Equal grow on a zero basis and a zero minimum width gives columns of equal width. Sized by
    // content, a long value would widen its own column and break the alignment between rows.
    cell.grow = 1;
    cell.basis = 0;
    cell.min_width = 0;
    historyText(ui, fmt::format("{}{}", prefix, c), c < values.size() ? values[c] : std::string(), size, weight, color,
                true, false, cell);
  }
  (void)kit;
}

}  // namespace

// A total of zero drops its phrase, so an archive with 3 files, no folders and no known size is
// described by the file count alone.
std::string archivePreviewSummary(const frameContext& v, const builtinpreview::ArchivePreview& a) {
  std::vector<std::string> parts;
  if (a.total_files > 0) parts.push_back(std::to_string(a.total_files) + " " + v.tr("个文件"));
  if (a.total_dirs > 0) parts.push_back(std::to_string(a.total_dirs) + " " + v.tr("个文件夹"));
  if (a.uncompressed_bytes > 0) parts.push_back(v.tr("解压后") + " " + humanBytes(a.uncompressed_bytes));
  return joinParts(parts);
}

// The order of the tests matters: a folder with counted children reports the count even if it also
// has a size. One without falls through to the size, and an entry with neither gives an empty
// string, which renderArchivePreview takes as a sign to draw no meta text.
std::string archiveEntryMeta(const frameContext& v, const builtinpreview::ArchiveEntry& e) {
  if (e.is_dir && e.child_count > 0) return std::to_string(e.child_count) + " " + v.tr("项");
  if (e.size > 0) return humanBytes(e.size);
  return {};
}

std::string tablePreviewSubtitle(const frameContext& v, const builtinpreview::TablePreview& t) {
  std::vector<std::string> parts{t.active_sheet};
  // The sheet count appears only from two sheets up; for a single sheet the active sheet's name is
  // enough.
  if (t.sheets.size() >= 2) parts.push_back(fillD(v.tr("共 %d 个工作表"), static_cast<int64_t>(t.sheets.size())));
  // This phrase depends on the column total alone, so a table with headers but 0 rows still shows
  // its shape. With 1200 estimated rows and 8 columns it reads "~1200 行 × 8 列" before translation.
  if (t.total_cols > 0) {
    parts.push_back(std::string(t.estimated_rows ? "~" : "") + std::to_string(t.total_rows) + " " + v.tr("行") +
                    fmt::format(" × {}", t.total_cols) + " " + v.tr("列"));
  }
  return joinParts(parts);
}

void renderArchivePreview(ui::Ui& ui, const Kit& kit, const frameContext& v, const entry& e,
                          const builtinpreview::ArchivePreview& a, const previewPalette& p) {
  const std::string title = a.filename.empty() ? entryTitle(v, e) : a.filename;
  openCard(ui, kit, "archive-preview", "orange", a.format, title, archivePreviewSummary(v, a), p);
  const size_t shown = std::min(a.entries.size(), kArchiveRows);
  if (shown > 0) {
    ui::Style list;
    list.padding = ui::Edges::XY(12, 8);
    list.gap = 3;
    list.background = p.insetBg;
    ui.Key("entries");
    ui.Open(ui::Kind::Box, bordered(list, p.border, true, false));
    for (size_t i = 0; i < shown; ++i) {
      const builtinpreview::ArchiveEntry& x = a.entries[i];
      ui::Style row = rowStyle(8);
      row.padding = ui::Edges::XY(6, 4);
      ui.Key(fmt::format("ent{}", i));
      ui.Open(ui::Kind::Box, row);
      ui.Key("ic");
      kit.Icon(ui, x.is_dir ? "folder" : "file", 14);
      ui::Style grow;
      // The name takes the spare width and may shrink to nothing, while the meta text below has
      // shrink 0. In a narrow card a long name therefore gives way before the count or size does.
      grow.grow = 1;
      grow.min_width = 0;
      historyText(ui, "nm", x.name + (x.is_dir ? "/" : ""), 12, 400, kit.Color("text-primary"), true, true, grow);
      const std::string meta = archiveEntryMeta(v, x);
      if (!meta.empty()) {
        ui::Style fixed;
        fixed.shrink = 0;
        historyText(ui, "sz", meta, 11, 400, kit.Color("text-tertiary"), true, true, fixed);
      }
      ui.Close();
    }
    ui.Close();
  }
  // Cut covers both the loader's limit and the card's own. With 30 entries, 12 are shown and the
  // footer says the first 12; with 5 entries and truncated set it says the first 5; with 5 and
  // truncated unset it gives 5 as the full count.
  const bool cut = a.truncated || a.entries.size() > shown;
  footer(ui, kit,
         cut ? fillD(v.tr("仅显示第一层前 %d 项"), static_cast<int64_t>(shown))
             : fillD(v.tr("第一层共 %d 项"), static_cast<int64_t>(a.entries.size())),
         a.format, p);
  // Ends the outer box that openCard left open.
  ui.Close();
}

void renderTablePreview(ui::Ui& ui, const Kit& kit, const frameContext& v, const entry& e,
                        const builtinpreview::TablePreview& t, const previewPalette& p) {
  const std::string title = t.filename.empty() ? entryTitle(v, e) : t.filename;
  openCard(ui, kit, "table-preview", "green", t.format, title, tablePreviewSubtitle(v, t), p);
  // The headers decide the body: without them no grid is drawn, even if the record holds rows.
  const size_t cols = std::min(t.headers.size(), kTableCols);
  if (cols > 0) {
    ui::Style grid;
    ui.Key("grid");
    ui.Open(ui::Kind::Box, bordered(grid, p.border, true, false));
    ui::Style hdr;
    hdr.axis = ui::Axis::Row;
    hdr.padding = ui::Edges::XY(12, 7);
    hdr.gap = 8;
    hdr.background = p.sectionBg;
    ui.Key("hdr");
    ui.Open(ui::Kind::Box, hdr);
    cells(ui, kit, "h", t.headers, cols, 11, 600, kit.Color("text-secondary"));
    ui.Close();
    for (size_t r = 0; r < std::min(t.rows.size(), kTableRows); ++r) {
      ui::Style row;
      row.axis = ui::Axis::Row;
      row.padding = ui::Edges::XY(12, 6);
      row.gap = 8;
      ui.Key(fmt::format("r{}", r));
      ui.Open(ui::Kind::Box, bordered(row, p.border, true, false));
      cells(ui, kit, "c", t.rows[r], cols, 11.5f, 400, kit.Color("text-primary"));
      ui.Close();
    }
    ui.Close();
  } else if (!t.sheets.empty()) {
    // Fallback for a record that has sheet names but no headers, so the card still lists
    // something.
    ui::Style sheets = rowStyle(6);
    sheets.padding = ui::Edges::XY(14, 10);
    sheets.background = p.insetBg;
    ui.Key("sheets");
    ui.Open(ui::Kind::Box, bordered(sheets, p.border, true, false));
    for (size_t i = 0; i < std::min(t.sheets.size(), kSheetChips); ++i) {
      ui::Style chip;
      chip.padding = ui::Edges::XY(8, 3);
      chip.radius = ui::Corners::All(6);
      chip.background = p.cardBg;
      chip.border_width = 1;
      chip.border_color = p.border;
      chip.shrink = 0;
      ui.Key(fmt::format("sh{}", i));
      ui.Open(ui::Kind::Box, chip);
      historyText(ui, "nm", t.sheets[i], 11, 400, kit.Color("text-primary"), true, false);
      ui.Close();
    }
    ui.Close();
  }
  std::string info;
  // Repeats the condition that selected the sheet chips, so the footer text matches the body above
  // it. A record with neither headers nor sheets draws no body and takes the row text.
  if (cols == 0 && !t.sheets.empty()) {
    info = fillD(v.tr("共 %d 个工作表"), static_cast<int64_t>(t.sheets.size()));
  } else {
    info = fillD(v.tr("已预览前 %d 行"), static_cast<int64_t>(t.rows.size()));
    if (static_cast<int64_t>(cols) < t.total_cols) {
      std::string more = v.tr(" · 仅显示前 %d/%d 列");
      // The inner call fills the shown count and the outer one the total, so 4 of 9 columns reads
      // "4/9". A translation has to keep the two placeholders in that order.
      more = fillD(fillD(more, static_cast<int64_t>(cols)), t.total_cols);
      info += more;
    }
  }
  footer(ui, kit, info, t.delimiter.empty() ? t.format : t.format + " · " + t.delimiter, p);
  ui.Close();
}

}  // namespace kivo::desktopui
