/*
 * Turns one trace's detail into the texts, tones and layout choices that the inspector draws. A
 * caller picks a stage's steps with auditStageSteps and passes that list on to the summary,
 * duration, key-value and route functions, which do not filter it by stage again. The list points
 * into the detail, so the detail must outlive it. Step meta is read through helpers that turn a
 * missing member into an empty result, and types are checked before values are taken. Stage names,
 * states and step types are matched as exact strings, with a fallback for unlisted ones.
 */
#include "app/desktop/internal/desktopui/audit/audit_inspector.h"

#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/desktopui/display_helpers.h"

namespace kivo::desktopui {

namespace {

// A member of a step's meta as text ("" when absent or not a string).
std::string metaText(const AuditStep& s, const char* key) {
  if (!s.meta.is_object()) return "";
  auto it = s.meta.find(key);
  // The type is checked before get, which throws when the member holds something other than a
  // string.
  return it != s.meta.end() && it->is_string() ? it->get<std::string>() : "";
}

// The pointer leads into the step's own meta and is good only as long as the step is. A member
// that is present but null still gives a non-null pointer, so callers check the JSON type as well.
const nlohmann::json* metaMember(const AuditStep& s, const char* key) {
  if (!s.meta.is_object()) return nullptr;
  auto it = s.meta.find(key);
  return it == s.meta.end() ? nullptr : &*it;
}

// The separator depends on whether any text has been written, not on the position: an empty first
// part adds nothing, while an empty later part still leaves its separator.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// The limits are nested, so narrow implies stacked. A width of 500 only tightens the padding, 440
// also stacks the actions, and 400 turns on all three; 0, the width before the first layout, keeps
// the wide form.
auditInspectorLayout auditInspectorLayoutFor(float width) {
  auditInspectorLayout l;
  const bool known = width > 0;
  l.sidePadding = known && width < 540 ? 14 : 18;
  l.stacked = known && width < 460;
  l.narrow = known && width < 420;
  return l;
}

bool isAuditStageSkipped(std::string_view state) {
  return state.empty() || state == "skipped" || state == "unavailable";
}

// Only the capture title depends on origin. A stage outside the six is returned untranslated, so
// it still shows under its raw name.
std::string auditStageTitle(const auditView& v, std::string_view stage, std::string_view origin) {
  if (stage == "capture") {
    if (origin == "action") return v.tr("① Capture · Action 生成");
    if (origin == "remote" || origin == "external") return v.tr("① Receive · 远端接收");
    if (origin == "host_block") return v.tr("① Capture · 捕获前阻断");
    return v.tr("① Capture · 本机捕获");
  }
  if (stage == "processing") return v.tr("② Processing · 流水线处理");
  if (stage == "commit") return v.tr("③ Commit · 本地落库");
  if (stage == "sync") return v.tr("④ Sync · 多端分发");
  if (stage == "use") return v.tr("⑤ Use · 消费与衍生");
  if (stage == "end") return v.tr("⑥ End · 终结与保留");
  return std::string(stage);
}

std::string auditStageRibbonLabel(const auditView& v, std::string_view stage) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"capture", "捕获"}, {"processing", "处理"}, {"commit", "落库"}, {"sync", "同步"}, {"use", "使用"}, {"end", "终结"}};
  for (const auto& [k, label] : kLabels) {
    if (k == stage) return v.tr(label);
  }
  return std::string(stage);
}

// States not listed, among them skipped, unavailable and the empty one, get the middle dot. A
// deduplicated result counts as a success here.
std::string_view auditStageGlyph(std::string_view s) {
  if (s == "ok" || s == "dedup") return "✓";
  if (s == "active" || s == "pending" || s == "in_flight") return "●";
  if (s == "warn" || s == "blocked" || s == "partial" || s == "terminated") return "!";
  if (s == "unknown") return "?";
  if (s == "failed") return "×";
  return "·";
}

std::vector<const AuditStep*> auditStageSteps(const AuditTraceDetail& d, std::string_view stage) {
  std::vector<const AuditStep*> out;
  // The loop variable has to be a reference: with a copy, the stored addresses would point at a
  // loop local that is gone after each pass.
  for (const auto& s : d.steps) {
    if (s.stage == stage) out.push_back(&s);
  }
  return out;
}

std::optional<auditReceiveRecord> auditReceiveTransferOf(const std::vector<const AuditStep*>& steps) {
  for (const AuditStep* s : steps) {
    // An admitted step whose meta is not an object is passed over, so a later one can still supply
    // the record.
    if (s->type == "receive.admitted" && s->meta.is_object()) return auditReceiveRecordOf(*s);
  }
  return std::nullopt;
}

