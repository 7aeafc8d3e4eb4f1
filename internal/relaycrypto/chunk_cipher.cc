/*
 * Turns a transfer's size into a chunk layout, seals and opens the chunks, and maps Ed25519 public
 * keys to X25519. New derives one key and nonce prefix for the whole transfer and builds the
 * constant start of the AAD. NonceAndAAD adds the parts that depend on the index, and both sealing
 * and opening go through it, so the two sides stay in step. The key conversion shares no state
 * with the cipher.
 */
#include "internal/relaycrypto/chunk_cipher.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/relaycrypto/errors.h"
#include "internal/relaycrypto/labels.h"
#include "internal/relaycrypto/primitives.h"

namespace kivo::relaycrypto {

using detail::Builder;

Result<ChunkGeometry> ChunkParams(int64_t total) {
  if (total <= 0) return Fail(kInvalidInput);
  if (total <= kSingleChunkMax) return ChunkGeometry{total, 1};
  // Rounds up without adding to total first, which could overflow near the top of int64_t.
  // 2,097,153 bytes give 2 full chunks and a remainder of 1, so n = 3; 4 GiB plus one byte gives
  // 4097 and is refused.
  int64_t n = total / kChunkSize + (total % kChunkSize != 0 ? 1 : 0);
  if (n > kMaxChunks) return Fail(kInvalidInput);
  return ChunkGeometry{kChunkSize, n};
}

bool ValidTransferID(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<ChunkCipher> ChunkCipher::New(std::span<const uint8_t> cek, std::string_view transfer_id,
                                     std::string_view sender_id, std::string_view recipient_id,
                                     int64_t total_chunks) {
  if (cek.size() != 32 || !ValidTransferID(transfer_id) || sender_id.empty() || recipient_id.empty() ||
      total_chunks < 1 || total_chunks > kMaxChunks)
    return Fail(kInvalidInput);
  Builder salt_in;
  salt_in.Raw(labels::kChunkSalt).Field(transfer_id);
  cryptoutil::Digest salt = cryptoutil::Sha256(salt_in.bytes());

  ChunkCipher c;
  // Two labels over the same CEK and salt give unrelated key and prefix bytes. The device ids take
  // no part here and count only through the AAD. The same CEK and transfer id give the same key
  // and nonces again, so an index must not be sealed twice with different plaintexts.
  if (!detail::Hkdf(cek, salt, detail::AsBytes(labels::kChunkKey), c.key_) ||
      !detail::Hkdf(cek, salt, detail::AsBytes(labels::kChunkNonce), c.nonce_prefix_))
    return Fail(kInvalidInput);
  c.transfer_id_ = transfer_id;
  c.sender_id_ = sender_id;
  c.recipient_id_ = recipient_id;
  c.total_chunks_ = total_chunks;
  Builder aad;
  aad.Raw(labels::kChunkAAD).Field(transfer_id).Field(sender_id).Field(recipient_id);
  if (!aad.ok()) return Fail(kInvalidInput);
  c.aad_head_ = std::move(aad.bytes());
  return c;
}

// Moving a std::array copies it, so a moved-from cipher still holds the key; each object wipes its
// own copy when it dies. OPENSSL_cleanse is used because a plain memset of dying memory may be
// optimised away.
ChunkCipher::~ChunkCipher() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(nonce_prefix_.data(), nonce_prefix_.size());
}

Result<std::pair<std::array<uint8_t, 12>, std::vector<uint8_t>>> ChunkCipher::NonceAndAAD(int64_t index) const {
  // Must come before the casts below: with the count at most 4096, an index that passes fits in 32
  // bits unchanged.
  if (index < 0 || index >= total_chunks_) return Fail(kInvalidInput);
  std::array<uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), nonce_prefix_.data(), 8);
  auto i = static_cast<uint32_t>(index);
  // Big-endian index in bytes 8 to 11: 258 becomes 00 00 01 02.
  for (int k = 0; k < 4; ++k) nonce[8 + k] = static_cast<uint8_t>(i >> (8 * (3 - k)));
  Builder aad;
  aad.Reserve(aad_head_.size() + 9);
  aad.Raw(aad_head_).U32(i).U32(static_cast<uint32_t>(total_chunks_)).U8(index == total_chunks_ - 1 ? 1 : 0);
  return std::pair{nonce, std::move(aad.bytes())};
}

Result<Hash32> ChunkCipher::SealChunkInto(int64_t index, std::span<const uint8_t> plaintext,
                                          std::span<uint8_t> out) const {
  auto na = NonceAndAAD(index);
  if (!na) return Fail(na.error());
  if (out.size() != plaintext.size() + kTagSize) return Fail(kInvalidInput);
  if (!detail::AesGcmSeal(key_, na->first, na->second, plaintext, out)) return Fail(kInvalidInput);
  return cryptoutil::Sha256(std::span<const uint8_t>(out));
}

