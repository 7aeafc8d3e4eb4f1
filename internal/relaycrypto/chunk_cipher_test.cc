/*
 * Pins the limits of chunk sizing and transfer ids, the cipher's round trip and its order of
 * checks, the nonce and AAD layout, and the Ed25519 key conversion. The SealedChunkTest cases
 * share one transfer id and plaintext and build their ciphers through Make. Changing one input
 * between sealing and opening then ties a failed open to that input.
 */
#include "internal/relaycrypto/chunk_cipher.h"

#include <gtest/gtest.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/relaycrypto/errors.h"
#include "internal/relaycrypto/relaycrypto_testutil_test.h"

namespace kivo::relaycrypto {
namespace {

// The step from 2,097,152 to 2,097,153 goes from one chunk to three, not two, because the chunk
// size halves at the same time. 4,294,967,296 is exactly 4096 chunks, the largest size accepted.
TEST(ChunkParamsTest, GeometryAtTheEdges) {
  struct Case {
    int64_t total;
    bool ok;
    int64_t size, count;
  } cases[] = {
      {1, true, 1, 1},
      {2'097'152, true, 2'097'152, 1},
      {2'097'153, true, 1'048'576, 3},
      {3'145'728, true, 1'048'576, 3},
      {4'294'967'296, true, 1'048'576, 4096},
      {4'294'967'297, false, 0, 0},
      {0, false, 0, 0},
      {-1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    auto g = ChunkParams(c.total);
    ASSERT_EQ(g.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(g.error().Is(kInvalidInput));
      EXPECT_EQ(g.error().Text(), "relaycrypto: invalid input");
      continue;
    }
    EXPECT_EQ(g->chunk_size, c.size);
    EXPECT_EQ(g->total_chunks, c.count);
  }
}

TEST(ChunkCipherTest, TransferIDRules) {
  std::vector<uint8_t> cek(32, 1);
  // One id for each way to fail: too short, too long, upper case, a letter past f, empty. The
  // third and fourth have 16 characters, so only the character check can refuse them.
  for (std::string id : {std::string(15, 'a'), std::string(65, 'a'), std::string("0123456789ABCDEF"),
                         std::string("0123456789abcdeg"), std::string()}) {
    EXPECT_FALSE(ValidTransferID(id)) << id;
    EXPECT_TRUE(ChunkCipher::New(cek, id, "s", "r", 1).error().Is(kInvalidInput)) << id;
  }
  EXPECT_TRUE(ValidTransferID(std::string(16, 'f')));
  EXPECT_TRUE(ValidTransferID(std::string(64, '0')));
}

// Each refused call breaks one argument and keeps the others valid, so that argument alone
// explains the refusal; the last call shows that the count limit itself is accepted.
TEST(ChunkCipherTest, RefusesBadConstruction) {
  std::string tid(32, 'a');
  EXPECT_FALSE(ChunkCipher::New(std::vector<uint8_t>(31), tid, "s", "r", 1).has_value());
  EXPECT_FALSE(ChunkCipher::New(std::vector<uint8_t>(33), tid, "s", "r", 1).has_value());
  EXPECT_FALSE(ChunkCipher::New(std::vector<uint8_t>(32), tid, "", "r", 1).has_value());
  EXPECT_FALSE(ChunkCipher::New(std::vector<uint8_t>(32), tid, "s", "", 1).has_value());
  EXPECT_FALSE(ChunkCipher::New(std::vector<uint8_t>(32), tid, "s", "r", 0).has_value());
  EXPECT_FALSE(ChunkCipher::New(std::vector<uint8_t>(32), tid, "s", "r", 4097).has_value());
  EXPECT_TRUE(ChunkCipher::New(std::vector<uint8_t>(32), tid, "s", "r", 4096).has_value());
}

class SealedChunkTest : public ::testing::Test {
 protected:
  // Dereferences the result unchecked, so it must be given arguments that New accepts. Equal
  // arguments give interchangeable ciphers, since nothing in New is random.
  ChunkCipher Make(std::string sender = "sender", std::string recipient = "recipient", int64_t count = 4,
                   uint8_t cek_byte = 9) {
    return *ChunkCipher::New(std::vector<uint8_t>(32, cek_byte), tid_, sender, recipient, count);
  }
  std::string tid_ = "00112233445566778899aabbccddeeff";
  std::vector<uint8_t> plain_ = std::vector<uint8_t>(1000, 0x61);
};

TEST_F(SealedChunkTest, RoundTripAndSizes) {
  ChunkCipher c = Make();
  for (int64_t i = 0; i < 4; ++i) {
    auto s = c.SealChunk(i, plain_);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->ciphertext.size(), plain_.size() + 16);
    EXPECT_EQ(s->hash, cryptoutil::Sha256(s->ciphertext));
    auto p = c.OpenChunk(i, s->ciphertext, s->hash);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, plain_);
  }
  // An empty chunk still carries its tag.
  auto empty = c.SealChunk(3, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->ciphertext.size(), 16u);
  EXPECT_TRUE(c.OpenChunk(3, empty->ciphertext, empty->hash).has_value());
}

TEST_F(SealedChunkTest, IndexOutOfRange) {
  ChunkCipher c = Make();
  EXPECT_TRUE(c.SealChunk(4, plain_).error().Is(kInvalidInput));
  EXPECT_TRUE(c.SealChunk(-1, plain_).error().Is(kInvalidInput));
  auto s = *c.SealChunk(0, plain_);
  // The hash is right, so that check passes and the index is what gets reported.
  EXPECT_TRUE(c.OpenChunk(4, s.ciphertext, s.hash).error().Is(kInvalidInput));
}

TEST_F(SealedChunkTest, OpenChecksLengthThenHashThenTag) {
  ChunkCipher c = Make();
  // 15 bytes whose hash is given correctly: still too short to hold a tag.
  std::vector<uint8_t> short_ct(15, 1);
  EXPECT_TRUE(c.OpenChunk(0, short_ct, cryptoutil::Sha256(short_ct)).error().Is(kDecryptionFailed));
  auto s = *c.SealChunk(1, plain_);
  // A flipped bit is caught by the hash before any decryption is tried, even
  // at an index that does not exist.
  auto flipped = s.ciphertext;
  // Byte 10 lies in the encrypted data, not in the tag, which takes the last 16 of the 1016 bytes.
  flipped[10] ^= 0x01;
  EXPECT_TRUE(c.OpenChunk(1, flipped, s.hash).error().Is(kChunkHashMismatch));
  EXPECT_TRUE(c.OpenChunk(99, flipped, s.hash).error().Is(kChunkHashMismatch));
  EXPECT_EQ(c.OpenChunk(1, flipped, s.hash).error().Text(), "relaycrypto: chunk hash mismatch");
  // With the hash of the tampered bytes, the tag catches it.
  EXPECT_TRUE(c.OpenChunk(1, flipped, cryptoutil::Sha256(flipped)).error().Is(kDecryptionFailed));
  // A hash of the wrong length never matches.
  EXPECT_TRUE(c.OpenChunk(1, s.ciphertext, std::vector<uint8_t>(31)).error().Is(kChunkHashMismatch));
}

TEST_F(SealedChunkTest, AADBindsPositionCountAndDevices) {
  ChunkCipher c = Make();
  auto s = *c.SealChunk(1, plain_);
  auto last = *c.SealChunk(3, plain_);
  // Every attempt passes the chunk's own hash, so the hash check succeeds and the failure must
  // come from the tag. With another count, index 1 keeps the same key, nonce and last-chunk byte,
  // so only the count in the AAD differs. The chunk pointers refer to s and last, which must
  // outlive the array.
  struct Attempt {
    const char* what;
    ChunkCipher cipher;
    int64_t index;
    const SealedChunk* chunk;
  } attempts[] = {
      {"other index", Make(), 2, &s},
      {"other count", Make("sender", "recipient", 5), 1, &s},
      {"other sender", Make("someone", "recipient"), 1, &s},
      {"other recipient", Make("sender", "someone"), 1, &s},
      {"other key", Make("sender", "recipient", 4, 10), 1, &s},
      // The last chunk of a 4-chunk transfer cannot pose as chunk 3 of a
      // longer one: the last-chunk byte differs.
      {"last chunk in a longer transfer", Make("sender", "recipient", 5), 3, &last},
  };
  for (const Attempt& a : attempts) {
    auto r = a.cipher.OpenChunk(a.index, a.chunk->ciphertext, a.chunk->hash);
    ASSERT_FALSE(r.has_value()) << a.what;
    EXPECT_TRUE(r.error().Is(kDecryptionFailed)) << a.what;
  }
  // Another transfer id changes the salt, and with it the key and nonce prefix, as well as the
  // AAD.
  ChunkCipher other_transfer = *ChunkCipher::New(std::vector<uint8_t>(32, 9), "ffeeddccbbaa99887766554433221100",
                                                 "sender", "recipient", 4);
  EXPECT_TRUE(other_transfer.OpenChunk(1, s.ciphertext, s.hash).error().Is(kDecryptionFailed));
}

TEST_F(SealedChunkTest, NonceEndsInTheIndexAndAADLayout) {
  // 300 chunks make 258 a valid index. 258 is 0x0102, so its low two bytes are 1 and 2 and a
  // swapped byte order would show.
  ChunkCipher c = Make("sd", "rc", 300);
  auto a = *c.NonceAndAAD(0);
  auto b = *c.NonceAndAAD(258);
  EXPECT_TRUE(std::equal(a.first.begin(), a.first.begin() + 8, b.first.begin()));
  EXPECT_EQ(b.first[10], 1);
  EXPECT_EQ(b.first[11], 2);
  // label(24) L(tid)(2+32) L("sd")(4) L("rc")(4) index(4) count(4) last(1)
  ASSERT_EQ(b.second.size(), 24u + 34 + 4 + 4 + 4 + 4 + 1);
  // Index 258 is not the last of 300; index 299 is.
  EXPECT_EQ(b.second.back(), 0);
  EXPECT_EQ(c.NonceAndAAD(299)->second.back(), 1);
}

TEST(Ed25519ToX25519Test, RefusesBadAndSmallOrderKeys) {
  auto hex = [](const char* h) { return *encoding::HexDecode(h); };
  // The bad keys reach different checks: the first two stop at the length, y = p at the canonical
  // test, y = 2 at point decoding, and the others decode but are refused because 8P is the
  // identity.
  std::vector<std::vector<uint8_t>> bad = {
      std::vector<uint8_t>(31, 1),
      std::vector<uint8_t>(33, 1),
      // identity (0, 1)
      hex("0100000000000000000000000000000000000000000000000000000000000000"),
      // (0, -1), order 2
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      // order 4: y = 0
      hex("0000000000000000000000000000000000000000000000000000000000000000"),
      hex("0000000000000000000000000000000000000000000000000000000000000080"),
      // order 8
      hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      // y = p: a non-canonical encoding of a small-order point
      hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      // y = 2 is not on the curve
      hex("0200000000000000000000000000000000000000000000000000000000000000"),
  };
  for (const auto& k : bad) {
    auto r = Ed25519PublicToX25519(k);
    ASSERT_FALSE(r.has_value()) << encoding::HexEncode(k);
    EXPECT_TRUE(r.error().Is(kInvalidKey));
    EXPECT_EQ(r.error().Text(), "relaycrypto: invalid public or private key");
  }
  // A device key converts to the public half of its relay X25519 key.
  identity::Identity id = testutil::MakeIdentity(0);
  // Two routes to one key must agree: the conversion from the public Ed25519 key and the X25519
  // key the identity itself holds.
  auto x = Ed25519PublicToX25519(id.Public());
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*x, id.RelayX25519Key()->PublicKey());
}

}  // namespace
}  // namespace kivo::relaycrypto
