#include <gtest/gtest.h>

#include "engine/peer/send_job.h"
#include "engine/peer/send_testutil_test.h"

namespace kivo::engine::peer {
namespace {

using namespace testing;
using base::testing::WaitUntil;

constexpr auto kWait = std::chrono::seconds(10);

std::vector<std::string> DiagOf(FakeHost& h, std::string_view stage) {
  std::vector<std::string> out;
  for (const auto& d : h.Diagnostics())
    if (d.stage == stage) out.push_back(d.result + "/" + d.code);
  return out;
}

Result<rpc::SendResult> Answer(std::string stage, std::string reason = "") {
  return rpc::SendResult{"sent", std::move(stage), std::move(reason)};
}

TEST(PeerSendJobTest, ReceiptStagesBecomeTargetOutcomes) {
  struct Case {
    Result<rpc::SendResult> answer;
    std::string final_line;  // after "receipt <id> "
    std::string diag;
  };
  const std::vector<Case> cases = {
      {Answer("remote_received"), "sent remote_received", "succeeded/"},
      {Answer("remote_discarded", "limit_exceeded"),
       "discarded remote_discarded limit_exceeded:receiver size limit exceeded", "succeeded/"},
      // The receiver's other refusals say why too; a discard with no
      // reason (the user's) carries no error.
      {Answer("remote_discarded", "direction_refused"),
       "discarded remote_discarded sync_disabled:the receiving device does not take this kind of content from this "
       "device",
       "succeeded/"},
      {Answer("remote_discarded", "sync_paused"),
       "discarded remote_discarded suspended:sync is paused on the receiving device", "succeeded/"},
      // A receiver that already holds the transfer (it committed it before
      // the answer was lost, say to a restart) has received it.
      {Answer("remote_discarded", "duplicate"), "sent remote_received", "succeeded/"},
      {Answer("remote_discarded"), "discarded remote_discarded", "succeeded/"},
      {Answer(""), "sent local_written", "succeeded/"},
      // A plug-in's own code other than the few the send failure names is
      // no engine error: its diagnostic reads "unavailable".
      {Fail(rpc::RpcError("permission_denied")), "failed  permission_denied", "failed/unavailable"},
      {Fail(rpc::RpcError("sync_disabled")), "failed  sync_disabled", "failed/sync_disabled"},
  };
  for (const auto& c : cases) {
    SendFixture f;
    RemoteSide remote(70);
    auto p = f.Connect(remote, "conn-1");
    {
      base::MutexLock l(f.sp->mu);
      f.sp->send_fn = [&c](const runtime::Context&, const rpc::Send&, plugin::SendSource&) { return c.answer; };
    }
    Result<bool> r = false;
    f.Submit(ViewOf({TextPart("x")}, true), &r);
    ASSERT_TRUE(r && *r);
    f.B()->WaitSendsIdle();
    const std::string fin = FinalLine(*f.rec, p.id);
    EXPECT_TRUE(fin.starts_with("receipt " + p.id + " " + c.final_line)) << fin;
    EXPECT_EQ(DiagOf(f.host, "send"), std::vector<std::string>{c.diag}) << c.final_line;
    EXPECT_EQ(f.sp->Sends().size(), 1u) << "a failure after no grant and no survivor is final";
  }
}

// A session that fails its send (before a grant, or after one) while the
// peer has already reconnected on another connection.
TEST(PeerSendJobTest, AttemptsMoveToTheReplacementSession) {
  struct Case {
    std::string name;
    bool grant_first;         // each failing attempt takes a grant first
    std::string code;         // of each failure
    int failures;             // attempts that fail before one succeeds
    size_t want_sends;
    std::string want_final;
  };
  const std::vector<Case> cases = {
      {"no grant, then the survivor", false, "unavailable", 1, 2, "sent remote_received"},
      {"recoverable after a grant", true, "timeout", 1, 2, "sent remote_received"},
      {"three recoverable failures", true, "unavailable", 5, 3, "failed  unavailable"},
      {"not recoverable after a grant", true, "permission_denied", 1, 1, "failed  permission_denied"},
  };
  for (const auto& c : cases) {
    SendFixture f;
    RemoteSide remote(71);
    auto p = f.Connect(remote, "conn-1");
    std::atomic<int> calls{0};
    std::vector<std::string> conns;
    base::Mutex mu;
    SendFixture::Peer cur = p;
    {
      base::MutexLock l(f.sp->mu);
      f.sp->send_fn = [&](const runtime::Context& ctx, const rpc::Send& s,
                          plugin::SendSource& src) -> Result<rpc::SendResult> {
        {
          base::MutexLock l2(mu);
          conns.push_back(s.connection_id);
        }
        const int n = calls++;
        if (n < c.failures) {
          if (c.grant_first) {
            auto g = src.Authorize(ctx, rpc::Authorize{"d", "h", s.connection_id, s.session_token});
            if (!g) return Fail(g.error());
          }
          // The session is replaced while this attempt fails.
          RemoteSide again(71);
          Require(f.Event(cur.conn, cur.token, 2, "disconnected").has_value(), "disconnect");
          cur = f.Connect(again, "conn-" + std::to_string(n + 2), false);
          return Fail(rpc::RpcError(c.code));
        }
        return SendPlugin::ReadAll(ctx, s, src);
      };
    }
    Result<bool> r = false;
    f.Submit(ViewOf({TextPart("x")}, true), &r);
    ASSERT_TRUE(r && *r) << c.name;
    f.B()->WaitSendsIdle();
    EXPECT_EQ(f.sp->Sends().size(), c.want_sends) << c.name;
    EXPECT_TRUE(FinalLine(*f.rec, p.id).starts_with("receipt " + p.id + " " + c.want_final)) << c.name << ": "
                                                                                          << FinalLine(*f.rec, p.id);
    base::MutexLock l(mu);
    for (size_t i = 1; i < conns.size(); ++i) EXPECT_NE(conns[i], conns[i - 1]) << c.name;
  }
}

TEST(PeerSendJobTest, ALostSessionWaitsForTheReconnection) {
  for (const bool reconnects : {true, false}) {
    SendFixture f;
    RemoteSide remote(72);
    auto p = f.Connect(remote, "conn-1");
    {
      base::MutexLock l(f.sp->mu);
      f.sp->dead_conns.insert("conn-1");
    }
    Result<bool> r = false;
    f.Submit(ViewOf({TextPart("x")}, true), &r);
    ASSERT_TRUE(r && *r);
    // The job woke the peer and waits (its 5 s timer is armed).
    ASSERT_TRUE(WaitUntil([&] { return f.sp->Woken().size() >= 2 && f.host.clock.PendingTimers() > 0; }, kWait));
    EXPECT_EQ(f.sp->Woken()[0], p.id);
    if (reconnects) {
      RemoteSide again(72);
      ASSERT_TRUE(f.Event(p.conn, p.token, 2, "disconnected"));
      f.Connect(again, "conn-2", false);
    } else {
      f.host.clock.Advance(kSurvivorWait);
    }
    f.B()->WaitSendsIdle();
    if (reconnects) {
      ASSERT_EQ(f.sp->Sends().size(), 1u);
      EXPECT_EQ(f.sp->Sends()[0].connection_id, "conn-2");
      EXPECT_EQ(FinalLine(*f.rec, p.id), "receipt " + p.id + " sent remote_received");
    } else {
      EXPECT_TRUE(f.sp->Sends().empty());
      EXPECT_EQ(FinalLine(*f.rec, p.id), "report " + p.id + " failed unavailable:peer session did not reconnect");
    }
  }
}

// Copies made while the peer is gone: the send under way fails, each newer
// copy takes the waiting one's place, and the last one reaches the peer on
// its new session.
TEST(PeerSendJobTest, TheNewestCopyMadeWhileThePeerIsGoneReachesItsNextSession) {
  SendFixture f;
  RemoteSide remote(77);
  auto p = f.Connect(remote, "conn-1");
  Gate gate;
  {
    base::MutexLock l(f.sp->mu);
    f.sp->send_fn = [&](const runtime::Context& ctx, const rpc::Send& s,
                        plugin::SendSource& src) -> Result<rpc::SendResult> {
      if (s.connection_id != "conn-1") return SendPlugin::ReadAll(ctx, s, src);
      auto g = src.Authorize(ctx, rpc::Authorize{s.dispatch_id, s.content_handle, s.connection_id, s.session_token});
      if (!g) return Fail(g.error());
      gate.Wait(ctx);
      return Fail(rpc::RpcError("unavailable"));
    };
  }
  std::vector<runtime::CancelFunc> subs;
  auto copy = [&](int n) {
    auto v = ViewOf({TextPart("copy " + std::to_string(n))}, false);
    v.id = std::string(31, 'b') + std::to_string(n);
    Result<bool> r = false;
    subs.push_back(f.Submit(v, &r));
    ASSERT_TRUE(r && *r) << n;
  };
  copy(0);
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }, kWait));
  for (int n = 1; n < 5; ++n) copy(n);
  {
    base::MutexLock l(f.sp->mu);
    f.sp->dead_conns.insert("conn-1");
  }
  gate.Release();
  // The last copy waits for a new session; the peer comes back.
  ASSERT_TRUE(WaitUntil([&] { return f.host.clock.PendingTimers() > 0; }, kWait));
  RemoteSide again(77);
  ASSERT_TRUE(f.Event(p.conn, p.token, 2, "disconnected"));
  f.Connect(again, "conn-2", false);
  f.B()->WaitSendsIdle();
  std::vector<std::string> to_new;
  for (const auto& s : f.sp->Sends())
    if (s.connection_id == "conn-2") to_new.push_back(s.operation_id.substr(31));
  EXPECT_EQ(to_new, std::vector<std::string>{"4"});
  EXPECT_EQ(FinalLine(*f.rec, p.id), "receipt " + p.id + " sent remote_received") << ::testing::PrintToString(Lines(*f.rec));
}

