/*
 * Derives the relay's identifiers and signs owner requests, with every origin passing through one
 * normaliser before it is hashed or signed. Variable-length values are written with a length
 * prefix, so neighbouring fields cannot run into each other and yield the same bytes. Signing
 * fixes the nonce and timestamp first, hashes the body, builds the payload from these and then
 * returns the same texts beside the signature.
 */
#include "internal/relaycrypto/ids.h"

#include <chrono>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/relaycrypto/errors.h"
#include "internal/relaycrypto/labels.h"
#include "internal/relaycrypto/primitives.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/http_url.h"

namespace kivo::relaycrypto {

using detail::Builder;

Result<std::string> NormalizeRelayOrigin(std::string_view text) {
  auto origin = urlparse::NormalizeRelayOrigin(text);
  if (!origin) return Fail(kInvalidOrigin);
  return origin;
}

Result<std::string> DeriveMailboxID(std::string_view origin, std::span<const uint8_t> public_key) {
  auto o = NormalizeRelayOrigin(origin);
  if (!o) return Fail(o.error());
  // Checked after the origin, so a call with both wrong reports kInvalidOrigin.
  if (public_key.size() != 32) return Fail(kInvalidKey);
  Builder b;
  b.Raw(labels::kMailbox).Field(*o).Raw(public_key);
  // The origin is the only length-prefixed piece here, so a failed build means that it was too
  // long.
  if (!b.ok()) return Fail(kInvalidOrigin);
  cryptoutil::Digest d = cryptoutil::Sha256(b.bytes());
  // The first 20 bytes are 160 bits, which at 5 bits a character give exactly 32 characters with
  // no remainder.
  return encoding::Base32LowerEncode(std::span<const uint8_t>(d).first(20));
}

std::string TokenHash(std::string_view token) { return cryptoutil::Sha256Hex(token); }

Result<std::string> NewDeliveryToken() {
  std::vector<uint8_t> raw = cryptoutil::RandomBytes(32);
  return encoding::Base64UrlEncode(raw);
}

Result<std::vector<uint8_t>> OwnerAuthPayload(std::string_view origin, std::string_view method,
                                              std::string_view path, std::string_view timestamp,
                                              std::string_view nonce, std::span<const uint8_t> body_hash) {
  auto o = NormalizeRelayOrigin(origin);
  if (!o) return Fail(o.error());
  std::string m(textutil::TrimSpace(method));
  // Upper-cases ASCII letters only, so the signed bytes do not depend on the locale.
  for (char& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (m.empty() || path.empty() || timestamp.empty() || nonce.empty() || body_hash.size() != 32)
    return Fail(kInvalidInput);
  Builder b;
  // The hash needs no length prefix: it was checked to be 32 bytes and comes last.
  b.Field(*o).Field(m).Field(path).Field(timestamp).Field(nonce).Raw(body_hash);
  if (!b.ok()) return Fail(kInvalidInput);
  return std::move(b.bytes());
}

Result<OwnerAuth> SignOwnerAuth(const Signer* signer, std::string_view origin, std::string_view method,
                                std::string_view path, std::span<const uint8_t> body, runtime::TimePoint now,
                                std::string_view nonce) {
  if (signer == nullptr) return Fail(kInvalidInput);
  OwnerAuth out;
  out.nonce = nonce.empty() ? encoding::Base64UrlEncode(cryptoutil::RandomBytes(16)) : std::string(nonce);
  // The cast drops the fraction: 1,700,000,000.999 s is signed as 1700000000.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Unix seconds of a time before 1970 would be negative; the relay reads
  // the text as is, so it is signed as is too.
  out.timestamp = std::to_string(secs);
  cryptoutil::Digest body_hash = cryptoutil::Sha256(body);
  // Uses the texts stored in out, so what the caller sends is exactly what was signed.
  auto payload = OwnerAuthPayload(origin, method, path, out.timestamp, out.nonce, body_hash);
  if (!payload) return Fail(payload.error());
  std::array<uint8_t, 64> sig = signer->SignRelayAuth(*payload);
  out.public_key = encoding::Base64UrlEncode(signer->Public());
  out.signature = encoding::Base64UrlEncode(sig);
  return out;
}

}  // namespace kivo::relaycrypto
