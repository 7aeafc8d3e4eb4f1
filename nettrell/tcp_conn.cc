#include "nettrell/tcp_conn.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "nettrell/tcp_stack.h"

namespace kivo::nettrell {
namespace {

using namespace std::chrono_literals;
using runtime::Duration;
using runtime::TimePoint;

bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
bool SeqGT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
bool SeqGE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

constexpr Duration kMinRto = 200ms;
// The fallback for an ACK still owed when the timers run (see NextTimer).
constexpr Duration kDelayedAck = 10ms;
constexpr Duration kMaxRto = 60s;
constexpr int kMaxBackoffs = 12;
constexpr int kMaxSynBackoffs = 6;
constexpr uint8_t kOurWindowShift = 7;
constexpr size_t kMaxOutOfOrderPieces = 8192;  // 4 MiB buffers need a shift of at least 6
// In-order data is acknowledged once per this many segments, and at the end
// of every receive burst (TcpStack::EndOfBurst), so no ACK waits longer than
// one burst. Fewer, larger ACKs (as Linux sends for coalesced receives) save
// both sides a sealed datagram each; the sender's slow start counts the
// bytes an ACK covers, not the ACKs.
constexpr int kAckEverySegments = 16;
// Slow start grows by the bytes acknowledged, up to this many segments per ACK.
constexpr uint64_t kSlowStartSegmentsPerAck = kAckEverySegments;

}  // namespace

const char* TcpStateName(TcpState s) {
  switch (s) {
    case TcpState::kClosed: return "CLOSED";
    case TcpState::kSynSent: return "SYN-SENT";
    case TcpState::kSynReceived: return "SYN-RECEIVED";
    case TcpState::kEstablished: return "ESTABLISHED";
    case TcpState::kFinWait1: return "FIN-WAIT-1";
    case TcpState::kFinWait2: return "FIN-WAIT-2";
    case TcpState::kCloseWait: return "CLOSE-WAIT";
    case TcpState::kClosing: return "CLOSING";
    case TcpState::kLastAck: return "LAST-ACK";
    case TcpState::kTimeWait: return "TIME-WAIT";
  }
  return "?";
}

std::string TcpEndpoint::String() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, addr.data(), buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port);
}

TcpConn::TcpConn(std::shared_ptr<TcpStackLink> link, TcpEndpoint local, TcpEndpoint remote, uint16_t mss)
    : link_(std::move(link)), mu_(link_->mu), local_(local), remote_(remote), mss_(mss), our_mss_(mss) {}

void TcpConn::Wake() {
  cv_.SignalAll();
}

bool TcpConn::WaitChange(std::optional<TimePoint> deadline) {
  if (!deadline) {
    cv_.Wait(mu_);
    return true;
  }
  TimePoint now = Stack().Now();
  if (now >= *deadline) return false;
  // On the system clock the deadline is real time: one wait. Another
  // clock (a test's, moved by hand) is looked at again every timer tick.
  Duration wait = *deadline - now;
  if (!Stack().real_time_) wait = std::min<Duration>(wait, 10ms);
  cv_.WaitFor(mu_, wait);
  return true;
}

void TcpConn::SetState(TcpState s) {
  if (state_ == s) return;
  state_ = s;
  if (s == TcpState::kClosed) {
    rto_deadline_.reset();
    time_wait_until_.reset();
    if (!StackGone()) TimerArmed(Stack().Now());  // the stack forgets it at its next tick
  }
  Wake();
  for (auto& w : watchers_) w();
}

void TcpConn::Fail(std::string why) {
  if (!error_) error_ = std::move(why);
  SetState(TcpState::kClosed);
  Wake();
}

uint16_t TcpConn::AdvertisedWindow() const {
  size_t used = (rcv_buf_.size() - rcv_head_) + ooo_bytes_;
  size_t space = used >= kBufferSize ? 0 : kBufferSize - used;
  return static_cast<uint16_t>(std::min<size_t>(space >> rcv_wscale_, 65535));
}

