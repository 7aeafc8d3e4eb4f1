/*
 * Draws the audit workspace anew on each frame from the state in v.auditTrail, and writes clicks
 * straight back into that state while drawing. auditWorkspace comes first: it asks for the list
 * and the selected detail, works out the layout and returns callbacks, which the split view and
 * then the overlay run within the same frame. The callbacks split the work between the list, which
 * picks a trace, the inspector, which reads its detail, and the toolbar, sidebar and dialogs,
 * which change filters or start management actions. Every opened element has to be closed on each
 * path, and siblings need distinct keys.
 */
#include "app/desktop/internal/desktopui/audit_view.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/audit_management.h"
#include "app/desktop/internal/desktopui/audit_row.h"
#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

// --- the entry point ---
//
// The workspace's drawn form: sidebar, search, toolbar (filters, refresh,
// management menu), the banner, the day-grouped list with paging and its
// empty states, the inspector (header actions, lineage links, the six
// stages with their steps, attempts and targets, received transfers, the
// JSON view) and the management dialogs. The list rows have their drawn
// form (audit_row_draw.cc); the inspector's elements are still plain text
// rows in the kit's colours: its pills, chips, stage cards with rails and
// the chunk blocks are not drawn yet, and every loaded row is laid out (not
// only those in view).

namespace {

// The colour is a token name that the kit resolves, so the same call suits the light and the dark
// theme. Text is held to a single line unless the caller passes false, as the titles, banners,
// messages and the JSON text do.
ui::TextStyle textStyle(const desktopkit::Kit& kit, float size, int weight, std::string_view color,
                        bool singleLine = true) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = kit.Color(color);
  ts.single_line = singleLine;
  return ts;
}

