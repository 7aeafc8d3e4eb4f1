// The audit workspace drawn headless: the list's day groups and rows, a row
// click, the single-pane switch and the inspector's states.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/audit_view.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using desktopkit::testutil::Harness;

// Two text copies of 3 bytes that differ only in id and time, so a test can tell which field
// produced a group or a row. The non-empty cursor is there for the "more" element the first test
// looks for.
AuditListResult Listed(int64_t now) {
  AuditListResult r;
  for (const char* id : {"a", "b"}) {
    AuditTraceSummary t;
    t.trace_id = id;
    t.kind = "copy";
    t.origin = "local_system";
    t.content_type = "text";
    t.size_bytes = 3;
    t.created_ms = now;
    r.traces.push_back(t);
  }
  r.traces[1].created_ms = 0;  // no time: its own group
  r.next_cursor = "more";
  return r;
}

// Draws the workspace into a headless window of the given size. Title and subtitle are copied out
// because the description lives only inside the frame callback, and the tests read them
// afterwards.
struct Drawn {
  explicit Drawn(int w, int h) : h_(false, w, h) {}
  // Takes the state by reference: drawing handles a pending click and can change `v`, so tests
  // draw, check `v`, then draw again to see the new layout.
  void Frame(viewState& v) {
    h_.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
      auditWorkspaceDescription d = auditWorkspace(v, kit, ui);
      title = d.props.Title;
      subtitle = d.props.Subtitle;
      ui::Style fillStyle;
      // The body is 40 less than the window each way: a 640 x 700 window leaves 600 x 660, and
      // that is the space the workspace has to lay itself out in.
      fillStyle.width = static_cast<float>(ui.width()) - 40;
      fillStyle.height = static_cast<float>(ui.height()) - 40;
      ui.Open(ui::Kind::Box, fillStyle);
      if (d.props.Search) d.props.Search();
      if (d.props.Toolbar) d.props.Toolbar();
      d.content();
      ui.Close();
      // Drawn after the box is closed, so the sidebar does not become part of the body or take up
      // its room.
      if (withSidebar && d.props.Sidebar) d.props.Sidebar();
      d.overlay();
    });
  }
  // Whether some element of the last frame shows exactly `text`.
  bool Shows(const std::string& text) {
    for (const auto& e : h_.ui().elements()) {
      if (e.text == text) return true;
    }
    return false;
  }
  Harness h_;
  std::string title, subtitle;
  bool withSidebar = false;
};

TEST(AuditWorkspaceView, RowsByDayAndAClickOpensTheInspector) {
  viewState v;
  const int64_t now = runtime::SystemClock().NowMs();
  // The key is computed from `v` itself, so the reply matches the query the view now holds.
  applyAuditList(v, {0, auditQueryKey(v), false}, Listed(now));
  // Nothing here selected a trace: applying the list picked its first one. The loading text
  // expected further down depends on that selection.
  ASSERT_EQ(v.auditTrail.selectedID, "a");

  Drawn wide(1400, 800);
  wide.Frame(v);
  wide.Frame(v);  // the body has been measured now
  EXPECT_EQ(wide.title, "复制生命周期追踪");
  EXPECT_EQ(wide.subtitle, "共 2 条");
  EXPECT_NE(wide.h_.ui().Find("split"), nullptr);
  EXPECT_EQ(wide.h_.At({"day-0", "d"}).text, "今天");
  EXPECT_EQ(wide.h_.At({"day-1", "d"}).text, "未知日期");
  // Put together from the trace's fields: local_system origin and text content give the first
  // part, size_bytes 3 the second.
  EXPECT_EQ(wide.h_.At({"row-a", "title"}).text, "本机文本 · 3 B");
  EXPECT_NE(wide.h_.ui().Find("more"), nullptr);
  EXPECT_EQ(wide.h_.At({"detail", "loading", "msg"}).text, "正在加载追踪详情…");

  // A narrow body shows the list alone; a row click puts the inspector in
  // its place.
  Drawn narrow(640, 700);
  narrow.Frame(v);
  narrow.Frame(v);
  ASSERT_NE(narrow.h_.ui().Find("single"), nullptr);
  // Narrow: the filters leave the toolbar and the search is an icon.
  EXPECT_EQ(narrow.h_.ui().Find("device-filter"), nullptr);
  EXPECT_NE(narrow.h_.ui().Find("audit-search-open"), nullptr);
  EXPECT_EQ(narrow.h_.ui().Find("detail"), nullptr);
  const ui::Rect r = narrow.h_.Get("row-b").rect;
  narrow.h_.win().Click(r.x + 20, r.y + 10);
  // This frame takes the click and updates `v`; the inspector is looked for only after the next
  // one.
  narrow.Frame(v);
  EXPECT_EQ(v.auditTrail.selectedID, "b");
  EXPECT_TRUE(v.auditTrail.detailOpen);
  narrow.Frame(v);
  EXPECT_NE(narrow.h_.ui().Find("detail"), nullptr);
  EXPECT_EQ(narrow.h_.ui().Find("list"), nullptr);

  // The failed state wins over an older detail still held.
  v.auditTrail.detailFailed = true;
  narrow.Frame(v);
  EXPECT_EQ(narrow.h_.At({"detail", "loading", "msg"}).text, "追踪详情不可用。");
}

