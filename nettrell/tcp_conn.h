// One TCP connection of the tunnel's TCP: the state machine (the RFC 793
// states), the send and receive buffers, cumulative ACKs with window
// scaling, Reno congestion control with fast retransmit and recovery, and
// the retransmission timer of RFC 6298 (Karn's rule; the lower bound is
// 200 ms, as Linux uses, rather than 1 s, since the tunnel runs over
// links where a second would dominate every loss).
//
// A TcpConn is shared by its stack and its user (shared_ptr). All its state
// is guarded by the stack's mutex; the stack feeds it segments and timer
// ticks, and the user's Read/Write/Close block on it.
//
// A connection may outlive its stack (its node closed while the user still
// holds it, or is blocked in it): the stack resets every connection it has
// when it is destroyed, which wakes blocked calls with "use of closed
// network connection", and from then on every call fails or answers from
// the connection's final state; none touches the stack again.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "nettrell/tcp_packet.h"

namespace kivo::nettrell {

struct TcpConnStats {
  uint64_t segments_sent = 0, segments_received = 0;
  uint64_t fast_retransmits = 0, timeouts = 0;
  // Now: bytes in the send buffer (unacknowledged or unsent), and the
  // window the peer last offered.
  uint64_t send_buffered = 0, peer_window = 0;
};

enum class TcpState {
  kClosed,
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
};
// "CLOSED", "SYN-SENT", ... "TIME-WAIT".
const char* TcpStateName(TcpState s);

struct TcpEndpoint {
  Ip6 addr{};
  uint16_t port = 0;
  bool operator<(const TcpEndpoint& o) const { return addr != o.addr ? addr < o.addr : port < o.port; }
  bool operator==(const TcpEndpoint& o) const = default;
  std::string String() const;  // "[addr]:port"
};

class TcpStack;

// What a stack shares with its connections and listeners, kept alive by
// all of them: the one mutex, and the stack itself while it exists.
struct TcpStackLink {
  base::Mutex mu;
  // Guarded by mu; nullptr once the stack is destroyed.
  TcpStack* stack = nullptr;
};

class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  // Receive buffer and send buffer sizes.
  static constexpr size_t kBufferSize = 4 << 20;

  TcpConn(std::shared_ptr<TcpStackLink> link, TcpEndpoint local, TcpEndpoint remote, uint16_t mss);
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  const TcpEndpoint& Local() const { return local_; }
  const TcpEndpoint& Remote() const { return remote_; }

