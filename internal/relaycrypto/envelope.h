// The signed envelope of a relay transfer.
//
// The sender seals: it wraps the transfer's random content key (CEK) for
// the recipient with an ephemeral X25519 agreement against the recipient's
// Ed25519 identity key in its X25519 form, and signs a canonical body that
// binds the relay origin, the ids, the time window, the chunk geometry, the
// ephemeral key and the hashes of every encrypted chunk. The relay only ever
// sees this envelope and opaque chunks.
//
// The recipient verifies (VerifyEnvelope: bounds, lifetime, sender key,
// signature) and only then recovers the CEK (OpenCEK), which re-checks the
// lengths and the ephemeral key of what it is given rather than trust it.
//
// Thread-safety: pure functions (sealing without an ephemeral key reads the
// system's random source).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include <nlohmann/json_fwd.hpp>

#include "internal/relaycrypto/chunk_cipher.h"
#include "internal/relaycrypto/signer.h"
#include "internal/runtime/clock.h"

namespace kivo::relaycrypto {

inline constexpr int64_t kMaxFutureMs = 300'000;      // created at most 5 minutes ahead
inline constexpr int64_t kMaxLifetimeMs = 1'800'000;  // alive at most 30 minutes

struct Envelope {
  int64_t v = 0;
  std::string transfer_id;
  std::string sender_id;
  std::string recipient_id;
  int64_t created_ms = 0;
  int64_t expires_ms = 0;
  int64_t chunk_size = 0;
  int64_t total_chunks = 0;
  int64_t total_ciphertext_bytes = 0;
  std::string eph_pub;      // base64url of 32 bytes
  std::string wrapped_cek;  // base64url of 48 bytes
  std::vector<std::string> chunk_hashes;
  std::string sig;  // base64url of 64 bytes

  // Every key, always, in field order.
  nlohmann::ordered_json ToJson() const;
  bool operator==(const Envelope&) const = default;
};

// Reads an envelope from JSON. kInvalidEnvelope for a value that is not an
// object or a member of the wrong type; absent members stay zero (the
// bounds checks of verification refuse them). Unknown members are ignored.
Result<Envelope> EnvelopeFromJson(const nlohmann::json& j);
Result<Envelope> ParseEnvelope(std::string_view json);

struct VerifiedEnvelope {
  Envelope envelope;
  std::array<uint8_t, 32> eph_pub{};
  std::vector<uint8_t> wrapped_cek;  // 48 bytes
  std::vector<Hash32> chunk_hashes;
  std::vector<uint8_t> body;
};

struct EnvelopeSealInput {
  std::string origin;
  std::string transfer_id;
  std::vector<uint8_t> recipient_public_key;  // Ed25519, 32 bytes
  int64_t created_ms = 0;
  int64_t expires_ms = 0;
  int64_t chunk_size = 0;
  int64_t total_chunks = 0;
  int64_t total_ciphertext_bytes = 0;
  std::vector<Hash32> chunk_hashes;
  std::vector<uint8_t> content_key;  // 32 bytes
  // An X25519 private key; absent: a fresh one is drawn.
  std::optional<std::array<uint8_t, 32>> ephemeral_key;
};

// The canonical body that is signed and hashed into the wrap's AAD.
Result<std::vector<uint8_t>> CanonicalEnvelopeBody(std::string_view origin, std::span<const uint8_t> eph_pub,
                                                   std::span<const Hash32> chunk_hashes, const Envelope& e);

Result<Envelope> SealEnvelope(const Signer* signer, const EnvelopeSealInput& in);

// `recipient_id` is the verifying device's own id, `sender_public_key` the
// Ed25519 key it holds for the claimed sender.
Result<VerifiedEnvelope> VerifyEnvelope(std::string_view origin, std::string_view recipient_id,
                                        std::span<const uint8_t> sender_public_key, const Envelope& e,
                                        runtime::TimePoint now);

// The 32-byte CEK, with the signer's relay X25519 key.
Result<std::vector<uint8_t>> OpenCEK(const Signer* signer, std::string_view origin, const VerifiedEnvelope& v);

}  // namespace kivo::relaycrypto
