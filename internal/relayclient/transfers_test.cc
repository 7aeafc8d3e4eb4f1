// Transfers against the test relay: sender admission, creation in every
// mode with its fall-backs, chunk upload and download, acknowledgement and
// deletion, and one clip sealed, relayed and opened end to end.
#include <gtest/gtest.h>

#include "internal/relaycrypto/envelope.h"
#include <nlohmann/json.hpp>

#include "internal/relayclient/client.h"
#include "internal/relayclient/events.h"
#include "internal/relayclient/relayclient_testutil_test.h"

namespace kivo::relayclient {
namespace {

using testrelay::Reply;

class TransferTest : public testutil::RelayFixture {
 protected:
  // A sealed transfer of `sizes` plaintext chunks to the owner.
  struct Sealed {
    relaycrypto::Envelope env;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<std::vector<uint8_t>> plain;
  };
  Sealed Seal(std::vector<size_t> sizes, std::string tid = "00112233445566778899aabbccddeeff") {
    Sealed s;
    std::vector<uint8_t> cek(32, 0x11);
    auto cipher = relaycrypto::ChunkCipher::New(cek, tid, sender_.DeviceID(), owner_.DeviceID(),
                                                static_cast<int64_t>(sizes.size()));
    relaycrypto::EnvelopeSealInput in{.origin = relay_.Origin(),
                                      .transfer_id = tid,
                                      .recipient_public_key = owner_.Public(),
                                      .created_ms = runtime::SystemClock().NowMs(),
                                      .expires_ms = runtime::SystemClock().NowMs() + 600'000,
                                      .chunk_size = static_cast<int64_t>(sizes[0]),
                                      .total_chunks = static_cast<int64_t>(sizes.size()),
                                      .content_key = cek};
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> p(sizes[i], static_cast<uint8_t>('a' + i));
      auto c = *cipher->SealChunk(static_cast<int64_t>(i), p);
      in.total_ciphertext_bytes += static_cast<int64_t>(c.ciphertext.size());
      in.chunk_hashes.push_back(c.hash);
      s.chunks.push_back(std::move(c.ciphertext));
      s.plain.push_back(std::move(p));
    }
    s.env = *relaycrypto::SealEnvelope(&sender_signer_, in);
    return s;
  }
  std::vector<testrelay::Seen> Posts() const {
    std::vector<testrelay::Seen> out;
    for (auto& s : Seen(false)) {
      if (s.method == "POST" && s.target.ends_with("/transfers")) out.push_back(s);
    }
    return out;
  }
};

TEST_F(TransferTest, EndToEndSealUploadDownloadOpen) {
  Sealed s = Seal({300'000, 300'000, 7});
  auto created = client_->CreateTransfer(ctx_, mailbox_, token_, nullptr, s.env);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->upload_mode, "presigned");
  for (size_t i = 0; i < s.chunks.size(); ++i) {
    auto up = client_->UploadChunk(ctx_, mailbox_, token_, s.env.transfer_id, static_cast<int64_t>(i), s.chunks[i],
                                   nullptr);
    ASSERT_TRUE(up.has_value()) << up.error().Text();
  }
  auto list = client_->ListTransfers(ctx_, &owner_signer_, mailbox_);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].available_bitmap, "Bw");
  auto v = relaycrypto::VerifyEnvelope(relay_.Origin(), owner_.DeviceID(), sender_.Public(), (*list)[0].envelope,
                                       runtime::SystemClock().Now());
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  auto cek = relaycrypto::OpenCEK(&owner_signer_, relay_.Origin(), *v);
  ASSERT_TRUE(cek.has_value());
  auto cipher = *relaycrypto::ChunkCipher::New(*cek, v->envelope.transfer_id, v->envelope.sender_id,
                                               v->envelope.recipient_id, v->envelope.total_chunks);
  for (size_t i = 0; i < s.chunks.size(); ++i) {
    auto ct = client_->DownloadChunk(ctx_, &owner_signer_, mailbox_, s.env.transfer_id, static_cast<int64_t>(i),
                                     static_cast<int64_t>(s.plain[i].size() + 16));
    ASSERT_TRUE(ct.has_value()) << ct.error().Text();
    auto p = cipher.OpenChunk(static_cast<int64_t>(i), *ct, v->chunk_hashes[i]);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, s.plain[i]);
  }
  ASSERT_TRUE(client_->AckTransfer(ctx_, &owner_signer_, mailbox_, s.env.transfer_id));
  EXPECT_TRUE(client_->ListTransfers(ctx_, &owner_signer_, mailbox_)->empty());
  // The relay saw owner signatures, tokens and the access-key slot; the
  // storage saw none of them.
  for (const auto& seen : Seen(true)) {
    EXPECT_FALSE(seen.HasHeader("Authorization")) << seen.target;
    EXPECT_FALSE(seen.HasHeader("X-Kivo-Sig")) << seen.target;
    EXPECT_FALSE(seen.HasHeader("X-Kivo-PubKey")) << seen.target;
  }
  EXPECT_EQ(Seen(true).size(), 3u);
}

