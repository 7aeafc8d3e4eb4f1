#include "app/desktop/internal/desktopui/audit/audit_view.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/audit/audit_inspector.h"
#include "app/desktop/internal/desktopui/audit/audit_management.h"
#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/desktopui/audit/audit_row.h"
#include "app/desktop/internal/desktopui/audit/audit_sidebar.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/list_view.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopui {

// --- the entry point ---
//
// The workspace's drawn form: sidebar, search, toolbar (filters, refresh,
// management menu), the banner, the day-grouped list with paging and its
// empty states, the inspector (header actions, lineage links, the six
// stages with their steps, attempts and targets, received transfers, the
// JSON view) and the management dialogs. The list rows have their drawn
// form (audit_row_draw.cc), the inspector its own (audit_inspector*.h);
// only the rows in view are laid out.

namespace {

ui::TextStyle textStyle(const desktopkit::Kit& kit, float size, int weight, std::string_view color,
                        bool singleLine = true) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = kit.Color(color);
  ts.single_line = singleLine;
  return ts;
}

void emptyState(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, std::string_view key, std::string_view msg,
                std::string_view hint) {
  ui::Style col;
  col.padding = ui::Edges::XY(24, 48);
  col.gap = 10;
  col.align_items = ui::Align::Center;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, col);
  ui.Key("msg");
  ui.Text(v.tr(msg), textStyle(kit, 14, 600, "text-primary", false));
  if (!hint.empty()) {
    ui.Key("hint");
    ui.Text(v.tr(hint), textStyle(kit, 12, 400, "text-secondary", false));
  }
  ui.Close();
}

// One entry of the list's rows: a day header, a trace, or the paging row.
struct auditListEntry {
  int group = -1;  // a header's group
  const AuditTraceSummary* trace = nullptr;
};

// What the list keeps between frames: its scroll anchor, measured heights
// and the cursor the keys move; and the day groups with the rows made from
// them, so a frame of a long trail costs what its rows in view cost.
struct auditListMemory {
  ui::ListViewState list;
  ui::SelectionSet sel;
  int cursor = 0;
  auditDayGroupCache days;
  std::vector<auditListEntry> rows;
  uint64_t rowsRevision = 0;  // raised whenever `rows` is made again
};

void dayHeader(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
               const auditDayGroup& g) {
  ui::Style head;
  head.axis = ui::Axis::Row;
  head.padding = ui::Edges::XY(16, 6);
  head.align_items = ui::Align::Center;
  head.background = p.workspaceBg;  // pinned over the rows it heads
  ui.Open(ui::Kind::Box, head);
  ui::Style grow;
  grow.grow = 1;
  ui.Key("d");
  ui.Text(g.label, textStyle(kit, 11, 600, "text-secondary"), grow);
  ui.Key("n");
  ui.Text(auditFill(v, "%d 条", {std::to_string(g.items.size())}), textStyle(kit, 11, 500, "text-tertiary"));
  ui.Close();
}

void moreRow(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.trail;
  ui::Style wrap;
  wrap.padding = ui::Edges::XY(16, 12);
  wrap.align_items = ui::Align::Center;
  ui.Key("more-wrap");
  ui.Open(ui::Kind::Box, wrap);
  ui.Key("more");
  auto more = desktopkit::Button(
      kit, ui, v.tr("加载更多"),
      {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Disabled = s.loading});
  ui.Close();
  if (more.activated && !s.loading) loadAudit(v, true, s.nextCursor);
}

