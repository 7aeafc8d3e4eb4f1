/*
 * Runs the fallback end to end: sender A plans and sends a text through the rig's relay, and
 * recipient B polls its mailbox and takes it in. The fixture gives A an authorized binding and a
 * route for B, and the tests start from a plan for a small in-memory text. What A reports is read
 * from a recording host, what B received from the road of B's host. Dropping A's coordinator while
 * the fixture keeps the fallback shows what later calls get.
 */
#include "engine/relay/fallback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/relay/coordinator.h"
#include "engine/relay/relay_testutil_test.h"
#include "engine/road/backend_host_testutil_test.h"

namespace kivo::engine::relay {
namespace {

using ReportingHost = road::testing::RecordingBackendHost;

// The rig's coordinator is the recipient B; A (the rig's sender) gets a
// coordinator of its own serving a fallback, with B's route as A would
// have it from B's profile.
class FallbackTest : public testing::RelayRig {
protected:
  void SetUp() override {
    RelayRig::SetUp();
    coord_->Reconcile();
    ASSERT_TRUE(coord_->active());
    a_dir_ = dir_ / "a";
    std::filesystem::create_directories(a_dir_);
    a_host_ = new testing::FakeHost(a_dir_.string(), sender_, clock_);
    {
      base::MutexLock l(a_host_->mu);
      a_host_->settings = host_->settings;
    }
    a_host_->AddPeer(self_);
    auto &devs = a_host_->DB().devices();
    auto b = devs.AddBinding("bind-b", self_.DeviceID(), kBackend, {});
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    // Each store step is given the revision that the step before it returned, so their order
    // matters.
    auto auth = devs.AuthorizeBinding("bind-b", b->Revision);
    ASSERT_TRUE(auth.has_value()) << auth.error().Text();
    // A job needs the binding both authorized and with sync enabled; this turns sync on only if
    // authorizing did not.
    if (!auth->SyncEnabled) {
      ASSERT_TRUE(
          devs.SetBindingSync("bind-b", auth->Revision, true).has_value());
    }
    store::RelayRoute route;
    route.DeviceID = self_.DeviceID();
    route.RelayOrigin = relay_.Origin();
    route.MailboxID = mailbox_;
    route.DeliveryToken = TokenForSender();
    route.Epoch = 1;
    ASSERT_TRUE(a_host_->DB().relay().UpsertRelayRoute(route));
    Options o;
    o.configure_client = [](relayclient::Config &c) { c.clock = nullptr; };
    o.fallback = fallback_;
    a_ = std::make_unique<Coordinator>(std::move(o));
    // Ownership passes to the coordinator here; a_host_ stays a bare pointer that must not be used
    // after a_.reset().
    a_->BindRelayHost(std::unique_ptr<Host>(a_host_));
    a_->Reconcile();
    ASSERT_TRUE(a_->active());
  }
  void TearDown() override {
    // A goes before the rig, whose clock and relay it uses. In tests that have already dropped a_
    // this does nothing.
    a_.reset();
    RelayRig::TearDown();
  }
  static road::BackendView TextView(const std::string &text) {
    road::BackendView v;
    road::PartRec p;
    p.desc.kind = std::string(road::kKindRepresentation);
    p.desc.mime = "text/plain";
    p.desc.size = static_cast<int64_t>(text.size());
    // The bytes are held in memory, so these tests need no part opener.
    p.data = std::make_shared<const std::string>(text);
    v.parts.push_back(std::move(p));
    v.total = static_cast<int64_t>(text.size());
    v.id = wire::NewID();
    v.ts_ms = runtime::SystemClock().NowMs();
    // Built only for its hash, which has to describe the same bytes as the part: for "hello" the
    // part's size and the total are both 5.
    clip::Snapshot snap;
    snap.parts.push_back(
        clip::Part{"text/plain",
                   std::vector<uint8_t>(text.begin(), text.end()),
                   {},
                   0,
                   {}});
    v.hash = snap.Hash();
    v.manual = true;
    return v;
  }
  // Copies the first part of the last snapshot B received, holding the road's lock and then the
  // snapshot's own. Empty means that nothing has arrived or that it has no parts.
  std::string ReceivedText() {
    base::MutexLock l(host_->road.mu);
    if (!host_->road.last)
      return "";
    base::MutexLock a(host_->road.last->mu);
    const auto &parts = host_->road.last->snap.parts;
    return parts.empty()
               ? ""
               : std::string(parts[0].Bytes().begin(), parts[0].Bytes().end());
  }

