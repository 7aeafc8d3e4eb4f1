// Relay identifiers: the normalised relay origin, a device's mailbox id on
// a relay, the delivery tokens senders present with their hashes, and the
// owner signature with which a mailbox owner authenticates its requests.
//
// The origin text is bound into mailbox ids, owner signatures and
// envelopes, so both ends must produce exactly the same text for the same
// relay; NormalizeRelayOrigin is the one place that decides it.
//
// Thread-safety: pure functions (the random ones read the system's source).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/relaycrypto/signer.h"
#include "internal/runtime/clock.h"

namespace kivo::relaycrypto {

// scheme://host[:port][path], or kInvalidOrigin.
Result<std::string> NormalizeRelayOrigin(std::string_view text);

// 32 lower-case base32 characters from the origin and the 32-byte
// Ed25519 key; the origin's error, or kInvalidKey for another key length.
Result<std::string> DeriveMailboxID(std::string_view origin, std::span<const uint8_t> public_key);

// SHA-256 of the token's bytes, lower-case hex (64 characters).
std::string TokenHash(std::string_view token);
// 32 random bytes, unpadded URL-safe base64 (43 characters).
Result<std::string> NewDeliveryToken();

// What a mailbox owner signs: L(origin) L(METHOD) L(request URI)
// L(timestamp) L(nonce) SHA-256(body). kInvalidInput for an empty method,
// path, timestamp or nonce (or a field too long to frame).
Result<std::vector<uint8_t>> OwnerAuthPayload(std::string_view origin, std::string_view method,
                                              std::string_view path, std::string_view timestamp,
                                              std::string_view nonce, std::span<const uint8_t> body_hash);

// The four header values X-Kivo-PubKey, X-Kivo-Timestamp, X-Kivo-Nonce,
// X-Kivo-Sig.
struct OwnerAuth {
  std::string public_key;
  std::string timestamp;
  std::string nonce;
  std::string signature;
};

// Signs method, request URI and body at `now`; an empty nonce asks for 16
// fresh random bytes (22 characters).
Result<OwnerAuth> SignOwnerAuth(const Signer* signer, std::string_view origin, std::string_view method,
                                std::string_view path, std::span<const uint8_t> body, runtime::TimePoint now,
                                std::string_view nonce = {});

}  // namespace kivo::relaycrypto
