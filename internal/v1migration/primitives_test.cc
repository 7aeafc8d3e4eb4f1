/*
 * Exercises the readers and openers against known vectors, against input the test writer builds,
 * and against damaged variants of that input. Much of the work is table-driven: a row pairs an
 * input with the verdict expected, and the input is streamed into the failure message. For
 * refusals the tests also check which fixed error comes back, because callers can tell an
 * unsupported form from missing content. Keys and nonces for sealing are random on each run, so
 * those tests compare opened plaintext and not ciphertext.
 */
#include "internal/v1migration/primitives.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/fsutil/test_dir.h"
#include "internal/v1migration/blake3.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/profile_writer_for_tests.h"

namespace kivo::v1migration {
namespace {

using fsutil::testing::TestDir;
using namespace testing;

std::string Hex(std::span<const uint8_t> b) { return LowerHex(b); }

TEST(Derive, MatchesRfc5869FirstCase) {
  ByteVec ikm(22, 0x0b);
  ByteVec salt;
  for (int i = 0; i <= 12; ++i) salt.push_back(uint8_t(i));
  ByteVec info;
  for (int i = 0xf0; i <= 0xf9; ++i) info.push_back(uint8_t(i));
  // The published case asks for 42 bytes; Derive gives 32, and HKDF output of a shorter length is
  // a prefix of the longer one, so the first 64 hex digits are compared.
  EXPECT_EQ(Hex(Derive(ikm, salt, info).span()), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

TEST(Postcard, ReadsElementsAndPoisonsOnTheFirstFault) {
  // Numbers carry seven bits per byte, low group first, with the top bit meaning more follows:
  // 0x80 0x01 is 0 + (1 << 7) = 128. Nine bytes hold 63 bits, so a tenth byte may only add the
  // last one; 0x02 there would overflow, and 0x81 there asks for an eleventh byte.
  struct Case {
    const char* name;
    ByteVec in;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"one byte", {0x05}, true, 5},
      {"two bytes", {0x80, 0x01}, true, 128},
      {"max 64-bit", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, true, UINT64_MAX},
      {"2 in the tenth byte", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, false, 0},
      {"eleven bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, false, 0},
      {"truncated", {0x80}, false, 0},
      {"empty", {}, false, 0},
  };
  for (const auto& c : cases) {
    Postcard p(c.in);
    // The value is read before Done is asked, since Done reports on the position Number leaves
    // behind; a refused number must also come back as 0.
    EXPECT_EQ(p.Number(), c.value) << c.name;
    EXPECT_EQ(p.Done(), c.ok) << c.name;
  }

  // Once poisoned, later reads give nothing even where bytes would parse.
  ByteVec in = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0x03, 'a', 'b', 'c'};
  // The 0x02 in tenth place is refused, while the 0x03 and "abc" behind it would by themselves be
  // a well-formed three-byte text.
  Postcard p(in);
  p.Number();
  EXPECT_TRUE(p.Text().empty());
  EXPECT_FALSE(p.ok());

  // Postcard carries no type tags, so the reads below must follow the order of these writes. The
  // raw pair has no length in front, which is why Take is told 2. The text's length prefix counts
  // UTF-8 bytes, 6 here for five letters.
  ByteVec good = PostcardOut().Num(1).Vec(B("xy")).Text("héllo").Raw({9, 9}).out;
  Postcard q(good);
  EXPECT_EQ(q.Number(), 1u);
  EXPECT_EQ(q.Vector().size(), 2u);
  EXPECT_EQ(q.Text(), "héllo");
  EXPECT_EQ(q.Take(2).size(), 2u);
  EXPECT_TRUE(q.Done());

  ByteVec trailing = PostcardOut().Num(1).Num(2).out;
  Postcard r(trailing);
  r.Number();
  // One number is still unread, so Done is false although nothing was malformed.
  EXPECT_FALSE(r.Done());

  // Length 2 matches the two bytes that follow, so only the UTF-8 check can refuse this text.
  ByteVec bad_utf8 = PostcardOut().Vec({0xff, 0xfe}).out;
  Postcard s(bad_utf8);
  EXPECT_TRUE(s.Text().empty());
  EXPECT_FALSE(s.ok());

  // The prefix promises 50 bytes and 2 follow; the reader must compare the length with what
  // remains before making a view.
  ByteVec long_vector = PostcardOut().Num(50).Raw({1, 2}).out;
  Postcard t(long_vector);
  EXPECT_TRUE(t.Vector().empty());
  EXPECT_FALSE(t.ok());
}

// The out-of-range rows catch a cast made before the range check: 65536 would narrow to 0 and
// 18446744073709551615 to 255, both of which look like valid bytes.
TEST(ByteString, AcceptsOnlyArraysOfBytes) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {"[]", true},          {"[0,1,255]", true},  {"[256]", false},      {"[-1]", false},
      {"[1.5]", false},      {"\"AQID\"", false},  {"[\"1\"]", false},    {"[65536]", false},
      {"null", false},       {"[true]", false},    {"[18446744073709551615]", false},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(c.json);
    EXPECT_EQ(ByteString(j).has_value(), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_TRUE(ByteString(j).error().Is(kErrUnsupportedSource)) << c.json;
    }
  }
}

TEST(Envelope, OpensAndRefusesByTheFixedErrors) {
  ByteVec key = Random(32);
  ByteVec aad = B("bound");
  nlohmann::json env = Seal(key, aad, B("secret"));
  auto opened = Encrypted::FromJson(env)->Open(key, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "secret");

  // A wrong binding or a wrong key of the right length fails authentication and reads as missing
  // content. A 31-byte key is a malformed request, refused as unsupported before any decryption.
  EXPECT_TRUE(Encrypted::FromJson(env)->Open(key, B("other")).error().Is(kErrContentMissing));
  EXPECT_TRUE(Encrypted::FromJson(env)->Open(Random(32), aad).error().Is(kErrContentMissing));
  EXPECT_TRUE(Encrypted::FromJson(env)->Open(Random(31), aad).error().Is(kErrUnsupportedSource));

  // Changes one field in a copy of the good envelope and gives the resulting error, whether
  // FromJson or Open raised it; the test does not fix which of the two refuses.
  auto altered = [&](const char* k, nlohmann::json v) {
    nlohmann::json e = env;
    e[k] = std::move(v);
    auto parsed = Encrypted::FromJson(e);
    if (!parsed) return parsed.error();
    return parsed->Open(key, aad).error();
  };
  EXPECT_TRUE(altered("version", "V2").Is(kErrUnsupportedSource));
  EXPECT_TRUE(altered("aead", "AES256GCM").Is(kErrUnsupportedSource));
  EXPECT_TRUE(altered("nonce", JsonBytes(Random(12))).Is(kErrUnsupportedSource));
  // 15 bytes is one short of the 16-byte tag, so no plaintext length could explain it.
  EXPECT_TRUE(altered("ciphertext", JsonBytes(Random(15))).Is(kErrUnsupportedSource));
  EXPECT_TRUE(altered("ciphertext", nlohmann::json::parse("[300]")).Is(kErrUnsupportedSource));
  EXPECT_TRUE(altered("nonce", "AAAA").Is(kErrUnsupportedSource));
}

// Encrypted::Parse gives, for every text, what ParseJSON and FromJson give;
// the direct reading takes exactly the plain form (else the general parser
// decides, so a text it misreads would change an answer).
TEST(Envelope, ParseAgreesWithTheGeneralParserOnEveryText) {
  // The flag pins which reader takes a text. Without it, a direct reading that refused everything
  // would still agree with the general parser and the test would pass. The empty object and null
  // byte lists count as plain, so the direct reading does not demand that fields be present.
  const struct {
    const char* text;
    bool plain;  // read directly
  } cases[] = {
      {R"({"aead":"XChaCha20Poly1305","ciphertext":[0,1,255],"nonce":[7],"version":"V1"})", true},
      {" \t\r\n{ \"version\" : \"V1\" , \"nonce\" : [ 1 , 2 ] , \"ciphertext\":[] }\n ", true},
      {R"({"version":"V1","nonce":null,"ciphertext":null})", true},
      {R"({})", true},
      {R"({"aead":"x y!~"})", true},
      {R"({"nonce":[10,99,100,200,250]})", true},
      // Left to the general parser, which accepts them.
      {R"({"version":"V\u0031","nonce":[1]})", false},
      {R"({"version":"V1","other":{"a":[1]},"nonce":[1]})", false},
      {R"({"nonce":[1],"nonce":[2]})", false},
      {R"({"nonce":[-0]})", false},
      {R"({"version":"V\u00e9"})", false},
      {"\xef\xbb\xbf{\"nonce\":[1]}", false},
      // Left to the general parser, which refuses them.
      {R"({"nonce":[256]})", false},
      {R"({"nonce":[01]})", false},
      {R"({"nonce":[1.0]})", false},
      {R"({"nonce":[1e2]})", false},
      {R"({"nonce":[-1]})", false},
      {R"({"nonce":[1000]})", false},
      {R"({"nonce":[1,]})", false},
      {R"({"nonce":[1 2]})", false},
      {R"({"nonce":"AAAA"})", false},
      {R"({"version":1})", false},
      {R"({"version":"V1",})", false},
      {R"({"version":"V1"} x)", false},
      {R"({"version":"V1")", false},
      {R"({"version":"V1)", false},
      {R"({"nonce":nul})", false},
      {R"({"nonce":nullx})", false},
      {R"([1,2])", false},
      {"{\"version\":\"V\x01\"}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto text = Bytes(c.text);
    EXPECT_EQ(ScanPlainEnvelope(text).has_value(), c.plain) << c.text;
    auto got = Encrypted::Parse(text);
    auto j = ParseJSON(text);
    // A parse failure is rewrapped as a failed Encrypted, so both general-parser stages compare
    // with Parse as one answer.
    auto want = j ? Encrypted::FromJson(*j) : Result<Encrypted>(Fail(j.error()));
    // ASSERT and not EXPECT, because the field comparisons below dereference both results.
    ASSERT_EQ(got.has_value(), want.has_value()) << c.text;
    if (!got) {
      EXPECT_TRUE(got.error().Is(kErrUnsupportedSource)) << c.text;
      continue;
    }
    EXPECT_EQ(got->version, want->version) << c.text;
    EXPECT_EQ(got->aead, want->aead) << c.text;
    EXPECT_EQ(got->nonce, want->nonce) << c.text;
    EXPECT_EQ(got->ciphertext, want->ciphertext) << c.text;
  }
  // A sealed envelope as written opens through the direct reading.
  ByteVec key = Random(32);
  // dump() writes compact JSON with keys in sorted order: aead, ciphertext, nonce, version.
  const std::string text = Seal(key, B("aad"), B("secret")).dump();
  ASSERT_TRUE(ScanPlainEnvelope(Bytes(text)).has_value());
  auto opened = Encrypted::Parse(Bytes(text))->Open(key, B("aad"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "secret");
}

TEST(ReadBounded, TakesTheLimitExactlyAndRefusesOneMore) {
  TestDir dir;
  // Leading spaces are valid JSON whitespace, so size alone separates the two files: limit - 2 + 2
  // is exactly the limit, limit - 1 + 2 is one byte over.
  fsutil::testing::WriteFile(dir / "exact", std::string(kMaxJsonBytes - 2, ' ') + "{}");
  fsutil::testing::WriteFile(dir / "over", std::string(kMaxJsonBytes - 1, ' ') + "{}");
  EXPECT_TRUE(ReadJSON(dir / "exact").has_value());
  EXPECT_TRUE(ReadJSON(dir / "over").error().Is(kErrUnsupportedSource));
  EXPECT_TRUE(ReadJSON(dir / "missing").error().Is(kErrUnsupportedSource));
  fsutil::testing::WriteFile(dir / "notjson", "{");
  EXPECT_TRUE(ReadJSON(dir / "notjson").error().Is(kErrUnsupportedSource));

  fsutil::testing::WriteFile(dir / "small", "abcdef");
  EXPECT_EQ(ReadBounded(dir / "small", 6)->view(), "abcdef");
  // The same kinds of failure that ReadJSON reports as an unsupported source come from ReadBounded
  // as missing content.
  EXPECT_TRUE(ReadBounded(dir / "small", 5).error().Is(kErrContentMissing));
  // A limit of 0 means no bytes at all, not "unlimited"; the empty file below still passes it.
  EXPECT_EQ(ReadBounded(dir / "small", 0).error().Is(kErrContentMissing), true);
  fsutil::testing::WriteFile(dir / "empty", "");
  EXPECT_TRUE(ReadBounded(dir / "empty", 0)->empty());
  EXPECT_TRUE(ReadBounded(dir / "missing", 10).error().Is(kErrContentMissing));
  EXPECT_TRUE(ReadBounded(dir.path(), 10).error().Is(kErrContentMissing)) << "a directory is not content";
}

TEST(MatchesContentHash, AcceptsOnlyTheExactForm) {
  ByteVec data = B("hello");
  auto d = Blake3Digest(data);
  // The table builds on this digest. The row with ':' in the middle keeps all 64 characters, so a
  // length check alone would let it through.
  std::string hex = Hex(d);
  std::string upper = hex;
  for (auto& c : upper) c = char(std::toupper(c));
  struct Case {
    std::string recorded;
    bool ok;
  } cases[] = {
      {"blake3v1:" + hex, true},
      {"blake3v1:" + upper, true},
      {"blake3v2:" + hex, false},
      {"BLAKE3V1:" + hex, false},
      {"blake3v1:" + hex.substr(1), false},
      {"blake3v1:" + hex + "0", false},
      {"blake3v1:" + hex.substr(0, 30) + ":" + hex.substr(31), false},
      {"blake3v1:" + hex.substr(0, 63) + "g", false},
      {hex, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesContentHash(c.recorded, d), c.ok) << c.recorded;
  // A digest one byte short must not match on the part it does have.
  EXPECT_FALSE(MatchesContentHash("blake3v1:" + hex, std::span<const uint8_t>(d).first(31)));
  auto other = Blake3Digest(B("hellp"));
  EXPECT_FALSE(MatchesContentHash("blake3v1:" + hex, other));
}

TEST(GenerationToken, IsLabelledBlake3InLowerHex) {
  ByteVec id = Random(16);
  std::string t = GenerationToken(id);
  EXPECT_EQ(t.size(), 64u);
  // Rebuilds the token by hand: the label with its trailing NUL, then the identifier directly
  // behind it with no length field.
  EXPECT_EQ(t, Hex(Blake3Digest(Cat({B(label::kGenerationPath), id}))));
  EXPECT_NE(t, GenerationToken(Random(16)));
}

TEST(CredentialError, CountsAsCredentialsUnavailable) {
  Error e = CredentialError("Linux keyring remains locked; unlock the session keyring");
  EXPECT_EQ(e.Text(), "v1 migration: Linux keyring remains locked; unlock the session keyring; supply the old passphrase");
  EXPECT_TRUE(e.Is(kErrCredentialsUnavailable));
  EXPECT_TRUE(e.Is(kCredentialFailure));
  // The relation runs one way: a credential failure counts as unavailable credentials, but the
  // plain unavailable error is not a credential failure.
  EXPECT_FALSE(Error::Of(kErrCredentialsUnavailable).Is(kCredentialFailure));
}

}  // namespace
}  // namespace kivo::v1migration
