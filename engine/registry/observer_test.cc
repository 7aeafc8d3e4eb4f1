// Pipeline observers: subscriptions, bounded queues, swallowed failures and
// the bounded close.
#include "engine/registry/observer.h"

#include <atomic>

#include <gtest/gtest.h>

#include "engine/registry/registry.h"
#include "engine/registry/test_fakes.h"
#include "internal/runtime/signal.h"

namespace kivo::engine::registry {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

// Events an observer received, with a way to wait for a count.
struct Inbox {
  // Add runs on an observer's thread while the test reads from its own, so each access to the list
  // takes this lock.
  base::Mutex mu;
  base::CondVar cv;
  std::vector<plugin::Event> got GUARDED_BY(mu);
  void Add(const plugin::Event& e) {
    base::MutexLock l(mu);
    got.push_back(e);
    cv.SignalAll();
  }
  // Blocks until at least n events are in, with no time limit, so an event that never comes hangs
  // the test. Returns a copy, which the caller can read without the lock.
  std::vector<plugin::Event> WaitFor(size_t n) {
    base::MutexLock l(mu);
    while (got.size() < n) cv.Wait(mu);
    return got;
  }
  size_t Size() {
    base::MutexLock l(mu);
    return got.size();
  }
};

TEST(Observers, SubscriptionsAndOneTimePerNotice) {
  runtime::FakeClock clock;
  Deps d;
  d.clock = &clock;
  Registry reg(d);
  Inbox deleted, all;
  auto only_deleted = testing::InstanceOf(std::make_shared<testing::FakeObserver>(
      testing::SpecOf("acme.del", {"observer"}), [&](auto&, const plugin::Event& e) {
        deleted.Add(e);
        return Ok();
      }));
  // Narrows this instance to one kind. The other instance is left without such a list and is
  // expected to get every kind that is delivered.
  only_deleted.events = {"clipboard.deleted"};
  auto every = testing::InstanceOf(std::make_shared<testing::FakeObserver>(
      testing::SpecOf("acme.all", {"observer"}), [&](auto&, const plugin::Event& e) {
        all.Add(e);
        return Ok();
      }));
  ASSERT_TRUE(reg.Load(Context::Background(), {only_deleted, every}));
  reg.NotifyItems("clipboard.committed", {"h0"});
  reg.NotifyItems("clipboard.deleted", {"h1", "h2", "h3"});
  reg.NotifyItems("clipboard.captured", {"h4"});  // a pipeline kind: never delivered
  // One empty id still counts as one notice, and gives one event with an empty item_id.
  reg.NotifyItems("app.started", {""});
  auto got = deleted.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].kind, "clipboard.deleted");
    EXPECT_EQ(got[i].item_id, "h" + std::to_string(i + 1));
    EXPECT_EQ(got[i].at_ms, got[0].at_ms);
  }
  // Five is 1 committed, 3 deleted and 1 started. Had the captured notice been delivered, it would
  // have come fifth, ahead of "app.started".
  auto every_got = all.WaitFor(5);
  EXPECT_EQ(every_got.front().kind, "clipboard.committed");
  EXPECT_EQ(every_got.back().kind, "app.started");
  EXPECT_EQ(every_got.back().item_id, "");
  // Ends the observers while the inboxes their callbacks refer to still exist; those are declared
  // after the registry and so would be destroyed before it.
  reg.Close(Context::Background());
  EXPECT_EQ(deleted.Size(), 3u);
}

TEST(Observers, AFullQueueDropsOnlyThatObserversEvents) {
  runtime::FakeClock clock;
  runtime::Signal entered, release;
  std::atomic<int> slow_calls{0};
  PipelineObserver slow("acme.slow", {"clipboard.committed"}, [&](auto&, auto&) -> Status {
    // Only the first call blocks. Later ones return at once, so the backlog clears quickly after
    // the release.
    if (slow_calls++ == 0) {
      entered.Fire();
      release.Wait();
    }
    return Ok();
  }, clock);
  Inbox fast_inbox;
  PipelineObserver fast("acme.fast", {"clipboard.committed"}, [&](auto&, const plugin::Event& e) -> Status {
    fast_inbox.Add(e);
    return Ok();
  }, clock);
  ASSERT_TRUE(slow.Offer({"clipboard.committed", "first", 1}));
  // Makes sure "first" has left the queue and is being handled. If it still took up a place, only
  // 63 of the next 64 offers would fit.
  entered.Wait();
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(slow.Offer({"clipboard.committed", std::to_string(i), 1}));
  EXPECT_FALSE(slow.Offer({"clipboard.committed", "dropped", 1}));
  // The other observer has a queue and thread of its own, so it accepts and handles all ten while
  // the slow one is still blocked.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fast.Offer({"clipboard.committed", std::to_string(i), 1}));
  EXPECT_EQ(fast_inbox.WaitFor(10).size(), 10u);
  // Must precede the Close of the slow observer, which would otherwise wait its full time for a
  // blocked thread.
  release.Fire();
  slow.Close();
  fast.Close();
}

TEST(Observers, FailuresAreSwallowedAndTheNextEventArrives) {
  runtime::FakeClock clock;
  Inbox inbox;
  PipelineObserver o("acme.o", {"clipboard.updated"}, [&](auto&, const plugin::Event& e) -> Status {
    // Recorded before the failure, so the events that throw or fail count towards the three
    // awaited below.
    inbox.Add(e);
    if (e.item_id == "throw") throw std::runtime_error("observer bug");
    if (e.item_id == "fail") return Fail(Error::New("no"));
    return Ok();
  }, clock);
  for (const char* id : {"throw", "fail", "ok"}) o.Offer({"clipboard.updated", id, 1});
  auto got = inbox.WaitFor(3);
  EXPECT_EQ(got[2].item_id, "ok");
}

TEST(Observers, CloseDrainsQueuedEventsAndIsBoundedWhenStuck) {
  runtime::FakeClock clock;
  Inbox inbox;
  runtime::Signal gate;
  auto o = std::make_unique<PipelineObserver>("acme.o", std::vector<std::string>{"clipboard.expired"},
                                              [&](auto&, const plugin::Event& e) -> Status {
                                                // Holds the thread in its first call, so "b" stays
                                                // queued until the gate opens.
                                                if (e.item_id == "a") gate.Wait();
                                                inbox.Add(e);
                                                return Ok();
                                              },
                                              clock, 5s);
  o->Offer({"clipboard.expired", "a", 1});
  o->Offer({"clipboard.expired", "b", 1});
  gate.Fire();
  o->Close();
  EXPECT_EQ(inbox.WaitFor(2).size(), 2u);  // the queued event came through the drain
  o->Close();                              // a second close only waits

  // An observer that never returns: close gives up after its wait.
  runtime::Signal never;
  PipelineObserver stuck("acme.stuck", {"clipboard.expired"}, [&](auto&, auto&) -> Status {
    never.Wait();
    return Ok();
  }, clock, 50ms);
  stuck.Offer({"clipboard.expired", "x", 1});
  // Measured on the real clock, as the fake one given to the observer does not time the wait in
  // Close. Only the lower bound is checked, which a slow machine cannot break.
  auto start = std::chrono::steady_clock::now();
  stuck.Close();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // The callback refers to this local signal, so it has to be released before the test ends. The
  // observer's destructor then calls Close once more and waits for the thread, again for at most
  // 50 ms.
  never.Fire();  // lets the thread end
}

}  // namespace
}  // namespace kivo::engine::registry
