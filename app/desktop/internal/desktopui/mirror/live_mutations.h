// Changes a window makes to the service's data, and how it reports them.
//
// Every screen changes service data the same way (mutateWithinOnSuccess):
// at most one change at a time per window, a busy state whose indicator
// shows only 120 ms after the start, the request run on the window's
// worker with a deadline, and a continuation on the UI thread that reports
// the outcome (liveErrorMessage, a toast with the id "live-message", the
// view's notice), makes the mirror revalidate at the next frame and runs a
// follow-up on success. The changes defined here: copying a history item
// back to the clipboard, editing its tags, deleting items, saving the
// configuration, and asking a pairing code or ticket for an invitation.
//
// A configuration save never sends a re-encoded document: the file the
// service reads (the state's path) is read as text, checked against the
// revision the window saw, and only the keys that changed are rewritten in
// it, so the user's comments, order and layout of config.toml survive (and
// so does the relay access key, which the service never sends back).
//
// What each change reads and writes of its window comes in as a narrow
// record the frame builds (room_contexts.h): the report of a mutation
// (mutationWindow), the history selection and dock of a copy
// (historyCopyWindow), the settings that follow the configuration
// (configView) and the open invitation (invitationWindow).
//
// Thread-safety: every function here runs on the window's UI thread; the
// operations they queue run on the worker and touch the mirror only
// through posted continuations. The records borrow the window's fields,
// which outlive the mirror's continuations; jobs only carry them to them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "internal/base/error.h"
#include "internal/localapi/json_codec.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct liveState;
struct LiveCore;
struct entry;
struct pendingDevice;
struct relaySettingsState;

// A mutation's work on the worker, under its deadline.
using liveOperation = std::function<Status(const runtime::Context&)>;

inline constexpr std::string_view kLiveMessageToast = "live-message";
inline constexpr std::string_view kBusyNotice = "正在处理…";
inline constexpr std::string_view kActionFailedNotice = "操作失败";
inline constexpr std::string_view kHistoryChanged = "历史已变化。请刷新后重试。";
// A request could not be given an id: nothing was sent.
inline constexpr std::string_view kCannotStart = "无法开始操作。请重试。";
// The service kept the copy but could not put it on the clipboard.
inline constexpr std::string_view kNotCopied = "未能复制到剪贴板。";
inline constexpr runtime::Duration kMutationTimeout = std::chrono::seconds(15);
inline constexpr runtime::Duration kDockCopiedFor = std::chrono::milliseconds(1500);

// The reason a copy was kept by the service but not applied to the
// clipboard (the service answered local_applied false).
inline constexpr std::string_view kReasonNotCopied = "clipboard_not_applied";

// The user's message for a failed mutation, from its reason code.
std::string liveErrorMessage(const Error& e);

// Fills `out` from the system's cryptographic source; a failure is an error.
using randomSource = std::function<Status(std::span<uint8_t> out)>;
Status systemRandom(std::span<uint8_t> out);
// 32 lower-case hexadecimal digits of 16 random bytes, high nibble first.
// A failing source gives its error, never a weak id.
Result<std::string> newRequestID(const randomSource& source = systemRandom);
// "desktop-" and a new request id, from the mirror's source.
Result<std::string> desktopRequestID(const liveState& s);

// The window's busy state of one mutation: set with the moment it began
// and the notice to show once its indicator is due (none: no notice), and
// ended. Starting one that `changes` the service's data also makes a
// snapshot read before it stale.
void startBusy(liveState& s, std::string_view text = {}, bool changes = true);
void stopBusy(liveState& s);

// What a mutation reports into of its window: the frame's language and
// toasts as they are when asked (a report in a later frame speaks that
// frame's language), the window's notice line and the history selection
// (a notice about an item no longer selected is dropped).
struct mutationWindow {
  std::function<frameContext()> frame;
  std::string& notice;
  const std::string& selected;
};

