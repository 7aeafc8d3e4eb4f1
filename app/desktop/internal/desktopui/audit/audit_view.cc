/*
 * Turns audit codes and records into what the audit workspace shows: translated labels, tone
 * numbers, icons, times, day groups, column widths, banners and received-transfer figures. The
 * functions here read an auditView or plain records and return values, so drawing code can call
 * them in any order. Two change state: resetAuditFilters writes the trail's filters and then
 * refreshes, and auditDayGroupCache keeps its groups between calls. Received transfers go through
 * two steps: step metadata is first parsed into an optional record, then stats, route label and
 * durations are worked out from that record.
 */
#include "app/desktop/internal/desktopui/audit/audit_view.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/desktopui/display_helpers.h"

namespace kivo::desktopui {
namespace {

using Table = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The label of `code` in `table`, translated; `code` itself when absent.
std::string lookup(const auditView& v, Table table, std::string_view code) {
  for (const auto& [k, label] : table) {
    if (k == code) return v.tr(label);
  }
  // A code without an entry is shown as it stands, so a new or unusual code stays visible instead
  // of turning into a blank.
  return std::string(code);
}

}  // namespace

// Replaces each %s or %d in the translated pattern with the next argument, left to right; both
// letters take ready-made text, so numbers are passed through std::to_string. "共 %d 条" with {"12"}
// gives "共 12 条". Surplus arguments are ignored, and inserted text is not scanned again, so a
// percent sign in a device name is harmless. There is no escape for a literal "%s".
std::string auditFill(const auditView& v, std::string_view key, std::initializer_list<std::string_view> args) {
  const std::string& pattern = v.tr(key);
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      // With no argument left the placeholder vanishes: its letter is skipped below either way.
      if (next != args.end()) out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

namespace {

// Local calendar time of a Unix time in milliseconds, false when it can't be converted.
// localtime_r writes into the caller's struct rather than a shared buffer.
bool localTm(int64_t ms, struct tm& out) {
  time_t t = static_cast<time_t>(ms / 1000);
  return ::localtime_r(&t, &out) != nullptr;
}

std::string dateOf(const struct tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool sameDate(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

}  // namespace

// --- tones ---

auditTone stageStateTone(std::string_view s) {
  // Tones run from 0 to 4: 0 neutral, 1 good, 2 under way, 3 needs attention, 4 failed. States not
  // listed, such as "skipped", "deleted" or an empty one, end up neutral.
  if (s == "ok" || s == "dedup" || s == "active") return 1;
  if (s == "pending" || s == "in_flight") return 2;
  if (s == "warn" || s == "partial" || s == "blocked" || s == "unknown" || s == "terminated") return 3;
  if (s == "failed") return 4;
  return 0;
}

// Differs from stageStateTone for "active" alone, which is 2 on a marker and 1 elsewhere.
auditTone stageMarkerTone(std::string_view s) { return s == "active" ? 2 : stageStateTone(s); }

// Any path other than the two relayed ones, an empty one included, counts as good.
auditTone auditTransportPathTone(std::string_view path) {
  if (path == "derp") return 3;
  if (path == "peer_relay") return 2;
  return 1;
}

// The stage is tested before the status, so a receipt at "remote_received" stays 1 even if its
// status says "failed". The status matters only when no listed stage was reached.
// auditReceiptLabel uses the same order, and the two should change together so that colour and
// words agree.
auditTone receiptTone(std::string_view stage, std::string_view status) {
  if (stage == "relay_stored" || stage == "local_written") return 2;
  if (stage == "remote_received") return 1;
  if (stage == "remote_discarded") return 3;
  if (status == "failed") return 4;
  if (status == "unknown") return 3;
  return 0;
}

// A failed route is 3 and not 4, unlike a failed stage. Outcomes not listed, such as "attempted"
// or "relay_stored", are 2.
auditTone routeOutcomeTone(std::string_view o) {
  if (o == "ok" || o == "delivered" || o == "remote_received") return 1;
  if (o == "failed" || o == "timeout" || o == "unknown" || o == "probe_timeout") return 3;
  return 2;
}

ui::Color auditStageDotColor(const desktopkit::Kit& kit, std::string_view state, const auditPalette& p) {
  auditTone t = stageMarkerTone(state);
  return t == 0 ? p.skipDot : auditToneColors(kit, t).dot;
}

// Both returns fill the marker in the same order: background, dot colour, text colour. The neutral
// tone takes the first two from the palette instead of the kit's tone colours.
auditMarker auditMarkerColors(const desktopkit::Kit& kit, std::string_view state, const auditPalette& p) {
  auditTone t = stageMarkerTone(state);
  if (t == 0) return {p.cardBg, p.skipDot, kit.Color("text-tertiary")};
  auditToneSet c = auditToneColors(kit, t);
  return {c.bg, c.dot, c.text};
}

// --- labels ---

std::string auditContentTypeLabel(const auditView& v, std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"text", "文本"}, {"image", "图片"}, {"files", "文件"}, {"directory", "文件夹"}, {"mixed", "混合内容"}};
  for (const auto& [k, label] : kTypes) {
    if (k == code) return v.tr(label);
  }
  // Unlike lookup, an unknown or empty type becomes the general word for content, because this
  // label is set into sentences by auditTraceTitle.
  return v.tr("内容");
}

std::string auditOriginLabel(const auditView& v, std::string_view code) {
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

// "pending" and "in_flight" share one label, matching their shared tone in stageStateTone. An
// unlisted or empty state reads as unavailable, so a raw code doesn't reach the screen here.
std::string auditStageStateLabel(const auditView& v, std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kStates[] = {
      {"ok", "已完成"},        {"warn", "有警告"},      {"dedup", "已去重"},   {"active", "历史有效"},
      {"failed", "失败"},      {"skipped", "已跳过"},   {"unknown", "未知"},   {"partial", "部分完成"},
      {"pending", "待确认"},   {"in_flight", "待确认"}, {"blocked", "已拦截"}, {"deleted", "历史已删"},
      {"expired", "历史过期"}, {"terminated", "已终止"}};
  for (const auto& [k, label] : kStates) {
    if (k == code) return v.tr(label);
  }
  return v.tr("不可用");
}

// Covers fewer codes than routeOutcomeTone: "delivered" or "probe_timeout", for instance, has a
// tone there but is shown here as the bare code.
std::string auditRouteOutcomeLabel(const auditView& v, std::string_view code) {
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

// Also supplies the titles of system traces, through auditTraceTitle. The keys must equal the
// recorded step types exactly, since a mismatch shows the code itself.
std::string auditStepTypeLabel(const auditView& v, std::string_view code) {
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

// Some codes share a label on purpose of display: "policy_blocked" and "policy_filtered" read the
// same, as do "sync_disabled" and "auto_sync_disabled". The label therefore can't be mapped back
// to a code.
std::string auditReasonLabel(const auditView& v, std::string_view code) {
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

std::string auditReceiptLabel(const auditView& v, std::string_view stage, std::string_view status) {
  if (stage == "relay_stored") return v.tr("中转已存储（对端未确认）");
  if (stage == "local_written") return v.tr("本机已发出（待确认）");
  if (stage == "remote_received") return v.tr("对端已确认接收");
  if (stage == "remote_discarded") return v.tr("对端已确认丢弃");
  if (status == "failed") return v.tr("发送失败");
  if (status == "unknown") return v.tr("结果未知");
  if (status == "cancelled") return v.tr("已取消");
  return v.tr("排队中");
}

// Only a blocked trace shows its reason: "blocked" with "api_token" gives "策略拦截 · API 令牌" in tone
// 3. Any impact not listed, an empty one included, reads as local only.
auditBadge auditImpactBadge(const auditView& v, std::string_view impact, std::string_view reason) {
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

// The first match wins. A relay outcome sets the tag only while the peer has not confirmed over
// P2P; once p2p_outcome is "remote_received" the backend id decides, and "sync" is left for
// targets that name no backend.
std::string auditTargetPhaseTag(const AuditTarget& t) {
  if (t.target_kind == "channel") return "channel";
  if (!t.relay_outcome.empty() && t.p2p_outcome != "remote_received") return "relay";
  if (t.backend_id.find("nettrell") != std::string::npos) return "nettrell";
  if (!t.backend_id.empty()) return t.backend_id;
  return "sync";
}

// Falls back to the id when there is no resolver, no name, or only the removed-device text. That
// text is recognised by its translation, and replacing it with the id keeps several removed
// devices apart.
std::string auditTargetName(const auditView& v, std::string_view id) {
  std::string name = v.window.sourceName ? v.window.sourceName(id) : std::string();
  if (!name.empty() && name != v.tr("已移除设备")) return name;
  return std::string(id);
}

// --- times ---

std::string formatAuditShortTime(int64_t ms) {
  // A time of zero or below means not recorded and gives an empty string, not a 1970 time.
  struct tm tm {};
  if (ms <= 0 || !localTm(ms, tm)) return "";
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatAuditFullTime(int64_t ms) {
  struct tm tm {};
  if (ms <= 0 || !localTm(ms, tm)) return "";
  return fmt::format("{} {:02d}:{:02d}:{:02d}", dateOf(tm), tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// 999 gives "999 ms", 1000 gives "1.00 s" and 1234 gives "1.23 s".
std::string auditDuration(int64_t ms) {
  if (ms < 1000) return fmt::format("{} ms", ms);
  return fmt::format("{:.2f} s", static_cast<double>(ms) / 1000.0);
}

// --- the trace list ---

int64_t auditTraceTimeMs(const AuditTraceSummary& t) { return t.created_ms > 0 ? t.created_ms : t.updated_ms; }

// Groups appear in the order in which their first trace is met, and traces keep their order inside
// a group; nothing is sorted here. The groups store pointers into `traces`, so the caller must
// keep that vector alive and unchanged for as long as the groups are used.
std::vector<auditDayGroup> groupAuditTracesByDay(const auditView& v, const std::vector<AuditTraceSummary>& traces,
                                                 int64_t nowMs) {
  std::vector<auditDayGroup> groups;
  if (traces.empty()) return groups;
  struct tm today {
  }, yesterday{};
  localTm(nowMs, today);
  // One calendar day back, whatever the length of that day (a change of
  // daylight saving time makes it 23 or 25 hours): let mktime normalise.
  yesterday = today;
  // On the first of a month this gives day 0, which mktime turns into the last day of the month
  // before.
  yesterday.tm_mday -= 1;
  // -1 makes mktime work out daylight saving for that day. Keeping today's flag could move the
  // result by an hour across a change, and near midnight that is another date.
  yesterday.tm_isdst = -1;
  time_t y = ::mktime(&yesterday);
  ::localtime_r(&y, &yesterday);
  // Maps a label to its position in `groups`; a position stays valid when push_back moves the
  // groups, where a pointer would not.
  std::map<std::string, size_t> index;
  for (const auto& t : traces) {
    int64_t ms = auditTraceTimeMs(t);
    std::string label;
    struct tm at {};
    if (ms <= 0 || !localTm(ms, at)) {
      label = v.tr("未知日期");
    } else if (sameDate(at, today)) {
      label = v.tr("今天");
    } else if (sameDate(at, yesterday)) {
      label = v.tr("昨天");
    } else {
      label = dateOf(at);
    }
    // The size before the push is the position the new group will get, so the push below has to
    // follow before that position is used.
    auto [it, fresh] = index.try_emplace(label, groups.size());
    if (fresh) groups.push_back({label, {}});
    groups[it->second].items.push_back(&t);
  }
  return groups;
}

// Rebuilds the groups only when something they depend on has changed, and returns true when it
// did. The day is part of the key because "today" and "yesterday" go stale at midnight even if no
// trace changes.
bool auditDayGroupCache::Refresh(const auditView& v, int64_t nowMs) {
  const auditTrailState& s = v.trail;
  // The year times 1000 plus the day of the year keeps dates distinct: tm_yday counts from 0, so
  // 31 December 2024 is 2024000 + 365 + 1 = 2024366 and the next day is 2025001.
  struct tm at {};
  // The date as one number; 0 when the clock cannot be read as a date.
  const int64_t day = localTm(nowMs, at) ? (at.tm_year + 1900) * 1000 + at.tm_yday + 1 : 0;
  // The language the labels are read in: the configured one once the
  // service's settings are loaded, so a change in the settings shows too.
  const std::string& language = v.frame.language;
  // The data pointer and size are compared besides the revision because the groups point into the
  // traces: if the vector has moved, the old pointers dangle. `made_` forces the first build, when
  // the other fields hold nothing to compare with.
  if (made_ && revision_ == s.tracesRevision && data_ == s.traces.data() && size_ == s.traces.size() &&
      day_ == day && language_ == language) {
    return false;
  }
  groups = groupAuditTracesByDay(v, s.traces, nowMs);
  made_ = true;
  revision_ = s.tracesRevision;
  data_ = s.traces.data();
  size_ = s.traces.size();
  day_ = day;
  language_ = language;
  return true;
}

// The order of the tests decides the wording. A remote trace is titled as received even if it
// names a source app, and an action's trace that names an app is titled by the app.
std::string auditTraceTitle(const auditView& v, const AuditTraceSummary& t) {
  if (t.kind == "system") return auditStepTypeLabel(v, t.entry_type);
  const std::string& app = t.source_app_name.empty() ? t.source_app_id : t.source_app_name;
  if (t.origin == "host_block") {
    if (!app.empty()) return auditFill(v, "%s 剪贴板捕获已拦截", {app});
    return v.tr("本机剪贴板捕获已拦截（未读取正文）");
  }
  std::string type = auditContentTypeLabel(v, t.content_type);
  // A negative size means unknown and leaves the part out, while 0 is still shown. The separator
  // belongs to the size text, so no dot is left hanging when there is none.
  std::string size = t.size_bytes >= 0 ? " · " + humanBytes(t.size_bytes) : "";
  if (t.origin == "remote" || t.origin == "external") return auditFill(v, "收到远端%s%s", {type, size});
  if (!app.empty()) return auditFill(v, "%s 复制%s%s", {app, type, size});
  if (t.origin == "action") return auditFill(v, "Action 生成%s%s", {type, size});
  return auditFill(v, "本机%s%s", {type, size});
}

// The first matching case wins, from the most serious to the most ordinary: an incomplete record
// is reported before its origin, reason or targets, since those may not tell the whole story.
std::string auditTraceSubtitle(const auditView& v, const AuditTraceSummary& t) {
  if (t.kind == "system") {
    if (t.entry_type == "audit.cleared") return v.tr("旧记录已清空并提交清空回执");
    if (!t.target_ids.empty()) return auditFill(v, "涉及对象：%s", {auditTargetName(v, t.target_ids.front())});
    return v.tr("本机系统与信任状态变更");
  }
  if (t.incomplete)
    return auditFill(v, "审计记录不完整（%s），部分阶段最终结果未知", {auditReasonLabel(v, t.incomplete_reason)});
  if (t.origin == "host_block") {
    if (!t.os_marker.empty()) return auditFill(v, "宿主检测到 %s，在读取正文前拦截捕获", {t.os_marker});
    return v.tr("宿主在读取剪贴板正文前按策略拦截");
  }
  // Must come before the general blocked case, which would otherwise describe a blocked large file
  // as a policy hit and lose the hint about sending it by hand.
  if (t.primary_reason == "large_file_auto_sync_blocked") return v.tr("超限文件不会自动同步。可在局域网内手动发送。");
  if (t.impact == "blocked" && !t.primary_reason.empty()) {
    return auditFill(v, "命中策略规则（%s），已阻止继续处理或同步", {auditReasonLabel(v, t.primary_reason)});
  }
  if (t.origin == "remote" || t.origin == "external") {
    return auditFill(v, "来源：%s · 仅本机落库与消费，不二次转发", {auditOriginLabel(v, t.origin)});
  }
  if (!t.target_ids.empty()) {
    // At most two names are spelled out, then the total: targets A, B and C give "涉及目标：A、B 等 3
    // 个目标". The number counts all targets, the named ones included.
    std::string names = auditTargetName(v, t.target_ids[0]);
    if (t.target_ids.size() > 1) names += "、" + auditTargetName(v, t.target_ids[1]);
    std::string suffix;
    if (t.target_ids.size() > 2) suffix = auditFill(v, " 等 %d 个目标", {std::to_string(t.target_ids.size())});
    return auditFill(v, "涉及目标：%s%s", {names, suffix});
  }
  if (!t.primary_reason.empty()) {
    return auditFill(v, "%s · %s", {auditOriginLabel(v, t.origin), auditReasonLabel(v, t.primary_reason)});
  }
  return auditFill(v, "来源：%s · 已写入本机历史", {auditOriginLabel(v, t.origin)});
}

auditTileSpec auditOriginTileSpec(const AuditTraceSummary& t) {
  if (t.kind == "system") {
    // Tested before the "trust." prefix, since "trust.device_revoked" matches both and should get
    // the orange shield rather than the lock.
    if (t.entry_type.find("revoked") != std::string::npos || t.entry_type.find("removed") != std::string::npos) {
      return {"shield", "orange"};
    }
    if (t.entry_type.rfind("trust.", 0) == 0) return {"lock", "lime"};
    return {"shield", "blue"};
  }
  // Trouble outranks origin and content, so a failed image copy shows the warning tile and not the
  // image one.
  if (t.incomplete || t.impact == "failed" || t.impact == "unknown") return {"warning", "rose"};
  if (t.origin == "host_block" || t.impact == "blocked") return {"shield", "orange"};
  if (t.origin == "action") return {"plugins", "purple"};
  if (t.origin == "remote" || t.origin == "external") return {"download", "lime"};
  if (t.content_type == "files") return {"file", "blue"};
  if (t.content_type == "image") return {"image", "blue"};
  if (t.content_type == "directory") return {"folder", "lime"};
  return {"text", "blue"};
}

// A system trace has no stage sequence, so it yields a single state, "ok" unless it failed or was
// blocked. Other traces yield one state per entry of kAuditStages, in that order.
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
  auditLayout l;
  // A width of 0 or less means the window size is not known yet, and then neither flag is set.
  l.narrow = windowWidth > 0 && windowWidth < 820;
  l.compact = windowWidth > 0 && windowWidth < 1020;
  l.searchWidth = l.compact ? 190 : 240;
  float body = measuredBodyWidth;
  if (body <= 0) {
    // Before the first layout: what the frame will leave once the sidebar
    // (or the rail) has taken its share, so the first frame already splits
    // right.
    if (windowWidth >= 900) {
      // Takes 270 off for the sidebar: a 1000 wide window gives a 730 body, hence two columns with
      // a 300 master and a 430 inspector.
      body = std::max(320.0f, windowWidth - 270);
    } else if (windowWidth >= 760) {
      // Takes only 56 off for the rail, so an 800 wide window gets a 744 body, wider than the 630
      // of a 900 wide one.
      body = std::max(320.0f, windowWidth - 56);
    } else {
      body = windowWidth;
    }
  }
  l.bodyWidth = body;
  l.single = body > 0 && body < 700;
  l.masterWidth = body > 0 && body < 920 ? 300 : 368;
  // From a body of 700 up the remainder is at least 400, so the floor of 360 takes effect only
  // when the body width is unknown.
  l.inspectorWidth = l.single ? body : std::max(360.0f, body - l.masterWidth);
  return l;
}

// The subtitle stays empty in a compact window.
auditHeading auditWorkspaceHeading(const auditView& v, bool compact) {
  const auditTrailState& s = v.trail;
  std::string tab = auditTabValue(v);
  auditHeading h;
  if (tab == "perf") {
    h.title = v.tr("性能统计");
    // Before the first result there are no counts to show.
    const auditPerfState& perf = v.audit.perf;
    if (compact || !perf.loaded) return h;
    // Whole seconds, rounded down: 1500 ms shows 1. Anything under a second, including a missing
    // 0, is shown as 5.
    int64_t seconds = perf.data.sample_interval_ms / 1000;
    if (seconds < 1) seconds = 5;
    h.subtitle = auditFill(v, "%d 个进程与插件 · 采样间隔 %ds",
                           {std::to_string(perf.data.plugins.size()), std::to_string(seconds)});
    return h;
  }
  h.title = v.tr(tab == "system" ? "系统与信任事件" : "复制生命周期追踪");
  if (compact) return h;
  // Collection is called unavailable only after a load; before that the status doesn't come from
  // an answer.
  if (s.loaded && s.availability.status == "unavailable") {
    h.subtitle = v.tr("采集不可用");
  } else if (s.availability.degraded || !s.availability.gaps.empty()) {
    h.subtitle = v.tr("采集降级");
  } else {
    h.subtitle = auditFill(v, "共 %d 条", {std::to_string(s.traces.size())});
  }
  return h;
}

// Returns the most serious condition only, and an empty banner when there is none. A failed read
// comes first because the availability figures may then be out of date.
auditBanner auditAvailabilityBanner(const auditView& v) {
  const auditTrailState& s = v.trail;
  if (s.listFailed) return {"err", 4, v.tr("无法读取本地审计日志。请重试。")};
  if (s.loaded && s.availability.status == "unavailable") {
    return {"unavail", 3, v.tr("本机审计采集当前不可用，无法确认该时段内的操作记录。")};
  }
  if (s.availability.degraded || !s.availability.gaps.empty()) {
    if (s.availability.dropped_count > 0) {
      return {"gap", 3,
              auditFill(v, "审计队列溢出或写入失败，已丢弃 %d 条事件。受影响的操作已标为不完整。",
                        {std::to_string(s.availability.dropped_count)})};
    }
    return {"gap", 3, v.tr("部分时段存在审计采集缺口或写入降级，受影响的操作结果可能不完整。")};
  }
  return {};
}

std::vector<auditSelectItem> auditTargetFilterItems(const auditView& v) {
  std::vector<auditSelectItem> items{{"", v.tr("全部设备与渠道")}};
  // Shared by both loops, so an id that is both a device and a channel is listed once, under the
  // device's name.
  std::set<std::string> seen{""};
  static const std::vector<device> kNoDevices;
  static const std::vector<externalChannel> kNoChannels;
  // A null device or channel list counts as empty; the static vectors give the loops something to
  // refer to without a copy.
  for (const auto& d : v.window.devices ? *v.window.devices : kNoDevices) {
    if (d.id.empty() || !seen.insert(d.id).second) continue;
    items.push_back({d.id, d.name.empty() ? d.id : d.name});
  }
  for (const auto& c : v.window.channels ? *v.window.channels : kNoChannels) {
    if (c.id.empty() || !seen.insert(c.id).second) continue;
    items.push_back({c.id, v.tr("外部渠道 · ") + (c.name.empty() ? c.id : c.name)});
  }
  const std::string& chosen = v.trail.targetFilter;
  // Keeps the current choice in the list when its device or channel is gone, so the active filter
  // can still be seen and undone. Its id serves as the label.
  if (!chosen.empty() && !seen.contains(chosen)) items.push_back({chosen, chosen});
  return items;
}

// Tests against the defaults that resetAuditFilters restores, so a new filter has to be added to
// both. The navigation choice counts only on the copy tab.
bool auditFiltersChanged(const auditView& v) {
  const auditTrailState& s = v.trail;
  return !s.search.empty() || !s.targetFilter.empty() || (auditTabValue(v) == "copy" && auditNavValue(v) != "all") ||
         auditTimeRange(v) != "7d";
}

void resetAuditFilters(const auditView& v) {
  auditTrailState& s = v.trail;
  s.search.clear();
  s.targetFilter.clear();
  if (auditTabValue(v) == "copy") s.nav = "all";
  s.timeRange = "7d";
  // Comes last, after the filters are back at their defaults.
  refreshAudit(v);
}

// Missing figures fall back to 30 days and 512 MiB (512 << 20 = 536870912 bytes). The limit is
// thus at least 1 and the division is well defined.
auditStorage auditStorageFigures(const AuditAvailability& a) {
  auditStorage st;
  st.retentionDays = a.retention_days < 1 ? 30 : a.retention_days;
  st.limitBytes = a.disk_limit_bytes < 1 ? int64_t{512} << 20 : a.disk_limit_bytes;
  st.usedBytes = std::max<int64_t>(0, a.disk_bytes);
  st.fill = std::clamp(static_cast<double>(st.usedBytes) / static_cast<double>(st.limitBytes), 0.0, 1.0);
  // Any use at all fills at least 3% so that the bar is visible: 1 MiB of 512 MiB would be about
  // 0.2%.
  if (st.usedBytes > 0) st.fill = std::max(st.fill, 0.03);
  return st;
}

// --- short ids and received transfers ---

std::string compactAuditID(std::string_view id) {
  // Strips one known prefix and keeps eight characters: "trc_1234567890" gives "12345678". An id
  // that is nothing but the prefix stays whole. Different ids can shorten to the same text, so the
  // result is for display and not for lookup.
  for (std::string_view prefix : {"hist_", "trc_", "att_"}) {
    if (id.size() > prefix.size() && id.substr(0, prefix.size()) == prefix) {
      id.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(id.substr(0, 8));
}

namespace {

// Reads one path of a transfer, or nullopt when the key is missing or not an object. Types are
// checked before each get because nlohmann::json throws on a mismatch, so a malformed field is
// skipped and the rest is kept.
std::optional<auditReceivePath> receivePath(const nlohmann::json& rt, const char* key) {
  auto it = rt.find(key);
  if (it == rt.end() || !it->is_object()) return std::nullopt;
  auditReceivePath p;
  if (auto c = it->find("chunks"); c != it->end() && c->is_number_integer()) {
    // Tells a recorded count of 0 from one that was not recorded, which `chunks` alone can't do.
    p.hasChunks = true;
    p.chunks = std::max<int64_t>(0, c->get<int64_t>());
  }
  if (auto b = it->find("bytes"); b != it->end() && b->is_number_integer())
    p.bytes = std::max<int64_t>(0, b->get<int64_t>());
  if (auto d = it->find("duration_ms"); d != it->end() && d->is_number_integer()) {
    p.hasDuration = true;
    p.durationMs = d->get<int64_t>();
  }
  if (auto t = it->find("transport_path"); t != it->end() && t->is_string()) p.transportPath = t->get<std::string>();
  return p;
}

}  // namespace

// nullopt means the step carries no transfer record; a record with neither path is still returned,
// with both left empty.
std::optional<auditReceiveRecord> auditReceiveRecordOf(const AuditStep& step) {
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

// `chunksKnown` is set once either path recorded a count, so the other path's chunks may be
// unrecorded rather than zero.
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

std::string auditReceiveRouteLabel(const auditView& v, const std::optional<auditReceiveRecord>& r) {
  if (!r) return v.tr("未记录");
  // Only the P2P path's transport refines the label; an unlisted or empty one gives the plain P2P
  // wording for the route.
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

// The ends are handled apart from the rounding: 1 of 3 gives "33.3%", 1 of 3000 gives "<0.1%"
// instead of "0.0%", and from 99.95 up the text is "100%" instead of "100.0%".
std::string auditReceiveByteShare(int64_t part, int64_t total) {
  if (total <= 0 || part <= 0) return "0%";
  double x = static_cast<double>(part) * 100.0 / static_cast<double>(total);
  if (x >= 99.95) return "100%";
  if (x < 0.1) return "<0.1%";
  return fmt::format("{:.1f}%", x);
}

auditChunkPlan auditChunkBlocks(const auditReceiveStats& st, bool narrow) {
  auditChunkPlan plan;
  const int64_t total = st.totalChunks();
  // Up to 12 chunks, or 8 when narrow, are left ungrouped.
  plan.grouped = total > (narrow ? 8 : 12);
  if (plan.grouped) {
    // A group gets its label only at 18% of the total or more. Of 100 chunks, 90 over P2P are
    // labelled and 10 over the relay are not. Grouping implies a total above 8, so there is no
    // division by zero.
    auto wide = [&](int64_t n) { return n >= 1 && static_cast<double>(n) / static_cast<double>(total) >= 0.18; };
    plan.labelP2P = wide(st.p2pChunks);
    plan.labelRelay = wide(st.relayChunks);
  }
  return plan;
}

// A dash means the path was not used in the record, while "未记录" means the path is there but its
// duration was not recorded.
std::string auditReceivePathDuration(const auditView& v, const std::optional<auditReceivePath>& p) {
  if (!p) return "—";
  if (!p->hasDuration) return v.tr("未记录");
  return auditDuration(p->durationMs);
}

}  // namespace kivo::desktopui
