/*
 * Checks content envelopes, JSON envelopes, catalog loading and Close against values sealed by the
 * test writer. The fixture loads one group of two random keys through LoadCatalog, so the envelope
 * tests also depend on that path. Refusals are compared by error kind, because a malformed value
 * and an unavailable key must stay distinguishable to callers.
 */
#include "internal/v1migration/crypto_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/v1migration/errors.h"
#include "internal/v1migration/profile_writer_for_tests.h"

namespace kivo::v1migration {
namespace {

using namespace testing;

struct Fixture {
  CatalogGroup group{"clips", "history", {{"k1", 5, Random(32)}, {"k2", 6, Random(32)}}};
  CryptoState st;
  Fixture() {
    st.master = SecretBytes(Random(32));
    // A constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
    // load is recorded and the test goes on.
    EXPECT_TRUE(st.LoadCatalog(CatalogBytes({group})).has_value());
  }
};

TEST(ContentEnvelope, OpensUnderTheNamedKeyAndBinding) {
  Fixture f;
  ByteVec v = SealContent(f.group, f.group.keys[1], B("row-1"), B("clip text"));
  auto p = f.st.Open(v, B("row-1"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->view(), "clip text");
  // The binding is part of the authenticated data, so the right key with another row name fails
  // authentication rather than parsing.
  EXPECT_TRUE(f.st.Open(v, B("row-2")).error().Is(kErrContentMissing));
}

TEST(ContentEnvelope, RefusesMalformedAndUnknownEnvelopes) {
  Fixture f;
  ByteVec good = SealContent(f.group, f.group.keys[0], B("a"), B("x"));
  // Overwrites bytes in a copy of a valid envelope, so each patched case differs from a readable
  // value in one field. The offsets are those Open reads: 4 for version, 6 for cipher, 7 for id
  // length.
  auto patched = [&](size_t at, ByteVec bytes) {
    ByteVec v = good;
    std::copy(bytes.begin(), bytes.end(), v.begin() + at);
    return v;
  };
  // The stranger shares epoch 5 with k1, so its refusal comes from the id; off_epoch keeps k1's id
  // and key and changes the epoch from 5 to 4.
  CatalogKey stranger{"k9", 5, Random(32)};
  CatalogKey off_epoch = f.group.keys[0];
  off_epoch.epoch = 4;
  struct Case {
    const char* name;
    ByteVec value;
    const ErrorKind& want;
  } cases[] = {
      {"57 bytes", Cat({B("KVP3"), ByteVec(53, 0)}), kErrUnsupportedSource},
      {"version 2", patched(4, BE(2, 2)), kErrUnsupportedSource},
      {"cipher 2", patched(6, {2}), kErrUnsupportedSource},
      {"key id length 0", patched(7, BE(0, 2)), kErrUnsupportedSource},
      {"key id longer than the value", patched(7, BE(200, 2)), kErrUnsupportedSource},
      {"unknown key id", SealContent(f.group, stranger, B("a"), B("x")), kErrContentMissing},
      {"epoch one off", SealContent(f.group, off_epoch, B("a"), B("x")), kErrContentMissing},
      {"tampered ciphertext", patched(good.size() - 1, {uint8_t(good.back() ^ 1)}), kErrContentMissing},
  };
  for (const auto& c : cases) {
    auto r = f.st.Open(c.value, B("a"));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Text();
  }
}

TEST(ContentEnvelope, ValuesWithoutTheMagicAreJsonEnvelopesUnderTheMasterKey) {
  Fixture f;
  ByteVec master(f.st.master.span().begin(), f.st.master.span().end());
  ByteVec json = B(Seal(master, B("aad"), B("legacy")).dump());
  EXPECT_EQ(f.st.Open(json, B("aad"))->view(), "legacy");
  // Three bytes are too short to hold the magic, so this input reaches the JSON parser and is
  // refused there.
  EXPECT_TRUE(f.st.Open(B("KVP"), B("aad")).error().Is(kErrUnsupportedSource));
  EXPECT_TRUE(f.st.Open(B("{}"), B("aad")).error().Is(kErrUnsupportedSource));
}

TEST(Catalog, LoadsWithinItsBoundsAndChecksEachGroupDigest) {
  CatalogGroup g{"g", "s", {{"a", 1, Random(32)}}};
  {
    CryptoState st;
    ASSERT_TRUE(st.LoadCatalog(CatalogBytes({})).has_value()) << "zero groups are allowed";
    EXPECT_TRUE(st.keys.empty());
  }
  auto refused = [](ByteVec bytes) {
    CryptoState st;
    auto r = st.LoadCatalog(bytes);
    return !r.has_value() && r.error().Is(kErrUnsupportedSource);
  };
  // The second group has its own name and epoch but reuses key id "a", which alone must cause the
  // refusal.
  CatalogGroup dup{"h", "s", {{"a", 2, Random(32)}}};
  EXPECT_TRUE(refused(CatalogBytes({g, dup}))) << "key ids are unique across groups";
  CatalogGroup short_key{"g", "s", {{"a", 1, Random(31)}}};
  EXPECT_TRUE(refused(CatalogBytes({short_key})));
  CatalogGroup no_keys{"g", "s", {}};
  EXPECT_TRUE(refused(CatalogBytes({no_keys})));
  CatalogGroup empty_name{"", "s", {{"a", 1, Random(32)}}};
  EXPECT_TRUE(refused(CatalogBytes({empty_name})));
  ByteVec bytes = CatalogBytes({g});
  // The group digest comes last in the catalog, so flipping its final bit leaves the keys readable
  // and breaks just the comparison.
  bytes.back() ^= 1;
  EXPECT_TRUE(refused(bytes)) << "group digest";
  ByteVec trailing = Cat({CatalogBytes({g}), {0}});
  EXPECT_TRUE(refused(trailing));
  EXPECT_TRUE(refused(PostcardOut().Num(2).Num(1).Num(0).out)) << "first number";
  EXPECT_TRUE(refused(PostcardOut().Num(1).Num(0).Num(0).out)) << "second number";
  EXPECT_TRUE(refused(PostcardOut().Num(1).Num(1).Num(129).out)) << "group count";

  // 4096 keys in all at most.
  std::vector<CatalogGroup> many;
  // Four groups of 1024 keys plus one of a single key give 4097, while each group stays within its
  // own limit. Dropping the last group leaves exactly 4096, which must load.
  for (int i = 0; i < 5; ++i) {
    CatalogGroup big{fmt::format("g{}", i), "s", {}};
    for (int k = 0; k < (i < 4 ? 1024 : 1); ++k) big.keys.push_back({fmt::format("{}-{}", i, k), 1, ByteVec(32, 7)});
    many.push_back(big);
  }
  EXPECT_TRUE(refused(CatalogBytes(many)));
  many.pop_back();
  CryptoState st;
  EXPECT_TRUE(st.LoadCatalog(CatalogBytes(many)).has_value());
  EXPECT_EQ(st.keys.size(), 4096u);
}

TEST(CryptoState, CloseWipesEveryKey) {
  Fixture f;
  f.st.Close();
  EXPECT_TRUE(f.st.master.empty());
  EXPECT_TRUE(f.st.keys.empty());
  ByteVec v = SealContent(f.group, f.group.keys[0], B("a"), B("x"));
  // The envelope is still well formed, so the error is the one for a missing key.
  EXPECT_TRUE(f.st.Open(v, B("a")).error().Is(kErrContentMissing));
}

}  // namespace
}  // namespace kivo::v1migration
