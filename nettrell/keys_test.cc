/*
 * Checks the text, binary and short forms of the overlay's keys, the drawing of preshared keys and
 * the derivation of public keys, with GoogleTest. Malformed input is checked down to its error
 * text in several tests, so changing the wording of such an error breaks them. Random sources are
 * passed in as lambdas where a test needs a zero draw or a failure.
 */
#include "nettrell/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <string>

namespace kivo::nettrell {
namespace {

// Bytes count up from start, and the cast wraps them at 256: Seq(0xa0) gives a0, a1 and so on to
// bf, so a swapped or lost byte shows in a comparison.
Key32 Seq(uint8_t start) {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

// A valid text is 68 characters: 4 for the prefix and 64 for the digits of 32 bytes.
TEST(PresharedKeyTest, TextFormRoundTripsAndRefusesEveryMalformedShape) {
  auto k = PresharedKey::FromRaw32(Seq(0xa0));
  std::string text = k.MarshalText();
  ASSERT_EQ(text.size(), 68u);
  EXPECT_EQ(text.substr(0, 8), "psk:a0a1");
  PresharedKey back;
  ASSERT_TRUE(back.UnmarshalText(text));
  EXPECT_TRUE(back.Equal(k));

  // Upper-case digits are read, yet writing the key out again gives lower case.
  std::string upper_digits = "psk:" + std::string(64, 'A');
  ASSERT_TRUE(back.UnmarshalText(upper_digits));
  EXPECT_EQ(back.MarshalText(), "psk:" + std::string(64, 'a'));

  // One character short, one too many, and the right length with an upper-case prefix: each must
  // quote the whole input back.
  struct Case {
    std::string text, want;
  } cases[] = {
      {text.substr(0, 67), "invalid WireGuard pre-shared key \"" + text.substr(0, 67) + "\""},
      {text + "0", "invalid WireGuard pre-shared key \"" + text + "0\""},
      {"PSK:" + text.substr(4), "invalid WireGuard pre-shared key \"PSK:" + text.substr(4) + "\""},
  };
  for (const auto& c : cases) {
    auto st = back.UnmarshalText(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // Length and prefix are right here, so only the last digit can fail. The cause follows the fixed
  // words, hence the check of the start alone.
  auto bad_digit = back.UnmarshalText("psk:" + std::string(63, '0') + "g");
  ASSERT_FALSE(bad_digit);
  EXPECT_EQ(bad_digit.error().Text().rfind("invalid WireGuard pre-shared key: ", 0), 0u) << bad_digit.error().Text();
}

TEST(PresharedKeyTest, BinaryFormTakesExactly32Bytes) {
  PresharedKey k;
  std::vector<uint8_t> b31(31), b32(32, 7);
  auto st = k.UnmarshalBinary(b31);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid WireGuard pre-shared key length 31, want 32");
  ASSERT_TRUE(k.UnmarshalBinary(b32));
  EXPECT_EQ(k.MarshalBinary(), std::string(32, '\x07'));
}

TEST(PresharedKeyTest, NewKeysAreNeverZeroAndDiffer) {
  auto a = NewPresharedKey().value(), b = NewPresharedKey().value();
  EXPECT_FALSE(a.IsZero());
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(PresharedKey().IsZero());
  // An all-zero draw is drawn again.
  int draws = 0;
  // The first draw is all zeros and the second all sevens, so a count of 2 shows exactly one
  // retry.
  auto c = NewPresharedKeyFrom([&](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), static_cast<uint8_t>(draws++ == 0 ? 0 : 7));
    return 0;
  });
  ASSERT_TRUE(c);
  EXPECT_EQ(draws, 2);
  EXPECT_FALSE(c->IsZero());
}

TEST(PresharedKeyTest, AFailingRandomSourceIsAnErrorNotAnAbort) {
  auto k = NewPresharedKeyFrom([](std::span<uint8_t>) { return EIO; });
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "generating WireGuard pre-shared key: Input/output error");
}

TEST(PublicKeyTest, BinaryLengthErrorsNameTheKind) {
  NodePublic n;
  DiscoPublic d;
  std::vector<uint8_t> b33(33);
  EXPECT_EQ(n.UnmarshalBinary(b33).error().Text(), "invalid node public key length 33, want 32");
  EXPECT_EQ(d.UnmarshalBinary(b33).error().Text(), "invalid disco public key length 33, want 32");
}

TEST(PublicKeyTest, TextFormsAndShortForms) {
  auto n = NodePublic::FromRaw32(Seq(1));
  EXPECT_EQ(n.String().substr(0, 12), "nodekey:0102");
  NodePublic back;
  ASSERT_TRUE(back.UnmarshalText(n.String()));
  EXPECT_EQ(back, n);
  // The same 64 digits under the other kind's prefix must be refused, or a disco key could pass
  // for a node key.
  EXPECT_FALSE(back.UnmarshalText("discokey:" + n.UntypedHexString()));
  EXPECT_LT(NodePublic::FromRaw32(Seq(1)).Compare(NodePublic::FromRaw32(Seq(2))), 0);
  EXPECT_TRUE(NodePublic::FromRaw32(Seq(1)).Less(NodePublic::FromRaw32(Seq(2))));

  EXPECT_EQ(DiscoPublic().ShortString(), "");
  EXPECT_EQ(DiscoPublic::FromRaw32(Seq(0x10)).ShortString(), "d:1011121314151617");
  auto d = DiscoPublic::FromRaw32(Seq(0x10));
  DiscoPublic dback;
  ASSERT_TRUE(dback.UnmarshalText(d.String()));
  EXPECT_EQ(dback, d);
}

TEST(NodePrivateTest, GeneratedKeysAreClampedAndGiveTheirPublicKey) {
  auto k = NodePrivate::Generate();
  // Clamping clears the low three bits of byte 0; in byte 31 it clears the top bit and sets the
  // next, so masking with 0xC0 leaves 0x40.
  EXPECT_EQ(k.Raw32()[0] & 7, 0);
  EXPECT_EQ(k.Raw32()[31] & 0xC0, 0x40);
  NodePrivate back;
  ASSERT_TRUE(back.UnmarshalText(k.MarshalText()));
  EXPECT_EQ(back.Public(), k.Public());
  EXPECT_FALSE(k.Public().IsZero());
  // RFC 7748 section 6.1: Alice's private key and public key.
  NodePrivate alice;
  // This key is written unclamped: byte 0 is 0x77, which clamps to 0x70, and byte 31 is 0x2a,
  // which clamps to 0x6a. The public key matches only if clamping happens before or within the
  // multiplication.
  ASSERT_TRUE(alice.UnmarshalText("privkey:77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(alice.Public().UntypedHexString(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

}  // namespace
}  // namespace kivo::nettrell
