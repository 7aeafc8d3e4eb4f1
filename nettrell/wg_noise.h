// WireGuard's Noise_IKpsk2 handshake: building and checking the initiation
// and the response, and deriving the pair of transport keys.
//
// The initiator calls CreateInitiation, then ConsumeResponse on the answer.
// The responder calls ConsumeInitiation (which needs no peer yet: it learns
// who is calling from the decrypted static key), checks the caller and the
// timestamp against its own records, then CreateResponse. Each side ends
// with a `SessionKeys`. mac1 is written and checked here; mac2 is left zero
// for the sender's cookie generator to fill in (see wg_cookie.h).
//
// Thread-safety: values; a HandshakeState belongs to one peer and is used
// under that peer's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "nettrell/wg_crypto.h"
#include "nettrell/wg_messages.h"

namespace kivo::nettrell::wg {

using Tai64n = std::array<uint8_t, 12>;
// The TAI64N label of a Unix time in nanoseconds.
Tai64n MakeTai64n(int64_t unix_nanos);

// Our own static key and what is derived from it once.
struct LocalStatic {
  Bytes32 priv{}, pub{};
  Bytes32 mac1_key{};  // Hash("mac1----" || pub): checks mac1 of messages sent to us
  Bytes32 cookie_key{};  // Hash("cookie--" || pub): seals the cookie replies we send
  static LocalStatic From(const Bytes32& priv);
};

// What we know of one peer.
struct PeerStatic {
  Bytes32 pub{};
  Bytes32 psk{};           // all zero: none
  Bytes32 mac1_key{};      // Hash("mac1----" || peer's pub)
  Bytes32 cookie_key{};    // Hash("cookie--" || peer's pub): opens its cookie replies
  Bytes32 static_static{}; // DH(our priv, peer's pub)
  bool valid = false;      // false when the DH gives a low-order point
  static PeerStatic From(const LocalStatic& local, const Bytes32& pub, const Bytes32& psk);
};

struct HandshakeState {
  enum class Step { kZeroed, kInitiationCreated, kInitiationConsumed };
  Step step = Step::kZeroed;
  Bytes32 hash{}, chain_key{};
  Bytes32 eph_priv{};          // ours (initiator)
  Bytes32 remote_eph{};        // theirs (responder)
  uint32_t local_index = 0, remote_index = 0;
  void Clear();
};

struct SessionKeys {
  Bytes32 send{}, recv{};
  uint32_t local_index = 0, remote_index = 0;
  bool initiator = false;
};

// Writes a 148-byte initiation into `out`, leaving `hs` waiting for the response.
void CreateInitiation(uint8_t* out, const LocalStatic& local, const PeerStatic& peer, HandshakeState& hs,
                      uint32_t local_index, const Tai64n& now);

// The result of a valid initiation: who sent it, when, and the state to
// answer it with.
struct ConsumedInitiation {
  Bytes32 remote_static{};
  Tai64n timestamp{};
  HandshakeState state;
};
// Checks mac1 and decrypts; nullopt for anything that does not verify.
std::optional<ConsumedInitiation> ConsumeInitiation(const LocalStatic& local, std::span<const uint8_t> msg);

// Writes a 92-byte response to a consumed initiation (hs from
// ConsumeInitiation) and derives the responder's keys; hs is cleared.
std::optional<SessionKeys> CreateResponse(uint8_t* out, const LocalStatic& local, const PeerStatic& peer,
                                          HandshakeState& hs, uint32_t local_index);

// Checks a response to our initiation in `hs`; derives the initiator's keys
// and clears hs on success, leaves hs untouched on failure.
std::optional<SessionKeys> ConsumeResponse(const LocalStatic& local, const PeerStatic& peer, HandshakeState& hs,
                                           std::span<const uint8_t> msg);

// Hash("cookie--" || pub): the key that seals cookie replies sent by the
// owner of `pub`.
Bytes32 CookieKeyOf(const Bytes32& pub);

// True when mac1 of a handshake message (initiation or response) is right
// for a receiver whose mac1 key is `mac1_key`.
bool CheckMac1(const Bytes32& mac1_key, std::span<const uint8_t> msg);

}  // namespace kivo::nettrell::wg
