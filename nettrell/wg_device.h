// A WireGuard device in user space: one UDP socket, our static key, a set of
// peers with their allowed IPs (cryptokey routing), one thread that
// receives and opens datagrams and runs the peers' timers, and one that
// delivers the opened packets (so that opening the next burst overlaps the
// stack's work on the last one).
//
// Outgoing IPv6 packets (Send) go to the peer whose allowed IPs hold the
// destination, or are kept until the handshake completes. Every datagram
// leaves through a queue served by the device's sending thread, in the
// order it was made; transport datagrams are sealed there, in place, so the
// cipher runs outside the callers' locks and beside their work.
// Incoming transport messages are decrypted (outside the device lock),
// checked against the replay window and the sending peer's allowed IPs (a
// peer may only speak for its own addresses), and handed to `receive`, in
// the order they arrived, on the delivery thread. A peer's
// endpoint follows the source of its last authenticated message (roaming).
//
// Under a flood of handshake messages (more than `handshake_load_limit`
// with a valid mac1 in a second) the device demands cookies: a handshake
// message without a valid mac2 for its source address is answered with a
// cookie reply and not processed (wg_cookie.h). Our peers take cookie
// replies to their own handshake messages and send mac2 with the cookie.
//
// On the system clock the receiving thread sleeps in its socket until a
// datagram comes or the earliest peer timer falls due (never while no timer
// is pending), running the timers at most every 100 ms; a call that arms an
// earlier timer from another thread wakes it. On any other clock (a test's,
// moved by hand) it looks at the timers every 100 ms of real time.
//
// The device owns its socket and threads; destroying it stops them (the
// `receive` function is not called after the destructor returns), once
// what is queued has been sent.
// Thread-safety: every method may be called from any thread; `receive`
// and `end_of_burst` run on the delivery thread without the device lock
// held, so they may call Send.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "nettrell/addr.h"
#include "nettrell/keys.h"
#include "nettrell/wg_peer.h"

