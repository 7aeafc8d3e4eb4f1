// The inspector: its texts as tables, and its drawn form headless (the
// element tree by key, colours where the colour is the point, pixel probes
// where what shows on screen is).
#include "app/desktop/internal/desktopui/audit/audit_inspector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using desktopkit::testutil::Harness;
using nlohmann::json;

// Fills the fields that most tests vary and leaves the rest at their defaults. A test that needs
// an actor or an attempt id sets it on the returned step. The default meta is JSON null, not an
// empty object, so such a step carries no metadata at all.
AuditStep Step(int64_t seq, std::string stage, std::string type, std::string status, int64_t ms = 0,
               json meta = nullptr) {
  AuditStep s;
  s.seq = seq;
  s.stage = std::move(stage);
  s.type = std::move(type);
  s.status = std::move(status);
  s.duration_ms = ms;
  s.meta = std::move(meta);
  return s;
}

// The result points into the given vector, so it holds only while that vector lives and does not
// grow. The tests build it inside the call that uses it, and build it again after an insert,
// because the insert may move the steps.
std::vector<const AuditStep*> Ptrs(const std::vector<AuditStep>& steps) {
  std::vector<const AuditStep*> out;
  for (const auto& s : steps) out.push_back(&s);
  return out;
}

// The baseline that most tests start from: a local text copy with no steps, no attempts and no
// history id. The stage states go in by position. The empty fifth one is the use stage, which the
// view therefore draws faded, and the sixth leaves the end stage active.
AuditTraceDetail CopyDetail() {
  AuditTraceDetail d;
  d.trace.trace_id = "trc_0123456789abcdef01234567";
  d.trace.kind = "copy";
  d.trace.origin = "local_system";
  d.trace.content_type = "text";
  d.trace.size_bytes = 2048;
  d.trace.impact = "synced";
  d.trace.created_ms = 1'700'000'000'000;
  d.trace.stages = {"ok", "ok", "ok", "ok", "", "active"};
  return d;
}

// The three properties switch at different widths. Between 600 and 500 the padding drops from 18
// to 14, between 500 and 440 the header stacks, and between 440 and 400 the layout also turns
// narrow. Width 0, as in a frame where nothing is measured yet, gives the same layout as 600.
TEST(AuditInspectorTexts, LayoutByWidth) {
  struct Case {
    float w, pad;
    bool stacked, narrow;
  } cases[] = {{0, 18, false, false},
               {600, 18, false, false},
               {500, 14, false, false},
               {440, 14, true, false},
               {400, 14, true, true}};
  for (const auto& c : cases) {
    auditInspectorLayout l = auditInspectorLayoutFor(c.w);
    EXPECT_EQ(l.sidePadding, c.pad) << c.w;
    EXPECT_EQ(l.stacked, c.stacked) << c.w;
    EXPECT_EQ(l.narrow, c.narrow) << c.w;
  }
}

// Where a text is made of labels, the expected value calls the same label functions, so these rows
// check how the parts are put together and which case is chosen. The literal strings pin the
// wording of the remaining cases.
TEST(AuditInspectorTexts, StageSummariesAndDurations) {
  viewState v;
  AuditTraceDetail d = CopyDetail();
  const std::vector<AuditStep> none;
  const std::string origin = auditOriginLabel(auditViewOf(v), "local_system"),
                    text = auditContentTypeLabel(auditViewOf(v), "text");
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "capture", "ok", d, Ptrs(none)), origin + " · " + text);
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "processing", "", d, Ptrs(none)), "未进入处理阶段");
  // With a state but no steps there is nothing to count, so the summary falls back to the state's
  // label. The two steps below turn the same call into a count.
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "processing", "ok", d, Ptrs(none)),
            auditStageStateLabel(auditViewOf(v), "ok"));
  // Both steps belong to the use stage, yet the processing summary counts them too. The summary
  // takes the steps it is handed and does not filter by stage, so picking the right ones is up to
  // the caller.
  const std::vector<AuditStep> two{Step(1, "use", "use.applied", "ok"), Step(2, "use", "use.applied", "ok")};
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "processing", "ok", d, Ptrs(two)), "执行了 2 个处理步骤");
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "commit", "blocked", d, Ptrs(none)), "未写入本地历史");
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "use", "", d, Ptrs(two)), "2 条使用/衍生记录");
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "use", "", d, Ptrs(none)), "本机审计尚无使用记录");
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "end", "active", d, Ptrs(none)), "关联历史仍可查询");
  // A name that is not one of the known stages gives an empty summary rather than an error or the
  // raw name.
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "trust.changed", "ok", d, Ptrs(none)), "");
  // The short form drops the "hist_" prefix and keeps eight characters, so hist_abcdefghijkl reads
  // as #abcdefgh.
  d.trace.history_id = "hist_abcdefghijkl";
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "commit", "ok", d, Ptrs(none)), "已写入本地历史 #abcdefgh");

  // Sync: the last attempt's targets count, else its reason, else the origin.
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "sync", "skipped", d, Ptrs(none)), "本次未发起同步");
  AuditAttempt a;
  a.targets.resize(3);
  d.attempts = {AuditAttempt{}, a};
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "sync", "ok", d, Ptrs(none)), "2 次尝试 · 3 个目标");
  // One attempt without targets has no count to show, so the label of its reason stands in for it.
  d.attempts = {AuditAttempt{}};
  d.attempts[0].reason_code = "sync_disabled";
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "sync", "ok", d, Ptrs(none)),
            auditReasonLabel(auditViewOf(v), "sync_disabled"));
  d.attempts.clear();
  // The state is the same "skipped" as for the local copy above. Only the origin changes the
  // explanation: received content is not passed on a second time, whereas a local copy simply
  // started no sync.
  d.trace.origin = "remote";
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "sync", "skipped", d, Ptrs(none)), "远端接收内容不二次转发");
  d.trace.origin = "host_block";
  EXPECT_EQ(auditStageSummary(auditViewOf(v), "capture", "blocked", d, Ptrs(none)), "宿主在读取正文前拦截");

  // 1000 ms and 1500 ms add up to 2500 ms, shown as 2.50 s. The skipped state is checked first: it
  // gives a dash even though the same timed steps are passed in.
  const std::vector<AuditStep> timed{Step(1, "sync", "x", "ok", 1000), Step(2, "sync", "x", "ok", 1500)};
  EXPECT_EQ(auditStageDuration(auditViewOf(v), "sync", "skipped", Ptrs(timed)), "—");
  EXPECT_EQ(auditStageDuration(auditViewOf(v), "sync", "ok", Ptrs(timed)), "2.50 s");
  EXPECT_EQ(auditStageDuration(auditViewOf(v), "end", "active", Ptrs(none)), "活跃中");
  // The use stage reports how many times the content was used, not a time span, and both of these
  // steps have a zero duration anyway.
  EXPECT_EQ(auditStageDuration(auditViewOf(v), "use", "ok", Ptrs(two)), "2 次");
  EXPECT_EQ(auditStageDuration(auditViewOf(v), "commit", "ok", Ptrs(none)), "—");
  EXPECT_EQ(auditStageEmptyMessage(auditViewOf(v), "skipped"), "已跳过该阶段。");
  EXPECT_EQ(auditStageEmptyMessage(auditViewOf(v), "ok"), "该阶段无本机记录。");
}

