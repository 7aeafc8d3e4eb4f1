// The pieces of BLAKE3 that the hasher and its vector kernels share: the
// constants, the message schedule, and the signature of a kernel that hashes
// many equal-length inputs side by side. Internal to the blake3 package.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kivo::blake3::detail {

inline constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                                0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

enum : uint8_t {
  kChunkStart = 1,
  kChunkEnd = 2,
  kParent = 4,
  kRoot = 8,
  kKeyedHash = 16,
  kDeriveKeyContext = 32,
  kDeriveKeyMaterial = 64,
};

// Round r reads message word kSchedule[r][i] where the first round reads
// word i: each round permutes the previous round's order.
inline constexpr std::array<std::array<uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::array<uint8_t, 16> perm = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (uint8_t i = 0; i < 16; i++) s[0][i] = i;
  for (size_t r = 1; r < 7; r++) {
    for (size_t i = 0; i < 16; i++) s[r][i] = s[r - 1][perm[i]];
  }
  return s;
}();

// Hashes kLanes inputs side by side: input l starts at in + l * stride and
// is `blocks` 64-byte blocks long; its chaining value (32 bytes) goes to
// out + l * 32. Lane l uses the block counter `counter` (+ l when
// `increment`); the first block adds `flags_start` to `flags`, the last one
// `flags_end`. Chunks are 16 blocks with a stride of 1024; parent nodes are
// one block with a stride of 64.
using ManyFn = void (*)(const uint8_t* in, size_t stride, size_t blocks, const uint32_t* key, uint64_t counter,
                        bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);

void HashMany16Avx512(const uint8_t* in, size_t stride, size_t blocks, const uint32_t* key, uint64_t counter,
                      bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);
void HashMany8Avx2(const uint8_t* in, size_t stride, size_t blocks, const uint32_t* key, uint64_t counter,
                   bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);

}  // namespace kivo::blake3::detail