// Copies made after the engine already knows the peer's session has gone:
// each is queued for the peer all the same; the first waits for the next
// session, each newer one takes the waiting one's place, and the newest
// reaches the peer when it is back within a wait (1.5 s) or once the first
// wait gave up (6 s), also through a plug-in the engine cannot ask about
// its sessions (nothing goes over the ended one). A peer gone for longer
// than a wait is not sent to.
TEST(PeerSendJobTest, CopiesMadeAfterThePeerWasSeenGoneWaitForItsReturn) {
  struct Case {
    std::chrono::milliseconds outage;
    bool session_check;
    std::vector<std::string> on_new;  // the copies sent on the new session
    std::string first;                // the final line of copy 0 (after "<id> ")
  };
  const std::vector<Case> cases = {
      {std::chrono::milliseconds(1500), true, {"0", "3"}, "sent remote_received"},
      {std::chrono::milliseconds(6000), true, {"3"}, "failed unavailable:peer session did not reconnect"},
      {std::chrono::milliseconds(1500), false, {"0", "3"}, "sent remote_received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.outage.count()) + (c.session_check ? "" : " without a session check"));
    SendFixture f(false, c.session_check);
    RemoteSide remote(78);
    auto p = f.Connect(remote, "conn-1");
    ASSERT_TRUE(f.Event(p.conn, p.token, 2, "disconnected"));
    std::vector<std::shared_ptr<RecordingHost>> recs;
    std::vector<runtime::CancelFunc> subs;
    for (int n = 0; n < 4; ++n) {
      auto v = ViewOf({TextPart("copy " + std::to_string(n))}, false);
      v.id = std::string(31, 'c') + std::to_string(n);
      recs.push_back(std::make_shared<RecordingHost>());
      auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
      subs.push_back(cancel);
      auto r = f.B()->Submit(ctx, recs.back(), std::move(v));
      ASSERT_TRUE(r && *r) << n;
      EXPECT_EQ(Lines(*recs.back())[1], "route " + p.id + " p2p") << n;
    }
    // Copy 0 woke the peer and waits for its next session.
    ASSERT_TRUE(WaitUntil([&] { return !f.sp->Woken().empty() && f.host.clock.PendingTimers() > 0; }, kWait));
    EXPECT_EQ(f.sp->Woken()[0], p.id);
    if (c.outage > kSurvivorWait) {
      f.host.clock.Advance(kSurvivorWait);
      ASSERT_TRUE(WaitUntil([&] { return !FinalLine(*recs[0], p.id).empty(); }, kWait));
      f.host.clock.Advance(c.outage - kSurvivorWait);
    } else {
      f.host.clock.Advance(c.outage);
    }
    RemoteSide again(78);
    f.Connect(again, "conn-2", false);
    f.B()->WaitSendsIdle();
    std::vector<std::string> on_new;
    for (const auto& s : f.sp->Sends()) {
      EXPECT_EQ(s.connection_id, "conn-2");
      on_new.push_back(s.operation_id.substr(31));
    }
    EXPECT_EQ(on_new, c.on_new);
    const std::vector<std::string> finals = {c.first, "superseded", "superseded", "sent remote_received"};
    for (size_t n = 0; n < finals.size(); ++n) {
      const std::string want = (finals[n].starts_with("sent") ? "receipt " : "report ") + p.id + " " + finals[n];
      EXPECT_EQ(FinalLine(*recs[n], p.id), want) << n << " " << ::testing::PrintToString(Lines(*recs[n]));
    }
  }
  // Gone for longer than a wait: nothing to send to.
  SendFixture f;
  RemoteSide remote(79);
  auto p = f.Connect(remote, "conn-1");
  ASSERT_TRUE(f.Event(p.conn, p.token, 2, "disconnected"));
  f.host.clock.Advance(kSurvivorWait + std::chrono::milliseconds(1));
  Result<bool> r = true;
  f.Submit(ViewOf({TextPart("late")}, false), &r);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(Lines(*f.rec).empty());
  // A session that ended before it ever connected (the peer refused it, as
  // a device that removed this one does) says nothing of a peer away: its
  // end moments ago makes no target.
  RemoteSide again(79);
  auto d = f.Handshake("conn-2", again);
  ASSERT_TRUE(d && d->decision.decision == "allow");
  ASSERT_TRUE(f.Event("conn-2", *d->decision.session_token, 1, "disconnected"));
  r = true;
  f.Submit(ViewOf({TextPart("refused")}, false), &r);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(Lines(*f.rec).empty());
}

// While a copy waits for the gone peer's next session, a newer automatic
// copy joins the wait however long ago the session ended (so the newest
// still reaches the peer once the first wait gave up); an explicit send
// naming the peer is told at once that it is away.
TEST(PeerSendJobTest, WhileACopyWaitsForTheGonePeerANewerOneJoinsAndAnExplicitOneIsAnsweredAtOnce) {
  SendFixture f;
  RemoteSide remote(80);
  auto p = f.Connect(remote, "conn-1");
  ASSERT_TRUE(f.Event(p.conn, p.token, 2, "disconnected"));
  std::vector<std::shared_ptr<RecordingHost>> recs;
  auto submit = [&](int n, bool manual) -> Result<bool> {
    auto v = ViewOf({TextPart("copy " + std::to_string(n))}, manual);
    v.id = std::string(31, 'c') + std::to_string(n);
    if (manual) v.devices = std::vector<std::string>{p.id};
    recs.push_back(std::make_shared<RecordingHost>());
    return f.B()->Submit(Bg(), recs.back(), std::move(v));
  };
  auto r = submit(0, false);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(WaitUntil([&] { return !f.sp->Woken().empty() && f.host.clock.PendingTimers() > 0; }, kWait));
  const size_t woken = f.sp->Woken().size();
  f.host.clock.Advance(std::chrono::seconds(4));
  r = submit(1, false);
  ASSERT_TRUE(r && *r);
  // Copy 0 gives up; copy 1 takes its turn and waits in its place.
  f.host.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return !FinalLine(*recs[0], p.id).empty(); }, kWait));
  ASSERT_TRUE(WaitUntil([&] { return f.sp->Woken().size() > woken && f.host.clock.PendingTimers() > 0; }, kWait));
  // Six seconds after the session ended: only the waiting send keeps the
  // peer a target.
  f.host.clock.Advance(std::chrono::seconds(1));
  r = submit(2, false);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(Lines(*recs[2])[1], "route " + p.id + " p2p");
  r = submit(3, true);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(FinalLine(*recs[3], p.id),
            "report " + p.id + " failed unavailable:the device is not connected and cannot be reached through the relay");

  RemoteSide again(80);
  f.Connect(again, "conn-2", false);
  f.B()->WaitSendsIdle();
  std::vector<std::string> on_new;
  for (const auto& s : f.sp->Sends()) {
    EXPECT_EQ(s.connection_id, "conn-2");
    on_new.push_back(s.operation_id.substr(31));
  }
  EXPECT_EQ(on_new, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(FinalLine(*recs[0], p.id), "report " + p.id + " failed unavailable:peer session did not reconnect");
  for (int n : {1, 2}) {
    EXPECT_EQ(FinalLine(*recs[n], p.id), "receipt " + p.id + " sent remote_received")
        << n << " " << ::testing::PrintToString(Lines(*recs[n]));
  }
}

