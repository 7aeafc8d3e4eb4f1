/*
 * Builds, reads, checks and opens the signed envelope that carries a transfer's wrapped content
 * key. Sealing and verifying both build the same canonical body from the fields; its hash
 * authenticates the key wrap, and the body followed by the wrapped key is what gets signed.
 * Opening feeds that body and the same origin, ids and public keys back through one shared
 * derivation, so a difference on either side makes the unwrap fail. Received JSON goes through
 * ParseEnvelope, then VerifyEnvelope, then OpenCEK. No state is kept between calls.
 */
#include "internal/relaycrypto/envelope.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/identity/identity.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/relaycrypto/errors.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relaycrypto/labels.h"
#include "internal/relaycrypto/primitives.h"

namespace kivo::relaycrypto {

using detail::Builder;

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. The key names must match those EnvelopeFromJson looks up, or the field silently reads
// back as its default.
nlohmann::ordered_json Envelope::ToJson() const {
  nlohmann::ordered_json j;
  j["v"] = v;
  j["transfer_id"] = transfer_id;
  j["sender_id"] = sender_id;
  j["recipient_id"] = recipient_id;
  j["created_ms"] = created_ms;
  j["expires_ms"] = expires_ms;
  j["chunk_size"] = chunk_size;
  j["total_chunks"] = total_chunks;
  j["total_ciphertext_bytes"] = total_ciphertext_bytes;
  j["eph_pub"] = eph_pub;
  j["wrapped_cek"] = wrapped_cek;
  j["chunk_hashes"] = chunk_hashes;
  j["sig"] = sig;
  return j;
}

namespace {

// Returns false only for a present value of the wrong type or range; absent and null leave `out`
// untouched and count as success. Unsigned values are tested first because is_number_integer() is
// true for them too: 18446744073709551615 would otherwise be converted to a negative int64.
bool ReadInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Follows ReadInt's rule for absent and null, so a caller cannot tell a missing member from one
// holding an empty string.
bool ReadString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Insisting on the exact length lets callers copy the result into fixed arrays without a further
// size check.
std::optional<std::vector<uint8_t>> DecodeExact(std::string_view text, size_t n) {
  auto b = encoding::Base64UrlDecode(text);
  if (!b || b->size() != n) return std::nullopt;
  return std::move(*b);
}

// Condenses label and body to one digest, which ties the wrapped key to every field in the body:
// change one and AES-GCM refuses to open it.
cryptoutil::Digest EnvelopeAAD(std::span<const uint8_t> body) {
  Builder b;
  b.Reserve(labels::kEnvelopeAAD.size() + body.size());
  b.Raw(labels::kEnvelopeAAD).Raw(body);
  return cryptoutil::Sha256(b.bytes());
}

// The destructor wipes the key. Declaring it also removes the implicit move, so returning one
// makes a copy, and each copy wipes its own key when it goes.
struct WrapParams {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> nonce{};
  ~WrapParams() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Both sides must arrive at identical inputs. The sealer passes the recipient's converted Ed25519
// key as `recipient_x`, the opener its own X25519 public key, and the unwrap works only if the two
// are equal.
Result<WrapParams> DeriveWrapParams(std::string_view origin, std::string_view sender_id,
                                    std::string_view recipient_id, std::string_view transfer_id,
                                    std::span<const uint8_t> shared, std::span<const uint8_t> eph_pub,
                                    std::span<const uint8_t> recipient_x) {
  auto o = NormalizeRelayOrigin(origin);
  if (!o) return Fail(o.error());
  Builder salt_in;
  salt_in.Raw(labels::kWrapSalt).Field(*o).Field(sender_id).Field(recipient_id).Field(transfer_id);
  if (!salt_in.ok()) return Fail(kInvalidEnvelope);
  cryptoutil::Digest salt = cryptoutil::Sha256(salt_in.bytes());
  // The two infos differ only in their label, which is what keeps the key and nonce outputs apart
  // under the same secret and salt.
  Builder key_info, nonce_info;
  key_info.Raw(labels::kWrapKey).Raw(eph_pub).Raw(recipient_x);
  nonce_info.Raw(labels::kWrapNonce).Raw(eph_pub).Raw(recipient_x);
  WrapParams w;
  // The nonce is derived, so the envelope need not carry it. Nothing here depends on the body: the
  // same ephemeral key with the same origin, recipient and ids yields the same key and nonce, so
  // each sealing needs a fresh ephemeral key.
  if (!detail::Hkdf(shared, salt, key_info.bytes(), w.key) || !detail::Hkdf(shared, salt, nonce_info.bytes(), w.nonce))
    return Fail(kDecryptionFailed);
  return w;
}

}  // namespace

Result<Envelope> EnvelopeFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(kInvalidEnvelope);
  Envelope e;
  bool ok = ReadInt(j, "v", e.v) && ReadString(j, "transfer_id", e.transfer_id) &&
            ReadString(j, "sender_id", e.sender_id) && ReadString(j, "recipient_id", e.recipient_id) &&
            ReadInt(j, "created_ms", e.created_ms) && ReadInt(j, "expires_ms", e.expires_ms) &&
            ReadInt(j, "chunk_size", e.chunk_size) && ReadInt(j, "total_chunks", e.total_chunks) &&
            ReadInt(j, "total_ciphertext_bytes", e.total_ciphertext_bytes) && ReadString(j, "eph_pub", e.eph_pub) &&
            ReadString(j, "wrapped_cek", e.wrapped_cek) && ReadString(j, "sig", e.sig);
  if (!ok) return Fail(kInvalidEnvelope);
  // The array size is capped before reserve, so the input cannot dictate a larger allocation. The
  // strings are only type-checked here; VerifyEnvelope decodes them and compares their count with
  // total_chunks.
  if (auto it = j.find("chunk_hashes"); it != j.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > static_cast<size_t>(kMaxChunks)) return Fail(kInvalidEnvelope);
    e.chunk_hashes.reserve(it->size());
    for (const auto& h : *it) {
      if (!h.is_string()) return Fail(kInvalidEnvelope);
      e.chunk_hashes.push_back(h.get<std::string>());
    }
  }
  return e;
}

