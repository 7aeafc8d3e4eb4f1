// The building blocks the relay formats are made of: length-prefixed byte
// strings, big-endian integers, HKDF-SHA-256 and AES-256-GCM (OpenSSL 3).
//
// Internal to the relaycrypto package.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::relaycrypto::detail {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Appends pieces to one buffer (the format's "cat").
class Builder {
 public:
  Builder& Raw(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Builder& Raw(std::string_view s) { return Raw(AsBytes(s)); }
  // L(x): 2-byte big-endian length, then the bytes. A value of 65,536 bytes
  // or more cannot be written; the builder then reports !ok() and the
  // caller refuses the input with its own error.
  Builder& Field(std::span<const uint8_t> b) {
    if (b.size() > 0xFFFF) {
      ok_ = false;
      return *this;
    }
    U16(static_cast<uint16_t>(b.size()));
    return Raw(b);
  }
  Builder& Field(std::string_view s) { return Field(AsBytes(s)); }
  Builder& U8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Builder& U16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }
  Builder& U32(uint32_t v) {
    for (int i = 3; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Builder& U64(uint64_t v) {
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  void Reserve(size_t n) { out_.reserve(n); }
  bool ok() const { return ok_; }
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
  bool ok_ = true;
};

// HKDF-SHA-256 (RFC 5869) into `out`. Fails only when OpenSSL does.
bool Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
          std::span<uint8_t> out);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the
// ciphertext. `out` must hold plaintext + 16 (seal) or ciphertext - 16
// (open) bytes. Open returns false on a wrong tag.
bool AesGcmSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                std::span<const uint8_t> aad, std::span<const uint8_t> plaintext, std::span<uint8_t> out);
bool AesGcmOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

// Makes sure libsodium is initialised (idempotent).
void EnsureSodium();

}  // namespace kivo::relaycrypto::detail
