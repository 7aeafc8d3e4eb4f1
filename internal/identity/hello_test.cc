/*
 * Exercises hello construction, encoding and decoding, and the transcript that hashes two encoded
 * hellos together. The key is a fixed pattern while nonces are random, so the tests compare
 * fields, sizes and inequality instead of fixed digests. Refusals are checked for their error kind
 * as well as for failing.
 */
#include "internal/identity/hello.h"

#include <gtest/gtest.h>

namespace kivo::identity {
namespace {

const Bytes kKey(32, 9);

TEST(Hello, NewHelloSpeaksVersionOne) {
  auto h = NewHello(kKey);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Versions, Bytes{1});
  EXPECT_EQ(h->PK, kKey);
  EXPECT_EQ(h->Nonce.size(), 32u);
  EXPECT_NE(h->Nonce, NewHello(kKey)->Nonce);  // fresh randomness each time
  Bytes enc = h->Encode();
  // One count byte, one version byte, a 32-byte key and a 32-byte nonce: 1 + 1 + 32 + 32 = 66.
  ASSERT_EQ(enc.size(), 66u);
  EXPECT_EQ(enc[0], 1);
  EXPECT_EQ(enc[1], 1);
}

TEST(Hello, RuntimeGeneration) {
  // Generation 0 adds no second version, so this hello offers the same list as a plain one.
  auto none = NewRuntimeHello(kKey, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Versions, Bytes{1});

  // Eight different bytes expose a wrong byte order: written big-endian into nonce bytes 24 to 31,
  // they read 1 to 8.
  const uint64_t g = 0x0102030405060708ull;
  auto h = NewRuntimeHello(kKey, g);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Versions, (Bytes{1, 2}));
  EXPECT_EQ(h->RuntimeGeneration(2), g);
  // Version 1 carries no generation, so the answer is 0 although the nonce holds g.
  EXPECT_EQ(h->RuntimeGeneration(1), 0u);
  EXPECT_EQ(h->Nonce[24], 1);
  EXPECT_EQ(h->Nonce[31], 8);

  auto back = DecodeHello(h->Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Versions, h->Versions);
  EXPECT_EQ(back->PK, h->PK);
  EXPECT_EQ(back->RuntimeGeneration(2), g);
}

TEST(Hello, DecodeRefusesMalformed) {
  Bytes good = NewHello(kKey)->Encode();
  Bytes zero_versions = good;
  zero_versions[0] = 0;
  Bytes too_long(129, 0);
  too_long[0] = 64;  // 64 + 65 = 129 bytes, over the 128-byte cap
  Bytes at_cap(128, 0);
  // 63 + 65 = 128 sits just on the cap. The version bytes here are zeros, so this also shows that
  // decoding judges the framing, not the version values.
  at_cap[0] = 63;
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
  } cases[] = {
      {"good", good, true},
      {"empty", {}, false},
      {"zero versions", zero_versions, false},
      {"short by one", Bytes(good.begin(), good.end() - 1), false},
      {"long by one", [&] { Bytes b = good; b.push_back(0); return b; }(), false},
      {"over 128 bytes", too_long, false},
      {"exactly 128 bytes", at_cap, true},
  };
  for (const auto& c : cases) {
    auto h = DecodeHello(c.in);
    EXPECT_EQ(h.has_value(), c.ok) << c.name;
    if (!h) {
      EXPECT_TRUE(h.error().Is(kBadProof)) << c.name;
    }
  }
}

TEST(Transcript, BindingBounds) {
  Bytes h = NewHello(kKey)->Encode();
  for (auto [len, ok] : {std::pair{0, false}, {1, true}, {256, true}, {257, false}}) {
    auto t = Transcript(1, Bytes(len, 'b'), h, h);
    EXPECT_EQ(t.has_value(), ok) << len;
    if (!t) {
      EXPECT_TRUE(t.error().Is(kBadProof));
    }
  }
}

TEST(Transcript, OrderAndFramingMatter) {
  Bytes a = NewHello(kKey)->Encode(), b = NewHello(kKey)->Encode();
  Bytes cb = {1, 2, 3};
  EXPECT_NE(*Transcript(1, cb, a, b), *Transcript(1, cb, b, a));
  EXPECT_NE(*Transcript(1, cb, a, b), *Transcript(2, cb, a, b));
  // Moving a byte from one field to the next must change the digest.
  Bytes x = {1, 2}, y = {3};
  // Both pairs concatenate to 1, 2, 3, so without framing between the fields the two digests would
  // be equal.
  Bytes x2 = {1}, y2 = {2, 3};
  EXPECT_NE(*Transcript(1, cb, x, y), *Transcript(1, cb, x2, y2));
}

}  // namespace
}  // namespace kivo::identity
