#include "engine/event_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "engine/errors.h"

namespace kivo::engine {
namespace {

using runtime::Context;

struct TestState {
  uint64_t revision = 0;
  std::vector<std::string> names;
};

Context Cancelled() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  return ctx;
}

class EventHubTest : public ::testing::Test {
 protected:
  explicit EventHubTest(ResourcePolicy policy = {}) : hub_("00112233aabbccdd", clock_, policy) {}

  std::unique_ptr<Subscription<TestState>> Sub() {
    auto sub = Subscribe<TestState>(hub_, [](uint64_t rev) -> Result<TestState> { return TestState{rev, {"x"}}; });
    EXPECT_TRUE(sub) << sub.error().Text();
    return sub ? std::move(*sub) : nullptr;
  }

  void PublishN(int n) {
    for (int i = 0; i < n; ++i) hub_.Publish({kEventHistory});
  }

  runtime::FakeClock clock_;
  EventHub hub_;
};

TEST_F(EventHubTest, FirstEventFollowsTheSnapshot) {
  PublishN(5);  // before the subscription: never delivered to it
  auto sub = Sub();
  EXPECT_EQ(sub->Snapshot().revision, 5u);
  clock_.Advance(std::chrono::milliseconds(7));
  hub_.Publish({kEventSettings});
  auto ev = sub->Next(Context::Background());
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->revision, 6u);
  EXPECT_EQ(ev->kind, "settings");
  EXPECT_EQ(ev->instance_id, "00112233aabbccdd");
  EXPECT_EQ(ev->at_ms, clock_.NowMs());
  EXPECT_TRUE(ev->objects.empty());
}

TEST_F(EventHubTest, KindsPublishInOrderWithConsecutiveRevisions) {
  auto sub = Sub();
  std::vector<ObjectRef> objs = {{"device", "d1"}, {"channel", "c1"}};
  EXPECT_EQ(hub_.Publish(objs, {kEventRuntime, kEventCapabilities}), 2u);
  objs[0].id = "changed by caller";
  auto a = sub->Next(Context::Background());
  auto b = sub->Next(Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, "runtime");
  EXPECT_EQ(a->revision, 1u);
  EXPECT_EQ(b->kind, "capabilities");
  EXPECT_EQ(b->revision, 2u);
  std::vector<ObjectRef> want = {{"device", "d1"}, {"channel", "c1"}};
  EXPECT_EQ(a->objects, want);
  EXPECT_EQ(b->objects, want);
  EXPECT_EQ(hub_.Revision(), 2u);
}

TEST_F(EventHubTest, SnapshotIsACopy) {
  auto sub = Sub();
  TestState s = sub->Snapshot();
  s.names.push_back("mine");
  EXPECT_EQ(sub->Snapshot().names.size(), 1u);
}

// The queue bound, for several sizes: a full queue loses nothing; one
// event more costs the subscription, reported exactly once.
TEST(EventHubBound, FullQueueKeepsEverythingOneMoreResyncsOnce) {
  for (int64_t buffer : {1, 5, 128}) {
    SCOPED_TRACE(buffer);
    runtime::FakeClock clock;
    EventHub hub("i", clock, ResourcePolicy{.event_buffer = buffer});
    auto a = Subscribe<TestState>(hub, [](uint64_t r) -> Result<TestState> { return TestState{r}; });
    auto b = Subscribe<TestState>(hub, [](uint64_t r) -> Result<TestState> { return TestState{r}; });
    ASSERT_TRUE(a && b);
    for (int64_t i = 0; i < buffer; ++i) hub.Publish({kEventHistory});
    for (int64_t i = 1; i <= buffer; ++i) {
      auto ev = (*a)->Next(Context::Background());
      ASSERT_TRUE(ev) << ev.error().Text();
      EXPECT_EQ(ev->revision, static_cast<uint64_t>(i));
    }

    // b read nothing: one event past its bound, then more, which a reads
    // as they come.
    for (int64_t i = buffer + 1; i <= buffer + 10; ++i) {
      hub.Publish({kEventHistory});
      auto ev = (*a)->Next(Context::Background());
      ASSERT_TRUE(ev) << ev.error().Text();
      EXPECT_EQ(ev->revision, static_cast<uint64_t>(i));
    }
    EXPECT_EQ(hub.SubscriptionCount(), 2u);
    auto lost = (*b)->Next(Context::Background());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code(), "resync_required");
    EXPECT_EQ(lost.error().message(), "events were lost; subscribe again");
    EXPECT_EQ(hub.SubscriptionCount(), 1u);
    for (int i = 0; i < 3; ++i) {
      auto end = (*b)->Next(Context::Background());
      ASSERT_FALSE(end);
      EXPECT_TRUE(end.error().Is(kEndOfStream)) << end.error().Text();
    }
    hub.Publish({kEventHistory});
    EXPECT_TRUE((*b)->Next(Context::Background()).error().Is(kEndOfStream));
  }
}

