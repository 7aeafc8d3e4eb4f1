#include <gtest/gtest.h>

#include "engine/peer/send_job.h"
#include "engine/peer/send_testutil_test.h"

#include <algorithm>
#include <future>
#include <thread>

namespace kivo::engine::peer {
namespace {

using namespace testing;

// The relay side as the backend sees it: plans one target per device it is
// told about, and reports each job it runs as stored on the relay.
class FakeRelay final : public relaysend::RelayFallback {
 public:
  std::vector<std::string> devices;
  std::optional<Error> refuse;
  Result<std::vector<relaysend::RelayPlan>> Plan(const std::string& backend_id,
                                                 const std::map<std::string, bool>& leave_out,
                                                 const road::BackendView& view) override {
    base::MutexLock l(mu_);
    if (refuse) return Fail(*refuse);
    std::vector<relaysend::RelayPlan> out;
    for (const auto& d : devices) {
      if (auto it = leave_out.find(d); it != leave_out.end() && it->second) continue;
      relaysend::RelayPlan p;
      p.peer_id = d;
      p.key = road::TargetKey{backend_id, "device", d, false};
      p.view = view;
      out.push_back(std::move(p));
    }
    return out;
  }
  void Run(const runtime::Context& ctx, road::BackendHost& host, runtime::TimePoint, relaysend::RelayPlan plan) override {
    {
      base::MutexLock l(mu_);
      ran_.push_back(plan.peer_id);
    }
    if (ctx.Done()) return host.Report(plan.key, road::kTargetFailed, NewErr(kCancelled, "cancelled"));
    host.ReportRoute(plan.key, "relay");
    host.ReportReceipt(plan.key, "sent", "relay_stored", std::nullopt);
  }
  std::vector<std::string> Ran() {
    base::MutexLock l(mu_);
    return ran_;
  }
  // What the direct-first send answers (unset: declined, as the least form).
  std::optional<relaysend::P2PFirstResult> p2p_first;
  relaysend::P2PFirstResult SendP2PFirst(const runtime::Context&, const relaysend::P2PFirstArgs& a) override {
    {
      base::MutexLock l(mu_);
      first_.push_back(a.session.peer_id + " " + a.session.conn);
    }
    if (!p2p_first) return relaysend::RelayFallback::SendP2PFirst(Bg(), a);
    a.log.route("hybrid", "progress_stall");
    return *p2p_first;
  }
  std::atomic<int> copies{0};
  relaysend::SendOutcome SendRelayCopy(const runtime::Context&, road::BackendHost&, runtime::TimePoint,
                                       relaysend::RelayPlan plan) override {
    ++copies;
    {
      base::MutexLock l(mu_);
      copied_.push_back(plan.key.id + (plan.clip.hedged ? " hedged" : " whole"));
      wire::Clip h = plan.clip;
      h.traceparent.clear();
      views_.push_back(h.HedgeView());
    }
    return relaysend::SendOutcome{"sent", "relay_stored", "relay", false, std::nullopt};
  }
  // Each relay send without its report: "<target> hedged" for a hedge's
  // copy, "<target> whole" for a job that handed the relay the send.
  std::vector<std::string> Copied() {
    base::MutexLock l(mu_);
    return copied_;
  }
  // The hedge view of each relay copy, as its receiver computes it.
  std::vector<std::string> CopyViews() {
    base::MutexLock l(mu_);
    return views_;
  }
  std::vector<std::string> DirectFirst() {
    base::MutexLock l(mu_);
    return first_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> ran_ GUARDED_BY(mu_);
  std::vector<std::string> first_ GUARDED_BY(mu_);
  std::vector<std::string> copied_ GUARDED_BY(mu_);
  std::vector<std::string> views_ GUARDED_BY(mu_);
};

// A trusted remote device with a connected session "conn-1"; its id, or
// empty when the session did not come up.
std::string Connect(Fixture& f, const RemoteSide& remote) {
  f.host.AddPeer(remote.key, Fixture::kInstance, true);
  auto d = f.Handshake("conn-1", remote);
  if (!d || d->decision.decision != "allow") return "";
  if (!f.Event("conn-1", *d->decision.session_token, 1, "connected")) return "";
  return remote.key.DeviceID();
}

struct RelayFixture : Fixture {
  std::shared_ptr<FakeRelay> relay;
  std::shared_ptr<SendPlugin> sp = std::make_shared<SendPlugin>(false);
  std::shared_ptr<RecordingHost> rec = std::make_shared<RecordingHost>();
  explicit RelayFixture(std::shared_ptr<FakeRelay> r) : Fixture(Deps{nullptr, nullptr, r}), relay(std::move(r)) {
    plug = sp;
    Require(Load().has_value(), "load");
  }
  ~RelayFixture() { B()->WaitSendsIdle(); }
};

TEST(PeerRelayPlansTest, DevicesWithoutASessionGoThroughTheRelay) {
  auto relay = std::make_shared<FakeRelay>();
  relay->devices = {"dev-offline"};
  RelayFixture f(relay);
  auto r = f.B()->Submit(Bg(), f.rec, ViewOf({TextPart("to the mailbox")}, false));
  ASSERT_TRUE(r.has_value() && *r) << "a relay target makes the send handled";
  ASSERT_TRUE(base::testing::WaitUntil([&] { return FinalLine(*f.rec, "dev-offline").starts_with("receipt"); },
                                       std::chrono::seconds(10)));
  f.B()->WaitSendsIdle();
  EXPECT_EQ(Lines(*f.rec), (std::vector<std::string>{"register dev-offline", "route dev-offline relay",
                                                      "receipt dev-offline sent relay_stored"}));
  EXPECT_EQ(relay->Ran(), std::vector<std::string>{"dev-offline"});
}

TEST(PeerRelayPlansTest, APlanningRefusalFailsTheSendOnlyWithoutAnyTarget) {
  auto relay = std::make_shared<FakeRelay>();
  relay->refuse = NewErr(kLimitExceeded, "content exceeds relay size limit while peer is offline");
  RelayFixture f(relay);
  auto r = f.B()->Submit(Bg(), f.rec, ViewOf({TextPart("x")}, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "limit_exceeded");
  EXPECT_TRUE(Lines(*f.rec).empty());

  relay->refuse.reset();
  relay->devices.clear();
  auto none = f.B()->Submit(Bg(), f.rec, ViewOf({TextPart("x")}, true));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none) << "no session and no plan: not handled";
}

TEST(PeerRelayPlansTest, ADeviceWithALiveSessionIsLeftOutOfThePlans) {
  auto relay = std::make_shared<FakeRelay>();
  RelayFixture f(relay);
  RemoteSide remote(50);
  f.host.AddPeer(remote.key, Fixture::kInstance, true);
  auto d = f.Handshake("conn-1", remote);
  ASSERT_TRUE(d.has_value() && d->decision.decision == "allow");
  ASSERT_TRUE(f.Event("conn-1", *d->decision.session_token, 1, "connected").has_value());
  const std::string live = remote.key.DeviceID();
  relay->devices = {live, "dev-offline"};
  auto r = f.B()->Submit(Bg(), f.rec, ViewOf({TextPart("both ways")}, true));
  ASSERT_TRUE(r.has_value() && *r);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return FinalLine(*f.rec, "dev-offline").starts_with("receipt"); },
                                       std::chrono::seconds(10)));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return FinalLine(*f.rec, live).starts_with("receipt"); },
                                       std::chrono::seconds(10)));
  f.B()->WaitSendsIdle();
  EXPECT_EQ(relay->Ran(), std::vector<std::string>{"dev-offline"});
  const auto lines = Lines(*f.rec);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "route " + live + " p2p"), lines.end());
}

