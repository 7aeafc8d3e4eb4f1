// What a relay transfer between two built kivod holds, read at the test
// relay: the sealed envelope's lifetime and sizes, opened with B's key as
// only B could; a TIFF original packed and staged on both sides while it
// travels, and nothing left of the staging once it arrived; an original
// sent to a device whose route takes none; and the largest text, whole.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "app/service/cmd/kivod/relay_process_testutil_test.h"
#include "engine/device_meta.h"
#include "internal/base/base_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/identity/identity.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/relaycrypto/chunk_cipher.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/relaycrypto/frames.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relaycrypto/signer.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Call;
using testing::Kivod;
using testing::PairOverRelay;
using testing::PutIndex;
using testing::Reply;
using testing::RouteReady;
using testing::TargetFor;
using testing::WaitForFile;
using testing::kPng;
namespace testrelay = relayclient::testrelay;

constexpr int64_t kLifetimeMs = 600'000;
constexpr int64_t kTag = 16;
constexpr int64_t kMiB = 1 << 20;

int64_t NowMs() { return runtime::SystemClock().NowMs(); }

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A baseline TIFF of `width` x `height` 8-bit grey pixels in one strip:
// the first `noise` bytes of the pixels are random, the rest black, so
// zstd shrinks it to about the noise.
std::string GreyTiff(uint32_t width, uint32_t height, size_t noise) {
  std::string t("II*\0", 4);
  auto u16 = [&](uint16_t v) { t.push_back(char(v & 0xff)), t.push_back(char(v >> 8)); };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back(char((v >> (8 * i)) & 0xff));
  };
  u32(8);
  constexpr uint16_t kEntries = 8;
  const uint32_t pixels_at = 8 + 2 + kEntries * 12 + 4;
  const uint32_t pixels = width * height;
  u16(kEntries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag), u16(type), u32(1);
    if (type == 3) u16(uint16_t(value)), u16(0);
    else u32(value);
  };
  entry(256, 4, width);      // ImageWidth
  entry(257, 4, height);     // ImageLength
  entry(258, 3, 8);          // BitsPerSample
  entry(259, 3, 1);          // Compression: none
  entry(262, 3, 1);          // Photometric: black is zero
  entry(273, 4, pixels_at);  // StripOffsets
  entry(278, 4, height);     // RowsPerStrip
  entry(279, 4, pixels);     // StripByteCounts
  u32(0);
  std::mt19937 rng(7);
  t.reserve(pixels_at + pixels);
  for (size_t i = 0; i < pixels; ++i) t.push_back(i < noise ? char(rng() & 0xff) : '\0');
  return t;
}

// Each side's device id and public key, and B's mailbox at `origin` (the
// services stopped).
struct Devices {
  std::string a_id, b_id, mailbox_b;
  std::vector<uint8_t> a_pub, b_pub;
};

void ReadDevices(const std::string& dir_a, const std::string& dir_b, const std::string& origin, Devices& d) {
  for (const auto& [dir, id, pub] :
       {std::tuple{dir_a, &d.a_id, &d.a_pub}, std::tuple{dir_b, &d.b_id, &d.b_pub}}) {
    auto db = store::Store::Open(dir + "/kivo.db");
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto ident = engine::OpenDeviceIdentity(dir, **db);
    ASSERT_TRUE(ident.has_value()) << ident.error().Text();
    *id = ident->DeviceID();
    *pub = ident->Public();
  }
  auto mb = relaycrypto::DeriveMailboxID(origin, d.b_pub);
  ASSERT_TRUE(mb.has_value());
  d.mailbox_b = *mb;
}

// Runs `f` with the identity kept in the profile `dir` (its service
// stopped).
template <typename F>
void WithIdentity(const std::string& dir, F&& f) {
  auto db = store::Store::Open(dir + "/kivo.db");
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto ident = engine::OpenDeviceIdentity(dir, **db);
  ASSERT_TRUE(ident.has_value()) << ident.error().Text();
  f(*ident);
}

