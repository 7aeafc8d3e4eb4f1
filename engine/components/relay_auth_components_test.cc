// The host's official relay provider, given in the engine's options,
// reaches the real relay coordinator: with no relay URL the engine's relay
// runs in fleet mode, asks the provider for the directory and for keys,
// and the engine's authorisation signal wakes the fleet runner. The
// options' injected relay client and client hook reach it too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/relay_auth.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/relayclient/client.h"
#include "internal/relayclient/testrelay/test_relay.h"

namespace kivo::engine::components {
namespace {

runtime::Context Bg() { return runtime::Context::Background(); }

// Knows no key, so no relay request leaves the process.
class CountingAuth final : public OfficialRelayAuthProvider {
 public:
  std::optional<std::string> AccessKey(std::string_view origin) override {
    base::MutexLock l(mu);
    asked.emplace(origin);
    return std::nullopt;
  }
  bool OnUnauthorized(const runtime::Context&, std::string_view, std::string_view) override { return false; }
  void EnsureDrainingRelayOrigin(const runtime::Context&, std::string_view) override {}
  bool EnsureRelayOrigin(const runtime::Context&, std::string_view) override { return false; }
  RelayDirectoryAnswer RelayDirectory(const runtime::Context&, bool) override {
    base::MutexLock l(mu);
    ++reads;
    return {"", {}, true};
  }
  int Reads() {
    base::MutexLock l(mu);
    return reads;
  }
  bool Asked(std::string_view origin) {
    base::MutexLock l(mu);
    return asked.contains(std::string(origin));
  }
  base::Mutex mu;
  int reads GUARDED_BY(mu) = 0;
  std::set<std::string> asked GUARDED_BY(mu);
};

// Options of an engine on the real slots with the relay on and no relay
// URL.
Options RelayOptions(const fsutil::testing::TestDir& dir) {
  Options o;
  o.data_dir = dir.path() + "/data";
  o.audit = AuditOptions{};
  o.audit->disabled = true;
  o.settings = DefaultSettings();
  o.settings.sync.enabled = true;
  o.settings.sync.relay.enabled = true;
  o.settings.sync.relay.url = "";
  return o;
}

std::unique_ptr<Engine> StartOnRealSlots(const Options& o, runtime::FakeClock& clock) {
  NewSeams seams;
  RealSlotOptions so;
  so.data_dir = o.data_dir;
  FillRealSlots(seams, clock, so);
  seams.clock = &clock;
  auto made = Engine::New(Bg(), o, std::move(seams));
  EXPECT_TRUE(made) << made.error().Text();
  if (!made) return nullptr;
  EXPECT_TRUE((*made)->Start(Bg()));
  return std::move(*made);
}

bool Soon(const std::function<bool()>& p) { return base::testing::WaitUntil(p, std::chrono::seconds(10)); }

// Requests of `relay` whose target contains `part`.
int RelayRequests(const relayclient::testrelay::Relay& relay, std::string_view part) {
  int n = 0;
  for (const auto& r : relay.Requests()) n += r.target.find(part) != std::string::npos;
  return n;
}

TEST(RelayAuthComponents, TheEnginesOfficialProviderRunsTheRelayInFleetMode) {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  auto auth = std::make_shared<CountingAuth>();
  Options o = RelayOptions(dir);
  o.relay_auth = auth;
  auto e = StartOnRealSlots(o, clock);
  ASSERT_NE(e, nullptr);

  auto soon = Soon;
  ASSERT_TRUE(soon([&] { return auth->Reads() > 0; })) << "the fleet runner reads the directory";
  EXPECT_TRUE(soon([&] { return auth->Asked(relayclient::kDefaultOrigin); }))
      << "the primary client asks the provider for its key";
  const int reads = auth->Reads();
  e->NotifyRelayAuthChanged();
  EXPECT_TRUE(soon([&] { return auth->Reads() > reads; })) << "the signal wakes the fleet runner";
  ASSERT_TRUE(e->Close(Bg()));
}

TEST(RelayAuthComponents, AnInjectedRelayClientIsTheRelayAndKeepsFleetModeOff) {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  relayclient::testrelay::Relay relay;
  auto auth = std::make_shared<CountingAuth>();
  Options o = RelayOptions(dir);
  o.relay_auth = auth;
  auto injected = relayclient::Client::New({.base_url = relay.Origin()});
  ASSERT_TRUE(injected) << injected.error().Text();
  o.relay_client = *injected;
  std::atomic<bool> hooked{false};
  o.configure_relay_client = [&hooked](relayclient::Config&) { hooked = true; };
  auto e = StartOnRealSlots(o, clock);
  ASSERT_NE(e, nullptr);
  // With no relay URL the injected client's origin is the relay: its
  // mailbox is listed there.
  EXPECT_TRUE(Soon([&] { return RelayRequests(relay, "/v1/relay/mailboxes/") > 0; }));
  ASSERT_TRUE(e->Close(Bg()));
  EXPECT_EQ(auth->Reads(), 0) << "no fleet runner read the directory";
  EXPECT_FALSE(auth->Asked(relayclient::kDefaultOrigin)) << "no client of the default origin was made";
  EXPECT_FALSE(hooked) << "the injected client is not made, so the hook never sees it";
}

TEST(RelayAuthComponents, TheClientHookAdjustsTheRelayClientsTheEngineMakes) {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  relayclient::testrelay::Options ro;
  ro.access_keys = {"from-hook"};
  relayclient::testrelay::Relay relay(ro);
  Options o = RelayOptions(dir);
  o.settings.sync.relay.url = relay.Origin();
  o.settings.sync.relay.access_key = "from-settings";
  std::atomic<int> seen{0};
  o.configure_relay_client = [&seen, origin = relay.Origin()](relayclient::Config& c) {
    EXPECT_EQ(c.base_url, origin);
    EXPECT_EQ(c.access_key, "from-settings") << "the hook comes after the engine's own settings";
    c.access_key = "from-hook";
    ++seen;
  };
  auto e = StartOnRealSlots(o, clock);
  ASSERT_NE(e, nullptr);
  // The relay takes only the hook's key.
  EXPECT_TRUE(Soon([&] {
    for (const auto& r : relay.Requests()) {
      if (r.target.find("/v1/relay/") != std::string::npos && r.Header("X-Kivo-Relay-Key") == "from-hook")
        return true;
    }
    return false;
  }));
  ASSERT_TRUE(e->Close(Bg()));
  EXPECT_GE(seen.load(), 1);
}

}  // namespace
}  // namespace kivo::engine::components
