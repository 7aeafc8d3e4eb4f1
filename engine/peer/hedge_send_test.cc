#include "engine/peer/hedge_send.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "engine/peer/send_job.h"
#include "internal/base/base_testutil_test.h"
#include "plugin/hedge_context.h"

namespace kivo::engine::peer {
namespace {

using relaysend::SendOutcome;

const HedgeSession kOwn{"dev-b", "conn-1"};

// The hedge's clock: time moved by hand (timers fire in deadline order on
// the thread that moves it) that also tells whether the hedge's loop
// sleeps. The loop sleeps only on short waits (the next tick, at most the
// stall away); the window and the relay copy's cut-off (as these tests
// start it) are seconds away, and the relay copy's task, once it has
// handed its answer to the hedge, waits a day for the hedge's end. So a
// short timer armed and neither fired nor stopped means the loop sleeps
// until time moves.
class HedgeClock final : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override {
    base::MutexLock l(mu_);
    return now_;
  }
  std::shared_ptr<runtime::Timer> AfterFunc(runtime::Duration d, std::function<void()> fn) override {
    base::MutexLock l(mu_);
    const Key k{now_ + std::chrono::duration_cast<runtime::TimePoint::duration>(d), next_++};
    const bool short_wait = d <= kHedgeStall;
    timers_[k] = Entry{std::move(fn), short_wait};
    if (short_wait) ++short_pending_;
    if (d >= std::chrono::hours(1)) ++day_waits_;
    return std::make_shared<Handle>(*this, k);
  }
  void Advance(runtime::Duration d) {
    runtime::TimePoint target;
    {
      base::MutexLock l(mu_);
      target = now_ + std::chrono::duration_cast<runtime::TimePoint::duration>(d);
    }
    for (;;) {
      std::function<void()> fn;
      {
        base::MutexLock l(mu_);
        auto it = timers_.begin();
        if (it == timers_.end() || it->first.first > target) {
          now_ = target;
          return;
        }
        now_ = std::max(now_, it->first.first);
        fn = std::move(it->second.fn);
        if (it->second.short_wait) --short_pending_;
        timers_.erase(it);
      }
      fn();
    }
  }
  bool LoopSleeps() const {
    base::MutexLock l(mu_);
    return short_pending_ > 0;
  }
  // Day-long waits armed so far: relay copy tasks that handed their answer.
  size_t DayWaits() const {
    base::MutexLock l(mu_);
    return day_waits_;
  }

 private:
  using Key = std::pair<runtime::TimePoint, uint64_t>;
  struct Entry {
    std::function<void()> fn;
    bool short_wait = false;
  };
  class Handle final : public runtime::Timer {
   public:
    Handle(HedgeClock& c, Key k) : c_(c), k_(k) {}
    bool Stop() override {
      base::MutexLock l(c_.mu_);
      auto it = c_.timers_.find(k_);
      if (it == c_.timers_.end()) return false;
      if (it->second.short_wait) --c_.short_pending_;
      c_.timers_.erase(it);
      return true;
    }
    bool Reset(runtime::Duration d) override {
      base::MutexLock l(c_.mu_);
      auto it = c_.timers_.find(k_);
      if (it == c_.timers_.end()) return false;  // the hedge never re-arms a fired timer
      Entry e = std::move(it->second);
      c_.timers_.erase(it);
      k_ = Key{c_.now_ + std::chrono::duration_cast<runtime::TimePoint::duration>(d), c_.next_++};
      c_.timers_[k_] = std::move(e);
      return true;
    }

