/*
 * Exercises Context from creation to end: how an end travels down a chain, which reason is kept,
 * which clock and timer a deadline uses, and what stays registered afterwards. Most deadline tests
 * move a FakeClock, whose Advance ends the due contexts on the calling thread, so the next line
 * can check the result. PendingCallbacks and PendingTimers act as leak counters, and they must
 * fall back as children are cancelled or dropped. Where a second thread is needed, Signal and
 * Waiters order the steps.
 */
#include "internal/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base_testutil_test.h"
#include "internal/runtime/signal.h"
#include "internal/runtime/wait_group.h"

namespace kivo::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr ErrorKind kPeerGone{"peer went away"};
constexpr ErrorKind kShutdown{"shutting down"};

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  // The token of a context that cannot end reports that no stop can ever be requested.
  EXPECT_FALSE(bg.StopToken().stop_possible());
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
  bool ran = false;
  {
    auto reg = bg.OnDone([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(bg.PendingCallbacks(), 0u);  // nothing piles up on the root
  EXPECT_EQ(&bg.clock(), &SystemClock());
}

// root -> a (cancel cause) -> b (timeout) -> c (cancel)
struct Chain {
  // Members are built in this order and destroyed in reverse, so the clock outlives the contexts
  // timed on it, and each context finds its parent ready.
  FakeClock clock;
  Context root = Context::BackgroundWithClock(clock);
  // The root has no cancel function, so r gives tests a way to end the whole chain from the top.
  std::pair<Context, CancelFunc> r = Context::WithCancel(root);
  std::pair<Context, CancelCauseFunc> a = Context::WithCancelCause(r.first);
  std::pair<Context, CancelFunc> b = Context::WithTimeout(a.first, seconds(30));
  std::pair<Context, CancelFunc> c = Context::WithCancel(b.first);
};

TEST(Context, CancelReachesEveryDescendantAndNoAncestor) {
  Chain ch;
  // Err is the fixed kCanceled at each level below, while the error passed here travels down
  // unchanged as the Cause.
  ch.a.second(Error::Of(kPeerGone));
  EXPECT_FALSE(ch.r.first.Done());
  for (const Context* x : {&ch.a.first, &ch.b.first, &ch.c.first}) {
    ASSERT_TRUE(x->Done());
    EXPECT_TRUE(x->Err()->Is(kCanceled));
    EXPECT_TRUE(x->Cause()->Is(kPeerGone)) << x->Cause()->Text();
  }
  // The deadline timer of the ended middle context is released.
  EXPECT_EQ(ch.clock.PendingTimers(), 0u);
}

TEST(Context, CancelFromTopEndsAllLevels) {
  Chain ch;
  // This cancel function takes no cause, so Cause falls back to Err at each level, even for a,
  // which could have carried its own.
  ch.r.second();
  for (const Context* x : {&ch.r.first, &ch.a.first, &ch.b.first, &ch.c.first}) {
    ASSERT_TRUE(x->Done());
    EXPECT_TRUE(x->Err()->Is(kCanceled));
    EXPECT_TRUE(x->Cause()->Is(kCanceled));
  }
}

TEST(Context, DeadlineWithFakeClockEndsWithoutSleeping) {
  Chain ch;
  // The fake clock has not moved since the chain was built, so the sum matches the stored deadline
  // exactly.
  EXPECT_EQ(ch.b.first.Deadline(), ch.clock.Now() + seconds(30));
  EXPECT_EQ(ch.c.first.Deadline(), ch.b.first.Deadline());  // inherited
  ch.clock.Advance(seconds(29));
  EXPECT_FALSE(ch.c.first.Done());
  // 29 s + 1 s reaches the 30 s deadline exactly, and that already counts as passed. c has no
  // timer of its own and ends through b, while a, above the deadline, runs on.
  ch.clock.Advance(seconds(1));
  EXPECT_FALSE(ch.a.first.Done());
  for (const Context* x : {&ch.b.first, &ch.c.first}) {
    ASSERT_TRUE(x->Done());
    EXPECT_TRUE(x->Err()->Is(kDeadlineExceeded));
    EXPECT_TRUE(x->Cause()->Is(kDeadlineExceeded));
  }
}

TEST(Context, FirstReasonWins) {
  Chain ch;
  ch.a.second(Error::Of(kPeerGone));
  ch.a.second(Error::Of(kShutdown));
  ch.r.second();
  // This goes past b's 30 s deadline, but b already ended along with a and must keep that first
  // reason.
  ch.clock.Advance(seconds(60));
  EXPECT_TRUE(ch.a.first.Cause()->Is(kPeerGone));
  EXPECT_FALSE(ch.a.first.Cause()->Is(kShutdown));
  EXPECT_TRUE(ch.b.first.Err()->Is(kCanceled));  // not overwritten by the deadline
  EXPECT_TRUE(ch.b.first.Cause()->Is(kPeerGone));

  // Deadline first, then cancel: stays a deadline.
  Chain late;
  late.clock.Advance(seconds(30));
  late.b.second();
  EXPECT_TRUE(late.b.first.Err()->Is(kDeadlineExceeded));
}

TEST(Context, CauseKeepsTheExactErrorPassed) {
  auto [ctx, cancel] = Context::WithCancelCause(Context::Background());
  Error why = Error::Coded("unavailable", "relay unreachable");
  cancel(why);
  EXPECT_TRUE(ctx.Cause()->SameAs(why));
  EXPECT_TRUE(ctx.Err()->Is(kCanceled));
  // The text of the cause does not leak into Err, so code that tests Err sees the same error
  // whatever the caller passed.
  EXPECT_EQ(ctx.Err()->Text(), "context canceled");
}

TEST(Context, DeadlineChoice) {
  FakeClock clock;
  Context root = Context::BackgroundWithClock(clock);
  auto [outer, c1] = Context::WithTimeout(root, seconds(10));
  EXPECT_EQ(clock.PendingTimers(), 1u);

  // A later deadline than the parent's adds no timer and reports the parent's.
  auto [later, c2] = Context::WithTimeout(outer, seconds(60));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(later.Deadline(), outer.Deadline());

  auto [sooner, c3] = Context::WithTimeout(outer, seconds(1));
  // 1 s comes before outer's 10 s, so this child needs a timer of its own next to outer's.
  EXPECT_EQ(clock.PendingTimers(), 2u);
  clock.Advance(seconds(1));
  EXPECT_TRUE(sooner.Done());
  EXPECT_FALSE(outer.Done());

  // A deadline already passed ends the context at once.
  auto [past, c4] = Context::WithDeadline(outer, clock.Now() - seconds(1));
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err()->Is(kDeadlineExceeded));

  // Cancelling releases the timer.
  c1();
  // Only outer's timer was left: sooner's has fired, later never had one, and past ended on
  // creation.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(later.Err()->Is(kCanceled));
}

TEST(Context, ExplicitClockOverridesTheParents) {
  FakeClock fake;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(5), &fake);
  EXPECT_EQ(&ctx.clock(), &fake);
  auto [child, cc] = Context::WithTimeout(ctx, seconds(1));  // inherits the fake clock
  // At 1 s only the child is due; the further 4 s below bring the clock to ctx's own 5 s.
  fake.Advance(seconds(1));
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(ctx.Done());
  fake.Advance(seconds(4));
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, ChildOfEndedParentEndsAtOnceWithItsReason) {
  auto [p, cancel] = Context::WithCancelCause(Context::Background());
  cancel(Error::Of(kShutdown));
  auto [child, cc] = Context::WithCancel(p);
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(child.Cause()->Is(kShutdown));
  // A child that ends on creation must not stay registered with its parent.
  EXPECT_EQ(p.PendingCallbacks(), 0u);
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  auto reg = ctx.OnDone([&] { ++kept; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  Context::Registration moved;
  {
    auto tmp = ctx.OnDone([&] { ++kept; });
    moved = std::move(tmp);  // the moved-from handle must not unregister it
  }
  // The two left are reg and the one now held by moved; gone unregistered itself at the end of its
  // scope.
  EXPECT_EQ(ctx.PendingCallbacks(), 2u);
  cancel();
  cancel();
  // Two callbacks ran once each; the second cancel added nothing.
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(dropped, 0);

  // After the end: runs at once, on this thread.
  std::thread::id where;
  // The callback runs inside OnDone, so `where` is set before the call returns.
  auto late = ctx.OnDone([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Context, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto reg = std::make_unique<Context::Registration>();
  int runs = 0;
  *reg = ctx.OnDone([&] {
    ++runs;
    reg.reset();  // same thread: must not wait for itself
  });
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(reg, nullptr);
}

TEST(Context, DroppingACallbackThatOwnsAChild) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context::Registration reg;
  {
    auto [child, cc] = Context::WithCancel(parent);
    // The callback holds a copy of child, so the parent's callback list now keeps that child
    // alive. That makes two entries: this callback and the link to the child itself.
    reg = parent.OnDone([child] { EXPECT_TRUE(child.Done()); });
  }
  EXPECT_EQ(parent.PendingCallbacks(), 2u);
  // Destroying the callback frees the child, which then unregisters from the same parent, so the
  // parent is entered again while it is still dropping a callback.
  reg = Context::Registration();  // last handle of the child goes here
  EXPECT_EQ(parent.PendingCallbacks(), 0u);
}

TEST(Context, DroppingRegistrationWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Signal started;
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    started.Fire();
    // Keep running until the handle's owner observably waits for us; the
    // bound only keeps a broken drop (one that does not wait) from hanging.
    base::testing::WaitUntil([&] { return ctx.Waiters() != 0; }, seconds(10));
    finished.store(true);
  }));
  // Callbacks run on the thread that cancels, so cancel needs its own thread to leave this one
  // free to drop the handle.
  std::jthread canceller([&] { cancel(); });
  // Without this wait the handle could be dropped before the callback starts, which would just
  // unregister it and leave `finished` false.
  ASSERT_TRUE(started.WaitFor(seconds(10)));
  reg.reset();
  // Whatever the callback touches may be freed once the handle is gone.
  EXPECT_TRUE(finished.load());
}