TEST(PeerSendJobTest, AProbeFailureForAPeerNoLongerServedIsRefused) {
  SendFixture f;
  RemoteSide remote(73);
  auto p = f.Connect(remote, "conn-1");
  {
    base::MutexLock l(f.sp->mu);
    f.sp->dead_conns.insert("conn-1");
    // Sync is switched off while the session is probed.
    f.sp->on_probe = [&f] {
      base::MutexLock l2(f.host.mu);
      f.host.settings.sync.enabled = false;
    };
  }
  Result<bool> r = false;
  f.Submit(ViewOf({TextPart("x")}, true), &r);
  ASSERT_TRUE(r && *r);
  f.B()->WaitSendsIdle();
  EXPECT_EQ(FinalLine(*f.rec, p.id),
            "report " + p.id + " failed permission_denied:peer binding no longer allows this transfer");
  EXPECT_TRUE(f.sp->Woken().empty());
}

TEST(PeerSendJobTest, AnIdleProbeTimeoutWithoutARelayWaitsToo) {
  SendFixture f;
  RemoteSide remote(76);
  auto p = f.Connect(remote, "conn-1");
  {
    base::MutexLock l(f.sp->mu);
    f.sp->dead_conns.insert("conn-1");
    f.sp->probe_code = "timeout";
  }
  Result<bool> r = false;
  f.Submit(ViewOf({TextPart("x")}, true), &r);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(WaitUntil([&] { return f.host.clock.PendingTimers() > 0; }, kWait));
  f.host.clock.Advance(kSurvivorWait);
  f.B()->WaitSendsIdle();
  EXPECT_EQ(FinalLine(*f.rec, p.id), "report " + p.id + " failed unavailable:peer session did not reconnect");
}

