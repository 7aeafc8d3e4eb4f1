/*
 * Queues UDP payloads arriving from the tunnel per (local, remote) pair, and encodes writes on
 * those flows into packets for the output callback. Input finds or creates the flow, queues the
 * datagram and wakes readers blocked in ReadFrom. The table and the output buffer sit in a state
 * object that flows share with the mux, so a flow can outlive the mux. A flow releases its own
 * lock before it takes the mux's. The idle wrapper passes calls through and moves a deadline that
 * its timer checks.
 */
#include "nettrell/udp_flow.h"

#include <cstring>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::nettrell {

namespace {

Error Closed() { return Error::New("use of closed network connection"); }

}  // namespace

struct UdpMuxState {
  Ip6 local{};
  UdpMux::Output out;
  base::Mutex mu;
  using Key = std::pair<TcpEndpoint, TcpEndpoint>;  // local, remote
  // Weak, so that the table does not keep a flow alive; an expired entry counts as a free pair.
  std::map<Key, std::weak_ptr<UdpFlow>> flows GUARDED_BY(mu);
  UdpMux::OnNew on_new GUARDED_BY(mu);
  bool forwarding GUARDED_BY(mu) = false;
  bool shut GUARDED_BY(mu) = false;
  std::vector<uint8_t> buf GUARDED_BY(mu);  // output packet being built
};

// Fails harmlessly after an explicit Close; otherwise it removes the table entry, which by now has
// expired.
UdpFlow::~UdpFlow() { (void)Close(); }

void UdpFlow::Deliver(std::span<const uint8_t> payload, const TcpEndpoint& from) {
  base::MutexLock l(mu_);
  if (closed_ || queue_.size() >= kMaxQueued) return;
  queue_.emplace_back(std::vector<uint8_t>(payload.begin(), payload.end()), from);
  cv_.SignalAll();
}

void UdpFlow::Shut() {
  base::MutexLock l(mu_);
  closed_ = true;
  cv_.SignalAll();
}

Result<std::pair<size_t, TcpEndpoint>> UdpFlow::ReadFrom(std::span<uint8_t> buf) {
  base::MutexLock l(mu_);
  while (!closed_ && queue_.empty()) {
    // Both are tested again after each wake-up, so a deadline set, moved or cleared during the
    // wait takes effect at once.
    if (!read_deadline_) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, *read_deadline_) && queue_.empty() && !closed_) {
      return Fail(Error::New("i/o timeout"));
    }
  }
  // Closing wins over queued data: datagrams still waiting at shutdown are not handed out.
  if (closed_) return Fail(Closed());
  auto [data, from] = std::move(queue_.front());
  queue_.pop_front();
  // The datagram has already left the queue, so whatever does not fit in buf is lost, not kept for
  // the next read.
  size_t n = std::min(buf.size(), data.size());
  std::memcpy(buf.data(), data.data(), n);
  return std::pair{n, from};
}

Result<size_t> UdpFlow::Read(std::span<uint8_t> buf) {
  auto r = ReadFrom(buf);
  if (!r) return Fail(r.error());
  return r->first;
}

base::Status UdpFlow::WriteTo(std::span<const uint8_t> data, const TcpEndpoint& to) {
  {
    base::MutexLock l(mu_);
    if (closed_) return Fail(Closed());
  }
  // The 16-bit UDP length field also counts the 8-byte header, which leaves 65527 bytes of
  // payload.
  if (data.size() > 65535 - 8) return Fail(Error::New("message too long"));
  base::MutexLock l(mux_->mu);
  if (mux_->shut) return Fail(Closed());
  EncodeUdp({local_.addr, to.addr, local_.port, to.port, data}, mux_->buf);
  // Called under the mux's lock because all flows build their packet in the same buf. The callback
  // must not call back into the mux or write on a flow, and must copy the bytes if it needs them
  // after returning.
  mux_->out(mux_->buf);
  return Ok();
}

base::Status UdpFlow::Close() {
  {
    base::MutexLock l(mu_);
    // Tests user_closed_ rather than closed_, so the first Close after a mux shutdown still
    // succeeds and only a second one fails.
    if (user_closed_) return Fail(Closed());
    user_closed_ = closed_ = true;
    queue_.clear();
    cv_.SignalAll();
  }
  base::MutexLock l(mux_->mu);
  auto it = mux_->flows.find({local_, remote_});
  // Once this flow has expired, Dial or Input may already have put a new flow under the same pair;
  // that live entry must stay.
  if (it != mux_->flows.end() && (it->second.expired() || it->second.lock().get() == this)) mux_->flows.erase(it);
  return Ok();
}

void UdpFlow::SetDeadline(std::optional<runtime::TimePoint> t) { SetReadDeadline(t); }

void UdpFlow::SetReadDeadline(std::optional<runtime::TimePoint> t) {
  base::MutexLock l(mu_);
  read_deadline_ = t;
  cv_.SignalAll();
}

UdpMux::UdpMux(const Ip6& local, Output out) : st_(std::make_shared<UdpMuxState>()) {
  st_->local = local;
  st_->out = std::move(out);
}

UdpMux::~UdpMux() { Shutdown(); }

void UdpMux::SetOnNew(OnNew on_new) {
  base::MutexLock l(st_->mu);
  st_->on_new = std::move(on_new);
}

void UdpMux::SetForwarding(bool on) {
  base::MutexLock l(st_->mu);
  st_->forwarding = on;
}

