// The relay between two built kivod: B is offline, A's text waits sealed
// in B's mailbox on the test relay, and B receives it when it starts,
// acknowledging it on the relay once.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "engine/device_meta.h"
#include "internal/base/base_testutil_test.h"
#include "internal/clip/snapshot.h"
#include "internal/identity/identity.h"
#include "internal/relaycrypto/chunk_cipher.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/relaycrypto/frames.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relayclient/client.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/store/store.h"
#include "internal/wire/clip_header.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Call;
using testing::Kivod;
using testing::Reply;
using testing::WaitForFile;

// Pairs two running services and approves each other with sync on.
void Pair(const std::string& sa, const std::string& sb) {
  Reply ticket;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        ticket = Call(sa, "POST", "/v1/pairing-ticket");
        return ticket.status == 200;
      },
      std::chrono::seconds(30)))
      << ticket.raw;
  Reply join = Call(sb, "POST", "/v1/peers", nlohmann::json{{"addr", ticket.body.value("ticket", "")}}.dump());
  ASSERT_EQ(join.status, 200) << join.raw;
  for (const std::string& sock : {sa, sb}) {
    Reply pending;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          pending = Call(sock, "GET", "/v1/pending");
          return pending.status == 200 && pending.body.is_array() && pending.body.size() == 1;
        },
        std::chrono::seconds(30)))
        << pending.raw;
    const auto& p = pending.body[0];
    nlohmann::json approval{{"fingerprint", p["fingerprint"]}, {"revision", p["revision"]}, {"bindings", p["bindings"]}};
    Reply ok = Call(sock, "POST", "/v1/pending/" + p["id"].get<std::string>() + "/approve", approval.dump());
    ASSERT_LT(ok.status, 300) << ok.raw;
  }
}

TEST(KivodRelayProcessTest, AnOfflineDeviceGetsTheSealedTextOnStartWithOneAck) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo", dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  {
    Kivod a(home_a, {}), b(home_b, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
    Pair(sa, sb);
    if (HasFatalFailure()) return;
    a.Signal(SIGTERM);
    b.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
    ASSERT_EQ(b.Wait(), 0) << b.Stderr();
  }

  // While B is offline, A seals a text for B's mailbox. The profile
  // exchange over the session is the send side's; here B's delivery token
  // for A is made and registered as B would at its next start.
  auto db_b = store::Store::Open(dir_b + "/kivo.db");
  ASSERT_TRUE(db_b.has_value()) << db_b.error().Text();
  auto id_b = engine::OpenDeviceIdentity(dir_b, **db_b);
  ASSERT_TRUE(id_b.has_value()) << id_b.error().Text();
  auto db_a = store::Store::Open(dir_a + "/kivo.db");
  ASSERT_TRUE(db_a.has_value());
  auto id_a = engine::OpenDeviceIdentity(dir_a, **db_a);
  ASSERT_TRUE(id_a.has_value());
  auto peer_a = (*db_b)->devices().Device(id_a->DeviceID());
  ASSERT_TRUE(peer_a.has_value() && peer_a->Trust == "trusted");
  const std::string token = *relaycrypto::NewDeliveryToken();
  ASSERT_TRUE((*db_b)->relay().UpsertRelayToken(
      {id_a->DeviceID(), relay.Origin(), token, relaycrypto::TokenHash(token), 0, runtime::SystemClock().NowMs()}));
  relaycrypto::IdentitySigner signer_b(*id_b), signer_a(*id_a);
  const std::string mailbox = *relaycrypto::DeriveMailboxID(relay.Origin(), id_b->Public());
  relayclient::Config cfg;
  cfg.base_url = relay.Origin();
  auto client = *relayclient::Client::New(cfg);
  auto ctx = runtime::Context::Background();
  ASSERT_TRUE(client->RegisterSender(ctx, &signer_b, mailbox, relaycrypto::TokenHash(token), 0));

  const std::string text = "sealed while b was away";
  clip::Snapshot snap;
  snap.parts.push_back(clip::Part{"text/plain", std::vector<uint8_t>(text.begin(), text.end()), {}, 0, {}});
  const std::string tid = wire::NewID();
  wire::Clip h;
  h.id = tid;
  h.origin = id_a->DeviceID();
  h.ts = runtime::SystemClock().NowMs();
  h.hash = snap.Hash();
  h.parts.push_back(wire::PartMeta{"fmt", "text/plain", static_cast<int64_t>(text.size()), 0});
  std::vector<uint8_t> plain = *relaycrypto::EncodePlaintextHeader(h);
  plain.insert(plain.end(), text.begin(), text.end());
  std::vector<uint8_t> cek(32);
  for (size_t i = 0; i < cek.size(); ++i) cek[i] = static_cast<uint8_t>(i * 7 + 3);
  auto cipher = *relaycrypto::ChunkCipher::New(cek, tid, id_a->DeviceID(), id_b->DeviceID(), 1);
  auto sealed = *cipher.SealChunk(0, plain);
  const int64_t now = runtime::SystemClock().NowMs();
  relaycrypto::EnvelopeSealInput in{.origin = relay.Origin(),
                                    .transfer_id = tid,
                                    .recipient_public_key = id_b->Public(),
                                    .created_ms = now,
                                    .expires_ms = now + 600'000,
                                    .chunk_size = static_cast<int64_t>(plain.size()),
                                    .total_chunks = 1,
                                    .total_ciphertext_bytes = static_cast<int64_t>(sealed.ciphertext.size()),
                                    .chunk_hashes = {sealed.hash},
                                    .content_key = cek};
  auto env = relaycrypto::SealEnvelope(&signer_a, in);
  ASSERT_TRUE(env.has_value());
  ASSERT_TRUE(client->CreateTransfer(ctx, mailbox, token, nullptr, *env));
  ASSERT_TRUE(client->UploadChunk(ctx, mailbox, token, tid, 0, sealed.ciphertext, nullptr));
  db_a->reset();
  db_b->reset();

  // B starts with the relay on and finds the text in its mailbox.
  {
    std::ofstream f(dir_b + "/config.toml", std::ios::app);
    f << "\n[sync.relay]\nenabled = true\nurl = \"" << relay.Origin() << "\"\n";
  }
  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  Reply page;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        page = Call(sb, "GET", "/v1/history");
        return page.status == 200 && page.body.is_object() && page.body["items"].size() == 1;
      },
      std::chrono::seconds(30)))
      << page.raw << b.Stderr();
  const std::string item = page.body["items"][0].value("id", "");
  Reply content = Call(sb, "GET", "/v1/history/" + item + "/content?part=0");
  EXPECT_NE(content.raw.find(text), std::string::npos) << content.raw;
  auto acks = [&] {
    int n = 0;
    for (const auto& r : relay.Requests()) n += r.method == "POST" && r.target.ends_with("/transfers/" + tid + "/ack");
    return n;
  };
  EXPECT_TRUE(base::testing::WaitUntil([&] { return acks() == 1; }, std::chrono::seconds(10)));
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
  EXPECT_EQ(acks(), 1);
}

}  // namespace
}  // namespace kivo::kivod
