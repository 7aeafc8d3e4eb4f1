// The many-lane compression loop, written once with the compiler's vector
// types and compiled once per instruction set (lanes_avx2.cc,
// lanes_avx512.cc). Everything here has internal linkage so that the
// differently compiled copies never meet at link time.
#pragma once

#include <cstring>
#include <utility>

#include "internal/blake3/kernel.h"

namespace {

template <typename V, int N>
inline V Rotr(V x) {
  return (x >> N) | (x << (32 - N));
}

// Rotations by whole bytes. Without AVX-512's lane rotate a shift pair and
// an OR cost three instructions where one byte shuffle does it, and G
// rotates by 16 and 8 in every call.
// Byte i of each 32-bit word moves to byte (i + k) % 4 of the same word
// (a shuffle both compilers take: GCC from 12 and clang).
template <int K, typename B, size_t... I>
inline B RotateWordBytes(B x, std::index_sequence<I...>) {
  return __builtin_shufflevector(x, x, static_cast<int>((I / 4) * 4 + (I % 4 + K) % 4)...);
}

template <typename V, int N>
inline V RotrBytes(V x) {
  if constexpr (sizeof(V) == 32) {
    typedef uint8_t B __attribute__((vector_size(32)));
    return reinterpret_cast<V>(RotateWordBytes<N / 8>(reinterpret_cast<B>(x), std::make_index_sequence<32>{}));
  } else {
    return Rotr<V, N>(x);
  }
}

template <typename V>
inline void G(V* v, int a, int b, int c, int d, V mx, V my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = RotrBytes<V, 16>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = Rotr<V, 12>(v[b] ^ v[c]);
  v[a] = v[a] + v[b] + my;
  v[d] = RotrBytes<V, 8>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = Rotr<V, 7>(v[b] ^ v[c]);
}

// `Load(in, idx, b, m)` fills m[j], for every lane l, with the 32-bit word
// j of block b of that lane's input, the word at in + 4 * (idx[l] + 16 b + j).
template <typename V, int W, typename Load>
inline void HashLanesLoaded(const uint8_t* in, size_t stride, size_t blocks, const uint32_t* key, uint64_t counter,
                            bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out,
                            Load load) {
  using kivo::blake3::detail::kIV;
  using kivo::blake3::detail::kSchedule;
  V h[8];
  for (int i = 0; i < 8; i++) h[i] = V{} + key[i];
  V lo, hi, idx;
  for (int l = 0; l < W; l++) {
    uint64_t c = counter + (increment ? static_cast<uint64_t>(l) : 0);
    lo[l] = static_cast<uint32_t>(c);
    hi[l] = static_cast<uint32_t>(c >> 32);
    idx[l] = static_cast<uint32_t>(static_cast<size_t>(l) * stride / 4);
  }
  for (size_t b = 0; b < blocks; b++) {
    uint32_t bf = flags | (b == 0 ? flags_start : 0) | (b + 1 == blocks ? flags_end : 0);
    V m[16];
    load(in, idx, b, m);
    V v[16] = {h[0],         h[1],         h[2],         h[3],         h[4],  h[5],  h[6],         h[7],
               V{} + kIV[0], V{} + kIV[1], V{} + kIV[2], V{} + kIV[3], lo,    hi,    V{} + 64u, V{} + bf};
    for (int r = 0; r < 7; r++) {
      const auto& s = kSchedule[r];
      G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; i++) h[i] = v[i] ^ v[i + 8];
  }
  for (int l = 0; l < W; l++) {
    for (int i = 0; i < 8; i++) {
      uint32_t w = h[i][l];
      std::memcpy(out + static_cast<size_t>(l) * 32 + static_cast<size_t>(i) * 4, &w, 4);
    }
  }
}

// `Gather(in, idx)` loads, for every lane l, the 32-bit word at
// in + 4 * idx[l].
template <typename V, int W, typename Gather>
inline void HashLanes(const uint8_t* in, size_t stride, size_t blocks, const uint32_t* key, uint64_t counter,
                      bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out,
                      Gather gather) {
  HashLanesLoaded<V, W>(in, stride, blocks, key, counter, increment, flags, flags_start, flags_end, out,
                        [&](const uint8_t* base, V idx, size_t b, V* m) {
                          for (int j = 0; j < 16; j++) m[j] = gather(base, idx + static_cast<uint32_t>(b * 16 + j));
                        });
}

}  // namespace
