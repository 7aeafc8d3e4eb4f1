// The relay formats checked against the independent Python implementation
// in both directions: what it seals from the same inputs must be what we
// seal, byte for byte (the Ed25519 signature and the wrap are deterministic
// once the ephemeral key is fixed), and what we seal with a random
// ephemeral key it must verify, unwrap and open.
#include <gtest/gtest.h>

#include "internal/cryptoutil/cryptoutil.h"
#include <nlohmann/json.hpp>

#include "internal/encoding/encoding.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/relaycrypto/errors.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relaycrypto/relaycrypto_testutil_test.h"

namespace kivo::relaycrypto {
namespace {

using testutil::MakeIdentity;
using testutil::Seed;

class CrossImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, so without the reference the
    // tests count as skipped, not failed.
    if (auto why = testutil::PythonUnavailable()) GTEST_SKIP() << *why;
  }
  // The tests hand Seed(1) and Seed(101) to the reference, so these numbers must stay in step with
  // the seeds in the inputs.
  identity::Identity sender_ = MakeIdentity(1);
  identity::Identity recipient_ = MakeIdentity(101);
  // Members are initialised in the order declared, so the identities must stay above the signers
  // built from them.
  IdentitySigner sender_signer_{sender_};
  IdentitySigner recipient_signer_{recipient_};
  std::string origin_ = "https://relay.example/base";
  std::string transfer_id_ = "0123456789abcdef0123456789abcdef";
};

// Repeatable test bytes: v runs on from one buffer to the next within a call and starts again at 7
// in the next call. The first byte is 7 * 31 + 11 = 228, the second 228 * 31 + 11 = 7079, cut to
// 167.
std::vector<std::vector<uint8_t>> Plaintexts(std::initializer_list<size_t> sizes) {
  std::vector<std::vector<uint8_t>> out;
  uint8_t v = 7;
  for (size_t n : sizes) {
    std::vector<uint8_t> p(n);
    for (auto& b : p) b = v = static_cast<uint8_t>(v * 31 + 11);
    out.push_back(std::move(p));
  }
  return out;
}

struct Sealed {
  Envelope envelope;
  std::vector<std::vector<uint8_t>> chunks;
};

// Seals every chunk first, collecting hashes and the total size, and only then the envelope that
// carries them. The cipher and the envelope both take their count from plains.size(), because they
// must agree on it. Without eph the ephemeral key is random, so the envelope's bytes cannot be
// predicted. Uses EXPECT because ASSERT needs a function that returns void.
Sealed SealLocally(const Signer& signer, const identity::Identity& recipient, const std::string& origin,
                   const std::string& tid, const std::vector<std::vector<uint8_t>>& plains,
                   const std::vector<uint8_t>& cek, std::optional<std::array<uint8_t, 32>> eph, int64_t chunk_size) {
  auto cipher = ChunkCipher::New(cek, tid, signer.DeviceID(), recipient.DeviceID(), static_cast<int64_t>(plains.size()));
  EXPECT_TRUE(cipher.has_value());
  Sealed s;
  EnvelopeSealInput in{.origin = origin,
                       .transfer_id = tid,
                       .recipient_public_key = recipient.Public(),
                       .created_ms = 1'700'000'000'000,
                       .expires_ms = 1'700'000'600'000,
                       .chunk_size = chunk_size,
                       .total_chunks = static_cast<int64_t>(plains.size()),
                       .content_key = cek,
                       .ephemeral_key = eph};
  for (size_t i = 0; i < plains.size(); ++i) {
    auto c = cipher->SealChunk(static_cast<int64_t>(i), plains[i]);
    EXPECT_TRUE(c.has_value());
    // The size is read before the ciphertext is moved out below. Each chunk adds its 16-byte tag:
    // 4096, 4096 and 17 bytes of plaintext come to 8257.
    in.total_ciphertext_bytes += static_cast<int64_t>(c->ciphertext.size());
    in.chunk_hashes.push_back(c->hash);
    s.chunks.push_back(std::move(c->ciphertext));
  }
  auto e = SealEnvelope(&signer, in);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
  // On failure the envelope stays default, and the EXPECT above has already marked the test as
  // failed.
  if (e) s.envelope = *e;
  return s;
}

nlohmann::json HexList(const std::vector<std::vector<uint8_t>>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& b : v) a.push_back(encoding::HexEncode(b));
  return a;
}

