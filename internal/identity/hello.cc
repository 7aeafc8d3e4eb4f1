/*
 * Builds, writes and parses hellos, and hashes two encoded ones into a transcript digest.
 * NewRuntimeHello starts from NewHello and overwrites the nonce's tail with a generation, which
 * RuntimeGeneration reads back on the receiving side after DecodeHello.
 */
#include "internal/identity/hello.h"

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/identity/labels.h"

namespace kivo::identity {
namespace {

Hello MakeHello(std::span<const uint8_t> public_key) {
  Hello h;
  h.Versions = {1};
  h.PK.assign(public_key.begin(), public_key.end());
  h.Nonce = cryptoutil::RandomBytes(kNonceSize);
  return h;
}

}  // namespace

// Only the version count is written; key and nonce carry no lengths, so DecodeHello finds their
// borders by assuming 32 bytes for each.
Bytes Hello::Encode() const {
  Bytes out;
  out.reserve(1 + Versions.size() + PK.size() + Nonce.size());
  out.push_back(static_cast<uint8_t>(Versions.size()));
  out.insert(out.end(), Versions.begin(), Versions.end());
  out.insert(out.end(), PK.begin(), PK.end());
  out.insert(out.end(), Nonce.begin(), Nonce.end());
  return out;
}

uint64_t Hello::RuntimeGeneration(uint8_t negotiated_version) const {
  if (negotiated_version != 2 || Nonce.size() != kNonceSize) return 0;
  uint64_t g = 0;
  for (size_t i = 24; i < 32; ++i) g = (g << 8) | Nonce[i];
  return g;
}

Result<Hello> NewHello(std::span<const uint8_t> public_key) {
  if (public_key.size() != kPublicKeySize) return Fail(Error::New("identity: bad public key length"));
  return MakeHello(public_key);
}

Result<Hello> NewRuntimeHello(std::span<const uint8_t> public_key, uint64_t generation) {
  auto h = NewHello(public_key);
  // A failed hello and a plain one for generation 0 both leave here unchanged.
  if (!h || generation == 0) return h;
  h->Versions = {1, 2};
  // The lowest byte goes to index 31: generation 0x0102 puts 0x02 there, 0x01 at 30 and zeros at
  // 24 to 29. Bytes 0 to 23 stay random.
  for (size_t i = 0; i < 8; ++i) h->Nonce[31 - i] = static_cast<uint8_t>(generation >> (8 * i));
  return h;
}

Result<Hello> DecodeHello(std::span<const uint8_t> encoded) {
  if (encoded.empty() || encoded.size() > kMaxEncodedHello) return Fail(kBadProof);
  size_t n = encoded[0];
  // This exact length keeps the slices below in bounds. With n = 2 the input is 67 bytes: versions
  // at 1-2, key at 3-34, nonce at 35-66.
  if (n < 1 || encoded.size() != n + 65) return Fail(kBadProof);
  Hello h;
  h.Versions.assign(encoded.begin() + 1, encoded.begin() + 1 + n);
  h.PK.assign(encoded.begin() + 1 + n, encoded.begin() + 33 + n);
  h.Nonce.assign(encoded.begin() + 33 + n, encoded.end());
  return h;
}

Result<Digest32> Transcript(uint8_t version, std::span<const uint8_t> channel_binding,
                            std::span<const uint8_t> first_hello, std::span<const uint8_t> second_hello) {
  if (channel_binding.empty() || channel_binding.size() > kMaxChannelBinding) return Fail(kBadProof);
  if (first_hello.size() > 0xFFFF || second_hello.size() > 0xFFFF) return Fail(kBadProof);
  cryptoutil::Sha256Stream h;
  h.Update(labels::kTranscript);
  h.Update(std::span<const uint8_t>(&version, 1));
  // The length before each part fixes where it ends, so bytes cannot move from one part to the
  // next and give the same hash. A part of 300 bytes is prefixed with 0x01 0x2C. Both sides must
  // pass the hellos in the same order to get equal digests.
  for (auto part : {channel_binding, first_hello, second_hello}) {
    uint8_t len[2] = {static_cast<uint8_t>(part.size() >> 8), static_cast<uint8_t>(part.size())};
    h.Update(std::span<const uint8_t>(len, 2));
    h.Update(part);
  }
  return h.Finish();
}

}  // namespace kivo::identity
