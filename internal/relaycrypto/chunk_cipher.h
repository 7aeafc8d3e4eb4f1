// The chunk geometry of a relay transfer and its per-transfer chunk cipher.
//
// A transfer's plaintext is cut into chunks (ChunkParams); each chunk is
// sealed with AES-256-GCM under a key and nonce prefix derived by HKDF from
// the transfer's random content key (CEK). The nonce ends in the chunk
// index and the AAD binds the transfer id, both device ids, the index, the
// count and whether the chunk is the last, so a chunk cannot be replayed at
// another position, in another transfer or between other devices, and a
// transfer cannot be cut short unnoticed. The envelope carries the SHA-256
// of every sealed chunk; OpenChunk checks it before decrypting.
//
// Thread-safety: a ChunkCipher never changes after construction; any number
// of threads may seal and open with one at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::relaycrypto {

inline constexpr int64_t kSingleChunkMax = int64_t{2} << 20;  // 2 MiB in one chunk
inline constexpr int64_t kChunkSize = int64_t{1} << 20;       // else 1 MiB chunks
inline constexpr int64_t kMaxChunks = 4096;
inline constexpr size_t kTagSize = 16;

using Hash32 = std::array<uint8_t, 32>;

struct ChunkGeometry {
  int64_t chunk_size = 0;
  int64_t total_chunks = 0;
};

// Chunk size and count for a plaintext of `total` bytes: one chunk up to
// 2 MiB, else 1 MiB chunks, at most 4096 (4 GiB). kInvalidInput otherwise.
Result<ChunkGeometry> ChunkParams(int64_t total);

// 16 to 64 characters, each 0-9 or a-f.
bool ValidTransferID(std::string_view id);

struct SealedChunk {
  std::vector<uint8_t> ciphertext;  // plaintext + 16-byte tag
  Hash32 hash{};                    // SHA-256 of the ciphertext
};

class ChunkCipher {
 public:
  // kInvalidInput unless the CEK has 32 bytes, the transfer id is valid,
  // both device ids are non-empty and the count is 1 to 4096.
  static Result<ChunkCipher> New(std::span<const uint8_t> cek, std::string_view transfer_id,
                                 std::string_view sender_id, std::string_view recipient_id, int64_t total_chunks);

  ~ChunkCipher();
  ChunkCipher(const ChunkCipher&) = default;
  ChunkCipher& operator=(const ChunkCipher&) = default;
  ChunkCipher(ChunkCipher&&) = default;
  ChunkCipher& operator=(ChunkCipher&&) = default;

  // kInvalidInput for an index outside 0..count-1.
  Result<SealedChunk> SealChunk(int64_t index, std::span<const uint8_t> plaintext) const;
  // Seals into `out` (exactly plaintext + 16 bytes), for callers that keep
  // their own buffers; returns the hash.
  Result<Hash32> SealChunkInto(int64_t index, std::span<const uint8_t> plaintext, std::span<uint8_t> out) const;

  // Checks, in this order: length (kDecryptionFailed below 16 bytes), hash
  // (kChunkHashMismatch, compared in constant time), index (kInvalidInput),
  // tag (kDecryptionFailed).
  Result<std::vector<uint8_t>> OpenChunk(int64_t index, std::span<const uint8_t> ciphertext,
                                         std::span<const uint8_t> expected_hash) const;

  int64_t total_chunks() const { return total_chunks_; }

  // The 12-byte nonce and the AAD of one chunk (exposed for the tests that
  // check them against an independent implementation).
  Result<std::pair<std::array<uint8_t, 12>, std::vector<uint8_t>>> NonceAndAAD(int64_t index) const;

 private:
  ChunkCipher() = default;

  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 8> nonce_prefix_{};
  std::string transfer_id_, sender_id_, recipient_id_;
  int64_t total_chunks_ = 0;
  // The AAD up to the index: the same for every chunk of the transfer.
  std::vector<uint8_t> aad_head_;
};

// The X25519 public key (Montgomery u) of a 32-byte Ed25519 public key.
// kInvalidKey for another length, a non-canonical or undecodable encoding,
// or a small-order point (one that the cofactor sends to the identity).
Result<std::array<uint8_t, 32>> Ed25519PublicToX25519(std::span<const uint8_t> public_key);

}  // namespace kivo::relaycrypto