TEST_F(CrossImplTest, SealMatchesReferenceByteForByte) {
  // One chunk, several full chunks with a short last one, and an empty
  // last chunk's neighbour sizes: the AAD's last-chunk byte and the count
  // differ between them.
  struct Case {
    std::vector<size_t> sizes;
    int64_t chunk_size;
  };
  std::vector<Case> cases = {{{1}, 1}, {{300}, 300}, {{4096, 4096, 17}, 4096}, {{262144, 262144}, 262144}};
  // Fixed ephemeral key, bytes 200 down to 169; with a random one the two envelopes could not be
  // compared byte for byte.
  std::array<uint8_t, 32> eph{};
  for (size_t i = 0; i < eph.size(); ++i) eph[i] = static_cast<uint8_t>(200 - i);
  std::vector<uint8_t> cek(32);
  std::iota(cek.begin(), cek.end(), 50);

  nlohmann::json input = {{"cases", nlohmann::json::array()}};
  std::vector<Sealed> ours;
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> plains;
    // Each call restarts the generator, so equally long chunks have the same plaintext and their
    // ciphertexts differ only through the nonce and AAD.
    for (size_t n : c.sizes) plains.push_back(Plaintexts({n})[0]);
    ours.push_back(SealLocally(sender_signer_, recipient_, origin_, transfer_id_, plains, cek, eph, c.chunk_size));
    input["cases"].push_back({{"op", "seal"},
                              {"sender_seed", encoding::HexEncode(Seed(1))},
                              {"recipient_seed", encoding::HexEncode(Seed(101))},
                              {"eph_priv", encoding::HexEncode(eph)},
                              {"cek", encoding::HexEncode(cek)},
                              {"origin", origin_},
                              {"transfer_id", transfer_id_},
                              {"created_ms", 1'700'000'000'000},
                              {"expires_ms", 1'700'000'600'000},
                              {"chunk_size", c.chunk_size},
                              {"chunks", HexList(plains)}});
  }
  // One run of the reference handles all the cases; its results are matched to ours by position.
  nlohmann::json got = testutil::RunReference(input);
  ASSERT_TRUE(got.contains("results"));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = got["results"][i];
    // nlohmann::json sorts object keys, so the two dumps compare names and values but not the
    // order in which fields were added.
    EXPECT_EQ(nlohmann::json(ours[i].envelope.ToJson()).dump(), r["envelope"].dump());
    EXPECT_EQ(HexList(ours[i].chunks), r["chunks"]);
  }
}

TEST_F(CrossImplTest, ReferenceOpensWhatWeSealWithRandomEphemeralKeys) {
  auto plains = Plaintexts({1024, 1024, 5});
  std::vector<uint8_t> cek(32, 0x5a);
  // std::nullopt leaves the ephemeral key to SealEnvelope. The last chunk has 5 bytes against a
  // chunk size of 1024, so the reference also has to accept a short end.
  Sealed s = SealLocally(sender_signer_, recipient_, origin_, transfer_id_, plains, cek, std::nullopt, 1024);
  // The extra brace level makes cases an array with one object in it, the same shape as a list
  // built with push_back.
  nlohmann::json input = {{"cases",
                           {{{"op", "open"},
                             {"recipient_seed", encoding::HexEncode(Seed(101))},
                             {"sender_pub", encoding::HexEncode(sender_.Public())},
                             {"origin", origin_},
                             {"envelope", s.envelope.ToJson()},
                             {"chunks", HexList(s.chunks)}}}}};
  nlohmann::json got = testutil::RunReference(input);
  ASSERT_TRUE(got.contains("results"));
  const auto& r = got["results"][0];
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["cek"], encoding::HexEncode(cek));
  EXPECT_EQ(r["chunks"], HexList(plains));
  // The identity's relay X25519 key is the Montgomery form of its Ed25519
  // key, and our conversion gives the same point as the reference's.
  EXPECT_EQ(r["recipient_x"], r["recipient_x_from_ed"]);
  auto x = Ed25519PublicToX25519(recipient_.Public());
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(r["recipient_x"], encoding::HexEncode(*x));
}