// The loaded traces as a virtualised list: only the rows that meet the
// viewport (and a margin) are built, so a long trail costs what a screen
// of it costs. Day headers stay pinned while their rows scroll under them.
void traceRows(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, int64_t nowMs) {
  auditTrailState& s = v.trail;
  const auditPalette palette = newAuditPalette(kit);
  auditListMemory& mem = ui.State<auditListMemory>("rows");
  if (mem.days.Refresh(v, nowMs)) {
    mem.rows.clear();
    for (size_t g = 0; g < mem.days.groups.size(); ++g) {
      mem.rows.push_back({static_cast<int>(g), nullptr});
      for (const AuditTraceSummary* t : mem.days.groups[g].items) mem.rows.push_back({-1, t});
    }
    ++mem.rowsRevision;
  }
  const std::vector<auditDayGroup>& groups = mem.days.groups;
  const std::vector<auditListEntry>& rows = mem.rows;
  const bool paged = !s.nextCursor.empty();
  const int n = static_cast<int>(rows.size()) + (paged ? 1 : 0);
  auto keyOf = [&](int i) -> std::string {
    if (i >= static_cast<int>(rows.size())) return "\x01more";
    const auditListEntry& e = rows[static_cast<size_t>(i)];
    return e.trace ? e.trace->trace_id
                   : "\x01"
                     "day-" +
                         std::to_string(e.group);
  };
  mem.list.cursor = &mem.cursor;
  mem.list.selection = &mem.sel;
  mem.list.key = keyOf;
  mem.list.header = [&](int i) { return i >= static_cast<int>(rows.size()) || !rows[static_cast<size_t>(i)].trace; };
  mem.sel.Clear();
  if (!s.selectedID.empty()) mem.sel.Add(s.selectedID);
  const uint64_t stamp = mem.sel.stamp();
  ui::ListProps lp;
  lp.count = n;
  lp.multi = false;
  lp.label = v.tr("审计追踪列表");
  // The rows' keys and estimates change only with the rows (the paging row
  // changes their count).
  lp.revision = mem.rowsRevision;
  lp.row_estimate = [&](int i) {
    return mem.list.header(i) ? (i < static_cast<int>(rows.size()) ? 28.0f : 56.0f) : 80.0f;
  };
  lp.decorate = [&] { desktopkit::scrollingIndicator(kit, ui); };
  const ui::Style ls{.min_height = 0, .grow = 1};
  // The rows draw their own hover and selection; the list's own look stays out.
  const ui::Theme saved = ui.theme();
  ui::Theme plain = saved;
  plain.selection = plain.surface_hovered = ui::Color{};
  plain.radius = 0;
  ui.SetTheme(plain);
  ui.Key("scroll");
  ui::List(ui, mem.list, lp, ls, [&](int i, bool) {
    if (i >= static_cast<int>(rows.size())) return moreRow(v, kit, ui);
    const auditListEntry& e = rows[static_cast<size_t>(i)];
    if (e.trace) {
      renderAuditTraceRow(v, kit, ui, palette, *e.trace, e.trace->trace_id == s.selectedID);
    } else {
      ui.Key("day-" + std::to_string(e.group));
      dayHeader(v, kit, ui, palette, groups[static_cast<size_t>(e.group)]);
    }
  });
  ui.SetTheme(saved);
  mem.list.key = nullptr;  // they hold this frame's rows
  mem.list.header = nullptr;
  // The list's own gestures (the arrow keys) moved the selection: the
  // trace follows. A row's click has selected its trace itself.
  if (mem.sel.stamp() != stamp && mem.sel.Count() == 1 && *mem.sel.keys().begin() != s.selectedID) {
    const std::string id = *mem.sel.keys().begin();
    selectAuditTrace(v, id);
    loadAuditDetail(v, id, false);
  }
}

void masterList(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.trail;
  if (s.traces.empty()) {
    ui::Style col;
    col.grow = 1;
    col.min_height = 0;
    ui.Key("col");
    ui.Open(ui::Kind::Box, col);
    if (s.loading) {
      emptyState(v, kit, ui, "empty", "正在加载审计记录…", "");
    } else {
      emptyState(v, kit, ui, "empty", "暂无匹配的生命周期记录", "请调整筛选条件。空列表只表示没有匹配的记录。");
    }
    ui.Close();
    return;
  }
  const int64_t now = v.nowMs();
  traceRows(v, kit, ui, now);
}

