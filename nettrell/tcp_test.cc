// The tunnel's TCP: packet encoding and decoding, and connections between
// two of our nodes over loopback UDP (through WireGuard), including a
// relay that loses and reorders datagrams.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/base/base_testutil_test.h"
#include "internal/runtime/clock.h"
#include "nettrell/node.h"
#include "nettrell/server.h"
#include "nettrell/tcp_packet.h"
#include "nettrell/testing_lossy_relay.h"

namespace kivo::nettrell {
namespace {

using namespace std::chrono_literals;

runtime::TimePoint In(runtime::Duration d) { return runtime::SystemClock().Now() + d; }

TEST(TcpPacket, RoundTripAndRejects) {
  TcpSegment s;
  s.src = {0xfd, 0x7a, 1};
  s.dst = {0xfd, 0x7a, 2};
  s.src_port = 40000;
  s.dst_port = 7777;
  s.seq = 0xfffffff0;
  s.ack = 12345;
  s.flags = kTcpSyn | kTcpAck;
  s.window = 65535;
  s.mss = 1360;
  s.wscale = 7;
  std::string body = "hello, tunnel!";  // odd length exercises the checksum's last byte
  body += 'x';
  s.payload = cryptoutil::AsBytes(body);
  std::vector<uint8_t> pkt;
  EncodeTcp(s, pkt);
  auto d = DecodeTcp(pkt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->src, s.src);
  EXPECT_EQ(d->dst, s.dst);
  EXPECT_EQ(d->src_port, 40000);
  EXPECT_EQ(d->dst_port, 7777);
  EXPECT_EQ(d->seq, 0xfffffff0u);
  EXPECT_EQ(d->ack, 12345u);
  EXPECT_EQ(d->flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(d->mss, 1360);
  EXPECT_EQ(d->wscale, 7);
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), body);

  for (size_t at : {size_t{8}, size_t{41}, size_t{60}, pkt.size() - 1}) {
    auto bad = pkt;
    bad[at] ^= 0x10;
    EXPECT_FALSE(DecodeTcp(bad)) << "checksum must catch a flipped byte at " << at;
  }
  auto shorter = pkt;
  shorter.resize(50);
  EXPECT_FALSE(DecodeTcp(shorter));
  auto udp = pkt;
  udp[6] = 17;
  EXPECT_FALSE(DecodeTcp(udp));
}

TEST(TcpPacket, AcceptsAPacketChecksummedElsewhere) {
  // Built by an independent implementation of the RFC 1071 checksum: port
  // 40000 to 80, seq 1001, ack 5000, PSH|ACK, "hello".
  const char* hex =
      "6000000000190640fd7a115ca1e002000000000000000000fd7a115ca1e0010000000000000000009c400050000003e900001388"
      "5018ffff5385000068656c6c6f";
  std::vector<uint8_t> pkt;
  for (size_t i = 0; hex[i] != 0; i += 2) pkt.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  auto d = DecodeTcp(pkt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->seq, 1001u);
  EXPECT_EQ(d->ack, 5000u);
  EXPECT_EQ(d->flags, kTcpPsh | kTcpAck);
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "hello");
  std::vector<uint8_t> again;
  EncodeTcp(*d, again);
  EXPECT_EQ(again, pkt) << "our encoder writes the same bytes";
}

// Two nodes that know each other; `via` (if set) gives each the other's
// endpoint as a port on 127.0.0.1.
struct TwoNodes {
  std::unique_ptr<Node> a, b;
  explicit TwoNodes(uint16_t a_sees_b = 0, uint16_t b_sees_a = 0) {
    a = std::move(*Node::Open({NodePrivate::Generate(), "127.0.0.1"}));
    b = std::move(*Node::Open({NodePrivate::Generate(), "127.0.0.1"}));
    auto psk = NewPresharedKey().value();
    EXPECT_TRUE(a->AddPeer({b->PublicKey(), psk, fmt::format("127.0.0.1:{}", a_sees_b ? a_sees_b : b->Port())}));
    EXPECT_TRUE(b->AddPeer({a->PublicKey(), psk, b_sees_a ? fmt::format("127.0.0.1:{}", b_sees_a) : ""}));
  }
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& c : v) c = static_cast<uint8_t>(r());
  return v;
}