Result<Envelope> ParseEnvelope(std::string_view json) {
  // An envelope of 4096 hashes is about 190 KB; a single frame allows 256 KiB.
  auto j = jsonutil::ParseStrict(json, {.max_bytes = 262144, .max_depth = 4});
  if (!j) return Fail(kInvalidEnvelope);
  return EnvelopeFromJson(*j);
}

// The ephemeral key and hashes come in as raw bytes, and their text forms in `e` are not read. The
// caller must therefore pass bytes that belong to that same envelope. wrapped_cek and sig are not
// part of the body either.
Result<std::vector<uint8_t>> CanonicalEnvelopeBody(std::string_view origin, std::span<const uint8_t> eph_pub,
                                                   std::span<const Hash32> chunk_hashes, const Envelope& e) {
  auto o = NormalizeRelayOrigin(origin);
  if (!o) return Fail(o.error());
  // These checks also guard the casts below: times and the ciphertext total are at least 1, so
  // converting them to unsigned cannot wrap.
  if (e.v != 1 || !ValidTransferID(e.transfer_id) || e.sender_id.empty() || e.recipient_id.empty() ||
      e.created_ms < 1 || e.created_ms >= e.expires_ms || e.chunk_size < 1 || e.total_chunks < 1 ||
      e.total_chunks > kMaxChunks || e.total_ciphertext_bytes < 1 || eph_pub.size() != 32 ||
      chunk_hashes.size() != static_cast<size_t>(e.total_chunks))
    return Fail(kInvalidEnvelope);
  // Each hash has a fixed 32 bytes, so they can be joined without separators and still stay
  // distinct by position. The body takes 32 bytes for them whether there are 2 chunks or many.
  cryptoutil::Sha256Stream hashes;
  for (const Hash32& h : chunk_hashes) hashes.Update(h);
  Builder b;
  // This order is the signed format. Moving, adding or resizing a field makes signatures from
  // peers with the old order fail, and kMinBody in OpenCEK has to change with it.
  b.Raw(labels::kEnvelopeBody)
      .Field(*o)
      .U8(1)
      .Field(e.transfer_id)
      .Field(e.sender_id)
      .Field(e.recipient_id)
      .U64(static_cast<uint64_t>(e.created_ms))
      .U64(static_cast<uint64_t>(e.expires_ms))
      .U32(static_cast<uint32_t>(e.chunk_size))
      .U32(static_cast<uint32_t>(e.total_chunks))
      .U64(static_cast<uint64_t>(e.total_ciphertext_bytes))
      .Raw(eph_pub)
      .Raw(hashes.Finish());
  if (!b.ok()) return Fail(kInvalidEnvelope);
  return std::move(b.bytes());
}