// Both texts are passed untranslated, because they are looked up with v.tr here; an empty hint
// adds no element. The key names the whole block, so it must differ from its siblings under the
// same parent.
void emptyState(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui, std::string_view key, std::string_view msg,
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

// Draws the scrolling list inside a box the caller has already opened. Scroll leaves its element
// open, which is why the role and label can be set on ui.Current() after it and why two Close
// calls end the function: one for the column, one for the scroll.
void masterList(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.auditTrail;
  ui::Style sc;
  sc.grow = 1;
  sc.min_height = 0;
  ui.Key("scroll");
  desktopkit::Scroll(kit, ui, sc);
  ui.Current().role = "list";
  ui.Current().label = v.tr("审计追踪列表");
  ui::Style col;
  ui.Key("col");
  ui.Open(ui::Kind::Box, col);
  // Loading is looked at only when there are no traces, so a refresh or a further page keeps the
  // present rows on screen instead of replacing them with the loading text.
  if (s.traces.empty()) {
    if (s.loading) {
      emptyState(v, kit, ui, "empty", "正在加载审计记录…", "");
    } else {
      emptyState(v, kit, ui, "empty", "暂无匹配的生命周期记录", "请调整筛选条件。空列表只表示没有匹配的记录。");
    }
  } else {
    // The day groups are made against the core's clock when one is attached, so they follow the
    // same time source as the rest of the program; without it the system clock stands in.
    const int64_t now = v.live ? v.live->core->clock.NowMs() : runtime::SystemClock().NowMs();
    // Groups are rebuilt on each pass and hold pointers to summaries, not copies, so the traces
    // must not change until the loop below has drawn its rows. The request for a further page
    // therefore comes after the loop.
    auto groups = groupAuditTracesByDay(v, s.traces, now);
    const auditPalette palette = newAuditPalette(kit);
    for (size_t i = 0; i < groups.size(); ++i) {
      ui::Style head;
      head.axis = ui::Axis::Row;
      head.padding = ui::Edges::XY(16, 6);
      head.align_items = ui::Align::Center;
      ui.Key("day-" + std::to_string(i));
      ui.Open(ui::Kind::Box, head);
      ui::Style grow;
      grow.grow = 1;
      ui.Key("d");
      ui.Text(groups[i].label, textStyle(kit, 11, 600, "text-secondary"), grow);
      ui.Key("n");
      ui.Text(auditFill(v, "%d 条", {std::to_string(groups[i].items.size())}), textStyle(kit, 11, 500, "text-tertiary"));
      ui.Close();
      for (const AuditTraceSummary* t : groups[i].items) {
        renderAuditTraceRow(v, kit, ui, palette, *t, t->trace_id == s.selectedID);
      }
    }
    // An empty cursor means there is no further page and no button. The activation is tested
    // against loading a second time, so a press while a page is on its way starts no second
    // request for the same cursor.
    if (!s.nextCursor.empty()) {
      ui::Style wrap;
      wrap.padding = ui::Edges::XY(16, 12);
      wrap.align_items = ui::Align::Center;
      ui.Key("more-wrap");
      ui.Open(ui::Kind::Box, wrap);
      ui.Key("more");
      auto more = desktopkit::Button(kit, ui, v.tr("加载更多"),
                                     {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Disabled = s.loading});
      ui.Close();
      if (more.activated && !s.loading) loadAudit(v, true, s.nextCursor);
    }
  }
  ui.Close();
  ui.Close();
}

// The index is the step's place in the whole of d.steps, not within its stage. Step lines of all
// stages share one parent column, so numbering per stage would give two stages a "step-0" each. A
// duration of zero is left out of the line rather than shown as nothing taken.
void stepLine(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui, const AuditStep& st, size_t i) {
  ui.Key("step-" + std::to_string(i));
  std::string line = auditStepTypeLabel(v, st.type) + " · " + auditStageStateLabel(v, st.status);
  if (st.duration_ms > 0) line += " · " + auditDuration(st.duration_ms);
  ui.Text(line, textStyle(kit, 12, 400, "text-secondary"));
}

// Opens one pane and fills it with exactly one of four states: nothing selected, failed, loading,
// or the detail. showBack is for the single-column layout, where the list is not visible beside
// the inspector.
void inspector(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui, bool showBack) {
  auditTrailState& s = v.auditTrail;
  ui::Style pane;
  pane.grow = 1;
  pane.min_width = 0;
  pane.min_height = 0;
  pane.clip = true;
  ui.Key("detail");
  ui.Open(ui::Kind::Box, pane);
  if (s.selectedID.empty()) {
    // The order of these tests matters: no selection wins over a failure, and a failure wins over
    // a detail that is still held, so old content is not shown as if it were the answer.
    emptyState(v, kit, ui, "none", "选择左侧追踪，查看本机可核验的生命周期证据", "");
  } else if (s.detailFailed) {
    emptyState(v, kit, ui, "loading", "追踪详情不可用。", "");
  } else if (!s.detail) {
    emptyState(v, kit, ui, "loading", "正在加载追踪详情…", "");
  } else {
    const AuditTraceDetail& d = *s.detail;
    ui::Style sc;
    sc.grow = 1;
    sc.min_height = 0;
    // The trace id in the key gives each trace's scroll element its own identity, so what the UI
    // keeps under that key is not carried over from one trace to the next.
    ui.Key("detail-" + d.trace.trace_id);
    desktopkit::Scroll(kit, ui, sc);
    ui.Current().role = "region";
    ui.Current().label = v.tr("追踪详情");
    ui::Style col;
    col.padding = ui::Edges{12, 16, 24, 16};
    col.gap = 8;
    ui.Key("col");
    ui.Open(ui::Kind::Box, col);
    if (showBack) {
      ui.Key("back-row");
      auto back = desktopkit::Button(kit, ui, v.tr("← 返回追踪列表"), {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall});
      // Only the flag is cleared, and the selection stays, so the list still marks this trace when
      // it comes back. The caller has already chosen the inspector for this frame; the list
      // appears on the next.
      if (back.activated) s.detailOpen = false;
    }
    if (!s.returnTraceID.empty()) {
      ui.Key("ret-row");
      auto ret = desktopkit::Button(kit, ui, v.tr("返回原追踪"),
                                    {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "back"});
      if (ret.activated) {
        // The id is copied first because the field it comes from is cleared after the selection.
        // Clearing it also removes this button until another lineage link is followed.
        std::string to = s.returnTraceID;
        selectAuditTrace(v, to);
        s.returnTraceID.clear();
      }
    }
    ui.Key("title");
    ui.Text(auditTraceTitle(v, d.trace), textStyle(kit, 15, 600, "text-primary", false));
    ui.Key("meta");
    ui.Text(formatAuditFullTime(auditTraceTimeMs(d.trace)), textStyle(kit, 11.5f, 400, "text-tertiary"));
    {
      ui::Style actions;
      actions.axis = ui::Axis::Row;
      actions.gap = 6;
      actions.wrap = true;
      actions.align_items = ui::Align::Center;
      ui.Key("head-actions");
      ui.Open(ui::Kind::Box, actions);
      ui.Key("trace-id");
      // The button shows the first 12 characters and copies the whole id: "trc_" followed by 24
      // digits is shown as "trc_" and 8 digits. A shorter id is shown in full, since substr from
      // position 0 stops at the end of the string.
      auto copy = desktopkit::Button(kit, ui, d.trace.trace_id.substr(0, 12),
                                     {.Variant = desktopkit::ButtonQuiet,
                                      .Size = desktopkit::SizeSmall,
                                      .Icon = "copy",
                                      .Label = v.tr("复制 Trace ID")});
      if (copy.activated) v.copyPreviewText(d.trace.trace_id, v.tr("已复制 Trace ID"));
      if (!d.trace.history_id.empty()) {
        std::string chip = "#" + compactAuditID(d.trace.history_id);
        if (!s.detailHistoryAvailable) chip += v.tr(" · 已移除");
        ui.Key("hist-chip");
        ui.Text(chip, textStyle(kit, 11, 500, "text-secondary"));
      }
      const auditManagementFlags f = auditManagementStatus(v);
      // Export needs the audit log available, no export already running and an exporter installed.
      // The same condition disables the button and guards its activation. "selected" sets this
      // trace as the scope the export dialog starts with, where the toolbar's menu passes
      // "filtered".
      const bool exportable = !f.unavailable && !f.exportBusy && s.management.exporter;
      ui.Key("export");
      auto ex = desktopkit::Button(kit, ui, v.tr("导出"),
                                   {.Size = desktopkit::SizeSmall,
                                    .Icon = "download",
                                    .Label = v.tr("导出此追踪"),
                                    .Tooltip = v.tr("导出此追踪"),
                                    .Disabled = !exportable});
      if (ex.activated && exportable) openAuditExport(v, "selected");
      ui.Close();
    }
    if (!d.trace.history_id.empty()) {
      // Sending again needs both the history item and a hook to do it. The label depends on the
      // item alone, so with the item present but no hook the button keeps its usual text and is
      // merely disabled. The guard on the call matters too, as an empty hook must not be called.
      bool can = s.detailHistoryAvailable && s.hooks.startHistorySend;
      ui.Key("resend");
      auto resend = desktopkit::Button(
          kit, ui, v.tr(s.detailHistoryAvailable ? "重新发送" : "重新发送不可用"),
          {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "send", .Disabled = !can});
      if (resend.activated && can) s.hooks.startHistorySend(v, d.trace.history_id, "all");
    }
    ui.Key("mode");
    // The label names the view a press leads to, not the one on screen. The flag is flipped before
    // the branch below reads it, so the new view is drawn in the same frame, while the label
    // follows on the next. The flag belongs to the workspace, so it holds for the next trace as
    // well.
    auto mode = desktopkit::Button(kit, ui, v.tr(s.showStructured ? "时间线" : "白名单 JSON"),
                                   {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall});
    if (mode.activated) s.showStructured = !s.showStructured;
    if (s.showStructured) {
      // The text is made from the detail on each frame the view is shown, so the cost grows with
      // the number of steps. Copying uses this same string and so gives exactly what is displayed.
      const std::string text = auditStructuredJSON(d);
      ui::Style panel;
      panel.gap = 8;
      ui.Key("json-panel");
      ui.Open(ui::Kind::Box, panel);
      ui.Key("title");
      ui.Text(v.tr("仅含白名单字段 · 零剪贴板正文 / 路径 / 设备地址 / 分享 URL"),
              textStyle(kit, 11.5f, 400, "text-secondary", false));
      ui.Key("copy");
      auto copy = desktopkit::Button(kit, ui, v.tr("复制 JSON"), {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall});
      if (copy.activated) v.copyPreviewText(text, v.tr("已复制 Trace JSON"));
      ui.Key("code");
      ui::TextStyle code = textStyle(kit, 11.5f, 400, "text-secondary", false);
      // "tnum" is the OpenType feature for digits of equal width, which keeps the numbers in the
      // JSON aligned.
      code.features = "tnum";
      ui.Text(text, code);
      ui.Close();
    } else if (d.trace.kind != "system") {
      // The order here is the order on screen, and the first of each pair must equal the stage
      // string in the steps. The keys must also match kAuditStages, which the last loop uses to
      // find steps without a stage: a key only there would drop its steps from the timeline, and a
      // key only here would draw them twice.
      static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
          {"capture", "捕获"}, {"processing", "处理"}, {"commit", "落库"},
          {"sync", "同步"},    {"use", "使用"},        {"end", "终结"}};
      for (const auto& [key, label] : kLabels) {
        ui::Style r;
        r.axis = ui::Axis::Row;
        r.gap = 8;
        // Collapsing is remembered per trace and stage, so stepping back to
        // a trace shows its stages as they were left.
        const std::string collapseKey = d.trace.trace_id + ":" + std::string(key);
        // A stage with no entry counts as expanded, and find is used so that drawing adds no
        // entries. The value is copied before the press is handled, so a press on an open stage
        // still draws its steps in this frame and hides them from the next.
        auto it = s.collapsedStages.find(collapseKey);
        const bool collapsed = it != s.collapsedStages.end() && it->second;
        ui.Key("stage-" + std::string(key));
        // ButtonBase leaves its element open, so the label and state texts become its children and
        // the whole row can be pressed. It needs the Close below; the steps drawn after that are
        // siblings of the row, not part of the button.
        auto head = ui::ButtonBase(ui, r, "button", false);
        ui.Current().label = v.tr(label);
        ui::Style grow;
        grow.grow = 1;
        ui.Key("lbl");
        ui.Text(v.tr(label), textStyle(kit, 12.5f, 600, "text-primary"), grow);
        ui.Key("state");
        ui.Text(auditStageStateLabel(v, d.trace.stages.of(key)), textStyle(kit, 12, 400, "text-secondary"));
        ui.Close();
        if (head.activated) s.collapsedStages[collapseKey] = !collapsed;
        // Each expanded stage scans all steps and picks its own, which keeps them in their
        // recorded order even when stages interleave. With 2,000 steps and six open stages that is
        // 12,000 comparisons a frame; a collapsed stage skips its scan.
        for (size_t i = 0; !collapsed && i < d.steps.size(); ++i) {
          if (d.steps[i].stage == key) stepLine(v, kit, ui, d.steps[i], i);
        }
      }
    }
    // Links between traces, and from the trace to its history item.
    auto follow = [&](const std::string& target) {
      // Only the starting point of a chain is remembered: going from trace A to B and on to C
      // leaves A as the way back, not B. It has to be stored before the selection changes, because
      // it is read from selectedID.
      if (s.returnTraceID.empty()) s.returnTraceID = s.selectedID;
      selectAuditTrace(v, target);
      loadAuditDetail(v, target, false);
    };
    // Draws one link row. The text arrives translated and filled in, while the link label is
    // translated here, so the two must not be swapped. When the target is not available a short
    // note takes the button's place, so the relation stays visible but cannot be followed.
    auto lineage = [&](const std::string& key, std::string text, std::string_view link, bool available,
                       const std::string& target) {
      ui::Style row;
      row.axis = ui::Axis::Row;
      row.gap = 8;
      row.padding = ui::Edges::XY(12, 8);
      row.align_items = ui::Align::Center;
      row.background = kit.Color(kit.Dark ? "accent-500" : "accent-50");
      ui.Key(key);
      ui.Open(ui::Kind::Box, row);
      ui::Style grow;
      grow.grow = 1;
      grow.min_width = 0;
      ui.Key("txt");
      ui.Text(std::move(text), textStyle(kit, 11.5f, 400, kit.Dark ? "accent-400" : "accent-600", false), grow);
      if (available) {
        ui.Key("jump");
        if (desktopkit::Button(kit, ui, v.tr(link), {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall})
                .activated) {
          follow(target);
        }
      } else {
        ui.Key("unavail");
        ui.Text(v.tr("已不可用"), textStyle(kit, 11, 400, "text-tertiary"));
      }
      ui.Close();
    };
    // The JSON view and the timeline share this column, and from here on each part tests
    // showStructured for itself because it stands outside the branch above. A new timeline section
    // needs the same test, or it would appear beneath the JSON.
    if (!s.showStructured && !d.trace.parent_trace_id.empty()) {
      lineage("parent-banner", auditFill(v, "衍生自父追踪 #%s", {compactAuditID(d.trace.parent_trace_id)}), "回到父追踪 →",
              d.parent_trace_available, d.trace.parent_trace_id);
    }
    for (size_t i = 0; !s.showStructured && i < d.child_trace_ids.size(); ++i) {
      lineage("child-banner-" + std::to_string(i),
              auditFill(v, "此操作产生了衍生追踪 #%s", {compactAuditID(d.child_trace_ids[i])}), "查看衍生追踪 →", true,
              d.child_trace_ids[i]);
    }
    if (!s.showStructured && !d.trace.history_id.empty() && s.detailHistoryAvailable) {
      ui.Key("jump-hist");
      if (desktopkit::Button(kit, ui, auditFill(v, "跳转到历史条目 #%s →", {compactAuditID(d.trace.history_id)}),
                             {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall})
              .activated) {
        // Leaves the audit page: the entry is selected, then the history page is chosen with its
        // inspector open so that the entry's details show. The button exists only while the
        // history item is available, so there is an entry to select.
        v.selectEntry(d.trace.history_id);
        v.page = "history";
        v.inspector = true;
      }
    }
    // Each attempt with its targets, and what a received transfer took.
    for (size_t i = 0; !s.showStructured && i < d.attempts.size(); ++i) {
      const AuditAttempt& a = d.attempts[i];
      ui.Key("attempt-" + std::to_string(i));
      ui.Open(ui::Kind::Box, ui::Style{.gap = 2});
      std::string head = v.tr("同步尝试") + " " + a.attempt_id.substr(0, 12);
      if (a.in_flight) head += " · " + v.tr("进行中");
      ui.Key("lbl");
      ui.Text(head, textStyle(kit, 11.5f, 600, "text-primary"));
      // An attempt that reached no target still gets a line saying why. The reason's label is
      // preferred; if there is none, the raw disposition is shown untranslated.
      if (a.targets.empty()) {
        std::string why = auditReasonLabel(v, a.reason_code);
        ui.Key("empty");
        ui.Text(why.empty() ? a.disposition : why, textStyle(kit, 11.5f, 400, "text-secondary"));
      }
      for (const AuditTarget& t : a.targets) {
        // The backend is part of the key because one attempt may list the same device under two
        // backends, and the device id alone would then give two siblings the same key.
        ui.Key("tg-" + t.target_id + "-" + t.backend_id);
        ui.Text(auditTargetName(v, t.target_id) + " · " + auditReceiptLabel(v, t.receipt_stage, t.status),
                textStyle(kit, 12, 400, "text-secondary"));
      }
      ui.Close();
    }
    for (size_t i = 0; !s.showStructured && i < d.steps.size(); ++i) {
      auto rec = auditReceiveRecordOf(d.steps[i]);
      if (!rec) continue;
      // The line is built from the parts that are known. The chunk count is left out when not
      // recorded, and a path that carried no bytes gets no share, so a transfer made wholly over
      // P2P shows its total and the P2P share but no relay part. The same step can also appear as
      // a step line; the "receive-" prefix keeps the two keys apart.
      auditReceiveStats st = computeAuditReceiveStats(rec);
      std::string line = auditReceiveRouteLabel(v, rec);
      if (st.chunksKnown) line += " · " + auditFill(v, "共 %d 块", {std::to_string(st.totalChunks())});
      line += " · " + auditBytes(st.totalBytes());
      if (st.p2pBytes > 0) line += " · P2P " + auditReceiveByteShare(st.p2pBytes, st.totalBytes());
      if (st.relayBytes > 0) line += " · " + v.tr("中转") + " " + auditReceiveByteShare(st.relayBytes, st.totalBytes());
      ui.Key("receive-" + std::to_string(i));
      ui.Text(line, textStyle(kit, 12, 500, "text-secondary"));
    }
    // Steps outside the six stages (all of a system trace's) follow in order.
    for (size_t i = 0; !s.showStructured && i < d.steps.size(); ++i) {
      const bool staged = d.trace.kind != "system" &&
                          std::find(std::begin(kAuditStages), std::end(kAuditStages), d.steps[i].stage) != std::end(kAuditStages);
      if (!staged) stepLine(v, kit, ui, d.steps[i], i);
    }
    // These two close the column and the scroll. The pane's own Close stands after the branch,
    // because the empty states are drawn inside that pane as well.
    ui.Close();
    ui.Close();
  }
  ui.Close();
}