TEST_F(TransferTest, SenderAdmission) {
  auto seen_last = [&] { return Seen(false).back(); };
  ASSERT_TRUE(client_->RegisterSender(ctx_, &owner_signer_, mailbox_, "sid", 0));
  EXPECT_TRUE(seen_last().body.empty());
  EXPECT_FALSE(seen_last().HasHeader("Content-Type"));
  EXPECT_TRUE(seen_last().HasHeader("X-Kivo-Sig"));
  ASSERT_TRUE(client_->RegisterSender(ctx_, &owner_signer_, mailbox_, "sid", 5));
  EXPECT_EQ(seen_last().body, "{\"max_bytes\":5}");
  EXPECT_EQ(seen_last().Header("Content-Type"), "application/json");
  ASSERT_TRUE(client_->RevokeSender(ctx_, &owner_signer_, mailbox_, "sid"));
  EXPECT_TRUE(client_->RevokeSender(ctx_, &owner_signer_, mailbox_, "sid"));  // 404: already gone
  // Only the owner's key signs for its mailbox.
  auto other = client_->RegisterSender(ctx_, &sender_signer_, mailbox_, "x", 0);
  EXPECT_EQ(other.error().code(), kPermissionDenied);
  EXPECT_EQ(client_->RegisterSender(ctx_, nullptr, mailbox_, "x", 0).error().Text(), "relaycrypto: invalid input");
  relay_.SetInject([](const testrelay::Seen&) { return Reply{201, {}, ""}; });
  auto created = client_->RegisterSender(ctx_, &owner_signer_, mailbox_, "sid", 0);
  EXPECT_EQ(created.error().code(), kUnavailable);
  EXPECT_EQ(created.error().status(), 201);
  relay_.SetInject([](const testrelay::Seen&) { return Reply{410, {}, ""}; });
  EXPECT_EQ(client_->RevokeSender(ctx_, &owner_signer_, mailbox_, "sid").error().code(), kNotFound);
}

TEST_F(TransferTest, PresignedAnswersAreChecked) {
  Sealed s = Seal({10});
  relay_.SetInject([](const testrelay::Seen& r) -> std::optional<Reply> {
    if (r.method != "POST") return std::nullopt;
    return Reply{201, {}, R"({"transfer_id":"ffffffffffffffff","upload_mode":"presigned"})"};
  });
  EXPECT_EQ(client_->CreateReservedTransfer(ctx_, mailbox_, token_, nullptr, s.env).error().diagnostic(),
            kInvalidResponse);
  auto plain = client_->CreateTransfer(ctx_, mailbox_, token_, nullptr, s.env);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->transfer_id, "ffffffffffffffff");
  relay_.SetInject([](const testrelay::Seen&) { return Reply{201, {}, R"({"upload_mode":"inline"})"}; });
  auto inl = client_->CreateTransfer(ctx_, mailbox_, token_, nullptr, s.env);
  EXPECT_EQ(inl.error().code(), kUnavailable);
  EXPECT_EQ(inl.error().diagnostic(), kInvalidResponse);
  relay_.SetInject([](const testrelay::Seen&) { return Reply{201, {}, "not json"}; });
  EXPECT_EQ(client_->CreateTransfer(ctx_, mailbox_, token_, nullptr, s.env).error().diagnostic(), kInvalidResponse);
}