TEST(PeerRelayPlansTest, ALiveTargetTriesTheDirectFirstSendBeforeTheStream) {
  struct Case {
    std::string name;
    std::optional<relaysend::P2PFirstResult> answer;
    // The target's routes and receipt (Submit reports "p2p" for a live target).
    std::vector<std::string> tail;
  };
  using relaysend::SendOutcome;
  const Case cases[] = {
      {"declined: the plain stream", std::nullopt, {"route % p2p", "receipt % sent remote_received"}},
      {"received over both paths",
       relaysend::P2PFirstResult{SendOutcome{"sent", "remote_received", "hybrid", false, std::nullopt}, true},
       {"route % p2p", "route % hybrid", "receipt % sent remote_received"}},
      {"stored on the relay",
       relaysend::P2PFirstResult{SendOutcome{"sent", "relay_stored", "relay", false, std::nullopt}, true},
       {"route % p2p", "route % relay", "receipt % sent relay_stored"}},
      {"discarded by the receiver",
       relaysend::P2PFirstResult{SendOutcome{"discarded", "remote_discarded", "p2p", false, std::nullopt}, true},
       {"route % p2p", "route % p2p", "receipt % discarded remote_discarded"}},
      {"failed",
       relaysend::P2PFirstResult{
           SendOutcome{"failed", "", "", false, NewErr(kPermissionDenied, "peer binding no longer allows this transfer")},
           true},
       {"route % p2p", "receipt % failed  permission_denied:peer binding no longer allows this transfer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = std::make_shared<FakeRelay>();
    relay->p2p_first = c.answer;
    RelayFixture f(relay);
    RemoteSide remote(50);
    const std::string id = Connect(f, remote);
    ASSERT_FALSE(id.empty());
    auto r = f.B()->Submit(Bg(), f.rec, ViewOf({TextPart("large enough to go direct first")}, true));
    ASSERT_TRUE(r.has_value() && *r);
    ASSERT_TRUE(base::testing::WaitUntil([&] { return !FinalLine(*f.rec, id).empty(); }, std::chrono::seconds(10)));
    f.B()->WaitSendsIdle();
    EXPECT_EQ(relay->DirectFirst(), (std::vector<std::string>{id + " conn-1"}));
    std::vector<std::string> mine;
    for (const auto& l : Lines(*f.rec)) {
      if (l.find(" " + id + " ") != std::string::npos && !l.starts_with("progress") &&
          !l.starts_with("report") && !l.starts_with("register")) {
        mine.push_back(l);
      }
    }
    std::vector<std::string> want;
    for (std::string l : c.tail) want.push_back(l.replace(l.find('%'), 1, id));
    EXPECT_EQ(mine, want);
    EXPECT_EQ(f.sp->Sends().size(), c.answer ? 0u : 1u) << "the stream runs only after a decline";
  }
}

// The built-in plug-in with the hedge channel on every session.
class HedgePlugin final : public SendPlugin, public plugin::PeerHedgeBridge {
 public:
  HedgePlugin() : SendPlugin(false) {}
  bool HedgeAvailable(const std::string&, const std::string&) override { return true; }
  bool SendHedgeControl(const std::string&, const std::string&, const std::string& json) override {
    base::MutexLock l(mu);
    controls.push_back(json);
    return true;
  }
  void SetHedgeHandler(plugin::PeerHedgeBridge::Handler h) override {
    base::MutexLock l(mu);
    handler = std::move(h);
  }
  std::vector<std::string> controls GUARDED_BY(mu);
  plugin::PeerHedgeBridge::Handler handler GUARDED_BY(mu);
};

// Loads the backend with `plug` and connects `remote` on "conn-1"; the
// device id, empty when either failed.
std::string LoadAndConnect(Fixture& f, std::shared_ptr<HedgePlugin> plug, const RemoteSide& remote) {
  f.plug = std::move(plug);
  if (!f.Load().has_value()) return "";
  return Connect(f, remote);
}

// Moves the host's clock on in 50 ms steps until the target `id` of `rec`
// has ended (at most 200 s of its time), then waits for the sends to settle.
void RunClockUntilFinal(Fixture& f, RecordingHost& rec, const std::string& id) {
  for (int i = 0; i < 4000 && FinalLine(rec, id).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    f.host.clock.Advance(std::chrono::milliseconds(50));
  }
  f.B()->WaitSendsIdle();
}

// The routes, receipts and failures of the target `id`, without the id:
// "route relay", "receipt sent relay_stored", "report failed ...".
std::vector<std::string> EndsOf(RecordingHost& rec, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& l : Lines(rec)) {
    if (l.find(" " + id + " ") == std::string::npos) continue;
    if (l.starts_with("route") || l.starts_with("receipt") || l.find(" failed") != std::string::npos) {
      out.push_back(l.substr(0, l.find(' ')) + l.substr(l.find(' ') + 1 + id.size()));
    }
  }
  return out;
}

TEST(PeerRelayPlansTest, ASmallTextToALivePeerIsHedged) {
  enum class Direct { kReceived, kHangs, kHeldAlready };
  struct Case {
    std::string name;
    Direct direct;
    std::vector<std::string> tail;
    int copies;
  };
  const Case cases[] = {
      {"the direct copy is received", Direct::kReceived,
       {"route % p2p", "route % p2p", "receipt % sent remote_received"}, 0},
      {"the direct copy stalls", Direct::kHangs, {"route % p2p", "route % relay", "receipt % sent relay_stored"}, 1},
      // The peer refuses the direct copy as a transfer it holds already
      // (it committed it before its answer was lost): it has received it.
      {"the direct copy is one the peer holds", Direct::kHeldAlready,
       {"route % p2p", "route % p2p", "receipt % sent remote_received"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = std::make_shared<FakeRelay>();
    auto plug = std::make_shared<HedgePlugin>();
    if (c.direct == Direct::kHangs) {
      plug->send_fn = [](const runtime::Context& ctx, const rpc::Send&, plugin::SendSource&) -> Result<rpc::SendResult> {
        ctx.Wait();
        return Fail(NewErr(kCancelled, "cancelled"));
      };
    } else if (c.direct == Direct::kHeldAlready) {
      plug->send_fn = [](const runtime::Context&, const rpc::Send&, plugin::SendSource&) -> Result<rpc::SendResult> {
        return rpc::SendResult{"sent", "remote_discarded", std::string(rpc::kReceiveReasonDuplicate)};
      };
    }
    Fixture f(Deps{nullptr, nullptr, relay});
    f.plug = plug;
    ASSERT_TRUE(f.Load().has_value());
    {
      base::MutexLock l(plug->mu);
      EXPECT_TRUE(plug->handler) << "the backend handles the hedge channel";
    }
    RemoteSide remote(50);
    const std::string id = Connect(f, remote);
    ASSERT_FALSE(id.empty());
    relay->devices = {id};
    auto rec = std::make_shared<RecordingHost>();
    auto r = f.B()->Submit(Bg(), rec, ViewOf({TextPart("small")}, true));
    ASSERT_TRUE(r.has_value() && *r);
    RunClockUntilFinal(f, *rec, id);
    std::vector<std::string> mine;
    for (const auto& l : Lines(*rec)) {
      if (l.find(" " + id + " ") != std::string::npos && (l.starts_with("route") || l.starts_with("receipt"))) {
        mine.push_back(l);
      }
    }
    std::vector<std::string> want;
    for (std::string l : c.tail) want.push_back(l.replace(l.find('%'), 1, id));
    EXPECT_EQ(mine, want);
    EXPECT_EQ(relay->copies.load(), c.copies);
    for (const auto& copy : relay->Copied()) EXPECT_EQ(copy, id + " hedged");
    EXPECT_TRUE(relay->DirectFirst().empty()) << "a hedged send does not try the direct-first send";
  }
}

// The direct copy of a hedged text stalls and its relay copy is stored;
// the receiving device commits the relay copy and tells so on its session
// with the sender (a second backend here, whose queued notice is handed to
// the sender's session): the send ends as received by the peer at once, not
// as stored on the relay when the window closes.
TEST(PeerRelayPlansTest, TheReceiversCommittedNoticeEndsAHedgeBeforeItsWindow) {
  auto relay = std::make_shared<FakeRelay>();
  auto plug = std::make_shared<HedgePlugin>();
  // The clip's id on the wire, as the direct copy names it.
  auto wire_id = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  plug->send_fn = [wire_id, once](const runtime::Context& ctx, const rpc::Send& s,
                                  plugin::SendSource&) -> Result<rpc::SendResult> {
    if (!s.clip.wire_id.empty()) std::call_once(*once, [&] { wire_id->set_value(s.clip.wire_id); });
    ctx.Wait();
    return Fail(NewErr(kCancelled, "cancelled"));
  };
  auto wire_id_of = wire_id->get_future();
  Fixture f(Deps{nullptr, nullptr, relay});
  RemoteSide remote(50);
  const std::string id = LoadAndConnect(f, plug, remote);
  ASSERT_FALSE(id.empty());
  relay->devices = {id};
  plugin::PeerHedgeBridge::Handler handler;
  {
    base::MutexLock l(plug->mu);
    handler = plug->handler;
  }
  ASSERT_TRUE(handler);
  auto rec = std::make_shared<RecordingHost>();
  const runtime::TimePoint start = f.host.clock.Now();
  auto r = f.B()->Submit(Bg(), rec, ViewOf({TextPart("small")}, true));
  ASSERT_TRUE(r.has_value() && *r);
  for (int i = 0; i < 2000 && relay->CopyViews().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    f.host.clock.Advance(std::chrono::milliseconds(50));
  }
  const auto views = relay->CopyViews();
  ASSERT_EQ(views.size(), 1u);
  wire::HedgeControl wrong;
  ASSERT_EQ(wire_id_of.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  wrong.id = wire_id_of.get();
  wrong.view = std::string(64, 'f');
  wrong.state = "committed";
  handler(id, "conn-1", wrong.ToJson().dump());  // another clip's view: ignored
  // The receiving device commits the relay copy and tells the sender on its
  // session with the hedge channel; what it queues there is what arrives.
  auto rrelay = std::make_shared<FakeRelay>();
  auto rplug = std::make_shared<HedgePlugin>();
  Fixture receiver(Deps{nullptr, nullptr, rrelay});
  RemoteSide sender(51);
  const std::string sender_id = LoadAndConnect(receiver, rplug, sender);
  ASSERT_FALSE(sender_id.empty());
  receiver.slot.SendHedgeNotice(Fixture::kInstance, "another-device", wrong.id, views[0], "committed");
  receiver.slot.SendHedgeNotice("another-backend", sender_id, wrong.id, views[0], "committed");
  receiver.slot.SendHedgeNotice(Fixture::kInstance, sender_id, wrong.id, views[0], "committed");
  std::vector<std::string> told;
  {
    base::MutexLock l(rplug->mu);
    told = rplug->controls;
  }
  ASSERT_EQ(told.size(), 1u) << "only the sender's session of that backend is told";
  auto n = wire::HedgeControl::Parse(told[0]);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->nonce.empty()) << "a notice, not a query's answer";
  handler(id, "conn-1", told[0]);
  RunClockUntilFinal(f, *rec, id);
  EXPECT_LT(f.host.clock.Now() - start, kHedgeWindow) << "ended by the notice";
  auto ends = EndsOf(*rec, id);
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back(), "receipt sent remote_received");
}

// The peer keeps the first text's acknowledgement until that hedge's window
// is over (its copy is stored on the relay meanwhile); the next text sent
// right after it is hedged as well: the silent session does not make it a
// plain stream with no relay copy.
TEST(PeerRelayPlansTest, ATextRightAfterAHedgeWhoseDirectSideWentSilentIsHedgedToo) {
  auto relay = std::make_shared<FakeRelay>();
  auto plug = std::make_shared<HedgePlugin>();
  {
    base::MutexLock l(plug->mu);
    plug->send_fn = [](const runtime::Context& ctx, const rpc::Send&,
                       plugin::SendSource&) -> Result<rpc::SendResult> {
      ctx.Wait();
      return Fail(rpc::RpcError(ctx.Done() ? "cancelled" : "unavailable"));
    };
  }
  Fixture f(Deps{nullptr, nullptr, relay});
  RemoteSide remote(50);
  const std::string id = LoadAndConnect(f, plug, remote);
  ASSERT_FALSE(id.empty());
  relay->devices = {id};
  auto send = [&](const std::string& text) {
    auto rec = std::make_shared<RecordingHost>();
    auto v = ViewOf({TextPart(text)}, false);
    v.hash = std::string(64, text[0]);
    auto r = f.B()->Submit(Bg(), rec, v);
    EXPECT_TRUE(r.has_value() && *r);
    RunClockUntilFinal(f, *rec, id);
    return EndsOf(*rec, id);
  };
  const std::vector<std::string> hedged{"route p2p", "route relay", "receipt sent relay_stored"};
  EXPECT_EQ(send("first"), hedged);
  EXPECT_EQ(send("second"), hedged);
  EXPECT_EQ(relay->Copied(), (std::vector<std::string>{id + " hedged", id + " hedged"}))
      << "the first hedge gave its online relay slot and its registration back";
  for (const auto& s : plug->Sends()) EXPECT_EQ(s.connection_id, "conn-1");
}

// A second text waits behind a hedge whose direct copy the peer never
// acknowledges; when that window ends the session is no longer fit to carry
// anything. The second text goes whole through the relay, whether the
// plug-in lets the gone session pass unprobed, finds it lost, or times its
// probe out; it is neither streamed into the dead session nor left waiting
// for a reconnection that does not come.
TEST(PeerRelayPlansTest, ATextQueuedBehindASilentHedgeGoesThroughTheRelay) {
  struct Case {
    std::string name;
    bool disconnected;      // the engine hears that the session went
    std::string probe;      // what the plug-in's session check answers ("" passes)
    std::string why;        // the reason the job logs for the relay route
  };
  const Case cases[] = {
      {"the plug-in passes the gone session unprobed", true, "", "session_lost"},
      {"the plug-in finds the session lost", true, "unavailable", "session_lost"},
      {"the probe of the silent session times out", false, "timeout", "idle_probe_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = std::make_shared<FakeRelay>();
    auto plug = std::make_shared<HedgePlugin>();
    Fixture f(Deps{nullptr, nullptr, relay});
    f.plug = plug;
    ASSERT_TRUE(f.Load().has_value());
    RemoteSide remote(51);
    f.host.AddPeer(remote.key, Fixture::kInstance, true);
    auto d = f.Handshake("conn-1", remote);
    ASSERT_TRUE(d.has_value() && d->decision.decision == "allow");
    const std::string token = *d->decision.session_token;
    ASSERT_TRUE(f.Event("conn-1", token, 1, "connected").has_value());
    const std::string id = remote.key.DeviceID();
    relay->devices = {id};
    std::atomic<int> sends{0};
    {
      base::MutexLock l(plug->mu);
      // The peer holds the first acknowledgement until the hedge window
      // ends; by then the session is gone (or silent). Later sends over it
      // fail at once.
      plug->send_fn = [&](const runtime::Context& ctx, const rpc::Send&,
                          plugin::SendSource&) -> Result<rpc::SendResult> {
        if (sends++ > 0) return Fail(rpc::RpcError("unavailable"));
        ctx.Wait();
        if (!c.probe.empty()) {
          base::MutexLock l2(plug->mu);
          plug->dead_conns.insert("conn-1");
          plug->probe_code = c.probe;
        }
        if (c.disconnected) {
          EXPECT_TRUE(f.Event("conn-1", token, 2, "disconnected").has_value());
        }
        return Fail(rpc::RpcError("cancelled"));
      };
    }
    auto first = std::make_shared<RecordingHost>();
    auto second = std::make_shared<RecordingHost>();
    auto v1 = ViewOf({TextPart("first")}, false);
    auto v2 = ViewOf({TextPart("second")}, false);
    v2.hash = std::string(64, 'c');
    ASSERT_TRUE(f.B()->Submit(Bg(), first, v1).value_or(false));
    ASSERT_TRUE(base::testing::WaitUntil([&] { return sends.load() == 1; }, std::chrono::seconds(10)));
    ASSERT_TRUE(f.B()->Submit(Bg(), second, v2).value_or(false)) << "queued while the session is still live";
    RunClockUntilFinal(f, *second, id);
    EXPECT_EQ(EndsOf(*first, id), (std::vector<std::string>{"route p2p", "route relay", "receipt sent relay_stored"}));
    // The job turns to the relay, then reports the route the relay send took.
    EXPECT_EQ(EndsOf(*second, id),
              (std::vector<std::string>{"route p2p", "route relay", "route relay", "receipt sent relay_stored"}));
    EXPECT_EQ(relay->Copied(), (std::vector<std::string>{id + " hedged", id + " whole"}));
    const auto logs = f.host.Logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.find("route=relay reason=" + c.why) != std::string::npos;
    })) << "the relay route is logged with why the session could not carry the send";
    EXPECT_EQ(sends.load(), 1) << "nothing more is written into the session";
    EXPECT_TRUE(relay->DirectFirst().empty());
  }
}

