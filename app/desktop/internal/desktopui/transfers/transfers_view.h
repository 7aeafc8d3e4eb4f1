// transfersView: what the transfer centre and its cards are handed by the
// frame for one call: the frame's context, the centre's own state, what
// they read and ask of the window's mirror (transferMirror: the operations
// feed, this window's send, the history records a send's title is found in
// and the mirror's hooks), the directory a target is looked up in and the
// history window. The record borrows all of them; the frame makes one per
// call (room_contexts.h).
//
// It converts to the frame context, so a function that only translates
// takes a `const frameContext&` and is called with either.
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_operations.h"
#include "app/desktop/internal/desktopui/mirror/operations_feed.h"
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

// What the centre reads and asks of the window's mirror. Pointers and
// hooks, so a button the centre hands out keeps a copy that outlives the
// call; the frame makes it again each call.
struct transferMirror {
  // The feed the centre lists and trims (the cards, their dismissals, the
  // auto-hide moment, the speeds).
  operationsFeed* ops = nullptr;
  // This window's history send while it is submitted: its cancel (armed
  // while it is), whether it is being cancelled, its request id, its stage,
  // and the retried row it was started for. Read when used, not copied.
  const runtime::CancelFunc* sendCancel = nullptr;
  const bool* sendCancelling = nullptr;
  const std::string* sendRequest = nullptr;
  const std::string* sendStage = nullptr;
  const std::string* sendRetryItem = nullptr;
  // Cancels that send (it shows as cancelling until it ends).
  std::function<void()> cancelSend;
  // Asks the service to discard the receive `id` on the mirror's tasks; a
  // refusal puts `card` back with `frame`'s error toast.
  std::function<void(const std::string& id, std::optional<api::Operation> card, const frameContext& frame)>
      discardReceive;
  // The history records a send's title is found in beyond the window's
  // rows: the details read and the items of the window.
  const std::map<std::string, entry>* details = nullptr;
  const std::map<std::string, api::HistoryItem>* items = nullptr;
};

struct transfersView {
  const frameContext& frame;
  transferCenterState& state;
  // None (ops unset): a window without a mirror, which shows no centre.
  transferMirror mirror;
  transferDirectory directory;
  const std::vector<entry>& entries;  // the history window, for a send's title

  const std::string& tr(std::string_view text) const { return frame.tr(text); }
  // A send of this window is being submitted (its cancel is armed).
  bool sendInFlight() const { return mirror.ops && mirror.sendCancel && static_cast<bool>(*mirror.sendCancel); }
  bool sendCancelling() const { return mirror.sendCancelling && *mirror.sendCancelling; }
  // The send's request id and stage; empty when none.
  const std::string& sendRequest() const { return orNone(mirror.sendRequest); }
  const std::string& sendStage() const { return orNone(mirror.sendStage); }
  operator const frameContext&() const { return frame; }  // NOLINT(google-explicit-constructor)

 private:
  static const std::string& orNone(const std::string* s) {
    static const std::string none;
    return s ? *s : none;
  }
};

}  // namespace kivo::desktopui
