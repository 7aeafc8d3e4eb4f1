#include "app/desktop/internal/desktopui/audit/audit_sidebar.h"

#include <string>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/desktopui/audit/audit_inspector_parts.h"
#include "app/desktop/internal/desktopui/audit/audit_management.h"
#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

namespace {

void usageBar(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, double fill) {
  ui::Style bar = auditRow(0);
  bar.height = 4;
  bar.radius = ui::Corners::All(999);
  bar.background = p.insetBg;
  bar.clip = true;
  ui.Key("bar");
  ui.Open(ui::Kind::Box, bar);
  if (fill > 0) {
    ui::Style f;
    f.grow = static_cast<float>(fill);
    f.height = 4;
    f.radius = ui::Corners::All(999);
    f.background = kit.Color("accent-500");
    auditBox(ui, "fill", f);
  }
  if (fill < 1) {
    ui::Style rem;
    rem.grow = static_cast<float>(1 - fill);
    rem.height = 4;
    auditBox(ui, "rem", rem);
  }
  ui.Close();
}

void storageCard(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                 const auditStorage& st, const auditManagementFlags& f) {
  ui::Style card;
  card.padding = ui::Edges::XY(10, 9);
  card.gap = 6;
  card.radius = ui::Corners::All(9);
  card.background = p.cardBg;
  card.border_width = 1;
  card.border_color = p.cardBorder;
  ui.Key("storage-card");
  ui::ButtonState b = ui::ButtonBase(ui, card, "button", f.unavailable);
  ui.Current().label = v.tr("审计日志保留期");
  if (b.hovered && !f.unavailable) ui.Current().style.border_color = kit.Color("border-button-hover");
  // The card is as wide as the sidebar: a pair that does not fit one line
  // (a longer language) puts its second text on the next line, not cut.
  ui::Style pair = auditRow(6);
  pair.wrap = true;
  pair.line_gap = 2;
  ui.Key("top");
  ui.Open(ui::Kind::Box, pair);
  ui.Key("k");
  ui.Text(v.tr("本机存储"), auditText(kit.Color("text-primary"), 11, 600), ui::Style{.grow = 1, .shrink = 0});
  ui.Key("v");
  ui.Text(humanBytes(st.usedBytes) + " / " + humanBytes(st.limitBytes), auditText(kit.Color("text-tertiary"), 10.5f, 400, true));
  ui.Close();
  usageBar(kit, ui, p, st.fill);
  ui.Key("meta");
  ui.Open(ui::Kind::Box, pair);
  ui.Key("ret");
  ui.Text(auditFill(v, "保留 %d 天", {std::to_string(st.retentionDays)}), auditText(kit.Color("text-secondary"), 10.5f),
          ui::Style{.grow = 1, .shrink = 0});
  ui.Key("loc");
  ui.Text(v.tr("仅本机 SQLite"), auditText(kit.Color("text-tertiary"), 10.5f));
  ui.Close();
  ui.Close();
  if (b.activated && !f.unavailable && !f.writeBusy) openAuditRetention(v, st.retentionDays);
}

}  // namespace

void renderAuditSidebarFooter(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  const auditPalette p = newAuditPalette(kit);
  const auditStorage st = auditStorageFigures(v.trail.availability);
  const auditManagementFlags f = auditManagementStatus(v);
  ui.Key("foot");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 7});
  storageCard(v, kit, ui, p, st, f);
  // The sidebar is narrow: a longer language's label takes two lines.
  const bool off = f.unavailable || f.writeBusy;
  ui.Key("clear-btn");
  ui::ButtonState clear = ui::ButtonBase(ui, {}, "button", off);
  desktopkit::dressQuietButton(kit, ui, clear, v.tr("清空本地审计"),
                               {.Size = desktopkit::SizeSmall, .Icon = "delete", .Disabled = off, .Wrap = true});
  ui.Close();
  if (clear.activated && !off) openAuditClear(v);
  ui.Close();
}

}  // namespace kivo::desktopui