Result<std::vector<uint8_t>> ReadAll(TcpConn& c, runtime::Duration limit = 120s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(256 << 10);
  auto deadline = In(limit);
  for (;;) {
    auto n = c.Read(buf, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// Two bare stacks wired through queues that a test can hold back, on one
// fake clock: the states of a close can be held as long as the test needs.
struct WiredStacks {
  runtime::FakeClock clock;
  base::Mutex mu;
  base::CondVar cv;
  std::deque<std::pair<int, std::vector<uint8_t>>> queue GUARDED_BY(mu);  // (to stack, packet)
  std::deque<std::pair<int, std::vector<uint8_t>>> held GUARDED_BY(mu);
  bool hold_to_a GUARDED_BY(mu) = false;
  bool drop_to_a GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  std::unique_ptr<TcpStack> stacks[2];
  std::thread pump;

  // On the fake clock, or (`system_clock`) on the system's, as the tunnel runs.
  explicit WiredStacks(bool system_clock = false) {
    for (int i = 0; i < 2; ++i) {
      TcpStackOptions o;
      o.address = OverlayIPOf(NodePrivate::Generate().Public());
      o.clock = system_clock ? nullptr : &clock;
      o.output = [this, to = 1 - i](std::span<const uint8_t> p) {
        base::MutexLock l(mu);
        if (to == 0 && drop_to_a) return;
        auto& q = to == 0 && hold_to_a ? held : queue;
        q.emplace_back(to, std::vector<uint8_t>(p.begin(), p.end()));
        cv.SignalAll();
      };
      stacks[i] = std::make_unique<TcpStack>(std::move(o));
    }
    pump = std::thread([this] {
      base::MutexLock l(mu);
      for (;;) {
        while (!stop && queue.empty()) cv.Wait(mu);
        if (stop) return;
        auto [to, p] = std::move(queue.front());
        queue.pop_front();
        mu.Unlock();
        stacks[to]->Input(p);
        stacks[to]->EndOfBurst();
        mu.Lock();
      }
    });
  }
  ~WiredStacks() {
    {
      base::MutexLock l(mu);
      stop = true;
      cv.SignalAll();
    }
    pump.join();
  }
  void HoldToA(bool on) {
    base::MutexLock l(mu);
    hold_to_a = on;
    if (!on) {
      for (auto& h : held) queue.push_back(std::move(h));
      held.clear();
      cv.SignalAll();
    }
  }
  void DropToA(bool on) {
    base::MutexLock l(mu);
    drop_to_a = on;
  }
  // a's end and b's end of one connection that b dialled.
  std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> Connect() {
    auto ln = stacks[0]->Listen(80);
    EXPECT_TRUE(ln);
    auto b = stacks[1]->Dial({stacks[0]->Address(), 80});
    EXPECT_TRUE(b) << b.error().Text();
    auto a = (*ln)->Accept();
    EXPECT_TRUE(a);
    return {*a, *b};
  }
  // Brings a's end into LAST-ACK: b closes, a reads the end and closes
  // with b's acknowledgement of a's FIN held back.
  void IntoLastAck(TcpConn& a, TcpConn& b) {
    ASSERT_TRUE(b.Close());
    std::vector<uint8_t> buf(16);
    auto n = a.Read(buf, In(10s));
    ASSERT_TRUE(n && *n == 0) << "a reads the end of b's stream";
    HoldToA(true);
    ASSERT_TRUE(a.Close());
    ASSERT_EQ(a.State(), TcpState::kLastAck);
  }
};

TEST(TunnelTcp, GentleCloseWaitsForTheFinalAckUpToItsLimit) {
  {
    WiredStacks w;
    auto [a, b] = w.Connect();
    w.IntoLastAck(*a, *b);
    auto done = std::async(std::launch::async, [&, a = a] { CloseProxyConnTimeout(a, 5s); });
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "it waits while the FIN is unacknowledged";
    w.HoldToA(false);  // b's ACK arrives
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the ACK ends the wait before the limit";
    EXPECT_EQ(a->State(), TcpState::kClosed) << "finished by the ACK: the fake clock never reached the limit";
  }
  {
    WiredStacks w;
    auto [a, b] = w.Connect();
    w.IntoLastAck(*a, *b);
    auto done = std::async(std::launch::async, [&, a = a] { CloseProxyConnTimeout(a, 5s); });
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    w.clock.Advance(5s);  // the peer never acknowledges
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the limit ends the wait";
    EXPECT_EQ(a->State(), TcpState::kClosed) << "torn down at the limit";
  }
  {
    WiredStacks w;
    auto [a, b] = w.Connect();
    CloseProxyConnTimeout(a, 5s);  // established: closed at once, gently
    // Our FIN is out; b's stack may already have acknowledged it.
    auto st = a->State();
    EXPECT_TRUE(st == TcpState::kFinWait1 || st == TcpState::kFinWait2) << static_cast<int>(st);
    std::vector<uint8_t> buf(16);
    auto n = b->Read(buf, In(10s));
    EXPECT_TRUE(n && *n == 0) << "b sees an orderly end, not a reset";
  }
}

// The timer thread is told of every deadline: an idle connection arms
// none (so an idle tunnel never wakes), data in flight arms its
// retransmission, and TIME-WAIT its end.
TEST(TunnelTcp, TimersAreArmedOnlyWhileSomethingIsDue) {
  WiredStacks w;
  auto [a, b] = w.Connect();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return !w.stacks[0]->NextTimer() && !w.stacks[1]->NextTimer(); }, 10s))
      << "an established connection with nothing in flight arms no timer";

  w.DropToA(true);
  const auto sent_at = w.clock.Now();
  ASSERT_TRUE(b->Write(Pattern(100, 5)));
  auto due = w.stacks[1]->NextTimer();
  ASSERT_TRUE(due) << "unacknowledged data arms its retransmission";
  EXPECT_GT(*due, sent_at);
  EXPECT_LE(*due, sent_at + 1s) << "within the first RTO";
  EXPECT_FALSE(w.stacks[0]->NextTimer()) << "the receiver, which saw nothing, has nothing due";
  w.DropToA(false);
  w.clock.Advance(1s);
  w.stacks[1]->Tick();  // the retransmission, which a now acknowledges
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !w.stacks[1]->NextTimer(); }, 10s))
      << "the acknowledgement disarms it";

  ASSERT_TRUE(b->Close());
  std::vector<uint8_t> buf(256);
  for (;;) {
    auto n = a->Read(buf, In(10s));
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return b->State() == TcpState::kTimeWait; }, 10s));
  due = w.stacks[1]->NextTimer();
  ASSERT_TRUE(due) << "TIME-WAIT arms its end";
  EXPECT_EQ(*due, w.clock.Now() + 60s);
}

