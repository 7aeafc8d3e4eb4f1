#include "app/desktop/internal/desktopui/transfers/transfer_cards.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

namespace kivo::desktopui {

namespace {

using desktopkit::TransferTaskKind;
constexpr TransferTaskKind kFile = 0, kFolder = 1, kImage = 2, kText = 3;
constexpr double kShowSpeedFrom = 1024;  // B/s; slower reads as noise

double clampPercent(double v, double lo) { return std::clamp(v, lo, 100.0); }

std::string speedText(double bps) { return transferBytesText(static_cast<int64_t>(bps)) + "/s"; }

double speedOf(const transfersView& v, const std::string& id) {
  if (!v.live) return 0;
  auto it = v.live->transferSpeeds.find(id);
  return it == v.live->transferSpeeds.end() ? 0 : it->second.speedBps;
}

std::string senderName(const transfersView& v, const OperationReceive& r) {
  for (const auto& d : v.directory.devices) {
    if (!r.peerID.empty() && (d.id == r.peerID || d.deviceID == r.peerID) && !d.name.empty()) return d.name;
  }
  if (v.live && !r.peerID.empty()) {
    if (auto it = v.live->peers.find(r.peerID); it != v.live->peers.end() && !it->second.name.empty()) {
      return it->second.name;
    }
  }
  return r.peerID.empty() ? r.backendID : r.peerID;
}

TransferTaskKind kindOfItemText(std::string_view k) {
  if (k == "rtf" || k == "html" || k == "text") return kText;
  if (k == "image") return kImage;
  if (k == "directory") return kFolder;
  return kFile;
}

// An entry's content kind: its item kind read as the history list reads it.
TransferTaskKind kindOfEntry(const entry& e) {
  if (e.kind == "files") return kFile;
  if (e.kind == "image") return kImage;
  if (e.kind == "directory" || e.kind == "directory_reference") return kFolder;
  return kText;
}

bool hasNonSpace(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
}

}  // namespace

bool isCurrentSend(const transfersView& v, const Operation& op) {
  return v.sendInFlight() && !op.requestID.empty() && op.requestID == v.live->sendRequest;
}

std::string peerConnectionRouteLabel(const transfersView& v, const std::string& deviceID) {
  if (deviceID.empty()) return {};
  for (const auto& d : v.directory.devices) {
    if (d.id != deviceID && d.deviceID != deviceID) continue;
    for (const auto& b : d.bindings) {
      if (b.connectionPath == "direct") return v.tr("直连");
      if (b.connectionPath == "peer_relay" || b.connectionPath == "derp") return v.tr("中转");
    }
  }
  return {};
}

std::string receiveTaskTitle(const transfersView& v, const OperationReceive& r) {
  const std::string name = senderName(v, r);
  if (r.contentKind == "directory") return fillFormat(v.tr("来自 %s 的文件夹"), {name});
  if (r.fileCount > 1) return fillFormat(v.tr("%d 个文件（来自 %s）"), {std::to_string(r.fileCount), name});
  if (r.fileCount == 1 || r.contentKind == "file") return fillFormat(v.tr("来自 %s 的文件"), {name});
  if (r.contentKind == "image") return fillFormat(v.tr("来自 %s 的图片"), {name});
  return fillFormat(v.tr("来自 %s 的内容"), {name});
}

transferCard buildReceiveTaskItem(const transfersView& v, const Operation& op) {
  transferCard card;
  desktopkit::TransferTaskItem& it = card.item;
  const OperationReceive r = op.receive.value_or(OperationReceive{});
  const std::string name = senderName(v, r);
  it.ID = op.id;
  it.Direction = 1;
  it.Kind = kindOfItemText(r.contentKind);
  it.Title = receiveTaskTitle(v, r);
  const std::string from = fillFormat(v.tr("来自 %s"), {name});
  if (r.transportRoute == "lan_direct") {
    it.Subtitle = v.tr("局域网直传") + " · " + from;
  } else if (auto route = peerConnectionRouteLabel(v, r.peerID); !route.empty()) {
    it.Subtitle = from + " · " + route;
  } else {
    it.Subtitle = from;
  }
  it.CancelLabel = v.tr("放弃接收");
  it.RemoveLabel = v.tr("移除记录");
  if (r.totalBytes > 0) {
    it.Progress = clampPercent(static_cast<double>(r.bytesReceived) * 100 / static_cast<double>(r.totalBytes), 0);
  }
  if (op.done() && r.state == "failed") {
    it.State = 2;
    it.StatusTone = desktopkit::StatusError;
    it.StatusText = v.tr("接收失败");
    it.MetaLeft = targetErrorText(v.frame, op.errorCode, op.errorMessage);
    if (it.MetaLeft.empty()) it.MetaLeft = v.tr("接收中断");
    it.CanRemove = true;
  } else if (op.done()) {
    it.State = 1;
    it.StatusTone = desktopkit::StatusSuccess;
    it.StatusText = v.tr("已接收");
    it.Progress = 100;
    it.MetaLeft = r.totalBytes >= 1 ? transferBytesText(r.totalBytes) + " · " + v.tr("已保存到历史")
                                    : v.tr("已保存到历史");
    it.MetaRight = v.tr("刚刚");
    it.CanRemove = true;
  } else {
    it.State = 0;
    it.StatusTone = desktopkit::StatusAccent;
    it.CanCancel = true;
    if (it.Progress) {
      it.StatusText = percentText(*it.Progress);
      it.MetaLeft = transferBytesText(r.bytesReceived) + " / " + transferBytesText(r.totalBytes);
    } else {
      it.StatusText = v.tr("接收中…");
      it.MetaLeft = v.tr("正在接收…");
    }
    if (double s = speedOf(v, op.id); s >= kShowSpeedFrom) it.MetaRight = speedText(s);
  }
  card.progress = it.Progress;
  return card;
}

std::pair<std::string, TransferTaskKind> sendTaskTitleAndKind(const transfersView& v, const Operation& op) {
  if (op.historyID.empty()) return {v.tr("发送内容"), kFile};
  for (const auto& e : v.entries) {
    if (e.id == op.historyID) return {e.title, kindOfEntry(e)};
  }
  if (v.live) {
    if (auto d = v.live->details.find(op.historyID); d != v.live->details.end() && hasNonSpace(d->second.title)) {
      return {d->second.title, kindOfEntry(d->second)};
    }
    if (auto i = v.live->items.find(op.historyID); i != v.live->items.end()) {
      return {v.tr("剪贴板内容"), kindOfItemText(i->second.kind)};
    }
  }
  return {v.tr("发送内容"), kFile};
}

desktopkit::TransferTargetRow transferTargetRow(const transfersView& v, const std::string& opID, const OperationTarget& t) {
  desktopkit::TransferTargetRow row;
  row.ID = opID + ":" + t.backendID + ":" + t.targetID;
  const deliveryTargetMetaInfo meta = deliveryTargetMeta(v.directory, t);
  row.Name = meta.label;
  const bool withTotal = t.progress && t.progress->totalBytes > 0;
  const double share =
      withTotal ? static_cast<double>(t.progress->bytesSent) * 100 / static_cast<double>(t.progress->totalBytes) : 0;
  row.Progress = 100;
  if (t.state == "sent") {
    row.Tone = desktopkit::StatusSuccess;
    row.Status = v.tr(t.receiptStage == "relay_stored"      ? "已暂存中转"
                      : t.receiptStage == "remote_received" ? "对端已接收"
                                                            : "已发送");
    row.Muted = true;
  } else if (t.state == "failed") {
    failedTargetView f = failedTargetPresentation(v.frame, v.directory, meta.external, t);
    row.Tone = f.tone;
    row.Status = std::move(f.status);
    row.Reason = std::move(f.reason);
    if (withTotal) row.Progress = clampPercent(share, 12);
  } else if (t.state == "queued") {
    row.Status = v.tr("排队中");
    row.Progress = 8;
    row.Queued = true;
  } else if (t.state == "sending") {
    row.Tone = desktopkit::StatusAccent;
    if (t.receiptStage == "local_written") {
      row.Status = v.tr("等待对端确认…");
      row.Progress = 94;
    } else if (withTotal) {
      row.Status = percentText(clampPercent(share, 0)) + " · " + transferBytesText(t.progress->bytesSent) + " / " +
                   transferBytesText(t.progress->totalBytes);
      row.Progress = clampPercent(share, 0);
    } else {
      row.Status = v.tr("正在传输");
      row.Progress = -1;
    }
  } else if (t.state == "discarded") {
    row.Tone = desktopkit::StatusWarning;
    row.Status = v.tr("对端未接纳");
  } else if (t.state == "superseded") {
    row.Status = v.tr("已被新内容替代");
  } else if (t.state == "interrupted") {
    row.Tone = desktopkit::StatusWarning;
    row.Status = v.tr("已中断");
  } else {
    row.Status = t.state;
  }
  return row;
}

sendTargetsSummary summarizeSendTargets(const transfersView& v, const Operation& op) {
  sendTargetsSummary s;
  double done = 0, total = 0;
  for (const auto& t : op.targets) {
    s.rows.push_back(transferTargetRow(v, op.id, t));
    const deliveryTargetMetaInfo meta = deliveryTargetMeta(v.directory, t);
    if (meta.external) s.external = true;
    if (t.transportRoute == "lan_direct") s.lan = true;
    if (t.state == "sent") ++s.reached;
    if (t.state == "failed" || t.state == "interrupted") ++s.failed;
    if (t.state == "discarded") ++s.discarded;
    if ((t.state == "failed" || t.state == "interrupted" || t.state == "discarded") && !meta.retryTarget.empty() &&
        !op.historyID.empty()) {
      s.retryable = true;
    }
    if (t.progress && t.progress->totalBytes > 0) {
      if (t.state == "sent") {
        done += static_cast<double>(t.progress->totalBytes);
        total += static_cast<double>(t.progress->totalBytes);
      } else if (t.state == "queued" || t.state == "sending") {
        done += static_cast<double>(t.progress->bytesSent);
        total += static_cast<double>(t.progress->totalBytes);
      }
    }
  }
  if (total > 0) s.progress = clampPercent(done * 100 / total, 0);
  return s;
}

transferCard buildSendTaskItem(const transfersView& v, const Operation& op) {
  transferCard card;
  desktopkit::TransferTaskItem& it = card.item;
  auto [title, kind] = sendTaskTitleAndKind(v, op);
  sendTargetsSummary s = summarizeSendTargets(v, op);
  const bool current = isCurrentSend(v, op);
  it.Direction = 0;
  it.ID = op.id;
  it.Kind = kind;
  it.Title = std::move(title);
  it.Progress = s.progress;
  it.Targets = std::move(s.rows);
  it.CancelLabel = v.tr("取消发送");
  it.RetryLabel = v.tr("重试");
  it.RemoveLabel = v.tr("移除记录");
  const int64_t n = static_cast<int64_t>(op.targets.size());
  if (!op.done()) {
    it.State = 0;
    it.StatusTone = desktopkit::StatusAccent;
    it.Subtitle = s.external ? v.tr("正在传输…") : fillFormat(v.tr("正在发送到 %d 台设备"), {std::to_string(n)});
    if (double speed = speedOf(v, op.id); speed >= kShowSpeedFrom) it.Subtitle += " · " + speedText(speed);
    const bool cancelling = current && v.live->sendCancelling;
    it.StatusText = cancelling ? v.tr("正在取消…") : s.progress ? percentText(*s.progress) : v.tr("传输中…");
    it.CanCancel = current && !cancelling;
  } else if (s.failed > 0 || s.discarded > 0) {
    it.State = 2;
    it.StatusTone = desktopkit::StatusError;
    if (s.reached > 0) {
      it.StatusText = v.tr("部分送达");
    } else if (s.failed > 0 || s.discarded == 0) {
      it.StatusText = v.tr("发送失败");
    } else {
      it.StatusTone = desktopkit::StatusWarning;
      it.StatusText = v.tr("对端未接纳");
    }
    it.Subtitle = deliverySummary(v.frame, s.reached, n, s.external);
    it.CanRetry = s.retryable && !v.sendInFlight();
    it.CanRemove = true;
  } else {
    it.State = 1;
    it.StatusTone = desktopkit::StatusSuccess;
    it.StatusText = v.tr("已送达");
    it.Subtitle = deliverySummary(v.frame, s.reached, n, s.external);
    it.CanRemove = true;
  }
  if (s.lan) it.Subtitle = v.tr("局域网直传") + " · " + it.Subtitle;
  card.progress = it.Progress;
  return card;
}

transferCard buildTransferTaskItem(const transfersView& v, const Operation& op) {
  if (op.kind == "receive" && op.receive) return buildReceiveTaskItem(v, op);
  return buildSendTaskItem(v, op);
}

}  // namespace kivo::desktopui
