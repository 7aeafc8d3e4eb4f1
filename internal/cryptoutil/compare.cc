#include <openssl/crypto.h>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::cryptoutil {

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Lengths are not secret (a MAC or token has a fixed, public length), so
  // they may end the comparison early; the contents may not.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kivo::cryptoutil
