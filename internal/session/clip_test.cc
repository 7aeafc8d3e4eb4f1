#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/session/clip_testutil_test.h"
#include "internal/session/fixture_testutil_test.h"
#include "internal/session/session.h"

namespace kivo::session::testing {
namespace {

using base::testing::WaitUntil;
using std::chrono::seconds;

class TransferObserver final : public syncdiag::Observer,
                               public syncdiag::TransferLogger,
                               public syncdiag::ConnectionLogger {
 public:
  void LogSyncConnection(const syncdiag::Record& r) override {
    std::lock_guard<std::mutex> g(mu_);
    if (r.Phase == "session_end") ends_.push_back(r.Reason);
    if (r.Phase == "probe_pong_send") ++pongs_sent_;
  }
  int PongsSent() {
    std::lock_guard<std::mutex> g(mu_);
    return pongs_sent_;
  }
  std::vector<std::string> Ends() {
    std::lock_guard<std::mutex> g(mu_);
    return ends_;
  }
  void RecordSync(const syncdiag::Record& r) override {
    std::lock_guard<std::mutex> g(mu_);
    metrics_.push_back(r);
  }
  uint64_t SyncEpoch() override { return 1; }
  void WakeSync() override {}
  void LogSyncTransfer(const syncdiag::Record& r) override {
    std::lock_guard<std::mutex> g(mu_);
    logs_.push_back(r);
  }
  std::vector<syncdiag::Record> Logs(std::string_view dir) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<syncdiag::Record> out;
    for (const auto& r : logs_) {
      if (r.Direction == dir) out.push_back(r);
    }
    return out;
  }
  std::vector<syncdiag::Record> Metrics(std::string_view kind) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<syncdiag::Record> out;
    for (const auto& r : metrics_) {
      if (r.Kind == kind) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<syncdiag::Record> logs_, metrics_;
  std::vector<std::string> ends_;
  int pongs_sent_ = 0;
};

std::vector<uint8_t> BindingOf(const std::string& addr) {
  std::string b = "binding:" + addr;
  return {b.begin(), b.end()};
}

const std::vector<std::string> kFramed = {"original_images", "clip_ack", "clip_framed"};
const std::vector<std::string> kPlain = {"original_images", "clip_ack"};

// A device with one session to a scripted peer that dialled it, the
// engine's receiver in place.
class Clips : public ::testing::Test {
 protected:
  Clips() : net(clock), side(net, "loop-s") {}
  ~Clips() override {
    if (peer) (void)peer->conn().Close();
    if (b) (void)b->Close(runtime::Context::Background());
  }

  void Connect(std::vector<std::string> caps, Duration ack_timeout = Duration(0)) {
    tr = std::make_unique<LoopTransport>(net, "loop-dev");
    engine = std::make_shared<FakeEngine>(IdentityFor(1));
    b = std::make_unique<Backend>(
        Config{.Observer = &obs, .transport = tr.get(), .AckTimeout = ack_timeout, .clock = &clock});
    b->SetPeerAuthority(engine);
    b->SetPeerReceiver(recv);
    rpc::Bind bind;
    bind.self_id = engine->DeviceID();
    ASSERT_TRUE(b->Bind(runtime::Context::Background(), bind));
    ASSERT_TRUE(side.Start());
    rpc::StatePeer p;
    p.id = IdentityFor(9).DeviceID();
    p.trust_revision = rpc::U64{1};
    rpc::SyncState st;
    st.runtime = "active";
    st.peers = std::vector<rpc::StatePeer>{p};
    ASSERT_TRUE(b->ApplyState(runtime::Context::Background(), st));
    // A listener of an earlier backend on the same address refuses dials.
    Result<std::unique_ptr<Conn>> c = Fail(Error::New("not dialled"));
    ASSERT_TRUE(WaitUntil(
        [&] {
          c = side.Dial(runtime::Context::Background(), "loop-dev");
          return c.has_value();
        },
        seconds(10)));
    peer = std::make_unique<ScriptedPeer>(std::move(*c), clock, IdentityFor(9), true, BindingOf("loop-dev"));
    ASSERT_TRUE(peer->Handshake(true, peer->MyHello(1, caps)));
    ASSERT_TRUE(WaitUntil([&] { return !b->SessionOf(id()).empty(); }, seconds(10)));
    ASSERT_TRUE(WaitUntil([&] { return !b->CheckSendSession(runtime::Context::Background(), id(), "x"); },
                          seconds(10)));
    conn_id = b->SessionOf(id());
    token = engine->TokenOf(conn_id);
  }
  std::string id() { return IdentityFor(9).DeviceID(); }

