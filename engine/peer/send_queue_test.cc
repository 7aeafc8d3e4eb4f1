/*
 * Submits content views to the peer backend through a scripted plug-in and compares what the
 * target reporter recorded, as text lines, with the exact lines expected. The first group of tests
 * covers how a submission becomes registered targets, a plain false or an error. The second holds
 * sends on a gate, so that which job is running and which is pending is fixed before the next
 * submission. Sends finish after Submit has returned, so checks on finished jobs first wait for a
 * final line or for WaitSendsIdle.
 */
#include <gtest/gtest.h>

#include "engine/peer/send_job.h"
#include "engine/peer/send_testutil_test.h"

namespace kivo::engine::peer {
namespace {

using namespace testing;
using base::testing::WaitUntil;

constexpr auto kWait = std::chrono::seconds(10);

// Compares whole lines, so a differing duration, reason or trailing message counts as absent.
bool Has(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// Submit has two ways of sending nothing: an error with a code when sending is refused, and a
// successful false when there is no target to send to. Neither may leave a line behind, not even a
// "register".
TEST(PeerSubmitTest, RefusalsBeforeAnyTarget) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> setup;
    std::string want;  // code, or "not handled"
  };
  const std::vector<Case> cases = {
      {"not running", [](FakeHost& h) { h.lifecycle = "starting"; }, "invalid_state"},
      {"suspended", [](FakeHost& h) { h.net_up = false; }, "suspended"},
      {"sync paused", [](FakeHost& h) { h.settings.sync.enabled = false; }, "sync_disabled"},
      {"no live session", nullptr, "not handled"},
  };
  for (const auto& c : cases) {
    SendFixture f;
    // The last case has a null setup, and calling an empty std::function throws.
    if (c.setup) {
      base::MutexLock l(f.host.mu);
      c.setup(f.host);
    }
    Result<bool> r = false;
    f.Submit(ViewOf({TextPart("x")}, true), &r);
    if (c.want == "not handled") {
      ASSERT_TRUE(r) << c.name;
      EXPECT_FALSE(*r) << c.name;
    } else {
      EXPECT_EQ(CodeOf(r), c.want) << c.name;
    }
    EXPECT_TRUE(Lines(*f.rec).empty()) << c.name;
  }
  // A plug-in without Send cannot take sends.
  Fixture plain;
  ASSERT_TRUE(plain.Load());
  // Calls the backend directly with a reporter of its own, because the plain fixture has neither
  // the Submit helper nor a recorder.
  auto r = plain.B()->Submit(Bg(), std::make_shared<RecordingHost>(), ViewOf({TextPart("x")}, true));
  EXPECT_EQ(CodeOf(r), "unsupported");
  // Nor does it take part in dispatch; one that sends does.
  EXPECT_TRUE(plain.slot.SyncBackends().empty());
  SendFixture sending;
  ASSERT_EQ(sending.slot.SyncBackends().size(), 1u);
  EXPECT_EQ(sending.slot.SyncBackends()[0]->Kind(), "peer_sessions");
}

TEST(PeerSubmitTest, ExplicitTextIsSentWithItsReceipt) {
  SendFixture f;
  RemoteSide remote(50);
  auto p = f.Connect(remote, "conn-1");
  Result<bool> r = false;
  auto v = ViewOf({TextPart("hello")}, true);
  v.send_seq = 7;
  // A negative time must not wrap when it becomes the unsigned at_ms; it is sent as 0, as checked
  // below.
  v.ts_ms = -5;
  f.Submit(v, &r);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(f.WaitFinal(p.id, "receipt")) << FinalLine(*f.rec, p.id);
  // The receipt line can be recorded before the job has wound down, so wait for idle before
  // reading the work count and the diagnostics.
  f.B()->WaitSendsIdle();
  // The vector comparison fixes the order as well as the content. The first progress line has two
  // spaces because its stage is empty, and 5 is the length of "hello". The plug-in reports the
  // stage "awaiting_receipt", which reaches the target as "local_written".
  EXPECT_EQ(Lines(*f.rec), (std::vector<std::string>{
                                "register " + p.id, "route " + p.id + " p2p", "report " + p.id + " sending",
                                "progress " + p.id + "  0/5", "progress " + p.id + " local_written 5/5",
                                "receipt " + p.id + " sent remote_received"}));
  auto sends = f.sp->Sends();
  ASSERT_EQ(sends.size(), 1u);
  const rpc::Send& s = sends[0];
  EXPECT_TRUE(s.Validate());
  EXPECT_EQ(s.mode, "explicit");
  EXPECT_EQ(s.connection_id, "conn-1");
  EXPECT_EQ(s.operation_id, v.id);
  EXPECT_TRUE(encoding::IsLowerHex(s.dispatch_id, 32));
  EXPECT_TRUE(encoding::IsLowerHex(s.content_handle, 64));
  EXPECT_EQ(s.clip.wire_id, v.id);
  EXPECT_EQ(s.clip.origin, f.host.self.DeviceID());
  EXPECT_EQ(s.clip.at_ms.v, 0u);
  // The view carried sequence 7, but this fixture's plug-in answers false to SupportsSendSequence,
  // so both the sequence and the intent are left at their empty values.
  EXPECT_EQ(s.clip.send_seq.v, 0u) << "the plug-in does not take send sequences";
  EXPECT_EQ(s.clip.send_intent, "");
  ASSERT_EQ(s.clip.parts.size(), 1u);
  EXPECT_EQ(s.clip.parts[0].kind, "representation");
  EXPECT_EQ(s.clip.parts[0].mime, "text/plain");
  const auto logs = f.host.Logs();
  const std::string head = "sync.peer_send stage=";
  EXPECT_TRUE(Has(logs, head + "queue backend=nettrell content_kind=text duration_ms=0 result=started"));
  EXPECT_TRUE(Has(logs, head + "route backend=nettrell content_kind=text duration_ms=0 route=p2p reason=stream"));
  EXPECT_TRUE(Has(logs, head + "first_progress backend=nettrell content_kind=text duration_ms=0 route=p2p "
                               "reason=remote_receipt"));
  // Each entry is stage/result/code, so a success, which has no code, ends in a slash.
  std::vector<std::string> diag;
  for (const auto& d : f.host.Diagnostics()) diag.push_back(d.stage + "/" + d.result + "/" + d.code);
  EXPECT_EQ(diag, (std::vector<std::string>{"send_queue/started/", "send/succeeded/"}));
  EXPECT_EQ(f.host.PeerWork(), 0);
}

TEST(PeerSubmitTest, SendSequencesGoWhereThePlugInTakesThem) {
  for (const bool sequences : {false, true}) {
    for (const bool manual : {false, true}) {
      SendFixture f(sequences);
      RemoteSide remote(54);
      f.Connect(remote, "conn-1");
      auto v = ViewOf({TextPart("x")}, manual);
      v.send_seq = 9;
      // ClipOf is called directly, so the four combinations are checked without queueing a job.
      const rpc::Clip c = f.B()->ClipOf(v);
      EXPECT_EQ(c.send_seq.v, sequences ? 9u : 0u);
      EXPECT_EQ(c.send_intent, !sequences ? "" : manual ? "explicit" : "automatic");
      // The intent depends on the sequence being nonzero, not only on plug-in support: even with
      // support, sequence 0 gives an empty intent.
      v.send_seq = 0;
      EXPECT_EQ(f.B()->ClipOf(v).send_intent, "") << "no sequence, no intent";
      EXPECT_EQ(f.B()->ClipOf(v).at_ms.v, 1000u);
    }
  }
}

TEST(PeerSubmitTest, RegisterRefusalsAndAStoppedEngine) {
  {
    SendFixture f;
    RemoteSide remote(55);
    f.Connect(remote, "conn-1");
    // The reporter turns down the registration itself. Its error becomes the answer of Submit, and
    // nothing after registration may happen.
    f.rec->ScriptRegister([](const std::vector<road::TargetKey>&) { return Fail(NewErr(kUnavailable, "refused")); });
    Result<bool> r = true;
    f.Submit(ViewOf({TextPart("x")}, true), &r);
    EXPECT_EQ(CodeOf(r), "unavailable");
    EXPECT_TRUE(Lines(*f.rec).empty()) << "no route reported, no job queued";
    EXPECT_TRUE(f.sp->Sends().empty());
  }
  {
    SendFixture f;
    RemoteSide remote(56);
    auto p = f.Connect(remote, "conn-1");
    {
      base::MutexLock l(f.host.mu);
      // Here registration succeeds and only the start of the work is refused. The target already
      // exists, so Submit still answers true and the target has to be ended with a failure line.
      f.host.refuse_peer_work = true;
    }
    Result<bool> r = false;
    f.Submit(ViewOf({TextPart("x")}, true), &r);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(FinalLine(*f.rec, p.id), "report " + p.id + " failed closed:the engine is closed");
    EXPECT_TRUE(Has(f.host.Logs(), "sync.peer_send stage=queue backend=nettrell content_kind=text duration_ms=0 "
                                   "result=cancelled"));
    EXPECT_TRUE(f.sp->Sends().empty());
  }
}

TEST(PeerSubmitTest, OneSessionPerPeerAndNoStaleOnes) {
  SendFixture f;
  RemoteSide a(51), b(52);
  auto pa = f.Connect(a, "conn-b");
  auto pb = f.Connect(b, "conn-c");
  auto live = f.B()->LiveTargets();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].peer_id, pa.id);
  // b's binding changes policy and trust revision: its session is stale.
  auto& roster = f.host.DB().devices();
  auto bb = roster.InstanceBinding(pb.id, Fixture::kInstance);
  // The update names the revision just read along with the binding's ID.
  ASSERT_TRUE(roster.SetBindingSync(bb->ID, bb->Revision, true));
  live = f.B()->LiveTargets();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].peer_id, pa.id);
  // Chosen devices narrow the targets.
  auto v = ViewOf({TextPart("x")}, true);
  v.devices = std::vector<std::string>{pb.id};
  Result<bool> r = true;
  f.Submit(v, &r);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// A device the user names that has no session (and no relay route) gets a
