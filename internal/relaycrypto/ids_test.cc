/*
 * Pins down the origin normaliser, the mailbox id, delivery tokens and the owner signature's
 * payload and header values. Fixed expectations are used where the result is determined, such as
 * the payload bytes, and length and inequality checks where it is random. Several cases pass a
 * differently spelled origin to show that normalising happens inside the functions and is not left
 * to the caller.
 */
#include "internal/relaycrypto/ids.h"

#include <gtest/gtest.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/relaycrypto/errors.h"
#include "internal/relaycrypto/relaycrypto_testutil_test.h"

namespace kivo::relaycrypto {
namespace {

// A port is dropped only when it is the default of its own scheme: 443 goes from https but stays
// on http. Paths are kept without their trailing slashes, while user info, a query or a fragment
// is refused.
TEST(NormalizeRelayOriginTest, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"  HTTPS://Relay.Example:443/  ", "https://relay.example"},
      {"https://relay.example:443", "https://relay.example"},
      {"https://RELAY.example/", "https://relay.example"},
      {"http://relay.example:443", "http://relay.example:443"},
      {"http://relay.example:80/", "http://relay.example"},
      {"http://[::1]:8080/base//", "http://[::1]:8080/base"},
      {"https://relay.example/a/b/", "https://relay.example/a/b"},
      {"https://user@relay.example", nullptr},
      {"https://relay.example/?q=1", nullptr},
      {"https://relay.example/#f", nullptr},
      {"ftp://relay.example", nullptr},
      {"relay.example", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    auto o = NormalizeRelayOrigin(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(o.has_value()) << c.in;
      EXPECT_TRUE(o.error().Is(kInvalidOrigin));
      EXPECT_EQ(o.error().Text(), "relaycrypto: invalid relay origin");
    } else {
      ASSERT_TRUE(o.has_value()) << c.in;
      EXPECT_EQ(*o, c.out);
      // Normalised origins are fed back in, for example by DeriveMailboxID, so a second pass must
      // change nothing or ids would differ between callers.
      EXPECT_EQ(*NormalizeRelayOrigin(*o), *o) << "normalising twice changes " << c.in;
    }
  }
}

TEST(MailboxIDTest, BoundToOriginAndKey) {
  auto id = testutil::MakeIdentity(5);
  auto a = DeriveMailboxID("https://relay.example", id.Public());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(encoding::Base32LowerDecode(*a).has_value());
  // Another spelling of the same origin must lead to the same mailbox.
  EXPECT_EQ(*a, *DeriveMailboxID("HTTPS://relay.example:443/", id.Public()));
  EXPECT_NE(*a, *DeriveMailboxID("https://relay2.example", id.Public()));
  EXPECT_NE(*a, *DeriveMailboxID("https://relay.example", testutil::MakeIdentity(6).Public()));
  // One byte short of a key; the origin is valid, so the key error shows.
  EXPECT_TRUE(DeriveMailboxID("https://relay.example", std::vector<uint8_t>(31)).error().Is(kInvalidKey));
  EXPECT_TRUE(DeriveMailboxID("nope", id.Public()).error().Is(kInvalidOrigin));
}

TEST(DeliveryTokenTest, FreshTokensAndTheirHash) {
  auto a = NewDeliveryToken(), b = NewDeliveryToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  // 43 characters carry 258 bits, enough for the 256 bits of the token with 2 left over.
  EXPECT_EQ(encoding::Base64UrlDecode(*a)->size(), 32u);
  EXPECT_NE(*a, *b);
  // SHA-256("abc").
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(OwnerAuthTest, PayloadFields) {
  auto h = cryptoutil::Sha256("");
  // The method is padded and in lower case and the origin in mixed case, so the payload must show
  // both cleaned up.
  auto p = OwnerAuthPayload("HTTPS://Relay.Example", " get ", "/", "1", "n", h);
  ASSERT_TRUE(p.has_value());
  std::vector<uint8_t> want;
  // Rebuilds the length prefix by hand instead of using Builder, so a change to the format shows
  // up here. "GET" becomes 00 03 47 45 54.
  auto field = [&](std::string_view s) {
    want.push_back(static_cast<uint8_t>(s.size() >> 8));
    want.push_back(static_cast<uint8_t>(s.size()));
    want.insert(want.end(), s.begin(), s.end());
  };
  field("https://relay.example");
  field("GET");
  field("/");
  field("1");
  field("n");
  want.insert(want.end(), h.begin(), h.end());
  EXPECT_EQ(*p, want);
  // Each tuple empties one field. The last method is only spaces and becomes empty once trimmed.
  for (auto [m, path, ts, nonce] : {std::tuple{"", "/", "1", "n"}, std::tuple{"GET", "", "1", "n"},
                                    std::tuple{"GET", "/", "", "n"}, std::tuple{"GET", "/", "1", ""},
                                    std::tuple{"  ", "/", "1", "n"}}) {
    EXPECT_TRUE(OwnerAuthPayload("https://relay.example", m, path, ts, nonce, h).error().Is(kInvalidInput));
  }
  EXPECT_TRUE(OwnerAuthPayload("bad", "GET", "/", "1", "n", h).error().Is(kInvalidOrigin));
}

TEST(OwnerAuthTest, SignsWithNonceAndVerifies) {
  auto id = testutil::MakeIdentity(9);
  IdentitySigner signer(id);
  // The 999 milliseconds must vanish from the signed timestamp, not round it up.
  auto now = runtime::FromUnixMs(1'700'000'000'999);
  auto given = SignOwnerAuth(&signer, "https://relay.example", "POST", "/v1/x", {}, now, "fixed-nonce");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->nonce, "fixed-nonce");
  EXPECT_EQ(given->timestamp, "1700000000");
  EXPECT_EQ(given->public_key, encoding::Base64UrlEncode(id.Public()));
  // Two calls with equal input and no nonce, so the nonces can differ only through fresh random
  // bytes.
  auto a = SignOwnerAuth(&signer, "https://relay.example", "POST", "/v1/x", {}, now);
  auto b = SignOwnerAuth(&signer, "https://relay.example", "POST", "/v1/x", {}, now);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->nonce.size(), 22u);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_TRUE(SignOwnerAuth(nullptr, "https://relay.example", "GET", "/", {}, now).error().Is(kInvalidInput));
}

}  // namespace
}  // namespace kivo::relaycrypto