  rpc::Send SendOf(const FakeSource& src, std::string wire_id) {
    rpc::Send s;
    s.dispatch_id = std::string(64, 'e');
    s.peer_id = id();
    s.connection_id = conn_id;
    s.session_token = token;
    s.content_handle = "h1";
    s.clip = src.ClipFor(std::move(wire_id));
    return s;
  }
  // Send on a thread of its own.
  std::future<Result<rpc::SendResult>> SendAsync(FakeSource& src, std::string wire_id,
                                                 runtime::Context ctx = runtime::Context::Background()) {
    return std::async(std::launch::async, [this, &src, wire_id, ctx] {
      return b->Send(ctx, SendOf(src, wire_id), src);
    });
  }
  Status Ack(const std::string& wire_id, std::string status, std::string reason = "") {
    return peer->Send(wire::ClipAck{wire_id, std::move(status), std::move(reason)}.ToJson());
  }
  bool Open() { return !b->SessionOf(id()).empty(); }
  int pongs = 0;  // pongs asked for by ExpectPong
  // The session answers pings, so its receive loop reads on. It answers
  // one at a time and drops a ping that comes while its last pong is still
  // being sent, so a second ping waits for the record of the first pong.
  void ExpectPong() {
    ASSERT_TRUE(WaitUntil([&] { return obs.PongsSent() >= pongs; }, seconds(10)));
    ++pongs;
    wire::Ping ping;
    ping.id = "after";
    ASSERT_TRUE(peer->Send(ping.ToJson()));
    auto f = NextFrame(*peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, "pong") << f->second;
  }
  void NewReceiver() {
    recv = std::make_shared<FakeReceiver>();
    b->SetPeerReceiver(recv);
  }

  runtime::FakeClock clock;
  LoopNet net;
  LoopTransport side;
  TransferObserver obs;
  std::unique_ptr<LoopTransport> tr;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<FakeReceiver> recv = std::make_shared<FakeReceiver>();
  std::unique_ptr<Backend> b;
  std::unique_ptr<ScriptedPeer> peer;
  std::string conn_id, token;
};

// ---- sending ----

TEST_F(Clips, SendIsRefusedBeforeAnythingIsAskedOrWritten) {
  ASSERT_NO_FATAL_FAILURE(Connect({"clip_ack", "original_images"}));
  struct Case {
    std::string name;
    std::function<void(rpc::Send&)> edit;
    std::vector<SrcPart> parts;
    std::string code;  // "" : the checks pass and Authorize's error comes back
  };
  const std::vector<Case> cases = {
      {"unknown peer", [](rpc::Send& s) { s.peer_id = "nobody"; }, {TextPart("a")}, "not_found"},
      {"other connection", [](rpc::Send& s) { s.connection_id = "other"; }, {TextPart("a")}, "conflict"},
      {"token off by one", [](rpc::Send& s) { s.session_token.back() = s.session_token.back() == 'a' ? 'b' : 'a'; },
       {TextPart("a")}, "conflict"},
      {"3 GiB file without large_files", nullptr, {FilePart("big", uint64_t{3} << 30)}, "limit_exceeded"},
      {"exactly 2 GiB passes", nullptr, {FilePart("big", uint64_t{2} << 30)}, ""},
      {"gif without the second set", nullptr, {TextPart("x", "image/gif")}, "unsupported"},
      {"jpeg with original_images passes", nullptr, {TextPart("x", "image/jpeg")}, ""},
  };
  for (const auto& c : cases) {
    FakeSource src(c.parts);
    src.authorize_error = rpc::RpcError("permission_denied");
    auto req = SendOf(src, "w-" + std::to_string(&c - cases.data()));
    if (c.edit) c.edit(req);
    auto res = b->Send(runtime::Context::Background(), req, src);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().code(), c.code.empty() ? "permission_denied" : c.code) << c.name;
    EXPECT_EQ(src.Authorized(), c.code.empty() ? 1u : 0u) << c.name;
  }
  EXPECT_TRUE(Open());
}

struct FormCase {
  std::string name;
  std::vector<std::string> caps;
  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class ClipForms : public Clips, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ClipForms, AClipTravelsWithItsHeaderAndIsAnsweredWhenTheAckArrives) {
  ASSERT_NO_FATAL_FAILURE(Connect(GetParam().caps));
  const std::string big(300000, 'q');
  FakeSource src({TextPart("hello"), TextPart(big, "text/html")});
  auto fut = SendAsync(src, "clip-1");
  auto got = ReadClip(*peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header.id, "clip-1");
  EXPECT_EQ(got->header.origin, "origin-device");
  EXPECT_EQ(got->header.ts, 1700000000000);
  EXPECT_EQ(got->header.send_intent, "explicit");
  EXPECT_EQ(got->header.framed, GetParam().name == "framed");
  ASSERT_EQ(got->header.parts.size(), 2u);
  EXPECT_EQ(got->header.parts[1], (wire::PartMeta{"fmt", "text/html", 300000, 0}));
  EXPECT_EQ(got->bodies, (std::vector<std::string>{"hello", big}));
  ASSERT_TRUE(WaitUntil([&] { return src.SawStage("awaiting_receipt"); }, seconds(10)));
  ASSERT_TRUE(Ack("clip-1", "received"));
  auto res = fut.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->receipt_stage, "remote_received");
  EXPECT_TRUE(res->Validate());
  EXPECT_EQ(src.closes.load(), 2);
  auto logs = obs.Logs("outgoing");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(syncdiag::ValidTransferLog(logs[0]));
  EXPECT_EQ(logs[0].Result, "succeeded");
  EXPECT_EQ(logs[0].ReceiptStage, "remote_received");
  EXPECT_EQ(logs[0].ContentKind, "text");
  EXPECT_EQ(logs[0].Declared, 300005);
  EXPECT_EQ(obs.Metrics("transfer_size").size(), 1u);
  // The first and the last progress report always go out.
  auto prog = src.Progress();
  ASSERT_GE(prog.size(), 3u);
  EXPECT_EQ(prog.front().stage, "sending");
  EXPECT_EQ(prog[prog.size() - 2].bytes_sent.v, 300005u);
  EXPECT_EQ(prog.back().stage, "awaiting_receipt");
}

