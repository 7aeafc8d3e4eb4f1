/*
 * Exercises the upkeep decisions on hand-built inputs, then through an invitationFeed whose state
 * is copied into such an input. Moments are passed in as values, so waits and expiries are checked
 * without sleeping. The feed test is one sequence: each step starts from the state the previous
 * one left, so its order matters.
 */
#include "app/desktop/internal/desktopui/mirror/live_invitations.h"

#include <gtest/gtest.h>

namespace kivo::desktopui {
namespace {

TEST(InviteUpkeep, AFailedRenewalWaitsTwoSecondsDoublingToAMinute) {
  inviteUpkeepInput in;
  in.page = "devices";
  in.deviceTask = "invite";
  in.inviteMode = "code";
  in.pairingBackend = "builtin.nettrell";
  in.code = {"123-456", 1000};
  in.codeAttempted = true;
  in.nowMs = 5000;
  // The code expired at 1000 and the wait ends at 7000. At 5000 the wait still holds the request,
  // and at 7000 it is due, since only an earlier moment is held back.
  in.retryAtMs = 7000;
  EXPECT_EQ(inviteRequestDue(in), inviteRequest::none) << "expired, but the wait is not over";
  in.nowMs = 7000;
  EXPECT_EQ(inviteRequestDue(in), inviteRequest::code);
  // Ticket mode is decided before retryAtMs is looked at, so going back to 5000, inside the wait,
  // still yields a ticket.
  in.inviteMode = "ticket";
  in.nowMs = 5000;
  EXPECT_EQ(inviteRequestDue(in), inviteRequest::ticket) << "the wait is the code's";

  feedSchedule renewal = codeRenewalSchedule();
  std::vector<int64_t> waits;
  for (int i = 0; i < 8; ++i) {
    // Each failure is reported at the same instant, so the waits grow with the number of failures
    // alone. The sixth would be 64 s and is capped at 60.
    renewal.Failed(runtime::FromUnixMs(in.nowMs));
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(renewal.Wait()).count());
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(InviteUpkeep, AsksACodeOnceAndAgainOnlyWhenItExpired) {
  // A code is due for this input as it stands, so a row that expects none owes it to its own edit.
  auto base = [] {
    inviteUpkeepInput in;
    in.page = "devices";
    in.deviceTask = "invite";
    in.inviteMode = "code";
    in.pairingBackend = "builtin.nettrell";
    in.nowMs = 1000;
    return in;
  };
  struct Case {
    const char* name;
    // A plain function pointer, so the edits must be lambdas without captures.
    void (*edit)(inviteUpkeepInput&);
    inviteRequest want;
  };
  const Case cases[] = {
      {"no code yet", [](inviteUpkeepInput&) {}, inviteRequest::code},
      {"a failed first ask is not repeated", [](inviteUpkeepInput& in) { in.codeAttempted = true; },
       inviteRequest::none},
      {"a live code",
       [](inviteUpkeepInput& in) {
         // One millisecond past nowMs. codeAttempted stays false here, so holding a live code is
         // enough to ask for nothing.
         in.code = {"123-456", 1001};
       },
       inviteRequest::none},
      {"a code at its expiry",
       [](inviteUpkeepInput& in) {
         // Expiry equal to nowMs already counts as expired, and the earlier attempt does not block
         // the renewal.
         in.code = {"123-456", 1000}, in.codeAttempted = true;
       },
       inviteRequest::code},
      {"busy", [](inviteUpkeepInput& in) { in.busy = true; }, inviteRequest::none},
      {"another page", [](inviteUpkeepInput& in) { in.page = "history"; }, inviteRequest::none},
      {"another task", [](inviteUpkeepInput& in) { in.deviceTask = "wait"; }, inviteRequest::none},
      {"a pending device answers it", [](inviteUpkeepInput& in) { in.matchingPending = true; }, inviteRequest::none},
      {"no pairing backend", [](inviteUpkeepInput& in) { in.pairingBackend.clear(); }, inviteRequest::none},
      {"ticket mode", [](inviteUpkeepInput& in) { in.inviteMode = "ticket"; }, inviteRequest::ticket},
      {"ticket asked before",
       [](inviteUpkeepInput& in) {
         in.inviteMode = "ticket";
         in.ticketAttempted = true;
       },
       inviteRequest::none},
      {"ticket held",
       [](inviteUpkeepInput& in) {
         in.inviteMode = "ticket";
         in.ticket = std::string("t");
       },
       inviteRequest::none},
      {"expired code in ticket mode",
       [](inviteUpkeepInput& in) {
         in.inviteMode = "ticket";
         in.ticket = std::string("t");
         // Expired long before nowMs, which would make a code due in code mode; ticket mode does
         // not look at it.
         in.code = {"1", 1};
       },
       inviteRequest::none},
  };
  for (const auto& c : cases) {
    inviteUpkeepInput in = base();
    c.edit(in);
    EXPECT_EQ(inviteRequestDue(in), c.want) << c.name;
  }
}

TEST(InviteUpkeep, MatchingPendingDevice) {
  // The first device that fits wins, so the order of these four is part of what is tested.
  std::vector<pendingDevice> pending(4);
  pending[0].id = "known";
  pending[0].revision = 2;
  pending[0].byCode = true;
  pending[1].id = "other-backend";
  pending[1].paths = {{"p", "ext.box", "pending", 1}};
  pending[2].id = "on-backend";
  pending[2].paths = {{"p", "ext.box", "pending", 1}, {"q", "builtin.nettrell", "pending", 1}};
  pending[3].id = "bare";
  const std::map<std::string, int64_t> known{{"known", 2}};
  deviceTaskView task{"invite", "", std::nullopt, "builtin.nettrell", &known};

  auto id = [&](const deviceTaskView& t) {
    // Turns a null match into "none", so that results compare as strings.
    const pendingDevice* p = matchingInlinePending(pending, t);
    return p ? p->id : std::string("none");
  };
  // "known" is skipped at its equal revision and "other-backend" has no path on the chosen
  // backend. "bare" would fit too but comes later.
  EXPECT_EQ(id(task), "on-backend");
  deviceTaskView forBare = task;
  forBare.deviceTaskForID = "bare";
  EXPECT_EQ(id(forBare), "bare");  // no paths
  // Revision 2 differs from the 1 known here, so the first device is no longer skipped.
  const std::map<std::string, int64_t> older{{"known", 1}};
  deviceTaskView newer = task;
  newer.taskKnownPending = &older;
  EXPECT_EQ(id(newer), "known");  // known at another revision
  deviceTaskView anyBackend = task;
  anyBackend.pairingBackend.clear();
  anyBackend.taskKnownPending = nullptr;
  EXPECT_EQ(id(anyBackend), "known");
  deviceTaskView joined = task;
  // The same device was passed over above for its backend; a joined id is matched on the id alone.
  joined.joinDeviceID = "other-backend";
  EXPECT_EQ(id(joined), "other-backend");
  // A joined device that is absent gives no match, with no fallback to "on-backend".
  joined.joinDeviceID = "gone";
  EXPECT_EQ(id(joined), "none");
  deviceTaskView idle = task;
  idle.deviceTask = "";
  EXPECT_EQ(id(idle), "none");
}

// The feed's own bookkeeping, as the upkeep then reads it: a code that
// arrives expired starts the renewal's wait (and the upkeep holds the next
// request until it ends), a good code ends it and drops the older ticket,
// a new invitation asks again at once, a withdrawal forgets both.
TEST(InvitationFeed, TheUpkeepReadsWhatTheRequestsLeft) {
  const runtime::TimePoint t0 = runtime::FromUnixMs(100'000);
  // Builds a fresh input on every call, so the answer depends only on the feed and the given
  // moment.
  auto upkeep = [&](const invitationFeed& f, runtime::TimePoint now) {
    inviteUpkeepInput in;
    in.page = "devices";
    in.deviceTask = "invite";
    in.inviteMode = "code";
    in.pairingBackend = "builtin.nettrell";
    in.nowMs = runtime::ToUnixMs(now);
    f.describe(in);
    return inviteRequestDue(in);
  };
  invitationFeed f;
  EXPECT_EQ(upkeep(f, t0), inviteRequest::code);
  f.codeAsked();
  EXPECT_EQ(upkeep(f, t0), inviteRequest::none) << "the first code is asked once";

  // Expires at 99,999 ms and arrives at 100,000, so it is stored but also starts the 2 s wait,
  // which ends at 102,000.
  f.codeArrived({"111-111", runtime::ToUnixMs(t0) - 1}, t0);
  EXPECT_EQ(f.renewal().At(), t0 + std::chrono::seconds(2)) << "an expired code counts as a failed renewal";
  EXPECT_EQ(upkeep(f, t0 + std::chrono::seconds(1)), inviteRequest::none);
  EXPECT_EQ(upkeep(f, t0 + std::chrono::seconds(2)), inviteRequest::code);
  // A second failure in a row doubles the wait: 102,000 ms plus 4 s is 106,000, or t0 plus 6 s.
  f.codeFailed(t0 + std::chrono::seconds(2));
  EXPECT_EQ(f.renewal().At(), t0 + std::chrono::seconds(6)) << "the second wait is 4 s";

  f.ticketAsked();
  f.ticketArrived("kivo-pair:old");
  const api::Code good{"222-222", runtime::ToUnixMs(t0) + 60'000};
  // Arrives at 106,000 ms with expiry at 160,000, so it counts as a success. The ticket set just
  // before gives the replacement something to clear.
  f.codeArrived(good, t0 + std::chrono::seconds(6));
  EXPECT_EQ(f.code().code, good.code);
  EXPECT_TRUE(f.ticket().empty()) << "a new code replaces the ticket";
  EXPECT_FALSE(f.ticketAttempted()) << "and the ticket is asked for again";
  EXPECT_EQ(f.renewal().At(), runtime::TimePoint{}) << "a good code ends the wait";
  EXPECT_EQ(upkeep(f, t0 + std::chrono::seconds(59)), inviteRequest::none);
  EXPECT_EQ(upkeep(f, t0 + std::chrono::seconds(60)), inviteRequest::code) << "renewed at its expiry";

  // Starts a wait again, so that restart() has one to end.
  f.codeFailed(t0 + std::chrono::seconds(60));
  f.restart();
  EXPECT_FALSE(f.codeAttempted());
  EXPECT_EQ(f.renewal().At(), runtime::TimePoint{}) << "a new invitation ends the wait";
  EXPECT_FALSE(f.renewal().Failing());
  // withdraw() leaves the attempt flags alone. The code is due again below because restart() had
  // already cleared codeAttempted.
  f.withdraw();
  EXPECT_TRUE(f.code().code.empty());
  EXPECT_EQ(upkeep(f, t0 + std::chrono::seconds(60)), inviteRequest::code);
}

}  // namespace
}  // namespace kivo::desktopui
