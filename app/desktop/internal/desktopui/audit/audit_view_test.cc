/*
 * Checks what the audit view shows: day groups, labels, tones, icon tiles, widths, filters,
 * storage figures, receive statistics, colours and the structured JSON of a detail. The tests fill
 * a viewState or a plain audit record by hand, call the view's functions and compare the results
 * with literal values. Functions that produce translated text take the state through auditViewOf,
 * so a change of v.language shows in the next call. Tests that depend on local time use the
 * AuditInZone fixture. Several tests go on changing one object from check to check, so the order
 * of their lines matters.
 */
#include "app/desktop/internal/desktopui/audit/audit_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

// Runs the test in a fixed zone with daylight saving time, so calendar-day
// rules are checked across a 23-hour day too. Restores the zone after.
class AuditInZone : public ::testing::Test {
 protected:
  // The old value is copied into a string before setenv, because the pointer from getenv may no
  // longer be valid once the variable changes. tzset then makes the C library take up the new
  // zone.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    had_ = getenv("TZ") != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // not there before is removed rather than set to an empty string.
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Unix ms of a Berlin wall-clock time.
  static int64_t At(int y, int mo, int d, int h, int mi, int s) {
    // Zeroes every field first, as mktime also reads ones that are not set here.
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out from the zone's rules whether summer time applies. A
    // fixed 0 or 1 would shift the times on one side of the change on 30 March 2025 by an hour.
    tm.tm_isdst = -1;
    // mktime gives seconds. The cast comes before the multiplication so that the product is
    // computed in 64 bits even where time_t is narrower.
    return static_cast<int64_t>(mktime(&tm)) * 1000;
  }

 private:
  std::string saved_;
  // Kept apart from saved_, which is empty both when TZ was unset and when it was set to nothing.
  bool had_ = false;
};

// A time of 0 stands for no time. The fields not set here keep their defaults, so grouping tests
// depend on the id and the two times alone.
AuditTraceSummary Stamped(const std::string& id, int64_t created, int64_t updated = 0) {
  AuditTraceSummary t;
  t.trace_id = id;
  t.created_ms = created;
  t.updated_ms = updated;
  return t;
}

// Copies labels and trace ids out of the groups, in their order, so that they can be compared with
// a literal. The groups hold pointers to traces, so the traces must still be alive when this runs;
// the result no longer needs them.
std::vector<std::pair<std::string, std::vector<std::string>>> Flat(const std::vector<auditDayGroup>& g) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& group : g) {
    std::vector<std::string> ids;
    for (const auto* t : group.items) ids.push_back(t->trace_id);
    out.emplace_back(group.label, ids);
  }
  return out;
}

using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST_F(AuditInZone, DaysFollowTheLocalCalendarAroundMidnight) {
  viewState v;
  const int64_t now = At(2025, 3, 7, 0, 10, 0);  // ten past midnight
  // The traces are in no order of time, and the days are interleaved. "unknown" has neither time,
  // while "by-update" has no creation time and is placed by its update time, 00:05 today.
  std::vector<AuditTraceSummary> traces = {
      Stamped("just-after", At(2025, 3, 7, 0, 0, 1)),
      Stamped("just-before", At(2025, 3, 6, 23, 59, 59)),
      Stamped("unknown", 0, 0),
      Stamped("by-update", 0, At(2025, 3, 7, 0, 5, 0)),
      Stamped("older", At(2025, 3, 5, 23, 59, 59)),
      Stamped("today-again", At(2025, 3, 7, 0, 9, 0)),
  };
  // Groups come in the order in which their day first appears in the input, which is why the
  // unknown date stands before 2025-03-05. Within a group the traces keep their input order:
  // "today-again" is last in the list and joins the first group.
  EXPECT_EQ(Flat(groupAuditTracesByDay(auditViewOf(v), traces, now)),
            (Groups{{"今天", {"just-after", "by-update", "today-again"}},
                    {"昨天", {"just-before"}},
                    {"未知日期", {"unknown"}},
                    {"2025-03-05", {"older"}}}));
  // No traces means no groups at all, not an empty group for today.
  EXPECT_TRUE(groupAuditTracesByDay(auditViewOf(v), {}, now).empty());

  // The day after the spring change is 23 hours long: 23:30 the evening
  // before is still yesterday although more than 24 hours ago.
  const int64_t afterChange = At(2025, 3, 31, 0, 15, 0);
  // Clocks go forward on 30 March, so "d" is just 23 hours 45 minutes before now yet two calendar
  // dates back, and gets its date as label. Taking 24 hours off the midnight that begins 31 March
  // would reach 23:00 on 29 March and wrongly count "d" as yesterday.
  traces = {Stamped("y", At(2025, 3, 30, 0, 10, 0)), Stamped("d", At(2025, 3, 29, 23, 30, 0))};
  EXPECT_EQ(Flat(groupAuditTracesByDay(auditViewOf(v), traces, afterChange)),
            (Groups{{"昨天", {"y"}}, {"2025-03-29", {"d"}}}));
}