// failed target that says why, beside the targets that are sent; the send
// used to end at once with nothing sent and nothing said. A device named
// twice gets one target; one that is not this backend's gets none.
TEST(PeerSubmitTest, ANamedDeviceThatCannotBeReachedGetsAFailedTarget) {
  SendFixture f;
  RemoteSide online(53), offline(54), stranger(55);
  auto on = f.Connect(online, "conn-d");
  // AddPeer without Connect gives a known device that has no session.
  const std::string off = f.host.AddPeer(offline.key, Fixture::kInstance, true);
  const std::string other = f.host.AddPeer(stranger.key, "another.backend", true);
  auto v = ViewOf({TextPart("x")}, true);
  // Four entries give two targets: the repeated offline device counts once, and the device bound
  // to another backend is left out.
  v.devices = std::vector<std::string>{off, on.id, off, other};
  Result<bool> r = false;
  f.Submit(v, &r);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(f.WaitFinal(on.id, "receipt")) << FinalLine(*f.rec, on.id);
  f.B()->WaitSendsIdle();
  const auto lines = Lines(*f.rec);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "register " + off), 1);
  EXPECT_TRUE(Has(lines, "report " + off +
                             " failed unavailable:the device is not connected and cannot be reached through the relay"));
  EXPECT_FALSE(Has(lines, "register " + other));
  EXPECT_EQ(FinalLine(*f.rec, on.id), "receipt " + on.id + " sent remote_received");

  // Alone, the offline device is still a failed target, not "nothing to send".
  SendFixture g;
  const std::string alone = g.host.AddPeer(offline.key, Fixture::kInstance, true);
  auto only = ViewOf({TextPart("x")}, true);
  only.devices = std::vector<std::string>{alone};
  // Starts at the opposite of the expected answer, so a leftover value cannot pass the check.
  r = false;
  g.Submit(only, &r);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(Lines(*g.rec),
            (std::vector<std::string>{"register " + alone,
                                      "report " + alone +
                                          " failed unavailable:the device is not connected and cannot be reached "
                                          "through the relay"}));
  // An automatic send names no one to tell: nothing is handled.
  SendFixture h;
  const std::string quiet = h.host.AddPeer(offline.key, Fixture::kInstance, true);
  auto automatic = ViewOf({TextPart("x")}, false);
  automatic.devices = std::vector<std::string>{quiet};
  r = true;
  h.Submit(automatic, &r);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(PeerSubmitTest, AutomaticContentFilteredByTheBinding) {
  SendFixture f;
  RemoteSide remote(53);
  auto p = f.Connect(remote, "conn-1");
  auto& roster = f.host.DB().devices();
  auto b = roster.InstanceBinding(p.id, Fixture::kInstance);
  // With these policies the text alone is not what blocks the send: the view below is filtered
  // because it also holds a file.
  ASSERT_TRUE(roster.SetBindingPolicy(b->ID, b->Revision, {"bidirectional", "bidirectional", "receive_only"}));
  // Content with a file part is skipped whole, not sent without the file.
  auto v = ViewOf({TextPart("x"), FilePart("a", 3)}, false);
  // Submit takes the view by value, so the flag is read through this handle, which the submitted
  // copy shares.
  auto filtered = v.filtered;
  Result<bool> r = true;
  f.Submit(v, &r);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(*filtered);
  EXPECT_TRUE(Lines(*f.rec).empty());
  // An explicit send keeps the dispatcher's send set.
  {
    base::MutexLock l(f.host.mu);
    f.host.settings.sync.cross_network_file_max_bytes = 100;
  }
  // FilePart points at a path under /nonexistent, so the bytes have to come from this opener.
  // "abc" is three bytes long, matching the declared size of 3.
  f.slot.SetPartOpener([](const runtime::Context&, const road::PartRec&) -> Result<std::unique_ptr<plugin::PartReader>> {
    return std::unique_ptr<plugin::PartReader>(std::make_unique<plugin::BytesPartReader>(std::string("abc")));
  });
  auto m = ViewOf({TextPart("x"), FilePart("a", 3)}, true);
  f.Submit(m, &r);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(f.WaitFinal(p.id, "receipt"));
  EXPECT_EQ(FinalLine(*f.rec, p.id), "receipt " + p.id + " sent remote_received");
}

