#include "app/desktop/internal/desktopui/audit/audit_row.h"

#include <string>

#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

namespace {

ui::TextStyle rowText(ui::Color color, float size, int weight, std::string_view features = {}) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = true;
  ts.features = std::string(features);
  return ts;
}

// The row's subtitle: where a trace came from and went, which a narrow
// list column must not cut short, so it takes further lines; three at most,
// so that a name of any length (another device's, an application's) cannot
// stretch the row without end.
ui::TextStyle subtitleLines(ui::Color color, float size, int weight) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.max_lines = 3;
  return ts;
}

}  // namespace

void renderAuditOriginTile(const desktopkit::Kit& kit, ui::Ui& ui, const AuditTraceSummary& t) {
  const auditTileSpec spec = auditOriginTileSpec(t);
  ui::Style tile;
  tile.axis = ui::Axis::Row;
  tile.width = 28;
  tile.height = 28;
  tile.radius = ui::Corners::All(8);
  tile.align_items = ui::Align::Center;
  tile.justify = ui::Align::Center;
  tile.shrink = 0;
  tile.margin.top = 1;
  tile.background = kit.Color("status-" + spec.color + "-background");
  ui.Key("tile");
  ui.Open(ui::Kind::Box, tile);
  ui.Key("icon");
  kit.Icon(ui, spec.icon, 15, kit.Color("status-" + spec.color + "-text"));
  ui.Close();
}

void renderAuditMicroBar(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, const AuditTraceSummary& t) {
  ui::Style bar;
  bar.axis = ui::Axis::Row;
  bar.gap = 3;
  bar.align_items = ui::Align::Center;
  bar.shrink = 0;
  ui.Key("micro");
  ui.Open(ui::Kind::Box, bar);
  const std::vector<std::string> states = auditMicroBarStates(t);
  for (size_t i = 0; i < states.size(); ++i) {
    ui::Style seg;
    seg.width = 12;
    seg.height = 3.5f;
    seg.radius = ui::Corners::All(999);
    seg.shrink = 0;
    seg.background = auditStageDotColor(kit, states[i], p);
    ui.Key("seg-" + std::to_string(i));
    ui.Open(ui::Kind::Box, seg);
    ui.Close();
  }
  ui.Close();
}

void renderAuditStatusPill(const desktopkit::Kit& kit, ui::Ui& ui, std::string_view label, auditTone tone) {
  const auditToneSet c = auditToneColors(kit, tone);
  ui::Style pill;
  pill.axis = ui::Axis::Row;
  pill.padding = ui::Edges::XY(7, 2);
  pill.gap = 4;
  pill.align_items = ui::Align::Center;
  pill.radius = ui::Corners::All(999);
  pill.background = c.bg;
  pill.shrink = 0;
  ui.Open(ui::Kind::Box, pill);
  ui::Style dot;
  dot.width = 5;
  dot.height = 5;
  dot.radius = ui::Corners::All(999);
  dot.background = c.dot;
  dot.shrink = 0;
  ui.Key("dot");
  ui.Open(ui::Kind::Box, dot);
  ui.Close();
  ui.Key("label");
  ui.Text(std::string(label), rowText(c.text, 10.5f, 600));
  ui.Close();
}

void renderAuditNeutralChip(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, std::string_view text) {
  ui::Style chip;
  chip.padding = ui::Edges::XY(6, 1.5f);
  chip.radius = ui::Corners::All(5);
  chip.background = p.insetBg;
  chip.border_width = 1;
  chip.border_color = p.sep;
  chip.shrink = 0;
  ui.Open(ui::Kind::Box, chip);
  ui.Key("text");
  ui.Text(std::string(text), rowText(kit.Color("text-secondary"), 10.5f, 400, "tnum"));
  ui.Close();
}

void renderImpactBadge(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, std::string_view impact,
                       std::string_view primaryReason) {
  const auditBadge badge = auditImpactBadge(v, impact, primaryReason);
  renderAuditStatusPill(kit, ui, badge.text, badge.tone);
}

