// The invitation's upkeep: while the devices page shows an open invitation,
// the window keeps a pairing code (or ticket) for it without the user
// asking. These are the decisions of that upkeep, apart from the requests
// they lead to (the pairing code and ticket mutations ask the service),
// and invitationFeed, the loader that holds what those requests brought.
//
// Thread-safety: the decisions are pure functions over values (any
// thread); an invitationFeed is its window's UI thread's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/desktopui/roomkit/feed_schedule.h"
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

// invitationFeed: the open invitation as the service last handed it out
// (its pairing code and its ticket), whether the first of each was asked
// for, and when an expired code is renewed after a failed renewal. The
// devices screens read it; what they change goes through the requests
// below. The requests to the service themselves are the mutations'
// (newLiveCode, newLiveTicket); they tell the feed when they start and
// what came back. liveState holds one.
class invitationFeed {
 public:
  invitationFeed() = default;
  invitationFeed(const invitationFeed&) = delete;
  invitationFeed& operator=(const invitationFeed&) = delete;

  // --- what the views read ---
  const api::Code& code() const { return code_; }
  const std::string& ticket() const { return ticket_; }
  bool codeAttempted() const { return codeAttempted_; }
  bool ticketAttempted() const { return ticketAttempted_; }
  // The renewal's wait after a failed one; At() is zero when none runs.
  const feedSchedule& renewal() const { return renewal_; }

  // --- what views and callers ask ---
  // A new invitation, or one on another channel: its first code and
  // ticket are asked for again and a failed renewal's wait ends.
  void restart();
  // The invitation was withdrawn: its code and ticket are gone.
  void withdraw();

  // --- the requests (the mutations') ---
  void codeAsked() { codeAttempted_ = true; }
  void ticketAsked() { ticketAttempted_ = true; }
  // The service's new code, at `now`: it replaces the ticket, which is
  // asked for again; a code that arrives already expired counts as a
  // failed renewal.
  void codeArrived(const api::Code& code, runtime::TimePoint now);
  // A code request was refused at `now`: the renewal waits.
  void codeFailed(runtime::TimePoint now) { renewal_.Failed(now); }
  void ticketArrived(std::string ticket) { ticket_ = std::move(ticket); }
  // Copies what the upkeep decides on into `in` (the code and ticket, the
  // attempts, the renewal's moment).
  void describe(inviteUpkeepInput& in) const;

  // Tests and benchmarks that draw a given code write it here.
  api::Code& codeForTesting() { return code_; }

 private:
  api::Code code_;
  std::string ticket_;
  bool codeAttempted_ = false, ticketAttempted_ = false;
  // A failed renewal of an expired code waits until the schedule falls
  // due before the next one; a new code, a new invitation or another
  // channel ends the wait.
  feedSchedule renewal_ = codeRenewalSchedule();
};

}  // namespace kivo::desktopui