TEST(AuditInspectorTexts, KeyValuePairs) {
  viewState v;
  AuditTraceDetail d = CopyDetail();
  const std::vector<AuditStep> none;
  // A plain local copy still names its entry and, by the origin, its source.
  auditKV kv = auditStageKV(auditViewOf(v), "capture", d, Ptrs(none), 0);
  // The three pairs are the entry type, the source and the content type with its size. Without an
  // app name the source repeats the origin label, and 2048 bytes read as 2.0 KB.
  ASSERT_EQ(kv.size(), 3u);
  const std::string origin = auditOriginLabel(auditViewOf(v), "local_system");
  EXPECT_EQ(kv[0], std::make_pair(std::string("入口类型"), origin + " (origin=local_system)"));
  EXPECT_EQ(kv[1].second, origin);
  EXPECT_EQ(kv[2].second, auditContentTypeLabel(auditViewOf(v), "text") + " · 2.0 KB");
  // Once an app name is known it replaces the origin label as the source, with the platform in
  // brackets behind it.
  d.trace.source_app_name = "Editor";
  d.trace.source_app_platform = "linux";
  EXPECT_EQ(auditStageKV(auditViewOf(v), "capture", d, Ptrs(none), 0)[1].second, "Editor (linux)");

  kv = auditStageKV(auditViewOf(v), "commit", d, Ptrs(none), 0);
  ASSERT_EQ(kv.size(), 1u) << "no history item, no reason";
  EXPECT_EQ(kv[0].first, "落库结果");
  // The last argument is the retention in days. Zero means that none was reported and falls back
  // to 30, while 90 below is shown as given.
  kv = auditStageKV(auditViewOf(v), "end", d, Ptrs(none), 0);
  EXPECT_EQ(kv[1].second, "默认 30 天，仅存本机") << "an unreported retention reads as 30";
  EXPECT_EQ(auditStageKV(auditViewOf(v), "end", d, Ptrs(none), 90)[1].second, "默认 90 天，仅存本机");

  // The target id in the metadata equals the actor set on the next line. Listing it again would
  // only repeat the actor, so the step yields two pairs: who did it, and how many entries were
  // removed.
  AuditStep s = Step(1, "", "trust.revoked", "ok", 0, json{{"target_id", "dev-1"}, {"removed_count", 4}});
  s.actor_id = "dev-1";
  kv = auditStepKV(auditViewOf(v), s);
  ASSERT_EQ(kv.size(), 2u) << "the subject equals the actor";
  EXPECT_EQ(kv[0], std::make_pair(std::string("执行者"), std::string("dev-1")));
  EXPECT_EQ(kv[1], std::make_pair(std::string("清理数量"), std::string("4 条")));
}

