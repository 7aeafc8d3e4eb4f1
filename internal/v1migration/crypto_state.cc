/*
 * Decrypts protected values with keys held in memory and fills the content key map from a decoded
 * catalog. Open picks the format by the first four bytes: "KVP3" values name a catalog key by id
 * and epoch, and other values are parsed as JSON envelopes under the master key. LoadCatalog must
 * therefore run before Open can read a "KVP3" value. Close empties both key stores, after which
 * "KVP3" lookups end as missing content.
 */
#include "internal/v1migration/crypto_state.h"

#include <cstring>

#include "internal/base/gcc_warnings.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration {
namespace {

// The fields add up as 4 + 2 + 1 + 2 + 8 + 24 = 41; the key id follows the nonce, then the
// ciphertext with its tag.
constexpr size_t kEnvelopeHeader = 41;  // magic, version, cipher, id length, epoch, nonce
constexpr size_t kTag = 16;
constexpr size_t kMaxGroups = 128;
constexpr uint64_t kMaxGroupKeys = 1024;

uint64_t BE(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

void PutBE64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

Result<SecretBytes> CryptoState::Open(std::span<const uint8_t> value, std::span<const uint8_t> aad) const {
  if (value.size() < 4 || std::memcmp(value.data(), "KVP3", 4) != 0) {
    auto env = Encrypted::Parse(value);
    if (!env) return Fail(env.error());
    return env->Open(master.span(), aad);
  }
  // The least size is 41 + 16 + 1 = 58 bytes, which covers the fixed header, so the fixed-offset
  // reads below stay in range.
  if (value.size() < kEnvelopeHeader + kTag + 1) return Fail(kErrUnsupportedSource);
  const uint64_t version = BE(value.subspan(4, 2));
  const uint8_t cipher = value[6];
  const size_t id_len = size_t(BE(value.subspan(7, 2)));
  // The size is checked again with the real id length: an id of 200 bytes needs at least 257 bytes
  // in all.
  if (version != 3 || cipher != 1 || id_len == 0 || value.size() < id_len + kEnvelopeHeader + kTag) {
    return Fail(kErrUnsupportedSource);
  }
  auto epoch_bytes = value.subspan(9, 8);
  auto nonce = value.subspan(17, 24);
  auto id_bytes = value.subspan(kEnvelopeHeader, id_len);
  auto ciphertext = value.subspan(kEnvelopeHeader + id_len);
  std::string_view id(reinterpret_cast<const char*>(id_bytes.data()), id_bytes.size());
  auto it = keys.find(id);
  // An epoch mismatch counts as a missing key, since the stored key belongs to another generation
  // of that id.
  if (it == keys.end() || it->second.epoch != BE(epoch_bytes)) return Fail(kErrContentMissing);
  const ContentKey& ck = it->second;

  // The record key is derived per group, so the catalog key never decrypts content directly.
  std::vector<uint8_t> info;
  FieldBE(info, label::kContentKey);
  FieldBE(info, label::kContentPurpose);
  SecretBytes record_key = Derive(ck.key.span(), Bytes(ck.group), info);

  std::vector<uint8_t> ad;
  FieldBE(ad, label::kContentAAD);
  const uint8_t v3[2] = {0, 3};
  FieldBE(ad, std::span<const uint8_t>(v3));
  FieldBE(ad, "XChaCha20Poly1305");
  FieldBE(ad, ck.group);
  FieldBE(ad, id_bytes);
  FieldBE(ad, epoch_bytes);
  FieldBE(ad, label::kContentPurpose);
  FieldBE(ad, aad);
  return OpenRaw(record_key.span(), nonce, ciphertext, ad);
}

// Keys enter the map before their group's digest is checked, so a state whose load was refused
// must be discarded.
Status CryptoState::LoadCatalog(std::span<const uint8_t> plaintext) {
  Postcard p(plaintext);
  if (p.Number() != 1) return Fail(kErrUnsupportedSource);
  if (p.Number() == 0) return Fail(kErrUnsupportedSource);
  const uint64_t groups = p.Number();
  if (!p.ok() || groups > kMaxGroups) return Fail(kErrUnsupportedSource);
  for (uint64_t g = 0; g < groups; ++g) {
    std::string group = p.Text();
    std::string space = p.Text();
    const uint64_t count = p.Number();
    if (!p.ok() || group.empty() || space.empty() || count < 1 || count > kMaxGroupKeys) {
      return Fail(kErrUnsupportedSource);
    }
    std::vector<uint8_t> digest_input;
    // GCC 12 takes this range insert into an empty std::vector for a write past the end.
    KIVO_GCC_IGNORE("-Wstringop-overflow")
    digest_input.insert(digest_input.end(), label::kGroupCatalog.begin(), label::kGroupCatalog.end());
    KIVO_GCC_RESTORE
    FieldBE(digest_input, group);
    FieldBE(digest_input, space);
    PutBE64(digest_input, count);
    for (uint64_t k = 0; k < count; ++k) {
      std::string id = p.Text();
      const uint64_t epoch = p.Number();
      auto key = p.Vector();
      // The total is tested before inserting: with 4096 keys present, the next one is refused.
      if (!p.ok() || id.empty() || key.size() != 32 || keys.size() >= kMaxContentKeys || keys.contains(id)) {
        // The digest input contains raw keys, so it is wiped on this exit as well as after
        // hashing.
        Wipe(digest_input);
        return Fail(kErrUnsupportedSource);
      }
      FieldBE(digest_input, id);
      PutBE64(digest_input, epoch);
      FieldBE(digest_input, key);
      keys.emplace(id, ContentKey{group, space, epoch, SecretBytes(key)});
    }
    auto want = p.Take(32);
    auto got = cryptoutil::Sha256(digest_input);
    Wipe(digest_input);
    if (!p.ok() || !cryptoutil::ConstantTimeEqual(want, got)) return Fail(kErrUnsupportedSource);
  }
  if (!p.Done()) return Fail(kErrUnsupportedSource);
  return Ok();
}

void CryptoState::Close() {
  master.Clear();
  for (auto& [id, k] : keys) k.key.Clear();
  keys.clear();
}

}  // namespace kivo::v1migration