// What the relay was given, whole (its own log cuts bodies), and a gate
// that holds the requests a test names until it opens: the relay answers
// them normally afterwards, so nothing fails, it only waits.
class Tap {
 public:
  explicit Tap(testrelay::Relay& relay) : relay_(relay) {
    relay_.SetInject([this](const testrelay::Seen& s) -> std::optional<testrelay::Reply> { return See(s); });
  }
  ~Tap() {
    Open();
    relay_.SetInject(nullptr);
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  void Hold(std::function<bool(const testrelay::Seen&)> which) {
    std::lock_guard l(mu_);
    hold_ = std::move(which);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Held() {
    std::lock_guard l(mu_);
    return held_;
  }
  // Serves this listing of `mailbox` instead of the relay's own.
  void ServeListing(const std::string& mailbox, nlohmann::json transfers) {
    std::lock_guard l(mu_);
    listing_mailbox_ = mailbox;
    listing_ = std::move(transfers);
  }

  // Creations of transfers (the body: an envelope, or a single frame) and
  // storage uploads (path to body), in order.
  std::vector<testrelay::Seen> Creations(const std::string& mailbox) {
    std::lock_guard l(mu_);
    std::vector<testrelay::Seen> out;
    for (const auto& s : seen_) {
      const std::string path = s.target.substr(0, s.target.find('?'));
      if (!s.storage && s.method == "POST" && path == "/v1/relay/mailboxes/" + mailbox + "/transfers") out.push_back(s);
    }
    return out;
  }
  std::map<int64_t, std::string> Uploads(const std::string& transfer) {
    std::lock_guard l(mu_);
    std::map<int64_t, std::string> out;
    for (const auto& s : seen_)
      if (PutIndex(s) >= 0 && s.target.starts_with("/storage/" + transfer + "/")) out[PutIndex(s)] = s.body;
    return out;
  }

 private:
  std::optional<testrelay::Reply> See(const testrelay::Seen& s) {
    std::unique_lock l(mu_);
    if (!s.storage && s.method == "POST") seen_.push_back(s);
    if (PutIndex(s) >= 0) seen_.push_back(s);
    if (hold_ && hold_(s) && !open_) {
      ++held_;
      // Bounded against a hung test; the relay serves it after either way.
      cv_.wait_for(l, std::chrono::seconds(90), [&] { return open_; });
    }
    if (!listing_mailbox_.empty() && !s.storage && s.method == "GET" &&
        s.target.substr(0, s.target.find('?')) == "/v1/relay/mailboxes/" + listing_mailbox_ + "/transfers")
      return testrelay::Reply{200, {{"Content-Type", "application/json"}}, nlohmann::json{{"transfers", listing_}}.dump()};
    return std::nullopt;
  }

  testrelay::Relay& relay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<testrelay::Seen> seen_;
  std::function<bool(const testrelay::Seen&)> hold_;
  bool open_ = true;
  int held_ = 0;
  std::string listing_mailbox_;
  nlohmann::json listing_;
};

// The envelope and the sealed chunks of a creation, in chunk order: an
// inline frame carries its one chunk, a presigned transfer's come from
// the uploads.
struct Sealed {
  relaycrypto::Envelope envelope;
  std::vector<std::string> chunks;
};

void SealedOf(const testrelay::Seen& creation, Tap& tap, Sealed& out) {
  if (creation.Header("Content-Type") == "application/json") {
    auto env = relaycrypto::ParseEnvelope(creation.body);
    ASSERT_TRUE(env.has_value()) << creation.body;
    out.envelope = *env;
    const auto up = tap.Uploads(env->transfer_id);
    for (const auto& [i, body] : up) {
      ASSERT_EQ(i, static_cast<int64_t>(out.chunks.size()));
      out.chunks.push_back(body);
    }
  } else {
    auto f = relaycrypto::DecodeSingleFrame(Bytes(creation.body));
    ASSERT_TRUE(f.has_value()) << creation.Header("Content-Type");
    out.envelope = f->envelope;
    out.chunks.emplace_back(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
  }
}

// Opens a sealed transfer as its recipient does: the envelope verified for
// B against A's key, the content key unwrapped with B's identity, every
// chunk checked against its signed hash and decrypted; the plaintext.
void OpenAsRecipient(const std::string& dir_b, const std::string& origin, const Devices& d, const Sealed& s,
                     std::string& plain, std::vector<uint8_t>* cek = nullptr) {
  auto ve = relaycrypto::VerifyEnvelope(origin, d.b_id, d.a_pub, s.envelope, runtime::SystemClock().Now());
  ASSERT_TRUE(ve.has_value()) << ve.error().Text();
  WithIdentity(dir_b, [&](const identity::Identity& id) {
    relaycrypto::IdentitySigner signer(id);
    auto key = relaycrypto::OpenCEK(&signer, origin, *ve);
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    if (cek) *cek = *key;
    auto cipher = relaycrypto::ChunkCipher::New(*key, s.envelope.transfer_id, d.a_id, d.b_id, s.envelope.total_chunks);
    ASSERT_TRUE(cipher.has_value()) << cipher.error().Text();
    ASSERT_EQ(static_cast<int64_t>(s.chunks.size()), s.envelope.total_chunks);
    for (size_t i = 0; i < s.chunks.size(); ++i) {
      auto p = cipher->OpenChunk(static_cast<int64_t>(i), Bytes(s.chunks[i]), ve->chunk_hashes[i]);
      ASSERT_TRUE(p.has_value()) << "chunk " << i << ": " << p.error().Text();
      plain.append(reinterpret_cast<const char*>(p->data()), p->size());
    }
  });
}

// The clip header at the start of a transfer's plaintext, and where the
// parts' bytes start.
nlohmann::json HeaderOf(const std::string& plain, size_t* body_at) {
  if (plain.size() < 4) return nlohmann::json();
  const uint32_t n = (uint32_t(uint8_t(plain[0])) << 24) | (uint32_t(uint8_t(plain[1])) << 16) |
                     (uint32_t(uint8_t(plain[2])) << 8) | uint32_t(uint8_t(plain[3]));
  if (plain.size() < 4 + size_t(n)) return nlohmann::json();
  *body_at = 4 + n;
  return nlohmann::json::parse(plain.substr(4, n), nullptr, false);
}

// The entries of every "kivo-recv" directory under `home`: the relay
// staging of that profile.
std::vector<std::filesystem::path> Staging(const TestDir& home) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home.path(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().parent_path().filename() == "kivo-recv") out.push_back(it->path());
  }
  return out;
}

std::filesystem::path StagedWithPrefix(const TestDir& home, const std::string& prefix) {
  for (const auto& p : Staging(home))
    if (p.filename().string().starts_with(prefix)) return p;
  return {};
}

std::string Names(const std::vector<std::filesystem::path>& ps) {
  std::string out;
  for (const auto& p : ps) out += p.string() + "\n";
  return out;
}

// The history items of `sock` once there are `n` (an empty array when
// they did not come).
nlohmann::json ItemsOnceThere(const std::string& sock, size_t n) {
  Reply page;
  const bool ok = base::testing::WaitUntil(
      [&] {
        page = Call(sock, "GET", "/v1/history");
        return page.status == 200 && page.body.is_object() && page.body["items"].size() == n;
      },
      std::chrono::seconds(60));
  return ok ? page.body["items"] : nlohmann::json::array();
}

// Whether the body of part `i` of history item `item` on `sock` is `want`.
bool PartIs(const std::string& sock, const std::string& item, int i, const std::string& want) {
  Reply c = Call(sock, "GET", "/v1/history/" + item + "/content?part=" + std::to_string(i));
  return c.status == 200 && c.raw.size() >= want.size() &&
         c.raw.compare(c.raw.size() - want.size(), want.size(), want) == 0;
}

// Envelopes A sealed for B, one a single chunk of its own length and one
// cut into 1 MiB chunks, each live for exactly ten minutes from its
// creation and sized as its plaintext stream: the clip header, then the
// text. Opened with B's key they hold what A sent. Then, resealed by A's
// key as if deposited eleven minutes ago, the long one is found expired
// when B starts: B leaves it alone (it neither fetches, commits,
// acknowledges nor deletes it) while it takes the fresh one beside it.
TEST(KivodRelayContentProcessTest, ASealedTransferLivesTenMinutesAndIsSizedByItsStream) {
  testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo", dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure()) return;
  Devices d;
  ASSERT_NO_FATAL_FAILURE(ReadDevices(dir_a, dir_b, relay.Origin(), d));
  Tap tap(relay);

  struct Case {
    std::string what, text;
    int64_t chunk_size;  // 0: the stream's own length
  };
  const std::vector<Case> cases = {
      {"a short text", "short and sealed for b", 0},
      // Over 2 MiB: whole 1 MiB chunks and a last one holding the rest.
      {"a long text", std::string(3 * kMiB + 5, 'L'), kMiB},
  };
  std::vector<Sealed> sealed(cases.size());
  {
    Kivod a(home_a, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return RouteReady(sa); }, std::chrono::seconds(60))) << a.Stderr();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.what);
      const int64_t before = NowMs();
      Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("sealed-" + std::to_string(i), c.text));
      ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
      ASSERT_TRUE(base::testing::WaitUntil(
          [&] { return TargetFor(sa, d.b_id, i + 1).value("receipt_stage", "") == "relay_stored"; },
          std::chrono::seconds(60)))
          << TargetFor(sa, d.b_id, i + 1).dump() << a.Stderr();
      const int64_t after = NowMs();
      const auto made = tap.Creations(d.mailbox_b);
      ASSERT_EQ(made.size(), i + 1);
      ASSERT_NO_FATAL_FAILURE(SealedOf(made[i], tap, sealed[i]));
      const relaycrypto::Envelope& e = sealed[i].envelope;

      EXPECT_EQ(e.expires_ms - e.created_ms, kLifetimeMs);
      EXPECT_GE(e.created_ms, before);
      EXPECT_LE(e.created_ms, after);
      EXPECT_EQ(e.sender_id, d.a_id);
      EXPECT_EQ(e.recipient_id, d.b_id);

      std::string plain;
      ASSERT_NO_FATAL_FAILURE(OpenAsRecipient(dir_b, relay.Origin(), d, sealed[i], plain));
      size_t body_at = 0;
      const nlohmann::json h = HeaderOf(plain, &body_at);
      ASSERT_TRUE(h.is_object()) << plain.substr(0, 200);
      EXPECT_EQ(h.value("t", ""), "clip") << h.dump();
      EXPECT_EQ(h.value("id", ""), e.transfer_id) << h.dump();
      EXPECT_EQ(h.value("origin", ""), d.a_id) << h.dump();
      ASSERT_EQ(h["parts"].size(), 1u) << h.dump();
      EXPECT_EQ(h["parts"][0].value("kind", ""), "fmt") << h.dump();
      EXPECT_EQ(h["parts"][0].value("name", ""), "text/plain") << h.dump();
      EXPECT_EQ(h["parts"][0].value("size", int64_t{-1}), static_cast<int64_t>(c.text.size())) << h.dump();
      EXPECT_FALSE(h["parts"][0].contains("zstd_bytes")) << h.dump();
      EXPECT_TRUE(plain.substr(body_at) == c.text);

      // The stream: header length, header, text; cut as the send cuts it.
      const int64_t stream = static_cast<int64_t>(plain.size());
      const int64_t chunk = c.chunk_size == 0 ? stream : c.chunk_size;
      const int64_t n = (stream + chunk - 1) / chunk;
      EXPECT_EQ(e.chunk_size, chunk);
      EXPECT_EQ(e.total_chunks, n);
      EXPECT_EQ(e.total_ciphertext_bytes, stream + kTag * n);
      for (int64_t k = 0; k < n; ++k) {
        const int64_t want = std::min(chunk, stream - k * chunk) + kTag;
        EXPECT_EQ(static_cast<int64_t>(sealed[i].chunks[size_t(k)].size()), want) << "chunk " << k;
      }
    }
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  }

  // The long transfer as A would have sealed it eleven minutes ago: the
  // same chunks and content key, signed by A, its ten minutes over.
  relaycrypto::Envelope expired;
  {
    std::string plain;
    std::vector<uint8_t> cek;
    ASSERT_NO_FATAL_FAILURE(OpenAsRecipient(dir_b, relay.Origin(), d, sealed[1], plain, &cek));
    auto ve = relaycrypto::VerifyEnvelope(relay.Origin(), d.b_id, d.a_pub, sealed[1].envelope,
                                          runtime::SystemClock().Now());
    ASSERT_TRUE(ve.has_value());
    relaycrypto::EnvelopeSealInput in;
    in.origin = relay.Origin();
    in.transfer_id = sealed[1].envelope.transfer_id;
    in.recipient_public_key = d.b_pub;
    in.created_ms = NowMs() - 660'000;
    in.expires_ms = in.created_ms + kLifetimeMs;
    in.chunk_size = sealed[1].envelope.chunk_size;
    in.total_chunks = sealed[1].envelope.total_chunks;
    in.total_ciphertext_bytes = sealed[1].envelope.total_ciphertext_bytes;
    in.chunk_hashes = ve->chunk_hashes;
    in.content_key = cek;
    WithIdentity(dir_a, [&](const identity::Identity& id) {
      relaycrypto::IdentitySigner signer(id);
      auto e = relaycrypto::SealEnvelope(&signer, in);
      ASSERT_TRUE(e.has_value()) << e.error().Text();
      expired = *e;
    });
    if (HasFatalFailure()) return;
    // Sound but for its time: it verifies at a moment inside its window.
    EXPECT_TRUE(relaycrypto::VerifyEnvelope(relay.Origin(), d.b_id, d.a_pub, expired,
                                            runtime::FromUnixMs(in.created_ms + 1000))
                    .has_value());
    EXPECT_FALSE(
        relaycrypto::VerifyEnvelope(relay.Origin(), d.b_id, d.a_pub, expired, runtime::SystemClock().Now())
            .has_value());
  }
  auto full = [](int64_t n) {
    relaycrypto::Bitmap bits = relaycrypto::NewBitmap(n);
    for (int64_t i = 0; i < n; ++i) relaycrypto::SetBit(bits, i);
    return relaycrypto::EncodeBitmap(bits);
  };
  nlohmann::json listing = nlohmann::json::array();
  for (const relaycrypto::Envelope* e : {&sealed[0].envelope, &expired})
    listing.push_back({{"transfer_id", e->transfer_id},
                       {"envelope", nlohmann::json(e->ToJson())},
                       {"available_bitmap", full(e->total_chunks)},
                       {"expires_at_ms", NowMs() + 3'600'000}});
  tap.ServeListing(d.mailbox_b, listing);
  relay.ClearRequests();
  {
    // B's log says what it makes of each transfer it lists.
    std::ofstream f(dir_b + "/config.toml", std::ios::app);
    f << "\n[logging]\nlevel = \"debug\"\n";
  }

  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  const nlohmann::json items = ItemsOnceThere(sb, 1);
  ASSERT_EQ(items.size(), 1u) << b.Stderr();
  EXPECT_TRUE(PartIs(sb, items[0].value("id", ""), 0, cases[0].text));
  const std::string fresh = "/transfers/" + sealed[0].envelope.transfer_id + "/";
  const std::string old = "/transfers/" + expired.transfer_id;
  auto touched = [&](const std::string& what, const std::string& method) {
    int n = 0;
    for (const auto& r : relay.Requests())
      n += !r.storage && r.method == method && r.target.find(what) != std::string::npos;
    return n;
  };
  // The fresh one is fetched and acknowledged (and so gone from the
  // relay); B lists its mailbox again once told of a chunk it does not
  // know, and still the expired one stays out of its history, with none
  // of it fetched and nothing done to it on the relay.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return touched(fresh + "ack", "POST") == 1; }, std::chrono::seconds(15)))
      << b.Stderr();
  tap.ServeListing(d.mailbox_b, nlohmann::json::array({listing[1]}));
  const std::string list_path = "/v1/relay/mailboxes/" + d.mailbox_b + "/transfers";
  const int lists = touched(list_path, "GET");
  relay.PublishEvent(d.mailbox_b, "unknown-1",
                     nlohmann::json{{"id", "unknown-1"},
                                    {"event", "chunk_ready"},
                                    {"data", {{"transfer_id", std::string(32, 'f')}, {"chunk_index", 0}}}}
                         .dump());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return touched(list_path, "GET") > lists; }, std::chrono::seconds(30)))
      << b.Stderr();
  // An assembly started by that listing would show in the relay's log.
  EXPECT_NEVER(touched(fresh + "chunks/0", "GET") != 1 || touched(old + "/", "GET") != 0 ||
                   touched(old + "/ack", "POST") != 0 || touched(old, "DELETE") != 0,
               std::chrono::seconds(1));
  EXPECT_TRUE(Call(sb, "GET", "/v1/operations?active=1").body == nlohmann::json::array());
  EXPECT_EQ(Call(sb, "GET", "/v1/history").body["items"].size(), 1u);
  // B's log names each listing's verdicts: the fresh one taken once, the
  // expired one refused as invalid in every listing.
  std::vector<std::string> admits;
  {
    std::istringstream in(b.Stderr());
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("relay_step", "") != "assembly_admit") continue;
      EXPECT_EQ(j.value("msg", ""), "sync.relay_receive") << line;
      admits.push_back(j.value("result", "") + " " + j.value("relay_code", ""));
    }
  }
  EXPECT_EQ(std::count(admits.begin(), admits.end(), "accepted "), 1) << b.Stderr();
  EXPECT_GE(std::count(admits.begin(), admits.end(), "rejected invalid_argument"), 2) << b.Stderr();
  // A listing that still shows the fresh one after its commit finds it a
  // duplicate; nothing else is said of either.
  for (const std::string& a : admits)
    EXPECT_TRUE(a == "accepted " || a == "duplicate " || a == "rejected invalid_argument") << a;
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

