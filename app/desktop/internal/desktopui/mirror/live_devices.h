// The device, path, channel and pairing actions of a window, and the
// devices workspace's own service actions (global sync, the invitation's
// withdrawal, the connection refresh).
//
// The devices screens never change a record by themselves: every change
// is one request to the service run as a mutation (mutateWithinOnSuccess:
// one at a time, 15 s, the busy look after 120 ms), and the service's
// answer is applied on the UI thread by a continuation. Switches and
// channel edits show at once; when the request fails or cannot be queued
// the old value goes back, but only while the record still carries the
// revision the request was made with, so a reload that brought a newer
// state meanwhile keeps it. Ids are escaped by the local API client.
//
// The refresh runs on a task of its own (12 s) and the withdrawal as a
// plain job, so neither holds the window's one mutation.
//
// The actions take the mirror and a deviceActionsWindow: the devices
// room's state they write, the interface language and the window's
// context (its toasts), and the window's one mutation (which reports into
// the window) and configuration save, bound by the frame (room_contexts.h,
// deviceActionsOf).
//
// Thread-safety: every function here runs on the window's UI thread; the
// jobs run on the mirror's worker and touch nothing but copies and the
// client, reaching the window only through posted continuations. The
// record borrows the window's fields, which outlive the mirror's
// continuations; jobs only carry it to them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/devices/pairing_qr.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "internal/base/error.h"
#include "internal/localapi/json_codec.h"
#include "internal/localapi/records_devices.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct liveState;

inline constexpr std::string_view kKindPairingCode = "配对码";
inline constexpr std::string_view kKindFullTicket = "完整票据";
inline constexpr std::string_view kRefreshFailed = "无法刷新连接状态，请重试。";
// A withdrawn invitation the service could not be told about.
inline constexpr std::string_view kWithdrawFailed = "未能撤回邀请，配对码在过期前仍然有效。";
inline constexpr runtime::Duration kRefreshTimeout = std::chrono::seconds(12);

// What the devices actions keep between frames (the window's deviceActions).
struct deviceActionsState {
  pairingQRCache pairingQR;         // the add-device sheet's QR bitmap
  bool refreshingDevices = false;   // a connection refresh runs
  std::string refreshingDeviceID;   // the device it is about; empty: all
  std::string fieldError;           // the add-device sheet's input error
  bool renaming = false;
  bool deviceDetailOpen = false;
  std::string deviceNote;
  // The frame's layout, until the main window frame owns it: whether the
  // window is compact, and hiding its overlay sidebar.
  std::function<bool()> compact;
  std::function<void()> hideSidebar;
};

// "配对码" for a six-digit code (with or without its hyphen), "完整票据"
// for a "kivo-pair:" ticket, else empty; blanks around it do not count.
std::string_view connectKind(std::string_view input);

// What the device actions write of the window and reach it through: the
// devices room's rows, channels, pending requests and sync channels as the
// snapshot left them (the answers are applied to them), its selection and
// add-device task, the open invitation's code, the page on show, the
// actions' own state, the interface language now, the window's context
// when a result lands (its language and toasts), and the window's
// mutation (one at a time, reported in the window's notice and toasts;
// `followUp` runs once it succeeded) and configuration save.
struct deviceActionsWindow {
  std::vector<device>& devices;
  std::vector<externalChannel>& channels;
  std::vector<pendingDevice>& pending;
  const std::vector<syncChannel>& syncChannels;
  std::string& deviceList;
  std::string& deviceTask;
  std::string& deviceTaskForID;
  std::string& inviteCode;
  const std::string& page;
  deviceActionsState& actions;
  std::function<std::string()> language;
  std::function<frameContext()> frame;
  std::function<void(std::function<Status(const runtime::Context&)> op, std::function<void()> followUp)> mutate;
  std::function<void(api::Json config)> saveConfig;
};

// Device and channel actions.
void approveLive(liveState& s, const deviceActionsWindow& w, const std::string& requestID, bool approve);
void rejectLivePendingPaths(liveState& s, const deviceActionsWindow& w, const std::string& deviceID);
void removeLivePending(liveState& s, const deviceActionsWindow& w, const std::string& requestID);
void renameLivePeer(liveState& s, const deviceActionsWindow& w, const std::string& deviceID, int64_t revision,
                    const std::string& name);
void setLiveBindingSync(liveState& s, const deviceActionsWindow& w, const std::string& bindingID, int64_t revision,
                        bool enabled);
void setLiveBindingPolicy(liveState& s, const deviceActionsWindow& w, const std::string& bindingID, int64_t revision,
                          std::optional<bool> enabled, const std::string& text, const std::string& images,
                          const std::string& files);
void setLiveAllBindingsSync(liveState& s, const deviceActionsWindow& w, const std::vector<deviceBinding>& bindings,
                            bool enabled);
void updateLiveChannel(liveState& s, const deviceActionsWindow& w, const std::string& channelID, int64_t revision,
                       std::optional<std::string> name, std::optional<bool> enabled, std::optional<bool> autoApply);
void pairLive(liveState& s, const deviceActionsWindow& w, const std::string& target,
              const std::string& candidateBackendID);
void ignoreLiveCandidate(liveState& s, const deviceActionsWindow& w, const std::string& candidateID);

// The answers of the service applied to the room's lists.
void applyLiveBindingUpdate(const deviceActionsWindow& w, const api::Json& binding);
void applyLiveChannelUpdate(const deviceActionsWindow& w, const api::PeerStatus& channel);
void applyLivePeerRename(const deviceActionsWindow& w, const api::PeerStatus& peer);
// Makes `id` the devices selection, with its companion state.
void selectLiveDevice(const deviceActionsWindow& w, const std::string& id);

// Workspace actions.
void enableLiveGlobalSync(liveState& s, const deviceActionsWindow& w);
// Empties the invitation at once and tells the service; a failed
// withdrawal is tried again after 1 s and 4 s on a task of its own, then
// the user is warned that the code stays valid until it expires.
void cancelLiveInvitation(liveState& s, const deviceActionsWindow& w);
void refreshLiveDevices(liveState& s, const deviceActionsWindow& w, const std::string& deviceID);

}  // namespace kivo::desktopui
