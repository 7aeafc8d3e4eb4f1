/*
 * Checks fingerprint normalisation, the mapping from digest bits to features, and the complete
 * path from text to cat. The bit mapping is tested apart from the hashing, so a failure in the
 * golden vectors alone points to the label, the hash input or the normalisation.
 */
#include "internal/identity/cat_features.h"

#include <gtest/gtest.h>

namespace kivo::identity {
namespace {

// The accepted spellings must all give one text, and the fourth of them contains all six
// characters that isSpace knows. Each refused text is also passed to CatFeaturesFromFingerprint,
// which has to report the same error kind.
TEST(FingerprintNormalise, BlanksGoCaseFoldsSeparatorsAndLengthsFail) {
  const std::string want = "0123456789ABCDEF0123456789ABCDEF";
  for (std::string_view in : {
           "0123456789ABCDEF0123456789ABCDEF",
           "0123 4567 89AB CDEF 0123 4567 89AB CDEF",
           "0123456789abcdef0123456789abcdef",
           "  0123\t4567\n89ab\r\nCDEF 0123  4567\v89AB\fcdef \n",
       }) {
    auto got = NormalizeFingerprint(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  for (std::string_view in : {
           "", "   ",
           "0123-4567-89AB-CDEF-0123-4567-89AB-CDEF",
           "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF",
           "0123456789ABCDEF0123456789ABCDE",    // 31
           "0123456789ABCDEF0123456789ABCDEF0",  // 33
           "0123456789ABCDEF0123456789ABCDEG",
       }) {
    auto got = NormalizeFingerprint(in);
    ASSERT_FALSE(got) << in;
    EXPECT_TRUE(got.error().Is(kInvalidFingerprint));
    EXPECT_EQ(got.error().message(), "invalid fingerprint");
    auto f = CatFeaturesFromFingerprint(in);
    ASSERT_FALSE(f) << in;
    EXPECT_TRUE(f.error().Is(kInvalidFingerprint));
  }
}

TEST(FingerprintCatFeatures, DigestBitsMapToFeatures) {
  struct Case {
    uint8_t d0, d1;
    CatFeatures want;
  };
  // First row: 0xB6 is 10 11 01 10 in pairs of bits, hence 2, 3, 1, 2. The top pair of 0xF8 gives
  // accessory 3, and its bits 3, 5 and 4 are all set, so the coat is 4 + 2 + 1 = 7.
  for (const Case& c : std::initializer_list<Case>{
           {0xB6, 0xF8, {2, 3, 1, 2, 3, 7}},
           {0x00, 0x18, {0, 0, 0, 0, 0, 5}},  // bits 4 and 3: coat 5, not 3
           {0x00, 0x08, {0, 0, 0, 0, 0, 4}},
           {0x00, 0x30, {0, 0, 0, 0, 0, 3}},
           {0x00, 0x07, {0, 0, 0, 0, 0, 0}},  // the low three bits play no part
           {0xFF, 0xFF, {3, 3, 3, 3, 3, 7}},
       }) {
    EXPECT_EQ(CatFeaturesFromDigest(c.d0, c.d1), c.want) << int(c.d0) << " " << int(c.d1);
  }
}

// Golden vectors computed apart from this code (SHA-256 of the label bytes
// and the input): a change of label or bit layout would give paired devices
// different cats.
TEST(FingerprintCatFeatures, GoldenVectors) {
  struct Case {
    std::string_view fingerprint;
    CatFeatures want;
  };
  // The second row is written with blanks and lower-case letters, so it covers normalisation as
  // well as hashing.
  for (const Case& c : std::initializer_list<Case>{
           {"00000000000000000000000000000000", {0, 2, 3, 3, 2, 4}},
           {"0123 4567 89ab cdef 0123 4567 89ab cdef", {1, 2, 3, 2, 2, 2}},
           {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", {2, 3, 2, 3, 0, 7}},
           {"3F2A 9C04 71BE 55D8 E6A0 1B7C 9D42 F3E8", {3, 1, 2, 2, 2, 6}},
       }) {
    auto got = CatFeaturesFromFingerprint(c.fingerprint);
    ASSERT_TRUE(got) << c.fingerprint;
    EXPECT_EQ(*got, c.want) << c.fingerprint;
  }
  struct Local {
    std::string_view text;
    CatFeatures want;
  };
  // The last row is hashed as its UTF-8 bytes; trimming leaves them alone because it compares only
  // with ASCII blanks.
  for (const Local& c : std::initializer_list<Local>{
           {"kivo-desktop", {2, 3, 0, 1, 0, 5}},
           {" \tkivo-desktop\n", {2, 3, 0, 1, 0, 5}},  // trimmed
           {"Kivo-Desktop", {2, 1, 1, 0, 3, 7}},       // case matters
           {"研发笔记本", {1, 3, 2, 1, 3, 7}},
       }) {
    auto [f, found] = LocalAvatarCatFeatures(c.text);
    ASSERT_TRUE(found) << c.text;
    EXPECT_EQ(f, c.want) << c.text;
  }
  // All-zero features are also a valid cat, so a caller can tell a blank text only by the flag.
  for (std::string_view blank : {"", "  \t\n"}) {
    auto [f, found] = LocalAvatarCatFeatures(blank);
    EXPECT_FALSE(found);
    EXPECT_EQ(f, CatFeatures{});
  }
}

}  // namespace
}  // namespace kivo::identity
