#include "engine/relay/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "engine/relay/relay_testutil_test.h"
#include "internal/encoding/encoding.h"

namespace kivo::engine::relay {
namespace {

using testing::KeyOf;

class CoordinatorTest : public testing::RelayRig {};

TEST_F(CoordinatorTest, ReconcileRestartsOnlyWhenTheConfigurationChanges) {
  coord_->Reconcile();
  ASSERT_TRUE(coord_->active());
  EXPECT_EQ(coord_->mailbox_id(), mailbox_);
  EXPECT_EQ(coord_->max_bytes(), kDefaultMaxBytes);
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));
  TokenForSender();
  EXPECT_EQ(coord_->registered_count(), 1u);

  // Only the limit: the loop keeps its stream, every token registers again.
  SetMaxBytes(kMaxBytesCap + 5);
  coord_->Reconcile();
  EXPECT_EQ(coord_->max_bytes(), kMaxBytesCap);
  EXPECT_EQ(coord_->registered_count(), 0u);
  EXPECT_EQ(relay_.LastEventIDs().size(), 1u);

  // Nothing changed: nothing happens.
  coord_->Reconcile();
  EXPECT_EQ(relay_.LastEventIDs().size(), 1u);

  // Another access key restarts the mailbox loop.
  {
    base::MutexLock l(host_->mu);
    host_->settings.sync.relay.access_key = "k2";
  }
  coord_->Reconcile();
  ASSERT_TRUE(Eventually([&] { return relay_.LastEventIDs().size() == 2 && relay_.OpenStreams() == 1; }));

  // The network going down stops the relay.
  {
    base::MutexLock l(host_->mu);
    host_->net_up = false;
  }
  coord_->Reconcile();
  EXPECT_FALSE(coord_->active());
  EXPECT_FALSE(coord_->Snapshot().has_value());
  EXPECT_EQ(coord_->mailbox_count(), 0u);
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 0; }));
}

TEST_F(CoordinatorTest, OverlappingReconcilesLeaveOneLoop) {
  // Settings updates racing with each other (and with the start of a run)
  // must not leave a loop of an older configuration running.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) {
        {
          base::MutexLock l(host_->mu);
          host_->settings.sync.relay.access_key = "key-" + std::to_string(i) + "-" + std::to_string(k);
        }
        coord_->Reconcile();
      }
    });
  }
  for (auto& t : ts) t.join();
  coord_->Reconcile();
  ASSERT_TRUE(coord_->active());
  EXPECT_EQ(coord_->mailbox_count(), 1u);
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));
  // Stopping ends every loop that was ever started.
  coord_->Stop();
  EXPECT_TRUE(Eventually([&] { return relay_.OpenStreams() == 0; }));
}