TEST_P(ClipForms, ADiscardDuringTheBodyEndsItAndCarriesTheReceiversReason) {
  ASSERT_NO_FATAL_FAILURE(Connect(GetParam().caps));
  // A body that never ends by itself: only the discard stops it.
  SrcPart endless = FilePart("big.bin", uint64_t{1} << 30);
  endless.endless = true;
  struct Reasons {
    std::string sent, answered;
  };
  for (const Reasons& r : std::vector<Reasons>{{"limit_exceeded", "limit_exceeded"},
                                               {"direction_refused", "direction_refused"},  // every refusal word travels
                                               {"Not A Code", ""}}) {
    if (!Open()) break;
    FakeSource src({endless});
    const std::string wid = "big-" + r.answered;
    auto fut = SendAsync(src, wid);
    auto f = NextFrame(*peer);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->first, "clip");
    auto h = wire::ParseClip(f->second);
    ASSERT_TRUE(Ack(wid, "discarded", r.sent));
    auto res = fut.get();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->receipt_stage, "remote_discarded");
    EXPECT_EQ(res->reason, r.answered);
    if (GetParam().name == "framed") {
      // The cancel word ends the body and the stream stays in step.
      ASSERT_TRUE(peer->w().Discard(*h));
      EXPECT_TRUE(Open());
    } else {
      // An unframed body cannot stop early: the session ends.
      ASSERT_TRUE(WaitUntil([&] { return !Open(); }, seconds(10)));
      break;
    }
  }
}

TEST_P(ClipForms, AFailingSourceIsReportedAsItselfAndOnlyAnUnframedSessionEnds) {
  ASSERT_NO_FATAL_FAILURE(Connect(GetParam().caps));
  SrcPart p = TextPart(std::string(200000, 'z'));
  p.fail_after = 70000;
  FakeSource src({p});
  auto fut = SendAsync(src, "fails");
  auto res = fut.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), "source_changed");
  if (GetParam().name == "framed") {
    auto got = ReadClip(*peer);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->cancelled);
    EXPECT_TRUE(Open());
  } else {
    ASSERT_TRUE(WaitUntil([&] { return !Open(); }, seconds(10)));
  }
  auto logs = obs.Logs("outgoing");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Result, "failed");
}

INSTANTIATE_TEST_SUITE_P(Forms, ClipForms,
                         ::testing::Values(FormCase{"framed", kFramed}, FormCase{"plain", kPlain}),
                         [](const auto& i) { return i.param.name; });

TEST_F(Clips, WithoutClipAckTheAnswerIsLocalWrittenAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Connect({"clip_framed"}));
  FakeSource src({TextPart("hi")});
  auto res = b->Send(runtime::Context::Background(), SendOf(src, "n1"), src);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->receipt_stage, "local_written");
  EXPECT_FALSE(src.SawStage("awaiting_receipt"));
}

TEST_F(Clips, ProgressOfOneMebibyteIsThrottledTo256KiBSteps) {
  ASSERT_NO_FATAL_FAILURE(Connect({"clip_framed"}));
  std::string data(1 << 20, 'p');
  SrcPart p = FilePart("f", 1 << 20);
  p.data = data;
  FakeSource one({p});
  auto res = b->Send(runtime::Context::Background(), SendOf(one, "prog"), one);
  ASSERT_TRUE(res);
  std::vector<uint64_t> sent;
  for (const auto& r : one.Progress()) sent.push_back(r.bytes_sent.v);
  EXPECT_EQ(sent, (std::vector<uint64_t>{64 << 10, 320 << 10, 576 << 10, 832 << 10, 1 << 20}));
}

TEST_F(Clips, AnAckThatNeverComesIsATimeoutAndTheSessionStaysUsable) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  FakeSource src({TextPart("one")});
  const size_t idle_timers = clock.PendingTimers();
  auto fut = SendAsync(src, "late");
  ASSERT_TRUE(ReadClip(*peer));
  ASSERT_TRUE(WaitUntil([&] { return src.SawStage("awaiting_receipt") && clock.PendingTimers() > idle_timers; },
                        seconds(10)));
  clock.Advance(seconds(30));
  auto res = fut.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), "timeout");
  EXPECT_TRUE(Open());
  FakeSource again({TextPart("two")});
  auto next = SendAsync(again, "next");
  ASSERT_TRUE(ReadClip(*peer));
  ASSERT_TRUE(Ack("late", "received"));  // too late: nobody waits for it
  ASSERT_TRUE(Ack("next", "received"));
  auto ok = next.get();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->receipt_stage, "remote_received");
}