TEST(AuditInspectorTexts, StepRowDetails) {
  viewState v;
  // The expected row lists the phase, the main text and the detail. Without an actor the main text
  // is the label of the step type. With one, as in the guard row, the actor takes that place and
  // the type label moves to the front of the detail. A type with no known phase, such as sync.x,
  // leaves the first field empty.
  struct Case {
    AuditStep step;
    std::string actor;
    auditSubRow want;
  } cases[] = {
      {Step(1, "use", "use.applied", "ok"), "", {"apply", auditStepTypeLabel(auditViewOf(v), "use.applied"), ""}},
      {Step(2, "processing", "processor.guard", "ok", 0, json{{"persist", true}, {"sync", false}}),
       "plug.guard",
       {"guard", "plug.guard", auditStepTypeLabel(auditViewOf(v), "processor.guard") + " · persist=true, sync=false"}},
      // Half of the persistence pair says nothing.
      {Step(3, "processing", "enrich.completed", "ok", 0, json{{"persist", true}, {"added_tags", {"a", "b"}}}),
       "",
       {"enrich", auditStepTypeLabel(auditViewOf(v), "enrich.completed"), "标签：a, b"}},
      {Step(4, "sync", "sync.x", "ok", 0, json{{"transport_path", "derp"}, {"external_effect", "unknown"}}),
       "",
       {"", auditStepTypeLabel(auditViewOf(v), "sync.x"), "DERP 中继 · 外部效应未知"}},
  };
  for (auto& c : cases) {
    c.step.actor_id = c.actor;
    EXPECT_EQ(auditSubRowDetails(auditViewOf(v), c.step), c.want) << c.step.type;
  }
  EXPECT_EQ(auditAttemptLabel(auditViewOf(v), "automatic"), "自动分发");
  EXPECT_EQ(auditAttemptLabel(auditViewOf(v), ""), "发送尝试");
  // A trigger without a label of its own is shown as it came, so a new kind stays visible instead
  // of turning blank. Only an empty trigger gets the general wording.
  EXPECT_EQ(auditAttemptLabel(auditViewOf(v), "restore"), "restore");
}

// A target's route is read from the metadata of the sync steps. A step counts only if its attempt,
// target and backend all match and it names a transport path. The second half turns that evidence
// and the target's outcomes into pills.
TEST(AuditInspectorTexts, RouteEvidenceAndPills) {
  viewState v;
  AuditTarget t;
  t.target_id = "dev-1";
  t.backend_id = "be";
  auto meta = [](const std::string& target, const std::string& backend, const std::string& route,
                 const std::string& path) {
    return json{{"target_id", target}, {"backend_id", backend}, {"route", route}, {"transport_path", path}};
  };
  // The sequence number is 0 for every step built here, so "later" in these checks means later in
  // the vector, not a higher number.
  auto step = [&](std::string type, std::string attempt, json m) {
    AuditStep s = Step(0, "sync", std::move(type), "ok", 0, std::move(m));
    s.attempt_id = std::move(attempt);
    return s;
  };
  // Two route steps: the later one; a result step between them wins.
  std::vector<AuditStep> steps{step("sync.target_route", "a1", meta("dev-1", "be", "p2p", "derp")),
                               step("sync.target_route", "a1", meta("dev-1", "be", "p2p", "direct"))};
  EXPECT_EQ(auditTargetRoute(Ptrs(steps), "a1", t), (auditRouteEvidence{"p2p", "direct"}));
  // Inserting at index 1 puts the result step between the two route steps. It still beats the
  // route step behind it, so the kind of step ranks before its position: peer_relay is expected,
  // not direct.
  steps.insert(steps.begin() + 1, step("sync.target_result", "a1", meta("dev-1", "be", "p2p", "peer_relay")));
  EXPECT_EQ(auditTargetRoute(Ptrs(steps), "a1", t), (auditRouteEvidence{"p2p", "peer_relay"}));
  // Another attempt, another backend, or a step without a path is no evidence.
  const std::vector<AuditStep> others{step("sync.target_result", "a2", meta("dev-1", "be", "p2p", "direct")),
                                      step("sync.target_result", "a1", meta("dev-1", "other", "p2p", "direct")),
                                      step("sync.target_result", "a1", meta("dev-1", "be", "relay", ""))};
  // Each of the three steps fails on one condition: the attempt, the backend, or the empty
  // transport path. With no match left the evidence stays at its empty default instead of taking
  // the closest step.
  EXPECT_EQ(auditTargetRoute(Ptrs(others), "a1", t), auditRouteEvidence{});

  // A success over DERP is a warning; with nothing to say, one phase pill.
  t.p2p_outcome = "ok";
  auto pills = auditTargetRoutePills(auditViewOf(v), t, {"p2p", "derp"});
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0].title, "P2P · DERP 中继");
  // The outcome is "ok", but the path runs over DERP, so the tone is 3 and not the success tone 1.
  // A change that derives the tone from the outcome alone breaks this line.
  EXPECT_EQ(pills[0].tone, 3);
  AuditTarget quiet;
  // This target has no outcome for either path, no reason and no route evidence, so a single pill
  // has to describe its phase. The receipt stage and the failed status disagree on purpose to show
  // which of them is used.
  quiet.receipt_stage = "relay_stored";
  quiet.status = "failed";
  pills = auditTargetRoutePills(auditViewOf(v), quiet, {});
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0].key, "st");
  EXPECT_EQ(pills[0].tone, 2) << "the receipt stage wins over the status";
  // The target still has its p2p outcome from above. With the direct LAN route passed in, all four
  // sources now have something to say, and the keys fix both the set of pills and their order.
  t.relay_outcome = "remote_received";
  t.reason_code = "policy_blocked";
  pills = auditTargetRoutePills(auditViewOf(v), t, {"lan_direct", ""});
  std::vector<std::string> keys;
  for (const auto& p : pills) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"lan", "p2p", "relay", "reason"}));
}