namespace kivo::nettrell::wg {

struct DeviceOptions {
  NodePrivate private_key;
  // Numeric address to bind ("::" takes IPv4 and IPv6), and the port (0: any).
  std::string listen_address = "::";
  uint16_t listen_port = 0;
  runtime::Clock* clock = nullptr;  // nullptr: the system clock
  // Decrypted IP packets, on the delivery thread.
  std::function<void(std::span<const uint8_t> packet)> receive;
  // After each burst of received datagrams, on the delivery thread.
  std::function<void()> end_of_burst;
  // Handshake messages (with a valid mac1) per second above which the
  // device is under load and demands cookies; 0: always (for tests). Each
  // costs the receiving thread two to four X25519 operations (about 40 us
  // each on a current core), which transport data waits behind. Our own
  // peers handshake about every two minutes each, retrying every five
  // seconds, so even a device with a hundred peers all retrying at once
  // stays well below 64 a second, while a flood is held to some 10 ms of
  // DH work a second (the cookie replies it gets instead cost a MAC and a
  // seal each).
  uint32_t handshake_load_limit = 64;
  // Datagrams that are no WireGuard message (the overlay's own meows), on
  // the receiving thread without the device lock held: keep the work per
  // datagram small and bounded, it holds up the tunnel's traffic.
  std::function<void(std::span<const uint8_t> datagram, const sockaddr_in6& from)> other;
  // Datagrams to a relay address (IsRelayAddress) leave through this
  // instead of the socket, on the sending thread: a run of datagrams of
  // `segment` bytes each (the last may be shorter), so the relay
  // connection can write them together. Absent: they are dropped.
  std::function<void(std::span<const uint8_t> run, size_t segment, const sockaddr_in6& to)> relay_send;
  // For tests: UDP datagrams to or from an address for which this answers
  // true are dropped, as by a firewall (relay addresses are not asked).
  std::function<bool(const sockaddr_in6& addr)> drop_for_tests;
  // For tests: only datagrams arriving from such an address are dropped,
  // as on a path that is broken in one direction.
  std::function<bool(const sockaddr_in6& addr)> drop_inbound_for_tests;
  // A peer's endpoint moved between a direct address and the relay (by
  // roaming or SetEndpoint), on the thread that moved it, without the
  // device lock held: what was lost on the old path need not wait out the
  // timers it backed off to.
  std::function<void(const NodePublic& peer)> path_changed;
};

// Relay addresses stand for "through the relay, to one node key" wherever
// the device keeps an endpoint: addresses of 100::/64, the discard-only
// prefix (RFC 6666) that no real path uses. Who owns the relay maps each
// slot to a node key (RelayRoutes).
bool IsRelayAddress(const sockaddr_in6& a);
sockaddr_in6 RelayAddress(uint32_t slot);
uint32_t RelaySlot(const sockaddr_in6& a);

struct PeerConfig {
  NodePublic public_key;
  nettrell::PresharedKey preshared_key;
  // "host:port" or "[v6]:port", numeric; empty: learnt from the peer.
  std::string endpoint;
  std::vector<Prefix6> allowed_ips;
  Duration persistent_keepalive{0};
};

// What the device knows of one peer's traffic.
struct PeerActivity {
  bool has_session = false;
  std::optional<TimePoint> last_sent, last_received;
  std::string endpoint;  // "ip:port" / "[v6]:port"; empty when none
  // The last authenticated transport message that came over UDP rather
  // than through the relay: proof that the direct path carries traffic.
  std::optional<TimePoint> last_direct_received;
};

struct DeviceStats {
  uint64_t rx_datagrams = 0, tx_datagrams = 0, rx_dropped = 0, handshakes = 0;
  // Datagrams the kernel dropped because our socket's buffer was full.
  uint64_t rx_socket_overflows = 0;
  // Handshake messages answered with a cookie reply instead of processed.
  uint64_t cookie_replies = 0;
};

// A run of datagrams to send together: equal sizes (the last may be
// shorter), one destination; transport datagrams in it are sealed by the
// sending thread, in place, just before the run goes out.
struct TxRun {
  std::vector<uint8_t> data;
  size_t segment = 0;  // size of every datagram but possibly the last
  size_t count = 0;
  sockaddr_in6 to{};
  struct Seal {
    size_t offset = 0, size = 0;
    Bytes32 key;  // wiped once sealed
    uint64_t counter = 0;
  };
  std::vector<Seal> seals;
};

class Device final : public IndexTable {
 public:
  static Result<std::unique_ptr<Device>> Open(DeviceOptions opts);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  uint16_t Port() const { return port_; }
  // Stops the receiving and delivery threads: `receive` is not called once
  // this returns. Send still works (the sending thread runs until the
  // destructor). The destructor does this too.
  void Stop();
  NodePublic PublicKey() const;