void banner(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditBanner b = auditAvailabilityBanner(v);
  ui::Style box;
  ui.Key("audit-avail");
  ui.Open(ui::Kind::Box, box);
  if (!b.key.empty()) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.padding = ui::Edges::XY(16, 8);
    row.gap = 8;
    row.align_items = ui::Align::Center;
    const bool error = b.tone == 4;
    row.background = kit.Color(error ? "status-rose-background" : "status-yellow-background");
    ui.Key(b.key);
    ui.Open(ui::Kind::Box, row);
    ui::Style grow;
    grow.grow = 1;
    ui.Key("txt");
    ui.Text(b.text, textStyle(kit, 12, 400, error ? "status-rose-text" : "status-yellow-text", false), grow);
    ui.Close();
  }
  ui.Close();
}

void sidebar(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  static const desktopkit::StatusTone kAccent = desktopkit::StatusAccent, kSuccess = desktopkit::StatusSuccess,
                                      kWarning = desktopkit::StatusWarning, kError = desktopkit::StatusError;
  auto item = [&](const char* id, std::string_view label, const desktopkit::StatusTone* tone, const char* icon = "") {
    desktopkit::SidebarNavItem it;
    it.ID = id;
    it.Label = v.tr(label);
    it.Icon = icon;
    it.Status = tone;
    it.Wrap = true;
    return it;
  };
  desktopkit::SidebarNavProps props;
  props.Label = v.tr("审计日志");
  props.Sections.push_back(
      {.ID = "sec-copy",
       .Title = v.tr("复制追踪"),
       .Items = {item("all", "全部追踪", &kAccent), item("synced", "有传输记录", &kSuccess),
                 item("blocked", "策略 / 安全拦截", &kWarning), item("failed", "发送失败", &kError),
                 item("unknown", "结果未知", &kWarning), item("received", "对端接收", &kAccent)},
       .WrapTitle = true});
  props.Sections.push_back(
      {.ID = "sec-system",
       .Title = v.tr("系统与诊断"),
       .Items = {item("system", "系统与信任", nullptr, "lock"), item("perf", "性能统计", nullptr, "quickPanel")},
       .WrapTitle = true});
  props.FooterContent = [&] { renderAuditSidebarFooter(v, kit, ui); };
  desktopkit::NavState nav;
  nav.Value = auditNavValue(v);
  ui.Key("audit-sidebar");
  desktopkit::SidebarNav(kit, ui, &nav, props);
  if (!nav.Changed()) return;
  auditTrailState& s = v.trail;
  s.nav = nav.Value;
  s.returnTraceID.clear();
  s.detailOpen = false;
  selectAuditTrace(v, "");
  if (nav.Value == "perf") {
    perfView pv = perfViewOf(v);
    refreshAuditPerf(pv);
  } else {
    refreshAudit(v);
  }
}

// The device and time filters, and the reset button once one differs
// from its default.
void filters(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.trail;
  std::vector<desktopkit::SelectItem> devices;
  for (auto& it : auditTargetFilterItems(v)) devices.push_back({it.value, it.label});
  ui.Key("device-filter");
  if (desktopkit::Select(kit, ui, {.Items = devices, .Value = &s.targetFilter, .Label = v.tr("按涉及设备筛选"), .Compact = true})
          .Changed) {
    refreshAudit(v);
  }
  std::string range = auditTimeRange(v);
  ui.Key("time-filter");
  if (desktopkit::Select(kit, ui,
                         {.Items = {{"24h", v.tr("最近 24 小时")},
                                    {"7d", v.tr("最近 7 天")},
                                    {"30d", v.tr("最近 30 天")},
                                    {"all", v.tr("全部时间")}},
                          .Value = &range,
                          .Label = v.tr("时间范围"),
                          .Compact = true})
          .Changed) {
    s.timeRange = range;
    refreshAudit(v);
  }
  if (!auditFiltersChanged(v)) return;
  ui.Key("reset");
  if (desktopkit::Button(kit, ui, v.tr("重置"), {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall})
          .activated) {
    resetAuditFilters(v);
  }
}

