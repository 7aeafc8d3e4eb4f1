/*
 * Seals envelopes with fixed identities and a fixed clock value, then checks what verification and
 * opening accept or refuse. The fixture supplies one valid input, and tests change a single aspect
 * of it to reach one particular check. The exact error kind is asserted as well as the failure, so
 * these tests also pin the order in which checks run. The last test needs no identities and covers
 * JSON decoding alone.
 */
#include "internal/relaycrypto/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/encoding/encoding.h"
#include "internal/relaycrypto/errors.h"
#include "internal/relaycrypto/relaycrypto_testutil_test.h"

namespace kivo::relaycrypto {
namespace {

using testutil::MakeIdentity;

// Unix milliseconds. A constant passed in as the time keeps the expiry tests independent of the
// machine's clock.
constexpr int64_t kCreated = 1'700'000'000'000;

// The signers are initialised from the identities, and members are built in declaration order, so
// the identities must stay above them.
class EnvelopeTest : public ::testing::Test {
 protected:
  // The defaults sit at the smallest chunk size allowed for a split transfer, so two chunks verify
  // without further setup.
  EnvelopeSealInput Input(int64_t chunks = 2, int64_t chunk_size = 262'144) {
    EnvelopeSealInput in;
    in.origin = origin_;
    in.transfer_id = "abcdef0123456789abcdef0123456789";
    in.recipient_public_key = recipient_.Public();
    in.created_ms = kCreated;
    in.expires_ms = kCreated + 600'000;
    in.chunk_size = chunk_size;
    in.total_chunks = chunks;
    // Each chunk grows by a 16-byte tag: two chunks of 262,144 give 524,320.
    in.total_ciphertext_bytes = chunks * (chunk_size + 16);
    for (int64_t i = 0; i < chunks; ++i) {
      Hash32 h{};
      // Filling hash i with i+1 makes the hashes distinct, without which swapping two of them
      // would change nothing.
      h.fill(static_cast<uint8_t>(i + 1));
      in.chunk_hashes.push_back(h);
    }
    in.content_key.assign(32, 0x33);
    return in;
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed seal is recorded
  // with EXPECT and an empty envelope is handed on.
  Envelope Seal(const EnvelopeSealInput& in) {
    auto e = SealEnvelope(&sender_signer_, in);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
    return e.value_or(Envelope{});
  }
  // Verifies as the recipient, by default one second after creation, which leaves room to shift
  // the times by a millisecond and stay inside the window.
  Result<VerifiedEnvelope> Verify(const Envelope& e, int64_t now_ms = kCreated + 1000) {
    return VerifyEnvelope(origin_, recipient_.DeviceID(), sender_.Public(), e, runtime::FromUnixMs(now_ms));
  }

  identity::Identity sender_ = MakeIdentity(1);
  identity::Identity recipient_ = MakeIdentity(101);
  identity::Identity stranger_ = MakeIdentity(201);
  IdentitySigner sender_signer_{sender_};
  IdentitySigner recipient_signer_{recipient_};
  std::string origin_ = "https://relay.example";
};

TEST_F(EnvelopeTest, SealVerifyOpenRoundTrip) {
  Envelope e = Seal(Input());
  EXPECT_EQ(e.v, 1);
  EXPECT_EQ(e.sender_id, sender_.DeviceID());
  EXPECT_EQ(e.recipient_id, recipient_.DeviceID());
  // Unpadded base64url needs 43 characters for 32 bytes, 64 for 48 and 86 for 64.
  EXPECT_EQ(e.eph_pub.size(), 43u);
  EXPECT_EQ(e.wrapped_cek.size(), 64u);
  EXPECT_EQ(e.sig.size(), 86u);
  auto v = Verify(e);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->chunk_hashes.size(), 2u);
  // The second hash was filled with 2, so this shows that decoding kept the order.
  EXPECT_EQ(v->chunk_hashes[1][0], 2);
  auto cek = OpenCEK(&recipient_signer_, origin_, *v);
  ASSERT_TRUE(cek.has_value()) << cek.error().Text();
  EXPECT_EQ(*cek, std::vector<uint8_t>(32, 0x33));
  // JSON survives a round trip unchanged and always has every key.
  std::string json = e.ToJson().dump();
  auto back = ParseEnvelope(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  // Has to grow with the struct: a field added to Envelope but left out of ToJson would be lost on
  // the wire.
  EXPECT_EQ(e.ToJson().size(), 13u);
}

TEST_F(EnvelopeTest, EphemeralKeyDecidesDeterminism) {
  EnvelopeSealInput in = Input();
  Envelope a = Seal(in), b = Seal(in);
  EXPECT_NE(a.eph_pub, b.eph_pub);
  EXPECT_NE(a.wrapped_cek, b.wrapped_cek);
  EXPECT_NE(a.sig, b.sig);
  // With the ephemeral key fixed, whole envelopes must match, signature included. A second source
  // of randomness in sealing would break this.
  in.ephemeral_key = std::array<uint8_t, 32>{};
  in.ephemeral_key->fill(0x77);
  EXPECT_EQ(Seal(in), Seal(in));
}

// Each case starts again from a fresh Input(), so just one thing is wrong at a time and the error
// can be attributed to it.
TEST_F(EnvelopeTest, SealRefusals) {
  EXPECT_TRUE(SealEnvelope(nullptr, Input()).error().Is(kInvalidInput));
  auto in = Input();
  in.content_key.resize(31);
  EXPECT_TRUE(SealEnvelope(&sender_signer_, in).error().Is(kInvalidInput));
  in = Input();
  in.origin = "ftp://relay.example";
  EXPECT_TRUE(SealEnvelope(&sender_signer_, in).error().Is(kInvalidOrigin));
  in = Input();
  in.recipient_public_key.resize(31);
  EXPECT_TRUE(SealEnvelope(&sender_signer_, in).error().Is(kInvalidKey));
  in = Input();
  // The content key and origin are fine, so this gets as far as CanonicalEnvelopeBody, hence
  // kInvalidEnvelope and not kInvalidInput.
  in.transfer_id = "ABCDEF0123456789";
  EXPECT_TRUE(SealEnvelope(&sender_signer_, in).error().Is(kInvalidEnvelope));
  in = Input();
  // Leaves one hash against a total_chunks of 2.
  in.chunk_hashes.pop_back();
  EXPECT_TRUE(SealEnvelope(&sender_signer_, in).error().Is(kInvalidEnvelope));
}

TEST_F(EnvelopeTest, LifetimeEdges) {
  // Each pair sits on both sides of one limit while the other limits hold. The future cases, for
  // instance, live about 600,000 ms, well under the 1,800,000 allowed, so only the distance ahead
  // decides.
  struct Case {
    const char* what;
    int64_t created, expires, now;
    bool ok;
  } cases[] = {
      {"lifetime exactly 30 min", kCreated, kCreated + 1'800'000, kCreated, true},
      {"lifetime 30 min + 1 ms", kCreated, kCreated + 1'800'001, kCreated, false},
      {"created exactly 5 min ahead", kCreated + 300'000, kCreated + 900'000, kCreated, true},
      {"created 5 min + 1 ms ahead", kCreated + 300'001, kCreated + 900'000, kCreated, false},
      {"now equal to expiry", kCreated, kCreated + 600'000, kCreated + 600'000, false},
      {"now just before expiry", kCreated, kCreated + 600'000, kCreated + 599'999, true},
  };
  for (const Case& c : cases) {
    auto in = Input();
    in.created_ms = c.created;
    in.expires_ms = c.expires;
    // Seal() expects success even for the refused rows: the limits belong to verification, not
    // sealing.
    auto v = Verify(Seal(in), c.now);
    ASSERT_EQ(v.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(v.error().Is(kExpired)) << c.what;
    }
  }
}

TEST_F(EnvelopeTest, ChunkSizeBoundsOnVerification) {
  // A single chunk has its own maximum, 2,097,152, while split transfers run from 262,144 to
  // 4,194,304. Each bound is tried at the last accepted value and one beyond.
  struct Case {
    int64_t chunks, size;
    bool ok;
  } cases[] = {{1, 2'097'152, true},   {1, 2'097'153, false}, {2, 262'143, false},
               {2, 262'144, true},     {2, 4'194'304, true},  {2, 4'194'305, false}};
  for (const Case& c : cases) {
    auto v = Verify(Seal(Input(c.chunks, c.size)));
    ASSERT_EQ(v.has_value(), c.ok) << c.chunks << " x " << c.size;
    if (!c.ok) {
      EXPECT_TRUE(v.error().Is(kInvalidEnvelope));
    }
  }
}

TEST_F(EnvelopeTest, WhoMayVerify) {
  Envelope e = Seal(Input());
  // Sent to someone else.
  EXPECT_TRUE(VerifyEnvelope(origin_, stranger_.DeviceID(), sender_.Public(), e, runtime::FromUnixMs(kCreated))
                  .error()
                  .Is(kInvalidEnvelope));
  // A device never accepts an envelope from itself.
  Envelope self = e;
  // Editing the id also spoils the signature, but the self-check comes earlier, so the expected
  // error is kInvalidEnvelope.
  self.sender_id = recipient_.DeviceID();
  EXPECT_TRUE(Verify(self).error().Is(kInvalidEnvelope));
  // The key held for the sender must be the sender's: checked before the
  // signature is looked at.
  Envelope bad_sig = e;
  // A signature that cannot pass shows the order: were it examined first, the result would be
  // kInvalidSignature.
  bad_sig.sig = "x";
  auto wrong_key =
      VerifyEnvelope(origin_, recipient_.DeviceID(), stranger_.Public(), bad_sig, runtime::FromUnixMs(kCreated));
  EXPECT_TRUE(wrong_key.error().Is(kInvalidKey));
  EXPECT_TRUE(VerifyEnvelope(origin_, recipient_.DeviceID(), std::vector<uint8_t>(31), e, runtime::FromUnixMs(kCreated))
                  .error()
                  .Is(kInvalidKey));
  // Signed by another key than the one the verifier holds for SenderID.
  IdentitySigner stranger_signer(stranger_);
  // Sealed under the stranger's own id and then renamed. The sender's key does match the new id,
  // so the key check passes and only the signature can refuse it.
  auto forged = *SealEnvelope(&stranger_signer, Input());
  forged.sender_id = sender_.DeviceID();
  EXPECT_TRUE(Verify(forged).error().Is(kInvalidSignature));
}

TEST_F(EnvelopeTest, ShortSignatureIsASignatureError) {
  Envelope e = Seal(Input());
  auto sig = *encoding::Base64UrlDecode(e.sig);
  // 63 bytes still decode as base64url, so it is the length check in DecodeExact that refuses
  // them.
  sig.pop_back();
  e.sig = encoding::Base64UrlEncode(sig);
  auto v = Verify(e);
  EXPECT_TRUE(v.error().Is(kInvalidSignature));
  EXPECT_EQ(v.error().Text(), "relaycrypto: invalid signature");
}

TEST_F(EnvelopeTest, AnyChangeAfterSealingBreaksVerification) {
  Envelope sealed = Seal(Input());
  // Flips a bit in the decoded bytes, not in the text, so the field keeps a valid encoding and
  // length and reaches the signature check.
  auto flip_b64 = [](std::string& s) {
    auto b = *encoding::Base64UrlDecode(s);
    b[0] ^= 1;
    s = encoding::Base64UrlEncode(b);
  };
  // Every edit has to stay within the bounds checks, or a different error would come first: a
  // chunk size of 262,145 is still allowed, and the changed transfer id is still well formed. The
  // sender and recipient ids are absent because changing them is refused before the signature.
  std::vector<std::pair<const char*, std::function<void(Envelope&)>>> edits = {
      {"transfer id", [](Envelope& e) { e.transfer_id[0] = e.transfer_id[0] == 'a' ? 'b' : 'a'; }},
      {"created", [](Envelope& e) { e.created_ms += 1; }},
      {"expires", [](Envelope& e) { e.expires_ms -= 1; }},
      {"chunk size", [](Envelope& e) { e.chunk_size += 1; }},
      {"ciphertext total", [](Envelope& e) { e.total_ciphertext_bytes += 1; }},
      {"ephemeral key", [&](Envelope& e) { flip_b64(e.eph_pub); }},
      {"wrapped key", [&](Envelope& e) { flip_b64(e.wrapped_cek); }},
      {"chunk hash", [&](Envelope& e) { flip_b64(e.chunk_hashes[1]); }},
      {"hash order", [](Envelope& e) { std::swap(e.chunk_hashes[0], e.chunk_hashes[1]); }},
      {"signature", [&](Envelope& e) { flip_b64(e.sig); }},
  };
  for (auto& [what, edit] : edits) {
    Envelope e = sealed;
    edit(e);
    auto v = Verify(e);
    ASSERT_FALSE(v.has_value()) << what;
    EXPECT_TRUE(v.error().Is(kInvalidSignature)) << what << ": " << v.error().Text();
  }
  // The origin is bound into the body.
  auto other_origin = VerifyEnvelope("https://other.example", recipient_.DeviceID(), sender_.Public(), sealed,
                                     runtime::FromUnixMs(kCreated));
  EXPECT_TRUE(other_origin.error().Is(kInvalidSignature));
  // Origins that normalise to the same text are the same origin.
  EXPECT_TRUE(VerifyEnvelope(" HTTPS://Relay.Example:443/ ", recipient_.DeviceID(), sender_.Public(), sealed,
                             runtime::FromUnixMs(kCreated))
                  .has_value());
}

TEST_F(EnvelopeTest, OpenCEKIsBoundToOriginAndRecipient) {
  auto v = *Verify(Seal(Input()));
  // The origin goes into the salt of the wrap key, so another origin derives another key and the
  // GCM tag does not match.
  EXPECT_TRUE(OpenCEK(&recipient_signer_, "https://other.example", v).error().Is(kDecryptionFailed));
  IdentitySigner stranger_signer(stranger_);
  // The stranger's private key gives a different shared secret, and its public key also changes
  // the derivation infos.
  EXPECT_TRUE(OpenCEK(&stranger_signer, origin_, v).error().Is(kDecryptionFailed));
  EXPECT_TRUE(OpenCEK(nullptr, origin_, v).error().Is(kInvalidInput));
  EXPECT_TRUE(OpenCEK(&recipient_signer_, "nope", v).error().Is(kInvalidOrigin));
}

// OpenCEK is handed a plain value; one built or altered outside
// VerifyEnvelope must be refused, not read past its end or unwrapped with
// a key the envelope does not name.
TEST_F(EnvelopeTest, OpenCEKChecksWhatItIsGiven) {
  const VerifiedEnvelope good = *Verify(Seal(Input()));
  struct Edit {
    const char* what;
    std::function<void(VerifiedEnvelope&)> edit;
    // Points at the expected kind, since the rows stop at different stages: lengths first, then
    // the named key, then the agreement.
    const ErrorKind* want;
  };
  std::vector<Edit> edits = {
      {"empty", [](VerifiedEnvelope& v) { v = VerifiedEnvelope{}; }, &kInvalidEnvelope},
      {"short wrapped key", [](VerifiedEnvelope& v) { v.wrapped_cek.resize(47); }, &kInvalidEnvelope},
      {"long wrapped key", [](VerifiedEnvelope& v) { v.wrapped_cek.push_back(0); }, &kInvalidEnvelope},
      {"no body", [](VerifiedEnvelope& v) { v.body.clear(); }, &kInvalidEnvelope},
      {"ephemeral key not the envelope's", [](VerifiedEnvelope& v) { v.eph_pub[0] ^= 1; }, &kInvalidKey},
      {"envelope names no key", [](VerifiedEnvelope& v) { v.envelope.eph_pub.clear(); }, &kInvalidKey},
      {"low-order ephemeral key",
       [](VerifiedEnvelope& v) {
         // Both copies of the key are replaced together. Changing only one would end at the
         // mismatch check with kInvalidKey and never reach the agreement.
         v.eph_pub.fill(0);
         v.envelope.eph_pub = encoding::Base64UrlEncode(v.eph_pub);
       },
       &kDecryptionFailed},
  };
  for (const Edit& e : edits) {
    // A fresh copy per row keeps one edit from leaking into the next.
    VerifiedEnvelope v = good;
    e.edit(v);
    auto cek = OpenCEK(&recipient_signer_, origin_, v);
    ASSERT_FALSE(cek.has_value()) << e.what;
    EXPECT_TRUE(cek.error().Is(*e.want)) << e.what << ": " << cek.error().Text();
  }
}

TEST_F(EnvelopeTest, VerifyRefusesMalformedFields) {
  Envelope sealed = Seal(Input());
  // These edits break the signature too, so kInvalidEnvelope shows that form is judged before it.
  // The zero ciphertext total gets furthest: it is refused only when the canonical body is built.
  std::vector<std::pair<const char*, std::function<void(Envelope&)>>> edits = {
      {"version", [](Envelope& e) { e.v = 2; }},
      {"eph not base64", [](Envelope& e) { e.eph_pub = "!!"; }},
      {"eph 31 bytes", [](Envelope& e) { e.eph_pub = encoding::Base64UrlEncode(std::vector<uint8_t>(31)); }},
      {"wrapped 47 bytes", [](Envelope& e) { e.wrapped_cek = encoding::Base64UrlEncode(std::vector<uint8_t>(47)); }},
      {"hash 31 bytes", [](Envelope& e) { e.chunk_hashes[0] = encoding::Base64UrlEncode(std::vector<uint8_t>(31)); }},
      {"hash padded", [](Envelope& e) { e.chunk_hashes[0] += "="; }},
      {"hash count", [](Envelope& e) { e.chunk_hashes.pop_back(); }},
      {"zero chunks", [](Envelope& e) { e.total_chunks = 0; }},
      {"4097 chunks", [](Envelope& e) { e.total_chunks = 4097; }},
      {"no ciphertext", [](Envelope& e) { e.total_ciphertext_bytes = 0; }},
  };
  for (auto& [what, edit] : edits) {
    Envelope e = sealed;
    edit(e);
    auto v = Verify(e);
    ASSERT_FALSE(v.has_value()) << what;
    EXPECT_TRUE(v.error().Is(kInvalidEnvelope)) << what << ": " << v.error().Text();
  }
  Envelope e = sealed;
  // Gives kExpired because the time checks run before the body check, which would also refuse a
  // creation time below 1.
  e.created_ms = 0;
  EXPECT_TRUE(Verify(e).error().Is(kExpired));
  // Hostile times near the integer limits neither overflow nor pass.
  e = sealed;
  // The distance to now is far above 300,000 ms, so the future limit stops it before the lifetime
  // is computed.
  e.created_ms = INT64_MAX;
  e.expires_ms = INT64_MAX;
  EXPECT_TRUE(Verify(e).error().Is(kExpired));
  e = sealed;
  // Here creation is normal, so the subtraction is done: it fits in an int64 and far exceeds the
  // lifetime limit.
  e.expires_ms = INT64_MAX;
  EXPECT_TRUE(Verify(e).error().Is(kExpired));
}

TEST(EnvelopeJsonTest, DecodingIsTypeStrict) {
  EXPECT_TRUE(ParseEnvelope("[]").error().Is(kInvalidEnvelope));
  EXPECT_TRUE(ParseEnvelope("{\"v\":\"1\"}").error().Is(kInvalidEnvelope));
  EXPECT_TRUE(ParseEnvelope("{\"v\":1.5}").error().Is(kInvalidEnvelope));
  EXPECT_TRUE(ParseEnvelope("{\"chunk_hashes\":[1]}").error().Is(kInvalidEnvelope));
  // The largest uint64; ReadInt refuses it instead of letting it turn into a negative time.
  EXPECT_TRUE(ParseEnvelope("{\"created_ms\":18446744073709551615}").error().Is(kInvalidEnvelope));
  // Repeated keys are refused even when their values agree, so two readers cannot pick different
  // ones.
  EXPECT_TRUE(ParseEnvelope("{\"v\":1,\"v\":1}").error().Is(kInvalidEnvelope));
  // Parsing alone accepts an almost empty envelope; the missing fields keep their defaults and are
  // left for VerifyEnvelope to refuse.
  auto e = ParseEnvelope("{\"v\":1,\"future\":true}");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->v, 1);
  EXPECT_TRUE(e->transfer_id.empty());
}

}  // namespace
}  // namespace kivo::relaycrypto
