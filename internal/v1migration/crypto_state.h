// The unlocked key state of an earlier-version profile.
//
// CryptoState holds the master key, the content keys of the profile's
// catalog and where the profile keeps its database and blobs. It exists
// only unlocked (unlock.h builds it whole or not at all); the Source that
// receives it owns it and calls Close when done, which overwrites every key
// with zeros. Open reads a protected value: a "KVP3" content envelope under
// a catalog key, or else a JSON envelope under the master key.
//
// Thread-safety: once built, keys are only read, so Open may run on several
// threads at once; Close must not overlap an Open.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/v1migration/secret_bytes.h"

namespace kivo::v1migration {

struct ContentKey {
  std::string group;
  std::string space;
  uint64_t epoch = 0;
  SecretBytes key;  // 32 bytes, a private copy
};

// The most content keys a catalog may hold in all.
inline constexpr size_t kMaxContentKeys = 4096;

class CryptoState {
 public:
  CryptoState() = default;
  ~CryptoState() { Close(); }
  CryptoState(CryptoState&&) = default;
  CryptoState& operator=(CryptoState&&) = default;
  CryptoState(const CryptoState&) = delete;
  CryptoState& operator=(const CryptoState&) = delete;

  // The plaintext of a protected value bound to `aad`.
  Result<SecretBytes> Open(std::span<const uint8_t> value, std::span<const uint8_t> aad) const;
  // Fills `keys` from the plaintext of the content key catalog.
  Status LoadCatalog(std::span<const uint8_t> plaintext);
  void Close();

  SecretBytes master;
  std::map<std::string, ContentKey, std::less<>> keys;
  std::string database;
  std::string blob_root;
  std::string source_id;
  bool v3 = false;
  std::string profile_id;
};

}  // namespace kivo::v1migration
