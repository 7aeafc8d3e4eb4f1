// The tunnel's TCP/IP stack: TCP over IPv6 for one overlay node, fed with
// the packets its WireGuard device decrypted and sending through it.
//
// Why our own TCP rather than Debian's lwIP (liblwip-dev): lwIP keeps its
// protocol state in process-wide globals (netif_list, tcp_active_pcbs, one
// tcpip thread, compile-time options fixed by the Debian build: 64 KiB send
// buffer and window), so several overlay nodes in one process (a device's
// server next to temporary transfer servers and clients, all in the same
// fd7a:115c:a1e0::/48 range) would share one routing table and one set of
// listening ports, and a SYN for one node could be taken by another. The
// node layer also needs per-endpoint states and hang-up waits for draining.
// A small TCP that lives inside its node avoids all of that; it speaks
// plain RFC 793/5681/6298/7323 TCP (MSS and window scale options; no SACK,
// no timestamps), so a kernel TCP on the other side of a standard WireGuard
// interoperates with it.
//
// The stack owns its connections' shared state and a timer thread
// (retransmission, delayed ACKs, TIME-WAIT). On the system clock the thread
// sleeps until the earliest deadline of its connections, and not at all
// while none has one (an idle tunnel costs no wake-ups), running at most
// every 10 ms; on any other clock (a test's, moved by hand) it looks every
// 10 ms of real time, since it cannot know when that clock moves. `output` is called with
// the stack's mutex held and must not call back into the stack. Every batch
// of output is also ended with the mutex held, so packets leave in the
// order the stack made them: a segment sent by the writer's thread never
// overtakes an earlier one still gathered by the receiving thread (the
// receiver would take the gap for a loss and the sender halve its window).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "nettrell/tcp_conn.h"
#include "nettrell/tcp_packet.h"

namespace kivo::nettrell {

struct TcpStackOptions {
  Ip6 address{};
  uint16_t mtu = 1420;  // the tunnel's MTU, as WireGuard's default
  runtime::Clock* clock = nullptr;  // nullptr: the system clock
  std::function<void(std::span<const uint8_t> packet)> output;
  // Optional: bracket a run of output calls from one thread so that the
  // sender can hand them over together; the stack ends the run before it
  // blocks or lets go of its mutex.
  std::function<void()> begin_batch, end_batch;
  runtime::Duration time_wait = std::chrono::seconds(60);
  // Input comes from a layer that has authenticated every packet (the
  // tunnel's AEAD tag covers it), so the TCP checksum is not checked again,
  // as kernel WireGuard marks what it decrypts as needing no checksum check.
  // Output is always checksummed: the far side may be a kernel that checks.
  bool input_authenticated = false;
};

class TcpListener {
 public:
  // The next established connection. Errors: the listener closed
  // ("use of closed network connection"), the deadline passed ("i/o timeout").
  Result<std::shared_ptr<TcpConn>> Accept(std::optional<runtime::TimePoint> deadline = std::nullopt);
  uint16_t Port() const { return port_; }
  // Stops accepting; connections not yet accepted are reset.
  void Close();

 private:
  friend class TcpStack;
  static constexpr size_t kBacklog = 128;
  TcpListener(std::shared_ptr<TcpStackLink> link, uint16_t port) : link_(std::move(link)), port_(port) {}
  // The stack is used only while the listener is open: the stack's
  // destructor closes its listeners first.
  const std::shared_ptr<TcpStackLink> link_;
  const uint16_t port_;
  base::CondVar cv_;
  std::deque<std::shared_ptr<TcpConn>> ready_;  // guarded by the stack's mutex
  bool closed_ = false;                          // guarded by the stack's mutex
};

class TcpStack {
 public:
  explicit TcpStack(TcpStackOptions opts);
  // Resets every connection (blocked calls return "use of closed network
  // connection"), closes every listener and stops the timer thread.
  // Connections and listeners the user still holds stay valid objects
  // whose calls fail from then on.
  ~TcpStack();
  TcpStack(const TcpStack&) = delete;
  TcpStack& operator=(const TcpStack&) = delete;

  const Ip6& Address() const { return opts_.address; }
  // One IPv6 packet from the tunnel. Anything that is not TCP for our
  // address (or, while a forward listener is open, for any address) is
  // dropped; a segment for no connection is answered with a reset.
  // Readers learn of new data at the next EndOfBurst: call it after each
  // burst of Input.
  void Input(std::span<const uint8_t> packet);
  // Called after a burst of Input: sends the ACKs that were held back so
  // that one ACK answers several segments.
  void EndOfBurst();
  // The path to the peer at `remote` moved (from a direct address onto the
  // relay or back): its connections retransmit what they backed off on now
  // instead of after their doubled timers.
  void PathChanged(const Ip6& remote);