// The budget is set before the wait is reported: time that passes while the
// report is made (here the whole budget) still ends the wait.
TEST_F(Clips, TheAckBudgetRunsFromBeforeTheWaitIsReported) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  FakeSource src({TextPart("one")});
  src.on_progress = [&](const rpc::SendProgress& p) {
    if (p.stage == "awaiting_receipt") clock.Advance(seconds(30));
  };
  auto fut = SendAsync(src, "late");
  ASSERT_TRUE(ReadClip(*peer));
  ASSERT_EQ(fut.wait_for(seconds(30)), std::future_status::ready) << "the wait outlived its budget";
  auto res = fut.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), "timeout");
}

TEST_F(Clips, AcksThatDoNotMatchAWaiterChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  FakeSource src({TextPart("one")});
  auto fut = SendAsync(src, "mine");
  ASSERT_TRUE(ReadClip(*peer));
  ASSERT_TRUE(Ack("someone-else", "received"));
  ASSERT_TRUE(Ack(std::string(129, 'm'), "received"));
  ASSERT_TRUE(Ack("mine", "maybe"));
  ASSERT_TRUE(Ack("mine", "failed"));
  auto res = fut.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), "unavailable");  // the first ack that counts said "failed"
  EXPECT_TRUE(Open());
}

// The peer is sending us a long clip while we wait for the acknowledgement
// of ours: the acknowledgement sits behind that body on the wire, so the
// time spent reading it must not count against our budget.
TEST_F(Clips, TheAckBudgetDoesNotRunWhileAnIncomingBodyIsRead) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  FakeSource src({TextPart("ours")});
  const size_t idle_timers = clock.PendingTimers();
  auto fut = SendAsync(src, "ours");
  ASSERT_TRUE(ReadClip(*peer));
  ASSERT_TRUE(WaitUntil([&] { return src.SawStage("awaiting_receipt") && clock.PendingTimers() > idle_timers; },
                        seconds(10)));
  // Their clip: three chunks 20 s apart.
  ASSERT_TRUE(peer->Send(ClipHeader("theirs", {Fmt(30)}, true).ToJson()));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WriteRaw(*peer, Chunk(std::string(10, 'a' + i))));
    ASSERT_TRUE(WaitUntil([&] { return recv->bytes_read.load() == 10 * (i + 1); }, seconds(10)));
    clock.Advance(seconds(20));
  }
  ASSERT_TRUE(WriteRaw(*peer, Chunk(std::string(10, 'c')) + Word(0)));
  ASSERT_TRUE(WaitUntil([&] { return recv->receives.load() == 1; }, seconds(10)));
  ASSERT_TRUE(Ack("ours", "received"));
  auto res = fut.get();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->receipt_stage, "remote_received");
  auto f = NextFrame(*peer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "clip_ack");
  EXPECT_EQ(wire::ClipAck::Parse(f->second)->status, "received");
}

// Our own long send holds the write slot; the acknowledgement of the clip
// we received meanwhile waits for it rather than being dropped after the
// writer's usual 5 s.
TEST_F(Clips, AnAckQueuedBehindOurOwnLongSendIsLateNotLost) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  SrcPart slow = TextPart(std::string(100, 's'));
  slow.hold = std::make_shared<std::atomic<bool>>(true);
  FakeSource src({slow});
  auto fut = SendAsync(src, "ours");
  ASSERT_TRUE(WaitUntil([&] { return src.reads.load() > 0; }, seconds(10)));
  const size_t timers = clock.PendingTimers();
  ASSERT_TRUE(SendWholeClip(*peer, "theirs", {"payload"}, true));
  ASSERT_TRUE(WaitUntil([&] { return recv->receives.load() == 1 && clock.PendingTimers() > timers; }, seconds(10)));
  clock.Advance(seconds(6));
  // The writer waits on for the slot (a fresh 5 s wait is armed).
  const bool waits_on = WaitUntil([&] { return clock.PendingTimers() > timers; }, seconds(10));
  slow.hold->store(false);
  if (!waits_on) (void)peer->conn().Close();  // the send then ends instead of waiting for its ack
  ASSERT_TRUE(waits_on);
  auto got = ReadClip(*peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bodies.at(0), std::string(100, 's'));
  auto f = NextFrame(*peer);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->first, "clip_ack") << f->second;
  EXPECT_EQ(wire::ClipAck::Parse(f->second)->id, "theirs");
  ASSERT_TRUE(Ack("ours", "received"));
  auto res = fut.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->receipt_stage, "remote_received");
}

