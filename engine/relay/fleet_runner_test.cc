// The fleet runner: mailboxes kept in line with the directory, profile
// pushes on a change, pending fleet routes, and draining on a fake clock.
#include <gtest/gtest.h>

#include <future>

#include "engine/relay/fleet_testutil_test.h"
#include "internal/encoding/encoding.h"

namespace kivo::engine::relay {
namespace {

using testing::FleetTest;
using testing::PushCounter;

class FleetRunnerTest : public FleetTest {
 protected:
  // The sender's relay profile for its own mailbox at `origin`, signed.
  plugin::RelayProfile SignedBySender(const std::string& origin) {
    plugin::RelayProfile prof;
    prof.relay_origin = origin;
    prof.mailbox_id = *relaycrypto::DeriveMailboxID(origin, sender_.Public());
    prof.delivery_token = "their-token-0123456789";
    prof.max_bytes = 1000;
    prof.epoch = 1;
    auto bytes = ProfileSignedBytes(self_.DeviceID(), prof.relay_origin, prof.mailbox_id, prof.delivery_token,
                                    prof.max_bytes, prof.epoch);
    auto sig = sender_.SignRelayProfile(bytes);
    prof.signature = encoding::Base64UrlEncode(std::span<const uint8_t>(sig));
    return prof;
  }
};

TEST_F(FleetRunnerTest, KeepsAMailboxOnTheTrustedOriginsInUseAndPushesOnlyOnAChange) {
  auto p = std::make_shared<PushCounter>();
  {
    base::MutexLock l(host_->mu);
    host_->plugins.push_back(p);
  }
  coord_->Reconcile();
  ASSERT_TRUE(coord_->fleet_enabled());
  // The preferred origin gets its mailbox from the first pass, and peers
  // a push for it (after the one that ends the reconcile).
  ASSERT_TRUE(Eventually([&] { return coord_->has_mailbox(eu_) && p->pushes.load() == 2; }));
  EXPECT_FALSE(coord_->has_mailbox(us_)) << "trusted but not in use";
  EXPECT_TRUE(coord_->has_mailbox(std::string(relayclient::kDefaultOrigin))) << "the primary mailbox";
  EXPECT_EQ(Official(), (std::map<std::string, int64_t>{{eu_, 0}}));

  // Nothing changed: no push.
  FleetPass();
  EXPECT_EQ(p->pushes.load(), 2);

  // Another recommended origin: one push, and its mailbox.
  auth_->SetDirectory(us_, {eu_, us_});
  FleetPass();
  FleetPass();
  EXPECT_EQ(p->pushes.load(), 3);
  EXPECT_TRUE(coord_->has_mailbox(us_));
  EXPECT_TRUE(coord_->has_mailbox(eu_)) << "still in use by the profiles that named it";

  // No key for an origin: no mailbox there.
  {
    base::MutexLock l(auth_->mu);
    auth_->keys.erase(us_);
  }
  {
    base::MutexLock l(host_->mu);
    host_->settings.sync.relay.access_key = "restart";
  }
  coord_->Reconcile();
  ASSERT_TRUE(Eventually([&] { return coord_->has_mailbox(eu_); }));
  FleetPass();
  EXPECT_FALSE(coord_->has_mailbox(us_));
}

TEST_F(FleetRunnerTest, AFleetRouteWaitsForTheTrustedListThenIsChecked) {
  auth_->SetDirectory("", {});
  coord_->Reconcile();
  ASSERT_TRUE(coord_->fleet_enabled());
  // A bad signature is not even parked.
  auto forged = SignedBySender(eu_);
  forged.max_bytes = 2000;
  coord_->AcceptProfile(sender_.DeviceID(), true, forged);
  EXPECT_EQ(coord_->pending_profiles(), 0u);

  coord_->AcceptProfile(sender_.DeviceID(), true, SignedBySender(eu_));
  EXPECT_EQ(coord_->pending_profiles(), 1u);
  EXPECT_FALSE(host_->DB().relay().RelayRoute(sender_.DeviceID()).has_value());

  // The list arrives and trusts the origin: the route is saved.
  auth_->SetDirectory(eu_, {eu_, us_});
  coord_->NotifyAuthChanged();
  ASSERT_TRUE(Eventually([&] { return host_->DB().relay().RelayRoute(sender_.DeviceID()).has_value(); }));
  auto route = host_->DB().relay().RelayRoute(sender_.DeviceID());
  EXPECT_TRUE(route->MultiOrigin);
  EXPECT_EQ(route->RelayOrigin, eu_);
  EXPECT_EQ(coord_->pending_profiles(), 0u);

  // One parked under an origin the list then leaves out is dropped.
  ASSERT_TRUE(host_->DB().relay().DeleteRelayRoute(sender_.DeviceID()).has_value());
  auth_->SetDirectory("", {});
  coord_->AcceptProfile(sender_.DeviceID(), true, SignedBySender(us_));
  EXPECT_EQ(coord_->pending_profiles(), 1u);
  auth_->SetDirectory(eu_, {eu_});
  FleetPass();
  EXPECT_EQ(coord_->pending_profiles(), 0u);
  EXPECT_FALSE(host_->DB().relay().RelayRoute(sender_.DeviceID()).has_value());
}

// A pass reads the list, then a route is parked before the pass applies
// the parked ones: that route waits for a list read after it.
TEST_F(FleetRunnerTest, ARouteParkedAfterAPassReadTheListWaitsForALaterList) {
  auth_->SetDirectory("", {});
  coord_->Reconcile();
  ASSERT_TRUE(coord_->fleet_enabled());
  FleetPass();

  std::promise<void> read;
  std::promise<void> go;
  auto went = go.get_future().share();
  auth_->HoldNextRefresh([&read, went] {
    read.set_value();
    went.wait();
  });
  auth_->SetDirectory(eu_, {eu_, us_});
  coord_->NotifyAuthChanged();
  read.get_future().wait();  // the pass holds a list that trusts us_

  // The list is emptied, and a route to us_ is parked meanwhile.
  auth_->SetDirectory("", {});
  coord_->AcceptProfile(sender_.DeviceID(), true, SignedBySender(us_));
  ASSERT_EQ(coord_->pending_profiles(), 1u);
  go.set_value();
  FleetPass();
  EXPECT_FALSE(host_->DB().relay().RelayRoute(sender_.DeviceID()).has_value())
      << "saved on the strength of a list read before it was parked";
  EXPECT_EQ(coord_->pending_profiles(), 1u) << "still waiting for a trusted list";

  // A list that trusts us_ now saves it.
  auth_->SetDirectory(eu_, {eu_, us_});
  FleetPass();
  EXPECT_TRUE(host_->DB().relay().RelayRoute(sender_.DeviceID()).has_value());
  EXPECT_EQ(coord_->pending_profiles(), 0u);
}

TEST_F(FleetRunnerTest, AnOriginThatLeavesTheDirectoryDrainsForThirtyMinutesThenGoes) {
  coord_->Reconcile();
  ASSERT_TRUE(coord_->fleet_enabled());
  ASSERT_TRUE(coord_->ProvideProfile(sender_.DeviceID(), true).second);  // eu is in use
  ASSERT_TRUE(Eventually([&] { return coord_->has_mailbox(eu_); }));

  // eu leaves the directory: its stop time is set once, and its mailbox
  // is kept with a draining credential meanwhile.
  const int64_t left_ms = clock_.NowMs();
  auth_->SetDirectory(us_, {us_});
  FleetPass();
  const int64_t stop = left_ms + 30 * 60 * 1000;
  EXPECT_EQ(Official()[eu_], stop);
  EXPECT_EQ(Official()[us_], 0) << "the preferred origin is in use";
  EXPECT_TRUE(auth_->Drained(eu_));
  EXPECT_TRUE(coord_->has_mailbox(eu_));
  EXPECT_TRUE(coord_->has_mailbox(us_));

  clock_.Advance(std::chrono::minutes(29));
  FleetPass();
  EXPECT_EQ(Official()[eu_], stop) << "later passes keep the first stop time";
  EXPECT_TRUE(coord_->has_mailbox(eu_));

  clock_.Advance(std::chrono::minutes(2));
  FleetPass();
  EXPECT_FALSE(coord_->has_mailbox(eu_));
  EXPECT_FALSE(coord_->has_client(eu_));
  EXPECT_TRUE(coord_->has_mailbox(us_));
  EXPECT_TRUE(coord_->has_mailbox(std::string(relayclient::kDefaultOrigin))) << "the primary stays";

  // Trusted again: the stop is cleared and it is listened to again.
  auth_->SetDirectory(us_, {us_, eu_});
  FleetPass();
  EXPECT_EQ(Official()[eu_], 0);
  EXPECT_TRUE(coord_->has_mailbox(eu_));
}

TEST_F(FleetRunnerTest, ARestartWhileDrainingKeepsTheStopTimeAndListensUntilThen) {
  coord_->Reconcile();
  ASSERT_TRUE(coord_->ProvideProfile(sender_.DeviceID(), true).second);
  auth_->SetDirectory(us_, {us_});
  FleetPass();
  const int64_t stop = Official()[eu_];
  ASSERT_GT(stop, 0);

  clock_.Advance(std::chrono::minutes(10));
  Restart();
  {
    base::MutexLock l(host_->mu);
    host_->auth = auth_;
    host_->settings.sync.relay.url = "";
  }
  coord_->Reconcile();
  FleetPass();
  EXPECT_EQ(Official()[eu_], stop) << "a restart does not lengthen the drain";
  EXPECT_TRUE(coord_->has_mailbox(eu_)) << "what peers still deposit there is received";

  clock_.Advance(std::chrono::minutes(21));
  FleetPass();
  EXPECT_FALSE(coord_->has_mailbox(eu_));
}

TEST_F(FleetRunnerTest, TheDefaultOriginLeavingKeepsThePrimaryMailbox) {
  const std::string def(relayclient::kDefaultOrigin);
  auth_->SetDirectory(def, {def, eu_});
  coord_->Reconcile();
  FleetPass();
  EXPECT_EQ(Official()[def], 0);
  auth_->SetDirectory(eu_, {eu_});
  FleetPass();
  clock_.Advance(kFleetDrain + std::chrono::minutes(1));
  FleetPass();
  EXPECT_TRUE(coord_->has_mailbox(def));
  EXPECT_TRUE(coord_->has_client(def));
  EXPECT_TRUE(coord_->Snapshot().has_value());
}

}  // namespace
}  // namespace kivo::engine::relay