TEST(Context, EndedChildrenDetachFromLongLivedParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) {
    auto [child, cc] = Context::WithCancel(parent);
    auto [grand, gc] = Context::WithTimeout(child, seconds(60));
    // The grandchild registers with child, not with parent, so the parent counts one.
    EXPECT_EQ(parent.PendingCallbacks(), 1u);
    cc();
    EXPECT_EQ(parent.PendingCallbacks(), 0u);
    EXPECT_EQ(child.PendingCallbacks(), 0u);
  }
  {
    // Forgetting to cancel still detaches once the child is dropped.
    auto [child, cc] = Context::WithCancel(parent);
    EXPECT_EQ(parent.PendingCallbacks(), 1u);
  }
  EXPECT_EQ(parent.PendingCallbacks(), 0u);
}

TEST(Context, StopTokenFollowsTheContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::stop_token tok = ctx.StopToken();
  EXPECT_TRUE(tok.stop_possible());
  EXPECT_FALSE(tok.stop_requested());
  // A plain bool is enough, as the callback runs inside cancel() on this thread.
  bool called = false;
  std::stop_callback cb(tok, [&] { called = true; });
  cancel();
  EXPECT_TRUE(tok.stop_requested());
  EXPECT_TRUE(called);
  EXPECT_TRUE(ctx.StopToken().stop_requested());  // made after the end

  // Drives a jthread-style worker.
  auto [wctx, wcancel] = Context::WithCancel(Context::Background());
  std::atomic<int> spins{0};
  std::jthread worker([&spins, tok = wctx.StopToken()] {
    while (!tok.stop_requested()) {
      spins.fetch_add(1);
      std::this_thread::yield();
    }
  });
  wcancel();
  // Returns only once the loop has seen the stop request.
  worker.join();
  EXPECT_TRUE(wctx.Done());
}

TEST(Context, WaitReturnsWhenEndedFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(milliseconds(1)));
  // Cancelling only after a waiter is counted makes sure Wait really blocks and is woken, rather
  // than finding the context already ended.
  std::jthread t([&] {
    while (ctx.Waiters() == 0) std::this_thread::yield();
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(Duration::max()));
}

TEST(Context, RealDeadlineOnSystemClock) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(5));
  // The 10 s only bound a failure; the wait normally ends after about 5 ms.
  EXPECT_TRUE(ctx.WaitFor(seconds(10)));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

// Children created, cancelled and dropped on many threads while the parent
// ends: every child ends, nothing is left registered, no data races.
const ContextKey<std::string> kNameKey;
const ContextKey<int> kNumberKey;

TEST(Context, ValuesReachEveryDescendantAndTheNearestWins) {
  FakeClock clock;
  Context root = Context::BackgroundWithClock(clock);
  EXPECT_EQ(kNameKey.Get(root), nullptr);

  Context named = kNameKey.With(root, std::make_shared<const std::string>("outer"));
  auto [child, cancel] = Context::WithCancel(named);
  auto [timed, cancel_timed] = Context::WithTimeout(child, std::chrono::seconds(5));
  // Hides "outer" only for contexts made from here on; timed and child still see the older value.
  Context inner = kNameKey.With(timed, std::make_shared<const std::string>("inner"));
  Context numbered = kNumberKey.With(inner, std::make_shared<const int>(7));

  ASSERT_NE(kNameKey.Get(timed), nullptr);
  EXPECT_EQ(*kNameKey.Get(timed), "outer");
  EXPECT_EQ(*kNameKey.Get(numbered), "inner");
  EXPECT_EQ(*kNumberKey.Get(numbered), 7);
  // A value is seen downwards only.
  EXPECT_EQ(kNumberKey.Get(inner), nullptr);
  EXPECT_EQ(*kNameKey.Get(child), "outer");
  EXPECT_EQ(kNameKey.Get(root), nullptr);
  cancel_timed();
  cancel();
}

