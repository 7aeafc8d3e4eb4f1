// The projection of one service snapshot (status, configuration, plug-in
// actions, plug-ins, sync backends, history tags, introduced candidates)
// into what a window mirrors of it: the raw maps the mirror keeps, and the
// display records the devices, settings and plug-in screens draw (device
// rows with their sync paths, external channels, pending devices,
// candidates, sync channels), plus the invitation's pairing backend, the
// completion of a pairing started from the window and the upkeep of the
// history selection.
//
// Everything here is a pure function of its arguments: the window's state
// that the projection depends on comes in as a `snapshotBefore`, and what it
// decides comes out as a `snapshotProjection` that the window's mirror copies
// into its own fields on the UI thread (it also counts the snapshot in its
// suggestion-sources revision). The time of day is an argument too, so the
// relative-time texts can be checked at their boundaries.
//
// Texts are display-ready in the language given (ids stay as they are);
// times are shown in the process's local time zone.
//
// Thread-safety: pure functions over values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/localapi/records_devices.h"
#include "internal/localapi/records_history.h"
#include "internal/localapi/records_plugins.h"

namespace kivo::desktopui {

using wallTime = std::chrono::system_clock::time_point;

// What the relative-time texts are made against.
struct relativeClock {
  wallTime now;
  std::string language;  // a supported language code ("zh-CN" shows the source texts)
};

// A device's kind and operating system, normalised to the values the
// screens know ("unknown" for anything else).
struct deviceInfo {
  std::string kind;  // "phone", "tablet", "computer" or "unknown"
  std::string os;    // "linux", "macos", "android", "windows", "ios" or "unknown"
  bool operator==(const deviceInfo&) const = default;
};

// Per-type direction of a sync path, never empty ("bidirectional" when the
// service left one out).
struct bindingSyncPolicy {
  std::string text, images, files;
  bool operator==(const bindingSyncPolicy&) const = default;
};

// One sync path of a device.
struct deviceBinding {
  std::string id;
  std::string instanceID;
  std::string implementationID;  // the instance id when the backend is unknown
  std::string state;             // "authorized", "pending", ...
  bool syncEnabled = false;
  bindingSyncPolicy policy;
  std::string connection;
  std::string connectionPath;
  int64_t latencyMs = 0;
  std::string lastChecked;  // relative time
  int64_t revision = 0;
  std::string lastActive;  // relative time
  std::string lastError;
  bool relayRouteReady = false;
};

// A row of the devices list.
struct device {
  std::string id;  // "local" for this device's own row
  std::string name;
  std::string userName;
  std::string reportedName;
  std::string deviceID;  // the service's id of this device; only on the "local" row
  std::string icon;      // "desktop", "phone", "tablet" or "devices"
  std::optional<desktopui::deviceInfo> deviceInfo;
  bool online = false;
  std::string lastSeen;  // relative time
  std::string fingerprint;
  int64_t revision = 0;  // sent back with edits
  std::vector<deviceBinding> bindings;
};

// A target of an external sync backend.
struct externalChannel {
  std::string id, name, backendID;
  bool enabled = false, autoApply = false, remoteRevocation = false;
  int64_t revision = 0;
  std::string lastSeen;  // relative time
  std::string lastError;
};

// A sync backend as the settings show it.
struct syncChannel {
  std::string id, implementationID, transportKind, state;
  bool pairing = false, externalChannels = false, restart = false;
  std::string policy;  // syncPolicyLabel
  bool noText = false, noImages = false, noFiles = false;  // switched off in the configuration
  int64_t autoFileMaxBytes = 0;
};

struct pendingPath {
  std::string id, instanceID, state;
  int64_t revision = 0;
};

// A device waiting for approval.
struct pendingDevice {
  std::string id, name, via;
  bool byCode = false;  // it came with a pairing code or ticket
  std::string fingerprint;
  int64_t revision = 0;
  std::string icon = "desktop";
  std::vector<pendingPath> paths;  // only its paths still pending
  // With byCode: it held an exported ticket rather than typing the code. A
  // service that does not say which meant the code.
  bool byTicket = false;
};

// A device introduced by paired peers.
struct deviceCandidate {
  std::string id, name;
  std::string introducer;  // the introducers' names joined with "、"
  std::string backendID;
  std::string icon = "desktop";
};

// Sync backend instance id -> implementation id.
using backendNames = std::map<std::string, std::string>;

// "刚刚", "%d 分钟前", "今天 15:04", "昨天 15:04" or "2006-01-02 15:04" for `t`
// seen at `now`, translated.
std::string formatRelativeAt(wallTime t, const relativeClock& clock);
// Empty for a time of 0 or less (never seen).
std::string formatSeen(int64_t unixSeconds, const relativeClock& clock);
std::string formatLastActiveMs(int64_t unixMs, const relativeClock& clock);

// The label of a channel's sync policy: "文本 · 图片 · 文件 ≤10 MB". A flag
// that is absent counts as on; all three off give an empty label.
std::string syncPolicyLabel(std::optional<bool> text, std::optional<bool> images, std::optional<bool> files,
                            int64_t autoFileMaxBytes, std::string_view language);

// The backends' own names first, then the plug-ins' for ids not yet known.
backendNames buildBackendNames(const std::vector<api::SyncBackendInfo>& backends,
                               const std::vector<api::PluginInfo>& plugins);

// The devices row of one paired peer (not of an external channel).
device projectLivePeer(const backendNames& names, const api::PeerStatus& peer, const relativeClock& clock);

// Every relative-time text a projection makes of `status` against `clock`
// (the peers' and their paths' times, in order): the same list at two
// moments means the screens read the same at both.
std::vector<std::string> statusTimeTexts(const api::DeviceStatus& status, const relativeClock& clock);

struct syncChannelsProjection {
  std::vector<syncChannel> channels;  // in the order the settings list them
  bool restartPending = false;        // a plug-in change waits for a restart
  std::string pairingBackend;         // the backend that makes invitations; empty when none can
};

// The sync channels of the settings from the configuration state (the
// service's JSON record: "config", "restart_required", ...), the plug-ins
// and the sync backends; `pairingBackend` is the window's current choice,
// kept while that backend still pairs and runs.
syncChannelsProjection projectLiveSyncChannels(const api::Json& configState,
                                               const std::vector<api::PluginInfo>& plugins,
                                               const std::vector<api::SyncBackendInfo>& backends,
                                               std::string_view pairingBackend, std::string_view language);

// One snapshot as read from the service.
struct snapshotInput {
  api::DeviceStatus status;
  api::Json config;  // the configuration state
  std::vector<api::Action> actions;
  std::vector<api::PluginInfo> plugins;
  std::vector<api::SyncBackendInfo> syncBackends;
  std::vector<std::string> tags;
  std::vector<api::Candidate> candidates;
};

// What the projection reads of the window as it stands before the snapshot.
struct snapshotBefore {
  std::string firstDeviceName;  // name of the current first devices row; empty without rows
  std::string deviceName;       // the device name draft
  std::string relayURLSynced;   // the relay URL the relay draft last followed
  std::string pairingBackend;
  std::optional<std::string> joinDeviceID;  // set while a pairing from this window runs
  std::string deviceTaskForID;
  std::string selected;                // the selected history id
  std::vector<std::string> entryIDs;   // the loaded rows, in order
  std::string retainedID;              // the retained selected entry; empty when none
  bool operator==(const snapshotBefore&) const = default;
};

// What the window takes over from one snapshot. Lists replace the window's
// wholesale; optional members change the window only when set.
struct snapshotProjection {
  // For the mirror.
  api::Json config;
  std::vector<api::Action> actions;
  std::vector<api::PluginInfo> externalPlugins;
  std::vector<api::SyncBackendInfo> syncBackends;
  std::map<std::string, api::PeerStatus> peers;  // paired peers and external channels
  std::map<std::string, api::PendingPeer> pending;
  std::string pairingBackend;

  // For the view.
  std::vector<syncChannel> syncChannels;
  bool restartPending = false;
  std::optional<std::string> theme;  // the configured desktop colour mode
  // Set when the configured relay URL moved: the relay draft and its synced
  // value become it and the draft's error is cleared.
  std::optional<std::string> relayURL;
  std::vector<std::string> tags;  // the service's tag list, for the sidebar's tags
  std::vector<device> devices;    // "local" first, then the paired peers in order
  std::string deviceName;         // the device name draft afterwards
  std::vector<externalChannel> channels;
  std::vector<pendingDevice> pendingDevices;
  std::vector<deviceCandidate> candidates;

  // The pairing started from this window finished: the device task and its
  // device id are cleared, the devices list selects this id and the pairing
  // is forgotten.
  std::optional<std::string> pairedDeviceID;

  // Set: the history selection becomes this id (empty: nothing).
  std::optional<std::string> selectEntry;
  // The selection left the loaded rows: the detail key is cleared and the
  // quick look, the detail and the inspector close.
  bool dropDetail = false;
};

snapshotProjection projectSnapshot(snapshotInput in, const snapshotBefore& before, const relativeClock& clock);

}  // namespace kivo::desktopui