void refreshButton(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.trail;
  ui.Key("audit-refresh");
  auto refresh = desktopkit::Button(kit, ui, "",
                                    {.Variant = desktopkit::ButtonQuiet,
                                     .Size = desktopkit::SizeSmall,
                                     .Icon = "retry",
                                     .Label = v.tr("刷新"),
                                     .Tooltip = v.tr("刷新审计日志"),
                                     .Disabled = s.loading,
                                     .Busy = s.loading});
  if (refresh.activated && !s.loading) refreshAudit(v);
}

// How the toolbar fits its row. The controls keep their sizes and the
// heading gives way; where a longer language (or the window's caption
// buttons) would leave the heading too little, first the management menu
// shows as an icon (its label still names it and is its tooltip), then the
// subtitle goes. The widths are the ones the last frames laid out, kept
// for the texts they were measured with; a change of texts draws the full
// form once to measure it again.
struct toolbarFit {
  std::string drawnKey;  // the texts and form of the last frame's row
  bool drawnIcon = false;
  std::string key;          // the texts the widths below belong to
  float fullControls = 0;   // filters, refresh and the menu with its label
  float menuSaving = 0;     // what the menu as an icon gives back
  float fullMenu = 0, iconMenu = 0;
  float searchChrome = 0;   // the search field's width beside its text (icon, padding)
};

struct toolbarForm {
  bool iconMenu = false;
  bool noSubtitle = false;
  float searchWidth = 0;  // 0: the layout's
};

// Below this the heading's title is too short to read.
constexpr float kHeadingRoomMin = 140;

constexpr std::string_view kSearchPlaceholder = "搜索 Trace ID、历史 ID、原因码…";

std::string toolbarTextsKey(const auditView& v) {
  const auditTrailState& s = v.trail;
  return v.frame.language + '|' + s.targetFilter + '|' + auditTimeRange(v) + '|' + (auditFiltersChanged(v) ? "r" : "");
}

toolbarFit& toolbarFitOf(ui::Ui& ui) { return ui.WindowState<toolbarFit>("audit.toolbar-fit"); }

// The width the heading needs to show whole, in the toolbar's type styles:
// its title and, when asked and it has one, the subtitle 6 after it.
float headingNeed(ui::Ui& ui, const auditHeading& h, bool withSubtitle) {
  const auto natural = [&ui](const std::string& text, const desktopkit::TextOptions& o) {
    ui::TextStyle ts;
    revorir::dressType(ts, desktopkit::TextStyleName(o));
    ts.single_line = true;
    return std::ceil(ui.text().Layout(text, {}, ts, ui::kNone)->width());
  };
  float need = natural(h.title, {.Role = desktopkit::TextHeadline, .Strong = true});
  if (withSubtitle && !h.subtitle.empty()) need += 6 + natural(h.subtitle, {.Role = desktopkit::TextCaption});
  return need;
}

// What the search field's placeholder needs beyond the field's own width
// to show whole (0 when it fits, or before the field was measured).
float placeholderShortfall(const auditView& v, ui::Ui& ui, const auditLayout& layout, const toolbarFit& fit) {
  if (fit.searchChrome <= 0) return 0;
  ui::TextStyle ts;
  revorir::dressType(ts, "body-regular");
  ts.single_line = true;
  const float text = std::ceil(ui.text().Layout(v.tr(kSearchPlaceholder), {}, ts, ui::kNone)->width());
  return std::max(0.f, text + fit.searchChrome + 1 - layout.searchWidth);
}

