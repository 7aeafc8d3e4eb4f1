#include "internal/blake3/blake3.h"

#include <bit>
#include <cstring>

#include "internal/blake3/kernel.h"
#include "internal/encoding/encoding.h"

namespace kivo::blake3 {
namespace {

using detail::kChunkEnd;
using detail::kChunkStart;
using detail::kIV;
using detail::kParent;
using detail::kRoot;
using detail::kSchedule;
using Words = std::array<uint32_t, 8>;

// The largest subtree hashed in one piece: 64 chunks keep the parent levels
// wide enough for the vector kernels while the buffer of chaining values
// stays small.
constexpr size_t kMaxSubtreeChunks = 64;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

inline void Store32(uint8_t* p, uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  std::memcpy(p, &w, 4);
}

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void G(uint32_t* v, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = Rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = Rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 7);
}

// The compression function; all 16 words of the state come back (the first
// 8 are the new chaining value, all 16 feed the extendable output).
std::array<uint32_t, 16> Compress(const Words& cv, const uint8_t* block, uint64_t counter, uint32_t block_len,
                                  uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = Load32(block + 4 * i);
  std::array<uint32_t, 16> v = {cv[0],  cv[1],  cv[2],  cv[3],
                                cv[4],  cv[5],  cv[6],  cv[7],
                                kIV[0], kIV[1], kIV[2], kIV[3],
                                static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  for (const auto& s : kSchedule) {
    G(v.data(), 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v.data(), 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v.data(), 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v.data(), 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v.data(), 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v.data(), 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v.data(), 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v.data(), 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; i++) {
    v[i] ^= v[i + 8];
    v[i + 8] ^= cv[i];
  }
  return v;
}

Words CompressCv(const Words& cv, const uint8_t* block, uint64_t counter, uint32_t block_len, uint32_t flags) {
  auto v = Compress(cv, block, counter, block_len, flags);
  Words out;
  std::memcpy(out.data(), v.data(), sizeof out);
  return out;
}

Words WordsFromBytes(const uint8_t* p) {
  Words w;
  for (int i = 0; i < 8; i++) w[i] = Load32(p + 4 * i);
  return w;
}

void WordsToBytes(const Words& w, uint8_t* p) {
  for (int i = 0; i < 8; i++) Store32(p + 4 * i, w[i]);
}

// A node whose compression is still to be done: either the last block of a
// chunk or a parent block. Finalizing it as the root gives the output.
struct Node {
  Words cv;
  std::array<uint8_t, kBlockLen> block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Words ChainingValue() const { return CompressCv(cv, block.data(), counter, block_len, flags); }

  void RootBytes(std::span<uint8_t> out) const {
    uint64_t n = 0;
    while (!out.empty()) {
      auto v = Compress(cv, block.data(), n++, block_len, flags | kRoot);
      uint8_t bytes[64];
      for (int i = 0; i < 16; i++) Store32(bytes + 4 * i, v[i]);
      size_t take = std::min(out.size(), sizeof bytes);
      std::memcpy(out.data(), bytes, take);
      out = out.subspan(take);
    }
  }
};

Node ParentNode(const Words& left, const Words& right, const Words& key, uint8_t flags) {
  Node n{key, {}, 0, kBlockLen, static_cast<uint32_t>(flags | kParent)};
  WordsToBytes(left, n.block.data());
  WordsToBytes(right, n.block.data() + 32);
  return n;
}

struct Kernels {
  detail::ManyFn wide = nullptr;  // 16 lanes
  detail::ManyFn narrow = nullptr;  // 8 lanes
  std::string_view name = "portable";
};

const Kernels& Pick() {
  static const Kernels k = [] {
    Kernels r;
#if defined(KIVO_BLAKE3_X86) && defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      r.narrow = detail::HashMany8Avx2;
      r.name = "avx2";
    }
    if (__builtin_cpu_supports("avx512f")) {
      r.wide = detail::HashMany16Avx512;
      r.name = "avx512";
    }
#endif
    return r;
  }();
  return k;
}

// Chaining values of `n` equal inputs (chunks or parent blocks), lanes as
// wide as the machine has, the rest one at a time.
void HashMany(const uint8_t* in, size_t n, size_t stride, size_t blocks, const Words& key, uint64_t counter,
              bool increment, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  const Kernels& k = Pick();
  while (n > 0) {
    if (k.wide != nullptr && n >= 16) {
      k.wide(in, stride, blocks, key.data(), counter, increment, flags, flags_start, flags_end, out);
      in += 16 * stride, out += 16 * 32, n -= 16, counter += increment ? 16 : 0;
    } else if (k.narrow != nullptr && n >= 8) {
      k.narrow(in, stride, blocks, key.data(), counter, increment, flags, flags_start, flags_end, out);
      in += 8 * stride, out += 8 * 32, n -= 8, counter += increment ? 8 : 0;
    } else {
      Words cv = key;
      for (size_t b = 0; b < blocks; b++) {
        uint32_t bf = flags | (b == 0 ? flags_start : 0) | (b + 1 == blocks ? flags_end : 0);
        cv = CompressCv(cv, in + b * kBlockLen, counter, kBlockLen, bf);
      }
      WordsToBytes(cv, out);
      in += stride, out += 32, n -= 1, counter += increment ? 1 : 0;
    }
  }
}

Words KeyWords(const Key& key) { return WordsFromBytes(key.data()); }

}  // namespace

Hasher::Hasher() : Hasher(kIV, 0) {}

Hasher::Hasher(const Words& key, uint8_t flags) : key_(key), flags_(flags) { StartChunk(0); }

Hasher Hasher::Keyed(const Key& key) { return Hasher(KeyWords(key), detail::kKeyedHash); }

Hasher Hasher::DeriveKey(std::string_view context) {
  Hasher ctx(kIV, detail::kDeriveKeyContext);
  ctx.Update(context);
  Digest ck = ctx.Finalize();
  return Hasher(WordsFromBytes(ck.data()), detail::kDeriveKeyMaterial);
}

void Hasher::Reset() {
  stack_len_ = 0;
  StartChunk(0);
}

void Hasher::StartChunk(uint64_t counter) {
  chunk_.cv = key_;
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_done = 0;
  chunk_.block.fill(0);
}

void Hasher::ChunkUpdate(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // A full block is compressed only once more input shows it is not the
    // chunk's last, which must carry the end flag.
    if (chunk_.block_len == kBlockLen) {
      uint32_t f = flags_ | (chunk_.blocks_done == 0 ? kChunkStart : 0);
      chunk_.cv = CompressCv(chunk_.cv, chunk_.block.data(), chunk_.counter, kBlockLen, f);
      chunk_.blocks_done++;
      chunk_.block_len = 0;
      chunk_.block.fill(0);  // a short last block is zero-padded
    }
    size_t take = std::min(kBlockLen - chunk_.block_len, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

// The stack holds one chaining value per set bit of the chunks before the
// current one; entries are merged lazily, only once later input proves the
// newest of them is not the right edge of the tree.
void Hasher::MergeStack(uint64_t total_chunks) {
  size_t keep = static_cast<size_t>(std::popcount(total_chunks));
  while (stack_len_ > keep) {
    Node p = ParentNode(stack_[stack_len_ - 2], stack_[stack_len_ - 1], key_, flags_);
    stack_[stack_len_ - 2] = p.ChainingValue();
    stack_len_--;
  }
}

void Hasher::PushCv(const Words& cv, uint64_t chunk_counter) {
  MergeStack(chunk_counter);
  stack_[stack_len_++] = cv;
}

// The chaining value of `chunks` whole chunks (a power of two, starting at a
// chunk counter that is a multiple of it) that are known not to be the end
// of the input.
Words Hasher::Subtree(const uint8_t* data, size_t chunks, uint64_t counter) const {
  uint8_t cvs[kMaxSubtreeChunks * 32];
  HashMany(data, chunks, kChunkLen, kChunkLen / kBlockLen, key_, counter, true, flags_, kChunkStart, kChunkEnd,
           cvs);
  // Each level pairs neighbouring chaining values, which lie side by side
  // as the 64-byte blocks of their parents.
  for (size_t n = chunks; n > 1; n /= 2) HashMany(cvs, n / 2, 64, 1, key_, 0, false, flags_ | kParent, 0, 0, cvs);
  return WordsFromBytes(cvs);
}

void Hasher::Update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (chunk_.Len() == kChunkLen) {
      Node end{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len,
               static_cast<uint32_t>(flags_ | (chunk_.blocks_done == 0 ? kChunkStart : 0) | kChunkEnd)};
      PushCv(end.ChainingValue(), chunk_.counter);
      StartChunk(chunk_.counter + 1);
    }
    if (chunk_.Len() == 0 && data.size() > kChunkLen) {
      // Whole chunks that more input follows: hash the largest aligned
      // power-of-two run at once.
      size_t avail = std::min((data.size() - 1) / kChunkLen, kMaxSubtreeChunks);
      size_t n = std::bit_floor(avail);
      while (chunk_.counter % n != 0) n /= 2;
      PushCv(Subtree(data.data(), n, chunk_.counter), chunk_.counter);
      StartChunk(chunk_.counter + n);
      data = data.subspan(n * kChunkLen);
      continue;
    }
    size_t take = std::min(kChunkLen - chunk_.Len(), data.size());
    ChunkUpdate(data.first(take));
    data = data.subspan(take);
  }
  // The current chunk now holds input, so every stacked value lies left of
  // it and can be merged; Finalize then folds the stack from the top.
  if (chunk_.Len() > 0) MergeStack(chunk_.counter);
}

void Hasher::FinalizeXof(std::span<uint8_t> out) const {
  Node node{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len,
            static_cast<uint32_t>(flags_ | (chunk_.blocks_done == 0 ? kChunkStart : 0) | kChunkEnd)};
  for (size_t i = stack_len_; i > 0; i--) node = ParentNode(stack_[i - 1], node.ChainingValue(), key_, flags_);
  node.RootBytes(out);
}

Digest Hasher::Finalize() const {
  Digest d;
  FinalizeXof(d);
  return d;
}

Digest Hash(std::span<const uint8_t> data) {
  Hasher h;
  h.Update(data);
  return h.Finalize();
}

std::string Hex(const Digest& d) { return encoding::HexEncode(d); }

std::string_view Kernel() { return Pick().name; }

}  // namespace kivo::blake3
