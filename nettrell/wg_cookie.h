// WireGuard's defence against a flood of handshake messages: cookies.
//
// Anyone who knows our public key can send initiations with a valid mac1,
// and each costs us several X25519 operations. While the device is under
// load (`HandshakeLoad`), it processes a handshake message only when its
// mac2 proves that the sender can receive at its source address: mac2 =
// MAC(cookie, message up to mac2), with cookie = MAC(secret, source address
// || port) and a random secret renewed every two minutes. Any other message
// with a valid mac1 is answered with a cookie reply instead (`CookieChecker`),
// which costs one MAC and one XChaCha20-Poly1305 seal, and puts nothing in
// our state. The sender (`CookieGenerator`) takes a reply only for the last
// handshake message it sent (the reply's receiver is that message's sender
// index and it is sealed with that message's mac1 as associated data, so a
// third party cannot plant a cookie), and puts mac2 on its messages while
// the cookie is fresh. The handshake itself is not hurried: the sender's
// ordinary retry timer sends the next initiation, now with mac2.
//
// Thread-safety: values; the owner serialises calls (the device holds its
// lock for the checker and the load, the peer is used under that lock too).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "internal/runtime/clock.h"
#include "nettrell/wg_crypto.h"
#include "nettrell/wg_messages.h"

namespace kivo::nettrell::wg {

using runtime::Duration;
using runtime::TimePoint;

// The responder renews its secret this often; a cookie is taken as good by
// its holder for this long less the latency the protocol allows for (a
// cookie made just before the secret changed must not be used after it).
inline constexpr Duration kCookieSecretMaxAge = std::chrono::seconds(120);
inline constexpr Duration kCookieSecretLatency = std::chrono::seconds(5);

// The responder's side: checks mac2 and makes cookie replies.
class CookieChecker {
 public:
  // `cookie_key`: LocalStatic::cookie_key.
  explicit CookieChecker(const Bytes32& cookie_key);
  ~CookieChecker();
  CookieChecker(const CookieChecker&) = delete;
  CookieChecker& operator=(const CookieChecker&) = delete;

  // Whether mac2 of a handshake message (initiation or response) is right
  // for a sender at `source` (its address and port, as bytes) now.
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source, TimePoint now);
  // Writes into `out` the 64-byte cookie reply to a handshake message whose
  // mac1 verified.
  void CreateReply(uint8_t* out, std::span<const uint8_t> msg, std::span<const uint8_t> source, TimePoint now);

 private:
  Bytes16 CookieFor(std::span<const uint8_t> source, TimePoint now);

  Bytes32 key_;
  Bytes32 secret_{};
  std::optional<TimePoint> secret_made_;
};

// The sender's side: keeps the cookie from the last reply and writes mac2.
class CookieGenerator {
 public:
  // `cookie_key`: PeerStatic::cookie_key.
  explicit CookieGenerator(const Bytes32& cookie_key);
  ~CookieGenerator();
  CookieGenerator(const CookieGenerator&) = delete;
  CookieGenerator& operator=(const CookieGenerator&) = delete;

  // A handshake message about to be sent, its mac1 written and `sender` its
  // sender index: writes mac2 (zero without a fresh cookie) and remembers
  // the message for a reply to it.
  void AddMac2(std::span<uint8_t> msg, uint32_t sender, TimePoint now);
  // A cookie reply. True (and the cookie kept) only when it answers the
  // last message given to AddMac2 and opens; each such message takes one.
  bool ConsumeReply(std::span<const uint8_t> reply, TimePoint now);

 private:
  Bytes32 key_;
  Bytes16 cookie_{};
  std::optional<TimePoint> cookie_got_;
  Bytes16 last_mac1_{};
  std::optional<uint32_t> last_sender_;  // set while a reply to it may come
};

// Whether the device is under load: more than `per_second` handshake
// messages with a valid mac1 in the current one-second window. The state
// then holds for one more second after the last window that went over, so
// that a flood that pauses for a moment does not get a window of cheap
// handshakes. `per_second` 0: always under load (for tests).
class HandshakeLoad {
 public:
  explicit HandshakeLoad(uint32_t per_second) : limit_(per_second) {}
  // Counts one message arriving at `now`; true when under load.
  bool Count(TimePoint now);

 private:
  uint32_t limit_;
  std::optional<TimePoint> window_start_;
  uint32_t in_window_ = 0;
  std::optional<TimePoint> loaded_until_;
};

}  // namespace kivo::nettrell::wg