TEST_F(CrossImplTest, WeOpenWhatTheReferenceSeals) {
  auto plains = Plaintexts({700, 700, 700, 1});
  std::vector<uint8_t> cek(32);
  std::iota(cek.begin(), cek.end(), 3);
  std::array<uint8_t, 32> eph{};
  eph.fill(0x42);
  nlohmann::json input = {{"cases",
                           {{{"op", "seal"},
                             {"sender_seed", encoding::HexEncode(Seed(1))},
                             {"recipient_seed", encoding::HexEncode(Seed(101))},
                             {"eph_priv", encoding::HexEncode(eph)},
                             {"cek", encoding::HexEncode(cek)},
                             {"origin", origin_},
                             {"transfer_id", transfer_id_},
                             {"created_ms", 1'700'000'000'000},
                             {"expires_ms", 1'700'000'600'000},
                             {"chunk_size", 262144},
                             {"chunks", HexList(plains)}}}}};
  nlohmann::json got = testutil::RunReference(input);
  ASSERT_TRUE(got.contains("results"));
  auto env = EnvelopeFromJson(got["results"][0]["envelope"]);
  ASSERT_TRUE(env.has_value());
  // The time given is half a second after created_ms, well inside the ten minutes before
  // expires_ms, so the result does not depend on the real clock.
  auto v = VerifyEnvelope(origin_, recipient_.DeviceID(), sender_.Public(), *env,
                          runtime::FromUnixMs(1'700'000'000'500));
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // Works on the verified result v, not on the raw envelope, so verification has to come first.
  auto opened_cek = OpenCEK(&recipient_signer_, origin_, *v);
  ASSERT_TRUE(opened_cek.has_value());
  EXPECT_EQ(*opened_cek, cek);
  // The receiver rebuilds the cipher from the envelope's ids and count. They enter the key
  // derivation or the AAD, so a value other than the sealer's would make OpenChunk fail.
  auto cipher = ChunkCipher::New(*opened_cek, env->transfer_id, env->sender_id, env->recipient_id, env->total_chunks);
  ASSERT_TRUE(cipher.has_value());
  for (size_t i = 0; i < plains.size(); ++i) {
    auto ct = encoding::HexDecode(got["results"][0]["chunks"][i].get<std::string>());
    auto p = cipher->OpenChunk(static_cast<int64_t>(i), *ct, v->chunk_hashes[i]);
    ASSERT_TRUE(p.has_value()) << i;
    EXPECT_EQ(*p, plains[i]);
  }
}

TEST_F(CrossImplTest, OwnerSignatureAndMailboxIDMatchReference) {
  std::vector<uint8_t> body = {'{', '}'};
  // The origin is given with capitals, the default port and a trailing slash, and the method in
  // lower case with spaces. The reference gets the plain forms, so its check passes only if
  // signing normalises both.
  auto auth = SignOwnerAuth(&sender_signer_, "HTTPS://Relay.Example:443/base/", " get ",
                            "/base/v1/relay/mailboxes/x/transfers?inline=1", body, runtime::FromUnixMs(1'700'000'123'456));
  ASSERT_TRUE(auth.has_value());
  auto mailbox = DeriveMailboxID(origin_, sender_.Public());
  ASSERT_TRUE(mailbox.has_value());
  nlohmann::json input = {{"cases",
                           {{{"op", "owner"},
                             {"origin", origin_},
                             {"method", "GET"},
                             {"path", "/base/v1/relay/mailboxes/x/transfers?inline=1"},
                             {"timestamp", auth->timestamp},
                             {"nonce", auth->nonce},
                             {"body", encoding::HexEncode(body)},
                             {"public_key", auth->public_key},
                             {"signature", auth->signature}},
                            {{"op", "mailbox"}, {"origin", origin_}, {"public_key", encoding::HexEncode(sender_.Public())}}}}};
  nlohmann::json got = testutil::RunReference(input);
  ASSERT_TRUE(got.contains("results"));
  EXPECT_TRUE(got["results"][0]["ok"].get<bool>());
  // 1,700,000,123,456 ms in whole seconds; the 456 ms are dropped.
  EXPECT_EQ(auth->timestamp, "1700000123");
  // Rebuilds the payload from the timestamp and nonce that signing returned, so a difference in
  // layout shows up directly and not only as a bad signature.
  auto ours = OwnerAuthPayload(origin_, "GET", "/base/v1/relay/mailboxes/x/transfers?inline=1", auth->timestamp,
                               auth->nonce, cryptoutil::Sha256(body));
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(got["results"][0]["payload"], encoding::HexEncode(*ours));
  EXPECT_EQ(got["results"][1]["mailbox_id"], *mailbox);
}

TEST_F(CrossImplTest, MontgomeryMapMatchesReferenceOnManyKeys) {
  nlohmann::json keys = nlohmann::json::array();
  std::vector<std::string> ours;
  // The seeds run 0, 5, 10 up to 195, all different and within uint8_t.
  for (uint8_t s = 0; s < 40; ++s) {
    auto id = MakeIdentity(static_cast<uint8_t>(s * 5));
    keys.push_back(encoding::HexEncode(id.Public()));
    auto x = Ed25519PublicToX25519(id.Public());
    ASSERT_TRUE(x.has_value());
    ours.push_back(encoding::HexEncode(*x));
  }
  // All the keys go in one call and the results are expected in the same order, so one list
  // comparison covers them.
  nlohmann::json got = testutil::RunReference({{"cases", {{{"op", "to_x"}, {"keys", keys}}}}});
  ASSERT_TRUE(got.contains("results"));
  EXPECT_EQ(got["results"][0]["u"], nlohmann::json(ours));
}

}  // namespace
}  // namespace kivo::relaycrypto
