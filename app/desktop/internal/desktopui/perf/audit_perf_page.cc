// The performance page's frame: toolbar, banners, the time-range band, the
// empty state and the order of its sections.
#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_parts.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"

namespace kivo::desktopui {

namespace {

// The first string of each item is the code that the page state uses, and "custom" is compared by
// name elsewhere. Only the second is translated, so a change of language leaves the choice alone.
std::vector<desktopkit::SelectItem> windowItems(const frameContext& v) {
  return {{"15m", v.tr("最近 15 分钟")}, {"1h", v.tr("最近 1 小时")},  {"24h", v.tr("最近 24 小时")},
          {"7d", v.tr("最近 7 天")},     {"30d", v.tr("最近 30 天")},  {"90d", v.tr("最近 90 天")},
          {"custom", v.tr("自定义时间段")}};
}

std::vector<desktopkit::SelectItem> runtimeItems(const frameContext& v) {
  return {{"all", v.tr("全部运行类型")},
          {"core", v.tr("核心进程")},
          {"proc", v.tr("外部独立进程")},
          {"lua", v.tr("Lua 沙盒")},
          {"builtin", v.tr("内置插件")}};
}

// Serves the toolbar and the narrow range band, each under its own key. The control edits a local
// copy, and the state changes only through selectAuditPerfWindow, when another item is picked.
void windowSelect(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const char* key) {
  auditPerfState& s = v.perf;
  std::string window = auditPerfWindow(s);
  ui.Key(key);
  if (desktopkit::Select(kit, ui, {.Items = windowItems(v), .Value = &window, .Label = v.tr("时间范围"), .Compact = true})
          .Changed) {
    selectAuditPerfWindow(v, window);
  }
}

// A tinted strip with one message (tone 3 warning, 4 error).
void bannerBox(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view key, int tone, const std::string& text) {
  const auditToneSet c = auditToneColors(kit, tone);
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.padding = ui::Edges::XY(16, 8);
  row.gap = 8;
  row.align_items = ui::Align::Center;
  row.background = c.bg;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, row);
  ui.Key("txt");
  ui.Text(text, perfText(c.text, 12, 400, false, true), ui::Style{.min_width = 0, .grow = 1});
  ui.Close();
}

// The field works directly on the state's string behind `value`, which must outlive the frame. The
// range itself is applied by the button below the fields, not by typing.
void rangeField(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const char* key, const char* label,
                std::string* value, bool error) {
  ui.Key(key);
  ui.Open(ui::Kind::Box, ui::Style{.gap = 4, .min_width = 0, .grow = 1});
  ui.Key(std::string(key) + "-label");
  ui.Text(v.tr(label), perfText(kit.Color("text-secondary"), 11));
  ui.Key(std::string(key) + "-field");
  desktopkit::TextField(kit, ui,
                        {.Label = v.tr(label),
                         .Value = value,
                         .Placeholder = "YYYY-MM-DD HH:MM",
                         .Error = error ? v.tr("请输入有效的起止时间") : ""});
  ui.Close();
}

void renderAuditPerfRangeControls(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, float width,
                                  const auditPalette& p) {
  auditPerfState& s = v.perf;
  // Read before the window select runs. A choice made there in this frame therefore shows or hides
  // the date fields only in the next one.
  const bool custom = auditPerfWindow(s) == "custom";
  const bool wide = width <= 0 || width >= 820;
  // A wide page with a preset window has nothing to put in the band, so no element and no bottom
  // rule appear. An unknown width of 0 counts as wide.
  if (!custom && wide) return;
  ui::Style band;
  band.padding = ui::Edges::XY(18, 12);
  band.gap = 8;
  band.shadows.push_back(perfBottomRule(p.sep));
  ui.Key("range-band");
  ui.Open(ui::Kind::Box, band);
  if (!wide) windowSelect(v, ui, kit, "range-select");
  if (custom) {
    ui::Style fields;
    fields.gap = 8;
    if (wide) fields.axis = ui::Axis::Row;
    ui.Key("fields");
    ui.Open(ui::Kind::Box, fields);
    // Both fields share one error flag, so an invalid range marks the two together and does not
    // tell which end is at fault.
    rangeField(v, ui, kit, "from", "开始时间", &s.customFrom, s.rangeError);
    rangeField(v, ui, kit, "until", "结束时间", &s.customUntil, s.rangeError);
    ui.Close();
    ui.Key("apply-range");
    if (desktopkit::Button(kit, ui, v.tr("查看时间段"), {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall})
            .activated) {
      applyAuditPerfCustomRange(v);
    }
  }
  ui.Close();
}

void renderAuditPerfEmpty(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p) {
  const bool loading = v.perf.loading;
  ui::Style col;
  col.padding = ui::Edges::XY(24, 56);
  col.gap = 10;
  col.align_items = ui::Align::Center;
  ui.Key("empty");
  ui.Open(ui::Kind::Box, col);
  ui::Style box;
  box.axis = ui::Axis::Row;
  box.width = 48, box.height = 48;
  box.radius = ui::Corners::All(14);
  box.align_items = ui::Align::Center;
  box.justify = ui::Align::Center;
  box.background = p.insetBg;
  ui.Key("ic-box");
  ui.Open(ui::Kind::Box, box);
  ui.Key("ic");
  kit.Icon(ui, "quickPanel", 22, kit.Color("text-tertiary"));
  ui.Close();
  ui.Key("msg");
  // The same block serves the first load and a page without data; only the message differs, and
  // the hint about enabling plug-ins waits until no load is running.
  ui.Text(v.tr(loading ? "正在采样插件性能数据…" : "暂无插件性能统计数据"),
          perfText(kit.Color("text-primary"), 14, 600, false, true));
  if (!loading) {
    ui.Key("hint");
    ui.Text(v.tr("启用插件后，系统会自动采样各插件的 CPU 与内存消耗。"), perfText(kit.Color("text-secondary"), 12, 400, false, true));
  }
  ui.Close();
}

// The availability value is free-form JSON, so each member is checked for presence and type before
// it is read; get<bool> would throw on another type. {"degraded": false, "gaps": []} gives false,
// while one entry in "gaps" is enough for true.
bool collectionHasGaps(const AuditPluginPerfResult& r) {
  if (!r.availability || !r.availability->is_object()) return false;
  const nlohmann::json& a = *r.availability;
  auto degraded = a.find("degraded");
  auto gaps = a.find("gaps");
  return (degraded != a.end() && degraded->is_boolean() && degraded->get<bool>()) ||
         (gaps != a.end() && gaps->is_array() && !gaps->empty());
}

}  // namespace