// The list's day groups are kept between frames and made again exactly
// when what they show changed: a page of traces read (appended or in
// place of the list, even of the same length), the local date passing
// midnight, the language; a later time of the same day or a frame with
// nothing new keeps them. After each step they equal a fresh grouping.
TEST_F(AuditInZone, DayGroupsAreMadeAgainOnlyWhenTracesDateOrLanguageChange) {
  viewState v;
  // Feeds a page of traces through applyAuditList, with the revision and query key the view holds
  // at that moment, so that it passes as the answer to the current query. With appended false the
  // page replaces the list; with true it is added at the end.
  auto read = [&](std::vector<AuditTraceSummary> traces, bool appended) {
    AuditListResult r;
    r.traces = std::move(traces);
    applyAuditList(auditViewOf(v), {v.auditTrail.readRevision, auditQueryKey(auditViewOf(v)), appended}, std::move(r));
  };
  const int64_t evening = At(2025, 3, 6, 22, 0, 0);
  read({Stamped("a", At(2025, 3, 6, 9, 0, 0)), Stamped("b", At(2025, 3, 5, 9, 0, 0))}, false);

  // One frame: the change to make first, the time of the frame, whether the cache must rebuild,
  // and the groups expected afterwards.
  struct Step {
    const char* what;
    std::function<void()> change;
    int64_t now;
    bool remade;
    // Left empty in the language steps, where the labels are translated; those steps are checked
    // against the fresh grouping and by the label checks after the loop.
    Groups want;
  };
  // The steps build on each other through the shared view state and cache, so they can't be
  // reordered or run alone.
  const Step steps[] = {
      {"the first frame", [] {}, evening, true, {{"今天", {"a"}}, {"昨天", {"b"}}}},
      {"nothing new", [] {}, evening, false, {{"今天", {"a"}}, {"昨天", {"b"}}}},
      {"later the same day", [] {}, At(2025, 3, 6, 23, 59, 59), false, {{"今天", {"a"}}, {"昨天", {"b"}}}},
      {"a page appended",
       [&] { read({Stamped("c", At(2025, 3, 6, 8, 0, 0))}, true); },
       evening,
       true,
       {{"今天", {"a", "c"}}, {"昨天", {"b"}}}},
      {"the list read again, as long as before",
       [&] {
         // The list held a, b and c, and now holds three other traces. A cache that compared
         // lengths alone would keep the old groups here.
         read({Stamped("x", At(2025, 3, 6, 7, 0, 0)), Stamped("y", At(2025, 3, 6, 6, 0, 0)),
               Stamped("z", At(2025, 3, 5, 6, 0, 0))},
              false);
       },
       evening,
       true,
       {{"今天", {"x", "y"}}, {"昨天", {"z"}}}},
      {"past midnight", [] {}, At(2025, 3, 7, 0, 0, 1), true, {{"昨天", {"x", "y"}}, {"2025-03-05", {"z"}}}},
      {"the next frame", [] {}, At(2025, 3, 7, 0, 0, 2), false, {{"昨天", {"x", "y"}}, {"2025-03-05", {"z"}}}},
      {"another language", [&] { v.language = "en"; }, At(2025, 3, 7, 0, 0, 3), true, {}},
      {"the same language", [] {}, At(2025, 3, 7, 0, 0, 4), false, {}},
  };
  // One cache serves all steps. It starts with nothing grouped, so the first Refresh has to report
  // a rebuild even though the step changes nothing.
  auditDayGroupCache cache;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.change();
    // Refresh must run before cache.groups is read, since it brings the groups up to date and
    // reports whether they were made again.
    EXPECT_EQ(cache.Refresh(auditViewOf(v), st.now), st.remade);
    const Groups fresh = Flat(groupAuditTracesByDay(auditViewOf(v), v.auditTrail.traces, st.now));
    // Also compared when nothing was rebuilt, which shows that the kept groups still point at the
    // right traces and carry the right labels.
    EXPECT_EQ(Flat(cache.groups), fresh);
    if (!st.want.empty()) {
      EXPECT_EQ(fresh, st.want);
    }
  }
  // The language step's labels are the translated ones.
  ASSERT_FALSE(cache.groups.empty());
  // After midnight x and y, both of 6 March, form the first group, so its label is the one for
  // yesterday.
  EXPECT_EQ(cache.groups.front().label, v.tr("昨天"));
  // Without this check the one above would also pass if tr returned the Chinese text unchanged.
  EXPECT_NE(cache.groups.front().label, "昨天");
}

TEST_F(AuditInZone, TimesAreLocalZeroPaddedAndEmptyWithoutATime) {
  // Hour, minute and second have one digit each, so a missing leading zero would show in either
  // format.
  const int64_t t = At(2025, 3, 7, 9, 5, 3);
  EXPECT_EQ(formatAuditShortTime(t), "09:05:03");
  EXPECT_EQ(formatAuditFullTime(t), "2025-03-07 09:05:03");
  // Zero and negative times both count as no time and give an empty text instead of a date around
  // 1970.
  EXPECT_EQ(formatAuditShortTime(0), "");
  EXPECT_EQ(formatAuditFullTime(-5), "");
}