// Each branch goes from the strongest evidence to the weakest and ends in a generic state label,
// so the order of the checks decides the text. Stages outside the six give an empty summary.
std::string auditStageSummary(const auditView& v, std::string_view stage, std::string_view state,
                              const AuditTraceDetail& d, const std::vector<const AuditStep*>& steps) {
  const AuditTraceSummary& t = d.trace;
  const bool quiet = isAuditStageSkipped(state);
  if (stage == "capture") {
    if (t.origin == "host_block") return v.tr("宿主在读取正文前拦截");
    const std::string first =
        t.origin == "remote" ? auditReceiveRouteLabel(v, auditReceiveTransferOf(steps)) : auditOriginLabel(v, t.origin);
    return first + " · " + auditContentTypeLabel(v, t.content_type);
  }
  if (stage == "processing") {
    if (quiet) return v.tr("未进入处理阶段");
    if (steps.empty()) return auditStageStateLabel(v, state);
    return auditFill(v, "执行了 %d 个处理步骤", {std::to_string(steps.size())});
  }
  if (stage == "commit") {
    // A history id outweighs the state: a commit that has one reads as written even if its state
    // says skipped or blocked.
    if (!t.history_id.empty()) return auditFill(v, "已写入本地历史 #%s", {compactAuditID(t.history_id)});
    if (quiet || state == "blocked") return v.tr("未写入本地历史");
    return auditStageStateLabel(v, state);
  }
  if (stage == "sync") {
    if (!d.attempts.empty()) {
      // The attempt count covers all attempts but the target count covers just the latest. Two
      // attempts, the last with three targets, read as 2 attempts and 3 targets. If the latest has
      // neither targets nor a reason, the text falls through to the origin and the state.
      const AuditAttempt& last = d.attempts.back();
      if (!last.targets.empty()) {
        return auditFill(v, "%d 次尝试 · %d 个目标",
                         {std::to_string(d.attempts.size()), std::to_string(last.targets.size())});
      }
      if (!last.reason_code.empty()) return auditReasonLabel(v, last.reason_code);
    }
    if (t.origin == "remote" || t.origin == "external") return v.tr("远端接收内容不二次转发");
    if (quiet) return v.tr("本次未发起同步");
    return auditStageStateLabel(v, state);
  }
  if (stage == "use") {
    if (!steps.empty()) return auditFill(v, "%d 条使用/衍生记录", {std::to_string(steps.size())});
    return v.tr("本机审计尚无使用记录");
  }
  if (stage == "end") return state == "active" ? v.tr("关联历史仍可查询") : auditStageStateLabel(v, state);
  return "";
}

// The time is the sum of the steps' own durations, not the span from first to last: steps of 120
// and 80 ms give 200. auditStageCardFor compares the result with the same dash, so the two must
// change together.
std::string auditStageDuration(const auditView& v, std::string_view stage, std::string_view state,
                               const std::vector<const AuditStep*>& steps) {
  if (isAuditStageSkipped(state)) return "—";
  if (stage == "end") return state == "active" ? v.tr("活跃中") : auditStageStateLabel(v, state);
  int64_t sum = 0;
  for (const AuditStep* s : steps) sum += s->duration_ms;
  if (sum > 0) return auditDuration(sum);
  // Use steps without measured time are counted instead, so the header still shows activity.
  if (stage == "use" && !steps.empty()) return auditFill(v, "%d 次", {std::to_string(steps.size())});
  return "—";
}

std::string auditStageEmptyMessage(const auditView& v, std::string_view state) {
  if (state == "skipped") return v.tr("已跳过该阶段。");
  if (state == "unknown") return v.tr("操作中断且无终态证据，结果未知。");
  if (state == "unavailable") return v.tr("该阶段不在当前版本覆盖范围内或未捕获到早期证据（不可用）。");
  return v.tr("该阶段无本机记录。");
}