// On the system clock the timer thread sleeps while nothing is due; a
// retransmission armed from the writer's thread must still wake it.
TEST(TunnelTcp, ASegmentLostOnAnIdleConnectionIsRetransmittedOnTheSystemClock) {
  WiredStacks w(/*system_clock=*/true);
  auto [a, b] = w.Connect();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.stacks[1]->TimersAsleep(); }, 10s))
      << "the handshake's timers were disarmed, yet the timer thread never went to sleep";
  w.DropToA(true);
  auto data = Pattern(5000, 6);
  ASSERT_TRUE(b->Write(data));
  ASSERT_TRUE(w.stacks[1]->NextTimer());
  w.DropToA(false);  // only the retransmission can deliver it now
  std::vector<uint8_t> got(data.size());
  size_t n = 0;
  while (n < got.size()) {
    auto r = a->Read(std::span<uint8_t>(got.data() + n, got.size() - n), In(20s));
    ASSERT_TRUE(r) << r.error().Text() << ": the retransmission never went";
    ASSERT_GT(*r, 0u);
    n += *r;
  }
  EXPECT_EQ(got, data);
  EXPECT_GE(b->Stats().timeouts, 1u);
}

// A path that moved (from a direct address onto the relay or back) says
// nothing of the losses counted on the old one: what backed off to a long
// timer goes again at once, without the clock moving, and only for the
// peer whose path moved.
TEST(TunnelTcp, APathChangeRetransmitsWhatBackedOffAtOnce) {
  WiredStacks w;
  auto [a, b] = w.Connect();
  w.DropToA(true);
  auto data = Pattern(1000, 9);
  ASSERT_TRUE(b->Write(data));
  for (auto step : {1100ms, 2100ms, 4100ms, 8100ms}) {
    w.clock.Advance(step);
    w.stacks[1]->Tick();
  }
  ASSERT_EQ(b->Stats().timeouts, 4u) << "every retransmission was lost and the timer backed off";
  w.DropToA(false);

  w.stacks[1]->PathChanged(OverlayIPOf(NodePrivate::Generate().Public()));
  w.stacks[1]->Tick();
  EXPECT_EQ(b->Stats().send_buffered, data.size()) << "another peer's path moved, not this one's";

  w.stacks[1]->PathChanged(w.stacks[0]->Address());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return b->Stats().send_buffered == 0; }, 10s))
      << "the retransmission waited for its backed-off timer";
  std::vector<uint8_t> got(data.size());
  size_t n = 0;
  while (n < got.size()) {
    auto r = a->Read(std::span<uint8_t>(got.data() + n, got.size() - n), std::nullopt);
    ASSERT_TRUE(r && *r > 0);
    n += *r;
  }
  EXPECT_EQ(got, data);
}

