/*
 * Turns a bitmap of held chunks into a payload byte count by summing each chunk's share, and keeps
 * the highest sum as the figure to report.
 */
#include "engine/relaysend/direct_progress.h"

#include <algorithm>

#include "engine/relaysend/chunk_window.h"

namespace kivo::engine::relaysend {

int64_t SealedChunkBytes(int64_t i, int64_t chunk_size, int64_t ciphertext_total) {
  const int64_t span = chunk_size + kSealTagBytes;
  return std::max<int64_t>(0, std::min(span, ciphertext_total - i * span));
}

int64_t ChunkPayloadBytes(int64_t i, int64_t chunk_size, int64_t ciphertext_total, int64_t header_len) {
  // With 100-byte chunks, a 130-byte header and 298 sealed bytes, chunk 0 gives 116 - 130 - 16 =
  // -30, clamped to 0, and chunk 1 gives 116 - 30 - 16 = 70.
  const int64_t n = SealedChunkBytes(i, chunk_size, ciphertext_total) -
                    std::max<int64_t>(header_len - i * chunk_size, 0) - kSealTagBytes;
  return std::max<int64_t>(n, 0);
}

road::TransferProgress DirectProgress::Of(const relaycrypto::Bitmap& have) {
  int64_t sum = 0;
  for (int64_t i = 0; i < count_; ++i) {
    if (relaycrypto::HasBit(have, i)) sum += ChunkPayloadBytes(i, chunk_, ciphertext_, header_);
  }
  local_ = std::max(local_, sum);
  return road::TransferProgress{local_, content_, 0, parts_};
}

}  // namespace kivo::engine::relaysend