// Only capture, commit and end have pairs. The other stages return an empty list, which lets
// renderAuditStageEvidence see that no grid was drawn.
auditKV auditStageKV(const auditView& v, std::string_view stage, const AuditTraceDetail& d,
                     const std::vector<const AuditStep*>& steps, int64_t retentionDays) {
  const AuditTraceSummary& t = d.trace;
  auditKV kv;
  if (stage == "capture") {
    const std::string originLabel = auditOriginLabel(v, t.origin);
    kv.emplace_back(v.tr("入口类型"), fmt::format("{} (origin={})", originLabel, t.origin));
    // The source falls back from the app's name to its id and then to the origin label.
    std::string source = !t.source_app_name.empty() ? t.source_app_name
                         : !t.source_app_id.empty() ? t.source_app_id
                                                    : originLabel;
    if (!source.empty()) {
      if (!t.source_app_platform.empty()) source += " (" + t.source_app_platform + ")";
      kv.emplace_back(v.tr("来源应用"), source);
    }
    if (!t.content_type.empty()) {
      std::string type = auditContentTypeLabel(v, t.content_type);
      // A negative size counts as unknown and is left out, while 0 is a real size and is shown.
      if (t.size_bytes >= 0) type += " · " + humanBytes(t.size_bytes);
      kv.emplace_back(v.tr("内容类型"), type);
    }
    if (!t.os_marker.empty()) kv.emplace_back(v.tr("系统敏感标记"), t.os_marker);
    if (t.origin == "host_block" && !t.primary_reason.empty()) kv.emplace_back(v.tr("原因码"), t.primary_reason);
  } else if (stage == "commit") {
    if (!t.history_id.empty()) kv.emplace_back(v.tr("历史条目 ID"), t.history_id);
    kv.emplace_back(v.tr("落库结果"), auditStageStateLabel(v, t.stages.commit));
    for (const AuditStep* s : steps) {
      if (s->reason_code.empty()) continue;
      kv.emplace_back(v.tr("原因"), auditReasonLabel(v, s->reason_code));
      // Only the first step with a reason code is reported, so the card has at most one reason
      // pair.
      break;
    }
  } else if (stage == "end") {
    kv.emplace_back(v.tr("当前状态"), auditStageStateLabel(v, t.stages.end));
    kv.emplace_back(v.tr("审计保留"),
                    auditFill(v, "默认 %d 天，仅存本机", {std::to_string(retentionDays < 1 ? 30 : retentionDays)}));
  }
  return kv;
}

auditKV auditStepKV(const auditView& v, const AuditStep& s) {
  auditKV kv;
  if (!s.actor_id.empty()) kv.emplace_back(v.tr("执行者"), s.actor_id);
  if (!s.reason_code.empty()) kv.emplace_back(v.tr("原因"), auditReasonLabel(v, s.reason_code));
  // A target equal to the actor is left out, as it would show the same id twice.
  if (std::string target = metaText(s, "target_id"); !target.empty() && target != s.actor_id) {
    kv.emplace_back(v.tr("涉及对象"), target);
  }
  // Only a JSON integer counts; 2.0 or a quoted 2 adds no pair.
  if (const nlohmann::json* n = metaMember(s, "removed_count"); n && n->is_number_integer()) {
    kv.emplace_back(v.tr("清理数量"), auditFill(v, "%d 条", {std::to_string(n->get<int64_t>())}));
  }
  return kv;
}

// Chooses the row's phase from an exact step type and gathers the optional facts into one
// description line. A type not listed leaves the phase empty, and renderAuditSubRow then draws no
// tag.
auditSubRow auditSubRowDetails(const auditView& v, const AuditStep& s) {
  auditSubRow r;
  const std::string& type = s.type;
  if (type == "use.applied" || type == "use.apply_failed" || type == "use.apply_deferred" ||
      type == "use.apply_requested" || type == "use.apply_invalidated") {
    r.phase = "apply";
  } else if (type == "enrich.completed" || type == "enrich.failed") {
    r.phase = "enrich";
  } else if (type == "processor.guard") {
    r.phase = "guard";
  } else if (type == "processor.annotate") {
    r.phase = "annotate";
  } else if (type == "use.action_invoked" || type == "use.action_finished") {
    r.phase = "action";
  }
  const std::string typeLabel = auditStepTypeLabel(v, type);
  // With an actor, the actor is the title and the type label opens the description. Without one,
  // the type label is the title and is not repeated below.
  r.title = s.actor_id.empty() ? typeLabel : s.actor_id;
  std::vector<std::string> parts;
  if (!s.actor_id.empty()) parts.push_back(typeLabel);
  if (!s.reason_code.empty()) parts.push_back(auditReasonLabel(v, s.reason_code));
  if (s.meta.is_object()) {
    const nlohmann::json* persist = metaMember(s, "persist");
    const nlohmann::json* sync = metaMember(s, "sync");
    // Both flags must be booleans, or neither is shown. True and false read as persist=true,
    // sync=false.
    if (persist && sync && persist->is_boolean() && sync->is_boolean()) {
      parts.push_back(fmt::format("persist={}, sync={}", persist->get<bool>(), sync->get<bool>()));
    }
    if (const nlohmann::json* tags = metaMember(s, "added_tags"); tags && tags->is_array() && !tags->empty()) {
      std::vector<std::string> names;
      for (const auto& tag : *tags) {
        if (tag.is_string()) names.push_back(tag.get<std::string>());
      }
      // Tags that are not strings were dropped above, so the label is added only if a name is
      // left.
      if (!names.empty()) parts.push_back(v.tr("标签：") + joined(names, ", "));
    }
    if (std::string key = metaText(s, "action_key"); !key.empty()) parts.push_back(key);
    if (std::string path = auditTransportPathLabel(v, metaText(s, "transport_path")); !path.empty()) {
      parts.push_back(path);
    }
    const std::string effect = metaText(s, "external_effect");
    if (effect == "unknown") parts.push_back(v.tr("外部效应未知"));
    if (effect == "confirmed") parts.push_back(v.tr("已确认外部效应"));
  }
  r.description = joined(parts, " · ");
  return r;
}