TEST(PeerSendJobTest, CapabilitiesOfTheReceiver) {
  struct Case {
    std::string name;
    std::vector<road::PartRec> parts;
    bool large, originals, v2;
    std::string want;  // final line after "<id> "
  };
  const int64_t big = 3LL << 30;
  const std::vector<Case> cases = {
      {"3 GiB file without large files", {FilePart("big", big)}, false, true, true,
       "failed limit_exceeded:the receiving device needs an update for files over 2 GiB"},
      {"HEIC without the second set", {TextPart("h", "image/heic")}, true, true, false,
       "failed unsupported:the receiving device needs a newer version to receive original images"},
      {"JPEG without originals", {TextPart("j", "image/jpeg")}, true, false, true,
       "failed unsupported:the receiving device needs a newer version to receive original images"},
      {"JPEG with originals", {TextPart("j", "image/jpeg")}, true, true, false, "sent remote_received"},
      {"PNG is no original", {TextPart("p", "image/png")}, false, false, false, "sent remote_received"},
  };
  for (const auto& c : cases) {
    SendFixture f;
    {
      base::MutexLock l(f.host.mu);
      f.host.settings.limits.max_total_bytes = 4LL << 30;
      f.host.settings.sync.cross_network_file_max_bytes = 100 << 20;
    }
    f.sp->large_files = c.large;
    f.sp->originals = c.originals;
    f.sp->originals_v2 = c.v2;
    RemoteSide remote(74);
    auto p = f.Connect(remote, "conn-1");
    Result<bool> r = false;
    f.Submit(ViewOf(c.parts, true), &r);
    ASSERT_TRUE(r && *r) << c.name;
    f.B()->WaitSendsIdle();
    const std::string fin = FinalLine(*f.rec, p.id);
    EXPECT_TRUE(fin.ends_with(p.id + " " + c.want)) << c.name << ": " << fin;
    if (c.want.starts_with("failed")) {
      EXPECT_TRUE(f.sp->Sends().empty()) << c.name;
      EXPECT_TRUE(DiagOf(f.host, "send").empty()) << c.name << ": start failures record no send diagnostic";
    }
  }
}

TEST(PeerSendJobTest, AnUnsupportedAnswerForOriginalsNamesTheUpdate) {
  SendFixture f;
  RemoteSide remote(75);
  auto p = f.Connect(remote, "conn-1");
  {
    base::MutexLock l(f.sp->mu);
    f.sp->send_fn = [](const runtime::Context&, const rpc::Send&, plugin::SendSource&) -> Result<rpc::SendResult> {
      return Fail(rpc::RpcError("unsupported"));
    };
  }
  Result<bool> r = false;
  f.Submit(ViewOf({TextPart("t", "image/tiff")}, true), &r);
  ASSERT_TRUE(r && *r);
  f.B()->WaitSendsIdle();
  EXPECT_EQ(FinalLine(*f.rec, p.id), "receipt " + p.id +
                                    " failed  unsupported:the receiving device needs a newer version to receive "
                                    "original images");
}

}  // namespace
}  // namespace kivo::engine::peer
