/*
 * Builds the transfer centre from the operations feed and the window's own send, and carries out
 * its buttons. Each drawing first settles the auto-hide countdown, which may empty the list; it
 * then gathers the cards, filters them and words the summary by whether something runs, all went
 * well or something failed. The popover flag, the filter and the feed's countdown are shared state
 * that these functions change even though the view is passed as const. The buttons act later,
 * through a held copy of the view.
 */
#include "app/desktop/internal/desktopui/transfers/transfer_center.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopui/transfers/transfer_cards.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;

namespace {

constexpr runtime::Duration kAutoHide = 8s;
// How soon to redraw during the countdown; at half a second the displayed seconds do not lag by a
// whole step.
constexpr runtime::Duration kCountdownWake = 500ms;

// Expects a feed to be present; callers check for it first.
void closeWhenEmpty(const transfersView& v) {
  if (v.mirror.ops->snapshot().transfers.empty() && !v.sendInFlight()) v.state.popoverOpen = false;
}

std::string stageText(const transfersView& v) {
  const std::string& stage = v.sendStage();
  // Cancelling takes precedence over the stage, which may still name the step that was
  // interrupted.
  if (v.sendCancelling()) return v.tr("正在取消…");
  if (stage == "sending") return v.tr("正在发送…");
  if (stage == "scanning") return v.tr("正在扫描目录…");
  if (stage == "preparing") return v.tr("正在准备目录…");
  if (stage == "processing") return v.tr("正在提交…");
  return v.tr("正在准备发送…");
}

// Covers the time between starting a send and its operation turning up in the feed. Once a card
// carries the same request id the placeholder must go, or the send would be listed twice.
bool placeholderNeeded(const transfersView& v) {
  if (!v.sendInFlight()) return false;
  const auto& cards = v.mirror.ops->snapshot().transfers;
  return std::none_of(cards.begin(), cards.end(),
                      [&](const api::Operation& op) { return op.request_id == v.sendRequest(); });
}

std::string count(int64_t n) { return std::to_string(n); }

// The centre's buttons run after the call that made them has returned:
// they keep copies of what the record borrows and make it again.
struct heldTransfers {
  // The frame, mirror and directory are copied, while the state and the entries are kept by
  // address. Those two must therefore outlive the callbacks.
  explicit heldTransfers(const transfersView& v)
      : frame(v.frame), state(&v.state), mirror(v.mirror), directory(v.directory), entries(&v.entries) {}
  // The view borrows from this object, so it must not be kept longer than the object lives.
  transfersView view() const { return {frame, *state, mirror, directory, *entries}; }

