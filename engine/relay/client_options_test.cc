// The host's relay client options: a client the host injected takes the
// place of the client of its origin (and keeps fleet mode off), and the
// host's configuration hook has the last word on every client the
// coordinator makes.
#include <gtest/gtest.h>

#include <set>

#include "engine/relay/fleet_testutil_test.h"

namespace kivo::engine::relay {
namespace {

using testing::FleetTest;
using testing::KeyAuth;

// Passes every request on to `inner` and keeps its method and URL.
class CountingTransport final : public relayclient::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<relayclient::Transport> inner) : inner_(std::move(inner)) {}
  relayclient::Result<relayclient::Response> Exchange(const runtime::Context& ctx, const relayclient::Request& req,
                                                      const relayclient::ExchangeOptions& opts) override {
    {
      base::MutexLock l(mu_);
      seen_.push_back(req.method + " " + req.url);
    }
    return inner_->Exchange(ctx, req, opts);
  }
  // Requests of `method` whose URL contains `part`.
  int Count(std::string_view method, std::string_view part) {
    base::MutexLock l(mu_);
    int n = 0;
    for (const auto& s : seen_) {
      if (s.starts_with(std::string(method) + " ") && s.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  size_t size() {
    base::MutexLock l(mu_);
    return seen_.size();
  }

 private:
  const std::shared_ptr<relayclient::Transport> inner_;
  base::Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

class ClientOptionsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    relayclient::Config c;
    c.base_url = relay_.Origin();
    c.transport = injected_transport_;
    injected_ = *relayclient::Client::New(std::move(c));
    base::MutexLock l(host_->mu);
    host_->adjust = [this](relayclient::Config& c) {
      base::MutexLock h(hook_mu_);
      hooked_.push_back(c);
      // The hook's word counts: the client sends through what it set.
      c.transport = std::make_shared<CountingTransport>(c.transport);
      hook_transports_.push_back(std::static_pointer_cast<CountingTransport>(c.transport));
    };
  }
  std::vector<relayclient::Config> Hooked() {
    base::MutexLock l(hook_mu_);
    return hooked_;
  }
  // Requests through the transports the hook handed out.
  int HookedCount(std::string_view method, std::string_view part) {
    base::MutexLock l(hook_mu_);
    int n = 0;
    for (auto& t : hook_transports_) n += t->Count(method, part);
    return n;
  }
  void Inject(std::shared_ptr<relayclient::Client> c) {
    base::MutexLock l(host_->mu);
    host_->injected = std::move(c);
  }

  std::shared_ptr<CountingTransport> injected_transport_ =
      std::make_shared<CountingTransport>(relayclient::CurlTransport());
  std::shared_ptr<relayclient::Client> injected_;
  base::Mutex hook_mu_;
  std::vector<relayclient::Config> hooked_ GUARDED_BY(hook_mu_);
  std::vector<std::shared_ptr<CountingTransport>> hook_transports_ GUARDED_BY(hook_mu_);
};

TEST_F(ClientOptionsTest, AnInjectedClientStandsForItsOriginAndKeepsFleetModeOff) {
  const std::string def(relayclient::kDefaultOrigin);
  const std::string mine = relay_.Origin();
  const std::string other = "http://127.0.0.1:1";
  std::shared_ptr<RelayAuthProvider> official = auth_;
  std::shared_ptr<RelayAuthProvider> keys = std::make_shared<KeyAuth>(mine, "k");
  struct Case {
    const char* name;
    bool inject;
    std::string url;
    std::shared_ptr<RelayAuthProvider> auth;
    bool uses_injected;
    std::string origin;
    bool fleet;
  };
  const std::vector<Case> cases = {
      {"no URL, an injected client and the official provider", true, "", official, true, mine, false},
      {"no URL, an injected client and a provider of keys", true, "", keys, true, mine, false},
      {"no URL, an injected client and no provider", true, "", nullptr, true, mine, false},
      {"the URL names the injected client's origin", true, "  " + mine + "/ ", official, true, mine, false},
      {"the URL names another origin", true, other, official, false, other, false},
      {"no URL, nothing injected and the official provider", false, "", official, false, def, true},
      {"no URL, nothing injected and no provider", false, "", nullptr, false, def, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a stopped relay, as an engine's first run does
    // (the injected client is fixed for an engine's life).
    coord_->Stop();
    Inject(c.inject ? injected_ : nullptr);
    {
      base::MutexLock l(host_->mu);
      host_->settings.sync.relay.url = c.url;
      host_->auth = c.auth;
    }
    const int reads = auth_->Reads();
    const size_t hooked = Hooked().size();
    coord_->Reconcile();
    ASSERT_TRUE(coord_->active()) << c.name;
    EXPECT_EQ(coord_->fleet_enabled(), c.fleet) << c.name;
    EXPECT_EQ(coord_->primary_origin(), c.origin) << c.name;
    auto snap = coord_->Snapshot();
    ASSERT_TRUE(snap.has_value()) << c.name;
    EXPECT_EQ(snap->client == injected_, c.uses_injected) << c.name;
    EXPECT_EQ(snap->client->Origin(), c.origin) << c.name;
    EXPECT_EQ(coord_->mailbox_id(), *relaycrypto::DeriveMailboxID(c.origin, self_.Public())) << c.name;
    EXPECT_EQ(coord_->ClientForOrigin(c.origin), snap->client) << c.name << ": the primary is its origin's client";
    // The hook sees the clients that are made, never the injected one.
    // (The fleet runner may make the preferred origin's client as well.)
    if (c.uses_injected) {
      EXPECT_EQ(Hooked().size(), hooked) << c.name;
    } else {
      ASSERT_GT(Hooked().size(), hooked) << c.name;
      EXPECT_EQ(Hooked()[hooked].base_url, c.origin) << c.name;
    }
    EXPECT_EQ(coord_->ReadDirectory(runtime::Context::Background(), false).present, c.fleet) << c.name;
    if (!c.fleet) {
      EXPECT_EQ(auth_->Reads(), reads) << c.name << ": the directory is not read";
    }
  }
}

TEST_F(ClientOptionsTest, TheInjectedClientCarriesTheRelaysRequests) {
  Inject(injected_);
  coord_->Reconcile();
  ASSERT_TRUE(coord_->active());
  ASSERT_FALSE(coord_->fleet_enabled());
  // The mailbox loop lists the mailbox through the injected client.
  ASSERT_TRUE(Eventually([&] { return injected_transport_->Count("GET", "/mailboxes/" + mailbox_) >= 1; }));
  // A peer's delivery token is registered through it too, and reaches
  // the relay.
  const std::string token = TokenForSender();
  ASSERT_FALSE(token.empty());
  const std::string senders = "/senders/" + relaycrypto::TokenHash(token);
  EXPECT_EQ(injected_transport_->Count("PUT", senders), 1);
  EXPECT_EQ(Requests("PUT", senders), 1);
  // A peer's route at the injected origin is sent over it as well.
  auto out = coord_->Outbound(runtime::Context::Background(), true, RouteTo(relay_.Origin(), false));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->client, injected_);
  // Nothing else was made, nothing asked the official provider.
  EXPECT_TRUE(Hooked().empty());
  EXPECT_EQ(auth_->Reads(), 0);
  EXPECT_EQ(HookedCount("GET", "") + HookedCount("PUT", ""), 0);
}

TEST_F(ClientOptionsTest, TheHostsHookAdjustsEveryMadeClientLast) {
  // Fleet mode: the primary client and one per official origin in use.
  coord_->Reconcile();
  ASSERT_TRUE(coord_->fleet_enabled());
  auto [profile, ok] = coord_->ProvideProfile(sender_.DeviceID(), true);
  ASSERT_TRUE(ok);
  ASSERT_EQ(profile.relay_origin, eu_);
  auto out = coord_->Outbound(runtime::Context::Background(), true, RouteTo(us_, true));
  ASSERT_TRUE(out.has_value());
  (void)coord_->ClientForOrigin(us_);  // kept: not made again

  std::multiset<std::string> origins;
  for (const auto& c : Hooked()) {
    origins.insert(c.base_url);
    // It comes after the provider's hooks and the coordinator's own
    // adjustments.
    EXPECT_TRUE(c.access_key.empty()) << c.base_url;
    EXPECT_TRUE(c.access_key_provider) << c.base_url;
    EXPECT_TRUE(c.on_auth_failure) << c.base_url;
    EXPECT_EQ(c.transport, transport_) << c.base_url;
  }
  EXPECT_EQ(origins, (std::multiset<std::string>{std::string(relayclient::kDefaultOrigin), eu_, us_}));
  // The eu token went out through the transport the hook set.
  EXPECT_GE(HookedCount("PUT", eu_ + "/v1/relay/mailboxes/"), 1);
  EXPECT_EQ(OwnerRequests(us_relay_, "PUT", "/senders/"), 0);

  // Ordinary mode with the settings' key and no provider: the hook sees
  // the key the client will present.
  {
    base::MutexLock l(host_->mu);
    host_->auth = nullptr;
    host_->settings.sync.relay.url = relay_.Origin();
    host_->settings.sync.relay.access_key = "settings-key";
  }
  coord_->Reconcile();
  ASSERT_FALSE(coord_->fleet_enabled());
  auto hooked = Hooked();
  ASSERT_EQ(hooked.size(), 4u);
  EXPECT_EQ(hooked.back().base_url, relay_.Origin());
  EXPECT_EQ(hooked.back().access_key, "settings-key");
  EXPECT_FALSE(hooked.back().access_key_provider);
  ASSERT_TRUE(Eventually([&] { return HookedCount("GET", relay_.Origin() + "/v1/relay/mailboxes/" + mailbox_) >= 1; }));
}

}  // namespace
}  // namespace kivo::engine::relay