size_t TcpConn::Unsent() const {
  size_t buffered = snd_buf_.size() - snd_head_;
  size_t sent = snd_nxt_ - snd_una_;
  if (fin_sent_ && SeqGT(snd_nxt_, fin_seq_)) --sent;
  return sent >= buffered ? 0 : buffered - sent;
}

void TcpConn::SendSegment(uint8_t flags, uint32_t seq, std::span<const uint8_t> payload, bool syn_options) {
  TcpSegment s;
  s.src = local_.addr;
  s.dst = remote_.addr;
  s.src_port = local_.port;
  s.dst_port = remote_.port;
  s.seq = seq;
  s.flags = flags;
  if (flags & kTcpAck) {
    s.ack = rcv_nxt_;
    if (flags & kTcpSyn) {
      size_t used = rcv_buf_.size() - rcv_head_;
      s.window = static_cast<uint16_t>(std::min<size_t>(kBufferSize - used, 65535));
    } else {
      s.window = AdvertisedWindow();
    }
    unacked_segments_ = 0;
    last_adv_right_ = rcv_nxt_ + (uint32_t{s.window} << rcv_wscale_);
  } else {
    s.window = 65535;
  }
  if (syn_options) {
    s.mss = our_mss_;
    if (rcv_wscale_ != 0 || state_ == TcpState::kSynSent) s.wscale = rcv_wscale_;
  }
  s.payload = payload;
  ++stats_.segments_sent;
  Stack().mu_.AssertHeld();  // mu_ is the stack's mutex
  Stack().Output(s);
}

void TcpConn::SendAck() {
  SendSegment(kTcpAck, snd_nxt_, {}, false);
}

void TcpConn::SendRst(uint32_t seq) {
  SendSegment(kTcpRst | kTcpAck, seq, {}, false);
}

void TcpConn::ArmRto(TimePoint now) {
  rto_deadline_ = now + rto_;
  TimerArmed(*rto_deadline_);
}

void TcpConn::TimerArmed(TimePoint at) {
  if (StackGone()) return;
  Stack().mu_.AssertHeld();  // mu_ is the stack's mutex
  Stack().ArmTimer(at);
}

std::optional<TimePoint> TcpConn::NextTimer(TimePoint now) const {
  if (state_ == TcpState::kClosed) return now;  // to be swept
  if (time_wait_until_) return time_wait_until_;  // nothing else runs in TIME-WAIT
  std::optional<TimePoint> due = rto_deadline_;
  // An ACK held back past the end of its burst (the stack's owner did not
  // call EndOfBurst) goes at the next tick, as it always did.
  if (unacked_segments_ > 0 && (!due || now + kDelayedAck < *due)) due = now + kDelayedAck;
  return due;
}

void TcpConn::StartConnect(TimePoint now) {
  iss_ = static_cast<uint32_t>(cryptoutil::RandomUint64());
  snd_una_ = iss_;
  snd_nxt_ = snd_max_ = iss_ + 1;
  rcv_wscale_ = kOurWindowShift;
  SetState(TcpState::kSynSent);
  SendSegment(kTcpSyn, iss_, {}, true);
  ArmRto(now);
  rtt_probe_ = {{iss_ + 1, now}};
}

void TcpConn::StartAccept(const TcpSegment& syn, TimePoint now) {
  irs_ = syn.seq;
  rcv_nxt_ = irs_ + 1;
  if (syn.wscale) {
    snd_wscale_ = std::min<uint8_t>(*syn.wscale, 14);
    rcv_wscale_ = kOurWindowShift;
  }
  mss_ = std::min<uint16_t>(our_mss_, syn.mss.value_or(1220));
  snd_wnd_ = syn.window;
  iss_ = static_cast<uint32_t>(cryptoutil::RandomUint64());
  snd_una_ = iss_;
  snd_nxt_ = snd_max_ = iss_ + 1;
  SetState(TcpState::kSynReceived);
  SendSegment(kTcpSyn | kTcpAck, iss_, {}, true);
  ArmRto(now);
  rtt_probe_ = {{iss_ + 1, now}};
}

