// The inspector's frame, header and timelines: the three states before a
// detail is at hand; the header with its links, actions, meta line and
// stage ribbon; the body with the incomplete callout, the view bar and one
// of the JSON panel, the system timeline or the six stage cards.
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/audit/audit_inspector_parts.h"
#include "app/desktop/internal/desktopui/audit/audit_management.h"
#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/desktopui/audit/audit_row.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

namespace {

// --- the states without a detail ---

void renderAuditInspectorState(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                               std::string_view key, std::string_view text) {
  // The key also selects the look: none adds the icon and wider spacing. The failed and loading
  // states both come in under the key loading and differ in their text alone.
  const bool none = key == "none";
  ui::Style col;
  col.padding = none ? ui::Edges::XY(24, 56) : ui::Edges::XY(24, 48);
  col.gap = none ? 10 : 8;
  col.align_items = ui::Align::Center;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, col);
  if (none) {
    ui::Style icon = auditRow(0);
    icon.width = 46, icon.height = 46;
    icon.radius = ui::Corners::All(13);
    icon.justify = ui::Align::Center;
    icon.background = p.insetBg;
    ui.Key("icon");
    ui.Open(ui::Kind::Box, icon);
    ui.Key("shield");
    kit.Icon(ui, "shield", 22, kit.Color("text-tertiary"));
    ui.Close();
  }
  ui::TextStyle ts = auditText(kit.Color(none ? "text-tertiary" : "text-secondary"), 13, 400, false, true);
  ts.halign = ui::TextStyle::HAlign::Center;
  ui.Key("msg");
  // The text is translated here, so callers pass the untranslated string.
  ui.Text(v.tr(text), ts);
  ui.Close();
}

// --- the header ---

void renderAuditHeaderTitle(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const AuditTraceSummary& t) {
  ui::Style s = auditRow(8);
  s.grow = 1;
  s.min_width = 0;
  ui.Key("head-left");
  ui.Open(ui::Kind::Box, s);
  ui.Key("title");
  // The title can shrink below its text's width, which makes a long one give way before the impact
  // badge beside it.
  ui.Text(auditTraceTitle(v, t), auditText(kit.Color("text-primary"), 14.5f, 700),
          ui::Style{.min_width = 0, .shrink = 1});
  ui.Key("impact");
  renderImpactBadge(v, kit, ui, t.impact, t.primary_reason);
  ui.Close();
}

// Resend appears only for a trace with a history id, while export is drawn for each trace and
// disabled when it cannot run.
void renderAuditHeaderActions(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const AuditTraceSummary& t) {
  // The view is const, but its trail can be written through this reference. That is how the clicks
  // in the header and the body change the workspace state.
  auditTrailState& s = v.trail;
  ui::Style row = auditRow(6);
  row.shrink = 0;
  ui.Key("head-actions");
  ui.Open(ui::Kind::Box, row);
  if (!t.history_id.empty()) {
    // Two things must hold: the history item still exists and the window supplies a resend
    // callback. The label and icon follow the first condition alone, so a missing callback leaves
    // the normal label on a disabled button.
    const bool can = s.detailHistoryAvailable && v.window.resendHistoryItem;
    ui.Key("resend");
    auto resend = desktopkit::Button(kit, ui, v.tr(s.detailHistoryAvailable ? "重新发送" : "重新发送不可用"),
                                     {.Variant = desktopkit::ButtonQuiet,
                                      .Size = desktopkit::SizeSmall,
                                      .Icon = s.detailHistoryAvailable ? "send" : "",
                                      .Disabled = !can});
    // The condition is tested again beside the press, so an empty callback is not invoked whatever
    // the button reports.
    if (resend.activated && can) v.window.resendHistoryItem(t.history_id);
  }
  const auditManagementFlags f = auditManagementStatus(v);
  // Export needs an exporter, a management state that is not unavailable, and no export already
  // shown as busy.
  const bool exportable = !f.unavailable && !f.exportBusy && s.management.exporter;
  ui.Key("export");
  auto ex = desktopkit::Button(kit, ui, v.tr("导出"),
                               {.Size = desktopkit::SizeSmall,
                                .Icon = "download",
                                .Label = v.tr("导出此追踪"),
                                .Tooltip = v.tr("导出此追踪"),
                                .Disabled = !exportable});
  // openAuditExport ignores a press while an export runs, even one not yet
  // shown as busy.
  if (ex.activated && exportable) openAuditExport(v, "selected");
  ui.Close();
}

// The trace-id copy button: the first 12 bytes shown, the whole id copied.
void renderAuditTraceIDButton(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                              const std::string& id) {
  ui.Key("trace-id");
  ui::ButtonState b = ui::ButtonBase(ui, auditChipRow(p, 4, 20, 6, 5, p.insetBg), "button", false);
  ui.Current().label = v.tr("复制 Trace ID");
  if (b.hovered) ui.Current().style.border_color = kit.Color("border-button-hover");
  ui.Key("id");
  ui.Text(id.substr(0, 12), auditText(kit.Color("text-secondary"), 10.5f, 400, true));
  ui.Key("copy");
  kit.Icon(ui, "copy", 10, kit.Color("text-tertiary"));
  ui.Close();
  // Copying is an optional window callback; without it a press does nothing. The full id is
  // passed, since the shortened one would not identify the trace elsewhere.
  if (b.activated && v.window.copy) v.window.copy(id, v.tr("已复制 Trace ID"));
}