// The inspector alone in a pane of the given width.
struct Inspector {
  // The window is 20 px wider and 20 px taller than the pane, so the pane's own size decides the
  // layout and not the window's edge.
  Inspector(float width, bool dark = false) : width(width), h(dark, static_cast<int>(width) + 20, 1400) {}
  // Two frames are the default because the layout depends on widths that are known only after a
  // first pass. Tests that read just the view state after a click run a single frame.
  void Frame(viewState& v, int frames = 2) {
    for (int i = 0; i < frames; ++i) {  // later frames see the measured widths
      h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
        ui::Style pane;
        pane.width = width;
        pane.height = 1380;
        ui.Open(ui::Kind::Box, pane);
        renderAuditInspector(auditViewOf(v), kit, ui, showBack);
        ui.Close();
      });
    }
  }
  // The rectangle comes from the frame drawn last, so Frame must have run before a click, and must
  // run again before the tree shows what the click changed.
  void Click(std::initializer_list<std::string_view> path) {
    const ui::Rect r = h.At(path).rect;
    h.win().Click(r.x + r.w / 2, r.y + r.h / 2);
  }
  // A pixel 3 px in from the element's left edge, halfway down (clear of
  // a centred label and of a 1 px border).
  ui::Color Probe(std::initializer_list<std::string_view> path) {
    const ui::Rect r = h.At(path).rect;
    return h.win().Pixel(r.x + 3, r.y + r.h / 2);
  }
  float width;
  bool showBack = false;
  Harness h;
};

// Puts the view state where a finished load would leave it: selected id, held detail and loaded id
// agree. It leaves the other flags alone, such as detailFailed, showStructured and the collapsed
// stages, so they carry over when a test shows several traces with one view state.
void Show(viewState& v, AuditTraceDetail d, bool historyAvailable = true) {
  v.auditTrail.selectedID = d.trace.trace_id;
  v.auditTrail.detail = std::make_shared<AuditTraceDetail>(std::move(d));
  // The loaded id is copied from the selection because d has already been moved from at this
  // point.
  v.auditTrail.detailLoadedID = v.auditTrail.selectedID;
  v.auditTrail.detailHistoryAvailable = historyAvailable;
}

TEST(AuditInspectorView, StatesHeaderAndMeta) {
  viewState v;
  Inspector w(620);
  w.Frame(v);
  EXPECT_EQ(w.h.At({"detail", "none", "msg"}).text, "选择左侧追踪，查看本机可核验的生命周期证据");
  EXPECT_NE(w.h.ui().Find("shield"), nullptr);
  // An id without a detail is the loading state. The frame before it had no selection at all and
  // showed the hint to choose a trace.
  v.auditTrail.selectedID = "x";
  w.Frame(v);
  EXPECT_EQ(w.h.At({"detail", "loading", "msg"}).text, "正在加载追踪详情…");

  AuditTraceDetail d = CopyDetail();
  d.trace.history_id = "hist_abcdefghijkl";
  // With no creation time the meta row falls back to the time of the last update, which is what
  // the text below expects.
  d.trace.created_ms = 0;
  d.trace.updated_ms = 1'700'000'000'000;
  Show(v, d);
  w.Frame(v);
  EXPECT_EQ(w.h.At({"meta-row", "meta"}).text,
            formatAuditFullTime(1'700'000'000'000) + " · 来源：" + auditOriginLabel(auditViewOf(v), "local_system"));
  EXPECT_EQ(w.h.At({"trace-id", "id"}).text, "trc_01234567") << "the first 12 bytes";
  EXPECT_EQ(w.h.At({"hist-chip", "text"}).text, "#abcdefgh");
  EXPECT_NE(w.h.ui().Find("resend"), nullptr);
  EXPECT_NE(w.h.ui().Find("head-top"), nullptr);
  EXPECT_EQ(w.h.Get("insp-head").style.padding.left, 18);
  EXPECT_NE(w.h.ui().Find("stage-ribbon"), nullptr);
  EXPECT_EQ(w.h.ui().Find("back-row"), nullptr);

  // The failed state wins over a detail still held.
  v.auditTrail.detailFailed = true;
  w.Frame(v);
  EXPECT_EQ(w.h.At({"detail", "loading", "msg"}).text, "追踪详情不可用。");
  EXPECT_EQ(w.h.ui().Find("insp-head"), nullptr);
  // The view state is reused by the rest of the test, so the flag must be cleared or the failed
  // message would hide each later trace.
  v.auditTrail.detailFailed = false;

  // Narrow: the actions under the title, the smaller side padding, a way back.
  Inspector n(440);
  // A width of 440 is stacked but not yet narrow in the layout table, so this covers the middle
  // layout. The back row appears because showBack is set; the wide inspector above left it off and
  // had none.
  n.showBack = true;
  Show(v, d, false);
  n.Frame(v);
  EXPECT_NE(n.h.ui().Find("head-top-stack"), nullptr);
  EXPECT_EQ(n.h.Get("insp-head").style.padding.left, 14);
  // The history item can no longer be opened, so the chip keeps the short id and adds that the
  // item was removed.
  EXPECT_EQ(n.h.At({"hist-chip", "text"}).text, "#abcdefgh · 已移除");
  v.auditTrail.detailOpen = true;
  n.Click({"back-row", "back"});
  n.Frame(v, 1);
  EXPECT_FALSE(v.auditTrail.detailOpen);

  // A system trace: no ribbon, one node per step, the last without a stem.
  AuditTraceDetail sys;
  sys.trace.trace_id = "trc_sys";
  sys.trace.kind = "system";
  // The three steps cover the variants of a node: one with a duration and an actor, one with
  // neither, and a failed one at the end of the line.
  sys.steps = {Step(1, "", "trust.changed", "active", 1500), Step(2, "", "trust.changed", "ok"),
               Step(3, "", "audit.cleared", "failed")};
  sys.steps[0].actor_id = "dev-a";
  Show(v, sys);
  w.Frame(v);
  EXPECT_EQ(w.h.ui().Find("stage-ribbon"), nullptr);
  // A single node keeps milliseconds even above one second. Only the stage totals switch to
  // seconds, where the same 1500 ms would read 1.50 s.
  EXPECT_EQ(w.h.At({"sys-1", "dur"}).text, "1500 ms");
  EXPECT_EQ(w.h.Child(w.h.Get("sys-2"), "dur"), nullptr);
  EXPECT_NE(w.h.Child(w.h.Get("sys-2"), "stem"), nullptr);
  EXPECT_EQ(w.h.Child(w.h.Get("sys-3"), "stem"), nullptr);
  EXPECT_EQ(w.h.Child(w.h.Get("sys-2"), "body"), nullptr) << "no pairs, no body";
  EXPECT_EQ(w.h.At({"sys-1", "kv", "r-0", "v"}).text, "dev-a");
  // An active step: a success pill beside an accent marker.
  const desktopkit::Kit& kit = w.h.kit();
  EXPECT_EQ(w.h.At({"sys-1", "pill"}).style.background, auditToneColors(kit, 1).bg);
  EXPECT_EQ(w.h.At({"sys-1", "marker"}).style.background, auditToneColors(kit, 2).bg);
  EXPECT_EQ(w.h.At({"sys-1", "glyph"}).text, "●");
  EXPECT_EQ(w.h.At({"sys-3", "glyph"}).text, "×");
}