// A reader that fell behind shuts its window, and the writer probes it
// with the next byte of the stream. A receiver with any room takes that
// byte (room too small to announce, or freed by a read too small to
// announce) and acknowledges one byte more than the writer had counted as
// sent. Taken as an acknowledgement of unsent data, it and every later one
// would be ignored, the window with them: the stream would stand still
// until the probes gave up. Beside it, a probe that finds no room: the
// reads after it announce the window as before.
TEST(TunnelTcp, AWindowProbeTheReceiverTakesKeepsTheStreamMoving) {
  for (const size_t first_read : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(fmt::format("the reader takes {} bytes before the probe", first_read));
    WiredStacks w;
    auto [a, b] = w.Connect();
    // More than a's receive buffer and less than both buffers together:
    // the write ends while a reads nothing.
    const auto data = Pattern((6 << 20) + 77, 12);
    ASSERT_TRUE(b->Write(data));
    ASSERT_TRUE(base::testing::WaitUntil(
        [&, b = b] {
          const auto s = b->Stats();
          return s.peer_window == 0 && s.send_buffered + TcpConn::kBufferSize <= data.size() + 128;
        },
        10s))
        << "a's buffer fills and its window shuts";

    std::vector<uint8_t> got(data.size());
    size_t n = 0;
    const auto deadline = w.clock.Now() + 600s;
    while (n < first_read) {
      auto r = a->Read(std::span<uint8_t>(got.data() + n, first_read - n), deadline);
      ASSERT_TRUE(r && *r > 0);
      n += *r;
    }
    // The probe goes, and a takes its byte (there is room) without a word
    // of the window it had opened before.
    const uint64_t sent = b->Stats().segments_sent;
    for (int i = 0; i < 8 && b->Stats().segments_sent == sent; ++i) {
      w.clock.Advance(1s);
      w.stacks[1]->Tick();
    }
    ASSERT_GT(b->Stats().segments_sent, sent) << "no window probe went";

    // a reads on: each megabyte it frees is announced, and the stream moves
    // again without the clock (the fake one) moving further.
    auto reader = std::async(std::launch::async, [&, a = a]() -> Status {
      while (n < got.size()) {
        auto r = a->Read(std::span<uint8_t>(got.data() + n, got.size() - n), deadline);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return std::unexpected(Error::New("the stream ended early"));
        n += *r;
      }
      return {};
    });
    const bool done = reader.wait_for(20s) == std::future_status::ready;
    if (!done) w.clock.Advance(601s);  // ends the reader's wait, so the test can end
    const Status st = reader.get();
    ASSERT_TRUE(done) << "the stream stood still at " << n << " of " << got.size() << " bytes; peer window "
                      << b->Stats().peer_window;
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(got, data);
  }
}