// A TIFF travels packed with zstd and is unpacked again on receipt.
TEST_F(Clips, ATiffIsPackedOnTheWireAndUnpackedForTheEngine) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  std::string tiff = "II*\0";
  for (int i = 0; i < 5000; ++i) tiff += "rows of the same pixels ";
  FakeSource src({TextPart(tiff, "image/tiff")});
  auto fut = SendAsync(src, "img");
  auto got = ReadClip(*peer);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->header.parts.size(), 1u);
  const wire::PartMeta meta = got->header.parts[0];
  EXPECT_EQ(meta.kind, "image");
  EXPECT_EQ(meta.name, "image/tiff");
  EXPECT_EQ(meta.size, static_cast<int64_t>(tiff.size()));
  EXPECT_GT(meta.zstd_bytes, 0);
  EXPECT_LT(meta.zstd_bytes, meta.size);
  EXPECT_EQ(static_cast<int64_t>(got->bodies[0].size()), meta.zstd_bytes);
  ASSERT_TRUE(Ack("img", "received"));
  ASSERT_TRUE(fut.get());
  // The same packed part sent back reaches the engine as the TIFF itself.
  auto back = ClipHeader("img-back", {meta}, true);
  ASSERT_TRUE(peer->Send(back.ToJson()));
  ASSERT_TRUE(WriteRaw(*peer, Chunk(got->bodies[0]) + Word(0)));
  auto f = NextFrame(*peer);
  ASSERT_TRUE(f);
  EXPECT_EQ(wire::ClipAck::Parse(f->second)->status, "received");
  EXPECT_EQ(recv->Bodies().at(0).at(0), tiff);
  EXPECT_EQ(recv->Opens().at(0).clip.parts.at(0).mime, "image/tiff");
}

// Each body read and write has 30 s to make progress; a stalled one ends
// the session with "timeout".
TEST_F(Clips, AStalledBodyEndsTheSessionWithATimeout) {
  for (bool incoming : {true, false}) {
    SCOPED_TRACE(incoming ? "incoming" : "outgoing");
    if (b) {
      (void)peer->conn().Close();
      (void)b->Close(runtime::Context::Background());
      b.reset();
    }
    recv = std::make_shared<FakeReceiver>();
    ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
    const size_t ended = obs.Ends().size();
    Faults& faults = *side.remote_faults;  // the device's end of the connection
    std::unique_ptr<FakeSource> src;
    std::future<Result<rpc::SendResult>> fut;
    struct Unblock {
      ScriptedPeer& p;
      ~Unblock() { (void)p.conn().Close(); }  // a failed check must not leave the send blocked
    } unblock{*peer};
    if (incoming) {
      ASSERT_TRUE(peer->Send(ClipHeader("stalls", {Fmt(100)}, true).ToJson()));
      ASSERT_TRUE(WriteRaw(*peer, Chunk("0123456789")));
      ASSERT_TRUE(WaitUntil([&] { return recv->bytes_read.load() == 10; }, seconds(10)));
    } else {
      // The device's writes on this connection stop moving.
      faults.stall = true;
      src = std::make_unique<FakeSource>(std::vector<SrcPart>{TextPart(std::string(1000, 'w'))});
      fut = SendAsync(*src, "stuck");
    }
    ASSERT_TRUE(WaitUntil([&] { return faults.deadline_waits.load() > 0; }, seconds(10)));
    clock.Advance(seconds(29));
    EXPECT_TRUE(Open());
    clock.Advance(seconds(1));
    ASSERT_TRUE(WaitUntil([&] { return obs.Ends().size() > ended; }, seconds(10)));
    EXPECT_EQ(obs.Ends().back(), "timeout");
    if (!incoming) {
      auto res = fut.get();
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code(), "timeout");
      faults.stall = false;
    }
  }
}

// The sender's own context ending mid-body: a framed body ends with the
// cancel word and the session stays; an unframed one takes the session
// with it.
TEST_P(ClipForms, ACancelledSendEndsTheBodyAndOnlyAnUnframedSession) {
  ASSERT_NO_FATAL_FAILURE(Connect(GetParam().caps));
  SrcPart endless = FilePart("big.bin", uint64_t{1} << 30);
  endless.endless = true;
  FakeSource src({endless});
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  auto fut = SendAsync(src, "cancelled", ctx);
  auto f = NextFrame(*peer);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->first, "clip");
  cancel();
  auto res = fut.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), "cancelled");
  if (GetParam().name == "framed") {
    ASSERT_TRUE(peer->w().Discard(*wire::ParseClip(f->second)));
    ExpectPong();
    EXPECT_TRUE(Open());
  } else {
    ASSERT_TRUE(WaitUntil([&] { return !obs.Ends().empty(); }, seconds(10)));
    EXPECT_EQ(obs.Ends().back(), "cancellation");
  }
  auto logs = obs.Logs("outgoing");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Result, "cancelled");
}