// Runs one mutation (see the file comment). Does nothing while one runs.
void mutateWithinOnSuccess(liveState& s, const mutationWindow& w, liveOperation op, std::string successText,
                           runtime::Duration timeout, std::function<void()> followUp = nullptr);

// What a copy reads and marks of the history room: its entries (the
// selection is looked for among them) and the dock's copy mark.
struct historyCopyWindow {
  mutationWindow window;
  const std::vector<entry>& entries;
  std::string& dockCopiedID;
  runtime::TimePoint& dockCopiedUntil;
};

// Copies the selected entry back to the clipboard ("已复制" and the dock's
// copy mark on success).
void useEntry(liveState& s, const historyCopyWindow& w);
// The copy of one history item: through the fallback when the service
// cannot write the clipboard, else through the service, where an answer
// that the clipboard was not written is an error (reason kReasonNotCopied).
liveOperation copyHistory(liveState& s, const std::string& id, const std::string& requestID);
void markDockCopied(liveState& s, const historyCopyWindow& w, const std::string& id);
// Saves an entry's tags; the favourite mark is kept as it is.
void setEntryTags(liveState& s, const mutationWindow& w, const std::string& id, std::vector<std::string> tags);
// Deletes the entries, in order, stopping at the first failure.
void deleteLiveEntries(liveState& s, const mutationWindow& w, const std::vector<std::string>& ids);

// The window's settings that follow the mirrored configuration: the theme
// and the relay group's address draft.
struct configView {
  std::string& theme;
  relaySettingsState& relay;
};

// Puts `config` (the configuration record, as the service's state carries
// it) into the mirror at once and saves it; a failed or refused save puts
// the previous one back unless a newer configuration arrived meanwhile.
// `clearRelayAccessKey` empties the relay access key in the file.
void saveLiveConfigTOMLThen(liveState& s, const mutationWindow& w, const configView& c, bool clearRelayAccessKey,
                            std::function<void()> followUp, api::Json config);
// The same save, writing `accessKey` as sync.relay.access_key: the records
// never carry the key, so it travels beside them, only into the file.
void saveLiveConfigWithRelayKey(liveState& s, const mutationWindow& w, const configView& c, std::string accessKey,
                                std::function<void()> followUp, api::Json config);
// The text a save sends: `fileText` (the file whose configuration is
// `from`) with the keys that differ between `from` and `to` rewritten in
// place, checked by reading it back. Refused when the file does not read,
// or when the edit cannot be made without rewriting more than those keys.
Result<std::string> editedConfigText(const std::string& fileText, const api::Json& from, const api::Json& to,
                                     bool clearRelayAccessKey);
// The view's settings that follow the mirrored configuration: the theme,
// and the relay draft when the configured relay URL moved.
void syncConfigView(const liveState& s, const configView& c);
// Takes a configuration state the service sent.
void applyConfigState(liveState& s, const configView& c, const api::Json& state);
// The revision of a configuration state, as text ("" when none).
std::string configRevision(const api::Json& state);

// What the invitation's requests read and write of the window: the code
// it shows, and the page, device task, invitation mode and pending
// requests that say whether one is due.
struct invitationWindow {
  mutationWindow window;
  std::string& inviteCode;
  const std::string& page;
  const std::string& deviceTask;
  const std::string& deviceTaskForID;
  const std::string& inviteMode;
  const std::vector<pendingDevice>& pending;
};

// Asks a pairing code (or a ticket) for the open invitation.
void newLiveCode(liveState& s, const invitationWindow& w);
void newLiveTicket(liveState& s, const invitationWindow& w);
// The invitation's upkeep of poll: a first code or ticket, and a new code
// once the current one has expired.
void inviteUpkeep(liveState& s, const invitationWindow& w);

// Posts a continuation, waiting while the queue is full; false when `ctx`
// ended first. Then asks for a redraw.
bool postWithin(LiveCore& c, const runtime::Context& ctx, Continuation cont);

}  // namespace kivo::desktopui