TEST(AuditWorkspaceView, AShownDetailListsItsStagesAndThePerfEntryIsEmpty) {
  viewState v;
  const int64_t now = runtime::SystemClock().NowMs();
  applyAuditList(v, {0, auditQueryKey(v), false}, Listed(now));
  auto d = std::make_shared<AuditTraceDetail>();
  d->trace = v.auditTrail.traces[0];
  d->trace.stages = {"ok", "ok", "dedup", "in_flight", "", ""};
  AuditStep step;
  step.stage = "commit";
  // Shown below as step-0: the type gives the first words, the status the second, and duration_ms
  // the "12 ms".
  step.type = "commit.dedup";
  step.status = "dedup";
  step.duration_ms = 12;
  d->steps.push_back(step);
  // The chip drops the "hist_" prefix and keeps eight characters, 01234567.
  d->trace.history_id = "hist_0123456789abcdef";
  AuditStep received;
  received.type = "receive.admitted";
  received.status = "ok";
  // The line expected for this step adds both routes: 3 + 1 = 4 chunks and 300 + 100 = 400 bytes,
  // of which P2P has 300 / 400 = 75%. It is the second step pushed, hence the key receive-1.
  received.meta = nlohmann::json::parse(
      R"({"receive_transfer": {"route": "hybrid", "p2p": {"chunks": 3, "bytes": 300}, "relay": {"chunks": 1, "bytes": 100}}})");
  d->steps.push_back(received);
  AuditAttempt attempt;
  attempt.attempt_id = "att_1";
  AuditTarget target;
  target.target_id = "dev-gone";
  // Target id and backend id together form the element's key, "tg-dev-gone-builtin.nettrell".
  target.backend_id = "builtin.nettrell";
  target.receipt_stage = "relay_stored";
  attempt.targets.push_back(target);
  d->attempts.push_back(attempt);
  v.auditTrail.detail = d;
  v.auditTrail.detailLoadedID = "a";
  v.auditTrail.detailHistoryAvailable = false;
  Drawn wide(1400, 800);
  wide.Frame(v);
  EXPECT_EQ(wide.h_.Get("hist-chip").text, "#01234567 · 已移除");
  EXPECT_EQ(wide.h_.At({"attempt-0", "tg-dev-gone-builtin.nettrell"}).text, "dev-gone · 中转已存储（对端未确认）");
  EXPECT_EQ(wide.h_.Get("receive-1").text, "P2P + 中转 · 共 4 块 · 400 B · P2P 75.0% · 中转 25.0%");

  // A derived trace links to its parent; following it remembers the way back.
  auto child = std::make_shared<AuditTraceDetail>(*d);
  // `child` is a copy of the detail, not another pointer to it, so `d` keeps trace "a" and can be
  // shown again later.
  child->trace.trace_id = "b";
  // The banner leaves out "trc_" and shows the next eight characters, parent12.
  child->trace.parent_trace_id = "trc_parent123456";
  child->parent_trace_available = true;
  // Cached before the selection changes, so the next frame already has the detail and its banner
  // to draw.
  v.auditTrail.cacheDetail("b", child, false);
  selectAuditTrace(v, "b");
  wide.Frame(v);
  EXPECT_EQ(wide.h_.At({"parent-banner", "txt"}).text, "衍生自父追踪 #parent12");
  const ui::Rect j = wide.h_.At({"parent-banner", "jump"}).rect;
  wide.h_.win().Click(j.x + j.w / 2, j.y + j.h / 2);
  wide.Frame(v);
  EXPECT_EQ(v.auditTrail.selectedID, "trc_parent123456");
  EXPECT_EQ(v.auditTrail.returnTraceID, "b");
  selectAuditTrace(v, "a");
  // The jump left "b" as the way back; it is cleared and `d` put back by hand so the checks below
  // start from trace "a" alone.
  v.auditTrail.returnTraceID.clear();
  v.auditTrail.detail = d;
  wide.Frame(v);
  wide.Frame(v);
  EXPECT_EQ(wide.h_.At({"stage-sync", "state"}).text, "待确认");
  EXPECT_EQ(wide.h_.At({"stage-commit", "state"}).text, "已去重");
  EXPECT_EQ(wide.h_.Get("step-0").text, "内容去重命中 · 已去重 · 12 ms");
  // A stage folds away its steps, for this trace only.
  const ui::Rect c = wide.h_.Get("stage-commit").rect;
  wide.h_.win().Click(c.x + 10, c.y + c.h / 2);
  wide.Frame(v);
  // The key joins trace id and stage, so folding commit here leaves the commit stage of other
  // traces open.
  EXPECT_TRUE(v.auditTrail.collapsedStages["a:commit"]);
  wide.Frame(v);
  EXPECT_EQ(wide.h_.ui().Find("step-0"), nullptr);
  v.auditTrail.collapsedStages["a:commit"] = false;

  // The JSON view replaces the timeline.
  const ui::Rect m = wide.h_.Get("mode").rect;
  wide.h_.win().Click(m.x + m.w / 2, m.y + m.h / 2);
  wide.Frame(v);
  EXPECT_TRUE(v.auditTrail.showStructured);
  wide.Frame(v);
  EXPECT_NE(wide.h_.At({"json-panel", "code"}).text.find("\"trace_id\": \"a\""), std::string::npos);
  EXPECT_EQ(wide.h_.ui().Find("stage-sync"), nullptr);

  v.auditTrail.nav = "perf";
  wide.Frame(v);
  EXPECT_EQ(wide.title, "性能统计");
  EXPECT_NE(wide.h_.ui().Find("perf-empty"), nullptr);
  EXPECT_EQ(wide.h_.ui().Find("audit-split"), nullptr);
}