void renderAuditHeaderMeta(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                           const AuditTraceSummary& t) {
  // This is the same name, id, origin fallback that auditStageKV uses for the capture card. A
  // change to one needs the other changed too, or the header and the card will name different
  // sources.
  const std::string source = !t.source_app_name.empty() ? t.source_app_name
                             : !t.source_app_id.empty() ? t.source_app_id
                                                        : auditOriginLabel(v, t.origin);
  ui::Style row = auditRow(6);
  row.height = 22;
  row.min_width = 0;
  ui.Key("meta-row");
  ui.Open(ui::Kind::Box, row);
  ui.Key("meta");
  ui.Text(formatAuditFullTime(auditTraceTimeMs(t)) + " · " + v.tr("来源：") + source,
          auditText(kit.Color("text-secondary"), 11.5f, 400, true), ui::Style{.min_width = 0, .shrink = 1});
  renderAuditTraceIDButton(v, kit, ui, p, t.trace_id);
  if (!t.history_id.empty()) {
    std::string chip = "#" + compactAuditID(t.history_id);
    // The trace keeps its history id after the item is gone, so the chip stays and is marked as
    // removed.
    if (!v.trail.detailHistoryAvailable) chip += v.tr(" · 已移除");
    ui.Key("hist-chip");
    renderAuditNeutralChip(kit, ui, p, chip);
  }
  ui.Close();
}

// A pill press shows the timeline, opens the stage and outlines it briefly.
void renderAuditStageRibbon(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                            const AuditTraceSummary& t) {
  auditTrailState& s = v.trail;
  ui::Style ribbon = auditRow(4);
  ribbon.wrap = true;
  ribbon.padding.top = 2;
  ui.Key("stage-ribbon");
  ui.Open(ui::Kind::Box, ribbon);
  for (size_t i = 0; i < std::size(kAuditStages); ++i) {
    const std::string stage(kAuditStages[i]);
    const std::string& state = t.stages.of(stage);
    const std::string label = auditStageRibbonLabel(v, stage);
    // The separator is drawn before each pill but the first and numbered from 0, so sep-0 stands
    // between the first and second stage.
    if (i > 0)
      auditBox(ui, "sep-" + std::to_string(i - 1),
               ui::Style{.width = 8, .height = 1, .shrink = 0, .background = p.sep});
    ui::Style pill = auditChipRow(p, 5, 24, 8, 6, p.pillBg);
    if (isAuditStageSkipped(state)) pill.opacity = 0.56f;
    ui.Key("p-" + stage);
    ui::ButtonState b = ui::ButtonBase(ui, pill, "button", false);
    ui.Current().label = label;
    if (b.hovered)
      ui.Current().style.background = p.cardHoverBg, ui.Current().style.border_color = kit.Color("border-button-hover");
    auditBox(ui, "dot",
             ui::Style{.width = 6,
                       .height = 6,
                       .shrink = 0,
                       .background = auditStageDotColor(kit, state, p),
                       .radius = ui::Corners::All(999)});
    ui.Key("lbl");
    ui.Text(label, auditText(kit.Color("text-primary"), 11, 500));
    ui.Close();
    if (b.activated) {
      // The stage cards are not drawn in the JSON view, so the view has to switch for the opened
      // stage to be seen.
      s.showStructured = false;
      // An explicit false is stored rather than the entry erased, because a missing entry falls
      // back to collapsed for a skipped stage. The key has to be built just as auditStageCardFor
      // builds it.
      s.collapsedStages[t.trace_id + ":" + stage] = false;
      s.highlightStage = stage;
      // The outline lasts until this deadline, which auditStageCardFor compares with the same
      // clock. The header is drawn before the body, so the press already shows in this frame's
      // cards.
      s.highlightUntil = v.now() + std::chrono::milliseconds(900);
    }
  }
  ui.Close();
}