perfMetaMap perfMetaMapFor(const frameContext& v, const desktopkit::Kit& kit, const AuditPluginPerfResult& r) {
  perfMetaMap m;
  for (size_t i = 0; i < r.plugins.size(); ++i) {
    // The index is the place in the result, not in any sorted view, so a series has one colour in
    // the cards, charts and table. Should an id occur twice, the later entry wins.
    m[r.plugins[i].id] = perfMetaFor(v, kit, static_cast<int>(i), r.plugins[i]);
  }
  return m;
}

void renderAuditPerfToolbar(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, bool compact) {
  auditPerfState& s = v.perf;
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 6;
  row.align_items = ui::Align::Center;
  ui.Key("audit-perf-tb");
  ui.Open(ui::Kind::Box, row);
  if (!compact) {
    std::string filter = auditPerfRuntime(s);
    ui.Key("perf-runtime");
    if (desktopkit::Select(kit, ui,
                           {.Items = runtimeItems(v), .Value = &filter, .Label = v.tr("按运行类型筛选"), .Compact = true})
            .Changed) {
      // The new filter is stored before the refresh is requested. The focus is dropped because the
      // focused series may not be in the newly filtered result.
      s.runtimeFilter = filter;
      s.focusedSeries.clear();
      refreshAuditPerf(v);
    }
    windowSelect(v, ui, kit, "perf-window");
  }
  const runtime::TimePoint now = v.now();
  // Read after the two selects, which may just have requested a refresh. While it holds, the
  // button is both disabled and shown as busy, which bars a second request from here.
  const bool busy = auditPerfShowBusy(s, now);
  ui.Key("perf-refresh");
  if (desktopkit::ToolbarIconButton(
          kit, ui, {.Icon = "retry", .Label = v.tr("刷新"), .Tooltip = v.tr("刷新性能统计"), .Disabled = busy, .Busy = busy})
          .activated) {
    refreshAuditPerf(v);
  }
  ui.Close();
}

