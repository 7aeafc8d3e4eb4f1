// Secure random values from libsodium.
//
// randombytes_buf must not be used before sodium_init has succeeded once in
// the process; a function-local static makes that happen exactly once, and
// thread-safely, on first use. If libsodium cannot initialise there is no
// safe source of randomness, and keys or tokens made without one would be
// guessable, so the process ends.
#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::cryptoutil {
namespace {

void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fprintf(stderr, "cryptoutil: sodium_init failed\n");
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  EnsureSodium();
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  RandomBytes(std::span<uint8_t>(out));
  return out;
}

std::string RandHex(size_t n) {
  std::vector<uint8_t> bytes = RandomBytes(n);
  std::string hex(2 * n + 1, '\0');  // sodium_bin2hex writes a terminating NUL
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  sodium_memzero(bytes.data(), bytes.size());
  return hex;
}

uint64_t RandomUint64() {
  uint64_t v = 0;
  RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace kivo::cryptoutil
