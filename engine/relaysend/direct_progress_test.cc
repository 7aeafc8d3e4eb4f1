/*
 * Checks the per-chunk payload arithmetic on small streams cut into 100-byte chunks, then that
 * DirectProgress turns bitmaps into totals that never fall.
 */
#include "engine/relaysend/direct_progress.h"

#include <gtest/gtest.h>

namespace kivo::engine::relaysend {
namespace {

relaycrypto::Bitmap Bits(int64_t n, std::initializer_list<int64_t> set) {
  auto b = relaycrypto::NewBitmap(n);
  for (int64_t i : set) relaycrypto::SetBit(b, i);
  return b;
}

TEST(DirectProgressTest, PayloadBytesPerChunk) {
  // 100-byte chunks; the stream holds a header and payload.
  struct Case {
    const char* name;
    int64_t header, stream;  // plaintext lengths
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"a short header in the first chunk", 30, 250, {70, 100, 50}},
      {"a header longer than one chunk", 130, 250, {0, 70, 50}},
      {"a header filling the first chunk exactly", 100, 250, {0, 100, 50}},
      {"one chunk", 10, 60, {50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rounds up, so a partial last chunk counts: 250 bytes make 3 chunks, and with a tag on each
    // the ciphertext is 250 + 48 = 298.
    const int64_t count = (c.stream + 99) / 100;
    const int64_t ciphertext = c.stream + 16 * count;
    std::vector<int64_t> got;
    int64_t sum = 0;
    for (int64_t i = 0; i < count; ++i) {
      got.push_back(ChunkPayloadBytes(i, 100, ciphertext, c.header));
      sum += got.back();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(sum, c.stream - c.header) << "every payload byte counted once";
    // The last chunk is sealed short: for 250 bytes it holds 250 - 200 + 16 = 66. The index just
    // past it must give 0, not a negative length.
    EXPECT_EQ(SealedChunkBytes(count - 1, 100, ciphertext), c.stream - 100 * (count - 1) + 16);
    EXPECT_EQ(SealedChunkBytes(count, 100, ciphertext), 0);
  }
}

TEST(DirectProgressTest, ReportsNeverGoBack) {
  // The same stream as the first case above, so the chunks are worth 70, 100 and 50 payload bytes,
  // 220 together.
  DirectProgress p(100, 3, 250 + 48, 30, 220, 2);
  auto r = p.Of(Bits(3, {1}));
  EXPECT_EQ(r.bytes_sent, 100);
  EXPECT_EQ(r.total_bytes, 220);
  EXPECT_EQ(r.part_index, 0);
  EXPECT_EQ(r.part_count, 2);
  EXPECT_EQ(p.Of(Bits(3, {0, 1})).bytes_sent, 170);
  // Chunk 2 alone is worth 50, so the earlier 70 + 100 stands.
  EXPECT_EQ(p.Of(Bits(3, {2})).bytes_sent, 170) << "a smaller set never lowers the figure";
  EXPECT_EQ(p.Of(Bits(3, {0, 1, 2})).bytes_sent, 220);
  EXPECT_EQ(p.local_bytes(), 220);
}

}  // namespace
}  // namespace kivo::engine::relaysend
