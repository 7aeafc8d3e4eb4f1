// Device identity: one long-lived Ed25519 key pair per device, and every
// name and proof derived from it.
//
// An Identity holds only its private key (the RFC 8032 64-byte layout: the
// 32-byte seed followed by the 32-byte public key). From it come the device
// ID, the pair fingerprint two users compare, the handshake proofs, signed
// objects, the relay signatures and the relay's X25519 key. Every hash,
// signature and MAC begins with a domain-separation label of its own.
//
// Loading and creating the key file is in key_file.h; hellos and handshake
// transcripts are in hello.h.
//
// Thread-safety: an Identity never changes after construction; any number of
// threads may use one at once. Free functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::identity {

using Bytes = std::vector<uint8_t>;
using Signature = std::array<uint8_t, 64>;
using Digest32 = std::array<uint8_t, 32>;

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// Fixed errors; callers compare with err.Is(kNoIdentity) and so on.
inline constexpr ErrorKind kNoIdentity{"no_identity"};
inline constexpr ErrorKind kBadIdentityFile{"bad_identity_file"};
inline constexpr ErrorKind kBadProof{"bad_proof"};
inline constexpr ErrorKind kBadPairProof{"bad_pair_proof"};

// The side of a peer handshake: the initiator (outgoing connection) or the
// responder (incoming connection).
enum class Role : uint8_t { kInitiator = 'I', kResponder = 'R' };

// An X25519 private key (a clamped scalar) for the relay's end-to-end
// encryption. Owns secret bytes: they are wiped on destruction.
class X25519PrivateKey {
 public:
  explicit X25519PrivateKey(const std::array<uint8_t, 32>& scalar) : scalar_(scalar) {}
  ~X25519PrivateKey();
  X25519PrivateKey(const X25519PrivateKey&) = default;
  X25519PrivateKey& operator=(const X25519PrivateKey&) = default;

  const std::array<uint8_t, 32>& Bytes() const { return scalar_; }
  // The matching X25519 public key (equal to the Montgomery form of the
  // device's Ed25519 public key).
  std::array<uint8_t, 32> PublicKey() const;

 private:
  std::array<uint8_t, 32> scalar_;
};

class Identity {
 public:
  // Fails with kBadIdentityFile unless the seed is exactly 32 bytes.
  static Result<Identity> FromSeed(std::span<const uint8_t> seed);

  ~Identity();
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;

  // A fresh copy of the 32-byte public key.
  Bytes Public() const;
  // The device ID of the own public key.
  std::string DeviceID() const;

  // Handshake proof: signature of the proof label, the role byte and the
  // transcript.
  Signature Prove(Role role, const Digest32& transcript) const;

  // Signs the signed-object label, the kind and the own device ID (each with
  // a 2-byte big-endian length), the two numbers (8 bytes big-endian each)
  // and the digest. Fails when the kind is longer than 65,535 bytes.
  Result<Signature> SignObject(std::span<const uint8_t> kind, uint64_t a, uint64_t b,
                               const Digest32& digest) const;

  // The X25519 key derived from the seed (SHA-512, first half, clamped).
  Result<X25519PrivateKey> RelayX25519Key() const;

  Signature SignRelayEnvelope(std::span<const uint8_t> message) const;
  Signature SignRelayAuth(std::span<const uint8_t> message) const;
  Signature SignRelayProfile(std::span<const uint8_t> message) const;

 private:
  Identity() = default;
  Signature Sign(std::string_view label, std::span<const uint8_t> message) const;

  std::array<uint8_t, 64> priv_{};
};

// The device ID of a public key: SHA-256 of the device-ID label and the key,
// first 16 bytes, base32 without padding, lower case (26 characters).
std::string DeviceID(std::span<const uint8_t> public_key);

// The pair fingerprint of two keys, the same whichever order they come in:
// 32 upper-case hex digits in eight groups of four, joined by spaces.
std::string Fingerprint(std::span<const uint8_t> a, std::span<const uint8_t> b);

// True when `text` with its spaces removed is exactly 32 upper-case hex
// digits (the desktop program's fingerprint check).
bool FingerprintPatternMatches(std::string_view text);

// Fails with kBadProof unless `sig` is a valid proof for `role` by `peer_key`.
Status VerifyProof(std::span<const uint8_t> peer_key, Role role, std::span<const uint8_t> sig,
                   const Digest32& transcript);

// HMAC-SHA-256 keyed with the pairing secret over the pairing-proof label and
// the transcript.
Digest32 PairProof(std::span<const uint8_t> secret, const Digest32& transcript);
// Constant-time check of a pairing proof; kBadPairProof on any mismatch.
Status VerifyPairProof(std::span<const uint8_t> secret, std::span<const uint8_t> proof,
                       const Digest32& transcript);

// False for a key that is not 32 bytes or a signature that does not verify.
bool VerifyRelayProfile(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                        std::span<const uint8_t> sig);
// Plain Ed25519 over the envelope-signature label and `message`, the
// counterpart of SignRelayEnvelope; false as VerifyRelayProfile.
bool VerifyRelayEnvelope(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                         std::span<const uint8_t> sig);
// The counterpart of SignRelayAuth, for a relay checking owner signatures.
bool VerifyRelayAuth(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> sig);

}  // namespace kivo::identity