namespace {

// The hairline under every row (inside it, so rows stack without gaps) and
// the selection bar on a selected row's left edge.
void rowMarks(ui::Ui& ui, const auditPalette& p, bool selected) {
  // Both are pinned to the row's left edge; a kAuto side stays free.
  auto mark = [&ui](const char* key, float top, float right, float width, float height, ui::Color c) {
    ui::Style s;
    s.absolute = true;
    s.left = 0;
    s.top = top;
    s.right = right;
    s.bottom = 0;
    s.width = width;
    s.height = height;
    s.background = c;
    ui.Key(key);
    ui.Open(ui::Kind::Box, s);
    ui.Close();
  };
  mark("hair", ui::kAuto, 0, ui::kAuto, 1, p.sep);
  if (selected) mark("sel-bar", 0, ui::kAuto, 3, ui::kAuto, p.accentBar);
}

// Title and time on the top line.
void rowTop(const desktopkit::Kit& kit, ui::Ui& ui, const AuditTraceSummary& t, const std::string& title) {
  ui.Key("top");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 8, .align_items = ui::Align::Center});
  ui.Key("title");
  ui.Text(title, rowText(kit.Color("text-primary"), 12.5f, 600), ui::Style{.min_width = 0, .grow = 1});
  ui.Key("time");
  ui.Text(formatAuditShortTime(auditTraceTimeMs(t)), rowText(kit.Color("text-tertiary"), 11, 400, "tnum"),
          ui::Style{.shrink = 0});
  ui.Close();
}

// The stage bar and, at the end, the impact badge.
void rowFoot(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
             const AuditTraceSummary& t) {
  ui::Style foot;
  foot.axis = ui::Axis::Row;
  foot.gap = 8;
  foot.align_items = ui::Align::Center;
  foot.margin.top = 2;
  ui.Key("foot");
  ui.Open(ui::Kind::Box, foot);
  renderAuditMicroBar(kit, ui, p, t);
  ui::Style spacer;
  spacer.grow = 1;
  ui.Key("sp");
  ui.Open(ui::Kind::Box, spacer);
  ui.Close();
  ui.Key("impact");
  renderImpactBadge(v, kit, ui, t.impact, t.primary_reason);
  ui.Close();
}

}  // namespace

void renderAuditTraceRow(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                         const AuditTraceSummary& t, bool selected) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.padding = ui::Edges::XY(14, 11);
  row.gap = 10;
  row.align_items = ui::Align::Start;
  if (selected) row.background = p.rowSelected;
  ui.Key("row-" + t.trace_id);
  const std::string title = auditTraceTitle(v, t);
  // A button base: the row activates by click and, focused, by Enter or Space.
  ui::ButtonState in = ui::ButtonBase(ui, row, "option", false);
  ui.Current().label = title;
  if (!selected && in.hovered) ui.Current().style.background = p.rowHoverBg;
  rowMarks(ui, p, selected);
  renderAuditOriginTile(kit, ui, t);

  ui::Style col;
  col.grow = 1;
  col.min_width = 0;
  col.gap = 4;
  ui.Key("main");
  ui.Open(ui::Kind::Box, col);
  rowTop(kit, ui, t, title);
  if (std::string sub = auditTraceSubtitle(v, t); !sub.empty()) {
    ui.Key("sub");
    ui.Text(std::move(sub), subtitleLines(kit.Color("text-secondary"), 11.5f, 400));
  }
  rowFoot(v, kit, ui, p, t);
  ui.Close();

  ui.Close();
  if (in.activated) {
    v.trail.returnTraceID.clear();
    selectAuditTrace(v, t.trace_id);
    v.trail.detailOpen = true;
    loadAuditDetail(v, t.trace_id, false);
  }
}

}  // namespace kivo::desktopui