TEST(AuditInspectorView, RibbonCardsCollapseAndHighlight) {
  viewState v;
  AuditTraceDetail d = CopyDetail();
  d.trace.stages.sync = "skipped";
  // The use stage now has two steps, but its state in the trace is still empty. Fading follows the
  // state and not the number of steps, so the card starts collapsed although it has content.
  d.steps = {Step(1, "use", "use.applied", "ok", 12), Step(2, "use", "use.applied", "failed")};
  Show(v, d);
  Inspector w(700);
  w.Frame(v);
  const auditPalette p = newAuditPalette(w.h.kit());
  // A faded stage: dim pill, dim card on the quieter fill, collapsed.
  EXPECT_FLOAT_EQ(w.h.Get("p-sync").style.opacity, 0.56f);
  EXPECT_FLOAT_EQ(w.h.At({"stage-sync", "card"}).style.opacity, 0.76f);
  EXPECT_EQ(w.h.At({"stage-sync", "card"}).style.background, p.cardSubtleBg);
  EXPECT_EQ(w.h.Child(w.h.Get("stage-sync"), "body"), nullptr);
  EXPECT_EQ(w.h.At({"stage-sync", "dur"}).text, "—");
  EXPECT_NE(w.h.Child(w.h.Get("stage-capture"), "stem"), nullptr);
  EXPECT_EQ(w.h.Child(w.h.Get("stage-end"), "stem"), nullptr);
  EXPECT_EQ(w.h.At({"stage-capture", "title"}).text, "① Capture · 本机捕获");
  // The use stage (empty state, so faded) opens on a click and stays open.
  w.Click({"stage-use", "hdr"});
  w.Frame(v);
  // The choice is stored per trace and stage, under the trace id, a colon and the stage name. A
  // stored false is what keeps a faded stage open, since without an entry it would collapse by
  // default. The lookup with at() throws if the click stored nothing.
  EXPECT_FALSE(v.auditTrail.collapsedStages.at(d.trace.trace_id + ":use"));
  EXPECT_EQ(w.h.At({"stage-use", "step-1", "dur"}).text, "12 ms");
  // The second step has a duration of 0, which counts as not measured, so the row has no duration
  // element instead of showing 0 ms.
  EXPECT_EQ(w.h.Child(w.h.Get("step-2"), "dur"), nullptr);
  EXPECT_EQ(w.h.At({"step-1", "phase", "t"}).text, "apply");

  // A ribbon press from the JSON view: the timeline, the stage open and
  // outlined until the highlight's deadline.
  v.auditTrail.showStructured = true;
  w.Frame(v);
  // The JSON view takes the place of the stage cards, but the ribbon stays on screen, so its sync
  // pill can still be clicked.
  EXPECT_EQ(w.h.ui().Find("stage-sync"), nullptr);
  w.Click({"p-sync"});
  w.Frame(v);
  EXPECT_FALSE(v.auditTrail.showStructured);
  EXPECT_EQ(v.auditTrail.highlightStage, "sync");
  EXPECT_NE(w.h.Child(w.h.Get("stage-sync"), "body"), nullptr);
  EXPECT_EQ(w.h.At({"stage-sync", "card"}).style.border_color, w.h.kit().Color("accent-500"));
  EXPECT_EQ(w.h.At({"stage-sync", "empty"}).text, "已跳过该阶段。");
  // Moving the deadline 1 ms into the past ends the highlight without waiting. The border must
  // return to its plain colour on the next frame although highlightStage has not been cleared
  // here.
  v.auditTrail.highlightUntil = std::chrono::system_clock::now() - std::chrono::milliseconds(1);
  w.Frame(v);
  EXPECT_EQ(w.h.At({"stage-sync", "card"}).style.border_color, p.cardBorder);

  // The incomplete callout sits above the view bar in both views.
  AuditTraceDetail inc = CopyDetail();
  inc.trace.trace_id = "trc_inc";
  inc.trace.incomplete = true;
  inc.trace.incomplete_reason = "service_restart";
  Show(v, inc);
  w.Frame(v);
  EXPECT_EQ(w.h.At({"inc-callout", "txt"}).text, "审计记录不完整（" +
                                                     auditReasonLabel(auditViewOf(v), "service_restart") +
                                                     "）：部分在途步骤未收到终态回执，受影响结果已标记为「未知」。");
}