TEST_F(TransferTest, InlineSizesAndLegacyRefusals) {
  // The relay's limits are learnt from any answer first.
  ASSERT_TRUE(client_->ListTransfers(ctx_, &owner_signer_, mailbox_));
  Sealed small = Seal({65'536 - 16});
  auto r = client_->CreateTransferInline(ctx_, mailbox_, token_, nullptr, small.env, small.chunks[0]);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->upload_mode, "inline");
  EXPECT_EQ(Posts().back().Header("Content-Type"), "application/vnd.kivo.relay-inline-v1");
  Sealed big = Seal({65'537 - 16}, "00112233445566778899aabbccddee00");
  relay_.ClearRequests();
  r = client_->CreateTransferInline(ctx_, mailbox_, token_, nullptr, big.env, big.chunks[0]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->upload_mode, "presigned");
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0].Header("Content-Type"), "application/json");

  // 413 with a limit: a refusal, inline stays on with that limit.
  relay_.SetInject([](const testrelay::Seen& s) -> std::optional<Reply> {
    if (s.Header("Content-Type").ends_with("inline-v1"))
      return Reply{413, {{"X-Kivo-Relay-Inline-Max-Bytes", "1000"}}, "{}"};
    return std::nullopt;
  });
  r = client_->CreateTransferInline(ctx_, mailbox_, token_, nullptr, small.env, small.chunks[0]);
  EXPECT_EQ(r.error().code(), kLimitExceeded);
  EXPECT_EQ(client_->InlineMaxBytes(), (std::pair<int64_t, bool>{1000, true}));

  // 415 without a limit: the relay does not know inline; presigned, and
  // inline is off from then on.
  relay_.SetOptions({.inline_max = -1});
  relay_.SetInject([](const testrelay::Seen& s) -> std::optional<Reply> {
    if (s.Header("Content-Type").ends_with("inline-v1")) return Reply{415, {}, ""};
    return std::nullopt;
  });
  auto c = MakeClient({});
  relay_.ClearRequests();
  r = c->CreateTransferInline(ctx_, mailbox_, token_, nullptr, small.env, small.chunks[0]);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->upload_mode, "presigned");
  EXPECT_EQ(c->InlineMaxBytes(), (std::pair<int64_t, bool>{0, true}));
  EXPECT_EQ(Posts().size(), 2u);
  r = c->CreateTransferInline(ctx_, mailbox_, token_, nullptr, small.env, small.chunks[0]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Posts().size(), 3u);  // straight to presigned
  EXPECT_EQ(logger_->Step("transfer_create").size() >= 3, true);

  // A 400 whose body is {"error":"invalid_json"} is a legacy refusal too.
  relay_.SetInject([](const testrelay::Seen& s) -> std::optional<Reply> {
    if (s.Header("Content-Type").ends_with("inline-v1")) return Reply{400, {}, " {\"error\":\"invalid_json\"} "};
    return std::nullopt;
  });
  auto d = MakeClient({});
  ASSERT_TRUE(d->CreateTransferInline(ctx_, mailbox_, token_, nullptr, small.env, small.chunks[0]).has_value());
  EXPECT_EQ(d->InlineMaxBytes(), (std::pair<int64_t, bool>{0, true}));
}

