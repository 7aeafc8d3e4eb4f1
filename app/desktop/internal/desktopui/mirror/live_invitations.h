// The invitation's upkeep: while the devices page shows an open invitation,
// the window keeps a pairing code (or ticket) for it without the user
// asking. These are the decisions of that upkeep, apart from the requests
// they lead to (the pairing code and ticket mutations ask the service).
//
// Thread-safety: pure functions over values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/feed_schedule.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "internal/localapi/records_devices.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

// What the open device task is waiting with.
struct deviceTaskView {
  std::string deviceTask;                   // "invite", "wait", ...
  std::string deviceTaskForID;              // the device the task is about; empty: any
  std::optional<std::string> joinDeviceID;  // set while a pairing from this window runs
  std::string pairingBackend;
  // Pending devices the task already knows, at the revision it knew them.
  const std::map<std::string, int64_t>* taskKnownPending = nullptr;
};

// The pending device the open device task waits for: the joined device while
// a pairing runs; otherwise the first pending device the task does not know
// at its current revision, of the task's device when it names one, that
// came with a pairing code, has no paths, or has a path on the pairing
// backend (or no backend is chosen). None outside "invite" and "wait".
const pendingDevice* matchingInlinePending(const std::vector<pendingDevice>& pending, const deviceTaskView& task);

enum class inviteRequest { none, code, ticket };

struct inviteUpkeepInput {
  std::string page;
  std::string deviceTask;
  std::string inviteMode;        // "code" or "ticket"
  bool matchingPending = false;  // a pending device answers the invitation already
  std::string pairingBackend;
  bool busy = false;
  api::Code code;
  bool codeAttempted = false;
  std::string ticket;
  bool ticketAttempted = false;
  int64_t nowMs = 0;
  int64_t retryAtMs = 0;  // a failed renewal waits until then (Unix ms)
};

// When an expired code is renewed again after a failed renewal: 2 s, then
// doubling, at most 60 s.
inline feedSchedule codeRenewalSchedule() { return feedSchedule(std::chrono::seconds(2), std::chrono::seconds(60)); }

// What a frame asks for the open invitation: a code when there is none yet
// (once: a failed request is not repeated) or when it has expired, but not
// before a failed renewal's wait is over; a ticket once; nothing while a
// mutation runs or off the devices page.
inviteRequest inviteRequestDue(const inviteUpkeepInput& in);

}  // namespace kivo::desktopui