void TcpConn::Input(const TcpSegment& seg, TimePoint now) {
  if (state_ == TcpState::kClosed) return;
  ++stats_.segments_received;
  if (state_ == TcpState::kSynSent) {
    bool ack_ok = (seg.flags & kTcpAck) && seg.ack == iss_ + 1;
    if ((seg.flags & kTcpAck) && !ack_ok) {
      if (!(seg.flags & kTcpRst)) SendSegment(kTcpRst, seg.ack, {}, false);
      return;
    }
    if (seg.flags & kTcpRst) {
      if (ack_ok) Fail("connection refused");
      return;
    }
    if (!(seg.flags & kTcpSyn) || !ack_ok) return;  // simultaneous open is not supported
    irs_ = seg.seq;
    rcv_nxt_ = irs_ + 1;
    if (seg.wscale) {
      snd_wscale_ = std::min<uint8_t>(*seg.wscale, 14);
    } else {
      rcv_wscale_ = 0;
    }
    mss_ = std::min<uint16_t>(our_mss_, seg.mss.value_or(1220));
    cwnd_ = 10 * uint64_t{mss_};
    ProcessAck(seg, now);  // acknowledges our SYN, with an RTT sample
    snd_wnd_ = seg.window;  // never scaled in a SYN
    SetState(TcpState::kEstablished);
    rto_deadline_.reset();
    backoffs_ = 0;
    SendAck();
    Push(now);
    return;
  }

  // Is the segment in the receive window (RFC 793, section 3.3)?
  uint32_t len = static_cast<uint32_t>(seg.payload.size()) + ((seg.flags & kTcpFin) ? 1 : 0);
  uint32_t wnd = std::max<uint32_t>(uint32_t{AdvertisedWindow()} << rcv_wscale_, 1);
  bool acceptable = len == 0 ? (SeqLE(rcv_nxt_, seg.seq) && SeqLT(seg.seq, rcv_nxt_ + wnd)) ||
                                   (seg.seq == rcv_nxt_ - 1)  // keepalive probe
                             : SeqLT(seg.seq, rcv_nxt_ + wnd) && SeqGT(seg.seq + len, rcv_nxt_);
  if (seg.flags & kTcpRst) {
    // Only a reset at exactly the next sequence ends the connection; one
    // elsewhere in the window gets a challenge ACK (RFC 5961).
    if (seg.seq == rcv_nxt_) {
      Fail(state_ == TcpState::kSynReceived ? "connection refused" : "connection reset by peer");
    } else if (acceptable) {
      SendAck();
    }
    return;
  }
  if (seg.flags & kTcpSyn) {
    if (state_ == TcpState::kSynReceived && seg.seq == irs_) {
      SendSegment(kTcpSyn | kTcpAck, iss_, {}, true);  // our SYN-ACK was lost
    } else {
      SendAck();
    }
    return;
  }
  if (!acceptable) {
    if (len != 0 || seg.seq != rcv_nxt_) SendAck();
    if (state_ == TcpState::kTimeWait && (seg.flags & kTcpFin)) {
      time_wait_until_ = now + Stack().opts_.time_wait;
      TimerArmed(*time_wait_until_);
    }
    return;
  }
  if (!(seg.flags & kTcpAck)) return;
  if (state_ == TcpState::kSynReceived) {
    if (!SeqGT(seg.ack, snd_una_) || SeqGT(seg.ack, snd_max_)) {
      SendSegment(kTcpRst, seg.ack, {}, false);
      return;
    }
    cwnd_ = 10 * uint64_t{mss_};
    SetState(TcpState::kEstablished);
    Stack().mu_.AssertHeld();  // mu_ is the stack's mutex
    Stack().OnEstablished(*this);
  }
  ProcessAck(seg, now);
  if (state_ == TcpState::kClosed) return;
  ProcessData(seg, now);
  if (state_ == TcpState::kClosed) return;
  Push(now);
}