// The peer acknowledges while our body is still being written: the send
// answers as soon as the body is out, with no wait for a receipt.
TEST_F(Clips, AnAckDuringTheBodyIsTheAnswerOnceTheBodyIsOut) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  SrcPart slow = TextPart(std::string(100, 's'));
  slow.hold = std::make_shared<std::atomic<bool>>(true);
  FakeSource src({slow});
  auto fut = SendAsync(src, "early");
  struct Release {
    std::atomic<bool>& hold;
    ~Release() { hold = false; }  // a failed check must not leave the send blocked
  } release{*slow.hold};
  ASSERT_TRUE(WaitUntil([&] { return src.reads.load() > 0; }, seconds(10)));
  auto f = NextFrame(*peer);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->first, "clip");
  ASSERT_TRUE(Ack("early", "received"));
  // Delivered to the send's waiter while the body is still held back.
  ASSERT_TRUE(WaitUntil([&] { return b->AckWaiters(id()) == 0; }, seconds(10)));
  slow.hold->store(false);
  auto res = fut.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->receipt_stage, "remote_received");
  EXPECT_FALSE(src.SawStage("awaiting_receipt"));
}

// The waiter tables alone: a waiter made ahead of time keeps an ack that
// arrives before it is taken over, cancels remove only their own entries,
// and only a discard keeps its reason code.
TEST(AckWaiters, EarlyAcksAreKeptForTheirOwnerAndReasonsOnlyForDiscards) {
  runtime::FakeClock clock;
  Backend b(Config{.clock = &clock});
  auto [mine, theirs] = MakePipe(clock);
  auto run = std::make_shared<RunState>(runtime::Context::Background(), [] {});
  Session s(&b, run, std::shared_ptr<Conn>(std::move(mine)), clock);
  auto ack = [](std::string id, std::string status, std::string reason = "") {
    return wire::jsonfields::Dump(wire::ClipAck{std::move(id), std::move(status), std::move(reason)}.ToJson())
        .value();
  };

  auto cancel_pending = s.EnsureAckWaiter("relay-1");
  s.HandleClipAck(ack("relay-1", "received"));
  auto [box, cancel] = s.RegisterAckWaiter("relay-1");
  auto got = box->TryTake();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "received");
  cancel();
  cancel_pending();

  // A pending waiter that is cancelled takes its early ack with it.
  auto gone = s.EnsureAckWaiter("relay-2");
  s.HandleClipAck(ack("relay-2", "received"));
  gone();
  auto [later, later_cancel] = s.RegisterAckWaiter("relay-2");
  EXPECT_FALSE(later->TryTake());
  later_cancel();

  struct Case {
    std::string status, reason, want_reason;
    bool delivered;
  };
  for (const Case& c : std::vector<Case>{{"discarded", "limit_exceeded", "limit_exceeded", true},
                                         {"discarded", "sync_paused", "sync_paused", true},
                                         {"discarded", "Not a code", "", true},
                                         {"received", "limit_exceeded", "", true},
                                         {"failed", "x", "", true},
                                         {"lost", "", "", false}}) {
    auto [w, unwait] = s.RegisterAckWaiter("c");
    s.HandleClipAck(ack("c", c.status, c.reason));
    auto a = w->TryTake();
    EXPECT_EQ(a.has_value(), c.delivered) << c.status;
    if (a) {
      EXPECT_EQ(a->reason, c.want_reason) << c.status << "/" << c.reason;
    }
    unwait();
  }
  // An ack without a waiter, or with an overlong id, is dropped.
  auto [w, unwait] = s.RegisterAckWaiter(std::string(129, 'i'));
  s.HandleClipAck(ack(std::string(129, 'i'), "received"));
  EXPECT_FALSE(w->TryTake());
  unwait();
  s.CloseWith("local_stop");
}

// ---- receiving ----

// A slow commit in our engine after the whole body was read must not hold
// back the peer's acknowledgement of our own send.
TEST_F(Clips, AnEngineStillCommittingDoesNotHoldBackAcksOfOurSends) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  std::promise<void> release;
  auto released = release.get_future().share();
  recv->before_answer = [released](const runtime::Context&) { released.wait(); };
  ASSERT_TRUE(SendWholeClip(*peer, "theirs", {"payload"}, true));
  ASSERT_TRUE(WaitUntil([&] { return recv->read_done.load(); }, seconds(10)));

  FakeSource src({TextPart("ours")});
  auto fut = SendAsync(src, "ours");
  ASSERT_TRUE(ReadClip(*peer));
  ASSERT_TRUE(Ack("ours", "received"));
  const bool answered = fut.wait_for(seconds(10)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered);
  auto res = fut.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->receipt_stage, "remote_received");
  // Their clip is acknowledged once the commit is over.
  auto f = NextFrame(*peer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "clip_ack");
  EXPECT_EQ(wire::ClipAck::Parse(f->second)->id, "theirs");
  EXPECT_EQ(wire::ClipAck::Parse(f->second)->status, "received");
}

