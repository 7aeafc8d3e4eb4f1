// The devices workspace's frame: what it hands to the window's split view
// (title, status line), the selection of what its detail shows and the
// rules that repair it, the task state of the add-device sheet, and the
// back step. The sidebar and the detail views are drawn by their own files;
// this one decides which of them the selection asks for.
//
// The selection key (devicesView::deviceList) is "pending:queue",
// "pending:<request id>", "channels:overview", "channel:<id>",
// "candidate:<id>", "local" or a paired device's id.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct devicesView;

// What the workspace keeps between frames beside the device actions'
// state (the window's devicesUI).
struct devicesWorkspaceState {
  std::string connectInput;  // the add-device sheet's typed code or ticket
  std::string renameValue;
  std::map<std::string, bool> expandedBindings;
  // The main window frame's workspace switch; unset, the back step stays
  // in the workspace.
  std::function<void(const std::string& page)> switchWorkspace;
  // The frame drops the first stroke of a two-stroke shortcut here.
  std::function<void()> dropKeyboardSequence;
};

// Repairs the selection in place: a vanished request falls back to the
// pending queue (checked only once the mirror has loaded), everything else
// that vanished to the own device.
void ensureDeviceSelection(const devicesView& v);
struct typeLock {
  std::string reason;
  bool locked = false;
};
// Whether a content type ("text", "images", "files") of a path is locked,
// by the global switches once the mirror has loaded, else by the channel.
typeLock bindingTypeLockedReason(const devicesView& v, const syncChannel* channel, std::string_view type);
// Global sync is off in the loaded configuration.
bool devicesGlobalSyncOff(const devicesView& v);
// "全局同步已关闭", "仅本地模式" or "%d 台在线 · 共 %d 台".
std::string devicesStatusLine(const devicesView& v);

void setDeviceTask(const devicesView& v, const std::string& task);
void openPairingSheet(const devicesView& v, const std::string& deviceID, const std::string& channelID);
// The pending request that belongs to the open "invite" or "wait" task.
const pendingDevice* matchingInlinePending(const devicesView& v);
void openPendingDevice(const devicesView& v, const std::string& requestID);
void devicesBack(const devicesView& v, bool narrow);

// The detail view the selection asks for, `width` wide at most.
void deviceDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, float width);

// The banner shown while global sync is off, with its switch back on.
void deviceSyncWarning(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors);

// The workspace as the split view takes it, and the body to draw in it.
struct devicesWorkspaceView {
  desktopkit::SplitViewProps props;
  desktopkit::Builder body;
};
// Called by the main window frame every frame while the page is "devices".
// `windowWidth` is the logical width before the content scale.
devicesWorkspaceView devicesWorkspace(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                                      float windowWidth, float contentScale);

}  // namespace kivo::desktopui