// The grid has two forms. A wide pane puts two pairs in a row and names the row after its first
// pair, so four pairs give row-0 and row-2 and no row-4. A narrow pane gives each pair its own
// row, r-0 to r-3.
TEST(AuditInspectorView, KeyValueGridsByWidth) {
  viewState v;
  AuditTraceDetail d = CopyDetail();
  d.trace.os_marker = "concealed";
  d.trace.source_app_name = "Editor";
  // capture: entry, source, content type, marker: four pairs, two rows.
  Show(v, d);
  Inspector wide(700);
  wide.Frame(v);
  // The reference points into the tree of the last frame, so it is used up before this inspector
  // draws again. The narrow pane below has its own harness and does not disturb it.
  const ui::Element& grid = wide.h.At({"stage-capture", "kv"});
  EXPECT_NE(wide.h.Child(grid, "row-0"), nullptr);
  EXPECT_NE(wide.h.Child(grid, "row-2"), nullptr);
  EXPECT_EQ(wide.h.Child(grid, "row-4"), nullptr);
  // end: two pairs in one row, cells side by side.
  const ui::Rect c0 = wide.h.At({"stage-end", "kv", "c-0"}).rect, c1 = wide.h.At({"stage-end", "kv", "c-1"}).rect;
  EXPECT_LT(c0.right(), c1.x);
  EXPECT_FLOAT_EQ(c0.y, c1.y);
  Inspector narrow(400);
  narrow.Frame(v);
  EXPECT_NE(narrow.h.Child(narrow.h.At({"stage-capture", "kv"}), "r-3"), nullptr);
  EXPECT_EQ(narrow.h.Child(narrow.h.At({"stage-capture", "kv"}), "row-0"), nullptr);
}

// Wraps a transfer record in a single capture step of a remote trace. That step takes 1500 ms,
// which the stage header shows, while the durations inside the record belong to the single paths.
AuditTraceDetail Received(json transfer) {
  AuditTraceDetail d = CopyDetail();
  d.trace.trace_id = "trc_recv";
  d.trace.origin = "remote";
  d.steps = {Step(1, "capture", "receive.admitted", "ok", 1500, json{{"receive_transfer", std::move(transfer)}})};
  return d;
}