void UdpMux::Input(std::span<const uint8_t> packet) {
  // Packets come from the tunnel, whose AEAD tag already covers them.
  auto d = DecodeUdp(packet, /*check_sum=*/false);
  if (!d) return;
  TcpEndpoint from{d->src, d->src_port};
  TcpEndpoint to{d->dst, d->dst_port};
  std::shared_ptr<UdpFlow> flow;
  OnNew on_new;
  {
    base::MutexLock l(st_->mu);
    if (st_->shut || (d->dst != st_->local && !st_->forwarding)) return;
    // The pair is seen from this side: a packet from A:5000 to B:53 is looked up as local B:53,
    // remote A:5000.
    auto it = st_->flows.find({to, from});
    if (it != st_->flows.end()) flow = it->second.lock();
    if (!flow) {
      if (!st_->on_new) return;
      flow = std::make_shared<UdpFlow>(st_, to, from);
      st_->flows[{to, from}] = flow;
      // Copied so that it can run after the lock is released; the callback may then use the mux or
      // close the flow. It stays empty for a known flow.
      on_new = st_->on_new;
    }
  }
  // Queued before the callback runs, so the new flow's first datagram is already readable there.
  flow->Deliver(d->payload, from);
  if (on_new && !on_new(flow)) (void)flow->Close();
}

Result<std::shared_ptr<UdpFlow>> UdpMux::Dial(const TcpEndpoint& remote) {
  base::MutexLock l(st_->mu);
  if (st_->shut) return Fail(Closed());
  uint32_t start = static_cast<uint32_t>(cryptoutil::RandomUint64() % 28232);
  for (uint32_t i = 0; i < 28232; ++i) {
    // Probes every port once from a random start, wrapping at the end: start 28231 gives 60999 for
    // i = 0 and 32768 for i = 1. A port in use towards another remote is still free here, as the
    // key holds both ends.
    auto p = static_cast<uint16_t>((start + i) % 28232 + 32768);
    TcpEndpoint local{st_->local, p};
    auto it = st_->flows.find({local, remote});
    if (it != st_->flows.end() && !it->second.expired()) continue;
    auto flow = std::make_shared<UdpFlow>(st_, local, remote);
    st_->flows[{local, remote}] = flow;
    return flow;
  }
  return Fail(Error::New("no free local port"));
}

void UdpMux::Shutdown() {
  // Declared outside the locked block: dropping a last reference runs the flow's destructor, whose
  // Close takes the same lock.
  std::vector<std::shared_ptr<UdpFlow>> all;
  {
    base::MutexLock l(st_->mu);
    if (st_->shut) return;
    st_->shut = true;
    for (auto& [k, w] : st_->flows)
      if (auto f = w.lock()) all.push_back(std::move(f));
    st_->flows.clear();
  }
  for (auto& f : all) f->Shut();
}

std::shared_ptr<IdlePacketConn> IdlePacketConn::New(std::shared_ptr<PacketConn> c, runtime::Duration timeout,
                                                    runtime::Clock& clock) {
  std::shared_ptr<IdlePacketConn> p(new IdlePacketConn(std::move(c), timeout, clock));
  // Must precede Arm, which copies self_ into the timer's callback.
  p->self_ = p;
  base::MutexLock l(p->mu_);
  p->deadline_ = clock.Now() + timeout;
  p->Arm(timeout);
  return p;
}

IdlePacketConn::~IdlePacketConn() {
  base::MutexLock l(mu_);
  if (timer_) timer_->Stop();
}

void IdlePacketConn::Arm(runtime::Duration d) {
  if (timer_) {
    timer_->Reset(d);
    return;
  }
  // Holds a weak reference, so a pending timer does not keep the wrapper alive.
  timer_ = clock_.AfterFunc(d, [w = self_] {
    if (auto self = w.lock()) self->Check();
  });
}

void IdlePacketConn::Check() {
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    auto now = clock_.Now();
    // Traffic can move the deadline while the timer is already firing. With 100 ms left, the timer
    // is armed for those 100 ms instead of closing the flow.
    if (deadline_ > now) {
      Arm(deadline_ - now);
      return;
    }
    closed_ = true;
  }
  (void)c_->Close();
}

void IdlePacketConn::Touched() {
  base::MutexLock l(mu_);
  // An operation that finishes after the close must not start the timer again.
  if (closed_) return;
  deadline_ = clock_.Now() + timeout_;
  Arm(timeout_);
}

Result<size_t> IdlePacketConn::Read(std::span<uint8_t> buf) {
  // Runs without the lock, so a blocked read holds up neither writes nor the idle check.
  auto r = c_->Read(buf);
  if (r) Touched();
  return r;
}

Result<std::pair<size_t, TcpEndpoint>> IdlePacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto r = c_->ReadFrom(buf);
  if (r) Touched();
  return r;
}

base::Status IdlePacketConn::Write(std::span<const uint8_t> data) {
  auto st = c_->Write(data);
  if (st) Touched();
  return st;
}

base::Status IdlePacketConn::WriteTo(std::span<const uint8_t> data, const TcpEndpoint& to) {
  auto st = c_->WriteTo(data, to);
  if (st) Touched();
  return st;
}

base::Status IdlePacketConn::Close() {
  {
    base::MutexLock l(mu_);
    if (closed_) return Fail(Closed());
    closed_ = true;
    if (timer_) timer_->Stop();
  }
  return c_->Close();
}

}  // namespace kivo::nettrell