TEST(AuditVocabulary, NumbersAndAlphas) {
  // Below 1000 ms the value is shown whole in milliseconds; from 1000 on it is in seconds with two
  // decimals, so 1234 reads 1.23 s.
  const std::pair<int64_t, const char*> durations[] = {{0, "0 ms"}, {999, "999 ms"}, {1000, "1.00 s"}, {1234, "1.23 s"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(auditDuration(ms), text);
  // The product is rounded, not cut off: 255 * 0.45 = 114.75 gives 115, and 255 * 0.14 = 35.7
  // gives 36.
  EXPECT_EQ(auditScaleAlpha(255, 0.45f), 115);
  EXPECT_EQ(auditScaleAlpha(255, 0.14f), 36);
  EXPECT_EQ(auditScaleAlpha(255, 0.32f), 82);
  EXPECT_EQ(auditScaleAlpha(0, 0.45f), 0);
  // Results are held within 0 to 255: 200 * 2 = 400 becomes 255, and a negative factor gives 0
  // instead of wrapping round.
  EXPECT_EQ(auditScaleAlpha(200, 2.0f), 255);
  EXPECT_EQ(auditScaleAlpha(200, -1.0f), 0);
}

TEST(AuditVocabulary, Tones) {
  // An empty or unrecognised code falls back to the neutral tone 0, while "unknown" is a code of
  // its own with tone 3.
  const std::pair<const char*, int> states[] = {
      {"ok", 1},      {"dedup", 1},    {"active", 1},  {"pending", 2},    {"in_flight", 2}, {"warn", 3},
      {"partial", 3}, {"blocked", 3},  {"unknown", 3}, {"terminated", 3}, {"failed", 4},    {"skipped", 0},
      {"", 0},        {"new-code", 0}};
  for (const auto& [s, tone] : states) {
    EXPECT_EQ(stageStateTone(s), tone) << s;
    // The marker follows the state's tone except for "active", which has tone 1 as a state but 2
    // as a marker.
    EXPECT_EQ(stageMarkerTone(s), std::string(s) == "active" ? 2 : tone) << s;
  }
  EXPECT_EQ(auditTransportPathTone("derp"), 3);
  EXPECT_EQ(auditTransportPathTone("peer_relay"), 2);
  // An empty transport path is not treated as an unknown code; it gets tone 1.
  EXPECT_EQ(auditTransportPathTone(""), 1);
  // The receipt stage wins over the status.
  EXPECT_EQ(receiptTone("relay_stored", "failed"), 2);
  EXPECT_EQ(receiptTone("local_written", ""), 2);
  EXPECT_EQ(receiptTone("remote_received", "failed"), 1);
  EXPECT_EQ(receiptTone("remote_discarded", ""), 3);
  // With no receipt stage the status decides, so the same "failed" that was overruled above now
  // gives 4.
  EXPECT_EQ(receiptTone("", "failed"), 4);
  EXPECT_EQ(receiptTone("", "unknown"), 3);
  EXPECT_EQ(receiptTone("", "queued"), 0);
  for (const char* o : {"ok", "delivered", "remote_received"}) EXPECT_EQ(routeOutcomeTone(o), 1) << o;
  // A failed route has tone 3 here, whereas a failed stage or receipt status has 4.
  for (const char* o : {"failed", "timeout", "unknown", "probe_timeout"}) EXPECT_EQ(routeOutcomeTone(o), 3) << o;
  EXPECT_EQ(routeOutcomeTone("relay_stored"), 2);
}

TEST(AuditVocabulary, LabelsTranslateAndUnknownCodesShowRaw) {
  viewState v;
  EXPECT_EQ(auditStageStateLabel(auditViewOf(v), ""), "不可用");
  EXPECT_EQ(auditStageStateLabel(auditViewOf(v), "in_flight"), "待确认");
  EXPECT_EQ(auditOriginLabel(auditViewOf(v), "remote"), "已配对设备");
  // A code without a translation is shown as it stands, so a new code stays visible instead of
  // turning into a blank.
  EXPECT_EQ(auditOriginLabel(auditViewOf(v), "brand_new"), "brand_new");
  EXPECT_EQ(auditReasonLabel(auditViewOf(v), "custom_keyword"), "自定义关键词");
  EXPECT_EQ(auditReasonLabel(auditViewOf(v), "policy_filtered"), "策略禁止");
  EXPECT_EQ(auditReasonLabel(auditViewOf(v), "brand_new"), "brand_new");
  EXPECT_EQ(auditStepTypeLabel(auditViewOf(v), "channel.auto_apply_disabled"), "已停用渠道的自动写入");
  EXPECT_EQ(auditStepTypeLabel(auditViewOf(v), "sync.new_step"), "sync.new_step");
  // This code has a tone of its own in routeOutcomeTone but no label, so its raw text is shown.
  EXPECT_EQ(auditRouteOutcomeLabel(auditViewOf(v), "probe_timeout"), "probe_timeout");
  EXPECT_EQ(auditContentTypeLabel(auditViewOf(v), ""), "内容");
  EXPECT_EQ(auditReceiptLabel(auditViewOf(v), "relay_stored", "failed"), "中转已存储（对端未确认）");
  EXPECT_EQ(auditReceiptLabel(auditViewOf(v), "", "failed"), "发送失败");
  EXPECT_EQ(auditReceiptLabel(auditViewOf(v), "", "cancelled"), "已取消");
  // With neither stage nor status the receipt reads as queued.
  EXPECT_EQ(auditReceiptLabel(auditViewOf(v), "", ""), "排队中");
  EXPECT_EQ(auditImpactBadge(auditViewOf(v), "blocked", ""), (auditBadge{"策略拦截", 3}));
  // The reason is translated and joined to the impact with a dot; without a reason, as in the line
  // before, the joint is left out too.
  EXPECT_EQ(auditImpactBadge(auditViewOf(v), "blocked", "custom_keyword"), (auditBadge{"策略拦截 · 自定义关键词", 3}));
  EXPECT_EQ(auditImpactBadge(auditViewOf(v), "local_only", ""), (auditBadge{"仅本机", 0}));

  // In another language the same codes read in it.
  v.language = "en";
  EXPECT_EQ(auditStageStateLabel(auditViewOf(v), "ok"), "Completed");
  EXPECT_EQ(auditImpactBadge(auditViewOf(v), "blocked", "custom_keyword").text, "Blocked by policy · Custom keywords");
  EXPECT_EQ(auditStepTypeLabel(auditViewOf(v), "commit.stored"), "Saved to local history");
}

TEST(AuditVocabulary, TargetPhaseTags) {
  AuditTarget t;
  t.backend_id = "builtin.nettrell";
  t.relay_outcome = "relay_stored";
  t.p2p_outcome = "remote_received";
  // Both routes have an outcome here, and the peer's receipt over p2p counts for more than the
  // copy stored at the relay.
  EXPECT_EQ(auditTargetPhaseTag(t), "nettrell");
  t.p2p_outcome = "failed";
  // With p2p failed, the relay outcome still set from above decides the tag.
  EXPECT_EQ(auditTargetPhaseTag(t), "relay");
  t.target_kind = "channel";
  // The target kind is looked at before backend and outcomes, which are all still filled in.
  EXPECT_EQ(auditTargetPhaseTag(t), "channel");
  AuditTarget other;
  other.backend_id = "webdav";
  EXPECT_EQ(auditTargetPhaseTag(other), "webdav");
  // A target with nothing set still gets a tag, the general "sync".
  EXPECT_EQ(auditTargetPhaseTag(AuditTarget{}), "sync");
}

TEST(AuditRows, TitlesSubtitlesAndTiles) {
  viewState v;
  // Makes a plain local text copy and lets fn change the fields a case is about, so each case
  // states just what differs.
  auto trace = [](auto fn) {
    AuditTraceSummary t;
    t.kind = "copy";
    t.origin = "local_system";
    t.content_type = "text";
    // Zero is a known size and is shown as 0 B. The "no size" case uses -1, which drops the size
    // from the title.
    t.size_bytes = 0;
    fn(t);
    return t;
  };
  struct Case {
    const char* name;
    AuditTraceSummary t;
    std::string title, subtitle;
    auditTileSpec tile;
  };
  // Where several conditions hold, the cases fix which one wins: an incomplete record that is also
  // blocked shows the warning tile and the text about missing stages, not the policy block. With
  // three targets the subtitle names two and gives the total.
  const Case cases[] = {
      {"local copy of 0 bytes", trace([](auto&) {}), "本机文本 · 0 B", "来源：系统剪贴板 · 已写入本机历史", {"text", "blue"}},
      {"no size", trace([](auto& t) { t.size_bytes = -1; t.content_type = "image"; }), "本机图片", "来源：系统剪贴板 · 已写入本机历史",
       {"image", "blue"}},
      {"application", trace([](auto& t) { t.source_app_id = "org.editor"; t.size_bytes = 2048; }), "org.editor 复制文本 · 2.0 KB",
       "来源：系统剪贴板 · 已写入本机历史", {"text", "blue"}},
      {"three targets", trace([](auto& t) { t.target_ids = {"d1", "d2", "d3"}; }), "本机文本 · 0 B", "涉及目标：d1、d2 等 3 个目标",
       {"text", "blue"}},
      {"one target", trace([](auto& t) { t.target_ids = {"d1"}; }), "本机文本 · 0 B", "涉及目标：d1", {"text", "blue"}},
      {"remote", trace([](auto& t) { t.origin = "remote"; t.content_type = "files"; }), "收到远端文件 · 0 B",
       "来源：已配对设备 · 仅本机落库与消费，不二次转发", {"download", "lime"}},
      {"incomplete and blocked",
       trace([](auto& t) { t.incomplete = true; t.incomplete_reason = "queue_overflow"; t.impact = "blocked"; t.primary_reason = "custom_keyword"; }),
       "本机文本 · 0 B", "审计记录不完整（队列溢出），部分阶段最终结果未知", {"warning", "rose"}},
      {"blocked", trace([](auto& t) { t.impact = "blocked"; t.primary_reason = "custom_keyword"; }), "本机文本 · 0 B",
       "命中策略规则（自定义关键词），已阻止继续处理或同步", {"shield", "orange"}},
      {"host block", trace([](auto& t) { t.origin = "host_block"; t.os_marker = "ConcealedType"; }), "本机剪贴板捕获已拦截（未读取正文）",
       "宿主检测到 ConcealedType，在读取正文前拦截捕获", {"shield", "orange"}},
      {"large file", trace([](auto& t) { t.primary_reason = "large_file_auto_sync_blocked"; t.content_type = "directory"; }),
       "本机文件夹 · 0 B", "超限文件不会自动同步。可在局域网内手动发送。", {"folder", "lime"}},
      {"reason only", trace([](auto& t) { t.origin = "action"; t.primary_reason = "no_targets"; }), "Action 生成文本 · 0 B",
       "Action 衍生 · 无可用目标", {"plugins", "purple"}},
      {"system revoked", trace([](auto& t) { t.kind = "system"; t.entry_type = "trust.device_revoked"; }), "已撤销设备信任",
       "本机系统与信任状态变更", {"shield", "orange"}},
      {"system trust", trace([](auto& t) { t.kind = "system"; t.entry_type = "trust.device_trusted"; t.target_ids = {"dev9"}; }),
       "已信任设备", "涉及对象：dev9", {"lock", "lime"}},
      {"system cleared", trace([](auto& t) { t.kind = "system"; t.entry_type = "audit.cleared"; }), "已清空审计日志",
       "旧记录已清空并提交清空回执", {"shield", "blue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auditTraceTitle(auditViewOf(v), c.t), c.title);
    EXPECT_EQ(auditTraceSubtitle(auditViewOf(v), c.t), c.subtitle);
    // The tile depends on the trace alone, so unlike title and subtitle it takes no view and
    // doesn't change with the language.
    EXPECT_EQ(auditOriginTileSpec(c.t), c.tile);
  }
}

TEST(AuditRows, MicroBarStates) {
  AuditTraceSummary copy;
  copy.stages = {"ok", "ok", "dedup", "pending", "", "skipped"};
  // An empty state stays in the list, so each later stage keeps its position in the bar.
  EXPECT_EQ(auditMicroBarStates(copy), (std::vector<std::string>{"ok", "ok", "dedup", "pending", "", "skipped"}));
  AuditTraceSummary sys;
  sys.kind = "system";
  // A system event has a single state in place of the copy stages: its impact, or "ok" when the
  // impact is empty.
  EXPECT_EQ(auditMicroBarStates(sys), (std::vector<std::string>{"ok"}));
  sys.impact = "failed";
  EXPECT_EQ(auditMicroBarStates(sys), (std::vector<std::string>{"failed"}));
}

TEST(AuditLayout, WidthRules) {
  struct Case {
    float window, body;
    bool narrow, compact;
    float search;
    bool single;
    float master, inspector;
  };
  // The rows sit on both sides of each limit: narrow ends at a window of 820, compact at 1020, and
  // single at a body of 700. In single mode the inspector gets the whole body, 699 of 699;
  // otherwise it gets what the master leaves, 700 - 300 = 400. The row 1400/600 separates the
  // inputs: the window is wide, but the small body alone turns single on.
  const Case cases[] = {
      {819, 699, true, true, 190, true, 300, 699},
      {820, 700, false, true, 190, false, 300, 400},
      {1019, 919, false, true, 190, false, 300, 619},
      {1020, 920, false, false, 240, false, 368, 552},
      {1400, 1000, false, false, 240, false, 368, 632},
      {1400, 600, false, false, 240, true, 300, 600},
      {0, 0, false, false, 240, false, 368, 360},  // nothing measured, no window yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window << "/" << c.body);
    auditLayout l = auditLayoutFor(c.window, c.body);
    EXPECT_EQ(l.narrow, c.narrow);
    EXPECT_EQ(l.compact, c.compact);
    EXPECT_EQ(l.searchWidth, c.search);
    EXPECT_EQ(l.single, c.single);
    EXPECT_EQ(l.masterWidth, c.master);
    EXPECT_EQ(l.inspectorWidth, c.inspector);
  }
  // Before the body was measured its width follows from the window's.
  EXPECT_EQ(auditLayoutFor(1200, 0).bodyWidth, 930);
  // The width taken off the window falls in steps: 270 at 1200 and 900, 56 at 800 (800 - 56 =
  // 744), and nothing at 600.
  EXPECT_EQ(auditLayoutFor(800, 0).bodyWidth, 744);
  EXPECT_EQ(auditLayoutFor(600, 0).bodyWidth, 600);
  EXPECT_EQ(auditLayoutFor(900, 0).bodyWidth, 630);
}

TEST(AuditLayout, HeadingAndBanner) {
  viewState v;
  auto& s = v.auditTrail;
  s.availability.status = "unavailable";
  EXPECT_EQ(auditWorkspaceHeading(auditViewOf(v), false).subtitle, "共 0 条")
      << "not loaded yet: no claim about the store";
  EXPECT_EQ(auditAvailabilityBanner(auditViewOf(v)).key, "");
  // Until the first load the status is ignored, so the same "unavailable" set above shows up only
  // from here on.
  s.loaded = true;
  EXPECT_EQ(auditWorkspaceHeading(auditViewOf(v), false).subtitle, "采集不可用");
  EXPECT_EQ(auditAvailabilityBanner(auditViewOf(v)).key, "unavail");
  EXPECT_EQ(auditWorkspaceHeading(auditViewOf(v), true).subtitle, "");
  s.availability.status = "degraded";
  // A gap without a dropped count gives the general text; once dropped_count is set, the banner
  // names the number instead.
  s.availability.gaps.push_back({});
  EXPECT_EQ(auditWorkspaceHeading(auditViewOf(v), false).subtitle, "采集降级");
  EXPECT_EQ(auditAvailabilityBanner(auditViewOf(v)).text,
            "部分时段存在审计采集缺口或写入降级，受影响的操作结果可能不完整。");
  s.availability.dropped_count = 5;
  EXPECT_EQ(auditAvailabilityBanner(auditViewOf(v)).text,
            "审计队列溢出或写入失败，已丢弃 5 条事件。受影响的操作已标为不完整。");
  // The store is still degraded with events dropped, so this also shows that a failed list read
  // takes precedence over the availability banner.
  s.listFailed = true;
  auditBanner err = auditAvailabilityBanner(auditViewOf(v));
  EXPECT_EQ(err.key, "err");
  EXPECT_EQ(err.tone, 4);
  s.nav = "system";
  EXPECT_EQ(auditWorkspaceHeading(auditViewOf(v), false).title, "系统与信任事件");
  s.nav = "perf";
  EXPECT_EQ(auditWorkspaceHeading(auditViewOf(v), false).title, "性能统计");
  EXPECT_EQ(auditWorkspaceHeading(auditViewOf(v), false).subtitle, "") << "no performance result yet: no counts";

  // The performance subtitle counts the loaded result's series and gives
  // its sample interval in whole seconds, 5 below one second.
  struct PerfCase {
    int64_t intervalMs;
    size_t series;
    const char* language;
    const char* want;
  } perfCases[] = {
      {5000, 3, "zh-CN", "3 个进程与插件 · 采样间隔 5s"},
      {12500, 1, "zh-CN", "1 个进程与插件 · 采样间隔 12s"},
      {999, 0, "zh-CN", "0 个进程与插件 · 采样间隔 5s"},
      {0, 2, "en", "2 processes & plugins · 5s interval"},
      {60000, 4, "en", "4 processes & plugins · 60s interval"},
  };
  // The counts appear once a result is loaded, so this must be set before the cases run.
  v.audit.perf.loaded = true;
  for (const PerfCase& c : perfCases) {
    SCOPED_TRACE(c.want);
    v.language = c.language;
    v.audit.perf.data.sample_interval_ms = c.intervalMs;
    // The subtitle uses the number of series, not their content, so default ones will do. assign
    // replaces the series of the case before.
    v.audit.perf.data.plugins.assign(c.series, AuditPluginPerfSeries{});
    EXPECT_EQ(auditWorkspaceHeading(auditViewOf(v), false).subtitle, c.want);
    EXPECT_EQ(auditWorkspaceHeading(auditViewOf(v), true).subtitle, "") << "left out in the medium window";
  }
}

TEST(AuditLayout, FilterItemsAndReset) {
  viewState v;
  v.devices.push_back({});
  v.devices.back().id = "local";
  v.devices.back().name = "This PC";
  v.devices.push_back({});
  // This device has no name, so the filter list shows its id as the label.
  v.devices.back().id = "d2";
  v.channels.push_back({"c1", "Bot", "webhook"});
  // Has the same id as a device already in the list, so it is skipped: an id appears once, and the
  // device comes first.
  v.channels.push_back({"d2", "dup", "x"});
  // Matches no device or channel. The list still gets an entry for it at the end, labelled with
  // the raw id, so the filter in force stays visible.
  v.auditTrail.targetFilter = "gone";
  EXPECT_EQ(
      auditTargetFilterItems(auditViewOf(v)),
      (std::vector<auditSelectItem>{
          {"", "全部设备与渠道"}, {"local", "This PC"}, {"d2", "d2"}, {"c1", "外部渠道 · Bot"}, {"gone", "gone"}}));
  viewState w;
  EXPECT_FALSE(auditFiltersChanged(auditViewOf(w)));
  w.auditTrail.nav = "system";
  EXPECT_FALSE(auditFiltersChanged(auditViewOf(w))) << "the entry system alone is no filter";
  w.auditTrail.search = "x";
  EXPECT_TRUE(auditFiltersChanged(auditViewOf(w)));
  // Resetting keeps the "system" entry, which doesn't count as a filter, but further down it turns
  // "failed" back into "all".
  resetAuditFilters(auditViewOf(w));
  EXPECT_EQ(w.auditTrail.nav, "system");
  EXPECT_EQ(w.auditTrail.search, "");
  EXPECT_FALSE(auditFiltersChanged(auditViewOf(w)));
  w.auditTrail.nav = "failed";
  w.auditTrail.timeRange = "30d";
  EXPECT_TRUE(auditFiltersChanged(auditViewOf(w)));
  resetAuditFilters(auditViewOf(w));
  EXPECT_EQ(w.auditTrail.nav, "all");
  EXPECT_EQ(w.auditTrail.timeRange, "7d");
}

TEST(AuditLayout, StorageFigures) {
  AuditAvailability a;
  a.disk_bytes = 1;
  auditStorage st = auditStorageFigures(a);
  // Limit and retention are not set in the record, so the defaults apply: 512 MiB and 30 days.
  EXPECT_EQ(st.limitBytes, int64_t{512} << 20);
  EXPECT_EQ(st.retentionDays, 30);
  // One byte of 512 MiB would be next to nothing, so the fill is raised to a minimum of 0.03. A
  // negative size, checked next, gives 0 and not the minimum.
  EXPECT_DOUBLE_EQ(st.fill, 0.03);
  a.disk_bytes = -4;
  EXPECT_EQ(auditStorageFigures(a).fill, 0);
  a.disk_bytes = 300;
  a.disk_limit_bytes = 200;
  a.retention_days = 90;
  // 300 of 200 bytes would be 1.5; the fill stops at 1.
  EXPECT_EQ(auditStorageFigures(a).fill, 1);
  EXPECT_EQ(auditStorageFigures(a).retentionDays, 90);
}

TEST(AuditJSON, OrderedAllowListedAndHTMLSafe) {
  // The input puts its keys in another order than the output must have, and holds two entries that
  // must not come through: secret_path, and host one level deeper inside the p2p part.
  auto d = decodeAuditDetail(nlohmann::json::parse(R"({
    "trace": {"trace_id": "t<1>&", "kind": "copy", "origin": "remote", "size_bytes": -1, "impact": "synced",
              "created_ms": 5, "updated_ms": 6, "source_app_id": "a\u2028b\u2029c",
              "stages": {"capture": "ok", "processing": "", "commit": "ok", "sync": "ok", "use": "", "end": ""}},
    "steps": [{"seq": 1, "stage": "sync", "type": "sync.target_route", "status": "ok", "at_ms": 7, "duration_ms": 0,
               "meta": {"route": "p2p", "target_id": "d1", "secret_path": "/home/u/x",
                        "receive_transfer": {"route": "hybrid", "p2p": {"chunks": 2, "bytes": 10, "host": "1.2.3.4"}}}}],
    "parent_trace_available": true
  })"));
  // Must stop the test on failure, because the value is dereferenced next.
  ASSERT_TRUE(d.has_value());
  const std::string text = auditStructuredJSON(*d);
  // The record's order: the flag first, then the trace, then its steps.
  EXPECT_LT(text.find("parent_trace_available"), text.find("\"trace\""));
  // Sorting keys by name, as nlohmann::json does by default, would put "steps" before "trace", so
  // the order has to be written out on purpose.
  EXPECT_LT(text.find("\"trace\""), text.find("\"steps\""));
  EXPECT_LT(text.find("\"trace_id\""), text.find("\"kind\""));
  // Metadata in its own order, and only what the trail may hold.
  EXPECT_LT(text.find("\"target_id\": \"d1\""), text.find("\"route\": \"p2p\""));
  EXPECT_EQ(text.find("secret_path"), std::string::npos);
  // The filter also works inside nested objects: host is gone while chunks beside it, checked
  // next, stays.
  EXPECT_EQ(text.find("1.2.3.4"), std::string::npos);
  EXPECT_NE(text.find("\"chunks\": 2"), std::string::npos);
  // Empty optional fields are left out; required ones stay.
  EXPECT_EQ(text.find("history_id"), std::string::npos);
  EXPECT_EQ(text.find("attempts"), std::string::npos);
  // An unknown size stays in the JSON as -1, although the row title leaves it out.
  EXPECT_NE(text.find("\"size_bytes\": -1"), std::string::npos);
  EXPECT_NE(text.find("\"processing\": \"\""), std::string::npos);
  // HTML-safe and separator-safe strings.
  EXPECT_NE(text.find("t\\u003c1\\u003e\\u0026"), std::string::npos) << text;
  // The parser turned the escapes of the input into the real separator characters, so finding them
  // escaped here shows that the writer did it.
  EXPECT_NE(text.find("a\\u2028b\\u2029c"), std::string::npos) << text;
  EXPECT_EQ(text.find('<'), std::string::npos);
  // Two-space indent.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST(AuditReceive, SharesLabelsAndChunkGrouping) {
  // Shares have one decimal, dropped when it is zero. A part above zero never reads as 0%: 1 of
  // 2000 is 0.05% and becomes <0.1%. Rounding takes 99.95% to 100% but leaves 99.94% at 99.9%. A
  // total of 0 or a negative part gives 0%, and 300 of 200 stops at 100%.
  const std::tuple<int64_t, int64_t, const char*> shares[] = {
      {0, 100, "0%"},   {5, 0, "0%"},         {1, 2000, "<0.1%"}, {1, 1000, "0.1%"},  {375, 1000, "37.5%"},
      {9995, 10000, "100%"}, {9994, 10000, "99.9%"}, {300, 200, "100%"}, {-1, 10, "0%"}};
  for (const auto& [part, total, text] : shares) EXPECT_EQ(auditReceiveByteShare(part, total), text) << part << "/" << total;

  viewState v;
  AuditStep step;
  step.meta = nlohmann::json::parse(
      R"({"receive_transfer": {"route": "hybrid", "delivery_mode": "catchup",
          "p2p": {"chunks": 10, "bytes": 750, "transport_path": "derp"}, "relay": {"chunks": 2, "bytes": 250, "duration_ms": 1500}}})");
  auto r = auditReceiveRecordOf(step);
  ASSERT_TRUE(r.has_value());
  // A hybrid record names both paths, and the derp transport is added to the P2P part.
  EXPECT_EQ(auditReceiveRouteLabel(auditViewOf(v), r), "P2P（DERP 中继）+ 中转");
  auditReceiveStats st = computeAuditReceiveStats(r);
  EXPECT_TRUE(st.chunksKnown);
  EXPECT_EQ(st.totalChunks(), 12);
  EXPECT_EQ(st.totalBytes(), 1000);
  EXPECT_FALSE(auditChunkBlocks(st, false).grouped) << "12 blocks fit a wide inspector";
  // The second argument stands for a narrow inspector: the same 12 chunks are now drawn as one
  // block per path. P2P has 10 of 12, about 0.83, which is wide enough for its label.
  auditChunkPlan narrow = auditChunkBlocks(st, true);
  EXPECT_TRUE(narrow.grouped);
  EXPECT_TRUE(narrow.labelP2P);
  EXPECT_FALSE(narrow.labelRelay) << "2 of 12 is below 0.18: no label";
  EXPECT_EQ(auditReceivePathDuration(auditViewOf(v), r->relay), "1.50 s");
  // A path that was used but has no duration reads as not recorded; a path missing from the
  // record, checked next, gives a dash.
  EXPECT_EQ(auditReceivePathDuration(auditViewOf(v), r->p2p), "未记录");
  EXPECT_EQ(auditReceivePathDuration(auditViewOf(v), std::nullopt), "—");

  EXPECT_EQ(auditReceiveRouteLabel(auditViewOf(v), std::nullopt), "未记录");
  EXPECT_FALSE(computeAuditReceiveStats(std::nullopt).chunksKnown);
  AuditStep plain;
  plain.meta = nlohmann::json::parse(R"({"receive_transfer": {"route": "p2p", "p2p": {"bytes": 9}}})");
  auto pr = auditReceiveRecordOf(plain);
  EXPECT_EQ(auditReceiveRouteLabel(auditViewOf(v), pr), "仅 P2P");
  // Bytes without a chunk count leave the chunks unknown rather than zero.
  EXPECT_FALSE(computeAuditReceiveStats(pr).chunksKnown);
  EXPECT_FALSE(auditReceiveRecordOf(AuditStep{}).has_value());
}

TEST(AuditReceive, CompactIDs) {
  EXPECT_EQ(compactAuditID("hist_0123456789abcdef"), "01234567");
  // Nothing would be left after the prefix, so the id stays whole.
  EXPECT_EQ(compactAuditID("hist_"), "hist_");
  EXPECT_EQ(compactAuditID("trc_abc"), "abc");
  // One prefix is removed, not two: att_ goes, and the eight characters kept from the rest begin
  // with trc_.
  EXPECT_EQ(compactAuditID("att_trc_123456789"), "trc_1234");
  EXPECT_EQ(compactAuditID("zzzzzzzzzzzz"), "zzzzzzzz");
}

TEST(AuditPalette, SchemesTonesAndStageDots) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    desktopkit::Kit kit{dark, nullptr};
    auditPalette p = newAuditPalette(kit);
    EXPECT_EQ(p.rowSelected, p.bannerBg);
    if (dark) {
      EXPECT_EQ(p.cardSubtleBg, p.workspaceBg);
      // In the dark scheme the selected row is a see-through accent, its alpha scaled by 0.14; the
      // light scheme takes an accent colour as it is.
      EXPECT_EQ(p.rowSelected.a, auditScaleAlpha(kit.Color("accent-500").a, 0.14f));
      EXPECT_EQ(p.cardBorder, kit.Color("border-button-default"));
    } else {
      EXPECT_EQ(p.rowSelected, kit.Color("accent-50"));
      EXPECT_EQ(p.cardBorder, kit.Color("separator-border"));
    }
    EXPECT_EQ(p.skipDot.a, auditScaleAlpha(kit.Color("text-tertiary").a, 0.45f));
    const auditToneSet neutral = auditToneColors(kit, 0);
    // Tones outside the known range, above or below, get the neutral colours, so a bad number
    // can't read past the set.
    for (int odd : {7, -1}) {
      EXPECT_EQ(auditToneColors(kit, odd).bg, neutral.bg);
      EXPECT_EQ(auditToneColors(kit, odd).dot, neutral.dot);
    }
    EXPECT_EQ(auditToneColors(kit, 4).dot, kit.Color("text-error-primary"));
    // Skipped and empty stages have tone 0, yet their dot comes from the palette's fainter skipDot
    // and not from the neutral tone.
    EXPECT_EQ(auditStageDotColor(kit, "skipped", p), p.skipDot);
    EXPECT_EQ(auditStageDotColor(kit, "", p), p.skipDot);
    EXPECT_EQ(auditStageDotColor(kit, "active", p), auditToneColors(kit, 2).dot) << "a live item marks as accent";
    // The marker of a skipped stage is filled with the card's own background, so just its ring
    // stands out.
    EXPECT_EQ(auditMarkerColors(kit, "skipped", p).fill, p.cardBg);
    EXPECT_EQ(auditMarkerColors(kit, "failed", p).ring, auditToneColors(kit, 4).dot);
  }
}

}  // namespace
}  // namespace kivo::desktopui