// Draws the part above the scroll area: the way back to the list, the way back along a chain of
// jumps, the title with its actions, the meta line and the ribbon. Each of the two links has a row
// of its own, present only when it applies.
void renderAuditInspectorHeader(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                                const AuditTraceDetail& d, bool showBack, const auditInspectorLayout& l) {
  auditTrailState& s = v.trail;
  ui::Style head;
  head.padding = ui::Edges{12, l.sidePadding, 10, l.sidePadding};
  head.gap = 7;
  head.background = p.workspaceBg;
  head.shadows.push_back(auditHairline(p.sep));
  head.shrink = 0;
  ui.Key("insp-head");
  ui.Open(ui::Kind::Box, head);
  if (showBack) {
    ui.Key("back-row");
    ui.Open(ui::Kind::Box, auditRow(0));
    // The press only clears the flag; the rest of the header is still drawn in this frame, so
    // opens and closes stay paired.
    if (renderAuditLinkButton(kit, ui, "back", v.tr("← 返回追踪列表"))) s.detailOpen = false;
    ui.Close();
  }
  if (!s.returnTraceID.empty()) {
    ui.Key("ret-row");
    ui.Open(ui::Kind::Box, auditRow(0));
    ui.Key("ret");
    auto ret = desktopkit::Button(kit, ui, v.tr("返回原追踪"),
                                  {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "back"});
    ui.Close();
    if (ret.activated) {
      // The id is copied first, because selectAuditTrace gets the view that also leads to
      // returnTraceID and should not be handed a reference into the state it may change.
      const std::string to = s.returnTraceID;
      selectAuditTrace(v, to);
      // Clearing the id takes the button away and lets the next lineage jump record a new starting
      // trace.
      s.returnTraceID.clear();
    }
  }
  ui::Style top = l.stacked ? ui::Style{.gap = 7} : auditRow(10);
  if (!l.stacked) top.wrap = true;
  // The stacked and the side-by-side form have separate keys, so they count as different elements
  // when the width crosses the limit.
  ui.Key(l.stacked ? "head-top-stack" : "head-top");
  ui.Open(ui::Kind::Box, top);
  renderAuditHeaderTitle(v, kit, ui, d.trace);
  renderAuditHeaderActions(v, kit, ui, d.trace);
  ui.Close();
  renderAuditHeaderMeta(v, kit, ui, p, d.trace);
  // A system trace is shown as a list of steps rather than as stage cards, so a ribbon would have
  // nothing to lead to.
  if (d.trace.kind != "system") renderAuditStageRibbon(v, kit, ui, p, d.trace);
  ui.Close();
}

}  // namespace

// --- key-value grids, rails and stage cards ---

namespace {

// In a two-column row both cells grow and may shrink below their text, so a long id wraps inside
// its cell instead of pushing the other one out. A single-column cell needs neither.
void renderAuditKVCell(const desktopkit::Kit& kit, ui::Ui& ui, const std::string& key,
                       const std::pair<std::string, std::string>& kv, bool grow) {
  ui::Style cell;
  cell.gap = 2;
  if (grow) cell.grow = 1, cell.min_width = 0;
  ui.Key(key);
  ui.Open(ui::Kind::Box, cell);
  ui.Key("k");
  ui.Text(kv.first, auditText(kit.Color("text-tertiary"), 11));
  ui.Key("v");
  ui.Text(kv.second, auditText(kit.Color("text-primary"), 12, 500, true, true));
  ui.Close();
}

// Puts the pairs in one column when the pane is narrow or there is just one pair, and otherwise
// two to a row. The caller must pass at least one pair, or an empty grid is drawn.
void renderAuditKVGrid(const desktopkit::Kit& kit, ui::Ui& ui, const auditKV& kv, bool narrow) {
  const bool single = narrow || kv.size() == 1;
  ui.Key("kv");
  ui.Open(ui::Kind::Box, ui::Style{.gap = single ? 7.0f : 8.0f});
  // The index steps by two in the wide form: five pairs make rows 0, 2 and 4.
  for (size_t i = 0; i < kv.size(); i += single ? 1 : 2) {
    if (single) {
      renderAuditKVCell(kit, ui, "r-" + std::to_string(i), kv[i], false);
      continue;
    }
    ui.Key("row-" + std::to_string(i));
    ui.Open(ui::Kind::Box, auditRow(18, ui::Align::Start));
    renderAuditKVCell(kit, ui, "c-" + std::to_string(i), kv[i], true);
    // With an odd number of pairs the last row has one cell, and this test keeps the read inside
    // the list.
    if (i + 1 < kv.size()) renderAuditKVCell(kit, ui, "c-" + std::to_string(i + 1), kv[i + 1], true);
    ui.Close();
  }
  ui.Close();
}

// Draws the round state marker and, unless this is the last entry, the line leading down to the
// next one. The stage cards and the system steps share it, so a step's status is read here as if
// it were a stage state.
void renderAuditStageRail(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, std::string_view state,
                          bool last) {
  const auditMarker m = auditMarkerColors(kit, state, p);
  ui::Style rail;
  rail.width = 22;
  rail.shrink = 0;
  rail.align_items = ui::Align::Center;
  rail.padding.top = 9;
  ui.Key("rail");
  ui.Open(ui::Kind::Box, rail);
  ui::Style marker = auditRow(0);
  marker.width = 20, marker.height = 20;
  marker.radius = ui::Corners::All(999);
  marker.justify = ui::Align::Center;
  marker.shrink = 0;
  marker.background = m.fill;
  marker.border_width = 1.5f;
  marker.border_color = m.ring;
  ui.Key("marker");
  ui.Open(ui::Kind::Box, marker);
  ui.Key("glyph");
  ui.Text(std::string(auditStageGlyph(state)), auditText(m.glyph, 10, 700));
  ui.Close();
  if (!last) {
    // The stem runs past the card's end, across the gap and the next rail's
    // top padding, to the next marker.
    ui::Style stem;
    stem.width = 1.5f;
    stem.grow = 1;
    stem.min_height = 12;
    stem.margin.top = 4;
    // The 19 is the 10 gap between timeline entries plus the 9 top padding of the next rail. If
    // either of those changes, this margin must follow, or the line stops short of the next marker
    // or runs into it.
    stem.margin.bottom = -19;
    stem.background = p.sep;
    auditBox(ui, "stem", stem);
  }
  ui.Close();
}

// The texts and flags of one card, settled before drawing begins. The key names the stage, while
// collapseKey also holds the trace id, so opening a stage in one trace leaves other traces alone.
// The faded flag follows the state and collapsed is what is shown, so a faded card can be open.
struct stageCard {
  std::string key, elementKey, title, state, summary, duration, collapseKey;
  bool last = false, faded = false, collapsed = false, highlighted = false;
};

// The card's clickable head; returns whether it was clicked.
bool renderAuditStageHeader(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, const stageCard& c) {
  ui::Style s = auditRow(8);
  s.padding = ui::Edges::XY(14, 10);
  ui.Key("hdr");
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui.Current().label = c.title;
  // The open state is set on the button element itself, so it must come before any child is
  // opened.
  ui.Current().expanded = !c.collapsed;
  if (b.hovered) ui.Current().style.background = p.cardHoverBg;
  ui::Style left = auditRow(8);
  left.grow = 1;
  left.min_width = 0;
  ui.Key("left");
  ui.Open(ui::Kind::Box, left);
  ui.Key("title");
  // The title keeps its width and the summary can shrink to nothing, so in a tight row the summary
  // is cut first.
  ui.Text(c.title, auditText(kit.Color("text-primary"), 12.5f, 600), ui::Style{.shrink = 0});
  if (!c.summary.empty()) {
    ui.Key("summary");
    ui.Text(c.summary, auditText(kit.Color("text-secondary"), 12), ui::Style{.min_width = 0, .grow = 1});
  }
  ui.Close();
  ui::Style right = auditRow(8);
  right.shrink = 0;
  ui.Key("right");
  ui.Open(ui::Kind::Box, right);
  if (!c.duration.empty()) {
    ui.Key("dur");
    ui.Text(c.duration, auditText(kit.Color("text-tertiary"), 11, 400, true));
  }
  ui.Key("chev");
  kit.Icon(ui, c.collapsed ? "chevronRight" : "chevronDown", 13, kit.Color("text-tertiary"));
  ui.Close();
  ui.Close();
  return b.activated;
}

}  // namespace