void TcpConn::ProcessAck(const TcpSegment& seg, TimePoint now) {
  uint32_t ack = seg.ack;
  if (SeqGT(ack, snd_max_)) {
    // A window probe offers the next byte without counting it as sent. A
    // receiver with room too small to announce takes it and acknowledges
    // one byte past everything sent: count the byte as sent then. Ignored,
    // this and every later acknowledgement (the window with them) would be
    // for unsent data, and the stream would stand still.
    const bool probe_taken = ack == snd_max_ + 1 && snd_una_ == snd_max_ && snd_nxt_ == snd_max_ && Unsent() > 0;
    if (!probe_taken) {
      SendAck();
      return;
    }
    snd_nxt_ = snd_max_ = ack;
  }
  uint64_t new_wnd = uint64_t{seg.window} << snd_wscale_;
  probes_out_ = 0;  // the peer is there
  if (SeqGT(ack, snd_una_)) {
    uint32_t acked = ack - snd_una_;
    if (SeqLT(snd_una_, iss_ + 1) && SeqGE(ack, iss_ + 1)) --acked;  // our SYN
    size_t buffered = snd_buf_.size() - snd_head_;
    size_t data_acked = std::min<size_t>(acked, buffered);
    snd_head_ += data_acked;
    if (snd_head_ == snd_buf_.size()) {
      snd_buf_.clear();
      snd_head_ = 0;
    } else if (snd_head_ > (1 << 20) && snd_head_ * 2 > snd_buf_.size()) {
      snd_buf_.erase(snd_buf_.begin(), snd_buf_.begin() + static_cast<ptrdiff_t>(snd_head_));
      snd_head_ = 0;
    }
    bool fin_acked = fin_sent_ && SeqGT(ack, fin_seq_);
    snd_una_ = ack;
    if (SeqLT(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (rtt_probe_ && SeqGE(ack, rtt_probe_->first)) {
      Duration r = now - rtt_probe_->second;
      if (!have_rtt_) {
        srtt_ = r;
        rttvar_ = r / 2;
        have_rtt_ = true;
      } else {
        Duration d = srtt_ > r ? srtt_ - r : r - srtt_;
        rttvar_ = (3 * rttvar_ + d) / 4;
        srtt_ = (7 * srtt_ + r) / 8;
      }
      base_rto_ = std::clamp(srtt_ + std::max<Duration>(10ms, 4 * rttvar_), kMinRto, kMaxRto);
      rtt_probe_.reset();
    }
    // Progress ends the backoff (as Linux does): the next timeout waits one
    // plain RTO again instead of the doubled one.
    rto_ = base_rto_;
    backoffs_ = 0;
    if (recover_) {
      if (SeqGE(ack, *recover_)) {
        cwnd_ = ssthresh_;
        recover_.reset();
      } else {
        Retransmit(now);  // a partial ACK: the next hole (NewReno)
      }
    } else if (cwnd_ < ssthresh_) {
      cwnd_ += std::min<uint64_t>(acked, kSlowStartSegmentsPerAck * mss_);
    } else {
      // One segment per window's worth of ACKed bytes, however the peer batches its ACKs.
      cwnd_ += std::max<uint64_t>(1, uint64_t{mss_} * acked / std::max<uint64_t>(cwnd_, 1));
    }
    dupacks_ = 0;
    snd_wnd_ = new_wnd;
    if (snd_una_ == snd_max_) {
      rto_deadline_.reset();
    } else {
      ArmRto(now);
    }
    if (fin_acked) {
      switch (state_) {
        case TcpState::kFinWait1: SetState(TcpState::kFinWait2); break;
        case TcpState::kClosing: EnterTimeWait(now); break;
        case TcpState::kLastAck: SetState(TcpState::kClosed); break;
        default: break;
      }
    }
    // Wake a blocked writer once half the buffer is free, not on every ACK.
    if (writer_waiting_ && snd_buf_.size() - snd_head_ <= kBufferSize / 2) Wake();
    return;
  }
  // A duplicate ACK. Unlike RFC 5681 a smaller window does not disqualify
  // it (our receivers shrink the window as out-of-order data piles up), but
  // a larger one does: that is a window update from a reader, and a few of
  // them in a row must not pass for a loss.
  if (ack == snd_una_ && seg.payload.empty() && !(seg.flags & kTcpFin) && snd_una_ != snd_max_ &&
      new_wnd <= snd_wnd_) {
    snd_wnd_ = new_wnd;
    ++dupacks_;
    if (dupacks_ == 3 && !recover_) {
      uint64_t flight = snd_max_ - snd_una_;
      ssthresh_ = std::max<uint64_t>(flight / 2, 2 * uint64_t{mss_});
      recover_ = snd_max_;
      ++stats_.fast_retransmits;
      Retransmit(now);
      cwnd_ = ssthresh_ + 3 * uint64_t{mss_};
    } else if (dupacks_ > 3 && recover_) {
      cwnd_ += mss_;
    }
    return;
  }
  if (SeqGE(ack, snd_una_)) snd_wnd_ = new_wnd;
}

void TcpConn::Retransmit(TimePoint now) {
  rtt_probe_.reset();  // Karn: no samples from retransmitted data
  size_t buffered = snd_buf_.size() - snd_head_;
  if (buffered > 0) {
    size_t n = std::min<size_t>(mss_, buffered);
    SendSegment(kTcpAck, snd_una_, std::span<const uint8_t>(snd_buf_.data() + snd_head_, n), false);
  } else if (fin_sent_) {
    SendSegment(kTcpFin | kTcpAck, fin_seq_, {}, false);
  }
  ArmRto(now);
}

void TcpConn::Push(TimePoint now) {
  if (state_ != TcpState::kEstablished && state_ != TcpState::kCloseWait && state_ != TcpState::kFinWait1 &&
      state_ != TcpState::kLastAck && state_ != TcpState::kClosing)
    return;
  size_t buffered = snd_buf_.size() - snd_head_;
  for (;;) {
    size_t offset = snd_nxt_ - snd_una_;
    uint64_t win = std::min(snd_wnd_, cwnd_);
    uint64_t in_flight = snd_nxt_ - snd_una_;
    if (offset < buffered) {
      uint64_t can = win > in_flight ? win - in_flight : 0;
      size_t n = std::min<size_t>({size_t{mss_}, buffered - offset, static_cast<size_t>(can)});
      if (n == 0) {
        if (snd_wnd_ == 0 && in_flight == 0 && !rto_deadline_) ArmRto(now);  // persist: probe later
        return;
      }
      // Avoid silly windows: a piece smaller than a segment waits while data is in flight.
      if (n < mss_ && n < buffered - offset && in_flight > 0) return;
      if (!rtt_probe_ && snd_nxt_ == snd_max_) rtt_probe_ = {{snd_nxt_ + static_cast<uint32_t>(n), now}};
      uint8_t flags = kTcpAck | (offset + n == buffered ? kTcpPsh : 0);
      SendSegment(flags, snd_nxt_, std::span<const uint8_t>(snd_buf_.data() + snd_head_ + offset, n), false);
      snd_nxt_ += static_cast<uint32_t>(n);
      if (SeqGT(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (!rto_deadline_) ArmRto(now);
      continue;
    }
    if (fin_queued_ && offset == buffered && (!fin_sent_ || snd_nxt_ == fin_seq_)) {
      if (!fin_sent_) {
        fin_seq_ = snd_nxt_;
        fin_sent_ = true;
        if (state_ == TcpState::kEstablished) SetState(TcpState::kFinWait1);
        if (state_ == TcpState::kCloseWait) SetState(TcpState::kLastAck);
      }
      SendSegment(kTcpFin | kTcpAck, fin_seq_, {}, false);
      snd_nxt_ = fin_seq_ + 1;
      if (SeqGT(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (!rto_deadline_) ArmRto(now);
    }
    return;
  }
}

void TcpConn::ProcessData(const TcpSegment& seg, TimePoint now) {
  bool fin = seg.flags & kTcpFin;
  if (state_ != TcpState::kEstablished && state_ != TcpState::kFinWait1 && state_ != TcpState::kFinWait2) {
    if (!seg.payload.empty() || fin) SendAck();  // a retransmission of what we already have
    return;
  }
  if (seg.payload.empty() && !fin) return;
  int32_t offset = static_cast<int32_t>(seg.seq - rcv_nxt_);
  std::span<const uint8_t> data = seg.payload;
  if (offset > 0) {
    // Out of order: keep it (within our buffer) and say what we miss.
    uint64_t at = rcv_off_ + static_cast<uint64_t>(offset);
    size_t used = (rcv_buf_.size() - rcv_head_) + ooo_bytes_;
    // Bounded in bytes and in pieces, so tiny segments cannot cost more
    // bookkeeping than the buffer they stand for.
    if (!data.empty() && used + data.size() <= kBufferSize && ooo_.size() < kMaxOutOfOrderPieces &&
        !ooo_.contains(at)) {
      ooo_.emplace(at, std::vector<uint8_t>(data.begin(), data.end()));
      ooo_bytes_ += data.size();
    }
    if (fin && used + data.size() <= kBufferSize) ooo_fin_ = at + data.size();
    SendAck();
    return;
  }
  size_t skip = static_cast<size_t>(-offset);
  if (skip > data.size()) return;
  data = data.subspan(skip);
  size_t used = (rcv_buf_.size() - rcv_head_) + ooo_bytes_;
  size_t space = used >= kBufferSize ? 0 : kBufferSize - used;
  if (data.size() > space) {
    data = data.first(space);
    fin = false;
  }
  if (rcv_head_ > (1 << 20) && rcv_head_ * 2 > rcv_buf_.size()) {
    rcv_buf_.erase(rcv_buf_.begin(), rcv_buf_.begin() + static_cast<ptrdiff_t>(rcv_head_));
    rcv_head_ = 0;
  }
  rcv_buf_.insert(rcv_buf_.end(), data.begin(), data.end());
  rcv_nxt_ += static_cast<uint32_t>(data.size());
  rcv_off_ += data.size();
  bool filled_hole = false;
  while (!ooo_.empty() && ooo_.begin()->first <= rcv_off_) {
    auto node = ooo_.extract(ooo_.begin());
    ooo_bytes_ -= node.mapped().size();
    uint64_t end = node.key() + node.mapped().size();
    if (end > rcv_off_) {
      size_t from = static_cast<size_t>(rcv_off_ - node.key());
      rcv_buf_.insert(rcv_buf_.end(), node.mapped().begin() + static_cast<ptrdiff_t>(from), node.mapped().end());
      rcv_nxt_ += static_cast<uint32_t>(end - rcv_off_);
      rcv_off_ = end;
    }
    filled_hole = true;
  }
  if (ooo_fin_ && *ooo_fin_ == rcv_off_) fin = true;
  // Readers are woken once per burst of segments (TcpStack::EndOfBurst).
  if (!data.empty() || filled_hole) wake_after_burst_ = true;
  if (fin) {
    rcv_nxt_ += 1;
    fin_received_ = true;
    ooo_fin_.reset();
    switch (state_) {
      case TcpState::kEstablished: SetState(TcpState::kCloseWait); break;
      case TcpState::kFinWait1: SetState(TcpState::kClosing); break;
      case TcpState::kFinWait2: EnterTimeWait(now); break;
      default: break;
    }
    Wake();
    SendAck();
    return;
  }
  ++unacked_segments_;
  if (unacked_segments_ >= kAckEverySegments || filled_hole || !ooo_.empty()) SendAck();
}

void TcpConn::EnterTimeWait(TimePoint now) {
  SetState(TcpState::kTimeWait);
  rto_deadline_.reset();
  time_wait_until_ = now + Stack().opts_.time_wait;
  TimerArmed(*time_wait_until_);
}

void TcpConn::OnTimer(TimePoint now) {
  if (state_ == TcpState::kClosed) return;
  if (time_wait_until_) {
    if (now >= *time_wait_until_) SetState(TcpState::kClosed);
    return;
  }
  if (unacked_segments_ > 0) SendAck();  // delayed ACK
  if (!rto_deadline_ || now < *rto_deadline_) return;
  bool syn = state_ == TcpState::kSynSent || state_ == TcpState::kSynReceived;
  if (backoffs_ >= (syn ? kMaxSynBackoffs : kMaxBackoffs)) {
    if (!syn) SendRst(snd_nxt_);
    Fail("connection timed out");
    return;
  }
  ++backoffs_;
  ++stats_.timeouts;
  if (state_ == TcpState::kSynSent) {
    SendSegment(kTcpSyn, iss_, {}, true);
  } else if (state_ == TcpState::kSynReceived) {
    SendSegment(kTcpSyn | kTcpAck, iss_, {}, true);
  } else if (snd_wnd_ == 0 && snd_una_ == snd_nxt_ && Unsent() > 0) {
    // Zero window probe: one byte the peer will refuse, to learn its window.
    // A peer that answers may keep its window shut for as long as it likes;
    // one that stops answering ends the connection after as many probes as
    // unanswered retransmissions would (else a writer waits forever).
    --backoffs_;
    if (++probes_out_ > kMaxBackoffs) {
      SendRst(snd_nxt_);
      Fail("connection timed out");
      return;
    }
    SendSegment(kTcpAck, snd_nxt_, std::span<const uint8_t>(snd_buf_.data() + snd_head_, 1), false);
  } else if (snd_una_ != snd_max_) {
    uint64_t flight = snd_max_ - snd_una_;
    ssthresh_ = std::max<uint64_t>(flight / 2, 2 * uint64_t{mss_});
    cwnd_ = mss_;
    recover_.reset();
    dupacks_ = 0;
    rtt_probe_.reset();
    snd_nxt_ = snd_una_;  // go back and resend from the first unacknowledged byte
    rto_deadline_.reset();
    Push(now);
  }
  rto_ = std::min(rto_ * 2, kMaxRto);
  if (syn || snd_una_ != snd_max_ || Unsent() > 0) {
    rto_deadline_ = now + rto_;
    TimerArmed(*rto_deadline_);  // OnTimer also runs from Tick, off the timer thread
  }
}

void TcpConn::OnPathChange(TimePoint now) {
  // Only established data in backoff: the timeouts counted losses on the
  // old path, and the doubled timer would hold the stream up for seconds
  // on a new path that works. The retransmission this brings forward does
  // not count towards giving up, so a flapping path cannot end a
  // connection sooner than a dead one would.
  if (state_ == TcpState::kSynSent || state_ == TcpState::kSynReceived || time_wait_until_) return;
  if (!rto_deadline_ || backoffs_ == 0 || snd_una_ == snd_max_) return;
  --backoffs_;
  rto_ = base_rto_;
  rto_deadline_ = now;
  TimerArmed(now);
}

// --- the user's side ---

Result<size_t> TcpConn::Read(std::span<uint8_t> buf, std::optional<TimePoint> deadline) {
  base::MutexLock l(mu_);
  for (;;) {
    size_t avail = rcv_buf_.size() - rcv_head_;
    if (avail > 0 && !buf.empty()) {
      size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), rcv_buf_.data() + rcv_head_, n);
      rcv_head_ += n;
      if (rcv_head_ == rcv_buf_.size()) {
        rcv_buf_.clear();
        rcv_head_ = 0;
      }
      // Tell the sender when the window opened by a useful amount.
      uint32_t right = rcv_nxt_ + (uint32_t{AdvertisedWindow()} << rcv_wscale_);
      if (state_ != TcpState::kClosed && !fin_received_ &&
          SeqGE(right, last_adv_right_ + std::max<uint32_t>(2 * mss_, kBufferSize / 4)))
        SendAck();
      return n;
    }
    if (fin_received_) return 0;
    if (error_) return std::unexpected(Error::New(*error_));
    if (read_closed_ || StackGone()) return std::unexpected(Error::New("use of closed network connection"));
    if (!WaitChange(deadline)) return std::unexpected(Error::New("i/o timeout"));
  }
}

Status TcpConn::Write(std::span<const uint8_t> data, std::optional<TimePoint> deadline) {
  base::MutexLock l(mu_);
  if (StackGone()) {
    if (error_) return std::unexpected(Error::New(*error_));
    return std::unexpected(Error::New(write_closed_ ? "broken pipe" : "use of closed network connection"));
  }
  TcpStack::OutputBatch batch(Stack().opts_);
  // Every way out of a wait (a state change, CloseWrite, room in the
  // buffer) wakes cv_; the deadline bounds the rest.
  auto wait = [&] {
    mu_.AssertHeld();  // called from the loop below, which holds it
    batch.End();
    bool in_time = WaitChange(deadline);
    if (!StackGone()) batch.Begin();  // else the loop returns at once: the stack closed us
    return in_time;
  };
  while (!data.empty()) {
    if (error_) return std::unexpected(Error::New(*error_));
    if (write_closed_) return std::unexpected(Error::New("broken pipe"));
    if (state_ == TcpState::kSynSent || state_ == TcpState::kSynReceived) {
      if (!wait()) return std::unexpected(Error::New("i/o timeout"));
      continue;
    }
    if (state_ != TcpState::kEstablished && state_ != TcpState::kCloseWait)
      return std::unexpected(Error::New("broken pipe"));
    size_t buffered = snd_buf_.size() - snd_head_;
    if (buffered >= kBufferSize) {
      writer_waiting_ = true;
      bool in_time = wait();
      writer_waiting_ = false;
      if (!in_time) return std::unexpected(Error::New("i/o timeout"));
      continue;
    }
    size_t n = std::min(kBufferSize - buffered, data.size());
    snd_buf_.insert(snd_buf_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    data = data.subspan(n);
    Push(Stack().Now());
  }
  return {};
}

Status TcpConn::CloseWrite() {
  base::MutexLock l(mu_);
  if (write_closed_) return {};
  write_closed_ = true;
  Wake();  // a writer waiting for room now fails instead
  if (state_ == TcpState::kSynSent) {
    Fail("use of closed network connection");
    return {};
  }
  fin_queued_ = true;
  if (!StackGone()) Push(Stack().Now());
  return {};
}

Status TcpConn::Close() {
  {
    base::MutexLock l(mu_);
    read_closed_ = true;
    bool unread = rcv_buf_.size() > rcv_head_ || ooo_bytes_ > 0;
    if (unread && state_ != TcpState::kClosed && state_ != TcpState::kTimeWait) {
      SendRst(snd_nxt_);
      Fail("use of closed network connection");
      return {};
    }
  }
  return CloseWrite();
}

void TcpConn::Abort() {
  base::MutexLock l(mu_);
  AbortLocked();
}

void TcpConn::AbortLocked() {
  if (state_ == TcpState::kClosed) return;
  if (state_ != TcpState::kSynSent && state_ != TcpState::kTimeWait) SendRst(snd_nxt_);
  read_closed_ = write_closed_ = true;
  Fail("use of closed network connection");
}

TcpState TcpConn::State() {
  base::MutexLock l(mu_);
  return state_;
}

bool TcpConn::WaitFinished(TimePoint deadline) {
  base::MutexLock l(mu_);
  while (state_ != TcpState::kClosed) {
    if (Stack().Now() >= deadline) return false;
    cv_.WaitUntil(mu_, deadline);
  }
  return true;
}

TcpConnStats TcpConn::Stats() {
  base::MutexLock l(mu_);
  TcpConnStats s = stats_;
  s.send_buffered = snd_buf_.size() - snd_head_;
  s.peer_window = snd_wnd_;
  return s;
}

bool TcpConn::WaitFinAcked(Duration limit) {
  base::MutexLock l(mu_);
  auto waiting = [this]() REQUIRES(mu_) { return state_ == TcpState::kLastAck || state_ == TcpState::kClosing; };
  if (!waiting() || StackGone()) return !waiting();
  const TimePoint deadline = Stack().Now() + limit;
  while (waiting() && !StackGone()) {
    if (!WaitChange(deadline)) return false;
  }
  return !waiting();
}

void TcpConn::OnStateChange(std::function<void()> fn) {
  base::MutexLock l(mu_);
  watchers_.push_back(std::move(fn));
}

}  // namespace kivo::nettrell
