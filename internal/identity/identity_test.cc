/*
 * Pins the identity code to known values and checks what it refuses. Two fixed seeds give keys,
 * names, signatures and MACs that are compared with stored hex, so a change in a label, a field
 * order or a width shows up as a failed vector. The other tests change one input at a time, such
 * as role, key, transcript, secret or length, and expect refusal. Hello transcripts come from
 * hand-built bytes, which keeps random nonces out of the expected values.
 */
#include "internal/identity/identity.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "internal/encoding/encoding.h"
#include "internal/identity/hello.h"
#include "internal/identity/labels.h"

namespace kivo::identity {
namespace {

// Vectors computed independently with Python's hashlib, hmac and the
// `cryptography` package (Ed25519, X25519) from the seeds below.
constexpr char kPK1[] = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
constexpr char kPK2[] = "2152f8d19b791d24453242e15f2eab6cb7cffa7b6a5ed30097960e069881db12";
constexpr char kDeviceID1[] = "jn7ealu5g4lvsyhsdyyljhtbya";
constexpr char kFingerprint12[] = "5317 A18E 7DD9 724A BEB7 7756 7538 B276";
constexpr char kTranscript[] = "40f05e05cc07ab094f644ce4e7d44343b3a00d72f56f5e1a0fa6d46a734b3d36";
constexpr char kProofI[] =
    "d49e7c8de282ce257ece0082ba40bafb55b8a5d8d40a0cbcb169cc056b272f944917e4a044a7a5abb356a80878a62b97"
    "875f0c108d86ceb3aefd88b8724cdc02";
constexpr char kPairProof[] = "033d7d412659f694af586928f89a2a44178fe3db0bff5911f0c61bdb236c057e";
constexpr char kRelayProfileSig[] =
    "015abd65a418d11ab0e30fbeadb8261dcae846db6dbfbfdbd37ad12042c471ba64e9122fcf0bb74571f38576e4e519fe"
    "9a4944b02804559fbb37c835f441d005";
constexpr char kX25519Priv[] = "3894eea49c580aef816935762be049559d6d1440dede12e6a125f1841fff8e6f";
constexpr char kX25519Pub[] = "4701d08488451f545a409fb58ae3e58581ca40ac3f7f114698cd71deac73ca01";
constexpr char kObjectSig[] =
    "20de4e4d80fa76916282a3a9e414b1fcd25d86929b9e240651f780f718b5ea54e64cebe6f37d5343eae73b5f3a3e9117"
    "670612b8c10f98a1af1af416e5f7cf09";

// The bytes 0, 1, 2 up to 31, so a reversed or shifted seed would not give the same key.
Bytes Seed1() {
  Bytes s(32);
  std::iota(s.begin(), s.end(), 0);
  return s;
}
Bytes Seed2() { return Bytes(32, 0x42); }
std::string Hex(std::span<const uint8_t> b) { return encoding::HexEncode(b); }
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Dereferences the decoded result without a test, so it must be given well-formed hex such as the
// constants above.
Bytes Unhex(std::string_view s) { return *encoding::HexDecode(s); }

// The transcript of the vectors: binding "binding", hellos with one version
// byte 1, the two keys and nonces of zeros and of sevens.
Digest32 VectorTranscript() {
  // Each hello starts with a count of 1 and the version 1; adding the key and the nonce brings it
  // to 66 bytes. Writing the bytes out by hand makes the vector independent of the hello encoder.
  Bytes h1 = {1, 1}, h2 = {1, 1};
  Bytes pk1 = Unhex(kPK1), pk2 = Unhex(kPK2);
  h1.insert(h1.end(), pk1.begin(), pk1.end());
  h1.insert(h1.end(), 32, 0);
  h2.insert(h2.end(), pk2.begin(), pk2.end());
  h2.insert(h2.end(), 32, 7);
  return *Transcript(1, AsBytes("binding"), h1, h2);
}

TEST(IdentityVectors, KnownSeedGivesKnownValues) {
  auto id1 = Identity::FromSeed(Seed1());
  auto id2 = Identity::FromSeed(Seed2());
  ASSERT_TRUE(id1 && id2);
  EXPECT_EQ(Hex(id1->Public()), kPK1);
  EXPECT_EQ(Hex(id2->Public()), kPK2);
  EXPECT_EQ(id1->DeviceID(), kDeviceID1);
  // The method and the free function must agree, because a peer holding just the public key
  // computes the ID through the latter.
  EXPECT_EQ(DeviceID(id1->Public()), kDeviceID1);
  EXPECT_EQ(Fingerprint(id1->Public(), id2->Public()), kFingerprint12);
  // Swapped arguments must give the same text, as each of two devices may pass its own key first.
  EXPECT_EQ(Fingerprint(id2->Public(), id1->Public()), kFingerprint12);

  Digest32 tr = VectorTranscript();
  EXPECT_EQ(Hex(tr), kTranscript);
  // Ed25519 signing is deterministic, so a signature can be compared with a stored value like a
  // hash.
  EXPECT_EQ(Hex(id1->Prove(Role::kInitiator, tr)), kProofI);
  EXPECT_EQ(Hex(PairProof(AsBytes("secret"), tr)), kPairProof);
  EXPECT_EQ(Hex(id1->SignRelayProfile(AsBytes("profile"))), kRelayProfileSig);

  Digest32 digest;
  digest.fill(3);
  // The numbers differ, so exchanging a and b in the signed bytes would change the signature.
  auto obj = id1->SignObject(AsBytes("kind"), 5, 9, digest);
  ASSERT_TRUE(obj);
  EXPECT_EQ(Hex(*obj), kObjectSig);

  auto x = id1->RelayX25519Key();
  ASSERT_TRUE(x);
  EXPECT_EQ(Hex(x->Bytes()), kX25519Priv);
  EXPECT_EQ(Hex(x->PublicKey()), kX25519Pub);
  // A peer derives the same X25519 public key from the Ed25519 one.
  std::array<uint8_t, 32> mont{};
  // libsodium converts the public key by itself here, without the private scalar, so agreement
  // confirms that the relay key and the signing key belong together.
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(mont.data(), id1->Public().data()), 0);
  EXPECT_EQ(mont, x->PublicKey());
}

TEST(Identity, FromSeedRefusesWrongLength) {
  // Covers empty input, one byte either side of 32, and 64, the size of the full private key,
  // which must not be accepted in place of a seed.
  for (size_t n : {0, 31, 33, 64}) {
    auto id = Identity::FromSeed(Bytes(n, 1));
    ASSERT_FALSE(id) << n;
    EXPECT_TRUE(id.error().Is(kBadIdentityFile));
    EXPECT_EQ(id.error().Text(), "bad_identity_file");
  }
}

TEST(Identity, PublicIsACopy) {
  auto id = *Identity::FromSeed(Seed1());
  Bytes p = id.Public();
  // Changing the returned bytes must leave the identity's own key as it was.
  p[0] ^= 0xFF;
  EXPECT_EQ(Hex(id.Public()), kPK1);
}

TEST(Identity, DeviceIDAlphabetAndLength) {
  // Fifty different keys give varied digests, so the alphabet check does not rest on a single ID.
  // The base32 alphabet is a to z and 2 to 7, and padding would break both checks.
  for (uint8_t b = 0; b < 50; ++b) {
    std::string id = DeviceID(Bytes(32, b));
    ASSERT_EQ(id.size(), 26u);
    for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id;
  }
}

TEST(Identity, FingerprintShapeAndOrdering) {
  // A key that is a prefix of another sorts first; equal keys are fine.
  Bytes a = {1, 2, 3}, b = {1, 2, 3, 0};
  EXPECT_EQ(Fingerprint(a, b), Fingerprint(b, a));
  std::string fp = Fingerprint(a, a);
  ASSERT_EQ(fp.size(), 39u);
  for (size_t i = 0; i < fp.size(); ++i) {
    // Groups of four digits and one space repeat every five characters, so the spaces fall at 4, 9
    // and so on up to 34. The last group ends at 38 with no space after it.
    if (i % 5 == 4) {
      EXPECT_EQ(fp[i], ' ');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(fp[i])) && !std::islower(fp[i]));
    }
  }
  EXPECT_TRUE(FingerprintPatternMatches(fp));
  // Spaces are optional for the check, so the same digits run together also pass.
  EXPECT_TRUE(FingerprintPatternMatches("5317A18E7DD9724ABEB777567538B276"));
  // This one has lower-case digits; the next two have 31 and 33 digits, one on each side of the
  // required 32.
  EXPECT_FALSE(FingerprintPatternMatches("5317 a18e 7DD9 724A BEB7 7756 7538 B276"));
  EXPECT_FALSE(FingerprintPatternMatches("5317 A18E 7DD9 724A BEB7 7756 7538 B27"));
  EXPECT_FALSE(FingerprintPatternMatches("5317 A18E 7DD9 724A BEB7 7756 7538 B2766"));
}