TEST(TunnelTcp, EchoAndOrderlyClose) {
  TwoNodes n;
  auto ln = n.b->Tcp().Listen(7777);
  ASSERT_TRUE(ln);
  std::thread server([&] {
    auto c = (*ln)->Accept(In(10s));
    ASSERT_TRUE(c) << c.error().Text();
    auto got = ReadAll(**c);
    ASSERT_TRUE(got);
    EXPECT_TRUE((*c)->Write(*got));
    EXPECT_TRUE((*c)->Close());
  });
  auto c = n.a->Tcp().Dial({n.b->Address(), 7777}, In(10s));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->State(), TcpState::kEstablished);
  EXPECT_EQ((*c)->Remote().port, 7777);
  auto msg = Pattern(100'000, 1);
  ASSERT_TRUE((*c)->Write(msg));
  ASSERT_TRUE((*c)->CloseWrite());  // half close: the server still answers
  auto back = ReadAll(**c);
  server.join();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, msg);
  ASSERT_TRUE((*c)->Close());
  // We closed first: TIME-WAIT here; the server's side finishes.
  base::testing::WaitUntil([&] { return (*c)->State() == TcpState::kTimeWait; }, 10s);
  EXPECT_EQ((*c)->State(), TcpState::kTimeWait);
  for (auto& e : n.b->Tcp().Endpoints()) EXPECT_TRUE(e->WaitFinished(In(5s))) << TcpStateName(e->State());
}

