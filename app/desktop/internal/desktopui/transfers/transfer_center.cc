#include "app/desktop/internal/desktopui/transfers/transfer_center.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/transfers/transfer_cards.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;

namespace {

constexpr runtime::Duration kAutoHide = 8s;
constexpr runtime::Duration kCountdownWake = 500ms;
constexpr runtime::Duration kDiscardLimit = 5s;
constexpr std::string_view kDiscardFailed = "放弃接收失败";

void closeWhenEmpty(const transfersView& v) {
  if (v.live->transferOps.empty() && !v.sendInFlight()) v.state.popoverOpen = false;
}

bool removeTransfer(liveState& l, const std::string& id) {
  return std::erase_if(l.transferOps, [&](const Operation& op) { return op.id == id; }) > 0;
}

std::string stageText(const transfersView& v) {
  const liveState& l = *v.live;
  if (l.sendCancelling) return v.tr("正在取消…");
  if (l.sendStage == "sending") return v.tr("正在发送…");
  if (l.sendStage == "scanning") return v.tr("正在扫描目录…");
  if (l.sendStage == "preparing") return v.tr("正在准备目录…");
  if (l.sendStage == "processing") return v.tr("正在提交…");
  return v.tr("正在准备发送…");
}

bool placeholderNeeded(const transfersView& v) {
  if (!v.sendInFlight()) return false;
  return std::none_of(v.live->transferOps.begin(), v.live->transferOps.end(),
                      [&](const Operation& op) { return op.requestID == v.live->sendRequest; });
}

std::string count(int64_t n) { return std::to_string(n); }

// The centre's buttons run after the call that made them has returned:
// they keep copies of what the record borrows and make it again.
struct heldTransfers {
  explicit heldTransfers(const transfersView& v)
      : frame(v.frame), state(&v.state), live(v.live), directory(v.directory), entries(&v.entries) {}
  transfersView view() const { return {frame, *state, live, directory, *entries}; }

  frameContext frame;
  transferCenterState* state;
  liveState* live;
  transferDirectory directory;
  const std::vector<entry>* entries;
};

void applyTransferActiveSummary(const transfersView& v, const transferAggregate& a, desktopkit::TransferCenterProps& p) {
  p.CountLabel = fillFormat(v.tr("进行中 %d"), {count(a.active)});
  p.Tone = desktopkit::StatusAccent;
  p.Progress = a.progress;
  const char* with;
  const char* without;
  int64_t n;
  if (a.sendsActive >= 1 && a.receivesActive >= 1) {
    p.Direction = 2;
    with = "收发进行中 · %d 项 (%d%%)";
    without = "收发进行中 · %d 项";
    n = a.active;
  } else if (a.receivesActive < 1) {
    p.Direction = 0;
    with = "正在发送 · %d 项 (%d%%)";
    without = "正在发送 · %d 项";
    n = a.sendsActive;
  } else {
    p.Direction = 1;
    with = "正在接收 · %d 项 (%d%%)";
    without = "正在接收 · %d 项";
    n = a.receivesActive;
  }
  p.Tooltip = a.progress ? fillFormat(v.tr(with), {count(n), std::to_string(std::lround(*a.progress))})
                         : fillFormat(v.tr(without), {count(n)});
  if (a.active > 1) {
    p.Badge = count(a.active);
    p.BadgeTone = desktopkit::StatusAccent;
  }
  std::string footer;
  if (a.receivesActive > 0) footer = fillFormat(v.tr("%d 个接收"), {count(a.receivesActive)});
  if (a.sendsActive >= 1) {
    if (!footer.empty()) footer += " · ";
    footer += fillFormat(v.tr("%d 个发送"), {count(a.sendsActive)});
  }
  p.FooterLeft = std::move(footer);
  p.FooterRight = v.tr("关闭浮层不影响后台传输");
}

}  // namespace