  static constexpr std::string_view kBackend = "peer-1";
  std::filesystem::path a_dir_;
  testing::FakeHost *a_host_ = nullptr;
  std::shared_ptr<Fallback> fallback_ = std::make_shared<Fallback>();
  // Declared after fallback_ and so destroyed before it: the coordinator's destructor detaches
  // from a fallback that still exists.
  std::unique_ptr<Coordinator> a_;
};

TEST_F(FallbackTest, PlansOnlyForDevicesLeftToTheRelay) {
  const struct {
    const char *name;
    // Keyed by device id: only an entry for B itself removes B's plan, so one for "someone-else"
    // still leaves one plan.
    std::map<std::string, bool> leave_out;
    size_t plans;
  } cases[] = {
      {"no live session", {}, 1},
      {"a live session", {{self_.DeviceID(), true}}, 0},
      {"another device's session", {{"someone-else", true}}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto plans =
        fallback_->Plan(std::string(kBackend), c.leave_out, TextView("hello"));
    ASSERT_TRUE(plans.has_value()) << plans.error().Text();
    ASSERT_EQ(plans->size(), c.plans);
    if (c.plans == 1) {
      EXPECT_EQ((*plans)[0].peer_id, self_.DeviceID());
      EXPECT_EQ((*plans)[0].route.MailboxID, mailbox_);
      EXPECT_EQ((*plans)[0].key.backend, kBackend);
    }
  }
  // Another backend has no binding for B.
  auto other = fallback_->Plan("peer-2", {}, TextView("hello"));
  // A backend without a binding is a success with an empty list, not an error.
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());
}

TEST_F(FallbackTest, TheJobSealsForTheRecipientWhoCommitsIt) {
  auto plans = fallback_->Plan(std::string(kBackend), {},
                               TextView("through the mailbox"));
  ASSERT_TRUE(plans.has_value() && plans->size() == 1);
  ReportingHost host;
  fallback_->Run(runtime::Context::Background(), host,
                 runtime::SystemClock().Now(), std::move((*plans)[0]));
  // The whole list is compared, so an extra report or another order fails too. The job ends once
  // the relay has stored the transfer; it does not wait for B to take it.
  EXPECT_EQ(host.Summary(),
            (std::vector<std::string>{"route relay", "sent relay_stored"}));
  // The test relay announces nothing by itself: B finds the transfer by
  // listing its mailbox (its start-up poll may have come too early).
  EXPECT_TRUE(Eventually([&] {
    coord_->Refresh();
    return ReceivedText() == "through the mailbox";
  })) << ReceivedText();
}

// The relay copy of a hedged send goes through the same relay send but
// leaves the target's end to the hedge: its outcome is returned, nothing
// is reported. A hedged copy is a reserved transfer whose withdrawal is
// handed back to the hedge.
TEST_F(FallbackTest, TheRelayCopyIsStoredForTheRecipientAndLeftToTheHedge) {
  const struct {
    const char *name;
    bool hedged;
    // Whether the plan carries a reservation_cleanup callback; a hedged plan without one is
    // expected to be refused.
    bool cleanup;
    std::string code; // empty: stored
  } cases[] = {
      {"a plain copy", false, false, ""},
      {"a hedged copy", true, true, ""},
      {"a hedged copy nobody can withdraw", true, false,
       std::string(kInvalidState)},
  };
  // Counts over all cases, as Admissions() is not reset between them: 1 after the plain copy, 2
  // after the hedged one. The refused case leaves the loop body before the count.
  size_t stored = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Differs for each case, so that a text left over from the case before cannot satisfy the wait
    // below.
    const std::string text = std::string("copy: ") + c.name;
    auto plans = fallback_->Plan(std::string(kBackend), {}, TextView(text));
    ASSERT_TRUE(plans.has_value() && plans->size() == 1);
    relaysend::RelayPlan plan = std::move((*plans)[0]);
    plan.clip.hedged = c.hedged;
    bool withdraw_given = false;
    if (c.cleanup)
      plan.reservation_cleanup = [&](std::function<void()> w) {
        // Only notes that a withdrawal was handed over. It is never called, so the stored copy
        // stays on the relay for B.
        withdraw_given = static_cast<bool>(w);
      };
    ReportingHost host;
    const relaysend::SendOutcome out = fallback_->SendRelayCopy(
        runtime::Context::Background(), host, runtime::SystemClock().Now(),
        std::move(plan));
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(host.Summary().empty()) << host.Summary().front();
    if (!c.code.empty()) {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->code(), c.code);
      continue;
    }
    ASSERT_FALSE(out.error.has_value()) << out.error->Text();
    EXPECT_EQ(out.stage, relaysend::kStageRelayStored);
    EXPECT_EQ(out.route, relaysend::kRouteRelay);
    // The plain copy sets no callback and stays false; the hedged one must have been given a
    // callable withdrawal.
    EXPECT_EQ(withdraw_given, c.hedged);
    ++stored;
    // The test relay announces nothing: the recipient polls on a refresh.
    EXPECT_TRUE(Eventually([&] {
      coord_->Refresh();
      return ReceivedText() == text;
    })) << ReceivedText();
    EXPECT_EQ(Admissions(), stored);
  }
  // Each stored copy was taken by the recipient once, and none is left
  // on the relay to be taken again by a later poll.
  const int polls = Requests("GET", "/transfers");
  // The wait for one more listing request matters: without it the count could still be 2 merely
  // because B had not looked again.
  coord_->Refresh();
  ASSERT_TRUE(Eventually([&] { return Requests("GET", "/transfers") > polls; }));
  EXPECT_EQ(Admissions(), stored);
}