toolbarForm toolbarFormFor(const auditView& v, ui::Ui& ui, const auditLayout& layout) {
  const toolbarFit& fit = toolbarFitOf(ui);
  if (layout.narrow || fit.key != toolbarTextsKey(v) || fit.fullControls <= 0) return {};
  // The heading gives way before it is cut: first the menu's label, then
  // the subtitle. A fixed least room cut a longer language's title ("Clipboard
  // Lif…") while the menu still showed its label.
  const auditHeading full = auditWorkspaceHeading(v, layout.compact);
  const float whole = std::max(kHeadingRoomMin, headingNeed(ui, full, true));
  // The row as the window frame lays it out: the sidebar toggle (after
  // the caption buttons that lead), the heading, the search and the
  // controls, then the caption buttons that trail behind a separator.
  const float start = v.window.hostLeadingW > 0 ? 8 + v.window.hostLeadingW + 25 + 36 : 52;
  const float end = static_cast<float>(ui.width()) - (v.window.hostTrailingW > 0 ? v.window.hostTrailingW + 25 : 16);
  float room = end - start - layout.searchWidth - fit.fullControls - 24;
  toolbarForm f;
  if (room >= whole) {
    // Room to spare goes to the search field until its placeholder shows
    // whole, and the subtitle gives way to it (the list's day headers
    // count the traces too); the menu keeps its label.
    const float shortfall = placeholderShortfall(v, ui, layout, fit);
    if (shortfall > room - whole) {
      const float bare = std::max(kHeadingRoomMin, headingNeed(ui, full, false));
      f.noSubtitle = bare < whole;
      f.searchWidth = layout.searchWidth + std::min(shortfall, room - bare);
    } else {
      f.searchWidth = layout.searchWidth + shortfall;
    }
    return f;
  }
  f.iconMenu = true;
  room += fit.menuSaving;
  f.noSubtitle = room < whole;
  return f;
}

// Export, retention and clear; each is refused while the trail is not
// available, and the two writes while one runs.
void managementMenu(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, bool iconOnly) {
  auditTrailState& s = v.trail;
  const auditManagementFlags f = auditManagementStatus(v);
  ui.Key("audit-management");
  auto menu = desktopkit::Menu(kit, ui,
                               {.Entries = {{.ID = "export",
                                             .Label = v.tr("导出审计日志…"),
                                             .Icon = "download",
                                             .Disabled = f.unavailable || f.exportBusy || !s.management.exporter},
                                            {.ID = "retention",
                                             .Label = v.tr("审计日志保留期…"),
                                             .Icon = "settings",
                                             .Disabled = f.unavailable || f.writeBusy},
                                            {.ID = "clear",
                                             .Label = v.tr("清空审计日志…"),
                                             .Icon = "delete",
                                             .Destructive = true,
                                             .Disabled = f.unavailable || f.writeBusy}},
                                .Label = v.tr("管理审计日志"),
                                .Icon = iconOnly ? "settings" : "",
                                .IconOnly = iconOnly,
                                .Variant = desktopkit::ButtonQuiet,
                                .Size = desktopkit::SizeSmall});
  toolbarFit& fit = toolbarFitOf(ui);
  if (fit.drawnKey == toolbarTextsKey(v) && !menu.Trigger.bounds.Empty()) {
    (fit.drawnIcon ? fit.iconMenu : fit.fullMenu) = menu.Trigger.bounds.w;
  }
  if (f.unavailable) return;
  if (menu.Picked == "export") openAuditExport(v, "filtered");
  if (menu.Picked == "retention") openAuditRetention(v, s.availability.retention_days);
  if (menu.Picked == "clear") openAuditClear(v);
}

