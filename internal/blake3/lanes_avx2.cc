// Eight lanes in AVX2 registers; this file alone is compiled with -mavx2 and
// is only called once the processor has been seen to have it.
#if defined(__x86_64__)
#include <immintrin.h>

#include "internal/blake3/lanes_kernel.h"

namespace kivo::blake3::detail {

namespace {

// The eight rows (one lane's eight words each) turned into eight columns
// (one word of every lane each).
inline void Transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; i++) {
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int h = 0; h < 2; h++) {
    u[4 * h + 0] = _mm256_unpacklo_epi64(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 1] = _mm256_unpackhi_epi64(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 2] = _mm256_unpacklo_epi64(t[4 * h + 1], t[4 * h + 3]);
    u[4 * h + 3] = _mm256_unpackhi_epi64(t[4 * h + 1], t[4 * h + 3]);
  }
  for (int j = 0; j < 4; j++) {
    r[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
    r[4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
  }
}

}  // namespace

void HashMany8Avx2(const uint8_t* in, size_t stride, size_t blocks, const uint32_t* key, uint64_t counter,
                   bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  typedef uint32_t V __attribute__((vector_size(32)));
  // A block of each lane is two plain loads, and a transpose of two 8 x 8
  // word matrices makes the message words: gathers, word by word, took
  // about a quarter of the time on processors with slow gathers.
  HashLanesLoaded<V, 8>(in, stride, blocks, key, counter, increment, flags, flags_start, flags_end, out,
                        [stride](const uint8_t* base, V, size_t b, V* m) {
                          __m256i lo[8], hi[8];
                          for (int l = 0; l < 8; l++) {
                            const uint8_t* p = base + static_cast<size_t>(l) * stride + b * 64;
                            lo[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                            hi[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
                          }
                          Transpose8(lo);
                          Transpose8(hi);
                          for (int j = 0; j < 8; j++) {
                            m[j] = reinterpret_cast<V>(lo[j]);
                            m[8 + j] = reinterpret_cast<V>(hi[j]);
                          }
                        });
}

}  // namespace kivo::blake3::detail
#endif  // __x86_64__
