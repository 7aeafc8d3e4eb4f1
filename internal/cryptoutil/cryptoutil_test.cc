/*
 * Checks the hash, MAC, comparison and random functions against published vectors and against
 * properties that must hold whatever the output. Hashes run both in one call and through the
 * stream, in pieces of various sizes, and must agree. The hash tests share kShaVectors, whose
 * first two rows are also picked by index, so their order matters. Random output has no expected
 * value, so those tests look at length, alphabet, untouched memory and repeats.
 */
#include "internal/cryptoutil/cryptoutil.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::cryptoutil {
namespace {

// Encodes without calling Sha256Hex, so digest bytes are checked apart from that function's own
// encoding; the high nibble goes first.
std::string Hex(std::span<const uint8_t> d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// kShaVectors keeps a view of this string, so it must be defined above the table: within one
// source file, such objects are initialised in order of definition.
const std::string kMillionA(1000000, 'a');
// 56 bytes: with the 0x80 marker and the 8-byte length, SHA-256 padding needs 65 bytes, one more
// than a block holds, so a second block is hashed.
constexpr std::string_view k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr std::string_view k896Bits =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// FIPS 180-2 appendix B and the empty message.
struct ShaVector {
  std::string_view message;
  std::string_view hex;
};
const ShaVector kShaVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {k448Bits, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {k896Bits, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, FipsVectorsOneShotAndStreamed) {
  for (const auto& v : kShaVectors) {
    SCOPED_TRACE(v.message.substr(0, 16));
    EXPECT_EQ(Hex(Sha256(v.message)), v.hex);
    EXPECT_EQ(Sha256Hex(v.message), v.hex);

    Sha256Stream stream;
    // The empty message makes no Update call at all; the million bytes become 1003 pieces of 997
    // and a last one of 9, so piece borders drift across the 64-byte blocks.
    for (size_t i = 0; i < v.message.size(); i += 997) stream.Update(v.message.substr(i, 997));
    EXPECT_EQ(Hex(stream.Finish()), v.hex);
  }
}

// 112 bytes: the splits fall before, inside and after the first 64-byte
// block, which is where a buffering bug would show.
TEST(Sha256Test, StreamGivesTheSameDigestForEverySplit) {
  const Digest want = Sha256(k896Bits);
  const size_t n = k896Bits.size();
  for (size_t i = 0; i <= n; ++i) {
    // j starts at i and both run up to n, so pieces may be empty; with n = 112 that makes 113 *
    // 114 / 2 = 6441 splits.
    for (size_t j = i; j <= n; ++j) {
      Sha256Stream stream;
      stream.Update(k896Bits.substr(0, i));
      stream.Update(k896Bits.substr(i, j - i));
      stream.Update(k896Bits.substr(j));
      ASSERT_EQ(stream.Finish(), want) << "split at " << i << " and " << j;
    }
  }
}

TEST(Sha256Test, FinishStartsTheStreamOver) {
  Sha256Stream stream;
  EXPECT_EQ(Hex(stream.Finish()), kShaVectors[0].hex);
  stream.Update("ab");
  stream.Update("c");
  EXPECT_EQ(Hex(stream.Finish()), kShaVectors[1].hex);
  stream.Update("abc");
  EXPECT_EQ(Hex(stream.Finish()), kShaVectors[1].hex);
}

// RFC 4231 section 4; test case 5 gives only the first 128 bits.
TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    std::string key, data;
    std::string_view hex;
  };
  const std::string aa131(131, '\xaa');
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {aa131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Empty key and message: an empty span must not be taken for "no key".
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i + 1);
    const auto& c = cases[i];
    std::string got = Hex(HmacSha256(AsBytes(c.key), AsBytes(c.data)));
    // Compares as many characters as the vector gives: 32 for the truncated case, which is 16
    // bytes or 128 bits.
    EXPECT_EQ(got.substr(0, c.hex.size()), c.hex);
  }
  // A default-constructed span has a null data pointer, while AsBytes("") points at a literal;
  // both must mean the same empty input.
  EXPECT_EQ(HmacSha256({}, {}), HmacSha256(AsBytes(""), AsBytes("")));
}

TEST(ConstantTimeEqualTest, ComparesContentsAndLengths) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The explicit lengths keep NUL bytes in the views; a C-string comparison would stop at them and
  // call those pairs equal.
  const Case cases[] = {
      {"", "", true},
      {"same-token", "same-token", true},
      {"same-token", "same-tokeN", false},
      {"Same-token", "same-token", false},
      {"same-token", std::string_view("same-token\0", 11), false},
      {"same", "same-token", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << "\"" << c.a << "\" vs \"" << c.b << "\"";
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

TEST(RandomTest, FillsTheWholeBufferWithFreshValues) {
  std::vector<uint8_t> buf(64, 0);
  RandomBytes(std::span<uint8_t>(buf).subspan(0, 32));
  EXPECT_TRUE(std::any_of(buf.begin(), buf.begin() + 32, [](uint8_t b) { return b != 0; }));
  EXPECT_TRUE(std::all_of(buf.begin() + 32, buf.end(), [](uint8_t b) { return b == 0; }));

  EXPECT_TRUE(RandomBytes(0).empty());
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  EXPECT_NE(RandomUint64(), RandomUint64());
}

TEST(RandomTest, RandHexIsLowerCaseAndTwiceTheLength) {
  EXPECT_EQ(RandHex(0), "");
  for (size_t n : {1, 8, 16, 33}) {
    std::string h = RandHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(RandHex(16), RandHex(16));
}

// Many threads drawing at once (possibly the first draws of the process)
// all get distinct values.
TEST(RandomTest, ConcurrentDrawsAreDistinct) {
  constexpr int kThreads = 8, kDraws = 200;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      // Each thread appends only to its own got[t], and got is sized before the threads start, so
      // no lock is needed.
      for (int i = 0; i < kDraws; ++i) got[t].push_back(RandHex(16));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // A set drops duplicates, so one repeated value would leave fewer than 8 * 200 = 1600; with 128
  // random bits per draw, a repeat by chance is not a practical concern.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
}

}  // namespace
}  // namespace kivo::cryptoutil