void toolbar(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, bool narrow, toolbarForm form) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 6;
  row.align_items = ui::Align::Center;
  ui.Key("audit-tb");
  const ui::Interaction laid = ui.Open(ui::Kind::Box, row);
  // The last frame's widths, when they were drawn for these texts.
  toolbarFit& fit = toolbarFitOf(ui);
  const std::string key = toolbarTextsKey(v);
  if (fit.drawnKey == key && !laid.bounds.Empty() && !narrow) {
    if (!fit.drawnIcon) {
      if (fit.key != key || fit.fullControls != laid.bounds.w) ui.RequestRedraw();
      fit.fullControls = laid.bounds.w;
      fit.key = key;
    }
  } else if (fit.key != key) {
    // Texts not measured yet: the full form this frame, measured in the next.
    form = {};
    ui.RequestRedraw();
  }
  if (!narrow) filters(v, kit, ui);
  refreshButton(v, kit, ui);
  managementMenu(v, kit, ui, form.iconMenu);
  if (fit.fullMenu > 0 && fit.iconMenu > 0) fit.menuSaving = fit.fullMenu - fit.iconMenu;
  if (fit.menuSaving <= 0 && fit.fullMenu > 0) fit.menuSaving = fit.fullMenu - 28;  // an icon button's width
  fit.drawnKey = key;
  fit.drawnIcon = form.iconMenu;
  ui.Close();
}

void search(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditLayout& layout, float width) {
  auditTrailState& s = v.trail;
  const std::string& placeholder = v.tr(kSearchPlaceholder);
  if (layout.narrow && !s.narrowSearchOpen) {
    ui.Key("audit-search-open");
    auto open = desktopkit::Button(kit, ui, "",
                                   {.Variant = desktopkit::ButtonQuiet,
                                    .Size = desktopkit::SizeSmall,
                                    .Icon = "search",
                                    .Label = v.tr("搜索审计记录"),
                                    .Tooltip = v.tr("搜索审计记录")});
    if (open.activated) s.narrowSearchOpen = true;
    return;
  }
  ui::Style box;
  if (s.narrowSearchOpen) {
    box.grow = 1;
    box.min_width = 160;
  } else {
    // The field keeps its width when the toolbar runs short (a longer
    // language, the window's caption buttons): the heading gives way.
    box.width = width > 0 ? width : layout.searchWidth;
    box.shrink = 0;
  }
  ui.Key("audit-search");
  ui.Open(ui::Kind::Box, box);
  ui.Key("search");
  // Typing changes the query key; the next frame's load reads the new page.
  auto r = desktopkit::SearchField(kit, ui, v.tr("搜索审计记录"), &s.search, placeholder, "", false);
  if (r.Escaped) s.narrowSearchOpen = false;
  if (!r.Element.bounds.Empty() && !r.Input.bounds.Empty()) {
    toolbarFit& fit = toolbarFitOf(ui);
    const float chrome = r.Element.bounds.w - r.Input.bounds.w;
    if (chrome != fit.searchChrome) {
      fit.searchChrome = chrome;
      ui.RequestRedraw();
    }
  }
  ui.Close();
}

// Scope (the current trace only while one is selected) and format, then
// the save dialog.
void exportDialog(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.trail;
  auto& m = s.management;
  if (s.selectedID.empty()) m.scope = "filtered";
  std::vector<desktopkit::SelectItem> scopes{{"filtered", v.tr("当前筛选结果")}};
  if (!s.selectedID.empty()) scopes.push_back({"selected", v.tr("当前追踪")});
  ui.Key("export");
  auto ex = desktopkit::AlertDialog(
      kit, ui,
      [&] {
        ui.Key("scope");
        desktopkit::Select(kit, ui, {.Items = scopes, .Value = &m.scope, .Label = v.tr("导出范围")});
        ui.Key("format");
        desktopkit::Select(
            kit, ui, {.Items = {{"jsonl", "JSONL"}, {"csv", "CSV"}}, .Value = &m.format, .Label = v.tr("文件格式")});
      },
      {.Open = &m.exportOpen,
       .Title = v.tr("导出审计日志"),
       .ConfirmLabel = v.tr("选择保存位置…"),
       .CancelLabel = v.tr("取消")});
  if (ex.Confirmed) exportAudit(v);
}

