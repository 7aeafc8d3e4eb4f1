/*
 * Turns the raw codes held in bindings, channels and pending requests into the translated words
 * the window shows. Nearly all functions are plain lookups; the choice that differs between them
 * is what an unknown code gives: the code itself, an empty string or a fixed word. The composed
 * texts build on those lookups: deviceAggregateStatus and connectionSummaryText both use
 * bindingPathLabel and count on its empty result to leave the path out. Nothing is kept between
 * calls, so each result depends on the arguments alone.
 */
#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"

#include <fmt/core.h>

#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

namespace kivo::desktopui {

namespace {

// An unset direction counts as both ways. Normalizing before comparing lets "" and "bidirectional"
// pass as the same policy in bindingPolicySummary.
std::string orBoth(const std::string& d) { return d.empty() ? std::string("bidirectional") : d; }

}  // namespace

std::string channelDisplayName(const frameContext& v, const std::string& channelID) {
  if (channelID == kBuiltinChannelID) return v.tr("Nettrell 同步");
  return channelID;
}

// An unknown state is shown as its raw code, so a new state stays visible, untranslated, until it
// gets a line here.
std::string channelStateLabel(const frameContext& v, const std::string& state) {
  if (state == "running") return v.tr("运行中");
  if (state == "disabled") return v.tr("已停用");
  if (state == "suspended") return v.tr("已暂停");
  if (state == "restarting") return v.tr("正在重启");
  if (state == "unavailable") return v.tr("不可用");
  return state;
}

std::string channelSelectLabel(const frameContext& v, const syncChannel& c) {
  std::string name = channelDisplayName(v, c.id);
  // The comparison is with the raw id, not the display name, so a built-in channel whose
  // implementation equals its id gets no parentheses. For example, id "a" with implementation "b"
  // gives "a (b)".
  if (c.implementationID.empty() || c.implementationID == c.id) return name;
  return fmt::format("{} ({})", name, c.implementationID);
}

// Unknown codes come back unchanged, and so an empty code stays empty.
std::string bindingErrorLabel(const frameContext& v, const std::string& code) {
  if (code == "timeout") return v.tr("连接超时");
  if (code == "unreachable") return v.tr("对端不可达，正在等待重连");
  if (code == "auth_expired") return v.tr("授权已失效，请重新配对");
  if (code == "remove_failed") return v.tr("退出远端群组失败，渠道仍保留在本地，可稍后重试移除。");
  if (code == "backend_stopped") return v.tr("对应同步渠道未运行");
  return code;
}

std::string bindingPathLabel(const frameContext& v, const std::string& path) {
  if (path == "direct") return v.tr("直连");
  if (path == "peer_relay") return v.tr("节点中继");
  if (path == "derp") return v.tr("中继");
  return {};
}

// Counts narrow step by step: authorized paths, those with sync enabled, then those connected or
// connecting. The tests after the loop run from the worst case to the best, and each relies on the
// earlier ones having returned. The own device is answered first, without looking at its bindings.
deviceStatus deviceAggregateStatus(const frameContext& v, const device& d) {
  if (d.id == "local") return {v.tr("本机"), desktopkit::StatusSuccess, true};
  int64_t paths = 0, enabled = 0, connected = 0, connecting = 0;
  std::string label;
  for (const auto& b : d.bindings) {
    if (b.state != "authorized") continue;
    ++paths;
    if (!b.syncEnabled) continue;
    ++enabled;
    if (b.connection == "connected") {
      ++connected;
      // The first connected path with a known kind names the device; later connected paths don't
      // replace it.
      if (label.empty()) label = bindingPathLabel(v, b.connectionPath);
    } else if (b.connection == "connecting") {
      ++connecting;
    }
  }
  if (paths == 0) return {v.tr("无路径"), desktopkit::StatusNeutral, false};
  if (enabled == 0) return {v.tr("已暂停"), desktopkit::StatusNeutral, false};
  if (connected == 0 && connecting == 0) return {v.tr("离线"), desktopkit::StatusNeutral, false};
  if (connected == 0) return {v.tr("重连中"), desktopkit::StatusWarning, false};
  // The total is every authorized path, paused ones included. With three authorized paths, one of
  // them paused and one of the other two connected, the text ends in "1/3". When all are up, the
  // path's kind is shown instead.
  if (paths > 1 && connected < paths) {
    // The template is translated before the numbers go in, so the text looked up stays the same
    // whatever the counts are.
    return {fillFormat(v.tr("在线 · %d/%d"), {std::to_string(connected), std::to_string(paths)}),
            desktopkit::StatusSuccess, true};
  }
  if (!label.empty()) return {fillFormat(v.tr("在线 · %s"), {label}), desktopkit::StatusSuccess, true};
  return {v.tr("在线"), desktopkit::StatusSuccess, true};
}

std::string bindingDirectionShortLabel(const frameContext& v, const std::string& direction) {
  if (direction == "disabled") return v.tr("关闭");
  if (direction == "send_only") return v.tr("仅发");
  if (direction == "receive_only") return v.tr("仅收");
  // Any direction not named above, the empty one included, reads as both ways, in line with
  // orBoth.
  return v.tr("双向");
}

std::string bindingPolicySummary(const frameContext& v, const deviceBinding& b) {
  if (!b.syncEnabled) return v.tr("已暂停");
  const std::string t = orBoth(b.policy.text), i = orBoth(b.policy.images), f = orBoth(b.policy.files);
  // One phrase covers the binding when all three types agree. An unknown direction shared by all
  // three matches none of the phrases and falls through to the list by type. Text "send_only" with
  // the other two unset gives "文本 仅发 · 图片 双向 · 文件 双向".
  if (t == i && i == f) {
    if (t == "bidirectional") return v.tr("全部双向");
    if (t == "send_only") return v.tr("仅发送");
    if (t == "receive_only") return v.tr("仅接收");
    if (t == "disabled") return v.tr("不同步");
  }
  return fmt::format("{} {} · {} {} · {} {}", v.tr("文本"), bindingDirectionShortLabel(v, t), v.tr("图片"),
                     bindingDirectionShortLabel(v, i), v.tr("文件"), bindingDirectionShortLabel(v, f));
}

// Keeps the order of the request's paths and doesn't merge repeats: two paths on one channel name
// it twice. No paths give an empty string.
std::string pendingPathNames(const frameContext& v, const pendingDevice& p) {
  std::string out;
  for (const auto& path : p.paths) {
    if (!out.empty()) out += "、";
    out += channelDisplayName(v, path.instanceID);
  }
  return out;
}

std::string connectionSummaryText(const frameContext& v, const deviceBinding& b,
                                  const std::function<std::string(const std::string&)>& relativeTime) {
  std::string out;
  // Skipping empty parts here keeps separators right whichever parts are absent: an unknown path
  // kind with a latency of 12 starts with "12 ms", not with " · ".
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!out.empty()) out += " · ";
    out += part;
  };
  if (b.connection == "connected" && b.syncEnabled) {
    add(bindingPathLabel(v, b.connectionPath));
    // A latency of zero or less is treated as not measured and left out.
    if (b.latencyMs > 0) add(fmt::format("{} ms", b.latencyMs));
  }
  std::string checked = relativeTime ? relativeTime(b.lastChecked) : b.lastChecked;
  // A check time that is empty or only whitespace adds nothing, so a path that is not connected
  // and has no check time yields an empty string.
  if (checked.find_first_not_of(" \t\r\n") != std::string::npos) add(fillFormat(v.tr("检测于 %s"), {checked}));
  return out;
}

std::string deviceCategoryLabel(const frameContext& v, const std::string& kind) {
  if (kind == "phone") return v.tr("手机");
  if (kind == "tablet") return v.tr("平板");
  if (kind == "computer") return v.tr("电脑");
  return v.tr("未知设备");
}

// System names are returned as they are, without translation; only the fallback goes through it.
std::string deviceOSLabel(const frameContext& v, const std::string& os) {
  if (os == "ios") return "iOS";
  if (os == "linux") return "Linux";
  if (os == "macos") return "macOS";
  if (os == "android") return "Android";
  if (os == "windows") return "Windows";
  return v.tr("未知系统");
}

}  // namespace kivo::desktopui
