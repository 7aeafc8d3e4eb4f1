// Hashes, MACs, constant-time comparison and secure random values.
//
// Backed by OpenSSL 3 (SHA-256, HMAC, constant-time compare) and libsodium
// (random bytes). Sha256Stream hashes data that arrives in pieces.
//
// None of these can fail on a working system; if the crypto library does
// fail (out of memory, no entropy source) the process ends with a message
// rather than hand out a wrong digest or a predictable random value.
//
// Thread-safety: free functions are thread-safe; a Sha256Stream object is
// used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::cryptoutil {

using Digest = std::array<uint8_t, 32>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Digest Sha256(std::span<const uint8_t> data);
inline Digest Sha256(std::string_view s) { return Sha256(AsBytes(s)); }
// Lower-case hexadecimal SHA-256, the form content hashes are stored in.
std::string Sha256Hex(std::span<const uint8_t> data);
inline std::string Sha256Hex(std::string_view s) { return Sha256Hex(AsBytes(s)); }

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view s) { Update(AsBytes(s)); }
  // The digest of everything given since construction or the last Finish;
  // the stream then starts over, empty.
  Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Compares in time that depends only on the lengths. Spans of different
// lengths are unequal; two empty spans are equal.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

void RandomBytes(std::span<uint8_t> out);
std::vector<uint8_t> RandomBytes(size_t n);
// n secure random bytes as 2n lower-case hexadecimal characters.
std::string RandHex(size_t n);
uint64_t RandomUint64();

}  // namespace kivo::cryptoutil