TEST_F(TransferTest, DirectBusyAndLimits) {
  Sealed s = Seal({1000});
  // Unknown direct limit: presigned at once.
  auto fresh = MakeClient({});
  relay_.ClearRequests();
  ASSERT_EQ(fresh->CreateTransferDirect(ctx_, mailbox_, token_, nullptr, s.env, s.chunks[0])->upload_mode, "presigned");
  ASSERT_TRUE(client_->ListTransfers(ctx_, &owner_signer_, mailbox_));  // learn 2,097,168
  auto r = client_->CreateTransferDirect(ctx_, mailbox_, token_, nullptr, s.env, s.chunks[0]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->upload_mode, "direct");
  relay_.SetInject([](const testrelay::Seen& q) -> std::optional<Reply> {
    if (q.Header("Content-Type").ends_with("direct-v1"))
      return Reply{429, {{"X-Kivo-Relay-Direct-Max-Bytes", "2097168"}}, "{\"error\":\"upload_busy\"}"};
    return std::nullopt;
  });
  r = client_->CreateTransferDirect(ctx_, mailbox_, token_, nullptr, s.env, s.chunks[0]);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->upload_mode, "presigned");
  EXPECT_EQ(client_->DirectMaxBytes(), (std::pair<int64_t, bool>{2'097'168, true}));  // direct stays on
  relay_.SetInject([](const testrelay::Seen& q) -> std::optional<Reply> {
    if (q.Header("Content-Type").ends_with("direct-v1")) return Reply{429, {}, "{\"error\":\"slow_down\"}"};
    return std::nullopt;
  });
  r = client_->CreateTransferDirect(ctx_, mailbox_, token_, nullptr, s.env, s.chunks[0]);
  EXPECT_EQ(r.error().code(), kResourceExhausted);
  EXPECT_EQ(r.error().Text(), "relay: resource_exhausted (http 429)");
}

// The benches run the services against the test relay and count on it
// announcing uploads the way a live relay does; without that the owner
// learns of a copy only from its periodic listing.
TEST_F(TransferTest, AnAnnouncingTestRelayAnnouncesEachTransferAndCommittedChunk) {
  testrelay::Options o;
  o.announce = true;
  relay_.SetOptions(o);
  Sealed s = Seal({100, 50});
  ASSERT_TRUE(client_->CreateTransfer(ctx_, mailbox_, token_, nullptr, s.env));
  for (size_t i = 0; i < s.chunks.size(); ++i) {
    auto up = client_->UploadChunk(ctx_, mailbox_, token_, s.env.transfer_id, static_cast<int64_t>(i), s.chunks[i],
                                   nullptr);
    ASSERT_TRUE(up.has_value()) << up.error().Text();
  }
  std::vector<SSEEvent> got;
  // Bounded: a relay that announces nothing ends the wait instead of the
  // stream staying open for ever.
  auto [bounded, cancel] = runtime::Context::WithTimeout(ctx_, std::chrono::seconds(10));
  Error end = SubscribeEventsWithReady(*client_, bounded, &owner_signer_, mailbox_, "", [] {},
                                       [&](const SSEEvent& e) -> Status {
                                         got.push_back(e);
                                         if (got.size() == 3) return FailRelay(0, "handler_done");
                                         return {};
                                       });
  cancel();
  EXPECT_EQ(end.code(), "handler_done");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event, "transfer_announced");
  EXPECT_EQ(got[0].transfer_id, s.env.transfer_id);
  ASSERT_TRUE(got[0].envelope.has_value());
  EXPECT_EQ(got[0].envelope->sig, s.env.sig);
  for (int64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[1 + i].event, "chunk_ready");
    EXPECT_EQ(got[1 + i].transfer_id, s.env.transfer_id);
    EXPECT_EQ(got[1 + i].chunk_index, i);
  }
}