// An image with a TIFF original, sent to B while B is offline: A packs
// the TIFF with zstd and keeps the sealed chunks in a staging file of
// exactly the ciphertext's length while they go up, gone once the relay
// holds them; B stages the chunks it fetches in a "relay-" file, gone once
// the image with its original is in its history. The stream carries the
// packed TIFF, never the original bytes.
TEST(KivodRelayContentProcessTest, ATiffOriginalTravelsPackedThroughStagingThatIsGoneAfter) {
  testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo", dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure()) return;
  Devices d;
  ASSERT_NO_FATAL_FAILURE(ReadDevices(dir_a, dir_b, relay.Origin(), d));
  Tap tap(relay);
  // 12 MiB of pixels of which 3 MiB are noise: packed, a few 1 MiB chunks.
  const std::string tiff = GreyTiff(4096, 3072, 3 * kMiB);

  Sealed sealed;
  {
    Kivod a(home_a, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return RouteReady(sa); }, std::chrono::seconds(60))) << a.Stderr();
    // Chunk 0 goes up; the others wait at the relay's storage.
    tap.Hold([](const testrelay::Seen& s) { return PutIndex(s) >= 1; });
    Reply sub =
        Call(sa, "POST", "/v1/submissions", testing::PartsSubmission("tiff-1", {{"image/png", kPng}, {"image/tiff", tiff}}));
    ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return tap.Held() >= 1; }, std::chrono::seconds(60)))
        << TargetFor(sa, d.b_id, 1).dump() << a.Stderr();
    const auto made = tap.Creations(d.mailbox_b);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(made[0].Header("Content-Type"), "application/json");
    auto env = relaycrypto::ParseEnvelope(made[0].body);
    ASSERT_TRUE(env.has_value()) << made[0].body;
    // Mid-send: one staging file, private, of the whole ciphertext.
    const std::filesystem::path staged = StagedWithPrefix(home_a, "outgoing-relay-image-");
    ASSERT_FALSE(staged.empty()) << Names(Staging(home_a));
    std::error_code ec;
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(staged, ec)), env->total_ciphertext_bytes);
    EXPECT_EQ(std::filesystem::status(staged).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(staged.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    tap.Open();
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] { return TargetFor(sa, d.b_id, 1).value("receipt_stage", "") == "relay_stored"; },
        std::chrono::seconds(60)))
        << TargetFor(sa, d.b_id, 1).dump() << a.Stderr();
    EXPECT_TRUE(base::testing::WaitUntil([&] { return Staging(home_a).empty(); }, std::chrono::seconds(10)))
        << Names(Staging(home_a));
    ASSERT_NO_FATAL_FAILURE(SealedOf(made[0], tap, sealed));
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  }

  // What went up, opened as B: the PNG as it is, the TIFF packed.
  std::string plain;
  ASSERT_NO_FATAL_FAILURE(OpenAsRecipient(dir_b, relay.Origin(), d, sealed, plain));
  size_t body_at = 0;
  const nlohmann::json h = HeaderOf(plain, &body_at);
  ASSERT_TRUE(h.is_object());
  ASSERT_EQ(h["parts"].size(), 2u) << h.dump();
  EXPECT_EQ(h["parts"][0], nlohmann::json({{"kind", "fmt"}, {"name", "image/png"}, {"size", kPng.size()}}))
      << h.dump();
  const nlohmann::json& t = h["parts"][1];
  EXPECT_EQ(t.value("kind", ""), "image") << h.dump();
  EXPECT_EQ(t.value("name", ""), "image/tiff") << h.dump();
  EXPECT_EQ(t.value("size", int64_t{0}), static_cast<int64_t>(tiff.size())) << h.dump();
  const int64_t packed = t.value("zstd_bytes", int64_t{0});
  EXPECT_GT(packed, 3 * kMiB) << h.dump();
  EXPECT_LT(packed, 4 * kMiB) << h.dump();
  ASSERT_EQ(static_cast<int64_t>(plain.size()), static_cast<int64_t>(body_at + kPng.size()) + packed);
  EXPECT_EQ(plain.substr(body_at, kPng.size()), kPng);
  // A zstd frame, not the TIFF's own bytes.
  EXPECT_EQ(plain.substr(body_at + kPng.size(), 4), std::string("\x28\xb5\x2f\xfd", 4));
  const relaycrypto::Envelope& e = sealed.envelope;
  EXPECT_EQ(e.expires_ms - e.created_ms, kLifetimeMs);
  EXPECT_EQ(e.chunk_size, kMiB);
  EXPECT_EQ(e.total_chunks, (static_cast<int64_t>(plain.size()) + kMiB - 1) / kMiB);
  EXPECT_EQ(e.total_ciphertext_bytes, static_cast<int64_t>(plain.size()) + kTag * e.total_chunks);

  // B fetches chunk 0 and waits for the rest; its staging holds what came.
  const std::string chunks = "/transfers/" + e.transfer_id + "/chunks/";
  tap.Hold([&](const testrelay::Seen& s) {
    return !s.storage && s.method == "GET" && s.target.find(chunks) != std::string::npos &&
           !s.target.ends_with(chunks + "0");
  });
  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return tap.Held() >= 1; }, std::chrono::seconds(60))) << b.Stderr();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return !StagedWithPrefix(home_b, "relay-").empty(); },
                                       std::chrono::seconds(10)))
      << Names(Staging(home_b));
  tap.Open();
  const nlohmann::json items = ItemsOnceThere(sb, 1);
  ASSERT_EQ(items.size(), 1u) << b.Stderr();
  const std::string item = items[0].value("id", "");
  EXPECT_TRUE(PartIs(sb, item, 0, kPng));
  EXPECT_TRUE(PartIs(sb, item, 1, tiff));
  EXPECT_EQ(items[0].value("parts", nlohmann::json()),
            nlohmann::json::array(
                {{{"available", true}, {"kind", "representation"}, {"mime", "image/png"}, {"size", kPng.size()}},
                 {{"available", true}, {"kind", "representation"}, {"mime", "image/tiff"}, {"size", tiff.size()}}}))
      << items[0].dump();
  // The chunks' staging is gone; what stays in "kivo-recv" is the received
  // content's own directory, held while its received entry lives.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return StagedWithPrefix(home_b, "relay-").empty(); },
                                       std::chrono::seconds(10)))
      << Names(Staging(home_b));
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