TEST_F(Clips, AReceivedClipReachesTheEngineAndIsAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  auto h = ClipHeader("r1", {Fmt(5), wire::PartMeta{"file", "..\\evil", 3, 0}}, false);
  h.traceparent = "not-a-trace";
  ASSERT_TRUE(peer->Send(h.ToJson()));
  ASSERT_TRUE(WriteRaw(*peer, "helloabc"));
  auto f = NextFrame(*peer);
  ASSERT_TRUE(f);
  auto ack = wire::ClipAck::Parse(f->second);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->id, "r1");
  EXPECT_EQ(ack->status, "received");
  auto opens = recv->Opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].connection_id, conn_id);
  EXPECT_EQ(opens[0].session_token, token);
  EXPECT_EQ(opens[0].clip.wire_id, "r1");
  EXPECT_EQ(opens[0].clip.traceparent, "");
  ASSERT_EQ(opens[0].clip.parts.size(), 2u);
  EXPECT_EQ(opens[0].clip.parts[0].mime, "text/plain");
  EXPECT_EQ(opens[0].clip.parts[1].kind, "file");
  EXPECT_EQ(opens[0].clip.parts[1].name, "..\\evil");  // the engine makes names safe
  EXPECT_EQ(recv->Bodies()[0], (std::vector<std::string>{"hello", "abc"}));
  EXPECT_TRUE(recv->closed_read_failed.load());
  // The receive's log line may follow its acknowledgement.
  ASSERT_TRUE(WaitUntil([&] { return !obs.Logs("incoming").empty(); }, seconds(10)));
  auto logs = obs.Logs("incoming");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(syncdiag::ValidTransferLog(logs[0]));
  EXPECT_EQ(logs[0].Result, "succeeded");
  EXPECT_EQ(logs[0].ContentKind, "mixed");
  EXPECT_EQ(logs[0].Bytes, 8);
}

struct RefusalCase {
  std::string name;
  bool framed;
  std::function<void(FakeReceiver&)> setup;
  std::string ack_reason;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusals : public Clips, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, ARefusedClipIsSkippedExactlyAndAnsweredDiscarded) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  const auto& c = GetParam();
  c.setup(*recv);
  ASSERT_TRUE(SendWholeClip(*peer, "refused", {std::string(100000, 'r'), "tail"}, c.framed));
  auto f = NextFrame(*peer);
  ASSERT_TRUE(f);
  auto ack = wire::ClipAck::Parse(f->second);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->id, "refused");
  EXPECT_EQ(ack->status, "discarded");
  EXPECT_EQ(ack->reason, c.ack_reason);
  EXPECT_EQ(recv->receives.load(), 0);
  // The next clip is read from where the skipped body ended.
  NewReceiver();
  ASSERT_TRUE(SendWholeClip(*peer, "next", {"fine"}, c.framed));
  f = NextFrame(*peer);
  ASSERT_TRUE(f);
  EXPECT_EQ(wire::ClipAck::Parse(f->second)->status, "received");
  EXPECT_EQ(recv->Bodies().at(0).at(0), "fine");
}

INSTANTIATE_TEST_SUITE_P(
    Grants, Refusals,
    ::testing::Values(
        RefusalCase{"limit_plain", false, [](FakeReceiver& r) { r.decision = "discard", r.reason = "limit_exceeded"; },
                    "limit_exceeded"},
        RefusalCase{"limit_framed", true, [](FakeReceiver& r) { r.decision = "discard", r.reason = "limit_exceeded"; },
                    "limit_exceeded"},
        RefusalCase{"direction", true, [](FakeReceiver& r) { r.decision = "discard", r.reason = "direction_refused"; },
                    "direction_refused"},
        RefusalCase{"duplicate_plain", false, [](FakeReceiver& r) { r.decision = "discard", r.reason = "duplicate"; },
                    "duplicate"},
        RefusalCase{"not_a_code", true, [](FakeReceiver& r) { r.decision = "discard", r.reason = "no such thing"; },
                    ""},
        RefusalCase{"open_error", false, [](FakeReceiver& r) { r.open_error = rpc::RpcError("unavailable"); }, ""}),
    [](const auto& i) { return i.param.name; });

TEST_F(Clips, WithoutAReceiverEveryClipIsDiscarded) {
  recv = nullptr;
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  ASSERT_TRUE(SendWholeClip(*peer, "nobody", {"abc"}, false));
  auto f = NextFrame(*peer);
  ASSERT_TRUE(f);
  EXPECT_EQ(wire::ClipAck::Parse(f->second)->status, "discarded");
  ExpectPong();
}

TEST_F(Clips, WhatTheEngineDidNotReadIsDrainedBeforeTheAck) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  for (bool framed : {false, true}) {
    NewReceiver();
    recv->parts_to_read = 1;
    recv->bytes_per_part = 2;
    ASSERT_TRUE(SendWholeClip(*peer, "three", {"first", std::string(70000, 's'), "third"}, framed));
    auto f = NextFrame(*peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(wire::ClipAck::Parse(f->second)->status, "received");
    EXPECT_EQ(recv->Bodies().at(0).at(0).substr(0, 2), "fi");
    ExpectPong();
  }
}

