// BLAKE3 (unkeyed, 32-byte output), the digest the earlier version recorded
// for its content ("blake3v1:<hex>"), in the names the import uses.
//
// Thread-safety: a Blake3 object is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/blake3/blake3.h"

namespace kivo::v1migration {

class Blake3 {
 public:
  void Update(std::span<const uint8_t> data) { h_.Update(data); }
  void Update(std::string_view s) { h_.Update(s); }
  // The digest of everything given so far; the hasher may go on afterwards.
  std::array<uint8_t, 32> Finish() const { return h_.Finalize(); }

 private:
  blake3::Hasher h_;
};

inline std::array<uint8_t, 32> Blake3Digest(std::span<const uint8_t> data) { return blake3::Hash(data); }

}  // namespace kivo::v1migration
