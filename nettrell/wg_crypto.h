// The primitives of WireGuard's Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s:
// BLAKE2s-256 hashing, HMAC-BLAKE2s, the HKDF chain WireGuard defines
// (KDF1..3 over HMAC-BLAKE2s), keyed BLAKE2s-128 for the mac1 field,
// ChaCha20-Poly1305 (IETF, 96-bit nonce = 32 zero bits + 64-bit
// little-endian counter), XChaCha20-Poly1305 (192-bit random nonce, for
// cookie replies) and X25519.
//
// BLAKE2s and its HMAC come from OpenSSL 3 (libsodium only has BLAKE2b),
// and so does the AEAD (its ChaCha20-Poly1305 runs about twice as fast as
// libsodium's here); X25519 and XChaCha20-Poly1305 (which OpenSSL lacks)
// come from libsodium.
//
// Thread-safety: free functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kivo::nettrell::wg {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes16 = std::array<uint8_t, 16>;
using ByteSpan = std::span<const uint8_t>;

inline constexpr size_t kAeadTagSize = 16;

// BLAKE2s-256 of the concatenation of the parts.
Bytes32 Hash(std::initializer_list<ByteSpan> parts);
Bytes32 Hmac(ByteSpan key, ByteSpan data);
// Keyed BLAKE2s with a 16-byte output (the mac1/mac2 fields).
Bytes16 Mac(ByteSpan key, ByteSpan data);

// WireGuard's KDF_n(key, input): T0 = HMAC(key, input), T1 = HMAC(T0, 0x1),
// Ti = HMAC(T0, T(i-1) || i).
void Kdf1(Bytes32& t1, ByteSpan key, ByteSpan input);
void Kdf2(Bytes32& t1, Bytes32& t2, ByteSpan key, ByteSpan input);
void Kdf3(Bytes32& t1, Bytes32& t2, Bytes32& t3, ByteSpan key, ByteSpan input);

// Seals `plain` into `out` (plain.size() + 16 bytes). out may equal plain.
void AeadSeal(uint8_t* out, const Bytes32& key, uint64_t counter, ByteSpan plain, ByteSpan aad);
// Opens `sealed` (>= 16 bytes) into `out` (sealed.size() - 16 bytes); false
// when the tag does not verify, and then `out` holds garbage. `out` may
// equal the sealed bytes.
bool AeadOpen(uint8_t* out, const Bytes32& key, uint64_t counter, ByteSpan sealed, ByteSpan aad);

inline constexpr size_t kXNonceSize = 24;
using XNonce = std::array<uint8_t, kXNonceSize>;
// XChaCha20-Poly1305 with the same conventions as AeadSeal/AeadOpen.
void XAeadSeal(uint8_t* out, const Bytes32& key, const XNonce& nonce, ByteSpan plain, ByteSpan aad);
bool XAeadOpen(uint8_t* out, const Bytes32& key, const XNonce& nonce, ByteSpan sealed, ByteSpan aad);

// X25519(priv, pub); false when the result is all zero (a low-order point).
bool Dh(Bytes32& out, const Bytes32& priv, const Bytes32& pub);
// A fresh clamped private key and its public key.
void NewKeyPair(Bytes32& priv, Bytes32& pub);
Bytes32 PublicOf(const Bytes32& priv);

// Wipes secrets.
void Wipe(void* p, size_t n);
// Compares two keys in constant time.
bool SameKey(const Bytes32& a, const Bytes32& b);

}  // namespace kivo::nettrell::wg