TEST_F(FallbackTest, WithoutItsCoordinatorTheRelayCopyIsUnavailable) {
  // Planned while A's coordinator still exists, so that the send fails for want of a coordinator
  // and not of a plan.
  auto plans = fallback_->Plan(std::string(kBackend), {}, TextView("late"));
  ASSERT_TRUE(plans.has_value() && plans->size() == 1);
  a_.reset();
  ReportingHost host;
  const relaysend::SendOutcome out = fallback_->SendRelayCopy(
      runtime::Context::Background(), host, runtime::SystemClock().Now(),
      std::move((*plans)[0]));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->code(), kUnavailable);
  // Nothing is reported even on this early failure; the returned error is all the hedge gets.
  EXPECT_TRUE(host.Summary().empty());
}

TEST_F(FallbackTest, WithoutItsCoordinatorNothingIsPlannedAndAJobFails) {
  auto plans = fallback_->Plan(std::string(kBackend), {}, TextView("late"));
  ASSERT_TRUE(plans.has_value() && plans->size() == 1);
  a_.reset();
  auto after = fallback_->Plan(std::string(kBackend), {}, TextView("late"));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
  ReportingHost host;
  fallback_->Run(runtime::Context::Background(), host,
                 runtime::SystemClock().Now(), std::move((*plans)[0]));
  // The same early failure through Run() must reach the host, since its caller gets no outcome
  // back.
  EXPECT_EQ(host.Summary(), (std::vector<std::string>{"failed unavailable"}));
}

} // namespace
} // namespace kivo::engine::relay