// B's route on A says which originals B takes (as an older B would
// announce): a clip with an original B cannot take is refused on B's
// target with the message that says why and nothing of it reaches the
// relay; what it can take goes as it is. B's history later holds exactly
// what was sent, the refused clips not among them.
TEST(KivodRelayContentProcessTest, AnOriginalForARouteWithoutOriginalsIsRefusedOnItsTarget) {
  testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo", dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure()) return;
  Devices d;
  ASSERT_NO_FATAL_FAILURE(ReadDevices(dir_a, dir_b, relay.Origin(), d));
  auto set_route = [&](bool originals, bool newer) {
    auto db = store::Store::Open(dir_a + "/kivo.db");
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto route = (*db)->relay().RelayRoute(d.b_id);
    ASSERT_TRUE(route.has_value()) << route.error().Text();
    route->OriginalImages = originals;
    route->OriginalImagesV2 = newer;
    ASSERT_TRUE((*db)->relay().UpsertRelayRoute(*route).has_value());
  };
  {
    auto db = store::Store::Open(dir_a + "/kivo.db");
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto route = (*db)->relay().RelayRoute(d.b_id);
    ASSERT_TRUE(route.has_value()) << route.error().Text();
    // Peers of one version take originals of both generations.
    EXPECT_TRUE(route->OriginalImages);
    EXPECT_TRUE(route->OriginalImagesV2);
  }
  Tap tap(relay);
  const std::string tiff = GreyTiff(64, 64, 4096);
  struct Case {
    std::string what;
    bool originals, newer;
    std::vector<std::pair<std::string, std::string>> parts;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"a TIFF to a route without originals", false, false, {{"image/png", kPng}, {"image/tiff", tiff}}, false},
      {"a TIFF to a route with only the first originals", true, false, {{"image/png", kPng}, {"image/tiff", tiff}},
       true},
      {"a plain PNG to a route without originals", false, false, {{"image/png", kPng}}, true},
  };
  std::vector<const Case*> sent;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(set_route(c.originals, c.newer));
    const size_t before = tap.Creations(d.mailbox_b).size();
    Kivod a(home_a, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return RouteReady(sa); }, std::chrono::seconds(60))) << a.Stderr();
    Reply sub = Call(sa, "POST", "/v1/submissions", testing::PartsSubmission("orig-" + std::to_string(i), c.parts));
    ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
    if (c.sent) {
      ASSERT_TRUE(base::testing::WaitUntil(
          [&] { return TargetFor(sa, d.b_id, i + 1).value("receipt_stage", "") == "relay_stored"; },
          std::chrono::seconds(60)))
          << TargetFor(sa, d.b_id, i + 1).dump() << a.Stderr();
      EXPECT_EQ(tap.Creations(d.mailbox_b).size(), before + 1);
      sent.push_back(&c);
    } else {
      Reply op;
      const nlohmann::json target =
          testing::PeerPair::WaitForFinalTarget(sa, sub.body.value("operation_id", ""), d.b_id, &op);
      EXPECT_EQ(target.value("state", ""), "failed") << op.raw << a.Stderr();
      EXPECT_EQ(target.value("error", nlohmann::json()),
                nlohmann::json(
                    {{"code", "unsupported"},
                     {"message", "the receiving device needs a newer version to receive original images"}}))
          << op.raw;
      nlohmann::json t;
      ASSERT_TRUE(base::testing::WaitUntil(
          [&] {
            t = TargetFor(sa, d.b_id, i + 1);
            return t.value("state", "") == "failed";
          },
          std::chrono::seconds(30)))
          << t.dump();
      EXPECT_EQ(t.value("error_code", ""), "unsupported") << t.dump();
      EXPECT_EQ(tap.Creations(d.mailbox_b).size(), before);
    }
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  }

  // Each transfer for B holds its clip as it was given, the originals
  // kept: the TIFF (packed) beside its PNG, then the PNG alone.
  const auto made = tap.Creations(d.mailbox_b);
  ASSERT_EQ(made.size(), sent.size());
  for (size_t k = 0; k < made.size(); ++k) {
    Sealed sealed;
    ASSERT_NO_FATAL_FAILURE(SealedOf(made[k], tap, sealed));
    std::string plain;
    ASSERT_NO_FATAL_FAILURE(OpenAsRecipient(dir_b, relay.Origin(), d, sealed, plain));
    size_t body_at = 0;
    const nlohmann::json h = HeaderOf(plain, &body_at);
    ASSERT_TRUE(h.is_object());
    ASSERT_EQ(h["parts"].size(), sent[k]->parts.size()) << h.dump();
    for (size_t j = 0; j < sent[k]->parts.size(); ++j) {
      EXPECT_EQ(h["parts"][j].value("name", ""), sent[k]->parts[j].first) << h.dump();
      EXPECT_EQ(h["parts"][j].value("size", int64_t{0}), static_cast<int64_t>(sent[k]->parts[j].second.size()))
          << h.dump();
    }
  }

  // B holds each sent clip as one item, in whichever order its mailbox
  // listed them: the PNG alone, and the PNG with its TIFF.
  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  const nlohmann::json items = ItemsOnceThere(sb, sent.size());
  ASSERT_EQ(items.size(), sent.size()) << b.Stderr();
  for (const Case* c : sent) {
    SCOPED_TRACE(c->what);
    nlohmann::json want = nlohmann::json::array();
    for (const auto& [mime, data] : c->parts)
      want.push_back({{"available", true}, {"kind", "representation"}, {"mime", mime}, {"size", data.size()}});
    int found = 0;
    for (const auto& item : items) {
      if (item.value("parts", nlohmann::json()) != want) continue;
      ++found;
      for (size_t j = 0; j < c->parts.size(); ++j)
        EXPECT_TRUE(PartIs(sb, item.value("id", ""), static_cast<int>(j), c->parts[j].second)) << j;
    }
    EXPECT_EQ(found, 1) << items.dump();
  }
  // Nothing else comes in.
  EXPECT_NEVER(Call(sb, "GET", "/v1/history").body["items"].size() != sent.size(), std::chrono::seconds(2));
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

