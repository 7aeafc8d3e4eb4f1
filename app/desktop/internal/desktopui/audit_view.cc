/*
 * Turns the audit trail held in viewState into labels, tones, layout figures and a drawn page.
 * auditWorkspace is the entry: on each call it asks for the trace list and the selected detail,
 * then returns closures for the sidebar, search, toolbar, content and dialogs, which the caller
 * runs while the same Ui frame is open. The closures share the viewState by reference; a click
 * writes to v.auditTrail, and most of the page shows the change on the next frame. The functions
 * before the entry point mostly turn codes into text without drawing, with translation going
 * through v.tr. In the drawing code each Open, Scroll or ButtonBase needs its own Close, in nested
 * order.
 */
#include "app/desktop/internal/desktopui/audit_view.h"

#include <time.h>

#include <cmath>
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/bases.h"
#include "internal/jsonutil/html_safe.h"

namespace kivo::desktopui {
namespace {

using Table = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The label of `code` in `table`, translated; `code` itself when absent.
std::string lookup(const viewState& v, Table table, std::string_view code) {
  // The first match wins. Table refers to an array that lives until the end of the caller's full
  // expression, so it can be read here but must not be kept.
  for (const auto& [k, label] : table) {
    if (k == code) return v.tr(label);
  }
  return std::string(code);
}

// Placeholders are filled after translation, in order.
std::string fill(const viewState& v, std::string_view key, std::initializer_list<std::string_view> args) {
  // Arguments are taken by position and not by name, so a translation has to keep its placeholders
  // in the order of the original text.
  const std::string& pattern = v.tr(key);
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // %s and %d are treated alike, since the arguments are strings already: "共 %d 条" with "12"
    // gives "共 12 条". There is no escape for a percent sign; one that is not followed by s or d is
    // copied as it stands.
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      // A placeholder with no argument left is dropped from the text, and arguments beyond the
      // last placeholder are ignored.
      if (next != args.end()) out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Breaks a millisecond time into local calendar fields, dropping the fraction: 1999 ms is second
// 1. On false the fields are not to be read.
bool localTm(int64_t ms, struct tm& out) {
  time_t t = static_cast<time_t>(ms / 1000);
  return ::localtime_r(&t, &out) != nullptr;
}

// groupAuditTracesByDay uses this text as both heading and key, so it must come out the same for
// all moments of one local day.
std::string dateOf(const struct tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Compares calendar fields rather than elapsed time, so 23:59 and 00:01 two minutes later count as
// different days.
bool sameDate(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

}  // namespace

// --- tones ---

auditTone stageStateTone(std::string_view s) {
  // Codes not named here, among them "skipped", "deleted" and "expired", end at 0. The code
  // "unknown" is a state of its own and gets 3, so it is not the same as a code this function does
  // not know.
  if (s == "ok" || s == "dedup" || s == "active") return 1;
  if (s == "pending" || s == "in_flight") return 2;
  if (s == "warn" || s == "partial" || s == "blocked" || s == "unknown" || s == "terminated") return 3;
  if (s == "failed") return 4;
  return 0;
}

// Agrees with stageStateTone except on "active", which is 2 here and 1 there.
auditTone stageMarkerTone(std::string_view s) { return s == "active" ? 2 : stageStateTone(s); }

// Whatever is not one of the two relayed paths gets 1, and that includes "direct" and an empty
// path.
auditTone auditTransportPathTone(std::string_view path) {
  if (path == "derp") return 3;
  if (path == "peer_relay") return 2;
  return 1;
}

// The stage is looked at before the status: "relay_stored" with status "failed" gives 2, not 4.
// auditReceiptLabel tests in the same order, so a change to one has to be made in the other or the
// tone and the words will disagree.
auditTone receiptTone(std::string_view stage, std::string_view status) {
  if (stage == "relay_stored" || stage == "local_written") return 2;
  if (stage == "remote_received") return 1;
  if (stage == "remote_discarded") return 3;
  if (status == "failed") return 4;
  if (status == "unknown") return 3;
  return 0;
}

// A failure is 3 here, where the other tone functions give 4. Outcomes that are not listed, such
// as "attempted" or an empty one, get 2.
auditTone routeOutcomeTone(std::string_view o) {
  if (o == "ok" || o == "delivered" || o == "remote_received") return 1;
  if (o == "failed" || o == "timeout" || o == "unknown" || o == "probe_timeout") return 3;
  return 2;
}

// Multiplies an alpha by k and rounds to nearest: 255 at 0.5 is 127.5 and becomes 128. The bounds
// are tested before the cast because converting a float outside the range of uint8_t is undefined.
uint8_t auditScaleAlpha(uint8_t alpha, float k) {
  float f = static_cast<float>(alpha) / 255.0f * k;
  if (f <= 0) return 0;
  if (f >= 1) return 255;
  return static_cast<uint8_t>(f * 255.0f + 0.5f);
}

// --- labels ---

std::string auditContentTypeLabel(const viewState& v, std::string_view code) {
  // An unlisted or empty type gets a general word rather than its code, so the result always fits
  // into the sentences auditTraceTitle builds.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"text", "文本"}, {"image", "图片"}, {"files", "文件"}, {"directory", "文件夹"}, {"mixed", "混合内容"}};
  for (const auto& [k, label] : kTypes) {
    if (k == code) return v.tr(label);
  }
  return v.tr("内容");
}

// An origin missing from the table is shown as its code, through lookup.
std::string auditOriginLabel(const viewState& v, std::string_view code) {
  return lookup(v,
                {{"explicit", "主动提交"},
                 {"local_system", "系统剪贴板"},
                 {"legacy_history", "既有历史"},
                 {"remote", "已配对设备"},
                 {"external", "外部渠道"},
                 {"action", "Action 衍生"},
                 {"host_block", "预读拦截"},
                 {"system", "系统事件"}},
                code);
}

// "pending" and "in_flight" share a label. Unlike lookup, an unlisted state reads as not available
// instead of showing its code.
std::string auditStageStateLabel(const viewState& v, std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kStates[] = {
      {"ok", "已完成"},        {"warn", "有警告"},     {"dedup", "已去重"},     {"active", "历史有效"},
      {"failed", "失败"},      {"skipped", "已跳过"},  {"unknown", "未知"},     {"partial", "部分完成"},
      {"pending", "待确认"},   {"in_flight", "待确认"}, {"blocked", "已拦截"},  {"deleted", "历史已删"},
      {"expired", "历史过期"}, {"terminated", "已终止"}};
  for (const auto& [k, label] : kStates) {
    if (k == code) return v.tr(label);
  }
  return v.tr("不可用");
}

std::string auditRouteOutcomeLabel(const viewState& v, std::string_view code) {
  return lookup(v,
                {{"failed", "失败"},
                 {"timeout", "超时"},
                 {"attempted", "已尝试"},
                 {"cancelled", "已取消"},
                 {"relay_stored", "中转已存储"},
                 {"local_written", "本机已写入"},
                 {"remote_received", "对端确认接收"},
                 {"remote_discarded", "对端确认丢弃"}},
                code);
}

// Names both the steps of a trace and, through entry_type, the titles of system traces. A step
// type without a row here appears as its raw code, so a new type needs a row to read well.
std::string auditStepTypeLabel(const viewState& v, std::string_view code) {
  return lookup(v,
                {{"capture.admitted", "本机捕获准入"},
                 {"capture.blocked", "宿主预读拦截（未读正文）"},
                 {"processor.guard", "安全守卫处理（guard）"},
                 {"processor.annotate", "标注处理（annotate）"},
                 {"commit.stored", "写入本地历史"},
                 {"commit.dedup", "内容去重命中"},
                 {"commit.skipped", "未写入本地历史"},
                 {"commit.failed", "落库失败"},
                 {"receive.admitted", "入站接收准入"},
                 {"receive.rejected", "入站接收被拒绝"},
                 {"sync.skipped", "未发起同步"},
                 {"sync.attempt_started", "开始同步发送尝试"},
                 {"sync.target_route", "传输路由观察"},
                 {"sync.target_result", "目标投递结果"},
                 {"sync.attempt_finished", "同步尝试结束"},
                 {"enrich.completed", "异步增强完成"},
                 {"enrich.failed", "异步增强失败"},
                 {"use.apply_requested", "请求写入本机剪贴板"},
                 {"use.applied", "已写入本机剪贴板"},
                 {"use.apply_failed", "本机剪贴板写入失败"},
                 {"use.apply_deferred", "本机剪贴板写入已推迟"},
                 {"use.apply_invalidated", "写入本机剪贴板的请求已失效"},
                 {"use.action_invoked", "已调用操作"},
                 {"use.action_finished", "操作结果"},
                 {"end.terminated", "按策略终止"},
                 {"end.history_deleted", "关联历史已删除"},
                 {"end.history_expired", "关联历史已过期"},
                 {"history.cleanup", "已清理历史记录"},
                 {"audit.cleared", "已清空审计日志"},
                 {"trust.device_trusted", "已信任设备"},
                 {"trust.device_approved", "已批准设备"},
                 {"trust.device_revoked", "已撤销设备信任"},
                 {"trust.binding_authorized", "已授权设备关联"},
                 {"trust.binding_updated", "已更新设备关联"},
                 {"trust.binding_removed", "已移除设备关联"},
                 {"channel.added", "已添加渠道"},
                 {"channel.updated", "已更新渠道"},
                 {"channel.removed", "已移除渠道"},
                 {"channel.enabled", "已启用渠道"},
                 {"channel.disabled", "已停用渠道"},
                 {"channel.auto_apply_enabled", "已启用渠道的自动写入"},
                 {"channel.auto_apply_disabled", "已停用渠道的自动写入"}},
                code);
}

// An empty code gives an empty string, because lookup returns the code it did not find. The
// inspector relies on this to fall back to an attempt's disposition. Several codes share a label
// on purpose of reading alike, for instance "policy_blocked" and "policy_filtered".
std::string auditReasonLabel(const viewState& v, std::string_view code) {
  return lookup(v,
                {{"timeout", "超时"},
                 {"api_token", "API 令牌"},
                 {"credential", "凭据"},
                 {"private_key", "私钥"},
                 {"connection_string", "连接串"},
                 {"password_manager", "密码管理器"},
                 {"blocked_app", "受限应用"},
                 {"concealed_type", "系统敏感标记"},
                 {"sensitive_file", "敏感文件"},
                 {"custom_keyword", "自定义关键词"},
                 {"custom_pattern", "自定义规则"},
                 {"policy_blocked", "策略禁止"},
                 {"policy_filtered", "策略禁止"},
                 {"sync_disabled", "同步未启用"},
                 {"auto_sync_disabled", "同步未启用"},
                 {"large_file_auto_sync_blocked", "大文件未自动同步"},
                 {"size_limit", "超出大小限制"},
                 {"no_backend", "无同步后端"},
                 {"no_targets", "无可用目标"},
                 {"step_limit", "步骤数达上限"},
                 {"queue_overflow", "队列溢出"},
                 {"write_error", "写入失败"},
                 {"service_restart", "服务重启中断"},
                 {"remote_discarded", "对端丢弃"},
                 {"relay_unconfirmed", "中转待对端确认"}},
                code);
}

// How far the delivery got decides first, and the status is asked when the stage says nothing.
// With neither known the target reads as queued.
std::string auditReceiptLabel(const viewState& v, std::string_view stage, std::string_view status) {
  if (stage == "relay_stored") return v.tr("中转已存储（对端未确认）");
  if (stage == "local_written") return v.tr("本机已发出（待确认）");
  if (stage == "remote_received") return v.tr("对端已确认接收");
  if (stage == "remote_discarded") return v.tr("对端已确认丢弃");
  if (status == "failed") return v.tr("发送失败");
  if (status == "unknown") return v.tr("结果未知");
  if (status == "cancelled") return v.tr("已取消");
  return v.tr("排队中");
}

// The reason matters for "blocked" alone: with "credential" the badge reads "策略拦截 · 凭据". An impact
// that is not listed, or empty, falls to the local-only badge.
auditBadge auditImpactBadge(const viewState& v, std::string_view impact, std::string_view reason) {
  if (impact == "synced") return {v.tr("已同步"), 1};
  if (impact == "pending") return {v.tr("待确认"), 2};
  if (impact == "received") return {v.tr("对端接收"), 2};
  if (impact == "partial") return {v.tr("部分完成"), 3};
  if (impact == "blocked") {
    std::string text = v.tr("策略拦截");
    if (!reason.empty()) text += " · " + auditReasonLabel(v, reason);
    return {std::move(text), 3};
  }
  if (impact == "unknown") return {v.tr("结果未知"), 3};
  if (impact == "failed") return {v.tr("失败"), 4};
  if (impact == "system") return {v.tr("系统事件"), 0};
  return {v.tr("仅本机"), 0};
}

// The first rule that fits wins. A target with relay_outcome "relay_stored" and p2p_outcome
// "timeout" is tagged "relay"; with p2p_outcome "remote_received" the relay is passed over and the
// backend id decides. An id that contains "nettrell" anywhere is cut down to that word, others are
// shown whole.
std::string auditTargetPhaseTag(const AuditTarget& t) {
  if (t.target_kind == "channel") return "channel";
  if (!t.relay_outcome.empty() && t.p2p_outcome != "remote_received") return "relay";
  if (t.backend_id.find("nettrell") != std::string::npos) return "nettrell";
  if (!t.backend_id.empty()) return t.backend_id;
  return "sync";
}

// A removed device is recognised by its translated label, so the key here has to stay equal to the
// wording sourceName returns. Such a device is shown by its id, which still tells two removed ones
// apart.
std::string auditTargetName(const viewState& v, std::string_view id) {
  std::string name = v.sourceName(id);
  if (!name.empty() && name != v.tr("已移除设备")) return name;
  return std::string(id);
}

// --- times ---

std::string formatAuditShortTime(int64_t ms) {
  struct tm tm {};
  // Zero and negative times count as not recorded and give an empty string, not a moment in 1970.
  if (ms <= 0 || !localTm(ms, tm)) return "";
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Same rules as the short form, with the local date in front.
std::string formatAuditFullTime(int64_t ms) {
  struct tm tm {};
  if (ms <= 0 || !localTm(ms, tm)) return "";
  return fmt::format("{} {:02d}:{:02d}:{:02d}", dateOf(tm), tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Seconds are the largest unit: 999 gives "999 ms", 1500 gives "1.50 s" and 90000 gives "90.00 s".
std::string auditDuration(int64_t ms) {
  if (ms < 1000) return fmt::format("{} ms", ms);
  return fmt::format("{:.2f} s", static_cast<double>(ms) / 1000.0);
}

// Steps of 1024 with one decimal: 1536 gives "1.5 KB". Below 1024 the count stays whole, and a
// negative number comes out as it is.
std::string auditBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  double value = static_cast<double>(n) / 1024.0;
  int unit = 0;
  // Unit 3 is the last letter of "KMGT". Without the bound, a value of 2 to the 50th would index
  // past the T; with it the result is "1024.0 TB".
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", value, "KMGT"[unit]);
}

// --- the trace list ---

int64_t auditTraceTimeMs(const AuditTraceSummary& t) { return t.created_ms > 0 ? t.created_ms : t.updated_ms; }

// Groups stand in the order in which their day first occurs, and traces keep their input order
// inside a group. The items are pointers into `traces`, so that vector must outlive the groups and
// must not grow, shrink or be replaced while they are in use.
std::vector<auditDayGroup> groupAuditTracesByDay(const viewState& v, const std::vector<AuditTraceSummary>& traces,
                                                 int64_t nowMs) {
  std::vector<auditDayGroup> groups;
  if (traces.empty()) return groups;
  struct tm today {}, yesterday {};
  localTm(nowMs, today);
  // One calendar day back, whatever the length of that day (a change of
  // daylight saving time makes it 23 or 25 hours): let mktime normalise.
  yesterday = today;
  // On the first of a month this makes day 0, which mktime turns into the last day of the month
  // before.
  yesterday.tm_mday -= 1;
  // Minus one lets mktime work out whether daylight saving applied that day. With today's flag
  // copied over, a time close to midnight could be moved by an hour into the wrong date.
  yesterday.tm_isdst = -1;
  time_t y = ::mktime(&yesterday);
  ::localtime_r(&y, &yesterday);
  // Maps a label to its place in `groups`, so traces of one day meet in one group even when the
  // input is not sorted by time.
  std::map<std::string, size_t> index;
  for (const auto& t : traces) {
    int64_t ms = auditTraceTimeMs(t);
    std::string label;
    struct tm at {};
    // Traces without a usable time are gathered under one heading rather than left out.
    if (ms <= 0 || !localTm(ms, at)) {
      label = v.tr("未知日期");
    } else if (sameDate(at, today)) {
      label = v.tr("今天");
    } else if (sameDate(at, yesterday)) {
      label = v.tr("昨天");
    } else {
      label = dateOf(at);
    }
    // groups.size() is the index the new group will have once it is pushed on the next line. For a
    // known label try_emplace changes nothing and returns the earlier index.
    auto [it, fresh] = index.try_emplace(label, groups.size());
    if (fresh) groups.push_back({label, {}});
    groups[it->second].items.push_back(&t);
  }
  return groups;
}

// The cases run from the most to the least specific. A remote text of 2048 bytes reads "收到远端文本 ·
// 2.0 KB"; the same text copied locally names the app if one is known.
std::string auditTraceTitle(const viewState& v, const AuditTraceSummary& t) {
  if (t.kind == "system") return auditStepTypeLabel(v, t.entry_type);
  const std::string& app = t.source_app_name.empty() ? t.source_app_id : t.source_app_name;
  if (t.origin == "host_block") {
    if (!app.empty()) return fill(v, "%s 剪贴板捕获已拦截", {app});
    return v.tr("本机剪贴板捕获已拦截（未读取正文）");
  }
  std::string type = auditContentTypeLabel(v, t.content_type);
  // A negative size means it is not known and leaves the figure out, while zero is a real size and
  // shows as "0 B".
  std::string size = t.size_bytes >= 0 ? " · " + auditBytes(t.size_bytes) : "";
  // Tested before the source app, so content that came from elsewhere is never described as copied
  // by an app here.
  if (t.origin == "remote" || t.origin == "external") return fill(v, "收到远端%s%s", {type, size});
  if (!app.empty()) return fill(v, "%s 复制%s%s", {app, type, size});
  if (t.origin == "action") return fill(v, "Action 生成%s%s", {type, size});
  return fill(v, "本机%s%s", {type, size});
}

// One sentence on why the trace ended as it did. The order is the rule: for a trace that is not a
// system one, a gap in the record outranks what the remaining fields claim, and a policy reason
// outranks the list of targets.
std::string auditTraceSubtitle(const viewState& v, const AuditTraceSummary& t) {
  if (t.kind == "system") {
    if (t.entry_type == "audit.cleared") return v.tr("旧记录已清空并提交清空回执");
    if (!t.target_ids.empty()) return fill(v, "涉及对象：%s", {auditTargetName(v, t.target_ids.front())});
    return v.tr("本机系统与信任状态变更");
  }
  if (t.incomplete) return fill(v, "审计记录不完整（%s），部分阶段最终结果未知", {auditReasonLabel(v, t.incomplete_reason)});
  if (t.origin == "host_block") {
    if (!t.os_marker.empty()) return fill(v, "宿主检测到 %s，在读取正文前拦截捕获", {t.os_marker});
    return v.tr("宿主在读取剪贴板正文前按策略拦截");
  }
  // Has to come before the general "blocked" case, which would hide the hint that the file can
  // still be sent by hand.
  if (t.primary_reason == "large_file_auto_sync_blocked") return v.tr("超限文件不会自动同步。可在局域网内手动发送。");
  if (t.impact == "blocked" && !t.primary_reason.empty()) {
    return fill(v, "命中策略规则（%s），已阻止继续处理或同步", {auditReasonLabel(v, t.primary_reason)});
  }
  if (t.origin == "remote" || t.origin == "external") {
    return fill(v, "来源：%s · 仅本机落库与消费，不二次转发", {auditOriginLabel(v, t.origin)});
  }
  // Two names at most are spelled out. With three targets A, B and C the text is "涉及目标：A、B 等 3
  // 个目标"; the number is the total, not the rest.
  if (!t.target_ids.empty()) {
    std::string names = auditTargetName(v, t.target_ids[0]);
    if (t.target_ids.size() > 1) names += "、" + auditTargetName(v, t.target_ids[1]);
    std::string suffix;
    if (t.target_ids.size() > 2) suffix = fill(v, " 等 %d 个目标", {std::to_string(t.target_ids.size())});
    return fill(v, "涉及目标：%s%s", {names, suffix});
  }
  if (!t.primary_reason.empty()) {
    return fill(v, "%s · %s", {auditOriginLabel(v, t.origin), auditReasonLabel(v, t.primary_reason)});
  }
  return fill(v, "来源：%s · 已写入本机历史", {auditOriginLabel(v, t.origin)});
}

// Picks icon and colour by the first rule that fits, so problems and blocks outrank the origin,
// and the origin outranks the content type. "mixed" and unlisted types end at the text tile.
auditTileSpec auditOriginTileSpec(const AuditTraceSummary& t) {
  if (t.kind == "system") {
    // Tested before the "trust." prefix, since "trust.device_revoked" fits both and should get the
    // orange tile.
    if (t.entry_type.find("revoked") != std::string::npos || t.entry_type.find("removed") != std::string::npos) {
      return {"shield", "orange"};
    }
    if (t.entry_type.rfind("trust.", 0) == 0) return {"lock", "lime"};
    return {"shield", "blue"};
  }
  if (t.incomplete || t.impact == "failed" || t.impact == "unknown") return {"warning", "rose"};
  if (t.origin == "host_block" || t.impact == "blocked") return {"shield", "orange"};
  if (t.origin == "action") return {"plugins", "purple"};
  if (t.origin == "remote" || t.origin == "external") return {"download", "lime"};
  if (t.content_type == "files") return {"file", "blue"};
  if (t.content_type == "image") return {"image", "blue"};
  if (t.content_type == "directory") return {"folder", "lime"};
  return {"text", "blue"};
}

// A system trace has no stages and gives one segment taken from its impact. Other traces give one
// segment per entry of kAuditStages, in that order.
std::vector<std::string> auditMicroBarStates(const AuditTraceSummary& t) {
  if (t.kind == "system") {
    if (t.impact == "failed") return {"failed"};
    if (t.impact == "blocked") return {"blocked"};
    return {"ok"};
  }
  std::vector<std::string> out;
  for (auto stage : kAuditStages) out.push_back(t.stages.of(stage));
  return out;
}

// --- the workspace frame ---

auditLayout auditLayoutFor(float windowWidth, float measuredBodyWidth) {
  // Traced with a 1000 wide window and nothing measured: not narrow, but compact, so the search is
  // 190 wide; the body is estimated at 1000 - 270 = 730, which is split into 300 and 430. A window
  // width of zero counts as unknown and sets neither flag.
  auditLayout l;
  l.narrow = windowWidth > 0 && windowWidth < 820;
  l.compact = windowWidth > 0 && windowWidth < 1020;
  l.searchWidth = l.compact ? 190 : 240;
  float body = measuredBodyWidth;
  if (body <= 0) {
    // Before the first layout: what the frame will leave once the sidebar
    // (or the rail) has taken its share, so the first frame already splits
    // right.
    if (windowWidth >= 900) {
      // The estimate does not grow steadily with the window: 950 leaves 680 and gives a single
      // column, while 800 with the rail leaves 744 and is split.
      body = std::max(320.0f, windowWidth - 270);
    } else if (windowWidth >= 760) {
      body = std::max(320.0f, windowWidth - 56);
    } else {
      body = windowWidth;
    }
  }
  l.bodyWidth = body;
  // Narrow and single are separate answers: the first goes by the window and steers search and
  // toolbar, the second goes by the body and steers the split.
  l.single = body > 0 && body < 700;
  l.masterWidth = body > 0 && body < 920 ? 300 : 368;
  // Two columns with a known body have at least 700 - 300 = 400 for the inspector, so the floor of
  // 360 matters when no width is known at all.
  l.inspectorWidth = l.single ? body : std::max(360.0f, body - l.masterWidth);
  return l;
}

auditHeading auditWorkspaceHeading(viewState& v, bool compact) {
  const auditTrailState& s = v.auditTrail;
  std::string tab = auditTabValue(v);
  auditHeading h;
  if (tab == "perf") {
    h.title = v.tr("性能统计");
    // The performance pages have nothing loaded yet: no counts to show.
    return h;
  }
  h.title = v.tr(tab == "system" ? "系统与信任事件" : "复制生命周期追踪");
  // A compact window has no subtitle, so a capture problem is then told by the banner alone.
  if (compact) return h;
  if (s.loaded && s.availability.status == "unavailable") {
    h.subtitle = v.tr("采集不可用");
  } else if (s.availability.degraded || !s.availability.gaps.empty()) {
    h.subtitle = v.tr("采集降级");
  } else {
    // Counts the rows held in s.traces. While nextCursor is set there are more to load, so this is
    // not the total for the chosen filters.
    h.subtitle = fill(v, "共 %d 条", {std::to_string(s.traces.size())});
  }
  return h;
}

// Returns the first condition that holds, from a failed read down to partial gaps. An empty key
// means there is nothing to report, and that is what banner tests.
auditBanner auditAvailabilityBanner(const viewState& v) {
  const auditTrailState& s = v.auditTrail;
  if (s.listFailed) return {"err", 4, v.tr("无法读取本地审计日志。请重试。")};
  if (s.loaded && s.availability.status == "unavailable") {
    return {"unavail", 3, v.tr("本机审计采集当前不可用，无法确认该时段内的操作记录。")};
  }
  if (s.availability.degraded || !s.availability.gaps.empty()) {
    // The figure is named when events are known to be lost; a gap without a count gets the general
    // sentence.
    if (s.availability.dropped_count > 0) {
      return {"gap", 3,
              fill(v, "审计队列溢出或写入失败，已丢弃 %d 条事件。受影响的操作已标为不完整。",
                   {std::to_string(s.availability.dropped_count)})};
    }
    return {"gap", 3, v.tr("部分时段存在审计采集缺口或写入降级，受影响的操作结果可能不完整。")};
  }
  return {};
}

// Builds the choices for the device filter. The first has an empty value, which is how the state
// stores "no filter".
std::vector<auditSelectItem> auditTargetFilterItems(const viewState& v) {
  std::vector<auditSelectItem> items{{"", v.tr("全部设备与渠道")}};
  // Ids are taken once. Devices go in first, so an id that occurs among the devices and the
  // channels is listed as the device.
  std::set<std::string> seen{""};
  for (const auto& d : v.devices) {
    if (d.id.empty() || !seen.insert(d.id).second) continue;
    items.push_back({d.id, d.name.empty() ? d.id : d.name});
  }
  for (const auto& c : v.channels) {
    if (c.id.empty() || !seen.insert(c.id).second) continue;
    items.push_back({c.id, v.tr("外部渠道 · ") + (c.name.empty() ? c.id : c.name)});
  }
  const std::string& chosen = v.auditTrail.targetFilter;
  // Keeps the current choice in the list when its device or channel has gone, shown by id.
  // Otherwise the select would hold a value that none of its items has.
  if (!chosen.empty() && !seen.contains(chosen)) items.push_back({chosen, chosen});
  return items;
}

// Decides whether the reset button is drawn. Each condition here needs its counterpart in
// resetAuditFilters, or the button would stay after a press. The nav value counts on the copy tab
// alone, since on the other tabs it is the tab itself.
bool auditFiltersChanged(viewState& v) {
  const auditTrailState& s = v.auditTrail;
  return !s.search.empty() || !s.targetFilter.empty() || (auditTabValue(v) == "copy" && auditNavValue(v) != "all") ||
         auditTimeRange(v) != "7d";
}

void resetAuditFilters(viewState& v) {
  auditTrailState& s = v.auditTrail;
  s.search.clear();
  s.targetFilter.clear();
  if (auditTabValue(v) == "copy") s.nav = "all";
  s.timeRange = "7d";
  // Comes last, so that the refresh runs with all the filters already at their defaults.
  refreshAudit(v);
}

// A missing retention or limit is replaced by 30 days and 512 MiB, so the divisor below is at
// least 1.
auditStorage auditStorageFigures(const AuditAvailability& a) {
  auditStorage st;
  st.retentionDays = a.retention_days < 1 ? 30 : a.retention_days;
  st.limitBytes = a.disk_limit_bytes < 1 ? int64_t{512} << 20 : a.disk_limit_bytes;
  st.usedBytes = std::max<int64_t>(0, a.disk_bytes);
  st.fill = std::clamp(static_cast<double>(st.usedBytes) / static_cast<double>(st.limitBytes), 0.0, 1.0);
  // Gives small use a visible sliver: 5 MiB of 512 MiB is about 0.0098 and becomes 0.03. An empty
  // store stays at zero.
  if (st.usedBytes > 0) st.fill = std::max(st.fill, 0.03);
  return st;
}

// --- short ids and received transfers ---

std::string compactAuditID(std::string_view id) {
  // "hist_0123456789" becomes "01234567". One prefix at most is taken off, and an id that is
  // nothing but the prefix is kept, so the result is not empty for it. Ids shorter than eight
  // characters come back whole.
  for (std::string_view prefix : {"hist_", "trc_", "att_"}) {
    if (id.size() > prefix.size() && id.substr(0, prefix.size()) == prefix) {
      id.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(id.substr(0, 8));
}

namespace {

// Reads one side of a received transfer. Each field is tested for its type first, because get
// would throw on a wrong one; a field that fails the test keeps its default. hasChunks and
// hasDuration tell a recorded zero from a value that was not recorded.
std::optional<auditReceivePath> receivePath(const nlohmann::json& rt, const char* key) {
  auto it = rt.find(key);
  if (it == rt.end() || !it->is_object()) return std::nullopt;
  auditReceivePath p;
  if (auto c = it->find("chunks"); c != it->end() && c->is_number_integer()) {
    p.hasChunks = true;
    p.chunks = std::max<int64_t>(0, c->get<int64_t>());
  }
  if (auto b = it->find("bytes"); b != it->end() && b->is_number_integer()) p.bytes = std::max<int64_t>(0, b->get<int64_t>());
  if (auto d = it->find("duration_ms"); d != it->end() && d->is_number_integer()) {
    p.hasDuration = true;
    p.durationMs = d->get<int64_t>();
  }
  if (auto t = it->find("transport_path"); t != it->end() && t->is_string()) p.transportPath = t->get<std::string>();
  return p;
}

}  // namespace

std::optional<auditReceiveRecord> auditReceiveRecordOf(const AuditStep& step) {
  // An empty result means the step carries no transfer record, and the inspector then skips it.
  // Within a record each field is optional; a missing route stays empty and is labelled as not
  // recorded.
  if (!step.meta.is_object()) return std::nullopt;
  auto rt = step.meta.find("receive_transfer");
  if (rt == step.meta.end() || !rt->is_object()) return std::nullopt;
  auditReceiveRecord r;
  if (auto it = rt->find("route"); it != rt->end() && it->is_string()) r.route = it->get<std::string>();
  if (auto it = rt->find("delivery_mode"); it != rt->end() && it->is_string()) r.deliveryMode = it->get<std::string>();
  r.p2p = receivePath(*rt, "p2p");
  r.relay = receivePath(*rt, "relay");
  return r;
}

// Adds up nothing itself but puts both paths side by side, with zeros for a path that is absent.
// chunksKnown is set when either path has a count, so the other may be standing at 0 for want of a
// record.
auditReceiveStats computeAuditReceiveStats(const std::optional<auditReceiveRecord>& r) {
  auditReceiveStats st;
  if (!r) return st;
  if (r->p2p) {
    st.p2pBytes = r->p2p->bytes;
    if (r->p2p->hasChunks) {
      st.p2pChunks = r->p2p->chunks;
      st.chunksKnown = true;
    }
  }
  if (r->relay) {
    st.relayBytes = r->relay->bytes;
    if (r->relay->hasChunks) {
      st.relayChunks = r->relay->chunks;
      st.chunksKnown = true;
    }
  }
  return st;
}

std::string auditReceiveRouteLabel(const viewState& v, const std::optional<auditReceiveRecord>& r) {
  if (!r) return v.tr("未记录");
  // The transport path refines the P2P half of the label. Without one, or with a name not listed
  // below, the plain wording for the route is used.
  const std::string path = r->p2p ? r->p2p->transportPath : "";
  if (r->route == "p2p") {
    if (path == "direct") return v.tr("仅 P2P（UDP 直连）");
    if (path == "peer_relay") return v.tr("仅 P2P（对等中继）");
    if (path == "derp") return v.tr("仅 P2P（DERP 中继）");
    return v.tr("仅 P2P");
  }
  if (r->route == "relay") return v.tr("仅中转");
  if (r->route == "hybrid") {
    if (path == "direct") return v.tr("P2P（UDP 直连）+ 中转");
    if (path == "peer_relay") return v.tr("P2P（对等中继）+ 中转");
    if (path == "derp") return v.tr("P2P（DERP 中继）+ 中转");
    return v.tr("P2P + 中转");
  }
  if (r->route == "lan_direct") return v.tr("局域网直传");
  return v.tr("未记录");
}

// One third gives "33.3%" and 1 of 2000 gives "<0.1%". A total or part of zero or less gives "0%",
// which also keeps the division away from zero.
std::string auditReceiveByteShare(int64_t part, int64_t total) {
  if (total <= 0 || part <= 0) return "0%";
  double x = static_cast<double>(part) * 100.0 / static_cast<double>(total);
  // From 99.95 on, one decimal would round to "100.0%", so the whole number is written instead. A
  // part larger than the total ends here too.
  if (x >= 99.95) return "100%";
  if (x < 0.1) return "<0.1%";
  return fmt::format("{:.1f}%", x);
}

auditChunkPlan auditChunkBlocks(const auditReceiveStats& st, bool narrow) {
  auditChunkPlan plan;
  const int64_t total = st.totalChunks();
  // Twelve chunks are still drawn one by one and thirteen are grouped; in a narrow view the step
  // is from eight to nine.
  plan.grouped = total > (narrow ? 8 : 12);
  if (plan.grouped) {
    // A side gets its label when it has at least 18% of the chunks. Of 20 chunks split 17 to 3,
    // the first side has 0.85 and is labelled, the second has 0.15 and is not. The total is above
    // zero whenever this runs.
    auto wide = [&](int64_t n) { return n >= 1 && static_cast<double>(n) / static_cast<double>(total) >= 0.18; };
    plan.labelP2P = wide(st.p2pChunks);
    plan.labelRelay = wide(st.relayChunks);
  }
  return plan;
}

// Three answers that must stay distinct: a dash when the path was not used, "not recorded" when it
// was used without a duration, and else the duration.
std::string auditReceivePathDuration(const viewState& v, const std::optional<auditReceivePath>& p) {
  if (!p) return "—";
  if (!p->hasDuration) return v.tr("未记录");
  return auditDuration(p->durationMs);
}

// --- the JSON view ---

namespace {

using OJ = nlohmann::ordered_json;

// An empty value leaves its key out. Fields that the callers assign directly are present in the
// view even when empty.
void putStr(OJ& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}
// Zero counts as not recorded. size_bytes therefore does not go through here, as an empty content
// is a valid size.
void putNum(OJ& j, const char* k, int64_t v) {
  if (v != 0) j[k] = v;
}

// ordered_json keeps the order of insertion, so the order of these statements is the order on the
// screen.
OJ summaryJSON(const AuditTraceSummary& t) {
  OJ j = OJ::object();
  j["trace_id"] = t.trace_id;
  j["kind"] = t.kind;
  j["origin"] = t.origin;
  putStr(j, "entry_type", t.entry_type);
  putStr(j, "history_id", t.history_id);
  putStr(j, "parent_trace_id", t.parent_trace_id);
  putStr(j, "source_app_id", t.source_app_id);
  putStr(j, "source_app_name", t.source_app_name);
  putStr(j, "source_app_platform", t.source_app_platform);
  putStr(j, "os_marker", t.os_marker);
  putStr(j, "content_type", t.content_type);
  j["size_bytes"] = t.size_bytes;
  putNum(j, "item_count", t.item_count);
  j["impact"] = t.impact;
  putStr(j, "primary_reason", t.primary_reason);
  if (t.incomplete) j["incomplete"] = true;
  putStr(j, "incomplete_reason", t.incomplete_reason);
  j["created_ms"] = t.created_ms;
  j["updated_ms"] = t.updated_ms;
  OJ st = OJ::object();
  for (auto stage : kAuditStages) st[std::string(stage)] = t.stages.of(stage);
  j["stages"] = std::move(st);
  if (!t.target_ids.empty()) j["target_ids"] = t.target_ids;
  putNum(j, "attempt_count", t.attempt_count);
  putNum(j, "step_count", t.step_count);
  return j;
}

// The step metadata the service may record, in its order; anything else
// in an answer is left out of the view.
constexpr std::string_view kMetaKeys[] = {
    "processor_stage", "persist", "sync", "expire_seconds", "on_error_policy", "deduplicated", "target_id",
    "target_kind", "backend_id", "binding_id", "route", "transport_path", "route_outcome", "receipt_stage",
    "disposition", "trigger", "replayed", "action_key", "external_effect", "child_trace_id", "parent_trace_id",
    "os_marker", "source_app_id", "content_type", "size_bytes", "item_count", "target_count", "confirmed_count",
    "relay_stored_count", "failed_count", "removed_count"};
// The same rule as kMetaKeys, for the p2p and relay objects inside receive_transfer.
constexpr std::string_view kPathKeys[] = {"chunks", "bytes", "duration_ms", "transport_path"};

// Objects, arrays and null are refused. A nested value under an allowed key could otherwise bring
// in fields that no list names.
bool scalar(const nlohmann::json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

OJ pathJSON(const nlohmann::json& p) {
  OJ j = OJ::object();
  for (auto k : kPathKeys) {
    auto it = p.find(k);
    if (it != p.end() && scalar(*it)) j[std::string(k)] = *it;
  }
  return j;
}

// Walks the list of allowed keys and not the keys of `m`, so a field that is not named cannot
// reach the view and the order does not depend on the input. Showing a new field means adding it
// to kMetaKeys.
OJ metaJSON(const nlohmann::json& m) {
  OJ j = OJ::object();
  for (auto k : kMetaKeys) {
    auto it = m.find(k);
    if (it != m.end() && scalar(*it)) j[std::string(k)] = *it;
  }
  // The one nested object that is let through; it is rebuilt field by field under the same rule
  // instead of being copied. It is written even if nothing in it passed.
  if (auto rt = m.find("receive_transfer"); rt != m.end() && rt->is_object()) {
    OJ r = OJ::object();
    for (const char* k : {"route", "delivery_mode"}) {
      if (auto it = rt->find(k); it != rt->end() && it->is_string()) r[k] = *it;
    }
    for (const char* k : {"p2p", "relay"}) {
      if (auto it = rt->find(k); it != rt->end() && it->is_object()) r[k] = pathJSON(*it);
    }
    j["receive_transfer"] = std::move(r);
  }
  return j;
}

}  // namespace

// Makes the text of the JSON view. The inspector shows and copies this same string, so whatever is
// added here can leave the app through the clipboard.
std::string auditStructuredJSON(const AuditTraceDetail& d) {
  OJ j = OJ::object();
  j["parent_trace_available"] = d.parent_trace_available;
  j["trace"] = summaryJSON(d.trace);
  OJ steps = OJ::array();
  for (const auto& s : d.steps) {
    OJ st = OJ::object();
    st["seq"] = s.seq;
    st["stage"] = s.stage;
    st["type"] = s.type;
    st["status"] = s.status;
    st["at_ms"] = s.at_ms;
    st["duration_ms"] = s.duration_ms;
    putStr(st, "actor_id", s.actor_id);
    putStr(st, "attempt_id", s.attempt_id);
    putStr(st, "operation_id", s.operation_id);
    putStr(st, "reason_code", s.reason_code);
    if (s.meta.is_object()) {
      OJ meta = metaJSON(s.meta);
      // Metadata in which no field was allowed gives no "meta" key, rather than an empty object.
      if (!meta.empty()) st["meta"] = std::move(meta);
    }
    steps.push_back(std::move(st));
  }
  j["steps"] = std::move(steps);
  if (!d.attempts.empty()) {
    OJ attempts = OJ::array();
    for (const auto& a : d.attempts) {
      OJ aj = OJ::object();
      aj["attempt_id"] = a.attempt_id;
      putStr(aj, "operation_id", a.operation_id);
      aj["trigger"] = a.trigger;
      aj["disposition"] = a.disposition;
      putStr(aj, "reason_code", a.reason_code);
      aj["started_ms"] = a.started_ms;
      putNum(aj, "finished_ms", a.finished_ms);
      // Written when true; a missing in_flight in the view means the attempt is not running.
      if (a.in_flight) aj["in_flight"] = true;
      if (!a.targets.empty()) {
        OJ targets = OJ::array();
        for (const auto& t : a.targets) {
          OJ tj = OJ::object();
          tj["target_id"] = t.target_id;
          tj["target_kind"] = t.target_kind;
          tj["backend_id"] = t.backend_id;
          tj["status"] = t.status;
          putStr(tj, "receipt_stage", t.receipt_stage);
          putStr(tj, "p2p_outcome", t.p2p_outcome);
          putStr(tj, "relay_outcome", t.relay_outcome);
          putStr(tj, "reason_code", t.reason_code);
          tj["updated_ms"] = t.updated_ms;
          targets.push_back(std::move(tj));
        }
        aj["targets"] = std::move(targets);
      }
      attempts.push_back(std::move(aj));
    }
    j["attempts"] = std::move(attempts);
  }
  if (!d.child_trace_ids.empty()) j["child_trace_ids"] = d.child_trace_ids;
  // Text that is not UTF-8 cannot be shown as JSON: the replacement keeps
  // the view readable rather than failing the whole panel.
  return jsonutil::HtmlSafe(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// --- the entry point ---
//
// The workspace's drawn form: sidebar, search, toolbar (filters, refresh,
// management menu), the banner, the day-grouped list with paging and its
// empty states, the inspector (header actions, lineage links, the six
// stages with their steps, attempts and targets, received transfers, the
// JSON view) and the management dialogs. Its elements are plain text rows
// in the kit's colours: the audit palette, the pills, chips, stage cards
// with rails, the micro bar and the chunk blocks are not drawn yet, and
// every loaded row is laid out (not only those in view).

namespace {

// Text stays on one line unless the caller says otherwise, which suits the list rows. Sentences
// that may need to wrap pass false.
ui::TextStyle textStyle(const desktopkit::Kit& kit, float size, int weight, std::string_view color,
                        bool singleLine = true) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = kit.Color(color);
  ts.single_line = singleLine;
  return ts;
}

// `msg` and `hint` are translation keys and are translated here, so callers pass the source text
// and not the result of v.tr. An empty hint draws no second line.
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

// Draws one row and handles its click. ButtonBase opens the row element, which the last Close of
// the function ends.
void traceRow(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui, const AuditTraceSummary& t, bool selected) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.padding = ui::Edges::XY(14, 11);
  row.gap = 10;
  row.align_items = ui::Align::Start;
  if (selected) row.background = kit.Color("accent-50");
  // Keyed by trace and not by position, so a row remains the same element when new traces move it
  // down the list.
  ui.Key("row-" + t.trace_id);
  const std::string title = auditTraceTitle(v, t);
  // A button base: the row activates by click and, focused, by Enter or Space.
  ui::ButtonState in = ui::ButtonBase(ui, row, "option", false);
  ui.Current().label = title;
  ui::Style col;
  col.grow = 1;
  col.min_width = 0;
  col.gap = 3;
  ui.Open(ui::Kind::Box, col);
  ui::Style top;
  top.axis = ui::Axis::Row;
  top.gap = 8;
  ui.Key("top");
  ui.Open(ui::Kind::Box, top);
  ui::Style grow;
  grow.grow = 1;
  grow.min_width = 0;
  ui.Key("title");
  ui.Text(title, textStyle(kit, 12.5f, 600, "text-primary"), grow);
  ui.Key("time");
  ui.Text(formatAuditShortTime(auditTraceTimeMs(t)), textStyle(kit, 11, 400, "text-tertiary"));
  ui.Close();
  if (std::string sub = auditTraceSubtitle(v, t); !sub.empty()) {
    ui.Key("sub");
    ui.Text(sub, textStyle(kit, 11.5f, 400, "text-secondary"));
  }
  auditBadge badge = auditImpactBadge(v, t.impact, t.primary_reason);
  ui.Key("impact");
  ui.Text(badge.text, textStyle(kit, 11, 500, "text-secondary"));
  ui.Close();
  ui.Close();
  // Handled after the row is closed. A pick from the list starts afresh, so the way back from an
  // earlier chain of links is dropped. detailOpen makes the single-column layout change to the
  // inspector.
  if (in.activated) {
    v.auditTrail.returnTraceID.clear();
    selectAuditTrace(v, t.trace_id);
    v.auditTrail.detailOpen = true;
    loadAuditDetail(v, t.trace_id, false);
  }
}

void masterList(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.auditTrail;
  ui::Style sc;
  sc.grow = 1;
  sc.min_height = 0;
  ui.Key("scroll");
  desktopkit::Scroll(kit, ui, sc);
  // Current() is the scroll element as long as nothing else has been opened, so role and label
  // have to be set before the column.
  ui.Current().role = "list";
  ui.Current().label = v.tr("审计追踪列表");
  ui::Style col;
  ui.Key("col");
  ui.Open(ui::Kind::Box, col);
  if (s.traces.empty()) {
    // The loading text stands in for an empty list alone; while a reload runs, rows that are
    // already there stay in view.
    if (s.loading) {
      emptyState(v, kit, ui, "empty", "正在加载审计记录…", "");
    } else {
      emptyState(v, kit, ui, "empty", "暂无匹配的生命周期记录", "请调整筛选条件。空列表只表示没有匹配的记录。");
    }
  } else {
    // Without a live service there is no core clock, and the system clock takes its place. "Today"
    // and "yesterday" depend on this value.
    const int64_t now = v.live ? v.live->core->clock.NowMs() : runtime::SystemClock().NowMs();
    auto groups = groupAuditTracesByDay(v, s.traces, now);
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
      ui.Text(fill(v, "%d 条", {std::to_string(groups[i].items.size())}), textStyle(kit, 11, 500, "text-tertiary"));
      ui.Close();
      for (const AuditTraceSummary* t : groups[i].items) traceRow(v, kit, ui, *t, t->trace_id == s.selectedID);
    }
    // An empty cursor means there is no further page, and the button is not drawn.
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

// `i` is the step's index in the whole detail and not within its stage, so keys stay distinct
// across the loops that call this. A duration of zero is left out.
void stepLine(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui, const AuditStep& st, size_t i) {
  ui.Key("step-" + std::to_string(i));
  std::string line = auditStepTypeLabel(v, st.type) + " · " + auditStageStateLabel(v, st.status);
  if (st.duration_ms > 0) line += " · " + auditDuration(st.duration_ms);
  ui.Text(line, textStyle(kit, 12, 400, "text-secondary"));
}

// Draws the selected trace, or a message when there is none to draw. showBack is set by the
// single-column layout, where the list is hidden and needs a way back.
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
    // The trace id is part of the key, so each trace gets a scroll element of its own.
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
      if (back.activated) s.detailOpen = false;
    }
    // Set while the user has followed a link from one trace to another.
    if (!s.returnTraceID.empty()) {
      ui.Key("ret-row");
      auto ret = desktopkit::Button(kit, ui, v.tr("返回原追踪"),
                                    {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "back"});
      if (ret.activated) {
        // Copied because the field is cleared just below. No detail is requested here;
        // auditWorkspace does that for the selected id on the next frame.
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
      // The button shows the first 12 characters, and pressing it copies the whole id.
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
      // Export needs three things: a usable service, no export under way and an installed
      // exporter.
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
      // The hook can be unset, and an empty function must not be called. When the history item is
      // gone the button stays in place, disabled and with a label that says so.
      bool can = s.detailHistoryAvailable && s.hooks.startHistorySend;
      ui.Key("resend");
      auto resend = desktopkit::Button(
          kit, ui, v.tr(s.detailHistoryAvailable ? "重新发送" : "重新发送不可用"),
          {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "send", .Disabled = !can});
      if (resend.activated && can) s.hooks.startHistorySend(v, d.trace.history_id, "all");
    }
    ui.Key("mode");
    // The label names the view the press leads to, not the one on show. The toggle happens before
    // the test below, so the rest of this frame already draws the new view.
    auto mode = desktopkit::Button(kit, ui, v.tr(s.showStructured ? "时间线" : "白名单 JSON"),
                                   {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall});
    if (mode.activated) s.showStructured = !s.showStructured;
    if (s.showStructured) {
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
      // "tnum" asks the font for digits of equal width, which keeps the numbers in the text
      // aligned.
      code.features = "tnum";
      ui.Text(text, code);
      ui.Close();
    } else if (d.trace.kind != "system") {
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
        auto it = s.collapsedStages.find(collapseKey);
        // A stage without an entry is open, so the map needs to hold just those that were toggled.
        const bool collapsed = it != s.collapsedStages.end() && it->second;
        ui.Key("stage-" + std::string(key));
        auto head = ui::ButtonBase(ui, r, "button", false);
        ui.Current().label = v.tr(label);
        ui::Style grow;
        grow.grow = 1;
        ui.Key("lbl");
        ui.Text(v.tr(label), textStyle(kit, 12.5f, 600, "text-primary"), grow);
        ui.Key("state");
        ui.Text(auditStageStateLabel(v, d.trace.stages.of(key)), textStyle(kit, 12, 400, "text-secondary"));
        ui.Close();
        // `collapsed` was read before this, so the steps below follow on the next frame.
        if (head.activated) s.collapsedStages[collapseKey] = !collapsed;
        for (size_t i = 0; !collapsed && i < d.steps.size(); ++i) {
          if (d.steps[i].stage == key) stepLine(v, kit, ui, d.steps[i], i);
        }
      }
    }
    // Links between traces, and from the trace to its history item.
    auto follow = [&](const std::string& target) {
      // The first trace is kept along a chain of links: going from A to B to C leaves A here, and
      // the return button leads straight back to it.
      if (s.returnTraceID.empty()) s.returnTraceID = s.selectedID;
      selectAuditTrace(v, target);
      loadAuditDetail(v, target, false);
    };
    // One row shape for parent and child links. `text` arrives ready to show, while `link` is a
    // translation key. When the target is not available, a note takes the place of the button.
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
    // The parent's id may be on record after the parent itself has gone; parent_trace_available
    // decides between button and note.
    if (!s.showStructured && !d.trace.parent_trace_id.empty()) {
      lineage("parent-banner", fill(v, "衍生自父追踪 #%s", {compactAuditID(d.trace.parent_trace_id)}), "回到父追踪 →",
              d.parent_trace_available, d.trace.parent_trace_id);
    }
    for (size_t i = 0; !s.showStructured && i < d.child_trace_ids.size(); ++i) {
      lineage("child-banner-" + std::to_string(i),
              fill(v, "此操作产生了衍生追踪 #%s", {compactAuditID(d.child_trace_ids[i])}), "查看衍生追踪 →", true,
              d.child_trace_ids[i]);
    }
    if (!s.showStructured && !d.trace.history_id.empty() && s.detailHistoryAvailable) {
      ui.Key("jump-hist");
      if (desktopkit::Button(kit, ui, fill(v, "跳转到历史条目 #%s →", {compactAuditID(d.trace.history_id)}),
                             {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall})
              .activated) {
        // All three are needed to land on the item: the entry is selected, the page changes to the
        // history and its inspector is opened.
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
      if (a.targets.empty()) {
        // An attempt without targets explains itself by its reason, or by its raw disposition when
        // no reason was recorded.
        std::string why = auditReasonLabel(v, a.reason_code);
        ui.Key("empty");
        ui.Text(why.empty() ? a.disposition : why, textStyle(kit, 11.5f, 400, "text-secondary"));
      }
      for (const AuditTarget& t : a.targets) {
        // The backend is part of the key, so one target reached over two backends in the same
        // attempt gives two distinct lines.
        ui.Key("tg-" + t.target_id + "-" + t.backend_id);
        ui.Text(auditTargetName(v, t.target_id) + " · " + auditReceiptLabel(v, t.receipt_stage, t.status),
                textStyle(kit, 12, 400, "text-secondary"));
      }
      ui.Close();
    }
    for (size_t i = 0; !s.showStructured && i < d.steps.size(); ++i) {
      auto rec = auditReceiveRecordOf(d.steps[i]);
      if (!rec) continue;
      auditReceiveStats st = computeAuditReceiveStats(rec);
      std::string line = auditReceiveRouteLabel(v, rec);
      // With 3 MiB by P2P and a total of 4 MiB, the line ends in "4.0 MB · P2P 75.0%" before the
      // relay's share. A path with no bytes is not mentioned, and the chunk count is left out when
      // neither path recorded one.
      if (st.chunksKnown) line += " · " + fill(v, "共 %d 块", {std::to_string(st.totalChunks())});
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
    ui.Close();
    ui.Close();
  }
  ui.Close();
}

void banner(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditBanner b = auditAvailabilityBanner(v);
  ui::Style box;
  // The outer box is opened even with nothing to report, so the elements around it keep the same
  // neighbours when a banner comes or goes.
  ui.Key("audit-avail");
  ui.Open(ui::Kind::Box, box);
  if (!b.key.empty()) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.padding = ui::Edges::XY(16, 8);
    row.gap = 8;
    row.align_items = ui::Align::Center;
    // Tone 4 is the failed read and takes the rose colours; the other banners are yellow.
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
  // The items keep pointers to these tones, which must therefore stay alive until SidebarNav has
  // run.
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
  // Built anew on each frame from the state. A pick exists just in this local until it is copied
  // into s.nav below.
  desktopkit::NavState nav;
  nav.Value = auditNavValue(v);
  ui.Key("audit-sidebar");
  desktopkit::SidebarNav(kit, ui, &nav, props);
  if (!nav.Changed()) return;
  auditTrailState& s = v.auditTrail;
  s.nav = nav.Value;
  // Another filter may not contain the selected trace, so selection, open detail and way back are
  // all dropped. s.nav is set before the refresh, which would otherwise ask for the old filter.
  // The perf entry has no trace list to refresh.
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
  // A narrow window hides the filters without clearing them, so values chosen earlier still apply.
  if (!narrow) {
    std::vector<desktopkit::SelectItem> devices;
    for (auto& it : auditTargetFilterItems(v)) devices.push_back({it.value, it.label});
    ui.Key("device-filter");
    // Select writes the choice straight into the state; what is left to do is the reload.
    if (desktopkit::Select(kit, ui, {.Items = devices, .Value = &s.targetFilter, .Label = v.tr("按涉及设备筛选")}).Changed) {
      refreshAudit(v);
    }
    // A copy, because auditTimeRange gives the range in effect, which need not be what s.timeRange
    // holds. It is written back when the user picks a value, not before.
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
    // Asked after both selects have run, so the button appears in the same frame as the change
    // that calls for it.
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
  // The flags decide which entries are greyed out: an export under way blocks another export,
  // while a running write blocks both retention and clearing.
  const auditManagementFlags f = auditManagementStatus(v);
  ui.Key("audit-management");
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
  if (!f.unavailable) {
    // The toolbar opens the export for the filtered list, and the button in the inspector opens it
    // for the selected trace.
    if (menu.Picked == "export") openAuditExport(v, "filtered");
    if (menu.Picked == "retention") openAuditRetention(v, s.availability.retention_days);
    if (menu.Picked == "clear") openAuditClear(v);
  }
  ui.Close();
}

void search(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditLayout& layout) {
  auditTrailState& s = v.auditTrail;
  // In a narrow window the field is folded into an icon. A press is stored and the field itself
  // appears on the next frame.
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
  // True in narrow windows alone, because auditWorkspace resets the flag in wider ones. The field
  // then takes the free width instead of a fixed one.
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

// Runs on every frame, whether or not a dialog is open; each dialog shows itself through the flag
// it is given by pointer in .Open.
void managementDialogs(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.auditTrail;
  auto& m = s.management;
  const bool writeBusy = auditManagementStatus(v).writeBusy;
  ui::Style anchor;
  ui.Key("audit-dialogs");
  ui.Open(ui::Kind::Box, anchor);

  // With no trace selected, the scope "selected" has no item in the list below, so it is set back
  // before the select reads it.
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

  // One text serves both write dialogs. Each passes it on while it is open itself, and it also
  // locks the choice of days during a write.
  const std::string busy = writeBusy ? v.tr("正在处理…") : "";
  // KeepOpen leaves this dialog up after the press, so it can show the running write and then its
  // error. Saving is disabled while the choice equals the current retention; the comparison is on
  // strings because the select's values are strings.
  ui.Key("retention");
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
  // Shares writeError with the retention dialog, so either one shows the message of the last
  // failed write while it is set.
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

// Forces a load from the first page when the workspace is entered, unlike the call with false that
// auditWorkspace makes on each frame.
void enterAuditWorkspace(viewState& v) {
  v.audit.dirty = true;
  loadAudit(v, true, "");
}

// To be called once per frame, before any of the returned closures. They hold references to v, kit
// and ui, so they must be run while all three are alive, and not be kept for a later frame.
auditWorkspaceDescription auditWorkspace(viewState& v, const desktopkit::Kit& kit, ui::Ui& ui) {
  auditTrailState& s = v.auditTrail;
  const std::string tab = auditTabValue(v);
  if (tab != "perf") {
    loadAudit(v, false, "");
    // A failed detail is not asked for again here; without the test the request would be repeated
    // on every frame.
    if (!s.detailFailed) loadAuditDetail(v, s.selectedID, false);
  }
  // No body has been opened yet, so this layout rests on the estimate. It serves heading, search
  // and toolbar, while the content works out its own from the measured width.
  const auditLayout layout = auditLayoutFor(ui.width(), 0);
  // Widening the window closes the unfolded search, so that it does not come back open when the
  // window is made narrow again.
  if (!layout.narrow) s.narrowSearchOpen = false;

  auditWorkspaceDescription out;
  auditHeading heading = auditWorkspaceHeading(v, layout.compact);
  out.props.Title = heading.title;
  out.props.Subtitle = heading.subtitle;
  out.props.ToolbarLabel = v.tr("审计日志");
  out.props.ToolbarLoading = tab != "perf" && s.loading;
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
      // One column shows either the list or the detail, and detailOpen decides which.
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
        ui::Style master;
        master.width = layout.masterWidth;
        // The list keeps its width, and the inspector takes up whatever change there is in the
        // space.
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
  // On the perf tab Search and Toolbar stay empty, so a caller has to test them before calling.
  if (tab != "perf") {
    // `layout` is a local and is captured by value; a reference would dangle once this function
    // returns.
    out.props.Search = [&v, &kit, &ui, layout] { search(v, kit, ui, layout); };
    out.props.SearchTakeover = layout.narrow && s.narrowSearchOpen;
    out.props.SearchCloseLabel = v.tr("收起搜索");
    out.props.OnSearchClose = [&v] { v.auditTrail.narrowSearchOpen = false; };
    out.props.Toolbar = [&v, &kit, &ui, narrow = layout.narrow] { toolbar(v, kit, ui, narrow); };
  }
  // Set on every tab, so a dialog that is open stays in view when the tab changes.
  out.overlay = [&v, &kit, &ui] { managementDialogs(v, kit, ui); };
  return out;
}

}  // namespace kivo::desktopui