TEST_F(CoordinatorTest, ProfilesForPeers) {
  EXPECT_FALSE(coord_->ProvideProfile(sender_.DeviceID(), false).second) << "inactive";
  coord_->Reconcile();
  ASSERT_TRUE(Eventually([&] { return host_->relay_log->Count("mailbox_poll", "succeeded") >= 1; }));
  auto stranger = KeyOf(150);
  host_->AddPeer(stranger, /*trusted=*/false);
  EXPECT_FALSE(coord_->ProvideProfile(stranger.DeviceID(), false).second);

  auto [plain, ok] = coord_->ProvideProfile(sender_.DeviceID(), false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(plain.relay_origin, relay_.Origin());
  EXPECT_EQ(plain.mailbox_id, mailbox_);
  EXPECT_EQ(plain.max_bytes, kDefaultMaxBytes);
  EXPECT_TRUE(plain.signature.empty());
  EXPECT_EQ(Requests("PUT", "/senders/" + relaycrypto::TokenHash(plain.delivery_token)), 1);
  // The same token again, registered once.
  auto [again, ok2] = coord_->ProvideProfile(sender_.DeviceID(), true);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(again.delivery_token, plain.delivery_token);
  EXPECT_EQ(Requests("PUT", "/senders/" + relaycrypto::TokenHash(plain.delivery_token)), 1);
  // Signed for this peer only.
  auto sig = encoding::Base64UrlDecode(again.signature);
  ASSERT_TRUE(sig.has_value());
  auto bytes_for = [&](std::string_view recipient) {
    return ProfileSignedBytes(recipient, again.relay_origin, again.mailbox_id, again.delivery_token, again.max_bytes,
                              again.epoch);
  };
  EXPECT_TRUE(identity::VerifyRelayProfile(self_.Public(), bytes_for(sender_.DeviceID()), *sig));
  EXPECT_FALSE(identity::VerifyRelayProfile(self_.Public(), bytes_for(stranger.DeviceID()), *sig));
}

TEST_F(CoordinatorTest, AcceptingAPeersProfile) {
  coord_->Reconcile();
  auto signed_by = [](const identity::Identity& key, std::string_view recipient, plugin::RelayProfile p) {
    auto sig = key.SignRelayProfile(
        ProfileSignedBytes(recipient, p.relay_origin, p.mailbox_id, p.delivery_token, p.max_bytes, p.epoch));
    p.signature = encoding::Base64UrlEncode(std::span<const uint8_t>(sig));
    return p;
  };
  plugin::RelayProfile good;
  good.relay_origin = relay_.Origin();
  good.mailbox_id = *relaycrypto::DeriveMailboxID(relay_.Origin(), sender_.Public());
  good.delivery_token = "token-of-a";
  good.max_bytes = 1000;
  plugin::RelayProfile foreign = good;
  foreign.mailbox_id = *relaycrypto::DeriveMailboxID(relay_.Origin(), KeyOf(200).Public());
  plugin::RelayProfile elsewhere = good;
  elsewhere.relay_origin = "https://elsewhere.example";
  elsewhere.mailbox_id = *relaycrypto::DeriveMailboxID(elsewhere.relay_origin, sender_.Public());
  struct Case {
    const char* name;
    bool multi;
    plugin::RelayProfile p;
    bool stored;
  };
  const Case cases[] = {
      {"mailbox of another key", false, foreign, false},
      {"origin this device does not use", false, elsewhere, false},
      {"signed for another recipient", true, signed_by(sender_, KeyOf(201).DeviceID(), good), false},
      {"signed by another key", true, signed_by(KeyOf(202), self_.DeviceID(), good), false},
      {"unsigned from a single-origin peer", false, good, true},
      {"signed for this device", true, signed_by(sender_, self_.DeviceID(), good), true},
  };
  for (const auto& c : cases) {
    (void)host_->DB().relay().DeleteRelayRoute(sender_.DeviceID());
    coord_->AcceptProfile(sender_.DeviceID(), c.multi, c.p);
    auto route = host_->DB().relay().RelayRoute(sender_.DeviceID());
    EXPECT_EQ(route.has_value(), c.stored) << c.name;
    if (route) {
      EXPECT_EQ(route->MultiOrigin, c.multi) << c.name;
      EXPECT_EQ(route->DeliveryToken, "token-of-a") << c.name;
    }
  }
  EXPECT_EQ(host_->LogCount("relay peer profile origin mismatch"), 1);
  EXPECT_TRUE(coord_->RouteReady(sender_.DeviceID()));
  // A device that is not trusted is ignored.
  auto stranger = KeyOf(160);
  host_->AddPeer(stranger, false);
  plugin::RelayProfile theirs = good;
  theirs.mailbox_id = *relaycrypto::DeriveMailboxID(relay_.Origin(), stranger.Public());
  coord_->AcceptProfile(stranger.DeviceID(), false, theirs);
  EXPECT_FALSE(host_->DB().relay().RelayRoute(stranger.DeviceID()).has_value());
}

TEST_F(CoordinatorTest, RevokingAPeer) {
  coord_->Reconcile();
  // The loop has registered what tokens there were.
  ASSERT_TRUE(Eventually([&] { return host_->relay_log->Count("mailbox_poll", "succeeded") >= 1; }));
  const std::string token = TokenForSender();
  plugin::RelayProfile p;
  p.relay_origin = relay_.Origin();
  p.mailbox_id = *relaycrypto::DeriveMailboxID(relay_.Origin(), sender_.Public());
  p.delivery_token = "t";
  coord_->AcceptProfile(sender_.DeviceID(), false, p);
  ASSERT_TRUE(host_->DB().relay().RelayRoute(sender_.DeviceID()).has_value());

  coord_->RevokePeer(sender_.DeviceID(), /*forget=*/false);
  EXPECT_TRUE(host_->DB().relay().RelayRoute(sender_.DeviceID()).has_value());
  EXPECT_TRUE(host_->DB().relay().RelayToken(sender_.DeviceID(), relay_.Origin()).has_value());
  EXPECT_EQ(Requests("DELETE", "/senders/" + relaycrypto::TokenHash(token)), 0);

  coord_->RevokePeer(sender_.DeviceID(), /*forget=*/true);
  EXPECT_FALSE(host_->DB().relay().RelayRoute(sender_.DeviceID()).has_value());
  EXPECT_FALSE(host_->DB().relay().RelayToken(sender_.DeviceID(), relay_.Origin()).has_value());
  EXPECT_EQ(Requests("DELETE", "/senders/" + relaycrypto::TokenHash(token)), 1);
  EXPECT_EQ(coord_->registered_count(), 0u);
}

// A revocation the relay does not answer within its bound is not lost (the
// revoked device could otherwise still deliver into this mailbox): it is
// asked again in the background until the relay takes it.
TEST_F(CoordinatorTest, ARevocationTheRelayDoesNotAnswerInTimeIsAskedAgain) {
  // Shared with the relay's threads, which outlive the test body.
  auto asked = std::make_shared<std::atomic<int>>(0);
  relay_.SetInject([asked](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    if (s.method == "DELETE" && s.target.find("/senders/") != std::string::npos && asked->fetch_add(1) == 0) {
      relayclient::testrelay::Reply r;
      r.stall = true;
      return r;
    }
    return std::nullopt;
  });
  coord_->Reconcile();
  ASSERT_TRUE(Eventually([&] { return host_->relay_log->Count("mailbox_poll", "succeeded") >= 1; }));
  const std::string token = TokenForSender();
  const std::string target = "/senders/" + relaycrypto::TokenHash(token);

  coord_->RevokePeer(sender_.DeviceID(), /*forget=*/true);
  EXPECT_FALSE(host_->DB().relay().RelayToken(sender_.DeviceID(), relay_.Origin()).has_value());
  EXPECT_EQ(Requests("DELETE", target), 1);
  EXPECT_EQ(host_->LogCount("relay sender revocation failed; retrying in the background"), 1);
  // The retry waits its pause on the clock.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::seconds(1));
    return Requests("DELETE", target) >= 2 && coord_->pending_deletes() == 0;
  }));
  EXPECT_EQ(host_->LogCount("relay sender revocation retried"), 1);
  // The relay no longer takes the revoked sender's transfers.
  auto s = testing::SealText(sender_, self_, relay_.Origin());
  EXPECT_FALSE(sender_client_->CreateTransfer(runtime::Context::Background(), mailbox_, token, nullptr, s.env));
}

