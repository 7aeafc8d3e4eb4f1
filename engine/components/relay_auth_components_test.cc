// The host's official relay provider, given in the engine's options,
// reaches the real relay coordinator: with no relay URL the engine's relay
// runs in fleet mode, asks the provider for the directory and for keys,
// and the engine's authorisation signal wakes the fleet runner.
#include <gtest/gtest.h>

#include <set>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/relay_auth.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/relayclient/client.h"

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

TEST(RelayAuthComponents, TheEnginesOfficialProviderRunsTheRelayInFleetMode) {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  auto auth = std::make_shared<CountingAuth>();
  Options o;
  o.data_dir = dir.path() + "/data";
  o.audit = AuditOptions{};
  o.audit->disabled = true;
  o.settings = DefaultSettings();
  o.settings.sync.enabled = true;
  o.settings.sync.relay.enabled = true;
  o.settings.sync.relay.url = "";
  o.relay_auth = auth;
  NewSeams seams;
  RealSlotOptions so;
  so.data_dir = o.data_dir;
  FillRealSlots(seams, clock, so);
  seams.clock = &clock;
  auto made = Engine::New(Bg(), o, std::move(seams));
  ASSERT_TRUE(made) << made.error().Text();
  auto e = std::move(*made);
  ASSERT_TRUE(e->Start(Bg()));

  auto soon = [](auto p) { return base::testing::WaitUntil(p, std::chrono::seconds(10)); };
  ASSERT_TRUE(soon([&] { return auth->Reads() > 0; })) << "the fleet runner reads the directory";
  EXPECT_TRUE(soon([&] { return auth->Asked(relayclient::kDefaultOrigin); }))
      << "the primary client asks the provider for its key";
  const int reads = auth->Reads();
  e->NotifyRelayAuthChanged();
  EXPECT_TRUE(soon([&] { return auth->Reads() > reads; })) << "the signal wakes the fleet runner";
  ASSERT_TRUE(e->Close(Bg()));
}

}  // namespace
}  // namespace kivo::engine::components
