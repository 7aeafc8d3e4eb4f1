/*
 * Turns a send target's record into the words, icon and retry device the views show.
 * deliveryTargetMeta joins the target with the directory's devices, channels and peers, and
 * failedTargetPresentation picks tone, status and reason for a failure, passing unrecognised cases
 * to the error-code texts. The remaining functions format counts, sizes and percentages. Nothing
 * is kept between calls, so each result depends only on the arguments.
 */
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

#include <cmath>

#include <fmt/core.h>

#include "app/desktop/internal/desktopui/roomkit/frame_context.h"

namespace kivo::desktopui {

namespace {

// Compared with the whole error message in targetErrorText, so any change in wording makes that
// case fall back to the bare code.
constexpr std::string_view kNewerVersionForImages =
    "the receiving device needs a newer version to receive original images";

// Gives an empty string when device_info is missing, is not an object, or holds no string under
// "kind"; iconForKind then answers "devices".
std::string deviceKindOfPeer(const api::PeerStatus& p) {
  if (!p.device_info || !p.device_info->is_object()) return {};
  auto it = p.device_info->find("kind");
  return it != p.device_info->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string iconForKind(std::string_view kind) {
  if (kind == "tablet") return "tablet";
  if (kind == "computer") return "desktop";
  if (kind == "phone") return "phone";
  return "devices";
}

}  // namespace

// Scans once and never rescans inserted text, so a '%' inside an argument stays literal.
// Placeholders left after the arguments run out, unknown ones and a trailing '%' are copied as
// they stand; surplus arguments are ignored.
std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 16);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char c = format[i + 1];
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((c == 'd' || c == 's') && next != args.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

std::string transferBytesText(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T'};
  // Starts at -1 because the first division moves to 'K'. The early return guarantees at least one
  // division, so the index is valid: 1536 becomes 1.5 with unit 0, "1.5 KB". The bound of 3 keeps
  // larger values in TB.
  int unit = -1;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", v, kUnits[unit]);
}

std::string percentText(double percent) { return fmt::format("{}%", std::lround(percent)); }

// Sources are consulted in order: devices, channels, peers, then the target's own ids. Earlier
// labels win, while any source can mark the target external.
deliveryTargetMetaInfo deliveryTargetMeta(const transferDirectory& d, const api::OperationTarget& t) {
  deliveryTargetMetaInfo m;
  const std::string& key = t.target_id.empty() ? t.peer_id : t.target_id;
  m.external = t.target_kind == "group" || t.target_kind == "repository";
  std::string kind;  // the device kind, when some record knows it
  bool haveInfo = false;
  std::string deviceIcon;
  bool own = false;  // the own device: nothing to retry to
  for (const auto& dev : d.devices) {
    if (key.empty() || (dev.id != key && dev.deviceID != key)) continue;
    m.label = dev.name;
    deviceIcon = dev.icon;
    if (dev.deviceInfo) {
      haveInfo = true;
      kind = dev.deviceInfo->kind;
    }
    if (dev.id == "local") {
      own = true;
    } else {
      // The match may have been on deviceID, but a retry is always addressed by id.
      m.retryTarget = dev.id;
    }
    break;
  }
  for (const auto& c : d.channels) {
    if (key.empty() || c.id != key) continue;
    m.external = true;
    if (m.label.empty() && !c.name.empty()) m.label = c.name;
    break;
  }
  if (d.peers && !key.empty()) {
    if (auto it = d.peers->find(key); it != d.peers->end()) {
      const api::PeerStatus& p = it->second;
      if (p.kind == "external") m.external = true;
      if (m.label.empty()) m.label = p.name;
      // Reached also for a listed device without deviceInfo; the peer's kind then replaces that
      // device's own icon.
      if (!haveInfo && p.device_info) {
        haveInfo = true;
        kind = deviceKindOfPeer(p);
      }
      if (!m.external && !own && m.retryTarget.empty()) m.retryTarget = p.id;
    }
  }
  if (m.label.empty()) m.label = key.empty() ? t.backend_id : key;
  if (m.external) {
    m.icon = "link";
    // A device or peer match may already have set this, so it is cleared for external targets.
    m.retryTarget.clear();
    return m;
  }
  // (The fallbacks would name the own device's "local" as the place to
  // send a retry to.)
  if (!own && m.retryTarget.empty()) m.retryTarget = t.peer_id;
  // Only a "device" target's id can stand in for a device here.
  if (!own && m.retryTarget.empty() && t.target_kind == "device") m.retryTarget = t.target_id;
  if (!haveInfo) {
    m.icon = deviceIcon.empty() ? "desktop" : deviceIcon;
  } else {
    m.icon = iconForKind(kind);
  }
  return m;
}

failedTargetView failedTargetPresentation(const frameContext& v, const transferDirectory& dir, bool external,
                                          const api::OperationTarget& t) {
  const std::string code = t.error ? t.error->code : std::string{};
  // Tested before any error code, so a local write without confirmation reads the same whatever
  // error came with it.
  if (t.receipt_stage == "local_written") {
    return {desktopkit::StatusError, v.tr("未收到对端确认"), v.tr("本地已写出，但未收到对端确认")};
  }
  // Neutral only if nothing left this machine: with a receipt stage or bytes already sent, the
  // same code falls through to the error at the end.
  if (t.target_kind == "device" && code == "sync_disabled" && t.receipt_stage.empty() &&
      (!t.progress || t.progress->bytes_sent == 0)) {
    return {desktopkit::StatusNeutral, v.tr("本机暂停同步，未发送"), ""};
  }
  if (!external && t.target_kind == "device" && code == "unavailable") {
    const std::string& key = t.target_id.empty() ? t.peer_id : t.target_id;
    bool offline = false;
    for (const auto& d : dir.devices) {
      // A target absent from the directory leaves this false and reads as undelivered, not
      // offline.
      if (!key.empty() && (d.id == key || d.deviceID == key) && !d.online) offline = true;
    }
    return {desktopkit::StatusNeutral, v.tr(offline ? "离线" : "未送达"), ""};
  }
  return {desktopkit::StatusError, v.tr("发送失败"), operationErrorText(v, t.error)};
}

std::string operationErrorText(const frameContext& v, const std::optional<api::OperationError>& error) {
  return error ? targetErrorText(v, error->code, error->message) : std::string{};
}

std::string targetErrorText(const frameContext& v, const std::optional<std::string>& code, std::string_view message) {
  if (!code) return {};
  const std::string& c = *code;
  if (c == "timeout") return v.tr("连接超时");
  if (c == "cancelled") return v.tr("已取消");
  if (c == "unavailable") return v.tr("暂不可用");
  if (c == "unsupported") {
    return message == kNewerVersionForImages ? v.tr("请更新接收设备上的 Kivo，以接收原格式图片") : c;
  }
  if (c == "sync_disabled") return v.tr("同步已暂停");
  if (c == "limit_exceeded") return v.tr("超出大小限制");
  if (c == "source_changed") return v.tr("源文件已变更或不存在");
  if (c == "lan_unreachable") return v.tr("无法通过局域网连接对端");
  return c;
}

std::string deliverySummary(const frameContext& v, int64_t reached, int64_t total, bool external) {
  if (external) return fmt::format("{} {}/{}", v.tr("已发送"), reached, total);
  // The temporary strings live until the full expression ends, which outlasts the views fillFormat
  // reads.
  return fillFormat(v.tr("已送达 %d/%d 台设备"), {std::to_string(reached), std::to_string(total)});
}

}  // namespace kivo::desktopui
