// transfersView: what the transfer centre and its cards are handed by the
// frame for one call: the frame's context, the centre's own state, the
// window's mirror (its transfer list, the send this window is submitting,
// the transfer speeds), the directory a target is looked up in and the
// history window a send's title is found in. The record borrows all of
// them; the frame makes one per call (room_contexts.h).
//
// It converts to the frame context, so a function that only translates
// takes a `const frameContext&` and is called with either.
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_operations.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

namespace kivo::desktopui {

// The history send, as the centre's and the delivery section's retry call
// it: the item, the device to send to, the retried row ("<operation
// id>:<backend id>:<target id>") and the operation it repeats. Installed by
// the frame over the history workspace's send; while unset a retry does
// nothing.
using startHistorySendHook = std::function<void(const std::string& historyID, const std::string& device,
                                                const std::string& retryItem, const api::Operation& retried)>;

// The window's state of the centre and of the retry it offers.
struct transferCenterState {
  bool popoverOpen = false;
  std::string filter;  // "all", "active" or "done"; empty reads as "all"
  startHistorySendHook startHistorySend;
  // The plug-in behind a sync backend, as the plug-in workspace knows it:
  // its icon (a cairo surface; none when it has none) and display name
  // (may be empty). Unset, channels show without either.
  std::function<std::shared_ptr<void>(const std::string& backendID)> syncPluginImage;
  std::function<std::string(const std::string& backendID)> syncPluginName;
};

struct transfersView {
  const frameContext& frame;
  transferCenterState& state;
  // The mirror whose operations feed the centre lists and trims (the
  // cards, their dismissals, the auto-hide moment, the speeds), and this
  // window's send; none: a window without a mirror, which shows no centre.
  liveState* live = nullptr;
  transferDirectory directory;
  const std::vector<entry>& entries;  // the history window, for a send's title

  const std::string& tr(std::string_view text) const { return frame.tr(text); }
  // A send of this window is being submitted (its cancel is armed).
  bool sendInFlight() const { return live && static_cast<bool>(live->sendCancel); }
  operator const frameContext&() const { return frame; }  // NOLINT(google-explicit-constructor)
};

}  // namespace kivo::desktopui