  // Errors: "address already in use" for an open port.
  Result<std::shared_ptr<TcpListener>> Listen(uint16_t port);
  // Takes connections to every port without a listener of its own (its
  // Port() is 0; the connection's Local() names the port dialled).
  // Errors: "address already in use" while one is open.
  Result<std::shared_ptr<TcpListener>> ListenAny();
  // Takes connections to every address other than the stack's own, for
  // the owner to forward; the connection's Local() names the destination
  // dialled. While it is open the stack answers for any address.
  // Errors: "address already in use" while one is open.
  Result<std::shared_ptr<TcpListener>> ListenForward();
  // Connects; errors: refused, timed out, or the deadline passed.
  Result<std::shared_ptr<TcpConn>> Dial(const TcpEndpoint& remote,
                                        std::optional<runtime::TimePoint> deadline = std::nullopt);
  // Connects until `ctx` ends (its deadline, or its cancellation, which
  // closes the connection begun and answers with the context's error).
  Result<std::shared_ptr<TcpConn>> Dial(const TcpEndpoint& remote, const runtime::Context& ctx);
  // The connections registered now (any state but CLOSED).
  std::vector<std::shared_ptr<TcpConn>> Endpoints();
  // Runs the timers now (the timer thread does whenever one falls due).
  void Tick();
  // The earliest time a connection's timer falls due; none when no timer
  // is armed (every connection waits for its peer or its user).
  std::optional<runtime::TimePoint> NextTimer();
  // For tests: the timer thread sleeps with no deadline (on the system
  // clock, until a connection arms a timer).
  bool TimersAsleep();

 private:
  Result<std::shared_ptr<TcpConn>> dial(const TcpEndpoint& remote, std::optional<runtime::TimePoint> deadline,
                                        const runtime::Context* ctx);
  friend class TcpConn;
  friend class TcpListener;
  using Key = std::pair<TcpEndpoint, TcpEndpoint>;  // remote, local

  // A run of output handed to the sender together (begin_batch/end_batch).
  class OutputBatch {
   public:
    explicit OutputBatch(const TcpStackOptions& o) : o_(o) { Begin(); }
    ~OutputBatch() { End(); }
    void Begin() {
      if (!open_ && o_.begin_batch) o_.begin_batch();
      open_ = true;
    }
    // Once ended, the batch does not look at the options again (a writer
    // ends it before it waits, and its stack may be gone when it wakes).
    void End() {
      if (open_ && o_.end_batch) o_.end_batch();
      open_ = false;
    }

   private:
    const TcpStackOptions& o_;
    bool open_ = false;
  };

  void Output(const TcpSegment& seg) REQUIRES(mu_);
  void OnEstablished(TcpConn& c) REQUIRES(mu_);
  void SendReset(const TcpSegment& to) REQUIRES(mu_);
  void Sweep() REQUIRES(mu_);
  void TickLocked() REQUIRES(mu_);  // every connection's timers, then Sweep
  std::optional<runtime::TimePoint> NextTimerLocked(runtime::TimePoint now) REQUIRES(mu_);
  // A connection armed a timer for `at`: wakes the timer thread when it
  // sleeps past it.
  void ArmTimer(runtime::TimePoint at) REQUIRES(mu_);
  void RunTimers();
  runtime::TimePoint Now() const { return clock_.Now(); }

  TcpStackOptions opts_;
  runtime::Clock& clock_;
  const uint16_t mss_;

  // Shared with the connections and listeners, which may outlive the stack.
  const std::shared_ptr<TcpStackLink> link_;
  base::Mutex& mu_;
  std::map<Key, std::shared_ptr<TcpConn>> conns_ GUARDED_BY(mu_);
  std::map<uint16_t, std::shared_ptr<TcpListener>> listeners_ GUARDED_BY(mu_);
  std::shared_ptr<TcpListener> any_ GUARDED_BY(mu_);  // ListenAny's
  std::shared_ptr<TcpListener> forward_ GUARDED_BY(mu_);  // ListenForward's
  // Read without the mutex on the packet path: whether other destinations
  // are looked at at all.
  std::atomic<bool> forwarding_{false};
  std::map<const TcpConn*, std::weak_ptr<TcpListener>> pending_ GUARDED_BY(mu_);  // SYN-RECEIVED, by listener
  std::vector<uint8_t> out_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<TcpConn>> owe_ack_ GUARDED_BY(mu_);  // ACK or wake-up owed at burst end
  base::CondVar timer_cv_;
  // Whether the clock is the system's: then waits are real time.
  const bool real_time_;
  // When the sleeping timer thread wakes by itself; none: only when
  // signalled. It looks at every connection before it first sleeps.
  std::optional<runtime::TimePoint> timer_due_ GUARDED_BY(mu_) = runtime::TimePoint::min();
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread timer_;
};

}  // namespace kivo::nettrell
