/*
 * Turns a 32-byte seed into an Ed25519 key pair and derives the device's names, signatures, proofs
 * and relay key from it, using libsodium and the cryptoutil helpers. FromSeed fills the 64-byte
 * private key, which the const methods then read without changing. Signed, hashed and MACed
 * messages start with a label, whereas the relay key comes from a hash of the bare seed. Signer
 * and verifier build their bytes separately, so a change of label, field order or width on one
 * side must be made on the other too.
 */
#include "internal/identity/identity.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/identity/labels.h"

namespace kivo::identity {
namespace {

// The static local makes the initialisation run once, even with several threads arriving together.
// sodium_init returns 1 when the library was already set up, hence the test for >= 0.
void EnsureSodium() {
  // sodium_init is idempotent and thread-safe; a failure leaves libsodium
  // unusable, which no caller could recover from.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void Append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void Append(Bytes& out, std::string_view s) { Append(out, AsBytes(s)); }
// Big-endian, keeping just the low 16 bits: 0x0102 becomes 01 02, but 0x10000 would become 00 00.
// Callers must therefore bound the value first.
void AppendU16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void AppendU64(Bytes& out, uint64_t v) {
  // Runs from the top byte down, so the value 5 is written as seven zero bytes and then 05.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool VerifyEd25519(std::span<const uint8_t> key, std::span<const uint8_t> sig,
                   std::span<const uint8_t> message) {
  // libsodium takes bare pointers and reads fixed lengths from them, so a short key or signature
  // has to be refused before the call or it would be read past its end.
  if (key.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  EnsureSodium();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

X25519PrivateKey::~X25519PrivateKey() { sodium_memzero(scalar_.data(), scalar_.size()); }

std::array<uint8_t, 32> X25519PrivateKey::PublicKey() const {
  EnsureSodium();
  std::array<uint8_t, 32> pub{};
  crypto_scalarmult_base(pub.data(), scalar_.data());
  return pub;
}

Result<Identity> Identity::FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return Fail(kBadIdentityFile);
  EnsureSodium();
  Identity id;
  // The call needs somewhere to put the public key, but this copy can be dropped: libsodium also
  // stores it in the second half of the private key.
  std::array<uint8_t, 32> pub{};
  crypto_sign_seed_keypair(pub.data(), id.priv_.data(), seed.data());
  return id;
}

Identity::~Identity() { sodium_memzero(priv_.data(), priv_.size()); }

Bytes Identity::Public() const { return Bytes(priv_.begin() + 32, priv_.end()); }

std::string Identity::DeviceID() const {
  // The namespace qualifier is needed, since inside the class the plain name finds this method and
  // not the free function. subspan(32) selects the public half.
  return identity::DeviceID(std::span<const uint8_t>(priv_).subspan(32));
}

// The label goes directly before the message with no length between them, so labels must stay
// distinguishable by themselves. No EnsureSodium call is needed here, because an Identity
// originates in FromSeed, which has already made it.
Signature Identity::Sign(std::string_view label, std::span<const uint8_t> message) const {
  Bytes m;
  m.reserve(label.size() + message.size());
  Append(m, label);
  Append(m, message);
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), priv_.data());
  return sig;
}

Signature Identity::Prove(Role role, const Digest32& transcript) const {
  Bytes m;
  // The role byte keeps an initiator's proof from passing as a responder's. VerifyProof rebuilds
  // label, role and transcript in this same order.
  m.push_back(static_cast<uint8_t>(role));
  Append(m, transcript);
  return Sign(labels::kProof, m);
}

Result<Signature> Identity::SignObject(std::span<const uint8_t> kind, uint64_t a, uint64_t b,
                                       const Digest32& digest) const {
  // 0xFFFF is the largest length two bytes can hold. One byte more would be framed as length 0,
  // and different objects could then share the same signed bytes.
  if (kind.size() > 0xFFFF) return Fail(Error::New("identity: signed object kind too long"));
  std::string id = DeviceID();
  Bytes m;
  AppendU16(m, kind.size());
  Append(m, kind);
  AppendU16(m, id.size());
  Append(m, id);
  AppendU64(m, a);
  AppendU64(m, b);
  Append(m, digest);
  return Sign(labels::kSignedObject, m);
}

// Ed25519 itself uses the first half of this same SHA-512 as its secret scalar. That is why a peer
// can convert the device's Ed25519 public key and get the public key that matches this one.
Result<X25519PrivateKey> Identity::RelayX25519Key() const {
  EnsureSodium();
  std::array<uint8_t, crypto_hash_sha512_BYTES> h{};
  if (crypto_hash_sha512(h.data(), priv_.data(), kSeedSize) != 0) {
    return Fail(Error::New("identity: relay key derivation failed"));
  }
  std::array<uint8_t, 32> scalar{};
  std::memcpy(scalar.data(), h.data(), 32);
  sodium_memzero(h.data(), h.size());
  // Clamping clears the three lowest bits, clears the top bit and sets the one below it. A first
  // byte of FF becomes F8, a last byte of FF becomes 7F, and a last byte of 00 becomes 40.
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  X25519PrivateKey key(scalar);
  sodium_memzero(scalar.data(), scalar.size());
  return key;
}

Signature Identity::SignRelayEnvelope(std::span<const uint8_t> message) const {
  return Sign(labels::kRelayEnvelope, message);
}
Signature Identity::SignRelayAuth(std::span<const uint8_t> message) const {
  return Sign(labels::kRelayAuth, message);
}
Signature Identity::SignRelayProfile(std::span<const uint8_t> message) const {
  return Sign(labels::kRelayProfile, message);
}

std::string DeviceID(std::span<const uint8_t> public_key) {
  Bytes m;
  Append(m, labels::kDeviceID);
  Append(m, public_key);
  cryptoutil::Digest d = cryptoutil::Sha256(m);
  // 16 bytes are 128 bits, and at five bits a character they need 26 characters. Changing the
  // count changes the device IDs, which SignObject also signs.
  return encoding::Base32LowerEncode(std::span<const uint8_t>(d).first(16));
}

std::string Fingerprint(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Both devices must hash the keys in the same order.
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end())) std::swap(a, b);
  Bytes m;
  Append(m, labels::kFingerprint);
  Append(m, a);
  Append(m, b);
  cryptoutil::Digest d = cryptoutil::Sha256(m);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // A space goes in before bytes 2, 4 and so on up to 14, which makes 32 digits and 7 spaces, 39
    // characters. A byte 53 hex gives '5' and then '3'.
    if (i > 0 && i % 2 == 0) out.push_back(' ');
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

bool FingerprintPatternMatches(std::string_view text) {
  size_t digits = 0;
  for (char c : text) {
    // Spaces are skipped wherever they stand, so the grouping is not checked; lower-case digits
    // and other separators are refused.
    if (c == ' ') continue;
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    ++digits;
  }
  return digits == 32;
}

Status VerifyProof(std::span<const uint8_t> peer_key, Role role, std::span<const uint8_t> sig,
                   const Digest32& transcript) {
  Bytes m;
  Append(m, labels::kProof);
  m.push_back(static_cast<uint8_t>(role));
  Append(m, transcript);
  if (!VerifyEd25519(peer_key, sig, m)) return Fail(kBadProof);
  return Ok();
}

Digest32 PairProof(std::span<const uint8_t> secret, const Digest32& transcript) {
  Bytes m;
  Append(m, labels::kPairProof);
  Append(m, transcript);
  return cryptoutil::HmacSha256(secret, m);
}

Status VerifyPairProof(std::span<const uint8_t> secret, std::span<const uint8_t> proof,
                       const Digest32& transcript) {
  Digest32 want = PairProof(secret, transcript);
  // The length is compared first, so the constant-time comparison sees two 32-byte values. An
  // empty or truncated proof ends in the same error as a wrong one.
  if (proof.size() != want.size() || !cryptoutil::ConstantTimeEqual(proof, want)) {
    return Fail(kBadPairProof);
  }
  return Ok();
}

bool VerifyRelayProfile(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                        std::span<const uint8_t> sig) {
  Bytes m;
  Append(m, labels::kRelayProfile);
  Append(m, message);
  return VerifyEd25519(public_key, sig, m);
}

bool VerifyRelayEnvelope(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                         std::span<const uint8_t> sig) {
  Bytes m;
  Append(m, labels::kRelayEnvelope);
  Append(m, message);
  return VerifyEd25519(public_key, sig, m);
}

bool VerifyRelayAuth(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> sig) {
  Bytes m;
  Append(m, labels::kRelayAuth);
  Append(m, message);
  return VerifyEd25519(public_key, sig, m);
}

}  // namespace kivo::identity
