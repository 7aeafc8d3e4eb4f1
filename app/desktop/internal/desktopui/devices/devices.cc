/*
 * Runs the devices workspace around one string, the selection key, which ensureDeviceSelection
 * repairs and deviceDetail turns into a view. devicesWorkspace does the repair first in each
 * frame, then hands out builders for the sidebar, toolbar and body that draw from a captured view.
 * User actions such as openPairingSheet, openPendingDevice and devicesBack write the key, the task
 * and the detail flags through the const view, and later drawing reads them back. The add-device
 * sheet depends on order: openPairingSheet records the pending requests already known before the
 * task starts, and matchingInlinePending later uses that record to pick out the new ones.
 */
#include "app/desktop/internal/desktopui/devices/devices.h"
#include "app/desktop/internal/desktopui/devices/devices_view.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/desktopui/devices/device_channels.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_detail.h"
#include "app/desktop/internal/desktopui/devices/device_pending.h"
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/devices/devices_sidebar.h"
#include "app/desktop/internal/desktopui/mirror/live_devices.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

namespace kivo::desktopui {

namespace {

constexpr std::string_view kPendingPrefix = "pending:";
constexpr float kNarrowWidth = 760;

// The detail's scroll offset of each selection key it has shown, and the
// key it shows now (none before its first frame).
struct detailScrollMemory {
  // Optional rather than an empty string, so the first frame is told apart from any key and saves
  // no offset.
  std::optional<std::string> shown;
  std::unordered_map<std::string, float> offsets;
};
// Upper bound on remembered offsets; going over it drops all but the entry of the selection being
// shown.
constexpr size_t kScrollMemoryLimit = 256;

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Either source is enough: the view's own flag, or the callback when one is set.
bool compactWindow(const devicesView& v) { return v.compact || (v.deviceActions.compact && v.deviceActions.compact()); }

// The callback takes over hiding when it is set; the flag is written only without it.
void hideOverlaySidebar(const devicesView& v) {
  if (v.deviceActions.hideSidebar) {
    v.deviceActions.hideSidebar();
  } else {
    v.sidebarHidden = true;
  }
}

}  // namespace

// Works by the key's prefix, each kind checked against its own list. A key that is still present
// returns early, and what is left falls to "local".
void ensureDeviceSelection(const devicesView& v) {
  std::string& key = v.deviceList;
  // The two fixed pages need no lookup. This test must come before the prefix test, which would
  // otherwise take "queue" for a request id.
  if (key == "pending:queue" || key == "channels:overview") return;
  if (startsWith(key, kPendingPrefix)) {
    // Before the mirror has loaded, the pending list can't prove that a request is gone, so the
    // key is kept.
    if (!v.live || !v.live->history.loaded) return;
    const std::string id = key.substr(kPendingPrefix.size());
    const bool known = std::any_of(v.pending.begin(), v.pending.end(),
                                   [&](const pendingDevice& p) { return p.id == id; });
    if (!known) key = "pending:queue";
    return;
  }
  if (startsWith(key, "channel:")) {
    // 8 is the length of "channel:", and 10 below that of "candidate:"; change the prefix and its
    // number together, here and in deviceDetail.
    const std::string id = key.substr(8);
    if (std::any_of(v.channels.begin(), v.channels.end(), [&](const externalChannel& c) { return c.id == id; })) return;
  } else if (startsWith(key, "candidate:") && key.size() >= 10) {
    const std::string id = key.substr(10);
    if (std::any_of(v.candidates.begin(), v.candidates.end(), [&](const deviceCandidate& c) { return c.id == id; })) {
      return;
    }
  } else if (std::any_of(v.devices.begin(), v.devices.end(), [&](const device& d) { return d.id == key; })) {
    return;
  }
  // With no devices at all the key stays as it is. It may then still name a vanished channel or
  // candidate, and deviceDetail passes that id on.
  if (!v.devices.empty()) key = "local";
}

namespace {

// A switch of the configuration the service last sent ("sync.<key>"); on
// when the document does not say.
bool configSwitch(const liveState& l, const char* key) {
  const nlohmann::json& s = l.configState;
  if (!s.is_object()) return true;
  auto c = s.find("config");
  if (c == s.end() || !c->is_object()) return true;
  auto sync = c->find("sync");
  if (sync == c->end() || !sync->is_object()) return true;
  auto it = sync->find(key);
  return it == sync->end() || !it->is_boolean() || it->get<bool>();
}

}  // namespace

// The first match wins, so the reason shown is the widest one: global sync, then the global files
// switch, then the channel. A null channel skips the last test, and an unloaded mirror skips the
// two global ones.
typeLock bindingTypeLockedReason(const devicesView& v, const syncChannel* channel, std::string_view type) {
  const bool loaded = v.live && v.live->history.loaded;
  if (loaded && !configSwitch(*v.live, "enabled")) return {v.tr("全局同步已关闭"), true};
  if (type == "files" && loaded && !configSwitch(*v.live, "files")) return {v.tr("全局文件已关闭"), true};
  if (channel && ((type == "text" && channel->noText) || (type == "images" && channel->noImages) ||
                  (type == "files" && channel->noFiles))) {
    return {v.tr("渠道已关闭"), true};
  }
  return {};
}

// With "text" and no channel, the master switch is the only test that can lock, so this equals
// "loaded and switched off". A new global switch for text would change the meaning here.
bool devicesGlobalSyncOff(const devicesView& v) { return bindingTypeLockedReason(v, nullptr, "text").locked; }

std::string devicesStatusLine(const devicesView& v) {
  if (devicesGlobalSyncOff(v)) return v.tr("全局同步已关闭");
  if (std::none_of(v.syncChannels.begin(), v.syncChannels.end(),
                   [](const syncChannel& c) { return c.state == "running"; })) {
    return v.tr("仅本地模式");
  }
  int64_t online = 0;
  for (const auto& d : v.devices) {
    // deviceAggregateStatus reports the own device as online in every case, so it is left out of
    // the online count.
    if (d.id != "local" && deviceAggregateStatus(v.context(), d).online) ++online;
  }
  return fillFormat(v.tr("%d 台在线 · 共 %d 台"), {std::to_string(online), std::to_string(v.devices.size())});
}

// The one place that moves the sheet from task to task; an empty task closes it. Leaving "invite"
// cancels the invitation, while asking for "invite" again keeps it uncancelled and restarts its
// state.
void setDeviceTask(const devicesView& v, const std::string& task) {
  if (task != "invite") v.deviceActions.pairingQR.clear();
  // Has to run before deviceTask is overwritten, since the old value tells whether an invitation
  // is being left.
  if (v.deviceTask == "invite" && task != "invite") v.window.cancelInvitation();
  // Closing drops the target device, the record of known requests and the join. Switching between
  // tasks that are not empty keeps all three.
  if (task.empty()) {
    v.deviceTaskForID.clear();
    if (v.live) {
      v.live->taskKnownPending.clear();
      v.live->snapshot.joinEnded();
    }
  }
  v.deviceTask = task;
  v.deviceActions.fieldError.clear();
  v.deviceActions.deviceNote.clear();
  if (task == "invite") {
    v.inviteMode = "code";
    if (v.live) v.live->invitation.restart();
  }
  if (task == "connect") v.devicesUI.connectInput.clear();
}

void openPairingSheet(const devicesView& v, const std::string& deviceID, const std::string& channelID) {
  if (v.live) {
    liveState& l = *v.live;
    // The record is taken only when the sheet opens from closed. Taken again during a task, it
    // would include requests that arrived meanwhile, and matchingInlinePending would pass them
    // over.
    if (v.deviceTask.empty()) {
      l.taskKnownPending.clear();
      for (const auto& [id, p] : l.snapshot.parts().pending) l.taskKnownPending[id] = p.revision;
    }
    auto usable = [&](const std::string& id) {
      return std::any_of(v.syncChannels.begin(), v.syncChannels.end(),
                         [&](const syncChannel& c) { return c.pairing && c.state == "running" && c.id == id; });
    };
    // The requested channel wins if it can pair and is running; otherwise the current choice stays
    // while it is still usable. Failing both, the first usable channel is taken, or an empty id
    // when there is none.
    if (!channelID.empty() && usable(channelID)) {
      l.snapshot.choosePairingBackend(channelID);
    } else if (!usable(l.snapshot.parts().pairingBackend)) {
      std::string first;
      for (const auto& c : v.syncChannels) {
        if (c.pairing && c.state == "running") {
          first = c.id;
          break;
        }
      }
      l.snapshot.choosePairingBackend(std::move(first));
    }
  }
  // Set before the task starts; setDeviceTask clears it only for an empty task, so it survives the
  // call below.
  v.deviceTaskForID = deviceID;
  setDeviceTask(v, "invite");
}

// The result points into v.pending and is valid only as long as that list is unchanged. Null means
// that nothing belongs to the task.
const pendingDevice* matchingInlinePending(const devicesView& v) {
  if (v.deviceTask != "invite" && v.deviceTask != "wait") return nullptr;
  // With a join under way, its peer is the only candidate; the filters below don't apply.
  if (v.live && v.live->snapshot.parts().join) {
    for (const auto& p : v.pending) {
      if (p.id == v.live->snapshot.parts().join->peer.id) return &p;
    }
    return nullptr;
  }
  const std::string backend = v.live ? v.live->snapshot.parts().pairingBackend : std::string();
  for (const auto& p : v.pending) {
    if (v.live) {
      // A request seen when the sheet opened is skipped while its revision is the same. Recorded
      // at revision 3, it is passed over at 3 and considered again at 4.
      if (auto k = v.live->taskKnownPending.find(p.id);
          k != v.live->taskKnownPending.end() && k->second == p.revision) {
        continue;
      }
    }
    if (!v.deviceTaskForID.empty() && p.id != v.deviceTaskForID) continue;
    const bool onChannel = std::any_of(p.paths.begin(), p.paths.end(),
                                       [&](const pendingPath& path) { return path.instanceID == backend; });
    // A request made by code counts on any channel. The channel is also ignored when no backend is
    // chosen or the request lists no paths; otherwise one of its paths must be on the chosen
    // backend.
    if (p.byCode || backend.empty() || p.paths.empty() || onChannel) return &p;
  }
  return nullptr;
}

// Clears the task fields directly instead of through setDeviceTask, so this step neither cancels
// an invitation nor ends a join. An empty or unknown id opens the queue.
void openPendingDevice(const devicesView& v, const std::string& requestID) {
  v.deviceTask.clear();
  v.deviceTaskForID.clear();
  const bool known = !requestID.empty() && std::any_of(v.pending.begin(), v.pending.end(),
                                                       [&](const pendingDevice& p) { return p.id == requestID; });
  v.deviceList = known ? std::string(kPendingPrefix) + requestID : "pending:queue";
  v.deviceActions.renaming = false;
  v.deviceActions.deviceDetailOpen = true;
  v.deviceActions.deviceNote.clear();
  if (compactWindow(v)) hideOverlaySidebar(v);
}

// Each call undoes one level: first a rename, then the open detail in a narrow window, and only
// then the workspace itself. The early returns keep one press from undoing two levels.
void devicesBack(const devicesView& v, bool narrow) {
  if (v.devicesUI.dropKeyboardSequence) v.devicesUI.dropKeyboardSequence();
  if (v.deviceActions.renaming) {
    v.deviceActions.renaming = false;
    return;
  }
  if (narrow && v.deviceActions.deviceDetailOpen) {
    v.deviceActions.deviceDetailOpen = false;
    return;
  }
  if (v.devicesUI.switchWorkspace) v.devicesUI.switchWorkspace("history");
  if (compactWindow(v)) hideOverlaySidebar(v);
}

void deviceSyncWarning(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors) {
  if (!devicesGlobalSyncOff(v)) return;
  const desktopkit::Kit kit{dark, colors};
  const deviceBannerSurface surface = deviceWarnBannerSurface(dark, colors);
  ui::Style row = deviceRow(10, true);
  row.padding = ui::Edges::XY(12, 10);
  row.shrink = 0;
  // The key belongs to the element opened next, so it must stay directly before it.
  ui.Key("global-sync-off");
  ui.Open(ui::Kind::Box, deviceFilled(row, 11, surface.fill, surface.border));
  kit.Icon(ui, "info", 16, surface.text);
  ui::Style text{.gap = 2, .min_width = 0, .grow = 1};
  ui.Open(ui::Kind::Box, text);
  ui::TextStyle title{.size = 13, .weight = 500, .color = surface.text};
  ui.Text(v.tr("全局同步已关闭"), title);
  ui::TextStyle body;
  body.size = 12;
  body.color = surface.text;
  ui.Text(v.tr("所有同步渠道与设备路径当前不传输剪贴板内容，本机历史与配对管理不受影响。"), body);
  ui.Close();
  desktopkit::ButtonProps b;
  b.Size = desktopkit::SizeSmall;
  b.Disabled = v.live && v.live->showBusy();
  ui.Key("enable-sync");
  // The disabled state is checked again here, so a press reported while the window is busy doesn't
  // send the request.
  if (desktopkit::Button(kit, ui, v.tr("开启同步"), b).activated && !b.Disabled) v.window.enableGlobalSync();
  ui.Close();
}

// Expects a key that ensureDeviceSelection has already repaired. "channels:overview" doesn't
// collide with the "channel:" prefix, as its eighth character is "s" and not a colon.
void deviceDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, float width) {
  // A copy, because the views drawn below can change the selection while the key is still in use.
  const std::string key = v.deviceList;
  if (startsWith(key, kPendingPrefix)) {
    pendingWorkspace(v, ui, dark, colors, key);
    return;
  }
  if (key == "channels:overview") {
    syncChannelOverview(v, ui, dark, colors, false, width);
    return;
  }
  if (startsWith(key, "channel:")) {
    externalChannelDetail(v, ui, dark, colors, key.substr(8));
    return;
  }
  if (startsWith(key, "candidate:")) {
    candidateDetail(v, ui, dark, colors, key.substr(10));
    return;
  }
  if (auto d = std::ranges::find(v.devices, key, &device::id); d != v.devices.end()) {
    // A copy: the detail's actions may change the device list.
    const device shown = *d;
    if (shown.id == "local") {
      localDeviceDetail(v, ui, dark, colors, shown, width);
    } else {
      trustedDeviceDetail(v, ui, dark, colors, shown);
    }
    return;
  }
  // Reached when the key matches no prefix and no listed device, as with an empty device list.
  const desktopkit::Kit kit{dark, colors};
  ui.Key("no-devices");
  bool invite = false;
  desktopkit::ContentUnavailable(kit, ui, "devices", v.tr("还没有关联设备"),
                                 v.tr("邀请或连接另一台设备，开始同步剪贴板。"), [&] {
                                   desktopkit::ButtonProps b;
                                   b.Variant = desktopkit::ButtonPrimary;
                                   ui.Key("invite-device");
                                   invite = desktopkit::Button(kit, ui, v.tr("邀请设备"), b).activated;
                                 });
  // The press is only noted inside the callback; the sheet opens once the placeholder has been
  // drawn.
  if (invite) openPairingSheet(v, "", "");
}