TEST(AuditWorkspaceView, SidebarToolbarAndDialogs) {
  viewState v;
  applyAuditList(v, {0, auditQueryKey(v), false}, Listed(runtime::SystemClock().NowMs()));
  Drawn w(1400, 900);
  w.withSidebar = true;
  w.Frame(v);
  EXPECT_TRUE(w.Shows("全部追踪"));
  EXPECT_TRUE(w.Shows("系统与信任"));
  EXPECT_NE(w.h_.ui().Find("device-filter"), nullptr);
  EXPECT_NE(w.h_.ui().Find("search"), nullptr);
  EXPECT_EQ(w.h_.ui().Find("audit-search-open"), nullptr);
  EXPECT_EQ(w.h_.ui().Find("reset"), nullptr) << "every filter has its default";
  // Differs from the default range, and one changed filter is enough to bring up the reset
  // control.
  v.auditTrail.timeRange = "30d";
  w.Frame(v);
  EXPECT_NE(w.h_.ui().Find("reset"), nullptr);

  // The export dialog offers the current trace only while one is selected.
  auto& m = v.auditTrail.management;
  m.exportOpen = true;
  m.scope = "selected";
  // Clears the selection that applying the list made, leaving the "selected" scope with nothing to
  // export.
  selectAuditTrace(v, "");
  w.Frame(v);
  w.Frame(v);
  // Drawing the dialog changed the state itself: the scope fell back from "selected" to
  // "filtered".
  EXPECT_EQ(m.scope, "filtered");
  EXPECT_TRUE(w.Shows("导出审计日志"));
  m.exportOpen = false;

  // A write's failure shows inside its still open dialog.
  m.clearOpen = true;
  m.writeError = "无法清空审计日志。请重试。";
  w.Frame(v);
  w.Frame(v);
  EXPECT_TRUE(w.Shows("清空审计日志？"));
  EXPECT_TRUE(w.Shows("无法清空审计日志。请重试。"));
}

}  // namespace
}  // namespace kivo::desktopui
