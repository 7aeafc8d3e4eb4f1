/*
 * Wraps OpenSSL's HKDF and AES-256-GCM behind span-based functions that report failure as false,
 * and starts libsodium. The algorithm objects are fetched on first use and shared by later calls,
 * while each call makes its own context, freed by a unique_ptr on every return path. Seal and open
 * follow the order GCM needs: key and nonce, then the additional data, then the text, then the
 * tag. Neither one picks a nonce, so callers must never use the same nonce twice with one key for
 * different messages.
 */
#include "internal/relaycrypto/primitives.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace kivo::relaycrypto::detail {
namespace {

// Fetched once: a fetch per call costs more than sealing a small chunk.
const EVP_CIPHER* Aes256Gcm() {
  // A local static is initialised once even when threads race. A failed fetch is remembered as
  // null too, so callers test for it on each use.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

EVP_KDF* HkdfKdf() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// EVP lengths are ints; chunks never come near that.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(1) << 30; }

}  // namespace

bool Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
          std::span<uint8_t> out) {
  EVP_KDF* kdf = HkdfKdf();
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return false;
  // A writable array because the parameter constructor takes a char*; the size 0 passed with it
  // tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  // The list holds pointers, not copies, so the inputs must stay alive until the derive call. The
  // end marker is required, as OpenSSL scans until it finds it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // Fills the whole of out. HKDF with SHA-256 can yield at most 255 * 32 = 8160 bytes, and a
  // longer request fails.
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

bool AesGcmSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                std::span<const uint8_t> aad, std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  // The size must match exactly: 5 bytes of plaintext need an out of 21.
  if (out.size() != plaintext.size() + 16 || !FitsInt(plaintext.size()) || !FitsInt(aad.size())) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || Aes256Gcm() == nullptr) return false;
  int n = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), Aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) return false;
  // A null output marks the input as additional data, which is authenticated but not written; it
  // has to go in before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return false;
  int tail = 0;
  // GCM has no padding, so this writes no bytes and may point at the place kept for the tag.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) != 1) return false;
  // The tag exists only once the final call has succeeded; it fills the last 16 bytes of out.
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1;
}

bool AesGcmOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
  // The minimum is tested first because size - 16 would wrap for a shorter input. Exactly 16 bytes
  // is valid and means an empty plaintext.
  if (ciphertext.size() < 16 || out.size() != ciphertext.size() - 16 || !FitsInt(ciphertext.size()) ||
      !FitsInt(aad.size()))
    return false;
  size_t body = ciphertext.size() - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || Aes256Gcm() == nullptr) return false;
  int n = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), Aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), static_cast<int>(body)) != 1)
    return false;
  // The expected tag must be set before the final call, which is where the comparison happens.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(ciphertext.data() + body)) != 1)
    return false;
  int tail = 0;
  // A wrong tag must not leave decrypted bytes behind for a careless caller.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return true;
}

void EnsureSodium() {
  // sodium_init returns 0 the first time, 1 if it had already run and -1 on failure, so only a
  // negative result counts as an error.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

}  // namespace kivo::relaycrypto::detail
