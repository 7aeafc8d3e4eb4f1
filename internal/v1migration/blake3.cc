/*
 * Computes the unkeyed 32-byte BLAKE3 digest as input arrives. Bytes fill a 64-byte block, full
 * blocks are folded into the chaining value of a 1024-byte chunk, and closed chunks are joined
 * into a binary tree whose finished left subtrees wait on a stack. The newest block and chunk stay
 * open until more input comes, because the final ones need flags that the others must not carry.
 * Finish then folds the open chunk with the stack, from the top down, to reach the root.
 */
#include "internal/v1migration/blake3.h"

#include <algorithm>
#include <cstring>

namespace kivo::v1migration {
namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr size_t kChunkLen = 1024, kBlockLen = 64;

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one column or diagonal of the state with two message words. The additions wrap modulo
// 2^32, as the algorithm requires, so the words must stay unsigned 32-bit.
inline void G(std::array<uint32_t, 16>& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// Builds little-endian words by shifting, so the digest does not depend on the host's byte order.
std::array<uint32_t, 16> Words(const std::array<uint8_t, 64>& block) {
  std::array<uint32_t, 16> w{};
  for (size_t i = 0; i < 16; ++i) {
    w[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  }
  return w;
}

std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv, std::array<uint32_t, 16> m, uint64_t counter,
                                  uint32_t block_len, uint32_t flags) {
  std::array<uint32_t, 16> s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                                kIV[0], kIV[1], kIV[2], kIV[3], uint32_t(counter), uint32_t(counter >> 32),
                                block_len, flags};
  // In each round the first four calls mix the columns and the last four the diagonals; the
  // message words are then reordered for the next round.
  for (int r = 0; r < 7; ++r) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    std::array<uint32_t, 16> p{};
    for (size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// The inputs of a node's last compression, held back so that the same node can end either as a
// chaining value for its parent or, with kRoot added, as the digest.
struct Output {
  std::array<uint32_t, 8> cv;
  std::array<uint32_t, 16> block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;
  std::array<uint32_t, 8> ChainingValue() const {
    auto s = Compress(cv, block, counter, block_len, flags);
    std::array<uint32_t, 8> out{};
    std::copy_n(s.begin(), 8, out.begin());
    return out;
  }
  std::array<uint8_t, 32> Root() const {
    auto s = Compress(cv, block, 0, block_len, flags | kRoot);
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < 8; ++i) {
      for (size_t j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(s[i] >> (8 * j));
    }
    return out;
  }
};

Output ParentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) {
  std::array<uint32_t, 16> block{};
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{kIV, block, 0, uint32_t(kBlockLen), kParent};
}

}  // namespace

Blake3::Blake3() { StartChunk(0); }

void Blake3::StartChunk(uint64_t counter) {
  chunk_ = Chunk{};
  chunk_.cv = kIV;
  chunk_.counter = counter;
}

// total_chunks includes the chunk being added and must not be 0, or the loop would not end. Each
// trailing zero bit means one pair of equal subtrees is complete: chunk 3 (binary 11) is just
// pushed, leaving two entries, while chunk 4 (binary 100) merges twice and leaves one.
void Blake3::AddChunkCv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  while ((total_chunks & 1) == 0) {
    cv = ParentOutput(stack_[--stack_len_], cv).ChainingValue();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::Update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (chunk_.Len() == kChunkLen) {
      // A full chunk is closed only once more input arrives: the last
      // chunk must stay open for the root flag.
      Output out{chunk_.cv, Words(chunk_.block), chunk_.counter, chunk_.block_len,
                 kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
      uint64_t total = chunk_.counter + 1;
      AddChunkCv(out.ChainingValue(), total);
      StartChunk(total);
    }
    // A full block is compressed only when another byte follows it, since the chunk's last block
    // must be compressed with kChunkEnd instead.
    if (chunk_.block_len == kBlockLen) {
      auto s = Compress(chunk_.cv, Words(chunk_.block), chunk_.counter, uint32_t(kBlockLen),
                        chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      std::copy_n(s.begin(), 8, chunk_.cv.begin());
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    size_t room = std::min(kBlockLen - chunk_.block_len, kChunkLen - chunk_.Len());
    size_t take = std::min(room, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len = uint8_t(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

std::array<uint8_t, 32> Blake3::Finish() const {
  Output out{chunk_.cv, Words(chunk_.block), chunk_.counter, chunk_.block_len,
             kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
  // With an empty stack the loop does not run and the single chunk, even one of zero bytes, is
  // itself the root.
  for (size_t i = stack_len_; i > 0; --i) out = ParentOutput(stack_[i - 1], out.ChainingValue());
  return out.Root();
}

std::array<uint8_t, 32> Blake3Digest(std::span<const uint8_t> data) {
  Blake3 h;
  h.Update(data);
  return h.Finish();
}

}  // namespace kivo::v1migration
