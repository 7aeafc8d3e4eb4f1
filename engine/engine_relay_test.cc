// The relay authentication signal reaches the relay coordinator, before
// and after the engine runs, and is harmless without one.
#include <atomic>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"

namespace kivo::engine::testing {
namespace {

class CountingRelay final : public RelaySlot {
 public:
  explicit CountingRelay(std::atomic<int>& n) : n_(n) {}
  void Reconcile() override {}
  void Stop() override {}
  void NotifyAuthChanged() override { ++n_; }
  void Refresh() override { ++refreshes; }
  std::atomic<int> refreshes{0};

 private:
  std::atomic<int>& n_;
};

TEST(EngineRelay, AuthChangesReachTheCoordinator) {
  TestDir dir;
  std::atomic<int> signals{0};
  NewSeams seams;
  seams.slots.relay = std::make_unique<CountingRelay>(signals);
  auto e = Engine::New(Bg(), TestOptions(dir.path()), std::move(seams));
  ASSERT_TRUE(e) << e.error().Text();
  (*e)->NotifyRelayAuthChanged();
  ASSERT_TRUE((*e)->Start(Bg()));
  (*e)->NotifyRelayAuthChanged();
  EXPECT_EQ(signals.load(), 2);
  ASSERT_TRUE((*e)->Close(Bg()));
  (*e)->NotifyRelayAuthChanged();  // after close: still only a signal
  EXPECT_EQ(signals.load(), 3);

  TestDir plain;
  auto least = Engine::New(Bg(), TestOptions(plain.path()), NewSeams{});
  ASSERT_TRUE(least) << least.error().Text();
  (*least)->NotifyRelayAuthChanged();
  ASSERT_TRUE((*least)->Close(Bg()));
}

TEST(EngineRelay, AManualRefreshReachesTheCoordinatorOnlyThroughTheEngine) {
  TestDir dir;
  std::atomic<int> signals{0};
  NewSeams seams;
  auto relay = std::make_unique<CountingRelay>(signals);
  CountingRelay* seen = relay.get();
  seams.slots.relay = std::move(relay);
  auto e = Engine::New(Bg(), TestOptions(dir.path()), std::move(seams));
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_TRUE((*e)->Start(Bg()));
  ASSERT_TRUE((*e)->RefreshRelay(Bg()));
  EXPECT_EQ(seen->refreshes.load(), 1);
  auto [ended, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  EXPECT_FALSE((*e)->RefreshRelay(ended)) << "the engine's entry refuses an ended call";
  ASSERT_TRUE((*e)->Close(Bg()));
  EXPECT_FALSE((*e)->RefreshRelay(Bg()));
  EXPECT_EQ(seen->refreshes.load(), 1);

  TestDir plain;
  auto least = Engine::New(Bg(), TestOptions(plain.path()), NewSeams{});
  ASSERT_TRUE(least) << least.error().Text();
  ASSERT_TRUE((*least)->Start(Bg()));
  EXPECT_TRUE((*least)->RefreshRelay(Bg())) << "no relay running: no error";
  ASSERT_TRUE((*least)->Close(Bg()));
}

}  // namespace
}  // namespace kivo::engine::testing