TEST_F(Clips, AnEngineDiscardDuringAFramedBodyIsAnsweredBeforeTheDrain) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  recv->parts_to_read = 1;
  recv->bytes_per_part = 1;
  recv->answer = "discarded";
  ASSERT_TRUE(peer->Send(ClipHeader("cut", {Fmt(100)}, true).ToJson()));
  ASSERT_TRUE(WriteRaw(*peer, Chunk("0123456789")));
  // The answer comes while the body is still open on the wire.
  auto f = NextFrame(*peer);
  ASSERT_TRUE(f);
  EXPECT_EQ(wire::ClipAck::Parse(f->second)->status, "discarded");
  ASSERT_TRUE(WriteRaw(*peer, Word(wire::kCancelWord)));
  ExpectPong();
}

TEST_F(Clips, ASenderCancelIsNotAnsweredAndLoggedWithAReasonTheLogKeeps) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  ASSERT_TRUE(peer->Send(ClipHeader("gone", {Fmt(100)}, true).ToJson()));
  ASSERT_TRUE(WriteRaw(*peer, Chunk("0123456789") + Word(wire::kCancelWord)));
  ExpectPong();  // no clip_ack comes before the pong
  ASSERT_TRUE(WaitUntil([&] { return !obs.Logs("incoming").empty(); }, seconds(10)));
  auto log = obs.Logs("incoming").at(0);
  EXPECT_EQ(log.Result, "cancelled");
  EXPECT_EQ(log.Reason, "cancellation");
  EXPECT_TRUE(syncdiag::ValidTransferLog(log));
  EXPECT_TRUE(recv->Errors().at(0)->Is(wire::kClipCancelled));
  EXPECT_TRUE(Open());
}

TEST_F(Clips, APartShorterThanItsSizeFailsTheEnginesReadAndEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  ASSERT_TRUE(peer->Send(ClipHeader("short", {Fmt(10)}, true).ToJson()));
  ASSERT_TRUE(WriteRaw(*peer, Chunk("12345") + Word(0)));
  ASSERT_TRUE(WaitUntil([&] { return !Open(); }, seconds(10)));
  auto errs = recv->Errors();
  ASSERT_EQ(errs.size(), 1u);
  ASSERT_TRUE(errs[0]);
  EXPECT_TRUE(errs[0]->Is(wire::kUnexpectedEOF)) << errs[0]->Text();
}

TEST_F(Clips, TheEndOfTheSessionCancelsTheEnginesReceive) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  std::atomic<bool> cancelled{false};
  recv->before_answer = [&](const runtime::Context& ctx) {
    while (!ctx.Done()) std::this_thread::yield();
    cancelled = true;
  };
  ASSERT_TRUE(SendWholeClip(*peer, "c", {"x"}, true));
  ASSERT_TRUE(WaitUntil([&] { return recv->read_done.load(); }, seconds(10)));
  (void)peer->conn().Close();
  ASSERT_TRUE(WaitUntil([&] { return cancelled.load(); }, seconds(10)));
}

TEST_F(Clips, APeerWithoutClipAckGetsNoAcknowledgement) {
  ASSERT_NO_FATAL_FAILURE(Connect({"clip_framed"}));
  ASSERT_TRUE(SendWholeClip(*peer, "quiet", {"data"}, true));
  ASSERT_TRUE(WaitUntil([&] { return recv->receives.load() == 1; }, seconds(10)));
  ExpectPong();
  EXPECT_EQ(recv->Bodies().at(0).at(0), "data");
}

TEST_F(Clips, UnknownMessagesAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(Connect(kFramed));
  wire::OJson odd;
  odd["t"] = "from_the_future";
  odd["x"] = 1;
  ASSERT_TRUE(peer->Send(odd));
  ExpectPong();
}

TEST_F(Clips, AHeaderAskingForWhatThePeerDidNotAnnounceEndsTheSession) {
  struct Case {
    std::string name;
    std::vector<std::string> caps;
    wire::Clip clip;
  };
  auto hedged = ClipHeader("h", {Fmt(4)}, false);
  hedged.hedged = true;
  const std::vector<Case> cases = {
      {"hedged", kFramed, hedged},
      {"image without original_images", {"clip_ack"},
       ClipHeader("i", {wire::PartMeta{"image", "image/jpeg", 4, 0}}, false)},
      {"gif without the second set", kFramed, ClipHeader("g", {wire::PartMeta{"image", "image/gif", 4, 0}}, false)},
      {"large file", kFramed, ClipHeader("l", {wire::PartMeta{"file", "f", (int64_t{2} << 30) + 1, 0}}, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recv = std::make_shared<FakeReceiver>();
    if (b) {
      (void)peer->conn().Close();
      (void)b->Close(runtime::Context::Background());
      b.reset();
    }
    ASSERT_NO_FATAL_FAILURE(Connect(c.caps));
    const size_t ended = obs.Ends().size();
    ASSERT_TRUE(peer->Send(c.clip.ToJson()));
    ASSERT_TRUE(WaitUntil([&] { return !Open(); }, seconds(10)));
    EXPECT_TRUE(recv->Opens().empty());
    ASSERT_TRUE(WaitUntil([&] { return obs.Ends().size() > ended; }, seconds(10)));
    EXPECT_EQ(obs.Ends().back(), "protocol_mismatch");
  }
}

}  // namespace
}  // namespace kivo::session::testing