int64_t reconcileTransferAutoHide(const transfersView& v, runtime::TimePoint now) {
  if (!v.live) return 0;
  liveState& l = *v.live;
  bool active = v.sendInFlight(), failure = false;
  for (const auto& op : l.transferOps) {
    if (!op.done()) active = true;
    if (op.done() && op.failed()) failure = true;
  }
  if (active || failure || l.transferOps.empty() || v.state.popoverOpen) {
    l.transferAutoHideAt = {};
    return 0;
  }
  if (l.transferAutoHideAt == runtime::TimePoint{}) l.transferAutoHideAt = now + kAutoHide;
  const runtime::Duration left = l.transferAutoHideAt - now;
  if (left > runtime::Duration::zero()) {
    if (l.opsNextRefresh == runtime::TimePoint{} || l.opsNextRefresh > now + kCountdownWake) {
      l.opsNextRefresh = now + kCountdownWake;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return (ms + 999) / 1000;
  }
  for (const auto& op : l.transferOps) l.dismissedTransfers.insert(op.id);
  l.transferOps.clear();
  l.transferAutoHideAt = {};
  v.state.popoverOpen = false;
  return 0;
}

bool sidebarTransferVisible(const transfersView& v) {
  if (!v.live) return false;
  reconcileTransferAutoHide(v, v.live->now());
  return v.sendInFlight() || !v.live->transferOps.empty();
}

std::optional<desktopkit::StatusTone> transferSidebarBadgeTone(const transfersView& v) {
  if (!v.live) return std::nullopt;
  reconcileTransferAutoHide(v, v.live->now());
  if (v.sendInFlight()) return desktopkit::StatusAccent;
  bool running = false;
  for (const auto& op : v.live->transferOps) {
    if (op.done() && op.failed()) return desktopkit::StatusError;
    if (!op.done()) running = true;
  }
  if (running) return desktopkit::StatusAccent;
  return std::nullopt;
}

transferAggregate collectTransferAggregate(const transfersView& v, bool withPlaceholder) {
  transferAggregate a;
  if (!v.live) return a;
  const liveState& l = *v.live;
  double sum = 0;
  int64_t withProgress = 0;
  if (withPlaceholder) {
    desktopkit::TransferTaskItem t;
    t.ID = std::string(kPendingSendTaskID);
    t.StatusTone = desktopkit::StatusAccent;
    t.Title = v.tr("发送内容");
    t.StatusText = t.Subtitle = stageText(v);
    t.CanCancel = !l.sendCancelling;
    t.CancelLabel = v.tr("取消发送");
    a.tasks.push_back(std::move(t));
    ++a.active;
    ++a.sendsActive;
  }
  for (const auto& op : l.transferOps) {
    transferCard c = buildTransferTaskItem(v, op);
    if (c.item.State == 0) {
      ++a.active;
      if (c.item.Direction == 1) {
        ++a.receivesActive;
      } else {
        ++a.sendsActive;
      }
      if (c.progress) {
        sum += *c.progress;
        ++withProgress;
      }
    } else {
      ++a.finished;
      if (c.item.State == 2) ++a.failed;
    }
    a.tasks.push_back(std::move(c.item));
  }
  if (withProgress > 0) a.progress = sum / static_cast<double>(withProgress);
  return a;
}

std::optional<desktopkit::TransferCenterProps> transferCenterProps(const transfersView& v, bool compactStrip) {
  if (!v.live) return std::nullopt;
  const int64_t secondsLeft = reconcileTransferAutoHide(v, v.live->now());
  const bool placeholder = placeholderNeeded(v);
  if (v.live->transferOps.empty() && !placeholder) {
    v.state.popoverOpen = false;
    return std::nullopt;
  }
  if (v.state.filter.empty()) v.state.filter = "all";
  transferAggregate a = collectTransferAggregate(v, placeholder);
  desktopkit::TransferCenterProps p;
  p.Visible = true;
  p.Open = &v.state.popoverOpen;
  p.Filter = &v.state.filter;
  p.CompactStrip = compactStrip;
  p.TriggerLabel = p.Title = v.tr("传输任务");
  p.ActiveCount = a.active;
  p.DoneCount = a.finished;
  p.TotalCount = static_cast<int64_t>(a.tasks.size());
  const std::string& f = v.state.filter;
  for (auto& t : a.tasks) {
    if (f == "active" && t.State != 0) continue;
    if (f == "done" && t.State == 0) continue;
    p.Tasks.push_back(std::move(t));
  }
  p.ClearFinishedLabel = v.tr("清除已完成");
  p.CloseLabel = v.tr("关闭");
  p.TabAllLabel = v.tr("全部");
  p.TabActiveLabel = v.tr("进行中");
  p.TabDoneLabel = v.tr("已结束");
  const std::string total = count(p.TotalCount);
  if (a.active > 0) {
    applyTransferActiveSummary(v, a, p);
  } else if (a.failed == 0) {
    p.CountLabel = fillFormat(v.tr("%d 项"), {total});
    p.Tone = desktopkit::StatusSuccess;
    if (secondsLeft < 1) {
      p.Tooltip = v.tr("传输已完成");
      p.AutoHidePill = v.tr("浮层打开中 · 暂停自动收起");
    } else {
      p.Tooltip = fillFormat(v.tr("传输已完成（%ds 后自动收起）"), {count(secondsLeft)});
      p.AutoHidePill = fillFormat(v.tr("%ds 后收起"), {count(secondsLeft)});
    }
    p.FooterLeft = v.tr("全部传输已完成");
    p.FooterLeftTone = desktopkit::StatusSuccess;
  } else {
    p.CountLabel = fillFormat(v.tr("%d 项"), {total});
    p.Tone = desktopkit::StatusError;
    p.Badge = count(a.failed);
    p.BadgeTone = desktopkit::StatusError;
    p.Tooltip = fillFormat(v.tr("%d 项传输未送达，点击查看"), {count(a.failed)});
    p.FooterLeft = fillFormat(v.tr("%d 项存在未送达目标"), {count(a.failed)});
    p.FooterLeftTone = desktopkit::StatusError;
    p.FooterRight = v.tr("异常任务不会自动收起");
  }
  p.EmptyLabel = v.tr(f == "done" ? "暂无已结束的传输记录" : f == "active" ? "当前无进行中的传输任务" : "暂无传输任务");
  auto held = std::make_shared<const heldTransfers>(v);
  p.OnCancelTask = [held](const std::string& id) { cancelTransferByID(held->view(), id); };
  p.OnRetryTask = [held](const std::string& id) { retryTransferOp(held->view(), id); };
  p.OnRemoveTask = [held](const std::string& id) { dismissTransferOp(held->view(), id); };
  p.OnClearFinished = [held] { clearFinishedTransfers(held->view()); };
  return p;
}

void sidebarTransferCenter(const transfersView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           bool compactStrip) {
  auto props = transferCenterProps(v, compactStrip);
  if (!props) return;
  desktopkit::TransferCenter(desktopkit::Kit{dark, colors}, ui, *props);
}

void cancelTransferByID(const transfersView& v, const std::string& id) {
  if (!v.live) return;
  liveState& l = *v.live;
  auto cancelCurrent = [&] {
    if (!v.sendInFlight() || l.sendCancelling) return;
    l.sendCancelling = true;
    l.sendCancel();
  };
  if (id == kPendingSendTaskID) {
    cancelCurrent();
    return;
  }
  auto it = std::find_if(l.transferOps.begin(), l.transferOps.end(), [&](const Operation& op) { return op.id == id; });
  if (it == l.transferOps.end()) return;
  if (it->kind == "receive") {
    discardReceive(v, id);
  } else if (isCurrentSend(v, *it)) {
    // Only the current send's card offers the button; a stale press on
    // another card must not cancel this window's send.
    cancelCurrent();
  }
}

void discardReceive(const transfersView& v, const std::string& id) {
  if (id.empty() || !v.live) return;
  liveState& l = *v.live;
  std::optional<Operation> card;
  if (auto it = std::find_if(l.transferOps.begin(), l.transferOps.end(), [&](const Operation& op) { return op.id == id; });
      it != l.transferOps.end()) {
    card = *it;
  }
  l.discardedReceives.insert(id);
  l.dismissedTransfers.insert(id);
  removeTransfer(l, id);
  closeWhenEmpty(v);
  if (!l.core || !l.core->client) return;
  std::shared_ptr<LiveCore> c = l.core;
  liveState* self = &l;
  // The failure toast comes later, after the call: it keeps the frame's
  // context (the language and the window's toasts) by value.
  l.spawn([c, self, id, card = std::move(card), frame = v.frame] {
    auto [ctx, release] = runtime::Context::WithTimeout(c->ctx, kDiscardLimit, &c->clock);
    const bool ok = c->client->DiscardReceive(ctx, id).has_value();
    release();
    if (ok) {
      if (c->opsChanged.Post() && c->wake) c->wake->Wake();
      return;
    }
    // The receive goes on and will land in the history: its card comes
    // back so the user sees it, with the failure.
    c->Post([self, id, card, frame](viewState&) {
      self->discardedReceives.erase(id);
      self->dismissedTransfers.erase(id);
      if (card && std::none_of(self->transferOps.begin(), self->transferOps.end(),
                               [&](const Operation& op) { return op.id == id; })) {
        self->transferOps.push_back(*card);
        std::stable_sort(self->transferOps.begin(), self->transferOps.end(), [](const Operation& a, const Operation& b) {
          const int64_t ka = a.createdAtMs != 0 ? a.createdAtMs : a.updatedAtMs;
          const int64_t kb = b.createdAtMs != 0 ? b.createdAtMs : b.updatedAtMs;
          if (ka != kb) return ka > kb;
          return a.id > b.id;
        });
      }
      self->opsDirty = true;
      if (frame.toasts) {
        revorir::ToastOptions o;
        o.ID = std::string(kLiveMessageToast);
        frame.toasts->Error(frame.tr(kDiscardFailed), std::move(o));
      }
    });
  });
}

void dismissTransferOp(const transfersView& v, const std::string& id) {
  if (!v.live || id.empty()) return;
  liveState& l = *v.live;
  l.dismissedTransfers.insert(id);
  removeTransfer(l, id);
  if (l.transferOps.empty() && !v.sendInFlight()) {
    v.state.popoverOpen = false;
    l.transferAutoHideAt = {};
  }
}

void clearFinishedTransfers(const transfersView& v) {
  if (!v.live) return;
  liveState& l = *v.live;
  std::erase_if(l.transferOps, [&](const Operation& op) {
    if (!op.done()) return false;
    l.dismissedTransfers.insert(op.id);
    return true;
  });
  l.transferAutoHideAt = {};
  closeWhenEmpty(v);
}

void retryTransferOp(const transfersView& v, const std::string& id) {
  if (!v.live || v.sendInFlight()) return;
  const liveState& l = *v.live;
  auto it = std::find_if(l.transferOps.begin(), l.transferOps.end(), [&](const Operation& op) { return op.id == id; });
  if (it == l.transferOps.end() || it->kind != "send" || it->historyID.empty()) return;
  for (const auto& t : it->targets) {
    if (t.state != "failed" && t.state != "discarded" && t.state != "interrupted") continue;
    const deliveryTargetMetaInfo meta = deliveryTargetMeta(v.directory, t);
    if (meta.external || meta.retryTarget.empty()) continue;
    if (!v.state.startHistorySend) return;
    const Operation op = *it;  // the hook may change the list
    v.state.startHistorySend(op.historyID, meta.retryTarget, op.id + ":" + t.backendID + ":" + t.targetID, op);
    return;
  }
}

}  // namespace kivo::desktopui