void renderAuditPerfView(perfView& v, ui::Ui& ui, const desktopkit::Kit& kit, float width, const auditPalette& p) {
  auditPerfState& s = v.perf;
  // Shown only while nothing has been loaded; when a later refresh fails, the earlier figures stay
  // without this banner. It stands before the scroll area, so it does not move with the content.
  if (s.failed && !s.loaded) bannerBox(ui, kit, "perf-err", 4, v.tr("无法读取插件性能统计数据。请重试。"));
  ui::Style sc;
  sc.grow = 1;
  sc.min_width = 0;
  sc.min_height = 0;
  sc.background = p.workspaceBg;
  ui.Key("perf-scroll");
  // Opens the scroll element, which has no Open of its own here; the last Close of this function
  // belongs to it.
  desktopkit::Scroll(kit, ui, sc);
  ui.Current().role = "region";
  ui.Current().label = v.tr("插件性能统计");
  ui.Key("perf-pad");
  ui.Open(ui::Kind::Box, ui::Style{.min_width = 0, .grow = 1});
  if (collectionHasGaps(s.data)) bannerBox(ui, kit, "perf-gap", 3, v.tr("性能采集存在缺口，所选时间段的统计可能不完整。"));
  ui.Key("range");
  // The wrapper is opened even when the band draws nothing, so this place in the page keeps its
  // element whatever the width or window.
  ui.Open(ui::Kind::Box, ui::Style{});
  renderAuditPerfRangeControls(v, ui, kit, width, p);
  ui.Close();
  // Depends on whether a load has succeeded, not on the list alone: a loaded result without
  // plug-ins still shows the sections, whose cards cope with having no top consumer.
  if (!s.loaded && s.data.plugins.empty()) {
    renderAuditPerfEmpty(v, ui, kit, p);
  } else {
    // Built once per frame and shared by the cards, charts and table. It has to outlive the card
    // row, whose tile callbacks point into it.
    const perfMetaMap meta = perfMetaMapFor(v, kit, s.data);
    ui.Key("kpi");
    ui.Open(ui::Kind::Box, ui::Style{});
    renderAuditPerfKPIRow(v, ui, kit, meta, width, p, s.data);
    ui.Close();
    ui.Key("background");
    ui.Open(ui::Kind::Box, ui::Style{});
    renderAuditBackgroundView(v, ui, kit, s.data.total_memory_bytes, width, p);
    ui.Close();
    ui.Key("trends");
    ui.Open(ui::Kind::Box, ui::Style{});
    // The revision must belong to the very data passed with it, since the trend row keeps its
    // derived series under that number and would otherwise go on showing old lines.
    renderAuditPerfTrendRow(v, ui, kit, meta, width, p, s.data, s.dataRevision);
    ui.Close();
    ui.Key("table");
    ui.Open(ui::Kind::Box, ui::Style{});
    renderAuditPerfTable(v, ui, kit, meta, p, s.data);
    ui.Close();
  }
  ui.Close();
  ui.Close();
}

}  // namespace kivo::desktopui