TEST(Identity, ProofsVerifyOnlyForTheirRoleKeyAndTranscript) {
  auto id = *Identity::FromSeed(Seed1());
  Digest32 tr = VectorTranscript();
  Signature sig = id.Prove(Role::kInitiator, tr);
  EXPECT_TRUE(VerifyProof(id.Public(), Role::kInitiator, sig, tr));

  // Demands the right error kind as well as a failure, so a refusal for some other reason would
  // not count.
  auto refused = [&](std::span<const uint8_t> key, Role role, std::span<const uint8_t> s, const Digest32& t) {
    auto st = VerifyProof(key, role, s, t);
    return !st && st.error().Is(kBadProof);
  };
  EXPECT_TRUE(refused(id.Public(), Role::kResponder, sig, tr));
  Digest32 other = tr;
  // A single flipped bit in the transcript is enough to make the signature invalid.
  other[0] ^= 1;
  EXPECT_TRUE(refused(id.Public(), Role::kInitiator, sig, other));
  Bytes short_key = id.Public();
  // A 31-byte key, and below it a 63-byte signature, must come back as a bad proof through the
  // size check that precedes the libsodium call.
  short_key.pop_back();
  EXPECT_TRUE(refused(short_key, Role::kInitiator, sig, tr));
  EXPECT_TRUE(refused(id.Public(), Role::kInitiator, std::span<const uint8_t>(sig).first(63), tr));
  EXPECT_TRUE(refused(Identity::FromSeed(Seed2())->Public(), Role::kInitiator, sig, tr));
}

