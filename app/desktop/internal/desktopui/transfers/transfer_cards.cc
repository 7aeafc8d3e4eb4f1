/*
 * Turns one operation of the transfer list into a card that the widget kit can draw. The builder
 * picks a receive or a send card; a send card first finds a title for its history item, then folds
 * its targets into rows, counts and a common progress, and those counts choose its state, wording
 * and buttons. Names, routes and speeds are looked up in the view on each call, with a fallback
 * where the lookup finds nothing.
 */
#include "app/desktop/internal/desktopui/transfers/transfer_cards.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

namespace kivo::desktopui {

namespace {

using desktopkit::TransferTaskKind;
constexpr TransferTaskKind kFile = 0, kFolder = 1, kImage = 2, kText = 3;
constexpr double kShowSpeedFrom = 1024;  // B/s; slower reads as noise

// Keeps a share between lo and 100, where lo is the smallest bar to show: with lo 12, a share of 3
// becomes 12. std::clamp requires lo to be no more than 100.
double clampPercent(double v, double lo) { return std::clamp(v, lo, 100.0); }

std::string speedText(double bps) { return transferBytesText(static_cast<int64_t>(bps)) + "/s"; }

double speedOf(const transfersView& v, const std::string& id) {
  // Without a feed the speed is 0, which is below the display threshold, so callers need no check
  // of their own.
  if (!v.mirror.ops) return 0;
  return v.mirror.ops->speedOf(id);
}

// Tries the device list, then the peer map, and skips matches without a name in both. What remains
// is the raw peer id, or the backend id for a receive that names no peer.
std::string senderName(const transfersView& v, const api::OperationReceive& r) {
  for (const auto& d : v.directory.devices) {
    // A device may be known by either id, so both are compared. The check for an empty peer id
    // keeps a device with an empty id from matching.
    if (!r.peer_id.empty() && (d.id == r.peer_id || d.deviceID == r.peer_id) && !d.name.empty()) return d.name;
  }
  if (v.directory.peers && !r.peer_id.empty()) {
    if (auto it = v.directory.peers->find(r.peer_id); it != v.directory.peers->end() && !it->second.name.empty()) {
      return it->second.name;
    }
  }
  return r.peer_id.empty() ? r.backend_id : r.peer_id;
}

TransferTaskKind kindOfItemText(std::string_view k) {
  if (k == "rtf" || k == "html" || k == "text") return kText;
  if (k == "image") return kImage;
  if (k == "directory") return kFolder;
  // An unknown kind counts as a file here, while kindOfEntry falls back to text.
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
  // The unsigned char parameter matters: titles hold UTF-8, and std::isspace is undefined for
  // negative values other than EOF.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
}

}  // namespace

bool isCurrentSend(const transfersView& v, const api::Operation& op) {
  // Without the check for an empty id, an operation that carries no request id could match a
  // current request that is empty too.
  return v.sendInFlight() && !op.request_id.empty() && op.request_id == v.sendRequest();
}

std::string peerConnectionRouteLabel(const transfersView& v, const std::string& deviceID) {
  if (deviceID.empty()) return {};
  for (const auto& d : v.directory.devices) {
    if (d.id != deviceID && d.deviceID != deviceID) continue;
    // Bindings with another path are passed over, and a matching device without a direct or
    // relayed one does not end the search, so a later match can still give the label.
    for (const auto& b : d.bindings) {
      if (b.connectionPath == "direct") return v.tr("直连");
      if (b.connectionPath == "peer_relay" || b.connectionPath == "derp") return v.tr("中转");
    }
  }
  return {};
}

std::string receiveTaskTitle(const transfersView& v, const api::OperationReceive& r) {
  const std::string name = senderName(v, r);
  // The folder test comes before the file counts, so a folder of twelve files is titled as a
  // folder and not as twelve files.
  if (r.content_kind == "directory") return fillFormat(v.tr("来自 %s 的文件夹"), {name});
  if (r.file_count > 1) return fillFormat(v.tr("%d 个文件（来自 %s）"), {std::to_string(r.file_count), name});
  if (r.file_count == 1 || r.content_kind == "file") return fillFormat(v.tr("来自 %s 的文件"), {name});
  if (r.content_kind == "image") return fillFormat(v.tr("来自 %s 的图片"), {name});
  return fillFormat(v.tr("来自 %s 的内容"), {name});
}

transferCard buildReceiveTaskItem(const transfersView& v, const api::Operation& op) {
  transferCard card;
  desktopkit::TransferTaskItem& it = card.item;
  // A direct call for an operation without a receive record works on a default one instead of
  // reading an empty optional.
  const api::OperationReceive r = op.receive.value_or(api::OperationReceive{});
  const std::string name = senderName(v, r);
  it.ID = op.id;
  it.Direction = 1;
  it.Kind = kindOfItemText(r.content_kind);
  it.Title = receiveTaskTitle(v, r);
  const std::string from = fillFormat(v.tr("来自 %s"), {name});
  if (r.transport_route == "lan_direct") {
    it.Subtitle = v.tr("局域网直传") + " · " + from;
  } else if (auto route = peerConnectionRouteLabel(v, r.peer_id); !route.empty()) {
    it.Subtitle = from + " · " + route;
  } else {
    it.Subtitle = from;
  }
  it.CancelLabel = v.tr("放弃接收");
  it.RemoveLabel = v.tr("移除记录");
  // Progress stays unset when the total is unknown, which also avoids dividing by zero. With 300
  // of 1200 bytes received it is 25.
  if (r.total_bytes > 0) {
    it.Progress = clampPercent(static_cast<double>(r.bytes_received) * 100 / static_cast<double>(r.total_bytes), 0);
  }
  // State is 0 while running, 1 when finished and 2 when failed; the transfer centre counts and
  // filters by these numbers. The failed case must be tested before the plain finished one, which
  // takes every other outcome as received.
  if (operationDone(op) && r.state == "failed") {
    it.State = 2;
    it.StatusTone = desktopkit::StatusError;
    it.StatusText = v.tr("接收失败");
    it.MetaLeft = operationErrorText(v.frame, op.error);
    // A failure without a readable error still gets a line of explanation.
    if (it.MetaLeft.empty()) it.MetaLeft = v.tr("接收中断");
    it.CanRemove = true;
  } else if (operationDone(op)) {
    it.State = 1;
    it.StatusTone = desktopkit::StatusSuccess;
    it.StatusText = v.tr("已接收");
    // Replaces the share computed above, so a finished receive shows a full bar even if its total
    // was unknown.
    it.Progress = 100;
    it.MetaLeft = r.total_bytes >= 1 ? transferBytesText(r.total_bytes) + " · " + v.tr("已保存到历史")
                                     : v.tr("已保存到历史");
    it.MetaRight = v.tr("刚刚");
    it.CanRemove = true;
  } else {
    it.State = 0;
    it.StatusTone = desktopkit::StatusAccent;
    it.CanCancel = true;
    if (it.Progress) {
      it.StatusText = percentText(*it.Progress);
      it.MetaLeft = transferBytesText(r.bytes_received) + " / " + transferBytesText(r.total_bytes);
    } else {
      it.StatusText = v.tr("接收中…");
      it.MetaLeft = v.tr("正在接收…");
    }
    if (double s = speedOf(v, op.id); s >= kShowSpeedFrom) it.MetaRight = speedText(s);
  }
  // Copied after the branches so that it carries the final value, including the 100 of a finished
  // receive.
  card.progress = it.Progress;
  return card;
}

// Looks for the history item in the visible entries, then in the loaded details, then in the item
// map, and takes the first hit. An item that none of them holds gets a general title and the file
// kind.
std::pair<std::string, TransferTaskKind> sendTaskTitleAndKind(const transfersView& v, const api::Operation& op) {
  if (op.history_id.empty()) return {v.tr("发送内容"), kFile};
  for (const auto& e : v.entries) {
    if (e.id == op.history_id) return {e.title, kindOfEntry(e)};
  }
  if (const auto* details = v.mirror.details) {
    // Details with a blank title are passed over, so the card does not end up with an empty
    // heading.
    if (auto d = details->find(op.history_id); d != details->end() && hasNonSpace(d->second.title)) {
      return {d->second.title, kindOfEntry(d->second)};
    }
  }
  if (const auto* items = v.mirror.items) {
    if (auto i = items->find(op.history_id); i != items->end()) {
      // This map is used for the kind alone, so the title is a fixed one.
      return {v.tr("剪贴板内容"), kindOfItemText(i->second.kind)};
    }
  }
  return {v.tr("发送内容"), kFile};
}

desktopkit::TransferTargetRow transferTargetRow(const transfersView& v, const std::string& opID,
                                                const api::OperationTarget& t) {
  desktopkit::TransferTargetRow row;
  // retryTransferOp builds the same operation, backend and target string for the row it retries;
  // the two must stay in step.
  row.ID = opID + ":" + t.backend_id + ":" + t.target_id;
  const deliveryTargetMetaInfo meta = deliveryTargetMeta(v.directory, t);
  row.Name = meta.label;
  // Guards the division below: a target without progress or with a zero total has no share.
  const bool withTotal = t.progress && t.progress->total_bytes > 0;
  const double share =
      withTotal ? static_cast<double>(t.progress->bytes_sent) * 100 / static_cast<double>(t.progress->total_bytes) : 0;
  // A full bar is the default; the branches for queued, sending and, with a known total, failed
  // targets replace it.
  row.Progress = 100;
  if (t.state == "sent") {
    row.Tone = desktopkit::StatusSuccess;
    row.Status = v.tr(t.receipt_stage == "relay_stored"      ? "已暂存中转"
                      : t.receipt_stage == "remote_received" ? "对端已接收"
                                                             : "已发送");
    row.Muted = true;
  } else if (t.state == "failed") {
    failedTargetView f = failedTargetPresentation(v.frame, v.directory, meta.external, t);
    row.Tone = f.tone;
    row.Status = std::move(f.status);
    row.Reason = std::move(f.reason);
    // The floor of 12 keeps a stub of the bar visible for a target that failed early, at 3 percent
    // for example.
    if (withTotal) row.Progress = clampPercent(share, 12);
  } else if (t.state == "queued") {
    row.Status = v.tr("排队中");
    row.Progress = 8;
    row.Queued = true;
  } else if (t.state == "sending") {
    row.Tone = desktopkit::StatusAccent;
    // Tested before the byte counts, because the bytes may all be written while the peer has yet
    // to confirm. The fixed 94 keeps the bar short of full until then.
    if (t.receipt_stage == "local_written") {
      row.Status = v.tr("等待对端确认…");
      row.Progress = 94;
    } else if (withTotal) {
      row.Status = percentText(clampPercent(share, 0)) + " · " + transferBytesText(t.progress->bytes_sent) + " / " +
                   transferBytesText(t.progress->total_bytes);
      row.Progress = clampPercent(share, 0);
    } else {
      row.Status = v.tr("正在传输");
      // A negative value marks a running target whose share is unknown.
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
    // A state not handled above is shown by its raw name, so it does not vanish from the row.
    row.Status = t.state;
  }
  return row;
}

sendTargetsSummary summarizeSendTargets(const transfersView& v, const api::Operation& op) {
  sendTargetsSummary s;
  double done = 0, total = 0;
  for (const auto& t : op.targets) {
    s.rows.push_back(transferTargetRow(v, op.id, t));
    const deliveryTargetMetaInfo meta = deliveryTargetMeta(v.directory, t);
    if (meta.external) s.external = true;
    if (t.transport_route == "lan_direct") s.lan = true;
    if (t.state == "sent") ++s.reached;
    // An interrupted target counts as failed in the card's headline, though its row has its own
    // wording; a discarded one is counted apart.
    if (t.state == "failed" || t.state == "interrupted") ++s.failed;
    if (t.state == "discarded") ++s.discarded;
    // A retry needs an address to send to and a history item to send again, so one unsuccessful
    // target with both is enough to offer it.
    if ((t.state == "failed" || t.state == "interrupted" || t.state == "discarded") && !meta.retryTarget.empty() &&
        !op.history_id.empty()) {
      s.retryable = true;
    }
    if (t.progress && t.progress->total_bytes > 0) {
      // A sent target adds its full size to both sums, and a target that ended without success
      // adds to neither. With one target sent at 100 bytes, one at 50 of 100 and one failed at 10
      // of 100, the result is 150 of 200, or 75 percent.
      if (t.state == "sent") {
        done += static_cast<double>(t.progress->total_bytes);
        total += static_cast<double>(t.progress->total_bytes);
      } else if (t.state == "queued" || t.state == "sending") {
        done += static_cast<double>(t.progress->bytes_sent);
        total += static_cast<double>(t.progress->total_bytes);
      }
    }
  }
  if (total > 0) s.progress = clampPercent(done * 100 / total, 0);
  return s;
}

transferCard buildSendTaskItem(const transfersView& v, const api::Operation& op) {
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
  if (!operationDone(op)) {
    it.State = 0;
    it.StatusTone = desktopkit::StatusAccent;
    it.Subtitle = s.external ? v.tr("正在传输…") : fillFormat(v.tr("正在发送到 %d 台设备"), {std::to_string(n)});
    if (double speed = speedOf(v, op.id); speed >= kShowSpeedFrom) it.Subtitle += " · " + speedText(speed);
    const bool cancelling = current && v.sendCancelling();
    it.StatusText = cancelling ? v.tr("正在取消…") : s.progress ? percentText(*s.progress) : v.tr("传输中…");
    // Cancelling acts on the window's current send, so other running sends do not offer it, and
    // neither does one already being cancelled.
    it.CanCancel = current && !cancelling;
  } else if (s.failed > 0 || s.discarded > 0) {
    it.State = 2;
    it.StatusTone = desktopkit::StatusError;
    // One target reached makes it a partial delivery. With none reached, a failure outranks a
    // refusal, and the milder warning tone is left for sends that were merely not accepted.
    if (s.reached > 0) {
      it.StatusText = v.tr("部分送达");
    } else if (s.failed > 0 || s.discarded == 0) {
      it.StatusText = v.tr("发送失败");
    } else {
      it.StatusTone = desktopkit::StatusWarning;
      it.StatusText = v.tr("对端未接纳");
    }
    it.Subtitle = deliverySummary(v.frame, s.reached, n, s.external);
    // Held back while the window is sending, since retryTransferOp would refuse to start a second
    // send.
    it.CanRetry = s.retryable && !v.sendInFlight();
    it.CanRemove = true;
  } else {
    it.State = 1;
    it.StatusTone = desktopkit::StatusSuccess;
    it.StatusText = v.tr("已送达");
    it.Subtitle = deliverySummary(v.frame, s.reached, n, s.external);
    it.CanRemove = true;
  }
  // Comes last because each branch above sets the subtitle anew and would drop the prefix.
  if (s.lan) it.Subtitle = v.tr("局域网直传") + " · " + it.Subtitle;
  card.progress = it.Progress;
  return card;
}

transferCard buildTransferTaskItem(const transfersView& v, const api::Operation& op) {
  if (op.kind == "receive" && op.receive) return buildReceiveTaskItem(v, op);
  return buildSendTaskItem(v, op);
}

}  // namespace kivo::desktopui