TEST(Context, AValueContextEndsExactlyWithItsParent) {
  FakeClock clock;
  auto [parent, cancel] = Context::WithTimeout(Context::BackgroundWithClock(clock), std::chrono::seconds(1));
  Context valued = kNumberKey.With(parent, std::make_shared<const int>(1));
  auto [child, cancel_child] = Context::WithCancel(valued);
  EXPECT_EQ(valued.Deadline(), parent.Deadline());
  EXPECT_FALSE(valued.Done());

  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(valued.Done());
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  // Values stay readable after the context has ended.
  EXPECT_EQ(*kNumberKey.Get(child), 1);
  cancel_child();
  cancel();
}

TEST(Context, ValuesAddNoCallbacksToALongLivedParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) {
    Context v = kNumberKey.With(parent, std::make_shared<const int>(i));
    EXPECT_EQ(*kNumberKey.Get(v), i);
  }
  // A hundred value contexts have come and gone without leaving a callback behind.
  EXPECT_EQ(parent.PendingCallbacks(), 0u);
  cancel();
}

// Races child creation, cancelling, timer firing and unregistering on four threads against the end
// of their parent.
TEST(Context, StressCancelRacingChildren) {
  for (int round = 0; round < 20; ++round) {
    FakeClock clock;
    auto [parent, cancel] = Context::WithCancelCause(Context::BackgroundWithClock(clock));
    std::vector<std::jthread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          auto [child, cc] = Context::WithTimeout(parent, milliseconds(1 + i % 3));
          auto reg = child.OnDone([] {});  // unregisters while the parent may be ending
          // Cancels every other child; the rest end by deadline or parent, or are dropped while
          // still running.
          if ((i + t) % 2 == 0) cc();
          if (i % 50 == 0) clock.Advance(milliseconds(1));
          if (parent.Done()) {
            // Another thread may still be passing the parent's end down, so the child gets time to
            // end instead of being checked at once.
            EXPECT_TRUE(child.WaitFor(seconds(10)));
          }
        }
      });
    }
    go.store(true);
    // Shifts the cancel by 0 to 800 microseconds across rounds, so it lands at different points of
    // the workers' loops.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    cancel(Error::Of(kShutdown));
    // Joins the workers, so their children and registrations are gone before the count is checked.
    threads.clear();
    EXPECT_EQ(parent.PendingCallbacks(), 0u);
    EXPECT_TRUE(parent.Cause()->Is(kShutdown));
  }
}

}  // namespace
}  // namespace kivo::runtime