// --- the stage bodies ---

namespace {

void renderAuditNote(const desktopkit::Kit& kit, ui::Ui& ui, std::string_view key, std::string text) {
  ui.Key(std::string(key));
  ui.Text(std::move(text), auditText(kit.Color("text-tertiary"), 11, 400, false, true));
}

// The right-aligned link from the commit stage to the history item.
void renderAuditHistoryLink(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const std::string& historyID) {
  ui::Style row = auditRow(0);
  row.justify = ui::Align::End;
  row.padding.top = 2;
  ui.Key("jump-hist");
  ui.Open(ui::Kind::Box, row);
  // The press is kept until the row is closed, so the window callback runs with this row complete.
  const bool go = renderAuditLinkButton(kit, ui, "btn",
                                        auditFill(v, "跳转到历史条目 #%s →", {compactAuditID(historyID)}));
  ui.Close();
  if (!go) return;
  if (v.window.openHistoryItem) v.window.openHistoryItem(historyID);
}

// What the stage's evidence blocks drew; false leaves room for the empty text.
bool renderAuditStageEvidence(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                              std::string_view stage, const AuditTraceDetail& d,
                              const std::vector<const AuditStep*>& steps, bool narrow) {
  // The result covers the key-value grid, the receive box and the attempt or step rows. The
  // banners and the history link are drawn by renderAuditStageBody and do not count.
  bool drew = false;
  const auditKV kv = auditStageKV(v, stage, d, steps, v.trail.availability.retention_days);
  if (!kv.empty()) renderAuditKVGrid(kit, ui, kv, narrow), drew = true;
  if (stage == "capture" && d.trace.origin == "remote") {
    // A remote trace gets the box even when no step carries a receive record; the box is then
    // given an empty optional.
    renderAuditReceiveTransferBox(v, kit, ui, p, auditReceiveTransferOf(steps), narrow);
    renderAuditNote(kit, ui, "recv-note",
                    v.tr("ⓘ "
                         "归属规则：同一块经两条路径到达时，仅计入最先通过校验并写入组装的路径；各路径累计耗时与顶部「"
                         "接收阶段耗时」口径独立。"));
    drew = true;
  }
  if (stage == "sync" && !d.attempts.empty()) {
    // With attempts at hand the sync steps serve just as evidence for the routes. They get rows of
    // their own in the branch below, when there are no attempts.
    for (const AuditAttempt& a : d.attempts) renderAuditAttemptBox(v, kit, ui, p, a, steps);
    renderAuditNote(kit, ui, "ev-note",
                    v.tr("ⓘ 证据边界：remote_received 仅证明对端已接收，不证明对端已写入系统剪贴板或粘贴；relay_stored "
                         "表示密文已存中转，对端接收尚未确认。"));
    drew = true;
  } else if (stage == "processing" || stage == "use" || stage == "sync") {
    // The flag is set inside the loop, so a stage without steps still gets the empty text.
    for (const AuditStep* s : steps) renderAuditSubRow(v, kit, ui, p, *s), drew = true;
  }
  return drew;
}

void renderAuditStageBody(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                          const stageCard& c, const AuditTraceDetail& d, const std::vector<const AuditStep*>& steps,
                          bool narrow) {
  // A view into the card's own key, good for this call because the card outlives it.
  const std::string_view stage = c.key;
  ui.Key("content");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 10});
  if (stage == "capture" && !d.trace.parent_trace_id.empty()) {
    renderAuditLineageBanner(v, kit, ui, p, "parent-banner",
                             auditFill(v, "衍生自父追踪 #%s", {compactAuditID(d.trace.parent_trace_id)}),
                             "回到父追踪 →", d.parent_trace_available, d.trace.parent_trace_id);
  }
  // The parent banner above is not evidence, so a derived trace with nothing captured shows both
  // the banner and the empty text.
  if (!renderAuditStageEvidence(v, kit, ui, p, stage, d, steps, narrow)) {
    ui.Key("empty");
    ui.Text(auditStageEmptyMessage(v, c.state), auditText(kit.Color("text-secondary"), 11.5f, 400, false, true));
  }
  // A recorded history id is not enough for the link, because the item may have been removed
  // since.
  if (stage == "commit" && !d.trace.history_id.empty() && v.trail.detailHistoryAvailable) {
    renderAuditHistoryLink(v, kit, ui, d.trace.history_id);
  }
  // The stage test sits in the loop condition, so for other stages the loop ends before its first
  // pass. The index keeps the keys of several children apart.
  for (size_t i = 0; stage == "use" && i < d.child_trace_ids.size(); ++i) {
    renderAuditLineageBanner(v, kit, ui, p, "child-banner-" + std::to_string(i),
                             auditFill(v, "此操作产生了衍生追踪 #%s", {compactAuditID(d.child_trace_ids[i])}),
                             "查看衍生追踪 →", true, d.child_trace_ids[i]);
  }
  ui.Close();
}

