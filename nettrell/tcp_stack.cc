/*
 * Routes tunnel packets to TCP connections and listeners and runs the connections' timers. Input
 * finds a connection by its remote and local endpoint; a SYN without one creates a connection that
 * waits in pending_ until OnEstablished moves it to the listener's ready_ queue, where Accept
 * takes it. Outgoing connections start in dial, which waits for the handshake. EndOfBurst, called
 * after a run of Input calls, sends the ACKs and wake-ups still owed. Everything shares the one
 * mutex in link_, which the connections and listeners keep alive beyond the stack.
 */
#include "nettrell/tcp_stack.h"

#include <pthread.h>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::nettrell {

using namespace std::chrono_literals;

// The segment size is what the MTU leaves after the IPv6 header and a TCP header without options:
// 1420 gives 1360.
TcpStack::TcpStack(TcpStackOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : runtime::SystemClock()),
      mss_(static_cast<uint16_t>(opts_.mtu - kIp6HeaderSize - 20)),
      link_(std::make_shared<TcpStackLink>()),
      mu_(link_->mu),
      real_time_(&clock_ == &runtime::SystemClock()) {
  {
    base::MutexLock l(mu_);
    link_->stack = this;
  }
  // Started last, because the thread uses the clock and the mutex at once.
  timer_ = std::thread([this] { RunTimers(); });
}

TcpStack::~TcpStack() {
  {
    base::MutexLock l(mu_);
    stop_ = true;  // no new connections or listeners from here on
  }
  timer_cv_.SignalAll();
  // Joined without the mutex: RunTimers needs it to return from its wait and see stop_, so holding
  // it here would deadlock.
  if (timer_.joinable()) timer_.join();
  base::MutexLock l(mu_);
  // In one critical section: no user call may find a listener or a
  // connection still open while its stack is already gone.
  for (auto& [p, ln] : listeners_) {
    ln->closed_ = true;
    ln->cv_.SignalAll();
  }
  for (auto* ln : {&any_, &forward_}) {
    if (*ln) {
      (*ln)->closed_ = true;
      (*ln)->cv_.SignalAll();
      ln->reset();
    }
  }
  forwarding_ = false;
  for (auto& [k, c] : conns_) {
    c->mu_.AssertHeld();  // every connection shares the stack's mutex
    c->AbortLocked();
  }
  // Cleared only after the connections were aborted, since one that is not CLOSED relies on this
  // pointer.
  link_->stack = nullptr;
  conns_.clear();
  pending_.clear();
  listeners_.clear();
}

// Encodes into out_, which the next segment overwrites, so the callback must use or copy the bytes
// before it returns.
void TcpStack::Output(const TcpSegment& seg) {
  EncodeTcp(seg, out_);
  if (opts_.output) opts_.output(out_);
}

void TcpStack::SendReset(const TcpSegment& to) {
  // A reset is never answered with a reset, or two ends could go on answering each other.
  if (to.flags & kTcpRst) return;
  TcpSegment r;
  r.src = to.dst;
  r.dst = to.src;
  r.src_port = to.dst_port;
  r.dst_port = to.src_port;
  if (to.flags & kTcpAck) {
    // The reset takes the number the peer acknowledged, which is the sequence number it expects
    // next.
    r.seq = to.ack;
    r.flags = kTcpRst;
  } else {
    r.seq = 0;
    // With no ACK to go by, the reset acknowledges all the segment occupied, SYN and FIN counting
    // one each: a bare SYN with seq 100 gets ack 101.
    r.ack = to.seq + static_cast<uint32_t>(to.payload.size()) + ((to.flags & kTcpSyn) ? 1 : 0) +
            ((to.flags & kTcpFin) ? 1 : 0);
    r.flags = kTcpRst | kTcpAck;
  }
  Output(r);
}