TEST(PeerRelayPlansTest, AHedgeQueryOfThePeerIsAnsweredOnItsOwnSession) {
  auto relay = std::make_shared<FakeRelay>();
  auto plug = std::make_shared<HedgePlugin>();
  Fixture f(Deps{nullptr, nullptr, relay});
  RemoteSide remote(50);
  const std::string id = LoadAndConnect(f, plug, remote);
  ASSERT_FALSE(id.empty());
  plugin::PeerHedgeBridge::Handler handler;
  {
    base::MutexLock l(plug->mu);
    handler = plug->handler;
  }
  ASSERT_TRUE(handler);
  wire::HedgeControl q;
  q.id = "clip-1";
  q.view = std::string(64, 'a');
  q.nonce = std::string(32, 'b');
  q.state = "query";
  handler(id, "conn-9", q.ToJson().dump());  // no such session: no answer
  handler(id, "conn-1", "{not json");
  handler(id, "conn-1", q.ToJson().dump());
  std::vector<std::string> sent;
  {
    base::MutexLock l(plug->mu);
    sent = plug->controls;
  }
  ASSERT_EQ(sent.size(), 1u);
  auto a = wire::HedgeControl::Parse(sent[0]);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->state, "unknown") << "no claim and no mark of that clip";
  EXPECT_EQ(a->nonce, q.nonce);
  EXPECT_EQ(a->view, q.view);
  EXPECT_EQ(a->id, "clip-1");
}

}  // namespace
TEST(PeerRelayPlansTest, APongClearsTheSlowMarkOfItsConnectionOnly) {
  RelayFixture f(std::make_shared<FakeRelay>());
  auto pong = f.sp->Pong();
  ASSERT_TRUE(pong) << "the built-in plug-in gets the backend's pong handler";
  auto& marks = f.B()->P2PSlow();
  marks.Mark("dev-a", "conn-1");
  marks.Mark("dev-b", "conn-2");
  pong("dev-a", "conn-9");
  EXPECT_TRUE(marks.CoolingDown("dev-a", "conn-1")) << "a pong on another connection leaves the mark";
  pong("dev-a", "conn-1");
  EXPECT_FALSE(marks.CoolingDown("dev-a", "conn-1"));
  pong("dev-b", "");
  EXPECT_FALSE(marks.CoolingDown("dev-b", "conn-2")) << "a pong without a connection clears any mark of the peer";
  // The marks run on the host's clock.
  marks.Mark("dev-a", "conn-1");
  f.host.clock.Advance(relaysend::kSlowMarkLife);
  EXPECT_FALSE(marks.CoolingDown("dev-a", "conn-1"));
}

}  // namespace kivo::engine::peer