   private:
    HedgeClock& c_;
    Key k_;
  };
  mutable base::Mutex mu_;
  runtime::TimePoint now_ GUARDED_BY(mu_) = runtime::TimePoint(std::chrono::milliseconds(1'700'000'000'000));
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<Key, Entry> timers_ GUARDED_BY(mu_);
  int short_pending_ GUARDED_BY(mu_) = 0;
  size_t day_waits_ GUARDED_BY(mu_) = 0;
};

// A hedge's world: the direct copy and the relay copy as scripted, the
// control messages it queues, and the time moved by hand.
struct World {
  HedgeClock clock;
  HedgeSends sends;
  // The direct copy's answer; unset: it hangs until the window ends. A
  // scripted copy that waits for a moment of the test waits in Hold.
  std::function<std::pair<std::string, std::optional<Error>>()> direct;
  SendOutcome relay_out{"sent", "relay_stored", "relay", false, std::nullopt};
  std::atomic<int> relays{0}, withdrawn{0};
  // What the copies have done, for Run to know when time may move: a copy
  // under way, or one whose answer the loop has not yet taken in, would
  // otherwise see time run past it on a busy machine.
  base::Mutex copies_mu;
  bool direct_began GUARDED_BY(copies_mu) = false;
  bool direct_handed GUARDED_BY(copies_mu) = false;
  std::function<bool()> direct_waits_for GUARDED_BY(copies_mu);
  int relays_begun GUARDED_BY(copies_mu) = 0;
  base::Mutex mu;
  std::vector<wire::HedgeControl> sent GUARDED_BY(mu);
  std::vector<runtime::TimePoint> sent_at GUARDED_BY(mu);
  std::vector<std::string> log GUARDED_BY(mu);
  std::vector<std::string> direct_views GUARDED_BY(mu);  // the hedge view each direct copy's context carried
  int nonces = 0;

