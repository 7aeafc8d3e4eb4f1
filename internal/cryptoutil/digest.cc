// SHA-256 and HMAC-SHA256 over OpenSSL 3.
//
// The OpenSSL calls only fail when memory runs out or the library is broken.
// A hash has no way to report that, and a wrong digest would silently
// corrupt content ids or let a forged MAC through, so such a failure ends
// the process.
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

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
  unsigned int len = 0;
  Check(EVP_Digest(NonNull(data), data.size(), out.data(), &len, EVP_sha256(), nullptr), "EVP_Digest");
  Check(len == out.size(), "EVP_Digest length");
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
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  Check(impl_->ctx != nullptr, "EVP_MD_CTX_new");
  Check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256Stream::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  Check(EVP_DigestUpdate(impl_->ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

Digest Sha256Stream::Finish() {
  Digest out;
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len), "EVP_DigestFinal_ex");
  Check(len == out.size(), "EVP_DigestFinal_ex length");
  Check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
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
