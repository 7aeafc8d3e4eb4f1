// Sixteen lanes in AVX-512 registers; this file alone is compiled with
// -mavx512f and is only called once the processor has been seen to have it.
#if defined(__x86_64__)
#include <immintrin.h>

#include "internal/blake3/lanes_kernel.h"

namespace kivo::blake3::detail {

void HashMany16Avx512(const uint8_t* in, size_t stride, size_t blocks, const uint32_t* key, uint64_t counter,
                      bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  typedef uint32_t V __attribute__((vector_size(64)));
  HashLanes<V, 16>(in, stride, blocks, key, counter, increment, flags, flags_start, flags_end, out,
                   [](const uint8_t* base, V idx) {
                     return reinterpret_cast<V>(
                         _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, reinterpret_cast<__m512i>(idx), base, 4));
                   });
}

}  // namespace kivo::blake3::detail
#endif  // __x86_64__
