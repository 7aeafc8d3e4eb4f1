// One WireGuard peer: its handshake (with the cookie it may have been
// given for mac2), its keypairs (current, previous and the
// responder's unconfirmed next), the packets waiting for a session, and the
// protocol's timers (rekey after time and messages, key expiry, handshake
// retransmission, passive keepalive, persistent keepalive).
//
// A Peer does no I/O itself: it hands finished datagrams to the `Transmit`
// function its device gives it, and reads time only from the `now` its
// caller passes, so tests drive its timers with a fake clock.
//
// Thread-safety: none of its own; the owning device calls it under the
// device lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/runtime/clock.h"
#include "nettrell/wg_cookie.h"
#include "nettrell/wg_noise.h"
#include "nettrell/wg_replay.h"

namespace kivo::nettrell::wg {

using runtime::Duration;
using runtime::TimePoint;
using namespace std::chrono_literals;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr size_t kMaxStagedPackets = 1024;

struct Keypair {
  SessionKeys keys;
  TimePoint created;
  uint64_t send_counter = 0;
  ReplayWindow replay;
  ~Keypair() { Wipe(&keys, sizeof keys); }
};

// Local indices, unique within a device.
class IndexTable {
 public:
  virtual ~IndexTable() = default;
  virtual uint32_t Allocate(class Peer* p) = 0;
  virtual void Free(uint32_t index) = 0;
};

class Peer {
 public:
  using Transmit = std::function<void(std::span<const uint8_t> datagram)>;
  // Offers a place for a transport datagram of `size` bytes whose sealing
  // the caller takes over (with this key and counter, later and outside the
  // caller's locks). Returns where the header and the padded plain text go,
  // or nullptr: then the peer seals at once and calls Transmit.
  using Defer = std::function<uint8_t*(size_t size, const Bytes32& key, uint64_t counter)>;

  Peer(const LocalStatic& local, PeerStatic st, IndexTable& indices, Transmit transmit, Defer defer = nullptr);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const PeerStatic& Static() const { return st_; }
  void SetPersistentKeepalive(Duration d) { persistent_keepalive_ = d; }

  // Encrypts and transmits one IP packet, or keeps it until a session
  // exists (starting a handshake). False when it had to be dropped.
  bool Send(std::span<const uint8_t> packet, TimePoint now);
  // An empty packet on the current session, if there is a usable one.
  void SendKeepalive(TimePoint now);

  // A verified initiation from this peer; answers it unless its timestamp
  // is not newer than the last one accepted (a replay).
  bool OnInitiation(ConsumedInitiation& ci, TimePoint now);
  // A response addressed to our pending handshake. True when it completed.
  bool OnResponse(std::span<const uint8_t> msg, TimePoint now);
  // A cookie reply addressed to one of our indices; true when it answers
  // our last handshake message. The handshake is retried on its timer.
  bool OnCookieReply(std::span<const uint8_t> msg, TimePoint now);
  // A transport message for one of our keypairs' index, opened in place. On
  // success `plain` is the padded IP packet inside `msg` (empty for a
  // keepalive). The three steps below in one call.
  bool OnTransport(uint32_t receiver, uint64_t counter, std::span<uint8_t> msg, TimePoint now,
                   std::span<uint8_t>& plain);

  // The same in steps, so that a caller can open the message outside the
  // lock it holds for the peer: ReceiveKey copies the key of the keypair
  // with this local index (false when there is none or it expired);
  // OpenInPlace opens the message with it; OnOpened then takes the counter
  // through the replay window and moves the session on, provided the
  // keypair with that index still has that key (it may have been replaced
  // meanwhile). The caller wipes its copy of the key.
  bool ReceiveKey(uint32_t receiver, TimePoint now, Bytes32& key) const;
  static bool OpenInPlace(std::span<uint8_t> msg, const Bytes32& key, uint64_t counter, std::span<uint8_t>& plain);
  bool OnOpened(uint32_t receiver, uint64_t counter, const Bytes32& key, bool keepalive, TimePoint now);

  // Runs due timers.
  void Tick(TimePoint now);
  // When Tick next has something to do (a handshake to retry or give up,
  // a keepalive owed, a silent peer to handshake with again, keys to drop);
  // none while nothing is pending. A time at or before `now` is due now.
  std::optional<TimePoint> NextTimer(TimePoint now) const;
  // Whether the peer owns this local index (a keypair or its pending handshake).
  bool OwnsIndex(uint32_t index) const;
  bool HasSession() const { return current_ != nullptr; }
  std::optional<TimePoint> LastSent() const { return last_sent_; }
  std::optional<TimePoint> LastReceived() const { return last_received_; }

 private:
  void StartHandshake(TimePoint now, bool retry);
  bool SendWith(Keypair& kp, std::span<const uint8_t> packet, TimePoint now);
  void FlushStaged(TimePoint now);
  void InstallKeypair(const SessionKeys& keys, TimePoint now);
  void DropKeypair(std::unique_ptr<Keypair>& kp);
  bool Usable(const Keypair& kp, TimePoint now) const;

  const LocalStatic& local_;
  PeerStatic st_;
  CookieGenerator cookie_;
  IndexTable& indices_;
  Transmit transmit_;
  Defer defer_;
  Duration persistent_keepalive_{0};

  HandshakeState hs_;
  Tai64n last_initiation_ts_{};
  std::optional<TimePoint> last_initiation_sent_;
  std::optional<TimePoint> handshake_attempts_since_;  // first attempt of the current try
  std::optional<TimePoint> last_handshake_done_;
  std::optional<TimePoint> last_sent_, last_received_, last_data_received_, first_unanswered_send_;
  bool rekey_requested_on_receive_ = false;
  bool owe_keepalive_ = false;  // data arrived and nothing went back since
  std::unique_ptr<Keypair> current_, previous_, next_;
  std::deque<std::vector<uint8_t>> staged_;
  std::vector<uint8_t> buf_;
};

}  // namespace kivo::nettrell::wg