  HedgePort Port() {
    HedgePort p;
    p.hedge_authorized = [](const HedgeSession&) { return true; };
    p.delivery_authorized = [] { return true; };
    p.survivor = [](const HedgeSession&) { return std::optional<HedgeSession>(); };
    p.send_control = [this](const HedgeSession&, const wire::HedgeControl& m) {
      base::MutexLock l(mu);
      sent.push_back(m);
      sent_at.push_back(clock.Now());
      return true;
    };
    p.direct = [this](const runtime::Context& ctx) -> std::pair<std::string, std::optional<Error>> {
      {
        base::MutexLock l(mu);
        direct_views.push_back(plugin::HedgeViewOf(ctx));
      }
      {
        base::MutexLock l(copies_mu);
        direct_began = true;
      }
      // The direct copy's task ends right after handing its answer to the
      // hedge; this runs as it ends.
      struct TaskEnd {
        std::function<void()> fn;
        ~TaskEnd() {
          if (fn) fn();
        }
      };
      thread_local TaskEnd task_end;
      task_end.fn = [this] {
        base::MutexLock l(copies_mu);
        direct_handed = true;
      };
      if (direct) return direct();
      Hold([&] { return ctx.Done(); });
      return {"", CtxErr(*ctx.Err())};
    };
    p.relay = [this](const runtime::Context&, relaysend::RelayPlan plan) {
      EXPECT_TRUE(plan.clip.hedged) << "the relay copy is marked hedged";
      ++relays;
      plan.reservation_cleanup([this] { ++withdrawn; });
      return relay_out;
    };
    p.recoverable = [](const Error& e) { return e.code() == "unavailable"; };
    p.nonce = [this] { return std::string(31, '0') + std::to_string(++nonces % 10); };
    p.log_route = [this](std::string_view r, std::string_view why) {
      if (r == "relay") {
        // Said just before the relay copy's task starts.
        base::MutexLock l(copies_mu);
        ++relays_begun;
      }
      base::MutexLock l(mu);
      log.push_back(std::string(r) + " " + std::string(why));
    };
    p.clock = &clock;
    return p;
  }
  HedgeArgs Args() {
    HedgeArgs a;
    a.own = kOwn;
    a.wire_id = "clip-1";
    a.plan.peer_id = kOwn.peer_id;
    a.plan.clip.id = "clip-1";
    a.plan.clip.origin = "dev-a";
    a.plan.clip.hash = std::string(64, 'c');
    a.plan.clip.parts = {wire::PartMeta{"fmt", "text/plain", 5, 0}};
    a.size = 5;
    return a;
  }
  std::string View() {
    wire::Clip c = Args().plan.clip;
    c.hedged = true;
    return c.HedgeView();
  }
  std::vector<std::string> Log() {
    base::MutexLock l(mu);
    return log;
  }
  std::vector<wire::HedgeControl> Sent() {
    base::MutexLock l(mu);
    return sent;
  }
  // A scripted direct copy waits here until `ready` (set by a moment of
  // the test, or the copy's context ending) holds.
  void Hold(std::function<bool()> ready) {
    {
      base::MutexLock l(copies_mu);
      direct_waits_for = ready;
    }
    while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base::MutexLock l(copies_mu);
    direct_waits_for = nullptr;
  }
  // Whether the hedge waits for time alone: its loop sleeps, the direct
  // copy has begun and waits in Hold or has handed its answer, and every
  // relay copy begun has handed its answer. An answer handed wakes the
  // loop, which takes it in before anything else, at the latest when its
  // sleep (one tick at most) ends.
  bool WaitsForTime() {
    if (!clock.LoopSleeps()) return false;
    const size_t relays_handed = clock.DayWaits();
    base::MutexLock l(copies_mu);
    if (!direct_began) return false;
    if (!direct_handed && (!direct_waits_for || direct_waits_for())) return false;
    return relays_handed >= static_cast<size_t>(relays_begun);
  }
  // Runs the hedge while time moves in 50 ms steps; `at(ms)` runs once
  // the clock has moved that far. Time moves only while the hedge waits
  // for it, so how fast its threads run does not change what it does.
  HedgeEnd Run(const runtime::Context& ctx, HedgePort port,
               std::function<void(int64_t ms)> at = nullptr) {
    const runtime::TimePoint t0 = clock.Now();
    auto f = std::async(std::launch::async, [&] { return RunHedge(ctx, port, sends, Args()); });
    const auto over = [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // False once the hedge is over. The bound is against a hung hedge only.
    const auto settle = [&] {
      if (!base::testing::WaitUntil([&] { return over() || WaitsForTime(); }, std::chrono::seconds(60))) {
        ADD_FAILURE() << "the hedge neither ended nor waited for time";
        return false;
      }
      return !over();
    };
    for (int i = 0; i < 2000; ++i) {
      if (!settle()) break;
      // The test acts while the hedge sleeps, and what it sets going is
      // taken in before time moves on.
      if (at && i > 0) {
        at(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - t0).count());
        if (!settle()) break;
      }
      clock.Advance(std::chrono::milliseconds(50));
    }
    return f.get();
  }
  int64_t MsOf(runtime::TimePoint t, runtime::TimePoint t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
  }
};

const runtime::Context kBg = runtime::Context::Background();

TEST(HedgeSendTest, ADirectReceiptEndsTheHedgeOverTheSession) {
  World w;
  w.direct = [] { return std::pair<std::string, std::optional<Error>>{"remote_received", std::nullopt}; };
  auto end = w.Run(kBg, w.Port());
  EXPECT_EQ(end.state, "sent");
  EXPECT_EQ(end.stage, "remote_received");
  EXPECT_EQ(end.route, "p2p");
  EXPECT_EQ(w.relays.load(), 0);
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"p2p small_payload"}));
  EXPECT_TRUE(w.Sent().empty()) << "no query while the receipt came";
  base::MutexLock l(w.mu);
  EXPECT_EQ(w.direct_views, (std::vector<std::string>{w.View()})) << "the session marks the direct copy hedged";
}

TEST(HedgeSendTest, AStalledTextGoesToTheRelayAndCountsAsStoredWhenTheWindowEnds) {
  World w;
  const runtime::TimePoint t0 = w.clock.Now();
  std::atomic<int64_t> relay_ms{-1};
  auto port = w.Port();
  auto relay = port.relay;
  port.relay = [&](const runtime::Context& ctx, relaysend::RelayPlan plan) {
    relay_ms = w.MsOf(w.clock.Now(), t0);
    return relay(ctx, std::move(plan));
  };
  auto end = w.Run(kBg, port);
  EXPECT_EQ(end.state, "sent");
  EXPECT_EQ(end.stage, "relay_stored");
  EXPECT_EQ(end.route, "relay");
  EXPECT_GE(relay_ms.load(), 450) << "a text never reports progress: the copy starts at the stall";
  EXPECT_LT(relay_ms.load(), 11'000) << "and before the relay cut-off";
  EXPECT_GE(w.MsOf(w.clock.Now(), t0), 12'000) << "stored is delivered only when the window ends";
  EXPECT_EQ(w.withdrawn.load(), 0) << "the reported copy stays";
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"p2p small_payload", "relay progress_stall"}));
}

