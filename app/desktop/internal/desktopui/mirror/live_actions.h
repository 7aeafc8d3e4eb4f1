// Plug-in actions on history items, run through the service.
//
// runHistoryAction shows a running toast ("action-run") with a cancel
// button, runs the action on the window's worker with a 330 s deadline,
// carries out its effect on the desktop (open a link, notify, export a
// part to a file, open something through the host) and reports the outcome
// in the same toast or in the action result dialog. It shares the busy
// state of the mutations: nothing starts while a mutation or action runs.
//
// What plug-ins hand back is outside input: links are opened only when
// they are HTTP or HTTPS with a host, and a suggested export name is cut
// to a bare file name before the save dialog sees it.
//
// The frame's services (save dialog, file writer, link opener, QR
// encoder, ...) come in through actionServices; one left unset refuses
// ("unavailable") rather than pretending to succeed. What a run reports
// into as it starts (the frame's toasts and language, the notice line, the
// selection it is about) comes in as an actionWindow; its outcome lands in
// the same record of the window as it is when the run ends (its reenter).
//
// Thread-safety: runHistoryAction and cancelRunningAction run on the UI
// thread. The export services are called on the worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "internal/base/error.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::ui {
class Bitmap;
}

namespace kivo::desktopui {

struct liveState;

inline constexpr std::string_view kActionToast = "action-run";
inline constexpr runtime::Duration kActionTimeout = std::chrono::seconds(330);
// What a presented result shows at most.
inline constexpr size_t kPresentLimit = 65536;

// An RGBA bitmap (the QR code of a presented link).
struct actionBitmap {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// The action result dialog of the main window.
struct actionResultState {
  bool open = false;
  std::string title, pluginLabel, historyID, text, url;
  std::shared_ptr<const actionBitmap> qr;
  bool copied = false, applyFailed = false, truncated = false;
  // The dialog's picture of `qr`, made on its first frame.
  std::shared_ptr<ui::Bitmap> qrImage;
};

struct actionServices {
  // Worker: the destination the user picked for an export ("" when they
  // cancelled).
  std::function<Result<std::string>(const std::string& title, const std::string& suggestedName,
                                    const std::string& mime)>
      pickExportDestination;
  // Worker: writes the part into the destination.
  std::function<Status(const runtime::Context&, const std::string& historyID, int part, const std::string& dest)>
      writeExportedHistoryPart;
  // UI thread. The window's link opener; unset, links go to xdg-open
  // (openExternalURL, action_result.h).
  std::function<Status(const std::string& url)> openExternalURL;
  std::function<Status(const std::string& target, const std::string& value)> executeOpenEffect;
  std::function<void(const std::string& path)> revealExportedFile;
  std::function<std::string()> revealInFolderLabel;
  std::function<std::string(const std::string& pluginID)> actionPluginLabel;
  // Worker: the QR code of a link; none when it cannot be made. Unset:
  // encodeActionQRImage.
  std::function<std::shared_ptr<const actionBitmap>(const std::string& url)> encodeActionQRImage;
};

// What an action run reports into of its window: the frame's context (its
// language and toasts), the window's notice line, the history selection
// the run is about, the frame's services, the result dialog and the
// window's focusing of a history item. Borrowed for the call.
struct actionWindow {
  const frameContext& frame;
  std::string& notice;
  const std::string& selected;
  const actionServices& host;
  actionResultState& result;
  // Selects the item, opens its detail and scrolls it into view, through
  // `mirror` when it is not loaded (the frame's focusHistoryItem).
  std::function<void(liveState& mirror, const std::string& id)> focusItem;
  // Calls `k` on the UI thread with the same record of the window as it is
  // then: the run's outcome lands there. The window outlives its mirror's
  // queue.
  std::function<void(const std::function<void(const actionWindow&)>& k)> reenter;
};

// Runs the action `key` on the history item `historyID`; returns at once.
void runHistoryAction(liveState& s, const actionWindow& w, const std::string& historyID, const std::string& key);
// The running toast's cancel button: ends the action in progress, if any.
void cancelRunningAction(liveState& s);

// The last element of a name a plug-in suggests, as a bare file name:
// directories, "." and ".." and control characters never reach the save
// dialog ("export" when nothing is left).
std::string bareFileName(std::string_view name);
// `text` with every invalid UTF-8 sequence removed.
std::string validUTF8(std::string_view text);

}  // namespace kivo::desktopui