  // Adds or replaces a peer. Errors: a bad endpoint, our own key, a key
  // that gives a low-order shared secret.
  Status AddPeer(const PeerConfig& cfg);
  // Forgets a peer and its sessions; false when there was none.
  bool RemovePeer(const NodePublic& key);
  std::optional<PeerActivity> Activity(const NodePublic& key);
  // Moves a peer's traffic to `endpoint` (a relay address too), keeping its
  // sessions; false when there is no such peer. Set to a direct endpoint,
  // the peer's traffic through the relay no longer moves it back onto the
  // relay (other direct endpoints still do), until the next SetEndpoint.
  bool SetEndpoint(const NodePublic& key, const sockaddr_in6& endpoint);
  // A datagram that arrived through the relay from the node that `from`
  // (a relay address) stands for: handled by the receiving thread as if
  // the socket had received it. At most kMaxInjected datagrams and
  // kMaxInjectedBytes wait; more are dropped. A relay delivers whole TCP
  // reads at once, so the queue holds several of its bursts (as a socket's
  // receive buffer would): a smaller one dropped datagrams of one stream
  // in every burst, and its TCP then backed off and timed out.
  static constexpr size_t kMaxInjected = 8192;
  static constexpr size_t kMaxInjectedBytes = 8 << 20;
  void InjectDatagram(std::span<const uint8_t> datagram, const sockaddr_in6& from);
  // Sends one datagram that is no WireGuard message from our socket.
  void SendRaw(std::span<const uint8_t> datagram, const sockaddr_in6& to) { SendNow(datagram, to); }
  // Sends one IPv6 packet. Error when no peer takes its destination.
  Status Send(std::span<const uint8_t> packet);
  // Between BeginBatch and EndBatch, datagrams this thread sends through
  // this device are gathered and handed to the sending thread together,
  // which gives them to the kernel together (UDP segmentation offload
  // where the kernel has it). Nests; EndBatch of the
  // outermost level sends what is gathered. Call both without the device
  // lock; a caller about to block must end its batch first.
  void BeginBatch();
  void EndBatch();
  // Runs due peer timers now (the device thread also does, when one falls due).
  void Tick();
  // The earliest time a peer's timer falls due; none while none is pending.
  std::optional<TimePoint> NextTimer();
  // For tests: the receiving thread sleeps with no timer pending (on the
  // system clock, until a datagram comes or a call arms a timer).
  bool TimersAsleep();
  bool HasSession(const NodePublic& peer);
  DeviceStats Stats();

  // What the receiving thread does with one datagram from `from`.
  // Transport messages are opened in place in the receive buffer; the IP
  // packets to hand to `receive` are added to `deliver`. Public for the
  // fuzz target, which calls it after Stop, in the receiving thread's place.
  void HandleDatagram(std::span<uint8_t> msg, const sockaddr_in6& from, std::vector<std::span<const uint8_t>>& deliver);

 private:
  struct PeerEntry {
    std::unique_ptr<Peer> peer;
    std::vector<Prefix6> allowed;
    sockaddr_in6 endpoint{};
    bool has_endpoint = false;
    bool keep_direct = false;  // see SetEndpoint
    std::optional<TimePoint> direct_received;
    NodePublic key;
  };

  explicit Device(DeviceOptions opts);
  uint32_t Allocate(Peer* p) override REQUIRES(mu_);
  void Free(uint32_t index) override REQUIRES(mu_);
  // Received datagrams and the packets opened from them, in place.
  struct RxSet {
    // Left uninitialised: the kernel writes each page before it is read,
    // so an idle device keeps the pages it never received into out of its
    // resident memory (4 MiB of them per device).
    std::unique_ptr<uint8_t[]> bufs;
    std::vector<std::span<const uint8_t>> packets;
  };
  void Run();
  // The delivery thread: `receive` for each packet of a handed-over set,
  // then `end_of_burst`.
  void Deliver();
  // Gives `set` to the delivery thread once it is done with the previous
  // one; false, without handing over, when the device is stopping.
  bool HandOver(RxSet& set);
  // Checks mac1 of a handshake message and, under load, mac2; answers a
  // message with a valid mac1 but no valid mac2 with a cookie reply. True
  // when the message may be processed.
  bool AdmitHandshake(std::span<const uint8_t> msg, const sockaddr_in6& from);
  PeerEntry* EntryForIndex(uint32_t index) REQUIRES(mu_);
  // Authenticated traffic from `from`: the peer's endpoint follows it.
  // True when that moved it between a direct address and the relay.
  bool Roam(PeerEntry& e, const sockaddr_in6& from) REQUIRES(mu_);
  void TransmitTo(PeerEntry& e, std::span<const uint8_t> datagram) REQUIRES(mu_);
  // A place for a datagram in this thread's open batch, or nullptr.
  uint8_t* Reserve(PeerEntry& e, size_t size) REQUIRES(mu_);
  // Reserve for a transport datagram sealed when the batch is sent.
  uint8_t* DeferSeal(PeerEntry& e, size_t size, const Bytes32& key, uint64_t counter) REQUIRES(mu_);
  void SendNow(std::span<const uint8_t> datagram, const sockaddr_in6& to);
  // Hands this thread's batch to the sending thread.
  void FlushBatch();
  // Queues a run for the sending thread (waits while the queue is full).
  void Enqueue(TxRun&& r);
  // The sending thread: seals each queued run in place and sends it.
  void RunSender();
  void SendRun(TxRun& r);
  // Hands injected datagrams to HandleDatagram in `set`; false when stopping.
  bool RunInjected(RxSet* sets, int& cur);
  std::optional<TimePoint> NextTimerLocked(TimePoint now) REQUIRES(mu_);
  // After a call from another thread that may have armed a timer of `p`:
  // wakes the receiving thread when it sleeps past that timer.
  void NoteTimers(const Peer& p) REQUIRES(mu_);
  // The receiving thread's wait in poll: runs the timers that are due (at
  // most every 100 ms) and answers how long to sleep (-1: until woken).
  int TimersThenTimeout(TimePoint& last_tick);
  std::atomic<bool> gso_{true};
  std::atomic<uint64_t> overflows_{0};