// The largest text the API takes (64 MiB), sent to B while B is stopped:
// A seals it into the relay, and B, started, takes it from its mailbox,
// holds it byte for byte and finds a word 60 MiB into it, where it indexes
// the text after its commit.
TEST(KivodRelayContentProcessTest, TheLargestTextSentToAStoppedDeviceArrivesWholeAndIsFoundThere) {
  testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo", dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  // The relay carries up to 25 MiB unless both sides allow more (at most
  // 100 MiB).
  PairOverRelay(relay, home_a, home_b, "max_bytes = 104857600\n");
  if (HasFatalFailure()) return;
  Devices d;
  ASSERT_NO_FATAL_FAILURE(ReadDevices(dir_a, dir_b, relay.Origin(), d));

  const size_t size = size_t{64} << 20;
  std::string text;
  text.reserve(size);
  for (int i = 0; text.size() < size; ++i) text += "Line " + std::to_string(1000000 + i) + " of a long Log, grüße ✓\n";
  text.resize(size);
  // The cut may split the last character: it becomes dots.
  size_t last = size - 1;
  while ((static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  if (static_cast<unsigned char>(text[last]) >= 0x80) text.replace(last, size - last, size - last, '.');
  text.replace(text.find('\n', size_t{60} << 20) + 1, 8, "Needle60");
  {
    Kivod a(home_a, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return RouteReady(sa); }, std::chrono::seconds(60))) << a.Stderr();
    Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("largest-relay", text));
    ASSERT_EQ(sub.status, 200) << sub.raw.substr(0, 2000) << a.Stderr();
    ASSERT_EQ(sub.body.value("sync_disposition", ""), "queued") << sub.raw;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] { return TargetFor(sa, d.b_id).value("receipt_stage", "") == "relay_stored"; },
        std::chrono::seconds(180)))
        << TargetFor(sa, d.b_id).dump() << a.Stderr();
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  }

  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  Reply page;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        page = Call(sb, "GET", "/v1/history");
        return page.status == 200 && page.body.is_object() && page.body["items"].size() == 1;
      },
      std::chrono::seconds(180)))
      << page.raw << b.Stderr();
  const std::string id = page.body["items"][0].value("id", "");
  Reply body = Call(sb, "GET", "/v1/history/" + id + "/content?part=0");
  const auto at = body.raw.find("\r\n\r\n");
  ASSERT_EQ(body.status, 200) << body.raw.substr(0, 500);
  EXPECT_TRUE(at != std::string::npos && body.raw.compare(at + 4, std::string::npos, text) == 0)
      << "the text B holds differs from the one sent";
  auto hits = [&](const std::string& term) {
    Reply r = Call(sb, "POST", "/v1/history/search",
                   nlohmann::json{{"query", {{"text_terms", {term}}}}, {"limit", 10}}.dump());
    return r.status == 200 && r.body.is_object() ? r.body.value("hits", nlohmann::json()) : nlohmann::json();
  };
  const nlohmann::json found = hits("needle60");
  ASSERT_TRUE(found.is_array() && found.size() == 1) << found.dump();
  EXPECT_EQ(found[0]["item"].value("id", ""), id);
  EXPECT_NE(found[0]["preview"].value("text", "").find("Needle60"), std::string::npos) << found.dump();
  EXPECT_EQ(hits("needle61"), nlohmann::json::array());
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
