#include "engine/peer/hedge_send.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/peer/send_job.h"
#include "plugin/hedge_context.h"

namespace kivo::engine::peer {
namespace {

using relaysend::SendOutcome;

const HedgeSession kOwn{"dev-b", "conn-1"};

// A hedge's world: the direct copy and the relay copy as scripted, the
// control messages it queues, and the time moved by hand.
struct World {
  runtime::FakeClock clock;
  HedgeSends sends;
  // The direct copy's answer; unset: it hangs until the window ends.
  std::function<std::pair<std::string, std::optional<Error>>()> direct;
  SendOutcome relay_out{"sent", "relay_stored", "relay", false, std::nullopt};
  std::atomic<int> relays{0}, withdrawn{0};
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
      if (direct) return direct();
      ctx.Wait();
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
  // Runs the hedge while time moves in 50 ms steps; `at(ms)` runs once
  // the clock has moved that far.
  HedgeEnd Run(const runtime::Context& ctx, HedgePort port,
               std::function<void(int64_t ms)> at = nullptr) {
    const runtime::TimePoint t0 = clock.Now();
    auto f = std::async(std::launch::async, [&] { return RunHedge(ctx, port, sends, Args()); });
    for (int i = 0; i < 2000; ++i) {
      if (f.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) break;
      clock.Advance(std::chrono::milliseconds(50));
      if (at) at(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - t0).count());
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
    EXPECT_EQ(end.state, c.want_state);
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
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::pair<std::string, std::optional<Error>>{"", NewErr(kPermissionDenied, "refused by the receiver")};
    };
    auto end = w.Run(kBg, w.Port(), [&](int64_t ms) {
      if (ms >= c.fail_at_ms) go.store(true);
    });
    EXPECT_EQ(end.state, c.state);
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
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