TEST_F(EventHubTest, DefaultPolicyBounds) {
  auto sub = Sub();
  PublishN(128);
  for (uint64_t i = 1; i <= 128; ++i) ASSERT_EQ(sub->Next(Context::Background())->revision, i);
  PublishN(129);
  EXPECT_EQ(sub->Next(Context::Background()).error().code(), "resync_required");

  std::vector<std::unique_ptr<Subscription<TestState>>> subs;
  for (int i = 0; i < 16; ++i) subs.push_back(Sub());
  EXPECT_EQ(hub_.SubscriptionCount(), 16u);
  auto extra = Subscribe<TestState>(hub_, [](uint64_t r) -> Result<TestState> { return TestState{r}; });
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().code(), "resource_exhausted");
  EXPECT_EQ(extra.error().message(), "too many subscriptions");
  subs.back()->Close();
  EXPECT_EQ(hub_.SubscriptionCount(), 15u);
  EXPECT_TRUE(Subscribe<TestState>(hub_, [](uint64_t r) -> Result<TestState> { return TestState{r}; }));
  // Dropping a subscription closes it too.
  subs.clear();
  EXPECT_EQ(hub_.SubscriptionCount(), 0u);
}

TEST_F(EventHubTest, SnapshotErrorOpensNothing) {
  auto sub = Subscribe<TestState>(hub_, [](uint64_t) -> Result<TestState> {
    return Fail(NewErr(kUnavailable, "state unavailable"));
  });
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "state unavailable");
  EXPECT_EQ(hub_.SubscriptionCount(), 0u);
}

TEST_F(EventHubTest, QueuedEventsAreNotReturnedAfterClose) {
  auto sub = Sub();
  PublishN(3);
  sub->Close();
  sub->Close();  // harmless
  EXPECT_TRUE(sub->Next(Context::Background()).error().Is(kEndOfStream));
  EXPECT_EQ(hub_.SubscriptionCount(), 0u);
}

TEST_F(EventHubTest, EndedContextStillReadsQueuedEvents) {
  auto sub = Sub();
  PublishN(1);
  Context done = Cancelled();
  auto ev = sub->Next(done);
  ASSERT_TRUE(ev);
  auto none = sub->Next(done);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "cancelled");
}

template <class State>
void AwaitWaiter(const Subscription<State>& sub) {
  while (!sub.Waiting()) std::this_thread::yield();
}

TEST_F(EventHubTest, WaitingNextWakesOnPublishCloseAndCancel) {
  auto sub = Sub();
  std::thread pub([&] {
    AwaitWaiter(*sub);
    hub_.Publish({kEventApply});
  });
  auto ev = sub->Next(Context::Background());
  pub.join();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, "apply");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    AwaitWaiter(*sub);
    c();
  });
  auto cancelled = sub->Next(ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), "cancelled");

  std::thread closer([&] {
    AwaitWaiter(*sub);
    sub->Close();
  });
  auto end = sub->Next(Context::Background());
  closer.join();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kEndOfStream));
}

// Next, waiting ten seconds at most: the context's end wakes a reader
// whose wake was lost (it then still takes the queued event), so a call
// that needed five seconds or more is a lost wake and fails the test
// instead of hanging it.
template <class Sub>
Result<Event> NextSoon(Sub& sub) {
  const auto start = std::chrono::steady_clock::now();
  auto ev = sub.Next(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)).first);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "a wake was lost";
  return ev;
}

// Under a DeferredWakes the event is queued at once but its waiting reader
// is woken only when the outermost scope ends; outside one, Publish wakes
// it as before. A reader that is not waiting takes the queued event on its
// next call.
TEST_F(EventHubTest, DeferredWakesHoldAWaitingReadersWakeUntilTheOutermostScopeEnds) {
  auto sub = Sub();
  Result<Event> got = Fail(Error::New("not run"));
  std::thread reader([&] { got = NextSoon(*sub); });
  AwaitWaiter(*sub);
  {
    DeferredWakes outer;
    {
      DeferredWakes inner;
      hub_.Publish({kEventHistory});
    }
    // Had the inner scope or Publish woken it, the reader would be gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sub->Waiting());
  }
  reader.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->kind, "history");
  EXPECT_EQ(got->revision, 1u);

  // Queued while nobody waits: the next call finds it without a wake.
  {
    DeferredWakes scope;
    hub_.Publish({kEventAudit});
  }
  auto ev = sub->Next(Cancelled());
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->revision, 2u);

  // A later scope on the same thread owes nothing from the earlier ones.
  std::thread second([&] { got = NextSoon(*sub); });
  AwaitWaiter(*sub);
  hub_.Publish({kEventApply});
  second.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->kind, "apply");
}