devicesWorkspaceView devicesWorkspace(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                                      float windowWidth, float contentScale) {
  // Must come before the builders are made, so that the sidebar and the detail work from the same
  // repaired key.
  ensureDeviceSelection(v);
  devicesWorkspaceView w;
  w.props.Title = w.props.ToolbarLabel = v.tr("设备管理");
  w.props.Subtitle = devicesStatusLine(v);
  // A pointer to the flag itself, so the split view shares it with openPendingDevice, which sets
  // it, and devicesBack, which clears it.
  w.props.DetailOpen = &v.deviceActions.deviceDetailOpen;
  w.props.BackLabel = v.tr("设备");
  // The builders hold a copy of the view but only a pointer to the Ui, so they must run while that
  // Ui is alive.
  w.props.Sidebar = [v, u = &ui, dark, colors] {
    u->Key("devices-side");
    devicesSidebar(v, *u, dark, colors, true, true);
  };
  const float scale = contentScale > 0 ? contentScale : 1;
  // Compared after dividing by the scale: a width of 900 at scale 1.25 is 720 and counts as
  // narrow, though 900 at scale 1 does not. A scale of zero or less is read as 1.
  const bool narrow = windowWidth / scale < kNarrowWidth;
  ui::Ui* u = &ui;
  w.props.Toolbar = [v, u, dark, colors, scale] {
    ui::Ui& ui = *u;
    const desktopkit::Kit kit{dark, colors};
    const auto& a = v.deviceActions;
    // An empty device id marks a refresh of all devices. Refreshing a single device disables the
    // button too, but doesn't change its label or show it as busy.
    const bool checking = a.refreshingDevices && a.refreshingDeviceID.empty();
    const bool disabled = a.refreshingDevices || (v.live && v.live->showBusy());
    const std::string label = v.tr(checking ? "检测中…" : "刷新状态");
    // A host toolbar whose width is not known yet is counted at 144 so the
    // first frame does not crowd it.
    const float leading = v.hostLeading && v.hostLeadingW <= 0 ? 144.f : v.hostLeadingW;
    const float trailing = v.hostTrailing && v.hostTrailingW <= 0 ? 144.f : v.hostTrailingW;
    const desktopkit::ToolbarMetrics m = desktopkit::ToolbarLayoutWithHost(ui, scale, 0, leading, trailing);
    bool clicked = false;
    ui.Key("refresh-devices");
    if (m.Narrow) {
      desktopkit::ToolbarIconButtonProps icon;
      icon.Icon = "retry";
      icon.Label = icon.Tooltip = label;
      icon.Disabled = disabled;
      icon.Busy = checking;
      clicked = desktopkit::ToolbarIconButton(kit, ui, icon).activated;
    } else {
      desktopkit::ButtonProps refresh;
      refresh.Variant = desktopkit::ButtonQuiet;
      refresh.Size = desktopkit::SizeSmall;
      refresh.Icon = "retry";
      refresh.Disabled = disabled;
      clicked = desktopkit::Button(kit, ui, label, refresh).activated;
    }
    if (clicked && !disabled) v.window.refreshDevices("");
    desktopkit::ButtonProps add;
    add.Variant = desktopkit::ButtonPrimary;
    add.Size = desktopkit::SizeSmall;
    add.Icon = "add";
    ui.Key("add-device");
    if (desktopkit::Button(kit, ui, v.tr("添加设备"), add).activated) openPairingSheet(v, "", "");
  };
  const float logical = windowWidth / scale;
  w.body = [v, u, dark, colors, narrow, logical] {
    ui::Ui& ui = *u;
    // A narrow window has room for one pane, so the roster takes the body until a detail is
    // opened. Any rename is ended, because its field belongs to the detail that is no longer
    // drawn.
    if (narrow && !v.deviceActions.deviceDetailOpen) {
      v.deviceActions.renaming = false;
      ui.Key("devices-roster");
      devicesSidebar(v, ui, dark, colors, v.sidebarHidden, false);
      return;
    }
    ui::Style scroll;
    scroll.grow = 1;
    scroll.padding = ui::Edges{20, 24, 32, 24};
    scroll.align_items = ui::Align::Center;
    scroll.min_width = scroll.min_height = 0;
    scroll.background = deviceCanvasBg(dark, colors);
    // One scroll box for every selection, so that moving to another
    // device repaints only what differs between the two details; each
    // selection's offset is remembered here and put back when it returns.
    ui.Key("device-detail-scroll");
    ui.Open(ui::Kind::Scroll, scroll);
    detailScrollMemory& memory = ui.State<detailScrollMemory>("detail-scroll-memory");
    // Runs only when the selection changes. Leaving A at offset 340 for a new B stores 340 under A
    // and starts B at 0; going back to A restores 340.
    if (memory.shown != v.deviceList) {
      ui::Element& box = ui.Current();
      // The box still holds the old selection's offset here, so it must be saved before scroll_y
      // is overwritten below.
      if (memory.shown.has_value()) memory.offsets[*memory.shown] = box.scroll_y;
      // Selections come and go with the lists: the memory stays small.
      if (memory.offsets.size() > kScrollMemoryLimit)
        std::erase_if(memory.offsets, [&](const auto& e) { return e.first != v.deviceList; });
      const auto kept = memory.offsets.find(v.deviceList);
      box.scroll_y = kept == memory.offsets.end() ? 0 : kept->second;
      memory.shown = v.deviceList;
    }
    ui.Current().role = "region";
    ui.Current().label = v.tr("设备详情");
    ui::Style content;
    // The width left for the detail after fixed deductions. At a logical width of 900 with the
    // sidebar shown and neither compact flag set, it is 900 - 36 - 58 - 214 = 592. At 1200 the sum
    // is 892 and is cut to 780, and a very small window ends at 0 instead of below it.
    float budget = logical - 36;
    if (!v.ultraNarrow) budget -= 58;
    if (!v.sidebarHidden && !v.compact) budget -= 214;
    budget = std::clamp(budget, 0.0f, 780.0f);
    content.width = budget;
    content.max_width = 780;
    content.min_width = 0;
    content.gap = 16;
    ui.Key("detail-content");
    ui.Open(ui::Kind::Box, content);
    // Drawn inside the scroll box and above the detail, so it appears with every selection and
    // scrolls along with it.
    deviceSyncWarning(v, ui, dark, colors);
    deviceDetail(v, ui, dark, colors, budget);
    ui.Close();
    ui.Close();
  };
  return w;
}

}  // namespace kivo::desktopui
