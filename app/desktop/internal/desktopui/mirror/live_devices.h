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
// Thread-safety: every function here runs on the window's UI thread; the
// jobs run on the mirror's worker and touch nothing but copies and the
// client, reaching the window only through posted continuations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/devices/pairing_qr.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "internal/localapi/records_devices.h"

namespace kivo::desktopui {

struct viewState;

inline constexpr std::string_view kKindPairingCode = "配对码";
inline constexpr std::string_view kKindFullTicket = "完整票据";
inline constexpr std::string_view kRefreshFailed = "无法刷新连接状态，请重试。";
// A withdrawn invitation the service could not be told about.
inline constexpr std::string_view kWithdrawFailed = "未能撤回邀请，配对码在过期前仍然有效。";
inline constexpr runtime::Duration kRefreshTimeout = std::chrono::seconds(12);

// What the devices actions keep between frames (viewState::deviceActions).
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

// Device and channel actions.
void approveLive(viewState& v, const std::string& requestID, bool approve);
void rejectLivePendingPaths(viewState& v, const std::string& deviceID);
void removeLivePending(viewState& v, const std::string& requestID);
void renameLivePeer(viewState& v, const std::string& deviceID, int64_t revision, const std::string& name);
void setLiveBindingSync(viewState& v, const std::string& bindingID, int64_t revision, bool enabled);
void setLiveBindingPolicy(viewState& v, const std::string& bindingID, int64_t revision, std::optional<bool> enabled,
                          const std::string& text, const std::string& images, const std::string& files);
void setLiveAllBindingsSync(viewState& v, const std::vector<deviceBinding>& bindings, bool enabled);
void updateLiveChannel(viewState& v, const std::string& channelID, int64_t revision, std::optional<std::string> name,
                       std::optional<bool> enabled, std::optional<bool> autoApply);
void pairLive(viewState& v, const std::string& target, const std::string& candidateBackendID);
void ignoreLiveCandidate(viewState& v, const std::string& candidateID);

// The answers of the service applied to the window's lists.
void applyLiveBindingUpdate(viewState& v, const api::Json& binding);
void applyLiveChannelUpdate(viewState& v, const api::PeerStatus& channel);
void applyLivePeerRename(viewState& v, const api::PeerStatus& peer);
// Makes `id` the devices selection, with its companion state.
void selectLiveDevice(viewState& v, const std::string& id);

// Workspace actions.
void enableLiveGlobalSync(viewState& v);
// Empties the invitation at once and tells the service; a failed
// withdrawal is tried again after 1 s and 4 s on a task of its own, then
// the user is warned that the code stays valid until it expires.
void cancelLiveInvitation(viewState& v);
void refreshLiveDevices(viewState& v, const std::string& deviceID);

}  // namespace kivo::desktopui