// The facts of one card, worked out from the detail and the workspace state.
stageCard auditStageCardFor(const auditView& v, std::string_view stage, std::string title, std::string state, bool last,
                            const AuditTraceDetail& d, const std::vector<const AuditStep*>& steps) {
  // The order matters here: faded is worked out before collapsed, which uses it as the default,
  // and the duration is known before its label is put in front.
  const auditTrailState& s = v.trail;
  stageCard c;
  c.key = std::string(stage);
  c.elementKey = "stage-" + c.key;
  c.title = std::move(title);
  c.state = std::move(state);
  c.last = last;
  c.collapseKey = d.trace.trace_id + ":" + c.key;
  c.faded = isAuditStageSkipped(c.state);
  auto it = s.collapsedStages.find(c.collapseKey);
  // A stored choice wins over the default. A skipped stage with no entry starts collapsed; once
  // clicked it has false stored under its key and stays open, while a normal stage starts open.
  c.collapsed = it != s.collapsedStages.end() ? it->second : c.faded;
  c.summary = auditStageSummary(v, stage, c.state, d, steps);
  c.duration = auditStageDuration(v, stage, c.state, steps);
  // On a remote capture the time covers the receive phase, so it is labelled as such. A bare dash
  // is left alone, since there is no time to label.
  if (stage == "capture" && d.trace.origin == "remote" && c.duration != "—") {
    c.duration = auditFill(v, "接收阶段耗时 %s", {c.duration});
  }
  // Nothing clears the highlight; it lapses once the clock passes the deadline.
  c.highlighted = s.highlightStage == c.key && v.now() < s.highlightUntil;
  return c;
}

void renderAuditTimelineStage(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                              const stageCard& c, const AuditTraceDetail& d, const std::vector<const AuditStep*>& steps,
                              bool narrow) {
  ui.Key(c.elementKey);
  ui.Open(ui::Kind::Box, auditRow(12, ui::Align::Stretch));
  renderAuditStageRail(kit, ui, p, c.state, c.last);
  ui::Style card;
  card.grow = 1;
  card.min_width = 0;
  card.radius = ui::Corners::All(10);
  card.border_width = 1;
  card.background = c.faded ? p.cardSubtleBg : p.cardBg;
  card.border_color = c.highlighted ? kit.Color("accent-500") : p.cardBorder;
  card.clip = true;
  if (c.faded) card.opacity = 0.76f;
  ui.Key("card");
  ui.Open(ui::Kind::Box, card);
  // The card's own flag was settled before drawing, so this press changes the stored choice and
  // the body opens or closes in the next frame.
  if (renderAuditStageHeader(kit, ui, p, c)) v.trail.collapsedStages[c.collapseKey] = !c.collapsed;
  if (!c.collapsed) {
    ui::Style body;
    body.padding = ui::Edges{11, 14, 13, 14};
    body.gap = 10;
    body.background = p.cardBg;
    body.shadows.push_back(auditHairline(p.sep, true));
    ui.Key("body");
    ui.Open(ui::Kind::Box, body);
    // A collapsed card skips its body altogether, so the grids, attempts and rows inside cost
    // nothing until it is opened.
    renderAuditStageBody(v, kit, ui, p, c, d, steps, narrow);
    ui.Close();
  }
  ui.Close();
  ui.Close();
}