TEST(Identity, PairProofChecks) {
  Digest32 tr = VectorTranscript();
  Digest32 proof = PairProof(AsBytes("secret"), tr);
  EXPECT_TRUE(VerifyPairProof(AsBytes("secret"), proof, tr));
  Digest32 flipped = proof;
  // The change is in the last byte, so a comparison that stopped early would miss it.
  flipped[31] ^= 0x80;
  // The three cases are a changed proof, a secret differing in one letter's case, and a proof cut
  // to 31 bytes; all must give the same error kind.
  for (auto [secret, p] : {std::pair{std::string_view("secret"), std::span<const uint8_t>(flipped)},
                           std::pair{std::string_view("secreT"), std::span<const uint8_t>(proof)},
                           std::pair{std::string_view("secret"), std::span<const uint8_t>(proof).first(31)}}) {
    auto st = VerifyPairProof(AsBytes(secret), p, tr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kBadPairProof));
  }
}

TEST(Identity, RelaySignaturesAreDomainSeparated) {
  auto id = *Identity::FromSeed(Seed1());
  auto msg = AsBytes("message");
  Signature profile = id.SignRelayProfile(msg);
  EXPECT_TRUE(VerifyRelayProfile(id.Public(), msg, profile));
  // The message and key are the same as for the accepted signature, so the label alone causes this
  // refusal and the next.
  EXPECT_FALSE(VerifyRelayProfile(id.Public(), msg, id.SignRelayAuth(msg)));
  EXPECT_FALSE(VerifyRelayProfile(id.Public(), msg, id.SignRelayEnvelope(msg)));
  EXPECT_FALSE(VerifyRelayProfile(id.Public(), AsBytes("messagf"), profile));
  Bytes short_key = id.Public();
  short_key.pop_back();
  EXPECT_FALSE(VerifyRelayProfile(short_key, msg, profile));
  EXPECT_FALSE(VerifyRelayProfile(id.Public(), msg, std::span<const uint8_t>(profile).first(63)));
}

TEST(Identity, LabelsAreDistinct) {
  std::vector<std::string_view> all = {labels::kDeviceID,    labels::kFingerprint,   labels::kTranscript,
                                       labels::kProof,       labels::kPairProof,     labels::kSignedObject,
                                       labels::kRelayEnvelope, labels::kRelayAuth, labels::kRelayProfile};
  for (size_t i = 0; i < all.size(); ++i) {
    // The closing zero byte marks where a label stops and the message starts. A string_view built
    // from a plain character pointer would drop it, which this line catches.
    EXPECT_EQ(all[i].back(), '\0');
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]);
  }
}

TEST(Identity, SignObjectRefusesOverlongKind) {
  auto id = *Identity::FromSeed(Seed1());
  Digest32 d{};
  // 0xFFFF is the longest kind that fits the two-byte length, and 0x10000 is the first that does
  // not.
  EXPECT_TRUE(id.SignObject(Bytes(0xFFFF, 'k'), 1, 2, d));
  EXPECT_FALSE(id.SignObject(Bytes(0x10000, 'k'), 1, 2, d));
}

}  // namespace
}  // namespace kivo::identity