TEST_F(CoordinatorTest, PeerUpWatches) {
  auto [w, cancel] = coord_->WatchPeerUp("peer-a");
  coord_->PeerConnected("peer-a", /*handoff=*/false);
  EXPECT_FALSE(w->Take().has_value());
  coord_->PeerConnected("peer-a", true);
  coord_->PeerConnected("peer-a", true);
  EXPECT_TRUE(w->Take().has_value());
  EXPECT_FALSE(w->Take().has_value()) << "signals coalesce";
  cancel();
  coord_->PeerConnected("peer-a", true);
  EXPECT_FALSE(w->Take().has_value());
}

}  // namespace
}  // namespace kivo::engine::relay

namespace kivo::engine::relay {
namespace {

class MailboxLoopTest : public testing::RelayRig {};

TEST_F(MailboxLoopTest, ThreeShortStreamsMarkTheOriginUnhealthyOnce) {
  coord_->Reconcile();
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));
  // Each stream ends at once (no time passes on the loop's clock); the
  // loop waits its back-off on that clock and connects again.
  auto drop_and_reconnect = [&](size_t handshakes, std::chrono::milliseconds delay) {
    relay_.CloseStreams(/*abrupt=*/false);
    // The scanner's timer and the loop's back-off timer.
    if (!Eventually([&] { return relay_.OpenStreams() == 0 && clock_.PendingTimers() >= 2; })) return false;
    clock_.Advance(delay - std::chrono::milliseconds(1));
    if (relay_.LastEventIDs().size() >= handshakes) return false;  // waited less than its delay
    clock_.Advance(std::chrono::milliseconds(1));
    return Eventually([&] { return relay_.LastEventIDs().size() >= handshakes && relay_.OpenStreams() == 1; });
  };
  using std::chrono::milliseconds;
  ASSERT_TRUE(drop_and_reconnect(2, milliseconds(500)));
  ASSERT_TRUE(drop_and_reconnect(3, milliseconds(1000)));
  EXPECT_FALSE(coord_->unhealthy(relay_.Origin()));
  ASSERT_TRUE(drop_and_reconnect(4, milliseconds(2000)));
  EXPECT_TRUE(coord_->unhealthy(relay_.Origin()));
  // The mark lasts 60 s from the end of the third short stream (2 s ago).
  clock_.Advance(std::chrono::seconds(57));
  EXPECT_TRUE(coord_->unhealthy(relay_.Origin()));
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(coord_->unhealthy(relay_.Origin()));
}