std::string auditTransportPathLabel(const auditView& v, std::string_view path) {
  if (path == "direct") return v.tr("UDP 直连");
  if (path == "peer_relay") return v.tr("对等中继");
  if (path == "derp") return v.tr("DERP 中继");
  if (path == "unknown") return v.tr("路径未知");
  return "";
}

std::string auditAttemptLabel(const auditView& v, std::string_view trigger) {
  if (trigger == "auto" || trigger == "automatic") return v.tr("自动分发");
  if (trigger == "retry") return v.tr("手动重试");
  if (trigger == "manual" || trigger == "explicit") return v.tr("手动发送");
  if (trigger.empty()) return v.tr("发送尝试");
  return std::string(trigger);
}

// Reads the steps in order. A matching route step is kept but can be replaced by a later one,
// while a matching result step ends the search at once.
auditRouteEvidence auditTargetRoute(const std::vector<const AuditStep*>& steps, std::string_view attemptID,
                                    const AuditTarget& t) {
  auditRouteEvidence ev;
  for (const AuditStep* s : steps) {
    if (s->attempt_id != attemptID || !s->meta.is_object()) continue;
    // A step without a backend id reads as the empty string here, so it matches a target whose own
    // backend id is empty.
    if (metaText(*s, "target_id") != t.target_id || metaText(*s, "backend_id") != t.backend_id) continue;
    const std::string route = metaText(*s, "route"), path = metaText(*s, "transport_path");
    // A step with no transport path is passed over unless the route is a direct LAN one. Otherwise
    // a later step with an empty path could overwrite evidence already found.
    if (path.empty() && route != "lan_direct") continue;
    if (s->type == "sync.target_route") {
      ev = {route, path};
    } else if (s->type == "sync.target_result") {
      return {route, path};
    }
  }
  return ev;
}

// Each kind of pill is added at most once, so the fixed keys stay unique within a target's row.
std::vector<auditRoutePillSpec> auditTargetRoutePills(const auditView& v, const AuditTarget& t,
                                                      const auditRouteEvidence& ev) {
  std::vector<auditRoutePillSpec> out;
  const std::string receipt = auditReceiptLabel(v, t.receipt_stage, t.status);
  const auditTone rtone = receiptTone(t.receipt_stage, t.status);
  if (ev.route == "lan_direct") out.push_back({"lan", v.tr("局域网直传"), receipt, rtone});
  if (!t.p2p_outcome.empty()) {
    const std::string path = auditTransportPathLabel(v, ev.transportPath);
    auditTone tone = routeOutcomeTone(t.p2p_outcome);
    // A delivery that only got through the DERP relay is a success with a cost.
    if (tone == 1 && ev.transportPath == "derp") tone = 3;
    // An unlisted or missing transport path has no label, and the title is then plain P2P.
    out.push_back({"p2p", path.empty() ? "P2P" : "P2P · " + path, auditRouteOutcomeLabel(v, t.p2p_outcome), tone});
  }
  if (!t.relay_outcome.empty()) out.push_back({"relay", v.tr("中转"), auditRouteOutcomeLabel(v, t.relay_outcome), 2});
  if (!t.reason_code.empty()) out.push_back({"reason", v.tr("策略"), auditReasonLabel(v, t.reason_code), 3});
  // With no other evidence the receipt becomes the one pill, so a target row is never left without
  // any.
  if (out.empty()) out.push_back({"st", auditTargetPhaseTag(t), receipt, rtone});
  return out;
}

}  // namespace kivo::desktopui