// Sealing does not enforce the lifetime limit or the upper chunk sizes; an envelope beyond them
// seals and is then refused by VerifyEnvelope.
Result<Envelope> SealEnvelope(const Signer* signer, const EnvelopeSealInput& in) {
  if (signer == nullptr || in.content_key.size() != 32) return Fail(kInvalidInput);
  auto origin = NormalizeRelayOrigin(in.origin);
  if (!origin) return Fail(origin.error());
  auto recipient_x = Ed25519PublicToX25519(in.recipient_public_key);
  if (!recipient_x) return Fail(recipient_x.error());

  detail::EnsureSodium();
  std::array<uint8_t, 32> eph_priv{};
  if (in.ephemeral_key) {
    eph_priv = *in.ephemeral_key;
  } else {
    randombytes_buf(eph_priv.data(), eph_priv.size());
  }
  std::array<uint8_t, 32> eph_pub{}, shared{};
  // crypto_scalarmult reports failure when the agreement comes out all zero, so an unusable
  // recipient key ends as kInvalidKey. The private half is wiped before the result is examined,
  // which covers both outcomes.
  bool agreed = crypto_scalarmult_base(eph_pub.data(), eph_priv.data()) == 0 &&
                crypto_scalarmult(shared.data(), eph_priv.data(), recipient_x->data()) == 0;
  sodium_memzero(eph_priv.data(), eph_priv.size());
  if (!agreed) {
    sodium_memzero(shared.data(), shared.size());
    return Fail(kInvalidKey);
  }

  Envelope e;
  e.v = 1;
  e.transfer_id = in.transfer_id;
  e.sender_id = signer->DeviceID();
  e.recipient_id = identity::DeviceID(in.recipient_public_key);
  e.created_ms = in.created_ms;
  e.expires_ms = in.expires_ms;
  e.chunk_size = in.chunk_size;
  e.total_chunks = in.total_chunks;
  e.total_ciphertext_bytes = in.total_ciphertext_bytes;
  e.eph_pub = encoding::Base64UrlEncode(eph_pub);
  e.chunk_hashes.reserve(in.chunk_hashes.size());
  for (const Hash32& h : in.chunk_hashes) e.chunk_hashes.push_back(encoding::Base64UrlEncode(h));

  // Bad transfer ids, times and hash counts are caught here. The origin is normalised a second
  // time inside, so NormalizeRelayOrigin has to accept its own output.
  auto body = CanonicalEnvelopeBody(*origin, eph_pub, in.chunk_hashes, e);
  if (!body) {
    sodium_memzero(shared.data(), shared.size());
    return Fail(body.error());
  }
  auto wrap = DeriveWrapParams(*origin, e.sender_id, e.recipient_id, e.transfer_id, shared, eph_pub, *recipient_x);
  sodium_memzero(shared.data(), shared.size());
  if (!wrap) return Fail(wrap.error());
  cryptoutil::Digest aad = EnvelopeAAD(*body);
  // 32 key bytes plus the 16-byte GCM tag.
  std::array<uint8_t, 48> wrapped{};
  if (!detail::AesGcmSeal(wrap->key, wrap->nonce, aad, in.content_key, wrapped)) return Fail(kInvalidInput);
  e.wrapped_cek = encoding::Base64UrlEncode(wrapped);

  // The signature covers the body and then the wrapped key, in the order VerifyEnvelope rebuilds.
  // The digest above had to be taken first, as `body` is moved from here.
  std::vector<uint8_t> signed_part = std::move(*body);
  signed_part.insert(signed_part.end(), wrapped.begin(), wrapped.end());
  e.sig = encoding::Base64UrlEncode(signer->SignRelayEnvelope(signed_part));
  return e;
}

