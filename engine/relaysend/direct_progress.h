// The progress a direct-first send reports: the payload bytes of the
// chunks the receiver holds (its confirmed chunks, or the relay copy's
// stored ones), never less than reported before. The plaintext header at
// the start of the stream and each chunk's 16-byte tag are not payload.
//
// Thread-safety: none; the send's loop owns it.
#pragma once

#include <cstdint>

#include "engine/road/sync_backend.h"
#include "internal/relaycrypto/frames.h"

namespace kivo::engine::relaysend {

// The sealed length of chunk i: min(chunk + 16, what is left from its offset).
int64_t SealedChunkBytes(int64_t i, int64_t chunk_size, int64_t ciphertext_total);
// Chunk i's payload bytes; 0 for a chunk that holds only header.
int64_t ChunkPayloadBytes(int64_t i, int64_t chunk_size, int64_t ciphertext_total, int64_t header_len);

class DirectProgress {
 public:
  DirectProgress(int64_t chunk_size, int64_t count, int64_t ciphertext_total, int64_t header_len,
                 int64_t content_total, int part_count)
      : chunk_(chunk_size),
        count_(count),
        ciphertext_(ciphertext_total),
        header_(header_len),
        content_(content_total),
        parts_(part_count) {}
  // The progress with every chunk set in `have` counted.
  road::TransferProgress Of(const relaycrypto::Bitmap& have);
  int64_t local_bytes() const { return local_; }

 private:
  const int64_t chunk_, count_, ciphertext_, header_, content_;
  const int parts_;
  int64_t local_ = 0;
};

}  // namespace kivo::engine::relaysend