void banner(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditBanner b = auditAvailabilityBanner(v);
  // The outer box is opened even when there is nothing to report, so the body keeps the same
  // children whether or not a banner shows. An empty banner key stands for no banner.
  ui::Style box;
  ui.Key("audit-avail");
  ui.Open(ui::Kind::Box, box);
  if (!b.key.empty()) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.padding = ui::Edges::XY(16, 8);
    row.gap = 8;
    row.align_items = ui::Align::Center;
    // Tone 4 alone takes the rose colours; any other value, including one added later, falls back
    // to yellow.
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

void sidebar(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  // Items store a pointer to their tone, not a copy, so the tones are static and outlive the
  // lambda that hands out their addresses. The system entries pass null and carry an icon instead.
  static const desktopkit::StatusTone kAccent = desktopkit::StatusAccent, kSuccess = desktopkit::StatusSuccess,
                                      kWarning = desktopkit::StatusWarning, kError = desktopkit::StatusError;
  auto item = [&](const char* id, std::string_view label, const desktopkit::StatusTone* tone, const char* icon = "") {
    desktopkit::SidebarNavItem it;
    it.ID = id;
    it.Label = v.tr(label);
    it.Icon = icon;
    it.Status = tone;
    return it;
  };
  desktopkit::SidebarNavProps props;
  props.Label = v.tr("审计日志");
  props.Sections.push_back({.ID = "sec-copy",
                            .Title = v.tr("复制追踪"),
                            .Items = {item("all", "全部追踪", &kAccent), item("synced", "有传输记录", &kSuccess),
                                      item("blocked", "策略 / 安全拦截", &kWarning), item("failed", "发送失败", &kError),
                                      item("unknown", "结果未知", &kWarning), item("received", "对端接收", &kAccent)}});
  props.Sections.push_back({.ID = "sec-system",
                            .Title = v.tr("系统与诊断"),
                            .Items = {item("system", "系统与信任", nullptr, "lock"),
                                      item("perf", "性能统计", nullptr, "quickPanel")}});
  // The navigation state is rebuilt from the stored value on each frame, so Changed() reports only
  // a choice made in this pass.
  desktopkit::NavState nav;
  nav.Value = auditNavValue(v);
  ui.Key("audit-sidebar");
  desktopkit::SidebarNav(kit, ui, &nav, props);
  // A new section drops what belonged to the old one: the way back, the open detail and the
  // selection. The section is stored before the refresh so that the request is made for the new
  // one. The performance entry has no trace list and so starts no refresh.
  if (!nav.Changed()) return;
  auditTrailState& s = v.auditTrail;
  s.nav = nav.Value;
  s.returnTraceID.clear();
  s.detailOpen = false;
  selectAuditTrace(v, "");
  if (nav.Value != "perf") refreshAudit(v);
}

void toolbar(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui, bool narrow) {
  auditTrailState& s = v.auditTrail;
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 6;
  row.align_items = ui::Align::Center;
  ui.Key("audit-tb");
  ui.Open(ui::Kind::Box, row);
  // A narrow window leaves out the filter controls but does not reset their values, so a filter
  // chosen in a wide window still applies after it is made smaller.
  if (!narrow) {
    std::vector<desktopkit::SelectItem> devices;
    for (auto& it : auditTargetFilterItems(v)) devices.push_back({it.value, it.label});
    ui.Key("device-filter");
    if (desktopkit::Select(kit, ui, {.Items = devices, .Value = &s.targetFilter, .Label = v.tr("按涉及设备筛选")}).Changed) {
      refreshAudit(v);
    }
    // The select works on a local copy, and s.timeRange is written only when the user picks
    // something, so drawing alone never stores a range. The device filter above differs: its
    // select writes directly into the state.
    std::string range = auditTimeRange(v);
    ui.Key("time-filter");
    if (desktopkit::Select(kit, ui,
                           {.Items = {{"24h", v.tr("最近 24 小时")},
                                      {"7d", v.tr("最近 7 天")},
                                      {"30d", v.tr("最近 30 天")},
                                      {"all", v.tr("全部时间")}},
                            .Value = &range,
                            .Label = v.tr("时间范围")})
            .Changed) {
      s.timeRange = range;
      refreshAudit(v);
    }
    // Asked after both selects have run, so a filter changed in this frame brings up the reset
    // button at once.
    if (auditFiltersChanged(v)) {
      ui.Key("reset");
      if (desktopkit::Button(kit, ui, v.tr("重置"), {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall})
              .activated) {
        resetAuditFilters(v);
      }
    }
  }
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
  const auditManagementFlags f = auditManagementStatus(v);
  ui.Key("audit-management");
  // Two separate busy flags apply: a running export blocks another export, while a running write
  // blocks both retention and clearing. An export in progress therefore does not disable those
  // two, and an unavailable log disables all three.
  auto menu = desktopkit::Menu(
      kit, ui,
      {.Entries = {{.ID = "export",
                    .Label = v.tr("导出审计日志…"),
                    .Icon = "download",
                    .Disabled = f.unavailable || f.exportBusy || !s.management.exporter},
                   {.ID = "retention", .Label = v.tr("审计日志保留期…"), .Icon = "settings", .Disabled = f.unavailable || f.writeBusy},
                   {.ID = "clear",
                    .Label = v.tr("清空审计日志…"),
                    .Icon = "delete",
                    .Destructive = true,
                    .Disabled = f.unavailable || f.writeBusy}},
       .Label = v.tr("管理审计日志"),
       .Variant = desktopkit::ButtonQuiet,
       .Size = desktopkit::SizeSmall});
  // Picking an entry only opens its dialog; the work starts when that dialog is confirmed. The
  // retention dialog is given the current number of days to start from.
  if (!f.unavailable) {
    if (menu.Picked == "export") openAuditExport(v, "filtered");
    if (menu.Picked == "retention") openAuditRetention(v, s.availability.retention_days);
    if (menu.Picked == "clear") openAuditClear(v);
  }
  ui.Close();
}

void search(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditLayout& layout) {
  auditTrailState& s = v.auditTrail;
  // While closed in a narrow window, the search is just a button. Pressing it sets the flag and
  // returns, so the field appears on the next frame, when auditWorkspace also lets it take over
  // the toolbar.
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
    box.width = layout.searchWidth;
  }
  ui.Key("audit-search");
  ui.Open(ui::Kind::Box, box);
  ui.Key("search");
  // Typing changes the query key; the next frame's load reads the new page.
  auto r = desktopkit::SearchField(kit, ui, v.tr("搜索审计记录"), &s.search, v.tr("搜索 Trace ID、历史 ID、原因码…"), "",
                                   false);
  if (r.Escaped) s.narrowSearchOpen = false;
  ui.Close();
}