// The two writes keep their dialog open while they run and show a failure
// inside it.
void retentionDialog(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const std::string& busy) {
  auditTrailState& s = v.trail;
  auto& m = s.management;
  ui.Key("retention");
  auto re = desktopkit::AlertDialog(kit, ui,
                                    [&] {
                                      ui.Key("days");
                                      desktopkit::Select(
                                          kit, ui,
                                          {.Items = {{"7", v.tr("7 天")}, {"30", v.tr("30 天")}, {"90", v.tr("90 天")}},
                                           .Value = &m.retention,
                                           .Label = v.tr("审计日志保留期"),
                                           .Disabled = !busy.empty()});
                                    },
                                    {.Open = &m.retentionOpen,
                                     .Title = v.tr("审计日志保留期"),
                                     .Message = v.tr("超过保留期的审计记录会被删除。"),
                                     .ConfirmLabel = v.tr("保存"),
                                     .CancelLabel = v.tr("取消"),
                                     .KeepOpen = true,
                                     .ConfirmDisabled = m.retention == std::to_string(s.availability.retention_days),
                                     .BusyLabel = m.retentionOpen ? busy : "",
                                     .Error = m.writeError.empty() ? "" : v.tr(m.writeError)});
  if (re.Confirmed) saveAuditRetention(v);
}

void clearDialog(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const std::string& busy) {
  auto& m = v.trail.management;
  ui.Key("clear");
  auto cl = desktopkit::AlertDialog(kit, ui, nullptr,
                                    {.Open = &m.clearOpen,
                                     .Title = v.tr("清空审计日志？"),
                                     .Message = v.tr("此操作将删除本机审计记录并保留一条清空回执。此操作无法撤销。"),
                                     .ConfirmLabel = v.tr("清空"),
                                     .CancelLabel = v.tr("取消"),
                                     .Destructive = true,
                                     .KeepOpen = true,
                                     .BusyLabel = m.clearOpen ? busy : "",
                                     .Error = m.writeError.empty() ? "" : v.tr(m.writeError)});
  if (cl.Confirmed) clearAudit(v);
}

void managementDialogs(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  const std::string busy = auditManagementStatus(v).writeBusy ? v.tr("正在处理…") : "";
  ui.Key("audit-dialogs");
  ui.Open(ui::Kind::Box, ui::Style{});
  exportDialog(v, kit, ui);
  retentionDialog(v, kit, ui, busy);
  clearDialog(v, kit, ui, busy);
  ui.Close();
}

// The list in its box "list" (the single pane's or the master column's).
void listPane(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  ui.Key("list");
  ui.Open(ui::Kind::Box, ui::Style{.min_height = 0, .grow = 1});
  masterList(v, kit, ui);
  ui.Close();
}

// One pane below 700: the inspector while a trace is open, else the list;
// otherwise the master column of the layout's width beside the inspector.
void split(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditLayout& layout) {
  ui::Style box;
  box.grow = 1;
  box.min_width = 0;
  box.min_height = 0;
  box.clip = true;
  ui.Key("audit-split");
  ui.Open(ui::Kind::Box, ui::Style{.min_height = 0, .grow = 1});
  if (layout.single) {
    ui.Key("single");
    ui.Open(ui::Kind::Box, box);
    if (v.trail.detailOpen) {
      renderAuditInspector(v, kit, ui, true);
    } else {
      listPane(v, kit, ui);
    }
    ui.Close();
  } else {
    box.axis = ui::Axis::Row;
    ui.Key("split");
    ui.Open(ui::Kind::Box, box);
    ui::Style master;
    master.width = layout.masterWidth;
    master.shrink = 0;
    master.min_height = 0;
    ui.Key("master");
    ui.Open(ui::Kind::Box, master);
    listPane(v, kit, ui);
    ui.Close();
    renderAuditInspector(v, kit, ui, false);
    ui.Close();
  }
  ui.Close();
}

