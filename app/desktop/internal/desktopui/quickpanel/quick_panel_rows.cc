/*
 * Draws the quick panel's result area in immediate mode: the same pass that builds the elements
 * also reads their pointer state and acts on the panel model. The area shows a virtual list, an
 * image wall, a loading line or an empty view, depending on the rows, the chosen kind and whether
 * a search is pending. Scroll offset, highlight and keyboard lead are settled before the list rows
 * are built, so those rows are drawn from the updated values. Rows and tiles share one rule for
 * hovering and secondary presses, and report activation so that the caller can restore or queue
 * the entry. The helpers after the drawing code are plain functions over text and indices and keep
 * no state.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_frame.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_host.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_keys.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

namespace {

using namespace std::chrono_literals;
using namespace qpview;

// The pointer on result `index` (a list row or a grid tile): hovering
// moves the highlight there and schedules its preview (not while the
// keyboard leads or a menu is open), a secondary press selects it and
// opens its actions. True when it was activated: the caller acts.
bool pointerActivated(frame& f, const ui::ButtonState& b, int index) {
  quickPanelState& p = f.p;
  // The comparison with p.hovered lets a resting pointer schedule the preview once; without it a
  // new one would be scheduled on successive frames.
  if (b.hovered && !p.keyboard && p.menu.empty() && index != p.hovered) {
    p.hovered = index;
    p.schedulePreview();
    p.update();
  }
  // Returning false here keeps one press from both opening the actions and restoring the entry.
  if (f.ui.SecondaryPressed(b)) {
    p.selectRow(index);
    p.openActions();
    return false;
  }
  return b.activated;
}

// ButtonBase leaves the row's element open, so what follows up to the matching Close becomes its
// content. The press is acted on only after that Close, when the row is complete.
void resultRow(frame& f, int index, const qpEntry& e) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  // While the focus is on the suggestions no row is drawn as active, though the selection itself
  // stays.
  const bool active = index == p.activeIndex() && !p.suggestFocused;
  const auto queued = std::find(p.multiIDs.begin(), p.multiIDs.end(), e.id);
  // The entry's place in the queue counted from 1, with 0 for not queued. With multiIDs {"b",
  // "a"}, the row "a" gets 2.
  const int order = queued == p.multiIDs.end() ? 0 : static_cast<int>(queued - p.multiIDs.begin()) + 1;
  const bool hovered = index == p.hovered && !p.keyboard;
  ui::Color title = f.pal.text, secondary = f.pal.mutedText, rowColor = f.pal.bg;
  std::optional<ui::Color> background;
  // The first case that holds wins: active, then queued, then hovered. A queued row under the
  // pointer therefore keeps its pale accent.
  if (active) {
    title = f.pal.white;
    secondary = times(f.pal.white, 0.78f);
    background = f.pal.accent;
    rowColor = f.pal.accent;
  } else if (order > 0) {
    background = times(f.pal.accent, 0.12f);
  } else if (hovered) {
    background = f.pal.raisedBg;
    rowColor = f.pal.raisedBg;
  }
  ui::Style rs;
  rs.axis = ui::Axis::Row;
  rs.height = kQuickRowHeight;
  rs.shrink = 0;
  rs.padding = {0, 10, 0, 6};
  rs.radius = ui::Corners::All(7);
  rs.gap = 8;
  rs.align_items = ui::Align::Center;
  if (background) rs.background = *background;
  // Keyed by entry rather than by index, so the row's identity follows the entry when a new search
  // or an insertion shifts positions.
  ui.Key(e.id);
  ui::ButtonState b = ui::ButtonBase(ui, rs, "button", false);
  ui.Current().label = p.tr("历史：") + e.title;
  if (active) {
    p.anchor = b.bounds;
  }
  if (p.inMultiSelect()) {
    ui::Style os;
    os.width = os.height = 18;
    os.radius = ui::Corners::All(9);
    os.shrink = 0;
    os.align_items = ui::Align::Center;
    os.justify = ui::Align::Center;
    // A queued row gets a filled disc with its number, the others an empty ring of the same size,
    // so toggling does not shift the title.
    if (order > 0) {
      os.background = active ? f.pal.white : f.pal.accent;
    } else {
      os.border_width = 1.5f;
      os.border_color = active ? times(f.pal.white, 0.72f) : times(f.pal.mutedText, 0.55f);
    }
    ui.Key("order");
    ui.Open(ui::Kind::Box, os);
    if (order > 0) {
      ui::TextStyle t = textAt(p, 10.5f, active ? f.pal.accent : f.pal.white);
      t.weight = 700;
      ui.Text(std::to_string(order), t);
    }
    ui.Close();
  }
  // Lead slot.
  {
    ui::Style ls;
    ls.width = 24;
    ls.height = 22;
    ls.shrink = 0;
    ls.align_items = ui::Align::Center;
    ls.justify = ui::Align::Center;
    ui.Open(ui::Kind::Box, ls);
    f.kit.Icon(ui, p.quickHasImagePreview(e) ? std::string_view("image") : kindIcon(e.kind), 14, secondary);
    ui.Close();
  }
  {
    ui::TextStyle t = textAt(p, e.kind == kQuickCode ? 12 : 13, title);
    if (e.kind == kQuickCode) t.family = "monospace";
    ui::Style ts;
    ts.grow = 1;
    // A zero minimum lets a long title give up width, which leaves room for the badge, star and
    // age that refuse to shrink.
    ts.min_width = 0;
    if (e.lost) ts.opacity = 0.5f;
    ui.Rich(qpMarkedSpans(p.query, active, f.pending, e, title, secondary), t, ts);
  }
  if (e.kind == kQuickRichText || e.kind == kQuickFiles || e.kind == kQuickFolders) {
    std::string badge = p.tr(e.kind);
    if (e.kind == kQuickFiles) {
      // A file entry without a usable extension keeps the translated kind as its badge.
      if (std::string ext = qpFileExtensionBadge(e); !ext.empty()) badge = ext;
    }
    ui::Style bs;
    bs.background = f.pal.raisedBg;
    bs.radius = ui::Corners::All(4);
    bs.padding = {1, 5, 1, 5};
    bs.shrink = 0;
    ui.Text(badge, textAt(p, 10.5f, secondary), bs);
  }
  if (e.favorite) {
    // The mark keeps its own width: given a share of a long title's cut, it
    // was drawn as an ellipsis.
    ui::Style ss;
    ss.shrink = 0;
    ui.Text("★", textAt(p, 12, f.kit.Color("status-yellow-text")), ss);
  }
  // The source is compared with both the raw and the translated name, so local entries carry no
  // mark whichever form was stored.
  if (!e.source.empty() && e.source != "本机" && e.source != p.tr("本机")) f.kit.Icon(ui, "download", 12, secondary);
  {
    ui::Style as;
    as.shrink = 0;
    ui.Text(e.age, textAt(p, 11, secondary), as);
  }
  // The number is the position in the whole list, not in the view: once the list is scrolled past
  // the ninth row, no row shows a key cap.
  if (index < 9) qpKeycap(ui, p.commandLabel() + std::to_string(index + 1), f.pal);
  ui.Close();
  (void)rowColor;
  if (pointerActivated(f, b, index)) {
    const uint32_t mods = ui.press_mods();
    p.selectRow(index);
    // Ctrl leads to the queue even outside multi-select; otherwise the entry is restored, with
    // Shift passed on as the second argument.
    if (p.inMultiSelect() || (mods & ui::kCtrl)) {
      // e refers into p.rows; the temporary copy stays intact should the call alter that vector.
      p.toggleMultiSelect(qpEntry(e));
      if (f.field) ui.Focus(f.field);
    } else {
      p.restore(true, (mods & ui::kShift) != 0, false);
      p.update();
    }
  }
}

// Builds a fixed number of tile lines starting at gridTop. There is no scroll offset here: moving
// through the wall means changing gridTop.
void imageGrid(frame& f, float height) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  const int visibleRows = p.inMultiSelect() ? 2 : 3;
  ui::Style col;
  col.gap = 4;
  col.height = height;
  ui.Key("image-wall");
  ui.Open(ui::Kind::Box, col);
  for (int r = 0; r < visibleRows; ++r) {
    ui::Style line;
    line.axis = ui::Axis::Row;
    line.height = 90;
    line.gap = 4;
    line.shrink = 0;
    ui.Key(fmt::format("line-{}", r));
    ui.Open(ui::Kind::Box, line);
    for (int c = 0; c < kQuickGridColumns; ++c) {
      // gridTop counts lines, not tiles. With gridTop 2, the first tile of the second drawn line
      // (r = 1, c = 0) has index 3 * kQuickGridColumns.
      const int index = static_cast<int>(p.gridTop) * kQuickGridColumns + r * kQuickGridColumns + c;
      ui::Style cell;
      cell.grow = 1;
      cell.basis = 0;
      cell.min_width = 0;
      cell.height = 86;
      // Past the last entry an empty cell still takes its share of the line, so the tiles of a
      // partly filled line keep their width.
      if (index >= static_cast<int>(p.rows.size())) {
        ui.Open(ui::Kind::Box, cell);
        ui.Close();
        continue;
      }
      const qpEntry& e = p.rows[static_cast<size_t>(index)];
      const bool queued = std::find(p.multiIDs.begin(), p.multiIDs.end(), e.id) != p.multiIDs.end();
      cell.padding = ui::Edges::All(2);
      cell.radius = ui::Corners::All(7);
      cell.border_width = 2;
      cell.clip = true;
      // The selection's border takes precedence over the paler one of a queued tile.
      cell.border_color = index == p.selected ? f.pal.accent : queued ? times(f.pal.accent, 0.55f) : f.pal.sep;
      cell.align_items = ui::Align::Center;
      cell.justify = ui::Align::Center;
      ui.Key(e.id);
      ui::ButtonState b = ui::ButtonBase(ui, cell, "button", false);
      ui.Current().label = p.tr("图片：") + e.title;
      if (index == p.activeIndex()) p.anchor = b.bounds;
      f.kit.Icon(ui, "image", 24, f.pal.mutedText);
      ui::Style kc;
      kc.absolute = true;
      kc.right = 4;
      kc.bottom = 4;
      ui.Open(ui::Kind::Box, kc);
      // Numbered from the first visible tile, unlike the list rows, whose numbers follow the whole
      // list.
      qpKeycap(ui, p.commandLabel() + std::to_string(r * kQuickGridColumns + c + 1), f.pal);
      ui.Close();
      ui.Close();
      if (pointerActivated(f, b, index)) {
        const uint32_t mods = ui.press_mods();
        p.selectRow(index);
        if (p.inMultiSelect() || (mods & ui::kCtrl)) p.toggleMultiSelect(qpEntry(e));
        else p.restore(true, (mods & ui::kShift) != 0, false);
        p.update();
      }
    }
    ui.Close();
  }
  ui.Close();
}

void emptyView(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  // Without a live bridge or its mirror there is no read error to report, and the view falls
  // through to the ordinary titles.
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  const std::string readError = s ? s->history.readError : std::string();
  ui::Style col;
  col.min_height = 220;
  col.gap = 10;
  col.align_items = ui::Align::Center;
  col.justify = ui::Align::Center;
  ui.Key("qp-empty");
  ui.Open(ui::Kind::Box, col);
  std::string title;
  // The order matters: a failed read is named first, since a query or filter would otherwise seem
  // to be the cause of the empty list.
  if (!readError.empty()) title = p.tr(readError);
  else if (!p.query.empty()) title = p.tr("没有匹配“") + p.query + p.tr("”的内容");
  else if (filtered(p)) title = p.tr("没有符合条件的内容");
  else title = p.tr("还没有剪贴板历史");
  ui::TextStyle tt = textAt(p, 15, f.pal.text);
  tt.weight = 700;
  ui.Key("qp-empty-title");
  ui.Text(title, tt);
  ui.Current().role = "heading";
  std::string body;
  if (readError.empty() && filtered(p)) {
    if (!p.multiIDs.empty()) {
      body = p.tr("已保留已选中的 %d 项，清空筛选即可查看");
      // The count goes in after translation, because languages may place it differently. A
      // translation without the marker is shown unchanged.
      if (size_t at = body.find("%d"); at != std::string::npos) body.replace(at, 2, std::to_string(p.multiIDs.size()));
    } else {
      body = p.tr("试试其他关键词或筛选条件");
    }
  } else {
    body = p.tr("在任意设备上复制内容，都会出现在这里。");
  }
  ui.Text(body, textAt(p, 12, f.pal.mutedText));
  if (filtered(p)) {
    // Held in a local variable, so applying a relaxation inside the loop does not change the
    // sequence being walked.
    auto relax = p.liveRelaxations();
    if (!relax.empty()) {
      ui.Text(p.tr("试试放宽："), textAt(p, 12, f.pal.mutedText));
      for (size_t i = 0; i < relax.size(); ++i) {
        ui::Style rs;
        rs.axis = ui::Axis::Row;
        rs.height = 30;
        rs.radius = ui::Corners::All(7);
        rs.padding = {0, 10, 0, 10};
        rs.gap = 8;
        rs.align_items = ui::Align::Center;
        rs.align_self = ui::Align::Stretch;
        if (static_cast<int>(i) == p.relaxCursor) rs.background = f.pal.raisedBg;
        ui.Key(relax[i].dimension);
        auto b = fieldButton(ui, rs, relax[i].label, f.field);
        qpKeycap(ui, fmt::format("Ctrl+{}", i + 1), f.pal);
        ui::Style grow;
        grow.grow = 1;
        ui.Text(relax[i].label, textAt(p, 13, f.pal.text), grow);
        std::string n = p.tr("%d 条");
        if (size_t at = n.find("%d"); at != std::string::npos) n.replace(at, 2, std::to_string(relax[i].count));
        ui.Text(n, textAt(p, 12, f.pal.mutedText));
        ui.Close();
        if (b.activated) p.relax(relax[i].dimension);
      }
    }
    ui.Key("clear-filters");
    auto b = fieldButton(ui, {}, p.tr("清空筛选"), f.field);
    ui.Text(p.tr("清空筛选"), textAt(p, 12, f.pal.accent));
    ui.Close();
    if (b.activated) p.clear();
  } else if (!f.deps.summonChord.empty()) {
    ui.Text(p.tr("随时唤起  ") + f.deps.summonChord, textAt(p, 12, f.pal.mutedText));
  }
  ui.Close();
}

}  // namespace

namespace qpview {

void resultArea(frame& f, float height) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  ui::Style area;
  area.grow = 1;
  area.min_height = 0;
  area.padding = ui::Edges::All(6);
  area.clip = true;
  // Old rows stay visible but dimmed while new results load, instead of giving way to an empty
  // area.
  double fade = ui.Animate("qp-stale-a", f.loading && !p.rows.empty() ? 0.76 : 1.0, 140, kEaseOut);
  if (fade < 0.999) area.opacity = static_cast<float>(fade);
  ui.Key("history-scroll");
  // A scroll container over the whole list's height (rows × 30), of which
  // only the rows in view are built: the wheel moves its offset, the
  // keyboard's selection moves it back into view.
  auto a = dk::Scroll(f.kit, ui, area);
  // Taken while the scroller is still the current element. Its offset is read and written through
  // this index further down.
  const int scrollIndex = ui.CurrentIndex();
  p.listViewport = a.bounds;
  if (a.hovered) {
    const float x = ui.pointer_x(), y = ui.pointer_y();
    // Hovering alone does not end the keyboard's lead: rows sliding under a resting pointer would
    // otherwise steal the highlight. The first known position is only recorded; a later change
    // counts as movement.
    if (!p.pointerKnown || x != p.pointerX || y != p.pointerY) {
      if (p.pointerKnown) p.keyboard = false;
      p.pointerKnown = true;
      p.pointerX = x;
      p.pointerY = y;
    }
  }
  // Only the list scrolls; the wall and the empty view stay at the top.
  if (p.rows.empty() || p.kind == kQuickImages) ui.ElementAt(scrollIndex).scroll_y = 0;
  if (p.rows.empty()) {
    p.anchor = {};
    if (searchPending(p)) {
      // A search may be pending with neither a load running nor a query due; then the area stays
      // blank rather than claiming there are no results.
      if (f.loading || p.queryDue != runtime::TimePoint{}) {
        ui::Style ls;
        ls.axis = ui::Axis::Row;
        ls.padding = ui::Edges::All(24);
        ls.gap = 8;
        ls.align_items = ui::Align::Center;
        ls.justify = ui::Align::Center;
        ui.Key("qp-loading");
        ui.Open(ui::Kind::Box, ls);
        ui::Spinner(ui, 14, f.pal.mutedText);
        ui.Text(p.tr("正在搜索…"), textAt(p, 13, f.pal.mutedText));
        ui.Close();
      }
    } else {
      emptyView(f);
    }
  } else if (p.kind == kQuickImages) {
    imageGrid(f, height);
  } else {
    // Only the rows in view are built; the window follows the selection.
    const int n = static_cast<int>(p.rows.size());
    // The 12 is the padding of 6 above and below. At least one row's height is kept, so a very
    // small area still has a usable window.
    const float view = std::max(kQuickRowHeight, height - 12);
    const int visibleRows = std::max(1, static_cast<int>(view / kQuickRowHeight));
    ui::Element& scroller = ui.ElementAt(scrollIndex);
    // With 30-pixel rows, 50 entries and a view of 300, the furthest offset is 1200. A list
    // shorter than the view gives 0, so an offset left from a longer list is pulled back.
    const float maxOffset = std::max(0.0f, static_cast<float>(n) * kQuickRowHeight - view);
    float offset = std::clamp(scroller.scroll_y, 0.0f, maxOffset);
    if (p.revealSelection) {
      // The selection is shown whole: the least move from where the list is.
      const int top = qpListTop(static_cast<int>(std::ceil(offset / kQuickRowHeight)), p.selected, visibleRows, n);
      // A selection already wholly in view leaves the offset alone. With 30-pixel rows, a view of
      // 300 and offset 95, row 13 ends at 420, beyond 395, so the list moves to 120.
      const float selTop = static_cast<float>(p.selected) * kQuickRowHeight;
      if (selTop < offset || selTop + kQuickRowHeight > offset + view) {
        offset = std::clamp(static_cast<float>(top) * kQuickRowHeight, 0.0f, maxOffset);
      }
      // Cleared even when nothing had to move; left set, it would drag the list back to the
      // selection whenever the wheel scrolled away.
      p.revealSelection = false;
    }
    scroller.scroll_y = offset;
    const int top = std::clamp(static_cast<int>(offset / kQuickRowHeight), 0, std::max(0, n - 1));
    // The end is exclusive and includes one spare row. For 50 rows of 30 pixels at offset 95 in a
    // view of 300, top is 3 and last is 15: spacers of 90 and 1050 around 12 rows still add up to
    // 1500.
    const int last = std::min(n, static_cast<int>(std::ceil((offset + view) / kQuickRowHeight)) + 1);
    auto spacer = [&ui](const char* key, float h) {
      if (h <= 0) return;
      ui::Style s;
      s.height = h;
      s.shrink = 0;
      ui.Key(key);
      ui.Open(ui::Kind::Box, s);
      ui.Close();
    };
    spacer("rows-above", static_cast<float>(top) * kQuickRowHeight);
    for (int i = top; i < last; ++i) resultRow(f, i, p.rows[static_cast<size_t>(i)]);
    spacer("rows-below", static_cast<float>(n - last) * kQuickRowHeight);
  }
  ui.Close();
}

}  // namespace qpview

using namespace qpview;

// Cuts the title into runs of marked and unmarked text, working on code points so that a
// multi-byte character is never split. An empty title gives no spans.
std::vector<ui::Span> qpMarkedSpans(std::string_view query, bool active, bool pending, const qpEntry& e,
                                    ui::Color title, ui::Color secondary) {
  (void)secondary;
  std::vector<char32_t> text = runes(e.title);
  // Replaced one for one rather than removed, so the positions in e.highlights still point at the
  // same characters.
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::vector<char32_t> needle = runes(trimmed(query));
  for (auto& c : needle) c = lower(c);
  std::vector<char32_t> hay = text;
  for (auto& c : hay) c = lower(c);
  const ui::Color mark = times(title, active ? 0.3f : 0.22f);
  // The entry's own ranges are used only when no search is pending; until then, or when it has
  // none, the query is matched against the title here.
  const bool ranges = !pending && !e.highlights.empty();
  std::vector<ui::Span> out;
  size_t markEnd = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool marked;
    if (ranges) {
      marked = std::any_of(e.highlights.begin(), e.highlights.end(), [&](const auto& r) {
        // Ranges are half-open: {0, 2} marks the first two characters.
        return r.first <= static_cast<int64_t>(i) && static_cast<int64_t>(i) < r.second;
      });
    } else {
      if (!needle.empty() && i + needle.size() <= hay.size() &&
          std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i))) {
        // Matches may overlap and extend the mark: the query "aa" in "aaa" moves markEnd to 2,
        // then to 3, and all three characters are marked.
        markEnd = i + needle.size();
      }
      marked = i < markEnd;
    }
    // A span's background doubles as its marked state, so neighbours in the same state are joined.
    // "abcab" with the query "ab" gives "ab", "c", "ab".
    if (!out.empty() && (out.back().background.has_value() == marked)) {
      appendRune(out.back().text, text[i]);
      continue;
    }
    ui::Span s;
    s.color = title;
    if (marked) {
      s.background = mark;
      s.radius = 3;
      s.pad_x = 1.5f;
    }
    appendRune(s.text, text[i]);
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the only non-blank line of the text with its path intact, an empty string when there are
// several, and the trimmed title when there is none.
std::string qpSingleFileName(const qpEntry& e) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= e.text.size()) {
    size_t end = e.text.find('\n', start);
    if (end == std::string::npos) end = e.text.size();
    if (std::string line = trimmed(std::string_view(e.text).substr(start, end - start)); !line.empty()) {
      names.push_back(line);
    }
    // Stepping past the end of the text is what stops the loop, as its condition still admits
    // start == size.
    start = end + 1;
  }
  if (names.size() > 1) return {};
  if (names.size() == 1) return names[0];
  return trimmed(e.title);
}

// Looks only at the first non-blank line, so an entry with several files takes its badge from the
// first one. "docs/a.tar.gz" gives "GZ".
std::string qpFileExtensionBadge(const qpEntry& e) {
  std::string name;
  size_t start = 0;
  while (start <= e.text.size() && name.empty()) {
    size_t end = e.text.find('\n', start);
    if (end == std::string::npos) end = e.text.size();
    name = trimmed(std::string_view(e.text).substr(start, end - start));
    start = end + 1;
  }
  if (name.empty()) name = trimmed(e.title);
  if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  // No badge for a name without a dot, for a leading dot as in ".profile", or for a trailing one
  // as in "name.".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext = name.substr(dot + 1);
  if (ext.size() > 5) return {};
  for (char& c : ext) {
    // The cast is required: passing a negative char to isalnum or toupper is undefined, and bytes
    // of non-ASCII names can be negative.
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return ext;
}

// Moves the first visible row as little as needed to show the selection. With top 4 and 10 visible
// of 50 rows, selecting 20 gives 11, selecting 2 gives 2, and selecting 8 keeps 4.
int qpListTop(int top, int selected, int visibleRows, int rows) {
  if (selected < top) top = selected;
  if (selected >= top + visibleRows) top = selected - visibleRows + 1;
  // The inner max keeps the upper bound from going below 0 when all rows fit; std::clamp requires
  // ordered bounds.
  return std::clamp(top, 0, std::max(0, rows - visibleRows));
}

}  // namespace kivo::desktopui