TEST(AuditInspectorView, ReceiveTransfers) {
  viewState v;
  Inspector w(700);
  // 12 chunks: one block each, P2P first.
  Show(v, Received(json{{"route", "hybrid"},
                        {"delivery_mode", "catchup"},
                        {"p2p", {{"chunks", 4}, {"bytes", 999}, {"transport_path", "direct"}, {"duration_ms", 61234}}},
                        {"relay", {{"chunks", 8}, {"bytes", 1}}}}));
  // Four P2P and eight relay chunks give the keys p2p-0 to p2p-3 and rly-0 to rly-7. The bytes are
  // 999 + 1 = 1000, still under 1024 and so shown in bytes, and the legend's shares are 99.9% and
  // 0.1% by bytes, not by chunks.
  w.Frame(v);
  EXPECT_EQ(w.h.At({"stage-capture", "title"}).text, "① Receive · 远端接收");
  EXPECT_EQ(w.h.At({"stage-capture", "hdr", "dur"}).text, "接收阶段耗时 1.50 s");
  EXPECT_EQ(w.h.At({"recv-transfer", "route", "lbl"}).text, "P2P（UDP 直连）+ 中转");
  EXPECT_NE(w.h.At({"recv-transfer", "route", "dots"}).children.size(), 0u);
  EXPECT_EQ(w.h.At({"recv-transfer", "delivery", "text"}).text, "补收");
  EXPECT_EQ(w.h.At({"recv-transfer", "summary"}).text, "共 12 块 · 1000 B");
  EXPECT_EQ(w.h.At({"recv-transfer", "legend"}).text, "P2P 99.9% · 中转 0.1%");
  EXPECT_NE(w.h.ui().Find("p2p-3"), nullptr);
  EXPECT_NE(w.h.ui().Find("rly-7"), nullptr);
  EXPECT_EQ(w.h.ui().Find("p2p-grp"), nullptr);
  EXPECT_EQ(w.h.At({"cards", "p2p", "title"}).text, "P2P 接收 · UDP 直连");
  EXPECT_EQ(w.h.At({"cards", "p2p", "dur"}).text, "61.23 s");
  // The relay record has no duration_ms. A missing time is reported as not recorded instead of as
  // zero.
  EXPECT_EQ(w.h.At({"cards", "relay", "dur"}).text, "未记录");
  // The blocks show their path's colour on screen.
  const desktopkit::Kit& kit = w.h.kit();
  EXPECT_EQ(w.Probe({"blocks", "p2p-0"}), auditToneColors(kit, 1).bg);
  EXPECT_EQ(w.Probe({"blocks", "rly-0"}), auditToneColors(kit, 2).bg);

  // 20 chunks, 3 by P2P: grouped, the small segment unlabelled.
  Show(v,
       Received(json{
           {"route", "hybrid"}, {"p2p", {{"chunks", 3}, {"bytes", 3}}}, {"relay", {{"chunks", 17}, {"bytes", 17}}}}));
  w.Frame(v);
  // Three of 20 chunks are 15% of the bar, too small a segment for its text, so the label is left
  // out. The 17 relay chunks keep theirs.
  EXPECT_EQ(w.h.Child(w.h.Get("p2p-grp"), "lbl"), nullptr);
  EXPECT_EQ(w.h.At({"rly-grp", "lbl"}).text, "中转 · 17 块");
  // Narrow: more than 8 chunks already group, and the cards stack.
  Show(v, Received(json{{"route", "relay"}, {"relay", {{"chunks", 9}, {"bytes", 9}}}}));
  Inspector n(400);
  n.Frame(v);
  EXPECT_EQ(n.h.ui().Find("p2p-grp"), nullptr) << "no P2P chunk, no segment";
  EXPECT_NE(n.h.ui().Find("rly-grp"), nullptr);
  // The transfer has no P2P record, yet the card is still drawn, dimmed and marked as unused, so
  // both paths can be compared. Only the segment in the bar disappears.
  EXPECT_EQ(n.h.At({"cards", "p2p", "metrics"}).text, "0 块 · 未使用");
  EXPECT_FLOAT_EQ(n.h.At({"cards", "p2p"}).style.opacity, 0.75f);
  EXPECT_GT(n.h.At({"cards", "relay"}).rect.y, n.h.At({"cards", "p2p"}).rect.y);

  // Unchunked P2P: the stream row; LAN direct: only the header.
  Show(v, Received(json{{"route", "p2p"}, {"p2p", {{"bytes", 2048}, {"transport_path", "direct"}}}}));
  // The record has bytes but no chunk count, so there are no blocks to draw and a stream row with
  // the byte total takes their place.
  w.Frame(v);
  EXPECT_EQ(w.h.At({"stream", "txt"}).text, "P2P 直连流（UDP，未启用分块）");
  EXPECT_EQ(w.h.At({"stream", "bytes"}).text, "2.0 KB");
  EXPECT_EQ(w.h.At({"cards", "p2p", "primary"}).text, "分块不适用");
  Show(v, Received(json{{"route", "lan_direct"}}));
  w.Frame(v);
  EXPECT_EQ(w.h.At({"recv-transfer", "route", "lbl"}).text, "局域网直传");
  EXPECT_EQ(w.h.Child(w.h.Get("recv-transfer"), "summary"), nullptr);
  EXPECT_EQ(w.h.Child(w.h.Get("recv-transfer"), "body"), nullptr);
  // An older entry without a record.
  AuditTraceDetail old = Received(json::object());
  // Received always writes a receive_transfer key, even for an empty record. Replacing the whole
  // metadata removes the key, which is the case that leads to the explanation below.
  old.steps[0].meta = json::object();
  Show(v, old);
  w.Frame(v);
  EXPECT_EQ(w.h.At({"recv-transfer", "none", "why"}).text, "旧记录未采集传输路径与分块明细。");
}

TEST(AuditInspectorView, AttemptsAndTheHistoryLink) {
  viewState v;
  AuditTraceDetail d = CopyDetail();
  d.trace.history_id = "hist_abcdefghijkl";
  // One attempt is in flight with an operation id, the other has neither targets nor an operation.
  // Together they cover the pill choice in the header and the row for an attempt without targets.
  AuditAttempt busy;
  busy.attempt_id = "att_0123456789abcdef01234567";
  busy.operation_id = "op_0123456789abcdef";
  busy.in_flight = true;
  AuditAttempt idle;
  idle.attempt_id = "att_2";
  idle.disposition = "skipped";
  d.attempts = {busy, idle};
  Show(v, d);
  Inspector w(700);
  w.Frame(v);
  const ui::Element& box = w.h.Get("att-" + busy.attempt_id);
  EXPECT_EQ(w.h.Child(box, "id") ? w.h.Child(*w.h.Child(box, "id"), "text")->text : "", "att_01234567");
  // Ids are cut to 12 bytes including their prefix, so op_0123456789abcdef becomes op_012345678.
  // Both child lookups are dereferenced directly, so a missing element crashes here instead of
  // failing a check.
  EXPECT_EQ(w.h.Child(*w.h.Child(box, "op"), "text")->text, "op=op_012345678");
  EXPECT_EQ(w.h.Child(box, "flight"), nullptr) << "an operation id wins over the in-flight pill";
  EXPECT_EQ(w.h.At({"att-att_2", "empty", "txt"}).text, "skipped");
  EXPECT_EQ(w.h.At({"att-att_2", "empty", "disp", "text"}).text, "skipped");
  EXPECT_NE(w.h.ui().Find("ev-note"), nullptr);

  // The link leads to the history page and opens the inspector there. Show marks the history as
  // available by default, and the trace has a history id to jump to.
  w.Click({"jump-hist", "btn"});
  w.Frame(v, 1);
  EXPECT_EQ(v.page, "history");
  EXPECT_TRUE(v.inspector);
}

}  // namespace
}  // namespace kivo::desktopui