TEST(TunnelTcp, RefusedResetAndListenerErrors) {
  TwoNodes n;
  auto c = n.a->Tcp().Dial({n.b->Address(), 9}, In(10s));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "connection refused");

  auto ln = n.b->Tcp().Listen(80);
  ASSERT_TRUE(ln);
  EXPECT_EQ(n.b->Tcp().Listen(80).error().Text(), "address already in use");
  auto d = n.a->Tcp().Dial({n.b->Address(), 80}, In(10s));
  ASSERT_TRUE(d);
  auto s = (*ln)->Accept(In(10s));
  ASSERT_TRUE(s);
  (*s)->Abort();
  std::vector<uint8_t> buf(10);
  auto r = (*d)->Read(buf, In(10s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connection reset by peer");
  EXPECT_EQ((*d)->State(), TcpState::kClosed);
  (*ln)->Close();
  EXPECT_EQ((*ln)->Accept().error().Text(), "use of closed network connection");
  auto e = (*d)->Read(buf, In(1ms));
  EXPECT_FALSE(e);
}

TEST(TunnelTcp, ReadDeadline) {
  TwoNodes n;
  auto ln = n.b->Tcp().Listen(1);
  auto c = n.a->Tcp().Dial({n.b->Address(), 1}, In(10s));
  ASSERT_TRUE(c);
  std::vector<uint8_t> buf(10);
  auto r = (*c)->Read(buf, In(20ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "i/o timeout");
}

// A writer blocked on a full send buffer (the peer accepted the connection
// but never reads, so its window is shut) must come back with an error for
// every way the wait can end; none may leave it waiting forever.
TEST(TunnelTcp, BlockedWriterIsReleased) {
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"deadline", "i/o timeout"},
      {"local CloseWrite", "broken pipe"},
      {"local Abort", "use of closed network connection"},
      {"peer resets", "connection reset by peer"},
      {"peer goes silent", "connection timed out"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string name = tc.name;
    runtime::FakeClock clock;
    testing::LossyRelay relay(0, 0);
    auto a = std::move(*Node::Open({NodePrivate::Generate(), "127.0.0.1", 0, 1420, &clock}));
    auto b = std::move(*Node::Open({NodePrivate::Generate(), "127.0.0.1", 0, 1420, &clock}));
    auto psk = NewPresharedKey().value();
    ASSERT_TRUE(a->AddPeer({b->PublicKey(), psk, fmt::format("127.0.0.1:{}", relay.Port(0))}));
    ASSERT_TRUE(b->AddPeer({a->PublicKey(), psk, ""}));
    relay.Start(a->Port(), b->Port());
    auto ln = b->Tcp().Listen(5001);
    ASSERT_TRUE(ln);
    auto c = a->Tcp().Dial({b->Address(), 5001}, clock.Now() + 30s);
    ASSERT_TRUE(c) << c.error().Text();
    auto server = (*ln)->Accept(clock.Now() + 30s);
    ASSERT_TRUE(server);  // and never read from

    // More than the peer's receive buffer and our send buffer hold together.
    auto data = Pattern(4 * TcpConn::kBufferSize, 3);
    std::optional<runtime::TimePoint> deadline;
    if (name == "deadline") deadline = clock.Now() + 5s;
    auto done = std::async(std::launch::async, [&] { return (*c)->Write(data, deadline); });
    // The writer is woken when half the buffer is free; with the window
    // shut and more than half still queued it waits for sure.
    auto waiting = [&] {
      auto st = (*c)->Stats();
      return st.peer_window == 0 && st.send_buffered > TcpConn::kBufferSize / 2;
    };
    for (int i = 0; i < 20000 && !waiting(); ++i)
      ASSERT_NE(done.wait_for(1ms), std::future_status::ready) << "the write ended before it had to wait";
    ASSERT_TRUE(waiting()) << "the peer's window never closed";

    if (name == "deadline") {
      clock.Advance(6s);
    } else if (name == "local CloseWrite") {
      ASSERT_TRUE((*c)->CloseWrite());
    } else if (name == "local Abort") {
      (*c)->Abort();
    } else if (name == "peer resets") {
      (*server)->Abort();
    } else if (name == "peer goes silent") {
      // Our zero-window probes go unanswered from now on; the probe timer
      // backs off to its 60 s cap.
      relay.SetDrop(1);
      for (int i = 0; i < 40 && done.wait_for(0s) != std::future_status::ready; ++i) {
        clock.Advance(61s);
        a->Tcp().Tick();
      }
    }
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the writer is still waiting";
      (*c)->Abort();  // lets the test end
      done.wait();
      continue;
    }
    auto st = done.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), tc.error);
  }
}

// A dial to a peer that never answers ends when its caller gives up, not
// when its deadline passes: a service shutting down cancels the dials of
// its sessions and must not wait out their deadlines. One cancelled while
// it waits and one cancelled before it starts both come back at once, and
// the connections they began are closed.
TEST(TunnelTcp, DialEndsWhenItsContextIsCancelled) {
  TwoNodes n;
  NodePublic ghost = NodePrivate::Generate().Public();  // its datagrams go nowhere
  ASSERT_TRUE(n.a->AddPeer({ghost, NewPresharedKey().value(), "127.0.0.1:9"}));
  TcpStack& stack = n.a->Tcp();
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "cancelled before" : "cancelled while waiting");
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 60s);
    if (before) cancel();
    auto dialing = std::async(std::launch::async, [&] { return stack.Dial({OverlayIPOf(ghost), 80}, ctx); });
    if (!before) {
      auto waits = [&] {
        for (auto& e : stack.Endpoints()) {
          if (e->State() == TcpState::kSynSent) return true;
        }
        return false;
      };
      ASSERT_TRUE(base::testing::WaitUntil(waits, 30s)) << "the dial never had to wait";
      cancel();
    }
    ASSERT_EQ(dialing.wait_for(10s), std::future_status::ready) << "the dial waits out its deadline";
    auto d = dialing.get();
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(runtime::kCanceled)) << d.error().Text();
    for (auto& e : stack.Endpoints()) EXPECT_NE(e->State(), TcpState::kSynSent);
  }
}