  // Up to buf.size() bytes; 0 at the end of the stream. Errors: the
  // connection was reset ("connection reset by peer"), timed out, or
  // closed locally; the deadline passed ("i/o timeout").
  Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint> deadline = std::nullopt);
  // Queues all of data, waiting for room in the send buffer. Errors as
  // Read: reset, timed out (the peer stopped answering, also while its
  // window is shut), closed locally (Abort from any thread), the deadline
  // passed ("i/o timeout"); and "broken pipe" once CloseWrite/Close was
  // called, also by another thread while this one waits. After an error a
  // prefix of data may have been queued (and still goes out unless the
  // connection died): the stream is then only fit to be closed.
  Status Write(std::span<const uint8_t> data, std::optional<runtime::TimePoint> deadline = std::nullopt);
  // Sends FIN once the queued data went out; reading goes on.
  Status CloseWrite();
  // CloseWrite, and no more reading (unread data makes it a reset, as RFC 1122 asks).
  Status Close();
  // Resets the connection at once.
  void Abort();

  TcpState State();
  // Waits until the connection has fully finished (CLOSED), or the deadline.
  bool WaitFinished(runtime::TimePoint deadline);
  // Waits while the connection is in LAST-ACK or CLOSING (its FIN not yet
  // acknowledged after the peer's), for at most `limit` on the stack's
  // clock; false when it was still there at the end.
  bool WaitFinAcked(runtime::Duration limit);
  TcpConnStats Stats();
  // Signalled whenever the state changes (for hang-up waits).
  void OnStateChange(std::function<void()> fn);

 private:
  friend class TcpStack;

  // Called by the stack, under its mutex.
  void StartConnect(runtime::TimePoint now) REQUIRES(mu_);
  void StartAccept(const TcpSegment& syn, runtime::TimePoint now) REQUIRES(mu_);
  void Input(const TcpSegment& seg, runtime::TimePoint now) REQUIRES(mu_);
  void OnTimer(runtime::TimePoint now) REQUIRES(mu_);
  // When OnTimer next has something to do (a retransmission, the end of
  // TIME-WAIT, an owed ACK, the sweep of a closed connection); none while
  // the connection only waits for its peer or its user.
  std::optional<runtime::TimePoint> NextTimer(runtime::TimePoint now) const REQUIRES(mu_);
  // The path to the peer moved: data waiting for a backed-off
  // retransmission goes again on the next tick.
  void OnPathChange(runtime::TimePoint now) REQUIRES(mu_);
  bool Finished() const REQUIRES(mu_) { return state_ == TcpState::kClosed; }
  // Sends the ACK that is owed, if any.
  void FlushAck() REQUIRES(mu_) {
    if (unacked_segments_ > 0 && state_ != TcpState::kClosed) SendAck();
  }

  void SetState(TcpState s) REQUIRES(mu_);
  void SendSegment(uint8_t flags, uint32_t seq, std::span<const uint8_t> payload, bool syn_options) REQUIRES(mu_);
  void SendAck() REQUIRES(mu_);
  void SendRst(uint32_t seq) REQUIRES(mu_);
  // Sends what the windows allow.
  void Push(runtime::TimePoint now) REQUIRES(mu_);
  void Retransmit(runtime::TimePoint now) REQUIRES(mu_);
  void ProcessAck(const TcpSegment& seg, runtime::TimePoint now) REQUIRES(mu_);
  void ProcessData(const TcpSegment& seg, runtime::TimePoint now) REQUIRES(mu_);
  void Fail(std::string why) REQUIRES(mu_);
  void EnterTimeWait(runtime::TimePoint now) REQUIRES(mu_);
  uint16_t AdvertisedWindow() const REQUIRES(mu_);
  size_t Unsent() const REQUIRES(mu_);
  void ArmRto(runtime::TimePoint now) REQUIRES(mu_);
  // Tells the stack's timer thread that something falls due at `at`.
  void TimerArmed(runtime::TimePoint at) REQUIRES(mu_);
  void Wake() REQUIRES(mu_);
  // Waits for a wake-up; false (without waiting) once the deadline, read on
  // the stack's clock, has passed. Only while the stack exists.
  bool WaitChange(std::optional<runtime::TimePoint> deadline) REQUIRES(mu_);
  // The stack. Every connection that is not CLOSED has one: the stack's
  // destructor closes them all before it goes.
  TcpStack& Stack() const REQUIRES(mu_) { return *link_->stack; }
  bool StackGone() const REQUIRES(mu_) { return link_->stack == nullptr; }
  // Resets the connection (Abort with the mutex held).
  void AbortLocked() REQUIRES(mu_);

  const std::shared_ptr<TcpStackLink> link_;
  base::Mutex& mu_;
  base::CondVar cv_;
  const TcpEndpoint local_, remote_;

  TcpState state_ GUARDED_BY(mu_) = TcpState::kClosed;
  std::optional<std::string> error_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> watchers_ GUARDED_BY(mu_);

  // Send side: snd_buf_ holds the bytes from snd_una_ onwards (unacked, then unsent).
  uint32_t iss_ GUARDED_BY(mu_) = 0;
  uint32_t snd_una_ GUARDED_BY(mu_) = 0, snd_nxt_ GUARDED_BY(mu_) = 0;
  uint32_t snd_max_ GUARDED_BY(mu_) = 0;  // highest sequence sent
  uint64_t snd_wnd_ GUARDED_BY(mu_) = 0;
  uint8_t snd_wscale_ GUARDED_BY(mu_) = 0;
  uint8_t rcv_wscale_ GUARDED_BY(mu_) = 0;
  uint16_t mss_ GUARDED_BY(mu_);          // what we send per segment
  const uint16_t our_mss_;
  std::vector<uint8_t> snd_buf_ GUARDED_BY(mu_);
  size_t snd_head_ GUARDED_BY(mu_) = 0;  // snd_buf_[snd_head_] is at snd_una_
  bool fin_queued_ GUARDED_BY(mu_) = false;
  bool fin_sent_ GUARDED_BY(mu_) = false;
  uint32_t fin_seq_ GUARDED_BY(mu_) = 0;
  bool write_closed_ GUARDED_BY(mu_) = false;

  // Congestion control and retransmission.
  uint64_t cwnd_ GUARDED_BY(mu_) = 0, ssthresh_ GUARDED_BY(mu_) = ~uint64_t{0} >> 2;
  int dupacks_ GUARDED_BY(mu_) = 0;
  std::optional<uint32_t> recover_ GUARDED_BY(mu_);  // in fast recovery until this is acked
  runtime::Duration srtt_ GUARDED_BY(mu_){0}, rttvar_ GUARDED_BY(mu_){0};
  runtime::Duration rto_ GUARDED_BY(mu_){std::chrono::seconds(1)};
  runtime::Duration base_rto_ GUARDED_BY(mu_){std::chrono::seconds(1)};  // rto_ without backoff
  bool have_rtt_ GUARDED_BY(mu_) = false;
  std::optional<std::pair<uint32_t, runtime::TimePoint>> rtt_probe_ GUARDED_BY(mu_);
  std::optional<runtime::TimePoint> rto_deadline_ GUARDED_BY(mu_);
  int backoffs_ GUARDED_BY(mu_) = 0;
  int probes_out_ GUARDED_BY(mu_) = 0;  // zero-window probes since the peer last answered
  std::optional<runtime::TimePoint> time_wait_until_ GUARDED_BY(mu_);

  // Receive side.
  uint32_t irs_ GUARDED_BY(mu_) = 0, rcv_nxt_ GUARDED_BY(mu_) = 0;
  std::vector<uint8_t> rcv_buf_ GUARDED_BY(mu_);
  size_t rcv_head_ GUARDED_BY(mu_) = 0;
  uint64_t rcv_off_ GUARDED_BY(mu_) = 0;  // stream offset of rcv_nxt_
  std::map<uint64_t, std::vector<uint8_t>> ooo_ GUARDED_BY(mu_);  // out-of-order data by stream offset
  size_t ooo_bytes_ GUARDED_BY(mu_) = 0;
  std::optional<uint64_t> ooo_fin_ GUARDED_BY(mu_);  // stream offset of an early FIN
  bool fin_received_ GUARDED_BY(mu_) = false;
  bool read_closed_ GUARDED_BY(mu_) = false;
  int unacked_segments_ GUARDED_BY(mu_) = 0;
  uint32_t last_adv_right_ GUARDED_BY(mu_) = 0;  // rcv_nxt + window last advertised
  TcpConnStats stats_ GUARDED_BY(mu_);
  bool writer_waiting_ GUARDED_BY(mu_) = false;
  bool wake_after_burst_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::nettrell
