// The audit workspace drawn headless: the list's day groups and rows, a row
// click, the single-pane switch and the inspector's states.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using desktopkit::testutil::Harness;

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

struct Drawn {
  explicit Drawn(int w, int h) : h_(false, w, h) {}
  void Frame(viewState& v) {
    h_.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
      auditWorkspaceDescription d = auditWorkspace(auditViewOf(v), kit, ui);
      title = d.props.Title;
      subtitle = d.props.Subtitle;
      ui::Style fillStyle;
      fillStyle.width = static_cast<float>(ui.width()) - 40;
      fillStyle.height = static_cast<float>(ui.height()) - 40;
      ui.Open(ui::Kind::Box, fillStyle);
      if (d.props.Search) d.props.Search();
      if (d.props.Toolbar) d.props.Toolbar();
      d.content();
      ui.Close();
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
  applyAuditList(auditViewOf(v), {0, auditQueryKey(auditViewOf(v)), false}, Listed(now));
  ASSERT_EQ(v.auditTrail.selectedID, "a");

  Drawn wide(1400, 800);
  wide.Frame(v);
  wide.Frame(v);  // the body has been measured now
  EXPECT_EQ(wide.title, "复制生命周期追踪");
  EXPECT_EQ(wide.subtitle, "共 2 条");
  EXPECT_NE(wide.h_.ui().Find("split"), nullptr);
  EXPECT_EQ(wide.h_.At({"day-0", "d"}).text, "今天");
  EXPECT_EQ(wide.h_.At({"day-1", "d"}).text, "未知日期");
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
  applyAuditList(auditViewOf(v), {0, auditQueryKey(auditViewOf(v)), false}, Listed(now));
  auto d = std::make_shared<AuditTraceDetail>();
  d->trace = v.auditTrail.traces[0];
  d->trace.stages = {"ok", "ok", "dedup", "in_flight", "", ""};
  AuditStep step;
  step.seq = 1;
  step.stage = "commit";
  step.type = "commit.dedup";
  step.status = "dedup";
  step.duration_ms = 12;
  d->steps.push_back(step);
  d->trace.history_id = "hist_0123456789abcdef";
  AuditAttempt attempt;
  attempt.attempt_id = "att_1";
  AuditTarget target;
  target.target_id = "dev-gone";
  target.backend_id = "builtin.nettrell";
  target.receipt_stage = "relay_stored";
  attempt.targets.push_back(target);
  d->attempts.push_back(attempt);
  v.auditTrail.detail = d;
  v.auditTrail.detailLoadedID = "a";
  v.auditTrail.detailHistoryAvailable = false;
  Drawn wide(1400, 800);
  wide.Frame(v);
  wide.Frame(v);
  EXPECT_EQ(wide.h_.At({"hist-chip", "text"}).text, "#01234567 · 已移除");
  EXPECT_EQ(wide.h_.At({"att-att_1", "tg-dev-gone-builtin.nettrell", "name"}).text, "dev-gone");
  EXPECT_EQ(wide.h_.At({"att-att_1", "tg-dev-gone-builtin.nettrell", "rcpt", "label"}).text,
            "中转已存储（对端未确认）");
  EXPECT_EQ(wide.h_.At({"stage-sync", "summary"}).text, "1 次尝试 · 1 个目标");
  EXPECT_EQ(wide.h_.At({"stage-commit", "summary"}).text, "已写入本地历史 #01234567");
  EXPECT_EQ(wide.h_.At({"stage-commit", "dur"}).text, "12 ms");
  EXPECT_EQ(wide.h_.ui().Find("jump-hist"), nullptr) << "the history item is gone";

  // A derived trace links to its parent; following it remembers the way back.
  auto child = std::make_shared<AuditTraceDetail>(*d);
  child->trace.trace_id = "b";
  child->trace.parent_trace_id = "trc_parent123456";
  child->parent_trace_available = true;
  v.auditTrail.cacheDetail("b", child, false);
  selectAuditTrace(auditViewOf(v), "b");
  wide.Frame(v);
  wide.Frame(v);
  EXPECT_EQ(wide.h_.At({"stage-capture", "parent-banner", "txt"}).text, "衍生自父追踪 #parent12");
  const ui::Rect j = wide.h_.At({"parent-banner", "jump"}).rect;
  wide.h_.win().Click(j.x + j.w / 2, j.y + j.h / 2);
  wide.Frame(v);
  EXPECT_EQ(v.auditTrail.selectedID, "trc_parent123456");
  EXPECT_EQ(v.auditTrail.returnTraceID, "b");
  selectAuditTrace(auditViewOf(v), "a");
  v.auditTrail.returnTraceID.clear();
  v.auditTrail.detail = d;
  wide.Frame(v);
  wide.Frame(v);
  // A stage folds away its body, for this trace only.
  ASSERT_NE(wide.h_.Child(wide.h_.Get("stage-commit"), "body"), nullptr);
  const ui::Rect c = wide.h_.At({"stage-commit", "hdr"}).rect;
  wide.h_.win().Click(c.x + 10, c.y + c.h / 2);
  wide.Frame(v);
  EXPECT_TRUE(v.auditTrail.collapsedStages["a:commit"]);
  wide.Frame(v);
  EXPECT_EQ(wide.h_.Child(wide.h_.Get("stage-commit"), "body"), nullptr);
  EXPECT_EQ(wide.h_.At({"stage-commit", "chev"}).kind, ui::Kind::Icon);
  v.auditTrail.collapsedStages["a:commit"] = false;

  // The JSON view replaces the timeline.
  const ui::Rect m = wide.h_.At({"mode-seg", "json"}).rect;
  wide.h_.win().Click(m.x + m.w / 2, m.y + m.h / 2);
  wide.Frame(v);
  EXPECT_TRUE(v.auditTrail.showStructured);
  wide.Frame(v);
  EXPECT_NE(wide.h_.At({"json-panel", "box", "code", "b-0"}).text.find("\"trace_id\": \"a\""), std::string::npos);
  EXPECT_EQ(wide.h_.At({"view-bar", "lbl"}).text, "白名单结构化字段");
  EXPECT_EQ(wide.h_.ui().Find("stage-sync"), nullptr);

  v.auditTrail.nav = "perf";
  wide.Frame(v);
  EXPECT_EQ(wide.title, "性能统计");
  EXPECT_EQ(wide.h_.At({"audit-perf", "empty", "msg"}).text, "暂无插件性能统计数据");
  EXPECT_NE(wide.h_.ui().Find("perf-refresh"), nullptr);
  EXPECT_EQ(wide.h_.ui().Find("audit-split"), nullptr);
}

TEST(AuditWorkspaceView, SidebarToolbarAndDialogs) {
  viewState v;
  applyAuditList(auditViewOf(v), {0, auditQueryKey(auditViewOf(v)), false}, Listed(runtime::SystemClock().NowMs()));
  Drawn w(1400, 900);
  w.withSidebar = true;
  w.Frame(v);
  EXPECT_TRUE(w.Shows("全部追踪"));
  EXPECT_TRUE(w.Shows("系统与信任"));
  EXPECT_NE(w.h_.ui().Find("device-filter"), nullptr);
  EXPECT_NE(w.h_.ui().Find("search"), nullptr);
  EXPECT_EQ(w.h_.ui().Find("audit-search-open"), nullptr);
  EXPECT_EQ(w.h_.ui().Find("reset"), nullptr) << "every filter has its default";
  v.auditTrail.timeRange = "30d";
  w.Frame(v);
  EXPECT_NE(w.h_.ui().Find("reset"), nullptr);

  // The export dialog offers the current trace only while one is selected.
  auto& m = v.auditTrail.management;
  m.exportOpen = true;
  m.scope = "selected";
  selectAuditTrace(auditViewOf(v), "");
  w.Frame(v);
  w.Frame(v);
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

// The main window hands the workspace a kit made for the call and runs the
// builders it returns afterwards, once that kit is gone: they must hold
// their own copy (a reference read freed memory and took the window down
// at the first frame of the workspace).
TEST(AuditWorkspaceView, TheBuildersOutliveTheKitTheyWereMadeWith) {
  viewState v;
  applyAuditList(auditViewOf(v), {0, auditQueryKey(auditViewOf(v)), false}, Listed(runtime::SystemClock().NowMs()));
  v.auditTrail.management.clearOpen = true;
  Harness h(false, 1400, 900);
  for (int frame = 0; frame < 2; ++frame) {
    h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
      auto made = std::make_unique<desktopkit::Kit>(kit);
      auditWorkspaceDescription d = auditWorkspace(auditViewOf(v), *made, ui);
      made.reset();
      ASSERT_TRUE(d.props.Sidebar && d.props.Toolbar && d.content && d.overlay);
      d.props.Sidebar();
      d.props.Toolbar();
      if (d.props.Search) d.props.Search();
      d.content();
      d.overlay();
    });
  }
  auto shows = [&](const std::string& text) {
    for (const auto& e : h.ui().elements()) {
      if (e.text == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(shows("全部追踪"));
  EXPECT_TRUE(shows("清空审计日志？"));
  EXPECT_NE(h.ui().Find("audit-split"), nullptr);
}

TEST(AuditWorkspaceView, OnlyRowsInViewAreBuiltAndTheStorageCard) {
  viewState v;
  AuditListResult r;
  const int64_t now = runtime::SystemClock().NowMs();
  for (int i = 0; i < 500; ++i) {
    AuditTraceSummary t;
    t.trace_id = "t" + std::to_string(i);
    t.kind = "copy";
    t.origin = "local_system";
    t.created_ms = now - i;
    r.traces.push_back(t);
  }
  r.availability.status = "healthy";
  r.availability.disk_bytes = 3 << 20;
  r.availability.disk_limit_bytes = 0;  // unreported: the default limit
  r.availability.retention_days = 90;
  applyAuditList(auditViewOf(v), {0, auditQueryKey(auditViewOf(v)), false}, r);
  Drawn w(1400, 800);
  w.withSidebar = true;
  auto built = [&] {
    int n = 0;
    for (const auto& e : w.h_.ui().elements()) n += e.key.rfind("row-", 0) == 0 ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 3; ++i) w.Frame(v);
  EXPECT_GT(built(), 3);
  EXPECT_LT(built(), 40) << "a screen of rows, not all 500";
  EXPECT_NE(w.h_.ui().Find("row-t0"), nullptr);
  EXPECT_EQ(w.h_.ui().Find("row-t400"), nullptr);
  const ui::Rect list = w.h_.Get("scroll").rect;
  for (int i = 0; i < 10; ++i) {
    w.h_.win().Wheel(list.x + 50, list.y + 50, 2000);
    w.Frame(v);
  }
  w.Frame(v);
  EXPECT_EQ(w.h_.ui().Find("row-t0"), nullptr) << "scrolled away";
  EXPECT_LT(built(), 40);

  EXPECT_EQ(w.h_.At({"storage-card", "v"}).text, "3.0 MB / 512.0 MB");
  EXPECT_EQ(w.h_.At({"storage-card", "ret"}).text, "保留 90 天");
  EXPECT_NE(w.h_.Child(w.h_.At({"storage-card", "bar"}), "fill"), nullptr);
  const ui::Rect c = w.h_.Get("storage-card").rect;
  w.h_.win().Click(c.x + c.w / 2, c.y + c.h / 2);
  w.Frame(v);
  EXPECT_TRUE(v.auditTrail.management.retentionOpen);
  EXPECT_EQ(v.auditTrail.management.retention, "90");
}

// The list keeps its day groups between frames: a page appended, a list
// read again (other traces) and another language each show at once.
TEST(AuditWorkspaceView, TheRowsFollowEveryChangeOfTheTraces) {
  viewState v;
  const int64_t now = runtime::SystemClock().NowMs();
  auto page = [&](std::vector<std::string> ids) {
    AuditListResult r;
    for (const std::string& id : ids) {
      AuditTraceSummary t;
      t.trace_id = id;
      t.kind = "copy";
      t.created_ms = now;
      r.traces.push_back(t);
    }
    return r;
  };
  Drawn w(1400, 800);
  applyAuditList(auditViewOf(v), {0, auditQueryKey(auditViewOf(v)), false}, page({"a", "b"}));
  w.Frame(v);
  w.Frame(v);
  EXPECT_NE(w.h_.ui().Find("row-a"), nullptr);

  applyAuditList(auditViewOf(v), {0, auditQueryKey(auditViewOf(v)), true}, page({"c"}));
  w.Frame(v);
  EXPECT_NE(w.h_.ui().Find("row-c"), nullptr);

  applyAuditList(auditViewOf(v), {0, auditQueryKey(auditViewOf(v)), false}, page({"x", "y", "z"}));
  w.Frame(v);
  EXPECT_EQ(w.h_.ui().Find("row-a"), nullptr);
  for (const char* id : {"row-x", "row-y", "row-z"}) EXPECT_NE(w.h_.ui().Find(id), nullptr) << id;

  // Another language: the day header is made again in it.
  EXPECT_EQ(w.h_.At({"day-0", "d"}).text, "今天");
  v.language = "en";
  w.Frame(v);
  EXPECT_EQ(w.h_.At({"day-0", "d"}).text, v.tr("今天"));
  EXPECT_NE(v.tr("今天"), "今天");
}

// The retention dialog's select is picked as a hand picks it: the trigger,
// then "90 天" in its list. The dialog stays open on the choice, its save
// enabled. (A list drawn under the dialog's backdrop took the click on a
// choice as one beside the dialog, which closed it unsaved.)
TEST(AuditWorkspaceView, ARetentionPickedInTheDialogKeepsItOpen) {
  viewState v;
  applyAuditList(auditViewOf(v), {0, auditQueryKey(auditViewOf(v)), false}, Listed(runtime::SystemClock().NowMs()));
  v.auditTrail.availability.retention_days = 30;
  Drawn w(1400, 900);
  auto& m = v.auditTrail.management;
  openAuditRetention(auditViewOf(v), 30);
  w.Frame(v);
  w.Frame(v);
  auto middle = [&](const ui::Element& e) {
    w.h_.win().Move(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    w.Frame(v);
    w.h_.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    w.Frame(v);
    w.Frame(v);
  };
  // The dialog is drawn in the window's overlay layer, apart from the
  // workspace's place for it.
  middle(w.h_.At({"panel", "days", "select", "select"}));
  const ui::Element* ninety = nullptr;
  for (const auto& e : w.h_.ui().elements()) {
    if (e.key == "90" && e.role == "option") ninety = &e;
  }
  ASSERT_NE(ninety, nullptr) << "the list of choices is open";
  middle(*ninety);
  EXPECT_EQ(m.retention, "90");
  EXPECT_TRUE(m.retentionOpen);
  EXPECT_FALSE(w.h_.At({"panel", "confirm"}).disabled) << "a new choice can be saved";
}

}  // namespace
}  // namespace kivo::desktopui