void renderAuditCopyTimeline(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                             const AuditTraceDetail& d, bool narrow) {
  ui.Key("copy-timeline");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 10});
  for (std::string_view stage : kAuditStages) {
    const auto steps = auditStageSteps(d, stage);
    // The end stage is passed as the last one, which leaves out the line below its marker. The
    // check is by name, so it relies on end being the final entry of kAuditStages.
    const stageCard c = auditStageCardFor(v, stage, auditStageTitle(v, stage, d.trace.origin), d.trace.stages.of(stage),
                                          stage == "end", d, steps);
    renderAuditTimelineStage(v, kit, ui, p, c, d, steps, narrow);
  }
  ui.Close();
}

}  // namespace

// --- system traces and the JSON view ---

namespace {

void renderAuditSystemStepNode(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                               const AuditStep& s, bool last, bool narrow) {
  // The step's sequence number is the key, so steps within one trace must have different numbers
  // to stay apart.
  ui.Key("sys-" + std::to_string(s.seq));
  ui.Open(ui::Kind::Box, auditRow(12, ui::Align::Stretch));
  renderAuditStageRail(kit, ui, p, s.status, last);
  ui::Style card;
  card.grow = 1;
  card.min_width = 0;
  card.background = p.cardBg;
  card.radius = ui::Corners::All(10);
  card.border_width = 1;
  card.border_color = p.cardBorder;
  ui.Key("card");
  ui.Open(ui::Kind::Box, card);
  ui::Style head = auditRow(8);
  head.padding = ui::Edges::XY(14, 10);
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);
  ui.Key("name");
  ui.Text(auditStepTypeLabel(v, s.type), auditText(kit.Color("text-primary"), 12.5f, 600),
          ui::Style{.min_width = 0, .grow = 1});
  if (s.duration_ms > 0) {
    // Whole milliseconds even past a second: system steps are compared by ms.
    ui.Key("dur");
    ui.Text(fmt::format("{} ms", s.duration_ms), auditText(kit.Color("text-tertiary"), 11, 400, true));
  }
  ui.Key("pill");
  renderAuditStatusPill(kit, ui, auditStageStateLabel(v, s.status), stageStateTone(s.status));
  ui.Close();
  // A step without pairs gets no body at all, as an empty one would leave padding and a line under
  // the head.
  if (const auditKV kv = auditStepKV(v, s); !kv.empty()) {
    ui::Style body;
    body.padding = ui::Edges{10, 14, 12, 14};
    body.gap = 8;
    body.shadows.push_back(auditHairline(p.sep, true));
    ui.Key("body");
    ui.Open(ui::Kind::Box, body);
    renderAuditKVGrid(kit, ui, kv, narrow);
    ui.Close();
  }
  ui.Close();
  ui.Close();
}

void renderAuditSystemTimeline(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                               const AuditTraceDetail& d, bool narrow) {
  ui.Key("sys-timeline");
  ui.Open(ui::Kind::Box, ui::Style{.gap = 10});
  if (d.steps.empty()) {
    // A system event recorded without steps still shows what it was.
    const std::string& type = d.trace.entry_type;
    // The entry type is passed where a stage name is expected. As long as it is not one of the
    // six, the summary is empty, the duration is a dash and the body falls to the generic empty
    // text. The state ok keeps the card from being faded, so it starts open.
    stageCard c = auditStageCardFor(v, type, auditStepTypeLabel(v, type), "ok", true, d, {});
    c.elementKey = "sys-0";
    renderAuditTimelineStage(v, kit, ui, p, c, d, {}, narrow);
  }
  for (size_t i = 0; i < d.steps.size(); ++i) {
    renderAuditSystemStepNode(v, kit, ui, p, d.steps[i], i + 1 == d.steps.size(), narrow);
  }
  ui.Close();
}

// The JSON view of one detail as the panel keeps it between frames: the
// text in blocks (made again only when another detail is shown) and each
// block's height, measured once it was laid out, estimated before.
struct auditJSONMemory {
  // Holding the detail, not just its address, keeps a later detail from being placed at the same
  // address and mistaken for this one.
  std::shared_ptr<const AuditTraceDetail> source;
  auditJSONBlocks json;
  std::vector<float> heights;
};