// Sends to one peer wait on a gate; each submission has its own context.
struct QueueFixture : SendFixture {
  // Must be declared before p, whose initializer uses it to connect; members are initialized in
  // declaration order.
  RemoteSide remote{60};
  Peer p = Connect(remote, "conn-1");
  Gate gate;
  std::atomic<int> started{0};
  QueueFixture() {
    // send_fn is guarded by the plug-in's mutex. Send copies it under the lock and calls the copy
    // after unlocking, so a send held at the gate does not block Sends().
    base::MutexLock l(sp->mu);
    sp->send_fn = [this](const runtime::Context& ctx, const rpc::Send& s, plugin::SendSource& src)
        -> Result<rpc::SendResult> {
      // Counted before the gate, so a send that is later cancelled there is included.
      ++started;
      // Wait returns false only if the context ended while the gate was still closed; the
      // context's error then becomes the result of the send.
      if (!gate.Wait(ctx)) return Fail(CtxErr(*ctx.Err()));
      return SendPlugin::ReadAll(ctx, s, src);
    };
  }
  ~QueueFixture() { gate.Release(); }
  // A view whose one text part names the send, on a submission of its own.
  runtime::CancelFunc Send(const std::string& text, bool manual) {
    auto v = ViewOf({TextPart(text)}, manual);
    // With a one-character text the id keeps its usual 32 characters: "2" gives 31 times "b" and
    // then "2". It travels as the operation id, from which SentTexts cuts the text back out at
    // offset 31.
    v.id = std::string(31, 'b') + text;
    Result<bool> r = false;
    auto cancel = SendFixture::Submit(v, &r);
    Require(r && *r, "submit");
    return cancel;
  }
  // Lists the sends that reached the plug-in, in order of arrival. They are recorded on entry, so
  // one superseded or cancelled while running is listed too.
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    for (const auto& s : sp->Sends()) out.push_back(s.operation_id.substr(31));
    return out;
  }
  int Reports(const std::string& what) {
    int n = 0;
    for (const auto& l : Lines(*rec))
      if (l == what) ++n;
    return n;
  }
};

