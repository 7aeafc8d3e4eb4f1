/*
 * Draws the action dock for one entry and carries out what was chosen in it. Each call fills the
 * dock's properties from the view, draws, then acts on the result, so a click applies to the entry
 * passed in that call. What must outlast a frame, such as the open picker, the last target and the
 * copied mark, is kept in the view and its state. A set `sendCancel` counts as a running send: it
 * disables the targets and is what a cancel calls.
 */
#include "app/desktop/internal/desktopui/history/history_dock.h"

#include <algorithm>
#include <chrono>

#include "app/desktop/internal/desktopui/history/favorite.h"
#include "app/desktop/internal/desktopui/history/history_actions.h"
#include "app/desktop/internal/desktopui/history/history_view.h"

namespace kivo::desktopui {

std::vector<desktopkit::ActionDockTarget> dockTargets(const historyView& v) {
  std::vector<desktopkit::ActionDockTarget> out;
  const bool sending = v.live && v.live->sendCancel;
  for (const device& d : v.devices) {
    if (d.id == "local") continue;
    desktopkit::ActionDockTarget t;
    t.ID = d.id;
    t.Name = d.name;
    t.Online = d.online;
    const bool direct = std::any_of(d.bindings.begin(), d.bindings.end(),
                                    [](const auto& b) { return b.connectionPath == "direct"; });
    // Being offline outranks the path: an offline device with a direct binding still gets the
    // relay tag.
    t.LinkTag = d.online ? (direct ? std::string("P2P") : v.tr("在线")) : v.tr("中转待取");
    t.Disabled = sending;
    out.push_back(std::move(t));
  }
  return out;
}

void renderDetailActionDock(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                            const entry* e) {
  if (!e) return;
  const desktopkit::Kit kit{dark, theme};
  const std::string id = e->id;
  const bool busy = v.live && v.live->showBusy();
  desktopkit::ActionDockProps p;
  p.Floating = true;
  p.CopyLabel = v.tr("复制");
  p.CopiedLabel = v.tr("已复制");
  p.CopyHint = "↩";
  p.SendLabel = v.tr("发送到…");
  p.SendToPrefix = v.tr("发给 ");
  p.AllLabel = v.tr("所有设备");
  p.OnlineLabel = v.tr("在线设备");
  p.OfflineLabel = v.tr("离线设备");
  p.RecentLabel = v.tr("最近");
  p.CloseLabel = v.tr("关闭");
  p.LastTargetID = v.state.lastSendTarget;
  p.Targets = dockTargets(v);
  p.SendBusy = v.live && v.live->sendCancel;
  p.PickerOpen = &v.dockPickerOpen;
  p.ShowPin = true;
  p.Pinned = e->pinned;
  p.PinLabel = v.tr(e->pinned ? "取消收藏" : "收藏");
  p.PinDisabled = busy;
  p.MoreLabel = v.tr("更多动作");
  // The "action:" prefix keeps these ids apart from "tags" and "delete" below; its 7 characters
  // are cut off again before the action runs.
  p.MoreEntries = historyActionsFor(v, id, "action:", {"history.actionbar_more", "history.toolbar"});
  if (!p.MoreEntries.empty()) p.MoreEntries.push_back({.ID = "dock-act-sep", .Separator = true});
  p.MoreEntries.push_back({.ID = "tags", .Label = v.tr("管理标签"), .Icon = "tag"});
  p.MoreEntries.push_back({.ID = "delete", .Label = v.tr("删除"), .Icon = "delete", .Destructive = true});
  p.MoreDisabled = busy;
  p.Transfer = actionDockTransfer(v, id);
  if (v.live && v.dockCopiedID == id) {
    const runtime::TimePoint now = v.live->now();
    if (now < v.dockCopiedUntil) {
      p.Copied = true;
      // End the confirmation on time without further input.
      const double ms = std::chrono::duration<double, std::milli>(v.dockCopiedUntil - now).count();
      // The extra 16 ms put the frame past the deadline, where the comparison above fails and the
      // label reverts.
      ui.RequestFrameAfter(ms + 16);
    }
  }
  const desktopkit::ActionDockResult r = desktopkit::ActionDock(kit, ui, p);

  if (r.Copy && v.live) v.window.copySelected();
  if (!r.SendTo.empty()) {
    if (r.SendTo != "all") v.state.lastSendTarget = r.SendTo;
    sendTo(v, r.SendTo);
  }
  if (r.TogglePin) {
    if (v.state.toggleFavorites) {
      v.state.toggleFavorites({id});
    } else {
      toggleFavorites(v, {id});
    }
  }
  if (r.CancelSend && v.live && v.live->sendCancel && !v.live->sendCancelling) {
    // Set before the call, so a further cancel while the send winds down does not call it again.
    v.live->sendCancelling = true;
    v.live->sendCancel();
  }
  if (!r.MenuAction.empty()) {
    if (r.MenuAction.starts_with("action:")) {
      if (v.live && !v.live->busy) v.window.runAction(id, r.MenuAction.substr(7));
    } else if (r.MenuAction == "tags") {
      v.tagsOpen = true;
    } else if (r.MenuAction == "delete" && v.state.requestDelete) {
      v.state.requestDelete({id});
    }
  }
}

}  // namespace kivo::desktopui