// A full block is estimated at 24 times 17, or 408. Larger blocks mean fewer elements, but more
// text laid out beyond the visible edge.
constexpr size_t kJSONBlockLines = 24;
constexpr float kJSONLineHeight = 17;

void renderAuditJSONHeader(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                           const std::string& text) {
  ui::Style head = auditRow(10);
  head.padding = ui::Edges::XY(14, 9);
  head.shadows.push_back(auditHairline(p.sep));
  ui.Key("hdr");
  ui.Open(ui::Kind::Box, head);
  ui.Key("title");
  ui.Text(v.tr("仅含白名单字段 · 零剪贴板正文 / 路径 / 设备地址 / 分享 URL"),
          auditText(kit.Color("text-secondary"), 11.5f), ui::Style{.min_width = 0, .grow = 1});
  ui.Key("copy");
  if (desktopkit::Button(kit, ui, v.tr("复制 JSON"),
                         {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall})
          .activated) {
    // The whole text is copied, including the blocks that are not laid out at the moment.
    if (v.window.copy) v.window.copy(text, v.tr("已复制 Trace JSON"));
  }
  ui.Close();
}

// The JSON text, whole and scrollable with the inspector, but only the
// blocks that meet the window (and half a window around it) are laid out:
// the others stand in as empty boxes of their height, so a trace of
// thousands of steps costs what a screen of it costs.
void renderAuditJSONCode(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, auditJSONMemory& m) {
  ui::Style box;
  box.padding = ui::Edges::XY(14, 12);
  box.background = p.insetBg;
  ui.Key("box");
  ui.Open(ui::Kind::Box, box);
  ui.Key("code");
  // Open returns the bounds of the last layout, so the choice of blocks below is one frame behind
  // the scrolling. The margin around the window covers that.
  const ui::Rect at = ui.Open(ui::Kind::Box, ui::Style{.min_width = 0}).bounds;
  const float margin = ui.height() / 2;
  // Before the first layout the blocks start where the window does.
  const float top = at.h > 0 ? at.y : 0;
  // With a window of 800 the margin is 400 and the range runs from -400 to 1200. If the text
  // starts at -1000 and each block is 408 high, block 0 ends at -592 and is left out, while blocks
  // 1 to 5 meet the range.
  const auditBlockRange r = auditVisibleBlocks(m.heights, top, -margin, ui.height() + margin);
  // This box stands in for the blocks above, and its twin below for the rest. Without them the
  // content would lose height and the scroll position would jump.
  if (r.before > 0) auditBox(ui, "above", ui::Style{.height = r.before, .shrink = 0});
  ui::TextStyle ts = auditText(kit.Color("text-secondary"), 11.5f, 400, true, true);
  ts.line_height = kJSONLineHeight;
  for (size_t i = r.first; i < r.last; ++i) {
    ui.Key("b-" + std::to_string(i));
    const ui::Interaction drawn = ui.Text(m.json.blocks[i], ts, ui::Style{.min_width = 0});
    // A wrapped line makes a block taller than its estimate, so the measured height replaces it. A
    // height of 0 means the block has not been laid out yet and must not overwrite the estimate.
    if (drawn.bounds.h > 0) m.heights[i] = drawn.bounds.h;
  }
  if (r.after > 0) auditBox(ui, "below", ui::Style{.height = r.after, .shrink = 0});
  ui.Close();
  ui.Close();
}

void renderAuditJSONPanel(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                          const std::shared_ptr<const AuditTraceDetail>& d) {
  ui::Style panel;
  panel.background = p.cardBg;
  panel.radius = ui::Corners::All(10);
  panel.border_width = 1;
  panel.border_color = p.cardBorder;
  panel.clip = true;
  ui.Key("json-panel");
  ui.Open(ui::Kind::Box, panel);
  // The memory belongs to the panel's element and is kept between frames, so the text is not built
  // again each time.
  auditJSONMemory& m = ui.State<auditJSONMemory>("json");
  // The comparison is by pointer, not by content: a detail loaded again is a new object and is
  // rebuilt even if its text is the same.
  if (m.source != d) {
    m.source = d;
    m.json = auditJSONBlocksOf(auditStructuredJSON(*d), kJSONBlockLines);
    // The old heights belong to the old blocks. They are replaced by one estimate for each new
    // block, so that heights and blocks keep the same count; ten lines give 170.
    m.heights.clear();
    for (int lines : m.json.lines) m.heights.push_back(static_cast<float>(lines) * kJSONLineHeight);
  }
  renderAuditJSONHeader(v, kit, ui, p, m.json.text);
  renderAuditJSONCode(kit, ui, p, m);
  ui.Close();
}

// --- the body ---

