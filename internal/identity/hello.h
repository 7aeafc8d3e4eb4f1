// Identity hellos and handshake transcripts.
//
// A hello names the identity-protocol versions a side speaks, its Ed25519
// public key and a 32-byte nonce. Its encoded form is one count byte n, the
// n version bytes, the 32 key bytes and the 32 nonce bytes (n + 65 bytes, at
// most 128). The transcript hashes the protocol version, the connection's
// channel binding and both encoded hellos, so each side's proof covers
// exactly one handshake on one connection.
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/identity/identity.h"

namespace kivo::identity {

inline constexpr size_t kNonceSize = 32;
inline constexpr size_t kMaxEncodedHello = 128;
inline constexpr size_t kMaxChannelBinding = 256;

struct Hello {
  Bytes Versions;
  Bytes PK;
  Bytes Nonce;

  Bytes Encode() const;
  // The sender's runtime generation (nonce bytes 24..31, big-endian) when
  // version 2 was negotiated; 0 otherwise or when the nonce is malformed.
  uint64_t RuntimeGeneration(uint8_t negotiated_version) const;
};

// Versions [1], the key, 32 random nonce bytes.
Result<Hello> NewHello(std::span<const uint8_t> public_key);
// With generation 0 as NewHello; otherwise versions [1, 2] and the generation
// in nonce bytes 24..31.
Result<Hello> NewRuntimeHello(std::span<const uint8_t> public_key, uint64_t generation);

// Splits a received encoded hello; kBadProof unless n >= 1, the length is
// exactly n + 65 and at most 128 bytes.
Result<Hello> DecodeHello(std::span<const uint8_t> encoded);

// SHA-256 over the transcript label, the version byte, then the channel
// binding and the two encoded hellos each with a 2-byte big-endian length.
// kBadProof unless the binding is 1 to 256 bytes (and each hello fits the
// length prefix).
Result<Digest32> Transcript(uint8_t version, std::span<const uint8_t> channel_binding,
                            std::span<const uint8_t> first_hello, std::span<const uint8_t> second_hello);

}  // namespace kivo::identity
