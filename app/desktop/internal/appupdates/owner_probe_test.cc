// The owner probe: callers share the running probe, a background probe
// that found nothing gets one shared retry, and a caller whose context
// ends gets the status as it is with the context's error.
#include "app/desktop/internal/appupdates/owner_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/base_testutil_test.h"

namespace kivo::appupdates {
namespace {

using namespace std::chrono_literals;

// A find function that blocks until the test releases it.
struct Gate {
  base::Mutex mu;
  base::CondVar cv;
  int open GUARDED_BY(mu) = 0;
  std::atomic<int> calls{0};
  std::vector<OwnerProbe::Found> answers;
  OwnerProbe::Found Find() {
    int n = calls++;
    base::MutexLock l(mu);
    while (open <= n) cv.Wait(mu);
    return answers.at(static_cast<size_t>(n));
  }
  void Release() {
    base::MutexLock l(mu);
    ++open;
    cv.SignalAll();
  }
};

TEST(OwnerProbeTest, CallersShareTheStartUpProbe) {
  Gate g;
  g.answers = {{"direct", true}};
  std::atomic<int> changed{0};
  OwnerProbe probe([&] { return g.Find(); }, [&] { ++changed; });
  EXPECT_EQ(probe.Current().owner, "");
  probe.StartBackground();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      auto r = probe.Resolve(runtime::Context::Background());
      if (r && r->owner == "direct" && r->supported) ++ok;
    });
  }
  ASSERT_TRUE(base::testing::WaitUntil([&] { return g.calls.load() == 1; }, 30s));
  g.Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(probe.Probes(), 1) << "the owner found: no second probe";
  // The change is told once the waiters have their answer, from the
  // probe's own thread: it may come after they return.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return changed.load() == 1; }, 30s)) << changed.load();
  EXPECT_TRUE(probe.Resolve(runtime::Context::Background()));
  EXPECT_EQ(probe.Probes(), 1) << "the owner stays fixed";
}

TEST(OwnerProbeTest, AnEmptyStartUpProbeGetsOneSharedRetry) {
  Gate g;
  g.answers = {{"", false}, {"Snap", false}};
  std::atomic<int> changed{0};
  OwnerProbe probe([&] { return g.Find(); }, [&] { ++changed; });
  probe.StartBackground();
  std::vector<std::thread> callers;
  std::vector<std::string> owners(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      auto r = probe.Resolve(runtime::Context::Background());
      if (r) owners[static_cast<size_t>(i)] = r->owner;
    });
  }
  ASSERT_TRUE(base::testing::WaitUntil([&] { return g.calls.load() == 1; }, 30s));
  g.Release();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return g.calls.load() == 2; }, 30s));
  g.Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(probe.Probes(), 2);
  for (const std::string& o : owners) EXPECT_EQ(o, "Snap");
  EXPECT_EQ(changed.load(), 0) << "no in-app updates: the tray's entry stays hidden";
}

TEST(OwnerProbeTest, AnEndedContextReturnsTheStatusAsItIs) {
  Gate g;
  g.answers = {{"direct", true}};
  OwnerProbe probe([&] { return g.Find(); }, nullptr);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&, ctx = ctx] {
    auto r = probe.Resolve(ctx);
    EXPECT_FALSE(r);
  });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return g.calls.load() == 1; }, 30s));
  cancel();
  t.join();
  EXPECT_EQ(probe.Current().owner, "");
  g.Release();  // the probe still finishes, and the destructor waits for it
}

TEST(OwnerProbeTest, StoredPreferencesMustSpeakOfTheKnownOwner) {
  OwnerProbe probe([] { return OwnerProbe::Found{"direct", true}; }, nullptr);
  // Before the owner is known, nothing a status reply says is kept.
  probe.Store(UpdateStatus{true, "direct", true, true, "2.5.0-build.9"});
  EXPECT_EQ(probe.Current(), UpdateStatus{});
  auto r = probe.Resolve(runtime::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  probe.Store(UpdateStatus{false, "flatpak", true, true, "9.9.9-build.1"});
  EXPECT_EQ(probe.Current(), (UpdateStatus{true, "direct", false, false, ""})) << "another owner's status is not ours";
  probe.Store(UpdateStatus{true, "direct", true, false, "2.5.0-build.9"});
  EXPECT_EQ(probe.Current(), (UpdateStatus{true, "direct", true, false, "2.5.0-build.9"}));
}

}  // namespace
}  // namespace kivo::appupdates