namespace kivo::desktopui {
namespace {

TEST(AuditJSONBlocks, CutIntoBlocksThatJoinBackToTheText) {
  struct Case {
    std::string text;
    size_t per;
    std::vector<int> lines;
  } cases[] = {
      {"", 3, {}},           {"{}", 3, {1}},           {"a\nb\nc", 3, {3}}, {"a\nb\nc\nd", 3, {3, 1}},
      {"a\nb\nc\n", 3, {3}}, {"a\n\nb", 1, {1, 1, 1}}, {"a\nb", 0, {1, 1}},  // at least one line a block
  };
  for (const auto& c : cases) {
    const auditJSONBlocks b = auditJSONBlocksOf(c.text, c.per);
    EXPECT_EQ(b.lines, c.lines) << c.text;
    EXPECT_EQ(b.text, c.text);
    std::string joined;
    // The blocks do not hold the line break that separates them, so exactly one is put back
    // between neighbours. A block that kept its own break would double it here.
    for (size_t i = 0; i < b.blocks.size(); ++i) joined += (i ? "\n" : "") + b.blocks[i];
    // What the blocks show is the text, up to a last line break.
    EXPECT_EQ(joined, c.text.ends_with('\n') ? c.text.substr(0, c.text.size() - 1) : c.text) << c.text;
  }
}

TEST(AuditJSONBlocks, OnlyBlocksMeetingTheViewAreBuilt) {
  const std::vector<float> h{100, 100, 100, 100, 100};  // 0..500 from top 0
  // The expected range holds the first block, the one past the last, and the heights left out
  // before and after. In each row the left-out heights plus the built blocks make 500: for a view
  // from 150 to 250, blocks 1 and 2 are built with 100 before and 200 after.
  struct Case {
    float top, from, to;
    auditBlockRange want;
  } cases[] = {
      {0, 0, 150, {0, 2, 0, 300}},    {0, 150, 250, {1, 3, 100, 200}},
      {-300, 0, 100, {2, 5, 200, 0}},  // scrolled down: the last two and the one touching the view
      {0, 600, 700, {4, 5, 400, 0}},   // a view below the text: its last block
      {500, 0, 100, {0, 1, 0, 400}},   // a view above the text: its first block
      {0, 0, 1000, {0, 5, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auditVisibleBlocks(h, c.top, c.from, c.to), c.want) << c.top << " " << c.from << " " << c.to;
  }
  // Without blocks there is no nearest one to fall back to, so the range stays empty.
  EXPECT_EQ(auditVisibleBlocks({}, 0, 0, 100), auditBlockRange{});
}

// A trace of 2,000 steps: the JSON panel builds a window's worth of its
// text, scrolling brings the later blocks in, and the copy takes it whole.
TEST(AuditJSONBlocks, ALongTraceLaysOutOnlyWhatIsInView) {
  viewState v;
  AuditTraceDetail d = CopyDetail();
  // Each step prints as eight lines, its braces included, so 2,000 of them give over 16,000 lines,
  // or more than 660 blocks of 24 lines. Building them all would fail the limit of 12 below by
  // far.
  for (int i = 1; i <= 2000; ++i) d.steps.push_back(Step(i, "sync", "sync.target_route", "ok", i));
  const std::string whole = auditStructuredJSON(d);
  Show(v, d);
  v.auditTrail.showStructured = true;
  Inspector w(620);
  w.Frame(v, 3);
  // Reads the block numbers back from the element keys, "b-0" giving 0. The checks below use the
  // first and last entry as the lowest and highest number, so they rely on the tree listing the
  // blocks in order.
  auto built = [&] {
    std::vector<int> out;
    for (const auto& e : w.h.ui().elements()) {
      if (e.key.starts_with("b-")) out.push_back(std::stoi(e.key.substr(2)));
    }
    return out;
  };
  const std::vector<int> first = built();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), 0);
  EXPECT_LT(first.size(), 12u) << "a window of 1,400 px shows a few blocks of 24 lines";
  EXPECT_NE(w.h.ui().Find("below"), nullptr);
  EXPECT_EQ(w.h.ui().Find("above"), nullptr);
  EXPECT_NE(w.h.At({"json-panel", "box", "code", "b-0"}).text.find("\"trace_id\": \"trc_0123456789abcdef01234567\""),
            std::string::npos);

  // The copy takes the whole text, not what is built.
  w.Click({"json-panel", "hdr", "copy"});
  w.Frame(v, 1);
  EXPECT_EQ(v.clipboardWrite, whole);

  // Far down: the first block is gone, later ones are there.
  const ui::Rect pane = w.h.Get("json-panel").rect;
  for (int i = 0; i < 40; ++i) {
    // The pointer stays at the same height inside the pane while the text moves beneath it. A
    // frame follows each turn of the wheel, so the panel picks its blocks anew at each position
    // rather than after one large jump.
    w.h.win().Wheel(pane.x + 20, 700, 2000);
    w.Frame(v, 1);
  }
  w.Frame(v, 2);
  const std::vector<int> later = built();
  ASSERT_FALSE(later.empty());
  // The two sets must not overlap at all: the lowest block built now lies beyond the highest one
  // built at the start.
  EXPECT_GT(later.front(), first.back());
  EXPECT_NE(w.h.ui().Find("above"), nullptr);
  EXPECT_LT(later.size(), 12u);
}

}  // namespace
}  // namespace kivo::desktopui