// A node may close while its user still holds its connections and
// listeners, or is blocked in them (a reader, a writer on a full buffer, an
// accept, a dial that cannot complete): every blocked call comes back with
// "use of closed network connection", and every later call fails or answers
// without touching the node's freed stack (ASan would catch that).
TEST(TunnelTcp, CallsFailCleanlyOnceTheNodeCloses) {
  TwoNodes n;
  auto ln = n.b->Tcp().Listen(7000);
  ASSERT_TRUE(ln);
  auto c = n.a->Tcp().Dial({n.b->Address(), 7000}, In(10s));
  ASSERT_TRUE(c) << c.error().Text();
  auto server = (*ln)->Accept(In(10s));
  ASSERT_TRUE(server);  // and never read from, so our writer fills up
  auto idle = n.a->Tcp().Listen(7001);
  ASSERT_TRUE(idle);
  NodePublic ghost = NodePrivate::Generate().Public();  // its datagrams go nowhere
  ASSERT_TRUE(n.a->AddPeer({ghost, NewPresharedKey().value(), "127.0.0.1:9"}));
  TcpStack& stack = n.a->Tcp();

  std::vector<uint8_t> buf(16);
  auto data = Pattern(4 * TcpConn::kBufferSize, 5);
  auto reading = std::async(std::launch::async, [&] { return (*c)->Read(buf); });
  auto writing = std::async(std::launch::async, [&] { return (*c)->Write(data); });
  auto accepting = std::async(std::launch::async, [&] { return (*idle)->Accept(); });
  auto dialing = std::async(std::launch::async, [&] { return stack.Dial({OverlayIPOf(ghost), 80}); });
  auto blocked = [&] {
    auto st = (*c)->Stats();
    bool dial_waits = false;
    for (auto& e : stack.Endpoints()) dial_waits |= e->State() == TcpState::kSynSent;
    return dial_waits && st.peer_window == 0 && st.send_buffered > TcpConn::kBufferSize / 2;
  };
  base::testing::WaitUntil(blocked, 30s);
  ASSERT_TRUE(blocked()) << "the writer or the dial never had to wait";
  std::this_thread::sleep_for(20ms);  // the reader and the accept are waiting by now (or soon: same outcome)

  n.a.reset();
  const std::string closed = "use of closed network connection";
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "the reader is still waiting";
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready) << "the writer is still waiting";
  ASSERT_EQ(accepting.wait_for(10s), std::future_status::ready) << "the accept is still waiting";
  ASSERT_EQ(dialing.wait_for(10s), std::future_status::ready) << "the dial is still waiting";
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), closed);
  auto w = writing.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), closed);
  auto a = accepting.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), closed);
  auto d = dialing.get();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), closed);

  // Afterwards: the objects stay usable and report their end.
  EXPECT_EQ((*c)->State(), TcpState::kClosed);
  EXPECT_TRUE((*c)->WaitFinished(In(1s)));
  EXPECT_FALSE((*c)->Read(buf, In(1s)));
  EXPECT_FALSE((*c)->Write(data, In(1s)));
  EXPECT_TRUE((*c)->CloseWrite());
  EXPECT_TRUE((*c)->Close());
  (*c)->Abort();
  EXPECT_EQ((*idle)->Accept(In(1s)).error().Text(), closed);
  (*idle)->Close();
  // The closing node reset its connections: the peer learns of it.
  std::vector<uint8_t> sink(1 << 20);
  Result<size_t> got = 0;
  while ((got = (*server)->Read(sink, In(10s))) && *got > 0) {
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "connection reset by peer");
}