Result<VerifiedEnvelope> VerifyEnvelope(std::string_view origin, std::string_view recipient_id,
                                        std::span<const uint8_t> sender_public_key, const Envelope& e,
                                        runtime::TimePoint now) {
  auto o = NormalizeRelayOrigin(origin);
  if (!o) return Fail(o.error());
  if (e.v != 1 || e.recipient_id != recipient_id) return Fail(kInvalidEnvelope);
  // A device never accepts an envelope from itself.
  if (e.sender_id.empty() || e.sender_id == recipient_id) return Fail(kInvalidEnvelope);
  // Ties the key to the claimed id before any signature work, so a wrong key is reported as
  // kInvalidKey and not as a bad signature.
  if (sender_public_key.size() != 32 || identity::DeviceID(sender_public_key) != e.sender_id)
    return Fail(kInvalidKey);

  // With now = T, created T+300,000 passes and T+300,001 fails; expires = T already counts as
  // expired. An expiry before creation, such as created T+1000 and expires T+500, passes this test
  // and is refused later by CanonicalEnvelopeBody.
  int64_t now_ms = runtime::ToUnixMs(now);
  // Written to stay clear of overflow for hostile values near the int64
  // limits: the differences are only formed once both ends are sane.
  if (e.created_ms < 1 || now_ms >= e.expires_ms || e.created_ms - now_ms > kMaxFutureMs ||
      e.expires_ms - e.created_ms > kMaxLifetimeMs)
    return Fail(kExpired);

  if (e.total_chunks < 1 || e.total_chunks > kMaxChunks ||
      e.chunk_hashes.size() != static_cast<size_t>(e.total_chunks))
    return Fail(kInvalidEnvelope);
  // A lone chunk may be small, a split transfer may not: 262,143 is accepted for one chunk and
  // refused for two.
  if (e.total_chunks == 1 ? (e.chunk_size < 1 || e.chunk_size > kSingleChunkMax)
                          : (e.chunk_size < 262'144 || e.chunk_size > 4'194'304))
    return Fail(kInvalidEnvelope);

  VerifiedEnvelope v;
  auto eph = DecodeExact(e.eph_pub, 32);
  auto wrapped = DecodeExact(e.wrapped_cek, 48);
  if (!eph || !wrapped) return Fail(kInvalidEnvelope);
  // Decoded apart from the other fields so that a malformed signature gets the same error as one
  // that does not verify.
  auto sig = DecodeExact(e.sig, 64);
  if (!sig) return Fail(kInvalidSignature);
  v.chunk_hashes.reserve(e.chunk_hashes.size());
  for (const std::string& h : e.chunk_hashes) {
    auto raw = DecodeExact(h, 32);
    if (!raw) return Fail(kInvalidEnvelope);
    Hash32 a{};
    std::copy(raw->begin(), raw->end(), a.begin());
    v.chunk_hashes.push_back(a);
  }
  std::copy(eph->begin(), eph->end(), v.eph_pub.begin());
  auto body = CanonicalEnvelopeBody(*o, v.eph_pub, v.chunk_hashes, e);
  if (!body) return Fail(body.error());

  Builder m;
  m.Reserve(body->size() + wrapped->size());
  m.Raw(*body).Raw(*wrapped);
  if (!identity::VerifyRelayEnvelope(sender_public_key, m.bytes(), *sig)) return Fail(kInvalidSignature);

  // The result is filled in only once the signature holds, and it keeps the exact signed body
  // because OpenCEK needs those bytes for the AAD.
  v.envelope = e;
  v.wrapped_cek = std::move(*wrapped);
  v.body = std::move(*body);
  return v;
}

// The signature and time window are not examined here, so VerifyEnvelope has to come first.
Result<std::vector<uint8_t>> OpenCEK(const Signer* signer, std::string_view origin, const VerifiedEnvelope& v) {
  if (signer == nullptr) return Fail(kInvalidInput);
  auto o = NormalizeRelayOrigin(origin);
  if (!o) return Fail(o.error());
  // The verified envelope is a plain value that any caller can build or
  // alter, so what the unwrap reads is checked here again: the wrapped key
  // must be 48 bytes, the body at least its fixed fields, and the raw
  // ephemeral key the one the signed envelope names.
  constexpr size_t kMinBody = 23 + 2 + 1 + 2 + 2 + 2 + 8 + 8 + 4 + 4 + 8 + 32 + 32;
  // The minimum adds up to 128 bytes, counting each variable-length text as only its two-byte
  // prefix.
  if (v.wrapped_cek.size() != 48 || v.body.size() < kMinBody) return Fail(kInvalidEnvelope);
  auto named = encoding::Base64UrlDecode(v.envelope.eph_pub);
  if (!named || named->size() != 32 || !std::equal(named->begin(), named->end(), v.eph_pub.begin()))
    return Fail(kInvalidKey);

  auto own = signer->RelayX25519Key();
  if (!own) return Fail(kInvalidKey);
  std::array<uint8_t, 32> own_pub = own->PublicKey();
  detail::EnsureSodium();
  // A low-order ephemeral key makes the agreement all zero; libsodium
  // refuses that, so such an envelope can never unwrap to a guessable key.
  std::array<uint8_t, 32> shared{};
  if (crypto_scalarmult(shared.data(), own->Bytes().data(), v.eph_pub.data()) != 0) {
    sodium_memzero(shared.data(), shared.size());
    return Fail(kDecryptionFailed);
  }
  auto wrap = DeriveWrapParams(*o, v.envelope.sender_id, v.envelope.recipient_id, v.envelope.transfer_id, shared,
                               v.eph_pub, own_pub);
  sodium_memzero(shared.data(), shared.size());
  if (!wrap) return Fail(wrap.error());
  cryptoutil::Digest aad = EnvelopeAAD(v.body);
  std::vector<uint8_t> cek(32);
  // A different origin, recipient key, id or body all end here as a tag mismatch, so the error
  // does not tell which one differed.
  if (!detail::AesGcmOpen(wrap->key, wrap->nonce, aad, v.wrapped_cek, cek)) return Fail(kDecryptionFailed);
  return cek;
}

}  // namespace kivo::relaycrypto
