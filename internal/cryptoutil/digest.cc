// SHA-256 and HMAC-SHA256 over OpenSSL 3.
//
// The OpenSSL calls only fail when memory runs out or the library is broken.
// A hash has no way to report that, and a wrong digest would silently
// corrupt content ids or let a forged MAC through, so such a failure ends
// the process.
#include <cstdio>
#include <cstdlib>

// SHA-256 runs through OpenSSL's direct digest functions: the EVP form
// first sets up OpenSSL's provider machinery, which costs each process
// about 2 MB resident for good (the desktop's resident helper hashes only
// its own executable). They are marked deprecated, not withdrawn.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::cryptoutil {
namespace {

void Check(int ok, const char* what) {
  if (ok == 1) return;
  std::fprintf(stderr, "cryptoutil: %s failed\n", what);
  std::abort();
}

// OpenSSL treats a null pointer with length 0 as "no key" in some paths;
// an empty span may well have a null data().
const uint8_t* NonNull(std::span<const uint8_t> s) {
  static const uint8_t kEmpty = 0;
  return s.data() != nullptr ? s.data() : &kEmpty;
}

}  // namespace

Digest Sha256(std::span<const uint8_t> data) {
  Digest out;
  SHA256_CTX c;
  Check(SHA256_Init(&c), "SHA256_Init");
  Check(SHA256_Update(&c, NonNull(data), data.size()), "SHA256_Update");
  Check(SHA256_Final(out.data(), &c), "SHA256_Final");
  return out;
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  Digest d = Sha256(data);
  std::string out;
  out.reserve(2 * d.size());
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

struct Sha256Stream::Impl {
  SHA256_CTX ctx;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) { Check(SHA256_Init(&impl_->ctx), "SHA256_Init"); }

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  Check(SHA256_Update(&impl_->ctx, data.data(), data.size()), "SHA256_Update");
}

Digest Sha256Stream::Finish() {
  Digest out;
  Check(SHA256_Final(out.data(), &impl_->ctx), "SHA256_Final");
  Check(SHA256_Init(&impl_->ctx), "SHA256_Init");
  return out;
}

Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Digest out;
  size_t len = 0;
  Check(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, NonNull(key), key.size(), NonNull(data), data.size(),
                  out.data(), out.size(), &len) != nullptr,
        "EVP_Q_mac");
  Check(len == out.size(), "EVP_Q_mac length");
  return out;
}

}  // namespace kivo::cryptoutil