// Runs on each frame, whether or not a dialog is open; each dialog gets a pointer to its own open
// flag. Retention and clearing share one busy state and one error text.
void managementDialogs(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.auditTrail;
  auto& m = s.management;
  const bool writeBusy = auditManagementStatus(v).writeBusy;
  ui::Style anchor;
  ui.Key("audit-dialogs");
  ui.Open(ui::Kind::Box, anchor);

  // The scope "selected" is offered only while a trace is selected. If the selection goes away,
  // the stored scope is put back to "filtered", so the value does not name a choice missing from
  // the list or an export without a trace.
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
        desktopkit::Select(kit, ui, {.Items = {{"jsonl", "JSONL"}, {"csv", "CSV"}}, .Value = &m.format, .Label = v.tr("文件格式")});
      },
      {.Open = &m.exportOpen, .Title = v.tr("导出审计日志"), .ConfirmLabel = v.tr("选择保存位置…"), .CancelLabel = v.tr("取消")});
  if (ex.Confirmed) exportAudit(v);

  // An empty string means no write is running, so this one value serves both as the busy label and
  // as the test that locks the choice of days.
  const std::string busy = writeBusy ? v.tr("正在处理…") : "";
  ui.Key("retention");
  // KeepOpen holds the dialog after confirming, so the busy label and a write error have a place
  // to show. The days are text here and a number in the availability, hence the conversion: with
  // 30 days in force, "30" disables saving and "90" allows it.
  auto re = desktopkit::AlertDialog(
      kit, ui,
      [&] {
        ui.Key("days");
        desktopkit::Select(kit, ui,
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
  ui.Close();
}

}  // namespace

// Called on entering the workspace. The empty cursor asks for the first page, where the list's
// paging button passes the cursor of the next one.
void enterAuditWorkspace(viewState& v) {
  v.audit.dirty = true;
  loadAudit(v, true, "");
}

// Must be called on each frame, because the loads below are what notice a changed filter or search
// text. The returned callbacks hold references to v, kit and ui and have to run while all three
// are alive, in the frame that made them.
auditWorkspaceDescription auditWorkspace(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.auditTrail;
  const std::string tab = auditTabValue(v);
  if (tab != "perf") {
    loadAudit(v, false, "");
    // A failed detail is not requested here again; without this test the request would be repeated
    // on every frame for as long as the failure lasted.
    if (!s.detailFailed) loadAuditDetail(v, s.selectedID, false);
  }
  // The body has no measured width at this point, so 0 is passed. This layout serves the heading,
  // search and toolbar; the content callback works out its own once the body's width is known.
  const auditLayout layout = auditLayoutFor(ui.width(), 0);
  // Widening the window ends the narrow search. Otherwise search() would keep drawing the
  // stretched field instead of the fixed width meant for a wide layout.
  if (!layout.narrow) s.narrowSearchOpen = false;

  auditWorkspaceDescription out;
  auditHeading heading = auditWorkspaceHeading(v, layout.compact);
  out.props.Title = heading.title;
  out.props.Subtitle = heading.subtitle;
  out.props.ToolbarLabel = v.tr("审计日志");
  out.props.ToolbarLoading = tab != "perf" && s.loading;
  // The tab is captured by value, so the body drawn matches the loads started above even if the
  // sidebar changes the section during this frame; the new section shows on the next.
  out.content = [&v, &kit, &ui, tab] {
    ui::Style body;
    body.grow = 1;
    body.min_width = 0;
    body.min_height = 0;
    body.background = kit.workspaceCanvas();
    ui.Key("audit-body");
    // The split follows the body's width as the last frame laid it out
    // (estimated from the window's before the first layout).
    const float measured = ui.Open(ui::Kind::Box, body).bounds.w;
    const auditLayout layout = auditLayoutFor(ui.width(), measured);
    if (tab == "perf") {
      // The performance pages are another screen's; until they exist the
      // entry shows that there is nothing to show.
      ui.Key("audit-perf");
      ui.Open(ui::Kind::Box, ui::Style{});
      emptyState(v, kit, ui, "perf-empty", "暂无性能数据", "");
      ui.Close();
    } else {
      banner(v, kit, ui);
      ui::Style split;
      split.grow = 1;
      split.min_width = 0;
      split.min_height = 0;
      split.clip = true;
      ui.Key("audit-split");
      ui.Open(ui::Kind::Box, ui::Style{.min_height = 0, .grow = 1});
      // With room for one column, detailOpen decides between list and inspector, and a selection
      // alone does not open the detail. With two columns both are drawn and the flag is not
      // consulted.
      if (layout.single) {
        ui.Key("single");
        ui.Open(ui::Kind::Box, split);
        if (v.auditTrail.detailOpen) {
          inspector(v, kit, ui, true);
        } else {
          ui.Key("list");
          ui.Open(ui::Kind::Box, ui::Style{.min_height = 0, .grow = 1});
          masterList(v, kit, ui);
          ui.Close();
        }
        ui.Close();
      } else {
        split.axis = ui::Axis::Row;
        ui.Key("split");
        ui.Open(ui::Kind::Box, split);
        // The list keeps its set width and does not shrink, while the inspector grows and has no
        // minimum width, so a change in the window's width is taken up by the inspector.
        ui::Style master;
        master.width = layout.masterWidth;
        master.shrink = 0;
        master.min_height = 0;
        ui.Key("master");
        ui.Open(ui::Kind::Box, master);
        ui.Key("list");
        ui.Open(ui::Kind::Box, ui::Style{.min_height = 0, .grow = 1});
        masterList(v, kit, ui);
        ui.Close();
        ui.Close();
        inspector(v, kit, ui, false);
        ui.Close();
      }
      ui.Close();
    }
    ui.Close();
  };
  out.props.Sidebar = [&v, &kit, &ui] { sidebar(v, kit, ui); };
  // On the performance tab these callbacks stay unset, since there is no trace list to search or
  // filter.
  if (tab != "perf") {
    out.props.Search = [&v, &kit, &ui, layout] { search(v, kit, ui, layout); };
    out.props.SearchTakeover = layout.narrow && s.narrowSearchOpen;
    out.props.SearchCloseLabel = v.tr("收起搜索");
    out.props.OnSearchClose = [&v] { v.auditTrail.narrowSearchOpen = false; };
    out.props.Toolbar = [&v, &kit, &ui, narrow = layout.narrow] { toolbar(v, kit, ui, narrow); };
  }
  // The dialogs are set on both kinds of tab, so one left open is still drawn after a switch to
  // the performance entry. They come as a separate callback for the caller to run after the split
  // view, outside its columns.
  out.overlay = [&v, &kit, &ui] { managementDialogs(v, kit, ui); };
  return out;
}

}  // namespace kivo::desktopui