void TcpStack::Input(std::span<const uint8_t> packet) {
  auto seg = DecodeTcp(packet, !opts_.input_authenticated);
  if (!seg) return;
  const bool own = seg->dst == opts_.address;
  // An early filter read without the mutex; forward_ itself is looked at under it below.
  if (!own && !forwarding_.load(std::memory_order_relaxed)) return;
  TcpEndpoint remote{seg->src, seg->src_port};
  TcpEndpoint local{seg->dst, seg->dst_port};
  base::MutexLock l(mu_);
  OutputBatch batch(opts_);  // ended (sent) before the mutex is released
  if (stop_) return;
  auto now = Now();
  auto it = conns_.find({remote, local});
  if (it != conns_.end()) {
    TcpConn& c = *it->second;
    c.mu_.AssertHeld();  // every connection shares the stack's mutex
    // A finished connection stays in conns_ until the next sweep. It counts as gone here, so a new
    // SYN between the same endpoints can replace it at once.
    if (!c.Finished()) {
      c.Input(*seg, now);
      // One connection may be queued several times in a burst; EndOfBurst clears the wake flag on
      // the first visit, so it is woken once.
      if (c.unacked_segments_ > 0 || c.wake_after_burst_) owe_ack_.push_back(it->second);
      return;
    }
  }
  // Only a SYN without ACK or RST opens a connection; other segments that match none go on to
  // SendReset.
  if ((seg->flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn) {
    std::shared_ptr<TcpListener> ln = forward_;
    if (own) {
      auto lit = listeners_.find(seg->dst_port);
      // A listener on the exact port wins over the catch-all one.
      ln = lit != listeners_.end() ? lit->second : any_;
    }
    if (ln != nullptr && !ln->closed_) {
      size_t waiting = ln->ready_.size();
      // Handshakes still under way count against the backlog together with connections nobody has
      // accepted yet.
      for (auto& [c, w] : pending_)
        if (w.lock() == ln) ++waiting;
      if (waiting >= TcpListener::kBacklog) return;  // the peer retries its SYN
      auto c = std::make_shared<TcpConn>(link_, local, remote, mss_);
      conns_[{remote, local}] = c;
      pending_[c.get()] = ln;
      c->mu_.AssertHeld();
      c->StartAccept(*seg, now);
      return;
    }
  }
  SendReset(*seg);
}

void TcpStack::OnEstablished(TcpConn& c) {
  c.mu_.AssertHeld();
  auto p = pending_.find(&c);
  // Connections made by dial were never in pending_ and are left alone.
  if (p == pending_.end()) return;
  auto ln = p->second.lock();
  pending_.erase(p);
  // The listener closed during the handshake, so nobody could accept this connection and the peer
  // is told with a reset.
  if (ln == nullptr || ln->closed_) {
    c.SendRst(c.snd_nxt_);
    c.Fail("connection refused");
    return;
  }
  ln->ready_.push_back(c.shared_from_this());
  ln->cv_.SignalAll();
}

void TcpStack::EndOfBurst() {
  base::MutexLock l(mu_);
  OutputBatch batch(opts_);
  for (auto& w : owe_ack_) {
    // The queue holds weak references, so a connection dropped since its segment came in is passed
    // over.
    if (auto c = w.lock()) {
      c->mu_.AssertHeld();
      c->FlushAck();
      if (c->wake_after_burst_) {
        c->wake_after_burst_ = false;
        c->Wake();
      }
    }
  }
  owe_ack_.clear();
}

Result<std::shared_ptr<TcpListener>> TcpStack::Listen(uint16_t port) {
  base::MutexLock l(mu_);
  // Tested under the mutex that the destructor sets stop_ under, so no listener can be added after
  // its final cleanup.
  if (stop_) return std::unexpected(Error::New("use of closed network connection"));
  if (listeners_.contains(port)) return std::unexpected(Error::New("address already in use"));
  std::shared_ptr<TcpListener> ln(new TcpListener(link_, port));
  listeners_[port] = ln;
  return ln;
}

Result<std::shared_ptr<TcpListener>> TcpStack::ListenAny() {
  base::MutexLock l(mu_);
  if (stop_) return std::unexpected(Error::New("use of closed network connection"));
  if (any_) return std::unexpected(Error::New("address already in use"));
  // Port 0 is only a filler: Input reaches this listener through any_, and Close recognises it by
  // its pointer.
  any_.reset(new TcpListener(link_, 0));
  return any_;
}

Result<std::shared_ptr<TcpListener>> TcpStack::ListenForward() {
  base::MutexLock l(mu_);
  if (stop_) return std::unexpected(Error::New("use of closed network connection"));
  if (forward_) return std::unexpected(Error::New("address already in use"));
  forward_.reset(new TcpListener(link_, 0));
  // From here on Input lets packets for addresses other than the stack's own through.
  forwarding_ = true;
  return forward_;
}


Result<std::shared_ptr<TcpConn>> TcpStack::Dial(const TcpEndpoint& remote, std::optional<runtime::TimePoint> deadline) {
  return dial(remote, deadline, nullptr);
}

Result<std::shared_ptr<TcpConn>> TcpStack::Dial(const TcpEndpoint& remote, const runtime::Context& ctx) {
  // An ended context fails here, before a port is taken or a SYN goes out.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return dial(remote, ctx.Deadline(), &ctx);
}

Result<std::shared_ptr<TcpConn>> TcpStack::dial(const TcpEndpoint& remote, std::optional<runtime::TimePoint> deadline,
                                                const runtime::Context* ctx) {
  std::shared_ptr<TcpConn> c;
  {
    base::MutexLock l(mu_);
    if (stop_) return std::unexpected(Error::New("use of closed network connection"));
    uint16_t port = 0;
    // Tries the ports 32768 to 60999 once each from a random start, wrapping at the end: with
    // start 28231 the first is 60999 and the second 32768. A port is taken only if it is in use
    // towards this same remote or has a listener, so different remotes can share one.
    uint32_t start = static_cast<uint32_t>(cryptoutil::RandomUint64() % 28232);
    for (uint32_t i = 0; i < 28232; ++i) {
      uint16_t p = static_cast<uint16_t>((start + i) % 28232 + 32768);
      if (!conns_.contains({remote, TcpEndpoint{opts_.address, p}}) && !listeners_.contains(p)) {
        port = p;
        break;
      }
    }
    if (port == 0) return std::unexpected(Error::New("no free local port"));
    c = std::make_shared<TcpConn>(link_, TcpEndpoint{opts_.address, port}, remote, mss_);
    conns_[{remote, TcpEndpoint{opts_.address, port}}] = c;
    c->mu_.AssertHeld();
    c->StartConnect(Now());
  }
  // The stack may be destroyed while this waits (its destructor closes the
  // connection first): once woken, only the connection and the link it
  // keeps alive are looked at.
  std::shared_ptr<TcpStackLink> link = link_;
  // A cancelled caller wakes the wait below (registered before the link's
  // lock is taken: an ended context runs the callback at once).
  std::optional<runtime::Context::Registration> cancelled;
  if (ctx) {
    cancelled.emplace(ctx->OnDone([link, weak = std::weak_ptr<TcpConn>(c)] {
      // Waking under the mutex means the signal cannot fall between the waiter's test of the
      // context and its wait, where it would be lost.
      base::MutexLock l(link->mu);
      if (auto conn = weak.lock()) {
        conn->mu_.AssertHeld();
        conn->Wake();
      }
    }));
  }
  base::MutexLock l(link->mu);
  c->mu_.AssertHeld();
  // A wake-up alone proves nothing, so each round tests the state, the context and the deadline
  // again. While the state is SYN-SENT the stack still exists, which the calls to Now() need: its
  // destructor closes the connection before it gives up the mutex.
  while (c->state_ == TcpState::kSynSent) {
    if (ctx && ctx->Done()) {
      auto err = ctx->Err().value_or(Error::New("context canceled"));
      c->Fail(err.Text());
      return std::unexpected(err);
    }
    if (deadline) {
      if (Now() >= *deadline) {
        c->Fail("i/o timeout");
        return std::unexpected(Error::New("i/o timeout"));
      }
      c->cv_.WaitUntil(link->mu, *deadline);
    } else {
      c->cv_.Wait(link->mu);
    }
  }
  if (c->state_ == TcpState::kClosed) return std::unexpected(Error::New(c->error_.value_or("connection refused")));
  return c;
}

std::vector<std::shared_ptr<TcpConn>> TcpStack::Endpoints() {
  base::MutexLock l(mu_);
  std::vector<std::shared_ptr<TcpConn>> out;
  for (auto& [k, c] : conns_) {
    c->mu_.AssertHeld();
    // Finished connections that no sweep has removed yet are left out.
    if (!c->Finished()) out.push_back(c);
  }
  return out;
}

void TcpStack::Sweep() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    it->second->mu_.AssertHeld();
    if (it->second->Finished()) {
      // Goes first: pending_ is keyed by the raw pointer, and erasing from conns_ may free the
      // connection.
      pending_.erase(it->second.get());
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpStack::Tick() {
  base::MutexLock l(mu_);
  TickLocked();
}

void TcpStack::TickLocked() {
  auto now = Now();
  for (auto& [k, c] : conns_) {
    c->mu_.AssertHeld();
    c->OnTimer(now);
  }
  // Swept after the loop, so that no entry is erased while the loop walks the map.
  Sweep();
}

void TcpStack::PathChanged(const Ip6& remote) {
  base::MutexLock l(mu_);
  auto now = Now();
  for (auto& [k, c] : conns_) {
    c->mu_.AssertHeld();
    if (c->Remote().addr == remote) c->OnPathChange(now);
  }
  // The new deadlines may be earlier than the one the timer thread sleeps towards, so it has to
  // work out its wait again.
  timer_cv_.SignalAll();
}

std::optional<runtime::TimePoint> TcpStack::NextTimer() {
  base::MutexLock l(mu_);
  return NextTimerLocked(Now());
}

// The earliest deadline of all connections, or none when no connection has a timer to run.
std::optional<runtime::TimePoint> TcpStack::NextTimerLocked(runtime::TimePoint now) {
  std::optional<runtime::TimePoint> due;
  for (auto& [k, c] : conns_) {
    c->mu_.AssertHeld();
    auto t = c->NextTimer(now);
    if (t && (!due || *t < *due)) due = t;
  }
  return due;
}

bool TcpStack::TimersAsleep() {
  base::MutexLock l(mu_);
  // With any other clock the thread polls, so it never counts as asleep.
  return real_time_ && !timer_due_;
}

void TcpStack::ArmTimer(runtime::TimePoint at) {
  // The thread is woken only for an earlier deadline. If it waits for 200 ms, one at 500 ms is
  // left for it to find when it next looks, while one at 50 ms replaces timer_due_ and signals.
  if (!real_time_ || (timer_due_ && *timer_due_ <= at)) return;
  timer_due_ = at;
  timer_cv_.Signal();
}

void TcpStack::RunTimers() {
  pthread_setname_np(pthread_self(), "tcp-timers");
  // Ticks are at least this far apart: the timers' granularity, and the
  // bound on a timer that stays due without its connection acting on it.
  constexpr runtime::Duration kTick = 10ms;
  base::MutexLock l(mu_);
  if (!real_time_) {
    while (!stop_) {
      // The wait runs in real time while TickLocked reads the stack's clock, so a clock moved by
      // hand is noticed at the next poll.
      timer_cv_.WaitFor(mu_, kTick);
      if (stop_) break;
      TickLocked();
    }
    return;
  }
  // Set one tick back so that the first round may tick at once.
  runtime::TimePoint last_tick = Now() - kTick;
  while (!stop_) {
    const runtime::TimePoint now = Now();
    if (now < last_tick) last_tick = now - kTick;  // the wall clock went back
    std::optional<runtime::TimePoint> due = NextTimerLocked(now);
    // Holds an early deadline back to the tick spacing: with the last tick at 100 ms, one due at
    // 103 ms runs at 110 ms.
    if (due && *due < last_tick + kTick) due = last_tick + kTick;
    if (due && *due <= now) {
      last_tick = now;
      TickLocked();
      continue;
    }
    // Every deadline armed from here on is compared with timer_due_ under
    // this mutex, which the wait gives up atomically: none is missed.
    timer_due_ = due;
    if (due) {
      timer_cv_.WaitFor(mu_, *due - now);
    } else {
      timer_cv_.Wait(mu_);
    }
  }
}

Result<std::shared_ptr<TcpConn>> TcpListener::Accept(std::optional<runtime::TimePoint> deadline) {
  base::MutexLock l(link_->mu);
  for (;;) {
    if (closed_) return std::unexpected(Error::New("use of closed network connection"));
    if (!ready_.empty()) {
      auto c = std::move(ready_.front());
      ready_.pop_front();
      return c;
    }
    if (deadline) {
      // The stack exists here, since its destructor sets closed_ in the same critical section that
      // clears the pointer. A ready connection is handed out above even when the deadline has
      // passed.
      if (link_->stack->Now() >= *deadline) return std::unexpected(Error::New("i/o timeout"));
      cv_.WaitUntil(link_->mu, *deadline);
    } else {
      cv_.Wait(link_->mu);
    }
  }
}

void TcpListener::Close() {
  std::vector<std::shared_ptr<TcpConn>> drop;
  {
    base::MutexLock l(link_->mu);
    if (closed_) return;
    closed_ = true;
    cv_.SignalAll();
    // Connections nobody accepted are taken out here but aborted only after the block, because
    // Abort takes the same mutex.
    drop.assign(ready_.begin(), ready_.end());
    ready_.clear();
    TcpStack& stack = *link_->stack;  // there while the listener is open
    stack.mu_.AssertHeld();
    auto it = stack.listeners_.find(port_);
    // The pointer is compared too, so that only this listener's own entry is removed.
    if (it != stack.listeners_.end() && it->second.get() == this) stack.listeners_.erase(it);
    if (stack.any_.get() == this) stack.any_.reset();
    if (stack.forward_.get() == this) {
      stack.forward_.reset();
      stack.forwarding_ = false;
    }
  }
  for (auto& c : drop) c->Abort();
}

}  // namespace kivo::nettrell