// The column "audit-body": the performance view, or the banner over the
// split. The split follows the body's width as the last frame laid it out
// (estimated from the window's before the first layout).
void body(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const std::string& tab) {
  ui::Style col;
  col.grow = 1;
  col.min_width = 0;
  col.min_height = 0;
  col.background = kit.workspaceCanvas();
  ui.Key("audit-body");
  const float measured = ui.Open(ui::Kind::Box, col).bounds.w;
  if (tab == "perf") {
    ui.Key("audit-perf");
    ui.Open(ui::Kind::Box, ui::Style{.min_width = 0, .min_height = 0, .grow = 1});
    perfView pv = perfViewOf(v);
    renderAuditPerfView(pv, ui, kit, measured, newAuditPalette(kit));
    ui.Close();
  } else {
    banner(v, kit, ui);
    split(v, kit, ui, auditLayoutFor(ui.width(), measured));
  }
  ui.Close();
}

// The loads due this frame: the list and the selected detail (each a key
// comparison when current), or the performance pages instead.
void loadDue(const auditView& v, ui::Ui& ui, const std::string& tab) {
  auditTrailState& s = v.trail;
  if (tab != "perf") {
    loadAudit(v, false, "");
    if (!s.detailFailed) loadAuditDetail(v, s.selectedID, false);
  } else if (v.window.perfFeed) {
    perfView pv = perfViewOf(v);
    loadAuditPerf(pv, false);
    // Current figures go stale on an idle window too: a frame for the
    // next reload (or retry) keeps them coming.
    if (auto ms = auditPerfNextFrameMs(v.audit.perf, v.now())) ui.RequestFrameAfter(*ms);
  }
}

// The frame's builders for the search, the toolbar and the sidebar. They
// run later in the frame, so they share one copy of the view.
void builders(const std::shared_ptr<const auditView>& room, const desktopkit::Kit& kit, ui::Ui& ui,
              const std::string& tab, const auditLayout& layout, toolbarForm form, desktopkit::SplitViewProps& props) {
  const auditView& v = *room;
  props.Sidebar = [room, kit, &ui] { sidebar(*room, kit, ui); };
  if (tab == "perf") {
    props.Toolbar = [room, kit, &ui, narrow = layout.narrow] {
      perfView pv = perfViewOf(*room);
      renderAuditPerfToolbar(pv, ui, kit, narrow);
    };
    return;
  }
  props.Search = [room, kit, &ui, layout, width = form.searchWidth] { search(*room, kit, ui, layout, width); };
  props.SearchTakeover = layout.narrow && v.trail.narrowSearchOpen;
  props.SearchCloseLabel = v.tr("收起搜索");
  props.OnSearchClose = [&s = v.trail] { s.narrowSearchOpen = false; };
  props.Toolbar = [room, kit, &ui, narrow = layout.narrow, form] { toolbar(*room, kit, ui, narrow, form); };
}

}  // namespace

void enterAuditWorkspace(const auditView& v) {
  v.audit.dirty = true;
  loadAudit(v, true, "");
}

auditWorkspaceDescription auditWorkspace(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.trail;
  const std::string tab = auditTabValue(v);
  loadDue(v, ui, tab);
  const auditLayout layout = auditLayoutFor(ui.width(), 0);
  if (!layout.narrow) s.narrowSearchOpen = false;

  auditWorkspaceDescription out;
  const toolbarForm form = tab == "perf" ? toolbarForm{} : toolbarFormFor(v, ui, layout);
  auditHeading heading = auditWorkspaceHeading(v, layout.compact || form.noSubtitle);
  out.props.Title = heading.title;
  out.props.Subtitle = heading.subtitle;
  out.props.ToolbarLabel = v.tr("审计日志");
  out.props.ToolbarLoading = tab != "perf" && s.loading;
  auto room = std::make_shared<const auditView>(v);
  builders(room, kit, ui, tab, layout, form, out.props);
  out.content = [room, kit, &ui, tab] { body(*room, kit, ui, tab); };
  out.overlay = [room, kit, &ui] { managementDialogs(*room, kit, ui); };
  return out;
}

}  // namespace kivo::desktopui
