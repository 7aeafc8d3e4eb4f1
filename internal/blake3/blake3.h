// BLAKE3: the hash of LAN direct chunk digests, and anything else that wants a
// fast 256-bit hash with an extendable output.
//
// A Hasher takes its input in pieces of any size (Update) and gives the
// 32-byte digest (Finalize) or any number of output bytes (FinalizeXof)
// without ending the stream: more input may follow a Finalize. The unkeyed,
// keyed and key-derivation modes are all here; LAN direct uses the unkeyed one.
//
// Speed: whole chunks (1 KiB) are hashed 16 or 8 at a time with AVX-512 or
// AVX2 when the processor has them (chosen once, at first use), and one at a
// time by portable code otherwise. All paths give the same bytes.
//
// Thread-safety: a Hasher is used by one thread at a time; free functions are
// thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kivo::blake3 {

inline constexpr size_t kOutLen = 32;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;

using Digest = std::array<uint8_t, kOutLen>;
using Key = std::array<uint8_t, kKeyLen>;

class Hasher {
 public:
  Hasher();  // the unkeyed hash
  static Hasher Keyed(const Key& key);
  // The key-derivation mode for one context string; the input given to
  // Update is the key material.
  static Hasher DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view s) { Update({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

  Digest Finalize() const;
  // The first out.size() bytes of the extendable output; its first 32 bytes
  // are the digest.
  void FinalizeXof(std::span<uint8_t> out) const;

  // Forgets the input; the mode and key stay.
  void Reset();

 private:
  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, kBlockLen> block{};
    uint8_t block_len = 0;
    uint8_t blocks_done = 0;
    size_t Len() const { return size_t{blocks_done} * kBlockLen + block_len; }
  };

  Hasher(const std::array<uint32_t, 8>& key, uint8_t flags);
  void StartChunk(uint64_t counter);
  void ChunkUpdate(std::span<const uint8_t> data);
  void PushCv(const std::array<uint32_t, 8>& cv, uint64_t chunk_counter);
  void MergeStack(uint64_t total_chunks);
  std::array<uint32_t, 8> Subtree(const uint8_t* data, size_t chunks, uint64_t counter) const;

  std::array<uint32_t, 8> key_;
  uint8_t flags_;
  Chunk chunk_;
  // One entry per set bit of the chunk count, so 54 bound 2^64 bytes.
  std::array<std::array<uint32_t, 8>, 54> stack_;
  uint8_t stack_len_ = 0;
};

Digest Hash(std::span<const uint8_t> data);
inline Digest Hash(std::string_view s) { return Hash({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

// 64 lower-case hexadecimal characters, the form digests travel in.
std::string Hex(const Digest& d);

// Which kernel whole chunks go through on this machine: "avx512", "avx2" or
// "portable" (for benchmark output).
std::string_view Kernel();

}  // namespace kivo::blake3