  DeviceOptions opts_;
  runtime::Clock& clock_;
  LocalStatic local_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Runs waiting for the sending thread, in the order they were made.
  static constexpr size_t kMaxQueuedRuns = 64;
  base::Mutex txq_mu_;  // may be taken with mu_ held, never the other way
  base::CondVar txq_cv_;
  std::deque<TxRun> txq_ GUARDED_BY(txq_mu_);
  std::vector<std::vector<uint8_t>> spare_ GUARDED_BY(txq_mu_);  // sent runs' buffers
  bool tx_stop_ GUARDED_BY(txq_mu_) = false;
  bool sending_ GUARDED_BY(txq_mu_) = false;  // the sending thread has a run out of the queue
  std::thread sender_;
  base::Mutex rx_mu_;  // never held with mu_
  base::CondVar rx_cv_;
  RxSet rx_sets_[2];  // filled by the receiving thread, read by the delivery thread (see HandOver)
  RxSet* rx_full_ GUARDED_BY(rx_mu_) = nullptr;  // being delivered
  bool rx_stop_ GUARDED_BY(rx_mu_) = false;
  std::thread delivery_;

  base::Mutex inj_mu_;  // never held with another of the device's mutexes
  std::deque<std::pair<std::vector<uint8_t>, sockaddr_in6>> injected_ GUARDED_BY(inj_mu_);
  size_t injected_bytes_ GUARDED_BY(inj_mu_) = 0;

  base::Mutex mu_;
  std::map<Key32, std::unique_ptr<PeerEntry>> peers_ GUARDED_BY(mu_);
  std::map<uint32_t, Peer*> indices_ GUARDED_BY(mu_);
  std::map<const Peer*, PeerEntry*> entry_of_ GUARDED_BY(mu_);
  DeviceStats stats_ GUARDED_BY(mu_);
  CookieChecker cookies_ GUARDED_BY(mu_);
  HandshakeLoad load_ GUARDED_BY(mu_);
  // Whether the clock is the system's: then the receiving thread sleeps
  // until timers_due_ (none: until a datagram or a wake-up).
  const bool real_time_;
  // The thread looks at every peer before it first sleeps.
  std::optional<TimePoint> timers_due_ GUARDED_BY(mu_) = TimePoint::min();
};

// Parses "host:port" / "[v6]:port" (numeric) into an IPv6 socket address;
// IPv4 becomes an IPv4-mapped address.
Result<sockaddr_in6> ParseEndpoint(std::string_view text);
// The text form ParseEndpoint reads; an IPv4-mapped address as IPv4.
std::string EndpointString(const sockaddr_in6& a);

}  // namespace kivo::nettrell::wg