TEST_F(EventHubTest, SecondConcurrentNextFailsInUse) {
  auto sub = Sub();
  Result<Event> first = Fail(Error::New("not run"));
  std::thread waiter([&] { first = sub->Next(Context::Background()); });

  // While the waiter is inside Next, a second call fails at once.
  AwaitWaiter(*sub);
  auto second = sub->Next(Cancelled());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "in_use: another Next is waiting on this subscription");
  hub_.Publish({kEventAudit});
  waiter.join();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->kind, "audit");
}

TEST_F(EventHubTest, CloseAllEndsStreamsAndRefusesNewOnes) {
  auto sub = Sub();
  PublishN(2);
  hub_.CloseAll();
  EXPECT_TRUE(sub->Next(Context::Background()).error().Is(kEndOfStream));
  auto late = Subscribe<TestState>(hub_, [](uint64_t r) -> Result<TestState> { return TestState{r}; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), "closed");
}

TEST(EventHubLifetime, SubscriptionMayOutliveTheHub) {
  runtime::FakeClock clock;
  std::unique_ptr<Subscription<TestState>> sub;
  {
    EventHub hub("i", clock, {});
    sub = std::move(*Subscribe<TestState>(hub, [](uint64_t r) -> Result<TestState> { return TestState{r}; }));
    hub.Publish({kEventLifecycle});
  }
  EXPECT_TRUE(sub->Next(Context::Background()).error().Is(kEndOfStream));
  sub->Close();
}

// Publishers race on several threads while readers follow. Every reader
// must see gapless increasing revisions from its snapshot on, and either
// every event or, on overflow, a single "resync_required" then the end.
TEST(EventHubConcurrency, RevisionsAreGaplessUnderConcurrentPublishers) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 1500;
  constexpr uint64_t kTotal = kPublishers * kPerPublisher;
  runtime::FakeClock clock;
  // Large enough that the roomy reader cannot overflow.
  EventHub hub("i", clock, ResourcePolicy{.event_buffer = static_cast<int64_t>(kTotal)});
  EventHub small_hub("j", clock, ResourcePolicy{.event_buffer = 8});

  auto take = [](uint64_t r) -> Result<TestState> { return TestState{r}; };
  auto roomy = std::move(*Subscribe<TestState>(hub, take));
  auto tight = std::move(*Subscribe<TestState>(small_hub, take));

  // Half the publishers hold their wakes back to the end of a scope, as
  // the engine's history commits do; a wake lost either way leaves a reader
  // waiting for its bounded context to end.
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&, deferred = p % 2 == 1] {
      for (int i = 0; i < kPerPublisher; ++i) {
        std::optional<DeferredWakes> scope;
        if (deferred) scope.emplace();
        hub.Publish({kEventOperations});
        small_hub.Publish({kEventOperations});
      }
    });
  }

  uint64_t last = 0;
  for (uint64_t i = 0; i < kTotal; ++i) {
    auto ev = NextSoon(*roomy);
    ASSERT_TRUE(ev) << ev.error().Text();
    ASSERT_EQ(ev->revision, last + 1);
    last = ev->revision;
  }

  uint64_t tight_last = 0;
  int resyncs = 0;
  for (;;) {
    auto ev = NextSoon(*tight);
    if (!ev) {
      ASSERT_EQ(ev.error().code(), "resync_required") << ev.error().Text();
      ++resyncs;
      break;
    }
    ASSERT_EQ(ev->revision, tight_last + 1);
    tight_last = ev->revision;
    if (tight_last == kTotal) break;
  }
  for (auto& t : pubs) t.join();
  if (resyncs == 1) {
    EXPECT_TRUE(tight->Next(Context::Background()).error().Is(kEndOfStream));
  }
  EXPECT_EQ(hub.Revision(), kTotal);
  EXPECT_EQ(small_hub.Revision(), kTotal);
}

// What a read ended in: the error's code, or the kind of the event it got.
std::string Outcome(const Result<Event>& r) { return r ? "an event of kind " + r->kind : r.error().code(); }