  frameContext frame;
  transferCenterState* state;
  transferMirror mirror;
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
  // With two sends and one receive running, the direction is 2 and the count is 3; with one side
  // alone, the count is that side's.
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
  // The percentage is left out when no running card has a known share. Otherwise it is rounded, so
  // 66.6 reads as 67.
  p.Tooltip = a.progress ? fillFormat(v.tr(with), {count(n), std::to_string(std::lround(*a.progress))})
                         : fillFormat(v.tr(without), {count(n)});
  // A single transfer needs no number on the badge.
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

// Hides the finished list once it has been left alone for the full delay, and returns the whole
// seconds left. Zero means that no countdown runs or that the list was cleared just now.
int64_t reconcileTransferAutoHide(const transfersView& v, runtime::TimePoint now) {
  if (!v.mirror.ops) return 0;
  operationsFeed& feed = *v.mirror.ops;
  const auto& cards = feed.snapshot().transfers;
  // The window's own send counts as active even before its card arrives.
  bool active = v.sendInFlight(), failure = false;
  for (const auto& op : cards) {
    if (!operationDone(op)) active = true;
    if (operationDone(op) && operationFailed(op)) failure = true;
  }
  if (active || failure || cards.empty() || v.state.popoverOpen) {
    // Drops the deadline, so that a countdown begun after the popover closes or the last transfer
    // ends does not resume an old one.
    feed.stopCountdown();
    return 0;
  }
  // Runs on each drawing with a fresh proposal. The feed must keep the deadline of the first one,
  // or the time left would stay at 8 s and not run out.
  const runtime::Duration left = feed.countDownTo(now + kAutoHide) - now;
  if (left > runtime::Duration::zero()) {
    feed.refreshBy(now + kCountdownWake);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Rounds up twice, so 7001 ms gives 8 and 1 ms gives 1. A running countdown thus cannot return
    // 0, which callers read as no countdown.
    return (ms + 999) / 1000;
  }
  feed.dismissAll();
  v.state.popoverOpen = false;
  return 0;
}

bool sidebarTransferVisible(const transfersView& v) {
  if (!v.mirror.ops) return false;
  // Settled before the list is read, so that a list whose time has just run out already counts as
  // gone.
  reconcileTransferAutoHide(v, v.frame.now());
  return v.sendInFlight() || !v.mirror.ops->snapshot().transfers.empty();
}

std::optional<desktopkit::StatusTone> transferSidebarBadgeTone(const transfersView& v) {
  if (!v.mirror.ops) return std::nullopt;
  reconcileTransferAutoHide(v, v.frame.now());
  // A send in flight outranks an older failure on the badge.
  if (v.sendInFlight()) return desktopkit::StatusAccent;
  bool running = false;
  for (const auto& op : v.mirror.ops->snapshot().transfers) {
    // Returns at once, so a failure wins over running operations wherever it stands in the list.
    if (operationDone(op) && operationFailed(op)) return desktopkit::StatusError;
    if (!operationDone(op)) running = true;
  }
  if (running) return desktopkit::StatusAccent;
  return std::nullopt;
}

transferAggregate collectTransferAggregate(const transfersView& v, bool withPlaceholder) {
  transferAggregate a;
  if (!v.mirror.ops) return a;
  double sum = 0;
  int64_t withProgress = 0;
  // The placeholder goes first in the list and counts as an active send, but it has no known share
  // and so stays out of the average.
  if (withPlaceholder) {
    desktopkit::TransferTaskItem t;
    t.ID = std::string(kPendingSendTaskID);
    t.StatusTone = desktopkit::StatusAccent;
    t.Title = v.tr("发送内容");
    t.StatusText = t.Subtitle = stageText(v);
    t.CanCancel = !v.sendCancelling();
    t.CancelLabel = v.tr("取消发送");
    a.tasks.push_back(std::move(t));
    ++a.active;
    ++a.sendsActive;
  }
  for (const auto& op : v.mirror.ops->snapshot().transfers) {
    transferCard c = buildTransferTaskItem(v, op);
    if (c.item.State == 0) {
      ++a.active;
      if (c.item.Direction == 1) {
        ++a.receivesActive;
      } else {
        ++a.sendsActive;
      }
      if (c.progress) {
        // Cards are averaged without regard to size, and those of unknown share are left out: 20,
        // 60 and one unknown give 40.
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
  if (!v.mirror.ops) return std::nullopt;
  // Must precede the test for an empty list, because it may dismiss the finished cards.
  const int64_t secondsLeft = reconcileTransferAutoHide(v, v.frame.now());
  const bool placeholder = placeholderNeeded(v);
  if (v.mirror.ops->snapshot().transfers.empty() && !placeholder) {
    // Closed here so that the popover does not spring open by itself with the next transfer.
    v.state.popoverOpen = false;
    return std::nullopt;
  }
  if (v.state.filter.empty()) v.state.filter = "all";
  transferAggregate a = collectTransferAggregate(v, placeholder);
  desktopkit::TransferCenterProps p;
  p.Visible = true;
  // The kit receives addresses into the window's state, so the popover and filter it changes are
  // still set at the next drawing.
  p.Open = &v.state.popoverOpen;
  p.Filter = &v.state.filter;
  p.CompactStrip = compactStrip;
  p.TriggerLabel = p.Title = v.tr("传输任务");
  p.ActiveCount = a.active;
  p.DoneCount = a.finished;
  // Taken before the filter below moves tasks out, so the counts describe the whole list whichever
  // tab is open.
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
  // Running transfers decide the summary even when others have failed; the failure wording appears
  // once nothing runs.
  if (a.active > 0) {
    applyTransferActiveSummary(v, a, p);
  } else if (a.failed == 0) {
    p.CountLabel = fillFormat(v.tr("%d 项"), {total});
    p.Tone = desktopkit::StatusSuccess;
    // Zero means that no countdown is running, as while the popover is open, so no seconds are
    // shown.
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
  // The four callbacks share one copy, which lives as long as the last of them.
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
  if (!v.mirror.ops) return;
  auto cancelCurrent = [&] {
    // A second press during cancellation does nothing, and neither does one that comes after the
    // send has ended.
    if (!v.sendInFlight() || v.sendCancelling() || !v.mirror.cancelSend) return;
    v.mirror.cancelSend();
  };
  // Handled before the lookup, since the placeholder has no card in the feed.
  if (id == kPendingSendTaskID) {
    cancelCurrent();
    return;
  }
  const api::Operation* card = v.mirror.ops->card(id);
  if (card == nullptr) return;
  if (card->kind == "receive") {
    discardReceive(v, id);
  } else if (isCurrentSend(v, *card)) {
    // Only the current send's card offers the button; a stale press on
    // another card must not cancel this window's send.
    cancelCurrent();
  }
}

void discardReceive(const transfersView& v, const std::string& id) {
  if (id.empty() || !v.mirror.ops) return;
  // The card leaves the list before the hook runs. The removed card is handed on, as the feed no
  // longer holds it.
  std::optional<api::Operation> card = v.mirror.ops->discard(id);
  closeWhenEmpty(v);
  if (v.mirror.discardReceive) v.mirror.discardReceive(id, std::move(card), v.frame);
}

void dismissTransferOp(const transfersView& v, const std::string& id) {
  if (!v.mirror.ops || id.empty()) return;
  operationsFeed& feed = *v.mirror.ops;
  feed.dismiss(id);
  if (feed.snapshot().transfers.empty() && !v.sendInFlight()) {
    v.state.popoverOpen = false;
    // Without this, a deadline left from the dismissed cards could cut short the countdown of the
    // next list.
    feed.stopCountdown();
  }
}

void clearFinishedTransfers(const transfersView& v) {
  if (!v.mirror.ops) return;
  // Running transfers stay, so the popover closes only if nothing is left and no send is in
  // flight.
  v.mirror.ops->dismissFinished();
  closeWhenEmpty(v);
}

void retryTransferOp(const transfersView& v, const std::string& id) {
  if (!v.mirror.ops || v.sendInFlight()) return;
  const api::Operation* card = v.mirror.ops->card(id);
  if (card == nullptr || card->kind != "send" || card->history_id.empty()) return;
  // Retries one target per press, the first that qualifies. With targets sent, failed and
  // interrupted, the failed one is sent to again and the interrupted one waits for another press.
  for (const auto& t : card->targets) {
    if (t.state != "failed" && t.state != "discarded" && t.state != "interrupted") continue;
    const deliveryTargetMetaInfo meta = deliveryTargetMeta(v.directory, t);
    // External targets and those without a retry address are skipped, and the search goes on to
    // the next target.
    if (meta.external || meta.retryTarget.empty()) continue;
    if (!v.state.startHistorySend) return;
    const api::Operation op = *card;  // the hook may change the list
    v.state.startHistorySend(op.history_id, meta.retryTarget, op.id + ":" + t.backend_id + ":" + t.target_id, op);
    return;
  }
}

}  // namespace kivo::desktopui