TEST(HedgeSendTest, NoticesAndAnswersFromTheReceiver) {
  struct Case {
    std::string name;
    std::string state;
    bool answer;  // with the outstanding nonce (after the direct copy finished)
    std::string want_state, want_stage, want_route;
    int withdrawn;
  };
  const Case cases[] = {
      {"a committed notice", "committed", false, "sent", "remote_received", "relay", 0},
      {"a discarded notice", "discarded", false, "discarded", "remote_discarded", "", 1},
      {"a committed answer", "committed", true, "sent", "remote_received", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.answer) {
      // The direct copy ends without a final receipt: relay copy and queries.
      w.direct = [] { return std::pair<std::string, std::optional<Error>>{"local_written", std::nullopt}; };
    }
    bool told = false;
    auto end = w.Run(kBg, w.Port(), [&](int64_t ms) {
      if (told || ms < 1000) return;
      wire::HedgeControl m;
      m.id = "clip-1";
      m.view = w.View();
      m.state = c.state;
      if (c.answer) {
        auto q = w.Sent();
        if (q.empty()) return;
        m.nonce = std::string(32, 'f');  // an older nonce is ignored
        w.sends.Handle("dev-b", "conn-1", m, w.clock.Now());
        m.nonce = q.back().nonce;
      }
      w.sends.Handle("dev-b", "conn-9", m, w.clock.Now());  // another connection: ignored
      w.sends.Handle("dev-b", "conn-1", m, w.clock.Now());
      told = true;
    });
    EXPECT_EQ(end.state, c.want_state) << (end.err ? end.err->message() : "");
    EXPECT_EQ(end.stage, c.want_stage);
    EXPECT_EQ(end.route, c.want_route);
    EXPECT_EQ(w.withdrawn.load(), c.withdrawn) << "a relay copy that was not the reported result is withdrawn";
  }
}

TEST(HedgeSendTest, QueriesAfterTheDirectCopyFinishedBackOffUpToSix) {
  World w;
  w.direct = [] { return std::pair<std::string, std::optional<Error>>{"local_written", std::nullopt}; };
  const runtime::TimePoint t0 = w.clock.Now();
  auto end = w.Run(kBg, w.Port());
  EXPECT_EQ(end.state, "sent") << "the stored relay copy counts at the window's end";
  EXPECT_EQ(end.stage, "relay_stored");
  std::vector<runtime::TimePoint> at;
  {
    base::MutexLock l(w.mu);
    at = w.sent_at;
  }
  ASSERT_EQ(at.size(), 6u) << "no seventh query";
  const int64_t gaps[] = {200, 400, 800, 1600, 2000};
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(w.MsOf(at[i], at[i - 1]), gaps[i - 1]) << i;
  EXPECT_LT(w.MsOf(at[0], t0), 1000) << "a tick soon after the direct copy ended";
  for (const auto& q : w.Sent()) {
    EXPECT_EQ(q.state, "query");
    EXPECT_EQ(q.view, w.View());
    EXPECT_EQ(q.id, "clip-1");
  }
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"p2p small_payload", "relay p2p_failed"}));
}

