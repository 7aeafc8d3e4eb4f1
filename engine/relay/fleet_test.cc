// Fleet mode: the official provider's directory, per-origin clients and
// mailboxes, fleet profiles and routes.
#include <gtest/gtest.h>

#include "engine/relay/fleet_testutil_test.h"
#include "internal/encoding/encoding.h"

namespace kivo::engine::relay {
namespace {

using testing::FleetTest;
using testing::KeyAuth;
using testing::KeyOf;

TEST_F(FleetTest, TheDirectoryAndFleetModeFollowTheProvider) {
  const std::string def(relayclient::kDefaultOrigin);
  // Off: no directory, and the provider is not asked.
  EXPECT_FALSE(coord_->ReadDirectory(runtime::Context::Background(), false).present);
  EXPECT_EQ(auth_->Reads(), 0);

  // An empty URL with the official provider: fleet mode on the default.
  coord_->Reconcile();
  ASSERT_TRUE(coord_->active());
  EXPECT_TRUE(coord_->fleet_enabled());
  EXPECT_EQ(coord_->primary_origin(), def);
  auto dir = coord_->ReadDirectory(runtime::Context::Background(), true);
  EXPECT_TRUE(dir.present);
  EXPECT_EQ(dir.recommended, eu_);
  EXPECT_EQ(dir.trusted, (std::vector<std::string>{eu_, us_}));
  {
    base::MutexLock l(auth_->mu);
    EXPECT_GE(auth_->refreshed, 1) << "the refresh flag reaches the provider";
  }

  // A configured URL: ordinary mode, the directory is never present.
  {
    base::MutexLock l(host_->mu);
    host_->settings.sync.relay.url = relay_.Origin();
  }
  coord_->Reconcile();
  EXPECT_FALSE(coord_->fleet_enabled());
  const int reads = auth_->Reads();
  EXPECT_FALSE(coord_->ReadDirectory(runtime::Context::Background(), true).present);
  EXPECT_EQ(auth_->Reads(), reads);

  // A provider of keys only is no fleet.
  {
    base::MutexLock l(host_->mu);
    host_->settings.sync.relay.url = "";
    host_->auth = std::make_shared<KeyAuth>(relay_.Origin(), "k");
  }
  coord_->Reconcile();
  EXPECT_TRUE(coord_->active());
  EXPECT_FALSE(coord_->fleet_enabled());
  EXPECT_EQ(coord_->primary_origin(), def);
  EXPECT_FALSE(coord_->ReadDirectory(runtime::Context::Background(), true).present);

  coord_->Stop();
  EXPECT_FALSE(coord_->ReadDirectory(runtime::Context::Background(), true).present);
}

TEST_F(FleetTest, ClientsTakeTheirKeysFromTheProvider) {
  relayclient::testrelay::Options o;
  o.access_keys = {"from-provider"};
  relay_.SetOptions(o);
  {
    base::MutexLock l(host_->mu);
    host_->settings.sync.relay.url = relay_.Origin();
    host_->settings.sync.relay.access_key = "stale";
    host_->auth = std::make_shared<KeyAuth>(relay_.Origin(), "from-provider");
  }
  coord_->Reconcile();
  ASSERT_FALSE(coord_->fleet_enabled());
  // The registration passes only with the provider's key.
  EXPECT_FALSE(TokenForSender().empty());
  bool presented = false;
  for (auto& r : relay_.Requests()) {
    if (r.target.find("/senders/") != std::string::npos) {
      EXPECT_EQ(r.Header("X-Kivo-Relay-Key"), "from-provider");
      presented = true;
    }
  }
  EXPECT_TRUE(presented);
}

TEST_F(FleetTest, AFleetProfileNamesThePreferredOriginAndIsSignedForItsRecipient) {
  coord_->Reconcile();
  ASSERT_TRUE(coord_->fleet_enabled());
  auto [p, ok] = coord_->ProvideProfile(sender_.DeviceID(), true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.relay_origin, eu_);
  EXPECT_EQ(p.mailbox_id, *relaycrypto::DeriveMailboxID(eu_, self_.Public()));
  // (The new mailbox's loop may register the stored token once more.)
  EXPECT_GE(OwnerRequests(eu_relay_, "PUT", "/senders/"), 1) << "the token is registered at the chosen origin";
  EXPECT_EQ(OwnerRequests(us_relay_, "PUT", "/senders/"), 0);
  auto sig = encoding::Base64UrlDecode(p.signature);
  ASSERT_TRUE(sig.has_value());
  auto bytes = ProfileSignedBytes(sender_.DeviceID(), p.relay_origin, p.mailbox_id, p.delivery_token, p.max_bytes,
                                  p.epoch);
  EXPECT_TRUE(identity::VerifyRelayProfile(self_.Public(), bytes, *sig));
  // Replayed to another device, the signature does not hold.
  auto other = ProfileSignedBytes(KeyOf(200).DeviceID(), p.relay_origin, p.mailbox_id, p.delivery_token,
                                  p.max_bytes, p.epoch);
  EXPECT_FALSE(identity::VerifyRelayProfile(self_.Public(), other, *sig));

  EXPECT_TRUE(coord_->has_mailbox(eu_));
  EXPECT_EQ(Official(), (std::map<std::string, int64_t>{{eu_, 0}})) << "the official mailbox is in use";
  auto c1 = coord_->ClientForOrigin(eu_);
  EXPECT_EQ(c1, coord_->ClientForOrigin(eu_));
  EXPECT_EQ(coord_->EnsureMailbox(c1), coord_->EnsureMailbox(c1));
  // A client that is not the registered one of its origin starts nothing.
  relayclient::Config stray;
  stray.base_url = eu_;
  EXPECT_EQ(coord_->EnsureMailbox(*relayclient::Client::New(stray)), nullptr);

  // A peer without fleet support gets the default origin, which this
  // directory does not trust.
  EXPECT_FALSE(coord_->ProvideProfile(sender_.DeviceID(), false).second);
  auth_->SetDirectory(eu_, {eu_, std::string(relayclient::kDefaultOrigin)});
  // (The default origin is unreachable here, so its registration fails:
  // the refusal comes from the relay, after the origin was accepted.)
  const int warnings = host_->LogCount("relay sender registration failed");
  EXPECT_FALSE(coord_->ProvideProfile(sender_.DeviceID(), false).second);
  EXPECT_EQ(host_->LogCount("relay sender registration failed"), warnings + 1);
}

TEST_F(FleetTest, FleetProfilesAreRefusedWithoutATrustedOfficialOriginAndACredential) {
  const identity::Identity stranger = KeyOf(150);
  host_->AddPeer(stranger, false);
  coord_->Reconcile();
  ASSERT_TRUE(coord_->fleet_enabled());
  const std::string plain = eu_relay_.Origin();  // http: never official
  struct Case {
    const char* name;
    std::string recommended;
    std::vector<std::string> trusted;
    std::set<std::string> refused;
    std::string peer;
  };
  const std::vector<Case> cases = {
      {"recommended origin not trusted and no default", eu_, {us_}, {}, sender_.DeviceID()},
      {"trusted list not known yet", "", {}, {}, sender_.DeviceID()},
      {"recommended origin not official", plain, {plain}, {}, sender_.DeviceID()},
      {"the provider refuses a credential", eu_, {eu_, us_}, {eu_}, sender_.DeviceID()},
      {"the peer is not trusted", eu_, {eu_, us_}, {}, stranger.DeviceID()},
  };
  for (const auto& c : cases) {
    auth_->SetDirectory(c.recommended, c.trusted);
    {
      base::MutexLock l(auth_->mu);
      auth_->refused = c.refused;
    }
    EXPECT_FALSE(coord_->ProvideProfile(c.peer, true).second) << c.name;
  }
  EXPECT_EQ(OwnerRequests(eu_relay_, "PUT", "/senders/") + OwnerRequests(us_relay_, "PUT", "/senders/"), 0)
      << "no delivery token was registered anywhere";
}

TEST_F(FleetTest, MultiOriginRoutesSendThroughTheirOriginsClient) {
  coord_->Reconcile();
  ASSERT_TRUE(coord_->fleet_enabled());
  auto ctx = runtime::Context::Background();
  const std::string untrusted = "https://127.0.0.1:1";

  auto out = coord_->Outbound(ctx, true, RouteTo(us_, true));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->client->Origin(), us_);
  EXPECT_EQ(out->client, coord_->ClientForOrigin(us_)) << "one client per origin, shared";
  EXPECT_EQ(out->max_bytes, kDefaultMaxBytes);

  EXPECT_FALSE(coord_->Outbound(ctx, true, RouteTo(untrusted, true))) << "an origin outside the trusted list";
  EXPECT_FALSE(coord_->Outbound(ctx, true, RouteTo(us_, false))) << "an older route may only name the default";
  auto no_token = RouteTo(us_, true);
  no_token.DeliveryToken.clear();
  EXPECT_FALSE(coord_->Outbound(ctx, false, no_token));

  // A strict lookup needs the origin's credential; a loose one does not.
  {
    base::MutexLock l(auth_->mu);
    auth_->refused = {us_};
  }
  EXPECT_FALSE(coord_->Outbound(ctx, true, RouteTo(us_, true)));
  EXPECT_TRUE(coord_->Outbound(ctx, false, RouteTo(us_, true)));

  // The device list's readiness uses the same check.
  ASSERT_TRUE(host_->DB().relay().UpsertRelayRoute(RouteTo(us_, true)).has_value());
  EXPECT_TRUE(coord_->RouteReady(sender_.DeviceID()));
  auth_->SetDirectory(eu_, {eu_});
  EXPECT_FALSE(coord_->RouteReady(sender_.DeviceID()));
}

}  // namespace
}  // namespace kivo::engine::relay
