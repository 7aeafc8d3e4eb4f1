/*
 * Supplies the hashes, key derivation, AEAD and X25519 operations of the WireGuard handshake and
 * transport. BLAKE2s and the counter-nonce AEAD go through OpenSSL, with algorithms fetched once
 * and cipher contexts kept per thread; the random-nonce AEAD, the curve and wiping go through
 * libsodium, initialised on first need. The Kdf functions build on Hmac, which builds on Hash.
 * Library failures while hashing or sealing abort the process, whereas opening and Dh report
 * failure to the caller, since their input can come from a peer.
 */
#include "nettrell/wg_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kivo::nettrell::wg {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "nettrell: wireguard crypto: %s failed\n", what);
  std::abort();
}

const EVP_MD* Blake2s() {
  // Initialised once even when threads race here, and kept for the life of the process.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) Die("fetching BLAKE2S-256");
    return m;
  }();
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (m == nullptr) Die("fetching BLAKE2SMAC");
    return m;
  }();
  return mac;
}

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) Die("sodium_init");
  });
}

// Four zero bytes, then the counter in little-endian order: counter 0x0102 gives 00 00 00 00 02 01
// and six more zeros.
void Nonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

// Hashes the parts as one run of bytes with no separators, so where one part ends and the next
// begins does not affect the result.
Bytes32 Hash(std::initializer_list<ByteSpan> parts) {
  Bytes32 out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, Blake2s(), nullptr) != 1) Die("BLAKE2s init");
  for (ByteSpan p : parts) {
    if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) Die("BLAKE2s update");
  }
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size()) Die("BLAKE2s final");
  EVP_MD_CTX_free(ctx);
  return out;
}

// HMAC (RFC 2104) over BLAKE2s-256 (64-byte blocks), spelt out: OpenSSL's
// one-shot HMAC() looks the algorithm up by name on every call, which made
// it most of a handshake's hashing time.
Bytes32 Hmac(ByteSpan key, ByteSpan data) {
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  // A key over one block is replaced by its 32-byte hash; a shorter one is padded with the zeros
  // already in k.
  if (key.size() > kBlock) {
    Bytes32 h = Hash({key});
    std::memcpy(k, h.data(), h.size());
    Wipe(h.data(), h.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  Bytes32 inner = Hash({ByteSpan(pad, kBlock), data});
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  Bytes32 out = Hash({ByteSpan(pad, kBlock), inner});
  // k and both pads reveal the key, so they are cleared as well as the inner hash.
  Wipe(k, sizeof k);
  Wipe(pad, sizeof pad);
  Wipe(inner.data(), inner.size());
  return out;
}

// Keyed BLAKE2s, not the HMAC above. The key may be at most 32 bytes; a longer one makes the init
// fail and aborts.
Bytes16 Mac(ByteSpan key, ByteSpan data) {
  Bytes16 out;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  if (ctx == nullptr) Die("BLAKE2s MAC context");
  // The output length is itself an input to BLAKE2s, so asking for 16 bytes gives a different
  // value from the first 16 of a 32-byte result.
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 || EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1 || n != out.size())
    Die("keyed BLAKE2s");
  EVP_MAC_CTX_free(ctx);
  return out;
}

// HKDF with an empty info: t0 is the extracted key, then each output is the HMAC under t0 of the
// previous output followed by a counter byte. key and input are read only in the first step,
// before an output is written, so an output may share storage with key.
void Kdf3(Bytes32& t1, Bytes32& t2, Bytes32& t3, ByteSpan key, ByteSpan input) {
  Bytes32 t0 = Hmac(key, input);
  uint8_t one = 1;
  t1 = Hmac(t0, ByteSpan(&one, 1));
  uint8_t buf[33];
  std::memcpy(buf, t1.data(), 32);
  buf[32] = 2;
  t2 = Hmac(t0, buf);
  std::memcpy(buf, t2.data(), 32);
  buf[32] = 3;
  t3 = Hmac(t0, buf);
  Wipe(t0.data(), t0.size());
  Wipe(buf, sizeof buf);
}

// Gives the same t1 and t2 as Kdf3 for the same key and input, leaving out the third step.
void Kdf2(Bytes32& t1, Bytes32& t2, ByteSpan key, ByteSpan input) {
  Bytes32 t0 = Hmac(key, input);
  uint8_t one = 1;
  t1 = Hmac(t0, ByteSpan(&one, 1));
  uint8_t buf[33];
  std::memcpy(buf, t1.data(), 32);
  buf[32] = 2;
  t2 = Hmac(t0, buf);
  Wipe(t0.data(), t0.size());
  Wipe(buf, sizeof buf);
}

void Kdf1(Bytes32& t1, ByteSpan key, ByteSpan input) {
  Bytes32 t0 = Hmac(key, input);
  uint8_t one = 1;
  t1 = Hmac(t0, ByteSpan(&one, 1));
  Wipe(t0.data(), t0.size());
}

namespace {

// One cipher context per thread and direction, set up once, and keyed again
// only when the key changes: a stream's packets all use one session key, so
// each packet costs the nonce alone (re-keying an EVP context per packet
// was a tenth of the receiving thread's time).
struct AeadContext {
  EVP_CIPHER_CTX* ctx = nullptr;
  Bytes32 key{};
  // True only while ctx is known to hold the key recorded in key.
  bool keyed = false;
  ~AeadContext() {
    EVP_CIPHER_CTX_free(ctx);  // cleanses the key schedule
    Wipe(key.data(), key.size());
  }

  // Ready for one message under `k` with this nonce.
  EVP_CIPHER_CTX* Begin(bool encrypt, const Bytes32& k, const uint8_t nonce[12]) {
    static const EVP_CIPHER* cipher = [] {
      EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
      if (c == nullptr) Die("fetching ChaCha20-Poly1305");
      return c;
    }();
    // Fixes cipher and direction once; later calls pass a null cipher to keep it. One context must
    // therefore always be used with the same encrypt value.
    if (ctx == nullptr) {
      ctx = EVP_CIPHER_CTX_new();
      if (ctx == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1)
        Die("ChaCha20-Poly1305 context");
    }
    bool same = keyed && SameKey(key, k);
    // A null key keeps the key already in the context and sets only the nonce, which also starts a
    // new message.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, same ? nullptr : k.data(), nonce, encrypt ? 1 : 0) != 1) {
      // What the context holds is now uncertain, so the next call must supply its key again even
      // if it equals the recorded one.
      keyed = false;
      return nullptr;
    }
    if (!same) {
      key = k;
      keyed = true;
    }
    return ctx;
  }
};

AeadContext& ThreadAead(bool encrypt) {
  // Being per thread, the contexts need no lock, and they are freed when the thread ends. A
  // context from Begin is good only until the same thread's next Begin in that direction.
  thread_local AeadContext enc, dec;
  return encrypt ? enc : dec;
}

}  // namespace