Result<SealedChunk> ChunkCipher::SealChunk(int64_t index, std::span<const uint8_t> plaintext) const {
  SealedChunk s;
  s.ciphertext.resize(plaintext.size() + kTagSize);
  auto h = SealChunkInto(index, plaintext, s.ciphertext);
  if (!h) return Fail(h.error());
  s.hash = *h;
  return s;
}

Result<std::vector<uint8_t>> ChunkCipher::OpenChunk(int64_t index, std::span<const uint8_t> ciphertext,
                                                    std::span<const uint8_t> expected_hash) const {
  if (ciphertext.size() < kTagSize) return Fail(kDecryptionFailed);
  cryptoutil::Digest got = cryptoutil::Sha256(ciphertext);
  // Every byte is compared whatever the first difference, so the time taken
  // says nothing about where the hashes part.
  uint8_t diff = expected_hash.size() == got.size() ? 0 : 1;
  // A short expected hash is padded with zeros to avoid reading past its end; the length test has
  // already set diff, so the padding can never make it match.
  for (size_t i = 0; i < got.size(); ++i) diff |= got[i] ^ (i < expected_hash.size() ? expected_hash[i] : 0);
  if (diff != 0) return Fail(kChunkHashMismatch);
  auto na = NonceAndAAD(index);
  if (!na) return Fail(na.error());
  std::vector<uint8_t> plain(ciphertext.size() - kTagSize);
  if (!detail::AesGcmOpen(key_, na->first, na->second, ciphertext, plain)) return Fail(kDecryptionFailed);
  return plain;
}

namespace {

// 2^255 - 19, little-endian.
constexpr std::array<uint8_t, 32> kFieldPrime = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// Whether the y coordinate (sign bit cleared) is below p, i.e. the
// encoding is the one canonical form of its point.
bool CanonicalY(std::span<const uint8_t> key) {
  // Goes from the most significant byte down, so the first difference decides. For p - 1 only byte
  // 0 differs, 0xec < 0xed, and the result is true. Reads 32 bytes, so the caller checks the
  // length first.
  for (int i = 31; i >= 0; --i) {
    uint8_t b = i == 31 ? static_cast<uint8_t>(key[i] & 0x7f) : key[i];
    if (b != kFieldPrime[i]) return b < kFieldPrime[i];
  }
  return false;  // equal to p
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

Result<std::array<uint8_t, 32>> Ed25519PublicToX25519(std::span<const uint8_t> key) {
  if (key.size() != 32 || !CanonicalY(key)) return Fail(kInvalidKey);
  detail::EnsureSodium();
  // crypto_core_ed25519_add decodes both points (refusing encodings that
  // are not on the curve) without the prime-order-subgroup test, so three
  // doublings give the cofactor multiple 8P; P has small order exactly when
  // that is the identity.
  std::array<uint8_t, 32> p2{}, p4{}, p8{};
  if (crypto_core_ed25519_add(p2.data(), key.data(), key.data()) != 0 ||
      crypto_core_ed25519_add(p4.data(), p2.data(), p2.data()) != 0 ||
      crypto_core_ed25519_add(p8.data(), p4.data(), p4.data()) != 0)
    return Fail(kInvalidKey);
  std::array<uint8_t, 32> identity{1};
  if (p8 == identity) return Fail(kInvalidKey);

  // u = (1 + y) / (1 - y) mod p, the birational map to the Montgomery form.
  std::array<uint8_t, 32> y_le{};
  std::memcpy(y_le.data(), key.data(), 32);
  // The top bit is the sign of x, which u does not depend on: P and -P convert to the same key.
  y_le[31] &= 0x7f;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_lebin2bn(kFieldPrime.data(), 32, nullptr)), y(BN_lebin2bn(y_le.data(), 32, nullptr));
  Bn num(BN_new()), den(BN_new()), inv(BN_new()), u(BN_new());
  if (!ctx || !p || !y || !num || !den || !inv || !u) return Fail(kInvalidKey);
  // 1 - y is zero only for y = 1, the identity, which was refused above, so the inverse exists for
  // the keys that get here.
  if (BN_mod_add(num.get(), BN_value_one(), y.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sub(den.get(), BN_value_one(), y.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_inverse(inv.get(), den.get(), p.get(), ctx.get()) == nullptr ||
      BN_mod_mul(u.get(), num.get(), inv.get(), p.get(), ctx.get()) != 1)
    return Fail(kInvalidKey);
  std::array<uint8_t, 32> out{};
  // A BIGNUM does not keep leading zeros; the padding gives the fixed 32-byte form even when u is
  // small.
  if (BN_bn2lebinpad(u.get(), out.data(), 32) != 32) return Fail(kInvalidKey);
  return out;
}

}  // namespace kivo::relaycrypto