TEST_F(MailboxLoopTest, AManualRefreshEndsTheReconnectWait) {
  coord_->Reconcile();
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));
  // The relay refuses new streams for a while: the loop backs off.
  // Shared with the relay's threads, which outlive the test body.
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  relay_.SetInject([refuse](const relayclient::testrelay::Seen& s) -> std::optional<relayclient::testrelay::Reply> {
    if (*refuse && s.method == "GET" && s.target.find("/events") != std::string::npos) {
      return relayclient::testrelay::Reply{503, {}, "", false, false};
    }
    return std::nullopt;
  });
  relay_.CloseStreams(false);
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 0; }));
  *refuse = false;
  // No time passes, so only the refresh can end the wait.
  const auto before = relay_.LastEventIDs().size();
  coord_->Refresh();
  EXPECT_TRUE(Eventually([&] {
    coord_->Refresh();
    return relay_.LastEventIDs().size() > before && relay_.OpenStreams() == 1;
  }));
}

}  // namespace
}  // namespace kivo::engine::relay

namespace kivo::engine::relay {
namespace {

// A peer plug-in with the relay bridge: it asks for a profile for its one
// connected peer on every push, as the built-in one does.
class BridgePlugin final : public plugin::Plugin, public plugin::PeerRelayBridge {
 public:
  explicit BridgePlugin(std::string peer) : peer_(std::move(peer)) {}
  Status Close(const plugin::Context&) override { return Ok(); }
  Status Init(const plugin::Context&, plugin::Host&, const plugin::Config&) override { return Ok(); }
  plugin::Spec GetSpec() const override { return {}; }
  Status Start(const plugin::Context&) override { return Ok(); }
  void PushRelayProfiles() override {
    std::function<std::pair<plugin::RelayProfile, bool>(const std::string&)> provide;
    {
      base::MutexLock l(mu);
      ++pushes;
      provide = provide_;
    }
    if (!provide) return;
    auto got = provide(peer_);
    base::MutexLock l(mu);
    if (got.second) profiles.push_back(got.first);
  }
  void SetRelayCallbacks(std::function<std::pair<plugin::RelayProfile, bool>(const std::string&)> provide,
                         std::function<void(const std::string&, const plugin::RelayProfile&)> on_peer) override {
    base::MutexLock l(mu);
    ++binds;
    provide_ = std::move(provide);
    on_peer_ = std::move(on_peer);
  }
  void WakePeer(const std::string&) override {}
  void Deliver(const plugin::RelayProfile& p) {
    std::function<void(const std::string&, const plugin::RelayProfile&)> f;
    {
      base::MutexLock l(mu);
      f = on_peer_;
    }
    f(peer_, p);
  }

  base::Mutex mu;
  int pushes GUARDED_BY(mu) = 0;
  int binds GUARDED_BY(mu) = 0;
  std::vector<plugin::RelayProfile> profiles GUARDED_BY(mu);

 private:
  const std::string peer_;
  std::function<std::pair<plugin::RelayProfile, bool>(const std::string&)> provide_ GUARDED_BY(mu);
  std::function<void(const std::string&, const plugin::RelayProfile&)> on_peer_ GUARDED_BY(mu);
};

class BridgeTest : public testing::RelayRig {};

TEST_F(BridgeTest, PushesHandTheSessionProfilesBothWays) {
  auto p = std::make_shared<BridgePlugin>(sender_.DeviceID());
  {
    base::MutexLock l(host_->mu);
    host_->plugins.push_back(p);
  }
  coord_->Reconcile();
  {
    base::MutexLock l(p->mu);
    EXPECT_EQ(p->binds, 1);
    EXPECT_EQ(p->pushes, 1);
    ASSERT_EQ(p->profiles.size(), 1u);
    EXPECT_EQ(p->profiles[0].mailbox_id, mailbox_);
    EXPECT_TRUE(p->profiles[0].signature.empty()) << "a single-origin peer gets no signature";
  }
  // A limit change pushes again without binding again.
  SetMaxBytes(1000);
  coord_->Reconcile();
  {
    base::MutexLock l(p->mu);
    EXPECT_EQ(p->binds, 1);
    EXPECT_EQ(p->pushes, 2);
    ASSERT_EQ(p->profiles.size(), 2u);
    EXPECT_EQ(p->profiles[1].max_bytes, 1000);
  }
  // The peer's own profile, through the sink, becomes its route.
  plugin::RelayProfile theirs;
  theirs.relay_origin = relay_.Origin();
  theirs.mailbox_id = *relaycrypto::DeriveMailboxID(relay_.Origin(), sender_.Public());
  theirs.delivery_token = "their-token";
  p->Deliver(theirs);
  auto route = host_->DB().relay().RelayRoute(sender_.DeviceID());
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->DeliveryToken, "their-token");
  EXPECT_FALSE(route->MultiOrigin);
  // Once the coordinator is gone, the plug-in's callbacks do nothing.
  coord_.reset();
  p->Deliver(theirs);
  base::MutexLock l(p->mu);
  EXPECT_EQ(p->profiles.size(), 2u);
}

}  // namespace
}  // namespace kivo::engine::relay