TEST(HedgeSendTest, ADirectFailureThatCannotBeRetried) {
  struct Case {
    std::string name;
    int64_t fail_at_ms;  // when the direct copy fails
    SendOutcome relay;
    std::string state, stage, route;
    int withdrawn;
  };
  const Case cases[] = {
      // Before the stall: no relay copy, the hedge fails with the error.
      {"before any relay copy", 0, SendOutcome{"sent", "relay_stored", "relay", false, std::nullopt}, "failed", "", "",
       0},
      // After the relay copy was stored: the copy may be committed and stands.
      {"after the relay copy was stored", 1000, SendOutcome{"sent", "relay_stored", "relay", false, std::nullopt},
       "sent", "relay_stored", "relay", 0},
      {"after a relay copy that failed", 1000,
       SendOutcome{"", "", "", false, NewErr(kUnavailable, "relay down")}, "failed", "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.relay_out = c.relay;
    std::atomic<bool> go{c.fail_at_ms == 0};
    w.direct = [&] {
      w.Hold([&] { return go.load(); });
      return std::pair<std::string, std::optional<Error>>{"", NewErr(kPermissionDenied, "refused by the receiver")};
    };
    auto end = w.Run(kBg, w.Port(), [&](int64_t ms) {
      if (ms >= c.fail_at_ms) go.store(true);
    });
    EXPECT_EQ(end.state, c.state) << (end.err ? end.err->message() : "");
    EXPECT_EQ(end.stage, c.stage);
    EXPECT_EQ(end.route, c.route);
    if (c.state == "failed") {
      ASSERT_TRUE(end.err);
      EXPECT_EQ(end.err->code(), "permission_denied");
    }
    EXPECT_EQ(w.withdrawn.load(), c.withdrawn) << "a failed relay copy gives its reservation back";
  }
}

TEST(HedgeSendTest, ADirectReceiptAfterTheRelayCopyWasStoredWithdrawsIt) {
  World w;
  std::atomic<bool> go{false};
  w.direct = [&] {
    w.Hold([&] { return go.load(); });
    return std::pair<std::string, std::optional<Error>>{"remote_received", std::nullopt};
  };
  auto end = w.Run(kBg, w.Port(), [&](int64_t ms) {
    if (ms >= 2000) go.store(true);
  });
  EXPECT_EQ(end.state, "sent");
  EXPECT_EQ(end.stage, "remote_received");
  EXPECT_EQ(end.route, "p2p");
  EXPECT_EQ(w.relays.load(), 1);
  EXPECT_EQ(w.withdrawn.load(), 1);
}

TEST(HedgeSendTest, ABindingWithdrawnDuringTheHedgeFailsIt) {
  World w;
  auto port = w.Port();
  std::atomic<bool> allowed{true};
  port.delivery_authorized = [&] { return allowed.load(); };
  auto end = w.Run(kBg, port, [&](int64_t ms) {
    if (ms >= 300) allowed.store(false);
  });
  EXPECT_EQ(end.state, "failed");
  ASSERT_TRUE(end.err);
  EXPECT_EQ(end.err->code(), "permission_denied");
  EXPECT_EQ(end.err->message(), "peer binding no longer allows this transfer");
}

TEST(HedgeSendTest, ProgressOfAPNGHedgeMovesTheStallOnlyWhenItRises) {
  HedgeSends sends;
  runtime::FakeClock clock;
  HedgeSends::Send s;
  s.view = std::string(64, 'a');
  s.progress_conn = "conn-1";
  s.progress_size = 30'000;
  auto reg = sends.Register("dev-b", "clip-1", s);
  const auto msg = [](int64_t consumed) {
    wire::HedgeControl m;
    m.id = "clip-1";
    m.state = "progress";
    m.consumed = consumed;
    return m;
  };
  sends.Handle("dev-b", "conn-1", msg(1024), clock.Now());
  ASSERT_TRUE(sends.ProgressAt(reg));
  const runtime::TimePoint first = *sends.ProgressAt(reg);
  clock.Advance(std::chrono::milliseconds(200));
  struct Case {
    const char* name;
    std::string conn;
    int64_t consumed;
  };
  for (const Case& c : {Case{"the same value", "conn-1", 1024}, Case{"above the size", "conn-1", 30'001},
                        Case{"another connection", "conn-2", 4096}}) {
    sends.Handle("dev-b", c.conn, msg(c.consumed), clock.Now());
    EXPECT_EQ(*sends.ProgressAt(reg), first) << c.name;
  }
  sends.Handle("dev-b", "conn-1", msg(2048), clock.Now());
  EXPECT_EQ(*sends.ProgressAt(reg), clock.Now());
  EXPECT_EQ(reg->inbox->TryPop().has_value(), true) << "accepted progress reaches the loop";
  sends.Unregister("dev-b", "clip-1", reg);
  sends.Handle("dev-b", "conn-1", msg(4096), clock.Now());  // no send: nothing happens
}

}  // namespace
}  // namespace kivo::engine::peer
