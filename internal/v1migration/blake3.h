// BLAKE3 (unkeyed, 32-byte output), the digest the earlier version recorded
// for its content ("blake3v1:<hex>").
//
// A portable, single-threaded implementation of the published algorithm:
// the import hashes each part once as it streams, so the tree's one-chunk-
// at-a-time order is all it needs. Blake3 hashes data that arrives in
// pieces; memory is fixed (one chunk state and a stack of 54 chaining
// values).
//
// Thread-safety: a Blake3 object is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kivo::v1migration {

class Blake3 {
 public:
  Blake3();
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view s) { Update({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  // The digest of everything given so far; the hasher may go on afterwards.
  std::array<uint8_t, 32> Finish() const;

 private:
  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    size_t Len() const { return 64u * blocks_compressed + block_len; }
  };
  void StartChunk(uint64_t counter);
  void AddChunkCv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  Chunk chunk_;
  std::array<std::array<uint32_t, 8>, 54> stack_{};
  uint8_t stack_len_ = 0;
};

std::array<uint8_t, 32> Blake3Digest(std::span<const uint8_t> data);

}  // namespace kivo::v1migration
