// devicesView: what the devices workspace's views, its add-device sheet and
// its back step are handed by the frame for one call, instead of the whole
// window: the frame's context, the workspace's own state and the device
// actions' state, the selection and the add-device task (which the mirror
// reads and sets as well), the last snapshot's lists, the window's mirror
// and the window's hooks it calls (devicesWindow).
//
// The record borrows the window's fields and owns the rest (the frame
// context, copies of hooks), so a builder the workspace hands the split
// view for later in the frame keeps a copy of it and never points into a
// record gone with the call.
//
// The mirror stays a pointer: the add-device sheet and the task switch
// reset its invitation state (the channel, the code's retry, the known
// requests) and read its codes and tickets, spread over the mirror.
//
// It converts to the frame context, so a function that only translates
// takes a `const frameContext&` and is called with either.
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/devices/devices.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_devices.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/sidebar_announcement.h"
#include "app/desktop/internal/ui/bitmap.h"

namespace kivo::desktopui {

// What the workspace asks of the window beside its own state: the
// mirror's device actions (live_devices.h), which report into the window,
// and the neighbouring screens. The frame sets every hook.
struct devicesWindow {
  // The device actions, as live_devices.h describes each.
  std::function<void(const std::string& requestID, bool approve)> approve;
  std::function<void(const std::string& deviceID)> rejectPendingPaths;
  std::function<void(const std::string& deviceID, int64_t revision, const std::string& name)> renamePeer;
  std::function<void(const std::string& bindingID, int64_t revision, bool enabled)> setBindingSync;
  std::function<void(const std::string& bindingID, int64_t revision, std::optional<bool> enabled,
                     const std::string& text, const std::string& images, const std::string& files)>
      setBindingPolicy;
  std::function<void(const std::vector<deviceBinding>& bindings, bool enabled)> setAllBindingsSync;
  std::function<void(const std::string& channelID, int64_t revision, std::optional<std::string> name,
                     std::optional<bool> enabled, std::optional<bool> autoApply)>
      updateChannel;
  std::function<void(const std::string& target, const std::string& candidateBackendID)> pair;
  std::function<void(const std::string& candidateID)> ignoreCandidate;
  std::function<void()> enableGlobalSync;
  std::function<void()> cancelInvitation;
  std::function<void(const std::string& deviceID)> refreshDevices;
  // A new invitation code for the open task (live_mutations.h).
  std::function<void()> newCode;
  // Puts `config` into the mirror at once and queues its save.
  std::function<void(api::Json config)> saveConfig;

  // Puts `text` on the window's clipboard (its copy hook, else the system
  // clipboard); false when the hook refused it.
  std::function<bool(const std::string& text)> copy;
  // A secret, with the password managers' mark, never through the hook.
  std::function<void(const std::string& text)> copySecret;
  // Opens the frame's confirmation dialog; `id` says what is confirmed.
  std::function<void(std::string title, std::string desc, std::string label, std::string id)> confirm;
  // The plug-in workspace at plug-in `id` (empty: its list).
  std::function<void(const std::string& id)> openPluginSettings;
  // The settings workspace at `section`.
  std::function<void(const std::string& section)> openSettings;
  // The plug-in's picture of a sync backend; none when it has none.
  std::function<std::shared_ptr<ui::Bitmap>(const std::string& backendID)> pluginImage;
  // A relative-time text of the mirror in the current language.
  std::function<std::string(const std::string& text)> relativeTime;
  // The window's announcement card and what its buttons do.
  announcementState* announcement = nullptr;
  std::function<announcementActions()> announcementHooks;
  // Whether plug-in changes wait for a restart.
  bool restartPending = false;
};

struct devicesView {
  frameContext frame;
  devicesWorkspaceState& devicesUI;
  deviceActionsState& deviceActions;  // the mirror's device actions set it as well
  // The selection key (devices.h) and the add-device task: its kind, its
  // code or ticket mode, the device it is about and the code it shows.
  std::string& deviceList;
  std::string& deviceTask;
  std::string& inviteMode;
  std::string& deviceTaskForID;
  const std::string& inviteCode;
  // The last snapshot's lists ("local" first among the devices).
  const std::vector<device>& devices;
  const std::vector<externalChannel>& channels;
  const std::vector<pendingDevice>& pending;
  const std::vector<deviceCandidate>& candidates;
  const std::vector<syncChannel>& syncChannels;
  // The window's layout: its breakpoints, the overlay sidebar's flag and
  // the widths of the host's toolbar controls (a host control without a
  // known width yet counts as 144).
  const bool& compact;
  const bool& ultraNarrow;
  bool& sidebarHidden;
  bool hostLeading = false, hostTrailing = false;
  const float& hostLeadingW;
  const float& hostTrailingW;
  liveState* live = nullptr;  // none: a window without a mirror
  devicesWindow window;

  const std::string& tr(std::string_view text) const { return frame.tr(text); }
  const frameContext& context() const { return frame; }
  operator const frameContext&() const { return frame; }  // NOLINT(google-explicit-constructor)
};

}  // namespace kivo::desktopui