// A subscriber that names its kinds: the others are neither queued for it
// (a one-event queue survives any number of them) nor wake it, and a
// change of the filter holds for the next event, on a stream already open.
TEST(EventHubFilter, OtherKindsAreNeitherQueuedNorWakeTheReader) {
  runtime::FakeClock clock;
  EventHub hub("i", clock, ResourcePolicy{.event_buffer = 1});
  auto take = [](uint64_t r) -> Result<TestState> { return TestState{r}; };
  auto filter = std::make_shared<EventFilter>(std::initializer_list<std::string_view>{kEventReceived});
  auto sub = std::move(*Subscribe<TestState>(hub, take, filter));
  auto all = std::move(*Subscribe<TestState>(hub, take));

  for (int i = 0; i < 5; ++i) hub.Publish({kEventHistory, kEventAudit});
  ASSERT_EQ(Outcome(sub->Next(Cancelled())), "cancelled") << "events of other kinds were queued";
  Result<Event> got = Fail(Error::New("not run"));
  std::thread reader([&] { got = NextSoon(*sub); });
  AwaitWaiter(*sub);
  hub.Publish({kEventHistory});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sub->Waiting()) << "an event of another kind woke the reader";
  hub.Publish({kEventReceived});
  reader.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->kind, "received");
  EXPECT_EQ(got->revision, 12u);
  // The unfiltered one of the same size overflowed long ago.
  EXPECT_EQ(Outcome(all->Next(Context::Background())), "resync_required");

  // Widened while open: the next history event is queued, and a kind the
  // engine does not name is still left out.
  filter->Set({kEventReceived, kEventHistory});
  EXPECT_TRUE(filter->Wants("history"));
  EXPECT_FALSE(filter->Wants("someone's own"));
  hub.Publish({"someone's own"});
  hub.Publish({kEventHistory});
  auto ev = sub->Next(Cancelled());
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->kind, "history");
  EXPECT_EQ(ev->revision, 14u);
  // Narrowed: nothing queued, the queue stays empty.
  filter->Set({});
  hub.Publish({kEventReceived, kEventHistory});
  EXPECT_EQ(Outcome(sub->Next(Cancelled())), "cancelled");
  EXPECT_TRUE(EventFilter().Wants("someone's own"));
}

// Publishers of mixed kinds race, two of them holding their wakes back as
// commits do; a subscriber of "received" alone gets every one of those,
// in revision order, and nothing else, and one of every kind still gets
// everything gapless.
TEST(EventHubFilter, AFilteringReaderGetsEachOfItsKindInOrderBesideMixedPublishers) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 1000;
  constexpr std::string_view kKinds[] = {kEventHistory, kEventReceived, kEventAudit, kEventOperations, kEventApply};
  runtime::FakeClock clock;
  EventHub hub("i", clock, ResourcePolicy{.event_buffer = kPublishers * kPerPublisher});
  auto take = [](uint64_t r) -> Result<TestState> { return TestState{r}; };
  auto only_received = std::make_shared<const EventFilter>(std::initializer_list<std::string_view>{kEventReceived});
  auto received = std::move(*Subscribe<TestState>(hub, take, only_received));
  auto all = std::move(*Subscribe<TestState>(hub, take));

  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) {
        std::optional<DeferredWakes> scope;
        if (p % 2 == 1) scope.emplace();
        hub.Publish({kKinds[static_cast<size_t>(i + p) % std::size(kKinds)]});
      }
    });
  }
  // Read while they publish, so that the reader waits and is woken; the
  // order is checked against the full stream below.
  std::vector<uint64_t> got;
  for (int i = 0; i < kPublishers * kPerPublisher / static_cast<int>(std::size(kKinds)); ++i) {
    auto ev = NextSoon(*received);
    if (!ev) {
      ADD_FAILURE() << ev.error().Text();
      break;
    }
    got.push_back(ev->revision);
    if (ev->kind != "received") {
      ADD_FAILURE() << "handed a \"" << ev->kind << "\" event";
      break;
    }
  }
  for (auto& t : pubs) t.join();
  EXPECT_EQ(Outcome(received->Next(Cancelled())), "cancelled") << "more than the received events";

  std::vector<uint64_t> want;
  for (uint64_t r = 1; r <= hub.Revision(); ++r) {
    auto ev = all->Next(Cancelled());
    ASSERT_TRUE(ev) << ev.error().Text();
    ASSERT_EQ(ev->revision, r);
    if (ev->kind == "received") want.push_back(r);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kivo::engine
