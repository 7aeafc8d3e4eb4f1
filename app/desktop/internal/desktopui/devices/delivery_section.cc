/*
 * Turns one history entry into the props of a delivery card and passes a pressed retry on to the
 * history send. deliveryCardProps looks for an operation, first in the live snapshot and then in
 * what the entry has stored; if it has targets, they become rows and their states are summed into
 * one summary and tone. Otherwise the entry's per-channel sync states fill the rows, and failing
 * those a single status line is shown. renderDeliverySection draws the result and needs the
 * operation handed back through `shown` to act on a retry, so channel rows can't start one.
 */
#include "app/desktop/internal/desktopui/devices/delivery_section.h"

#include <algorithm>

#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

namespace kivo::desktopui {

namespace {

using desktopkit::StatusTone;

std::shared_ptr<void> pluginImage(const deliveryView& v, const std::string& backendID) {
  // The hook may be unset, so it is tested before the call; the row then gets a null image.
  return v.room.state.syncPluginImage ? v.room.state.syncPluginImage(backendID) : nullptr;
}

void setRetry(desktopkit::DeliveryTargetItem& item, const deliveryTargetMetaInfo& meta) {
  // Without a retry target the row offers no retry, even in a state that asks for one.
  if (meta.retryTarget.empty()) return;
  item.Retryable = true;
  item.RetryTarget = meta.retryTarget;
}

}  // namespace

std::pair<std::string, StatusTone> syncStateLabel(const deliveryView& v, const std::string& state) {
  if (state == "sent") return {v.tr("已发送"), desktopkit::StatusSuccess};
  if (state == "failed") return {v.tr("发送失败"), desktopkit::StatusError};
  if (state == "partial") return {v.tr("部分发送"), desktopkit::StatusWarning};
  if (state == "pending") return {v.tr("正在发送"), desktopkit::StatusAccent};
  if (state == "interrupted") return {v.tr("已中断"), desktopkit::StatusWarning};
  // Sync was asked for and no device could take the clip: it did not go.
  if (state == "no_targets") return {v.tr("没有可连接的设备，未发送"), desktopkit::StatusWarning};
  return {v.tr("未请求同步"), desktopkit::StatusNeutral};
}

desktopkit::DeliveryTargetItem deliveryTargetItem(const deliveryView& v, const std::string& entryID,
                                                  const api::OperationTarget& t) {
  desktopkit::DeliveryTargetItem item;
  const deliveryTargetMetaInfo meta = deliveryTargetMeta(v.room.directory, t);
  item.Label = meta.label;
  if (t.transport_route == "lan_direct") item.Label += " · " + v.tr("局域网直传");
  // deliveryCardProps compares this ID with the mirror's retry item to find the busy row, so both
  // must use the same format: entry "e1", backend "b", target "t2" gives "e1:b:t2".
  item.ID = entryID + ":" + t.backend_id + ":" + t.target_id;
  item.Icon = meta.icon;
  item.External = meta.external;
  if (meta.external) item.Image = pluginImage(v, t.backend_id);
  item.ChannelLabel = v.tr("渠道");
  item.RetryLabel = v.tr("重试");
  // Progress can be absent or have a total of zero. This test guards both the division below and
  // bytes(), which dereferences t.progress without a check of its own.
  const bool withTotal = t.progress && t.progress->total_bytes > 0;
  auto bytes = [&] {
    return transferBytesText(t.progress->bytes_sent) + " / " + transferBytesText(t.progress->total_bytes);
  };
  if (t.state == "sent") {
    item.Tone = desktopkit::StatusSuccess;
    // A sent target is not yet a confirmed one: only the remote_received stage sets Confirmed,
    // while a clip stored at the relay still counts as sent in the card's summary.
    if (t.receipt_stage == "relay_stored") {
      item.Status = v.tr("已暂存中转");
    } else if (t.receipt_stage == "remote_received") {
      item.Status = v.tr("对端已接收");
      item.Confirmed = true;
    } else {
      item.Status = v.tr("已发送");
    }
  } else if (t.state == "failed") {
    failedTargetView f = failedTargetPresentation(v.room.frame, v.room.directory, meta.external, t);
    item.Tone = f.tone;
    item.Status = std::move(f.status);
    item.Reason = std::move(f.reason);
    setRetry(item, meta);
  } else if (t.state == "queued") {
    item.Status = v.tr("排队中");
  } else if (t.state == "sending") {
    item.Tone = desktopkit::StatusAccent;
    item.Active = true;
    // In this stage the row waits for the peer, so it shows the byte counts when they are known
    // but sets no percentage.
    if (t.receipt_stage == "local_written") {
      item.Status = v.tr("等待对端确认…");
      if (withTotal) item.Bytes = bytes();
    } else if (withTotal) {
      // The arithmetic is done in double, so multiplying a large byte count by 100 can't overflow
      // an integer. 512 of 2048 bytes gives 25, and a count beyond the total is held at 100.
      const double share = std::clamp(
          static_cast<double>(t.progress->bytes_sent) * 100 / static_cast<double>(t.progress->total_bytes), 0.0, 100.0);
      item.Status = percentText(share);
      item.Value = share;
      item.Bytes = bytes();
    } else {
      item.Status = v.tr("正在传输");
    }
  } else if (t.state == "discarded") {
    item.Tone = desktopkit::StatusWarning;
    item.Status = v.tr("对端未接纳");
    setRetry(item, meta);
  } else if (t.state == "superseded") {
    item.Status = v.tr("已被新内容替代");
  } else if (t.state == "interrupted") {
    item.Tone = desktopkit::StatusWarning;
    item.Status = v.tr("已中断");
    setRetry(item, meta);
  } else {
    // A state not listed above is shown as its raw text, with the default tone and no retry.
    item.Status = t.state;
  }
  return item;
}

std::vector<desktopkit::DeliveryTargetItem> historyBackendItems(const deliveryView& v, const entry& e) {
  std::vector<desktopkit::DeliveryTargetItem> rows;
  for (const auto& b : e.syncBackends) {
    // The backend id is the row's ID and the key for its name and image, so an entry without one
    // is skipped.
    if (b.backend_id.empty()) continue;
    desktopkit::DeliveryTargetItem item;
    const std::string channel = channelDisplayName(v.room.frame, b.backend_id);
    const std::string plugin = v.room.state.syncPluginName ? v.room.state.syncPluginName(b.backend_id) : std::string();
    // The plug-in name goes in front only when it adds something: plug-in "A" with channel "B"
    // reads "A · B", while equal names or a missing plug-in name leave just the channel.
    item.Label = !plugin.empty() && plugin != channel ? plugin + " · " + channel : channel;
    item.ID = b.backend_id;
    item.Icon = "link";
    item.Image = pluginImage(v, b.backend_id);
    auto [status, tone] = syncStateLabel(v, b.state);
    item.Status = std::move(status);
    item.Tone = tone;
    if (!b.error_code.empty()) item.Reason = targetErrorText(v.room.frame, b.error_code);
    // These two checks come after the error text on purpose of order: a disposition replaces the
    // reason taken from an error code.
    if (b.disposition == "disabled") item.Reason = v.tr("同步已暂停");
    if (b.disposition == "auto_file_too_large") item.Reason = v.tr("超出大小限制");
    rows.push_back(std::move(item));
  }
  return rows;
}

desktopkit::DeliveryCardProps deliveryCardProps(const deliveryView& v, const entry& e, bool drawer,
                                                std::optional<api::Operation>* shown) {
  std::optional<api::Operation> op;
  if (v.room.mirror.ops && !e.id.empty()) {
    const auto& byHistory = v.room.mirror.ops->snapshot().byHistory;
    if (auto it = byHistory.find(e.id); it != byHistory.end()) op = it->second;
  }
  // A live operation without targets counts as none, so the stored one gets its chance.
  if (!op || op->targets.empty()) op = persistedOperationForEntry(&e);
  desktopkit::DeliveryCardProps p;
  p.EntryID = e.id;
  p.DetailLabel = v.tr("明细");
  p.CollapseLabel = v.tr("收起");
  if (op && !op->targets.empty()) {
    const std::string sendRequest = v.room.sendRequest();
    const std::string retryItem = v.room.mirror.sendRetryItem ? *v.room.mirror.sendRetryItem : std::string();
    const bool ownSend = !op->request_id.empty() && op->request_id == sendRequest;
    int64_t reached = 0, inProgress = 0, failed = 0, declined = 0;
    bool failedError = false, external = false;
    for (const auto& t : op->targets) {
      desktopkit::DeliveryTargetItem row = deliveryTargetItem(v, e.id, t);
      // The busy mark goes to the row whose ID is the mirror's retry item, but not while the
      // operation shown is itself the request the room is sending.
      row.RetryBusy = !retryItem.empty() && row.ID == retryItem && !ownSend;
      if (t.state == "sent") ++reached;
      if (t.state == "failed") {
        ++failed;
        // The row's tone decides here, not its state: failedTargetPresentation may give a failure
        // a milder tone, which is counted as failed without turning the card to the error tone.
        if (row.Tone == desktopkit::StatusError) failedError = true;
      }
      if (t.state == "queued" || t.state == "sending") ++inProgress;
      if (t.state == "discarded" || t.state == "interrupted") ++declined;
      if (row.External) external = true;
      p.Targets.push_back(std::move(row));
    }
    const int64_t total = static_cast<int64_t>(op->targets.size());
    // Running targets take precedence over finished ones. With one sent, one failed and one
    // sending, the card reads as sending to 1 device in the accent tone, and the failure shows in
    // its own row. An external target among them drops the device count from the text.
    if (inProgress > 0) {
      p.Summary = external ? v.tr("正在传输…") : fillFormat(v.tr("正在传输到 %d 台设备"), {std::to_string(inProgress)});
      p.Tone = desktopkit::StatusAccent;
    } else {
      p.Summary = deliverySummary(v.room.frame, reached, total, external);
      // The order ranks the outcomes. One sent target and one failed in a milder tone give
      // neutral; add an interrupted one and the card turns to warning; a failure in the error tone
      // outranks both.
      p.Tone = failedError   ? desktopkit::StatusError
               : declined > 0 ? desktopkit::StatusWarning
               : failed == 0  ? desktopkit::StatusSuccess
                              : desktopkit::StatusNeutral;
    }
    p.Title = v.tr("送达情况");
    p.Compact = p.InDrawer = drawer;
    // This moves the operation out, so nothing may read op after it.
    if (shown) *shown = std::move(op);
    return p;
  }
  auto [label, tone] = syncStateLabel(v, e.syncState);
  p.Targets = historyBackendItems(v, e);
  if (!p.Targets.empty()) {
    p.Title = v.tr("同步渠道");
    p.Summary = v.tr("同步状态：") + label;
    p.Tone = tone;
    p.Compact = p.InDrawer = drawer;
  } else {
    p.FallbackPrefix = v.tr("同步状态：");
    p.FallbackValue = label;
    p.FallbackTone = tone;
    p.InDrawer = drawer;
  }
  // An empty `shown` tells the caller that the card has no operation behind it.
  if (shown) shown->reset();
  return p;
}

void renderDeliverySection(const deliveryView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           const entry& e, bool drawer) {
  std::optional<api::Operation> shown;
  desktopkit::DeliveryCardProps p = deliveryCardProps(v, e, drawer, &shown);
  const bool backends = !shown && !p.Targets.empty();
  ui::Style column;
  column.gap = 6;
  ui.Open(ui::Kind::Box, column);
  ui.Key(backends ? "backends" : "card");
  desktopkit::DeliveryCardResult r = desktopkit::DeliveryCard(desktopkit::Kit{dark, colors}, ui, p);
  ui.Close();
  // The test of `shown` must precede its use below. A retry is also dropped when the entry is not
  // the selected one or the send hook is unset.
  if (!shown || r.RetryTarget.empty() || v.selected != e.id || !v.room.state.startHistorySend) return;
  v.room.state.startHistorySend(e.id, r.RetryTarget, r.RetryID, *shown);
}

}  // namespace kivo::desktopui