TEST_F(TransferTest, GrantsAndChunkPuts) {
  Sealed s = Seal({100});
  ASSERT_TRUE(client_->CreateTransfer(ctx_, mailbox_, token_, nullptr, s.env));
  auto upload_url_requests = [&] {
    int n = 0;
    for (auto& q : Seen(false)) n += q.target.ends_with("/upload-url");
    return n;
  };
  auto grant = *client_->RequestChunkUploadURL(ctx_, mailbox_, token_, s.env.transfer_id, 0);
  relay_.ClearRequests();
  // Expiring within 10 s: not used.
  ChunkUploadGrant soon = grant;
  soon.expires_at_ms = runtime::SystemClock().NowMs() + 9'000;
  ASSERT_TRUE(client_->PutChunk(ctx_, mailbox_, token_, s.env.transfer_id, 0, s.chunks[0], &soon));
  EXPECT_EQ(upload_url_requests(), 1);
  relay_.ClearRequests();
  ChunkUploadGrant forever = grant;
  forever.expires_at_ms = 0;
  forever.method = " put ";
  ASSERT_TRUE(client_->PutChunk(ctx_, mailbox_, token_, s.env.transfer_id, 0, s.chunks[0], &forever));
  EXPECT_EQ(upload_url_requests(), 0);
  ChunkUploadGrant post = grant;
  post.method = "POST";
  EXPECT_EQ(client_->PutChunk(ctx_, mailbox_, token_, s.env.transfer_id, 0, s.chunks[0], &post).error().code(),
            kInvalidStorageURL);
  // A supplied grant refused by storage: exactly one fresh grant, one more put.
  relay_.SetInject([](const testrelay::Seen& q) -> std::optional<Reply> {
    if (q.storage) return Reply{403, {}, ""};
    return std::nullopt;
  });
  relay_.ClearRequests();
  auto refused = client_->PutChunk(ctx_, mailbox_, token_, s.env.transfer_id, 0, s.chunks[0], &forever);
  EXPECT_EQ(refused.error().code(), kPermissionDenied);
  EXPECT_EQ(upload_url_requests(), 1);
  EXPECT_EQ(Seen(true).size(), 2u);
  // Chunk 3 logs its successful steps only when asked; failures always.
  relay_.SetInject(nullptr);
  Sealed four = Seal({262'144, 262'144, 262'144, 5}, "0011223344556677889900aabbccddee");
  ASSERT_TRUE(client_->CreateTransfer(ctx_, mailbox_, token_, nullptr, four.env));
  size_t before = logger_->Step("object_put").size();
  ASSERT_TRUE(client_->UploadChunk(ctx_, mailbox_, token_, four.env.transfer_id, 3, four.chunks[3], nullptr));
  EXPECT_EQ(logger_->Step("object_put").size(), before);
  ASSERT_TRUE(client_->UploadChunk(ctx_, mailbox_, token_, four.env.transfer_id, 3, four.chunks[3], nullptr, true));
  EXPECT_EQ(logger_->Step("object_put").size(), before + 1);
  ASSERT_TRUE(client_->UploadChunk(ctx_, mailbox_, token_, four.env.transfer_id, 0, four.chunks[0], nullptr));
  EXPECT_EQ(logger_->Step("object_put").size(), before + 2);
}

TEST_F(TransferTest, DownloadLimitsAndGrants) {
  std::string big(4'194'320, 'x');
  relay_.SetInject([&](const testrelay::Seen& q) -> std::optional<Reply> {
    if (q.target.ends_with("/chunks/0")) return Reply{200, {{"Content-Type", "application/octet-stream"}}, big};
    if (q.target.ends_with("/chunks/1")) return Reply{200, {{"Content-Type", "application/octet-stream"}}, big + "y"};
    if (q.target.ends_with("/chunks/2"))
      return Reply{200, {{"Content-Type", "Application/Octet-Stream; charset=x"}}, "raw"};
    if (q.target.ends_with("/chunks/3"))
      return Reply{200, {{"Content-Type", "application/json"}}, R"({"method":"POST","url":"https://s.example/x","size":3})"};
    if (q.target.ends_with("/chunks/4"))
      return Reply{200, {{"Content-Type", "application/json"}}, R"({"method":"GET","url":"https://s.example/x","size":101})"};
    if (q.target == "/storage/g") return Reply{200, {}, std::string(10, 'g')};
    return std::nullopt;
  });
  auto get = [&](int i, int64_t limit) { return client_->DownloadChunk(ctx_, &owner_signer_, mailbox_, "t", i, limit); };
  EXPECT_EQ(get(0, 0)->size(), 4'194'320u);
  EXPECT_EQ(get(1, 0).error().code(), kLimitExceeded);
  EXPECT_EQ(*get(2, 10), (std::vector<uint8_t>{'r', 'a', 'w'}));
  EXPECT_EQ(Seen(false).back().Header("Accept"), "application/octet-stream, application/json");
  EXPECT_EQ(get(3, 10).error().code(), kInvalidStorageURL);
  relay_.ClearRequests();
  EXPECT_EQ(get(4, 100).error().code(), kLimitExceeded);
  EXPECT_TRUE(Seen(true).empty());  // refused before any storage request
  auto off = MakeClient({.disable_inline = true});
  ASSERT_TRUE(off->DownloadChunk(ctx_, &owner_signer_, mailbox_, "t", 2, 10));
  EXPECT_FALSE(Seen(false).back().HasHeader("Accept"));

  int64_t now = runtime::SystemClock().NowMs();
  PresignedDownload g{"GET", relay_.Origin() + "/storage/g", {}, now + 60'000, 12};
  EXPECT_EQ(client_->DownloadGrantedChunk(ctx_, g, 12).error().diagnostic(), kInvalidResponse);
  g.size = 10;
  EXPECT_EQ(client_->DownloadGrantedChunk(ctx_, g, 10)->size(), 10u);
  EXPECT_EQ(client_->DownloadGrantedChunk(ctx_, g, 9).error().code(), kLimitExceeded);
  PresignedDownload no_method = g;
  no_method.method = "";
  EXPECT_EQ(client_->DownloadGrantedChunk(ctx_, no_method, 10).error().code(), kInvalidStorageURL);
  PresignedDownload expired = g;
  expired.expires_at_ms = now - 1;
  EXPECT_EQ(client_->DownloadGrantedChunk(ctx_, expired, 10).error().code(), kInvalidStorageURL);
}

TEST_F(TransferTest, AckDeleteAndCancelStatuses) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
    std::string_view code;
  };
  auto run = [&](const Case& c, const std::function<Status()>& op) {
    relay_.SetInject([&](const testrelay::Seen&) { return Reply{c.status, c.headers, ""}; });
    auto r = op();
    EXPECT_EQ(r.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), c.code) << c.status;
      EXPECT_EQ(r.error().status(), c.status);
    }
  };
  auto ack = [&] { return client_->AckTransfer(ctx_, &owner_signer_, mailbox_, "t"); };
  auto del = [&] { return client_->DeleteTransferAsSender(ctx_, mailbox_, token_, "t"); };
  auto cancel = [&] { return client_->CancelReservedTransfer(ctx_, mailbox_, token_, "t"); };
  run({404, {}, true, ""}, ack);
  run({410, {}, false, kNotFound}, ack);
  run({404, {}, true, ""}, del);
  EXPECT_EQ(logger_->Step("transfer_cleanup").size(), 1u);
  run({204, {{"X-Kivo-Relay-Reservation-Cancel", "1"}}, true, ""}, cancel);
  run({204, {}, false, kInvalidResponse}, cancel);
  run({200, {}, false, kUnavailable}, cancel);
  run({404, {}, false, kNotFound}, cancel);
  EXPECT_EQ(Seen(false).back().Header("X-Kivo-Relay-Reservation-Cancel"), "1");
  relay_.SetInject([](const testrelay::Seen&) { return Reply{200, {}, "not json"}; });
  auto list = client_->ListTransfers(ctx_, &owner_signer_, mailbox_);
  EXPECT_EQ(list.error().code(), kUnavailable);
  EXPECT_EQ(list.error().diagnostic(), "");
}

}  // namespace
}  // namespace kivo::relayclient