// out needs room for the plain text and a 16-byte tag; empty plain text yields the tag alone. A
// counter must not be used twice under one key, as that would repeat the nonce.
void AeadSeal(uint8_t* out, const Bytes32& key, uint64_t counter, ByteSpan plain, ByteSpan aad) {
  uint8_t nonce[12];
  Nonce(nonce, counter);
  EVP_CIPHER_CTX* ctx = ThreadAead(true).Begin(true, key, nonce);
  int len = 0;
  // The order matters to OpenSSL: associated data (with a null output) first, then the text, and
  // the tag can be fetched only after the final call.
  if (ctx == nullptr ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plain.empty() && EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plain.size()) != 1)
    Die("ChaCha20-Poly1305 seal");
}

bool AeadOpen(uint8_t* out, const Bytes32& key, uint64_t counter, ByteSpan sealed, ByteSpan aad) {
  if (sealed.size() < kAeadTagSize) return false;
  uint8_t nonce[12];
  Nonce(nonce, counter);
  // The tag is the last 16 bytes: 48 sealed bytes hold 32 of text, and exactly 16 hold an empty
  // message.
  size_t n = sealed.size() - kAeadTagSize;
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + n, kAeadTagSize);
  EVP_CIPHER_CTX* ctx = ThreadAead(false).Begin(false, key, nonce);
  int len = 0;
  if (ctx == nullptr ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (n > 0 && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1)
    return false;
  // The plain text is written before the tag is checked: callers drop it
  // when this returns false.
  return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

// Writes plain.size() + 16 bytes, so a 16-byte cookie fills 32. The nonce comes from the caller,
// who must supply a new one for each message.
void XAeadSeal(uint8_t* out, const Bytes32& key, const XNonce& nonce, ByteSpan plain, ByteSpan aad) {
  InitSodium();
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), aad.data(), aad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool XAeadOpen(uint8_t* out, const Bytes32& key, const XNonce& nonce, ByteSpan sealed, ByteSpan aad) {
  if (sealed.size() < kAeadTagSize) return false;
  InitSodium();
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                    aad.size(), nonce.data(), key.data()) == 0;
}

// On false the shared secret must not be used. libsodium clamps the scalar itself, so priv need
// not be clamped beforehand.
bool Dh(Bytes32& out, const Bytes32& priv, const Bytes32& pub) {
  InitSodium();
  // libsodium refuses an all-zero result, which is what WireGuard rejects.
  return crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) == 0;
}

Bytes32 PublicOf(const Bytes32& priv) {
  InitSodium();
  Bytes32 pub;
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

void NewKeyPair(Bytes32& priv, Bytes32& pub) {
  InitSodium();
  randombytes_buf(priv.data(), priv.size());
  // X25519 clamping: clears the low three bits, then the top bit, and sets the second highest. A
  // last byte of 0xff becomes 0x7f and 0x00 becomes 0x40. The public key is the same either way,
  // but the stored private key is then in its usual form.
  priv[0] &= 248;
  priv[31] = static_cast<uint8_t>((priv[31] & 127) | 64);
  pub = PublicOf(priv);
}

// Unlike a plain memset, sodium_memzero is not optimised away when the buffer is never read again.
void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

// Compares in constant time, so the duration does not tell how many leading bytes of a key match.
bool SameKey(const Bytes32& a, const Bytes32& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace kivo::nettrell::wg