void renderAuditIncompleteCallout(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui,
                                  const AuditTraceSummary& t) {
  // The fill, border and text come from one surface, so they stay matched in light and dark
  // themes.
  const deviceBannerSurface surface = deviceWarnBannerSurface(kit.Dark, kit.Colors);
  ui::Style row = auditRow(9, ui::Align::Start);
  row.padding = ui::Edges::XY(12, 9);
  row.radius = ui::Corners::All(9);
  row.background = surface.fill;
  row.border_width = 1;
  row.border_color = surface.border;
  ui.Key("inc-callout");
  ui.Open(ui::Kind::Box, row);
  ui.Key("ic");
  kit.Icon(ui, "warning", 14, surface.text);
  ui.Key("txt");
  ui.Text(auditFill(v, "审计记录不完整（%s）：部分在途步骤未收到终态回执，受影响结果已标记为「未知」。",
                    {auditReasonLabel(v, t.incomplete_reason)}),
          auditText(surface.text, 11.5f, 400, false, true), ui::Style{.min_width = 0, .grow = 1});
  ui.Close();
}

void renderAuditViewBar(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.trail;
  ui::Style bar = auditRow(8);
  bar.wrap = true;
  ui.Key("view-bar");
  ui.Open(ui::Kind::Box, bar);
  ui.Key("lbl");
  ui.Text(v.tr(s.showStructured ? "白名单结构化字段" : "阶段证据时间线"),
          auditText(kit.Color("text-secondary"), 11.5f, 600), ui::Style{.min_width = 100, .grow = 1});
  // The control works on this local string, and its choice is written back to the flag below. The
  // label was drawn before that, so it follows a change one frame later than the body does.
  std::string mode = s.showStructured ? "json" : "timeline";
  ui.Key("mode-seg");
  desktopkit::SegmentedControl(
      kit, ui,
      {.Items = {{.Value = "timeline", .Label = v.tr("时间线")}, {.Value = "json", .Label = v.tr("白名单 JSON")}},
       .Value = &mode,
       .Label = v.tr("详情视图模式"),
       .Toolbar = true});
  s.showStructured = mode == "json";
  ui.Close();
}

void renderAuditInspectorBody(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                              const std::shared_ptr<const AuditTraceDetail>& held, const auditInspectorLayout& l) {
  // The reference is for reading; the shared pointer itself is passed on to the JSON panel, which
  // keeps it between frames.
  const AuditTraceDetail& d = *held;
  ui::Style body;
  body.padding = ui::Edges{12, l.sidePadding, 24, l.sidePadding};
  body.gap = 11;
  ui.Key("insp-body");
  ui.Open(ui::Kind::Box, body);
  if (d.trace.incomplete) renderAuditIncompleteCallout(v, kit, ui, d.trace);
  renderAuditViewBar(v, kit, ui);
  // This is read after the view bar has run, so a change of mode takes effect in the same frame.
  // It is tested before the trace kind, which gives system traces a JSON view as well.
  if (v.trail.showStructured) {
    renderAuditJSONPanel(v, kit, ui, p, held);
  } else if (d.trace.kind == "system") {
    renderAuditSystemTimeline(v, kit, ui, p, d, l.narrow);
  } else {
    renderAuditCopyTimeline(v, kit, ui, p, d, l.narrow);
  }
  ui.Close();
}

}  // namespace

// Opens the pane, settles the layout from its width and then draws either one state message or the
// fixed header with a scrolling body. Each path leaves the pane open for the single Close at the
// end.
void renderAuditInspector(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, bool showBack) {
  const auditTrailState& s = v.trail;
  const auditPalette p = newAuditPalette(kit);
  ui::Style pane;
  pane.grow = 1;
  pane.min_width = 0;
  pane.min_height = 0;
  pane.clip = true;
  pane.background = p.workspaceBg;
  ui.Key("detail");
  // The width rules read the pane as the last frame laid it out.
  const auditInspectorLayout l = auditInspectorLayoutFor(ui.Open(ui::Kind::Box, pane).bounds.w);
  // The order of the tests matters. A failure is checked before a missing detail, because a load
  // that failed may have left no detail and would otherwise read as still loading.
  if (s.selectedID.empty()) {
    renderAuditInspectorState(v, kit, ui, p, "none", "选择左侧追踪，查看本机可核验的生命周期证据");
  } else if (s.detailFailed) {
    renderAuditInspectorState(v, kit, ui, p, "loading", "追踪详情不可用。");
  } else if (!s.detail) {
    renderAuditInspectorState(v, kit, ui, p, "loading", "正在加载追踪详情…");
  } else {
    // Hold the detail: a click inside may select another trace.
    const std::shared_ptr<const AuditTraceDetail> d = s.detail;
    // The header sits outside the scroll area, so the title, actions and ribbon stay in view while
    // the body moves.
    renderAuditInspectorHeader(v, kit, ui, p, *d, showBack, l);
    ui::Style sc;
    sc.grow = 1;
    // Without the zero minimum the area would be as tall as its content and there would be nothing
    // to scroll.
    sc.min_height = 0;
    // The trace id is in the key, so a newly selected trace does not take over the scroll position
    // of the one before it.
    ui.Key("detail-" + d->trace.trace_id);
    desktopkit::Scroll(kit, ui, sc);
    ui.Current().role = "region";
    ui.Current().label = v.tr("追踪详情");
    renderAuditInspectorBody(v, kit, ui, p, d, l);
    ui.Close();
  }
  ui.Close();
}

}  // namespace kivo::desktopui
