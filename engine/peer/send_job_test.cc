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