// Without loss nothing may be sent twice: a segment that overtakes an
// earlier one on its way out, or a reader's window updates taken for
// duplicate ACKs, would make the sender retransmit and halve its window.
TEST(TunnelTcp, LosslessStreamHasNoRetransmissions) {
  TwoNodes n;
  auto ln = n.b->Tcp().Listen(5001);
  ASSERT_TRUE(ln);
  const size_t size = 64u << 20;
  std::vector<uint8_t> chunk = Pattern(1 << 20, 5);
  size_t got = 0;
  std::thread server([&] {
    auto c = (*ln)->Accept(In(30s));
    ASSERT_TRUE(c);
    // Small reads: many window updates with the same acknowledgement number.
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto r = (*c)->Read(buf, In(120s));
      ASSERT_TRUE(r) << r.error().Text();
      if (*r == 0) break;
      got += *r;
    }
    (*c)->Close();
  });
  auto c = n.a->Tcp().Dial({n.b->Address(), 5001}, In(30s));
  ASSERT_TRUE(c) << c.error().Text();
  for (size_t sent = 0; sent < size; sent += chunk.size()) ASSERT_TRUE((*c)->Write(chunk));
  ASSERT_TRUE((*c)->CloseWrite());
  server.join();
  EXPECT_EQ(got, size);
  auto da = n.a->Device().Stats(), db = n.b->Device().Stats();
  EXPECT_EQ(da.rx_dropped + db.rx_dropped, 0u);
  // A run is clean unless the machine got in the way: the kernel may drop
  // datagrams when a slow receiver (a sanitizer build on a loaded machine)
  // lets its socket buffer fill, and a stall longer than the minimum RTO
  // makes a timeout (and the resent data duplicate ACKs) as it should.
  auto st = (*c)->Stats();
  if (da.rx_socket_overflows + db.rx_socket_overflows > 0 || st.timeouts > 0)
    GTEST_SKIP() << "not a clean run: the kernel dropped " << da.rx_socket_overflows + db.rx_socket_overflows
                 << " datagrams, " << st.timeouts << " retransmission timeouts";
  EXPECT_EQ(st.fast_retransmits, 0u);
}

size_t LossStreamSize() {
#if defined(__SANITIZE_ADDRESS__)
  return 16u << 20;  // the 64 MiB run is in the Release benchmark
#else
  return 64u << 20;
#endif
}

TEST(TunnelTcp, StreamArrivesIntactThroughLossAndReordering) {
  testing::LossyRelay relay(0.03, 0.02);
  // Side 0 faces node a (a's datagrams arrive there), side 1 faces node b.
  TwoNodes n(relay.Port(0), 0);
  relay.Start(n.a->Port(), n.b->Port());
  auto ln = n.b->Tcp().Listen(5001);
  ASSERT_TRUE(ln);
  const size_t size = LossStreamSize();
  auto data = Pattern(size, 42);
  std::vector<uint8_t> got;
  std::thread server([&] {
    auto c = (*ln)->Accept(In(30s));
    ASSERT_TRUE(c);
    auto all = ReadAll(**c, 300s);
    ASSERT_TRUE(all) << all.error().Text();
    got = std::move(*all);
    (*c)->Close();
  });
  auto c = n.a->Tcp().Dial({n.b->Address(), 5001}, In(30s));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write(data));
  ASSERT_TRUE((*c)->CloseWrite());
  server.join();
  auto st = (*c)->Stats();
  std::fprintf(stderr, "sender: %llu segments, %llu fast retransmits, %llu timeouts\n",
               static_cast<unsigned long long>(st.segments_sent), static_cast<unsigned long long>(st.fast_retransmits),
               static_cast<unsigned long long>(st.timeouts));
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_GT(relay.reordered(), 0u);
  std::fprintf(stderr, "loss test: %zu bytes, %llu forwarded, %llu dropped, %llu reordered\n", size,
               static_cast<unsigned long long>(relay.forwarded()), static_cast<unsigned long long>(relay.dropped()),
               static_cast<unsigned long long>(relay.reordered()));
}

}  // namespace
}  // namespace kivo::nettrell