TEST(PeerQueueTest, ANewerJobReplacesTheWaitingOne) {
  QueueFixture f;
  auto c1 = f.Send("1", false);
  // The first send must be at the gate before the second is submitted. Otherwise it might still be
  // pending and be replaced itself.
  ASSERT_TRUE(WaitUntil([&] { return f.gate.Waiting() == 1; }, kWait));
  auto c2 = f.Send("2", false);
  auto c3 = f.Send("3", false);
  const std::string id = f.p.id;
  // No wait is needed here: the replaced job's report has been recorded by the time Send returns.
  EXPECT_EQ(f.Reports("report " + id + " superseded"), 1) << "the second one";
  f.gate.Release();
  f.B()->WaitSendsIdle();
  // The second job was replaced while pending, so the plug-in never saw it.
  EXPECT_EQ(f.SentTexts(), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(f.Reports("receipt " + id + " sent remote_received"), 2);
  EXPECT_EQ(f.host.PeerWork(), 0);
  EXPECT_TRUE(Has(f.host.Logs(), "sync.peer_send stage=queue backend=nettrell content_kind=text duration_ms=0 "
                                 "result=superseded"));
}

TEST(PeerQueueTest, AnExplicitSendSupersedesARunningAutomaticOne) {
  QueueFixture f;
  auto c1 = f.Send("1", false);
  ASSERT_TRUE(WaitUntil([&] { return f.gate.Waiting() == 1; }, kWait));
  auto c2 = f.Send("2", true);
  // The running job ends superseded; the explicit one runs next.
  ASSERT_TRUE(WaitUntil([&] { return f.started.load() == 2; }, kWait));
  const std::string id = f.p.id;
  EXPECT_EQ(f.Reports("report " + id + " superseded"), 1);
  // An automatic send while an explicit one waits is superseded at once.
  auto c3 = f.Send("3", true);
  auto c4 = f.Send("4", false);
  // The two superseded jobs are "1", stopped while running, and "4", turned away because the
  // explicit "3" holds the pending place.
  EXPECT_EQ(f.Reports("report " + id + " superseded"), 2);
  f.gate.Release();
  f.B()->WaitSendsIdle();
  // "1" appears although it was superseded, because it had already entered the plug-in; "4" never
  // did. Only "2" and "3" earn receipts.
  EXPECT_EQ(f.SentTexts(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(f.Reports("receipt " + id + " sent remote_received"), 2);
  // An explicit send never cancels a running explicit one.
}

TEST(PeerQueueTest, AnExplicitSendWaitsBehindARunningExplicitOne) {
  QueueFixture f;
  auto c1 = f.Send("1", true);
  ASSERT_TRUE(WaitUntil([&] { return f.gate.Waiting() == 1; }, kWait));
  auto c2 = f.Send("2", true);
  // The gate is still closed at this point, so zero shows that submitting the second left the
  // first running and was itself queued.
  EXPECT_EQ(f.Reports("report " + f.p.id + " superseded"), 0);
  f.gate.Release();
  f.B()->WaitSendsIdle();
  EXPECT_EQ(f.SentTexts(), (std::vector<std::string>{"1", "2"}));
}

TEST(PeerQueueTest, APendingJobWhoseSubmissionEndsIsDropped) {
  QueueFixture f;
  auto c1 = f.Send("1", false);
  ASSERT_TRUE(WaitUntil([&] { return f.gate.Waiting() == 1; }, kWait));
  auto c2 = f.Send("2", false);
  EXPECT_EQ(f.host.PeerWork(), 2) << "the worker and the pending watch";
  // Ends only the second submission's context. The failure line and the drop in the work count are
  // checked straight after this call, without waiting.
  c2();
  const std::string id = f.p.id;
  int failed = 0;
  // Matches by prefix, because a message may follow the code.
  for (const auto& l : Lines(*f.rec)) failed += l.starts_with("report " + id + " failed cancelled");
  EXPECT_EQ(failed, 1) << ::testing::PrintToString(Lines(*f.rec));
  EXPECT_EQ(f.host.PeerWork(), 1);
  f.gate.Release();
  f.B()->WaitSendsIdle();
  EXPECT_EQ(f.SentTexts(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(f.Reports("receipt " + id + " sent remote_received"), 1);
  EXPECT_EQ(f.host.PeerWork(), 0);
}

TEST(PeerQueueTest, ARunningJobWhoseSubmissionEndsFailsCancelled) {
  QueueFixture f;
  auto c1 = f.Send("1", false);
  ASSERT_TRUE(WaitUntil([&] { return f.gate.Waiting() == 1; }, kWait));
  // The gate stays closed, so WaitSendsIdle can return only because this cancel reaches the
  // running send.
  c1();
  f.B()->WaitSendsIdle();
  const std::string fin = FinalLine(*f.rec, f.p.id);
  // A job cancelled while running ends with a receipt line, where a pending one ends with a report
  // line. The two spaces come from the receipt's empty stage.
  EXPECT_TRUE(fin.starts_with("receipt " + f.p.id + " failed  cancelled")) << fin;
  std::vector<std::string> diag;
  for (const auto& d : f.host.Diagnostics()) diag.push_back(d.stage + "/" + d.result + "/" + d.code);
  EXPECT_TRUE(Has(diag, "send/cancelled/cancelled"));
}

TEST(PeerQueueTest, WithoutASendContextTheJobEndsCancelled) {
  SendFixture f;
  RemoteSide remote(61);
  auto p = f.Connect(remote, "conn-1");
  {
    base::MutexLock l(f.host.mu);
    // Submit still accepts the job and registers its target. The job then ends cancelled without
    // the plug-in's Send being called.
    f.host.send_ctx.reset();
  }
  Result<bool> r = false;
  f.Submit(ViewOf({TextPart("x")}, true), &r);
  ASSERT_TRUE(r && *r);
  f.B()->WaitSendsIdle();
  EXPECT_TRUE(FinalLine(*f.rec, p.id).starts_with("report " + p.id + " failed cancelled")) << FinalLine(*f.rec, p.id);
  EXPECT_TRUE(f.sp->Sends().empty());
}

}  // namespace
}  // namespace kivo::engine::peer
