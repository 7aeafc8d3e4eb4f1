#include "internal/relayclient/events.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/encoding/encoding.h"
#include "internal/relayclient/relayclient_testutil_test.h"

namespace kivo::relayclient {
namespace {

using testrelay::Reply;

TEST(EventHelpersTest, SubscriptionIDsAndURLs) {
  EXPECT_EQ(ParseSubscriptionID({"abc"}), "abc");
  EXPECT_EQ(ParseSubscriptionID({" abc "}), "abc");
  EXPECT_EQ(ParseSubscriptionID({"a", "b"}), "");
  EXPECT_EQ(ParseSubscriptionID({std::string(129, 'a')}), "");
  EXPECT_EQ(ParseSubscriptionID({std::string(128, 'a')}), std::string(128, 'a'));
  EXPECT_EQ(ParseSubscriptionID({"a b"}), "");
  EXPECT_EQ(ParseSubscriptionID({}), "");
  EXPECT_EQ(*ToWebSocketURL("https://relay.example/x?y=1"), "wss://relay.example/x?y=1");
  EXPECT_EQ(*ToWebSocketURL("HTTP://127.0.0.1:9/x"), "ws://127.0.0.1:9/x");
  EXPECT_EQ(ToWebSocketURL("ftp://relay.example").error().code(), kInvalidArgument);
}

class EventsTest : public testutil::RelayFixture {
 protected:
  std::shared_ptr<Client> Fast(Config cfg = {}) {
    cfg.heartbeat_interval = std::chrono::milliseconds(40);
    cfg.heartbeat_timeout = std::chrono::milliseconds(120);
    return MakeClient(std::move(cfg));
  }
  std::string Event(const std::string& id, const std::string& event, nlohmann::json data) {
    return nlohmann::json{{"id", id}, {"event", event}, {"data", data}}.dump();
  }
  std::vector<testrelay::Seen> Deletes() const {
    std::vector<testrelay::Seen> out;
    for (auto& s : Seen(false)) {
      if (s.method == "DELETE" && s.target.ends_with("/events")) out.push_back(s);
    }
    return out;
  }
};

TEST_F(EventsTest, ResumesAfterLastEventAndDecodes) {
  int64_t later = runtime::SystemClock().NowMs() + 600'000;
  nlohmann::json grant = {{"method", "GET"}, {"url", relay_.Origin() + "/storage/x"}, {"expires_at_ms", later}, {"size", 5}};
  nlohmann::json env = {{"v", 1}, {"transfer_id", "0123456789abcdef"}, {"total_chunks", 1}, {"total_ciphertext_bytes", 116}};
  relay_.PublishEvent(mailbox_, "e1", Event("e1", "transfer_announced", {{"transfer_id", "t0"}}));
  relay_.PublishEvent(mailbox_, "e2", Event("e2", "chunk_ready", {{"transfer_id", "t1"}, {"chunk_index", 0}, {"download_grant", grant}}));
  relay_.PublishEvent(mailbox_, "e3", Event("e3", "chunk_ready", {{"transfer_id", "t1"}, {"chunk_index", 2}, {"download_grant", grant}}));
  nlohmann::json expired = grant;
  expired["expires_at_ms"] = runtime::SystemClock().NowMs() - 1;
  relay_.PublishEvent(mailbox_, "e4", Event("e4", "chunk_ready", {{"chunk_index", 0}, {"download_grant", expired}}));
  relay_.PublishEvent(mailbox_, "e5", "PONG");
  relay_.PublishEvent(mailbox_, "e6", Event("e6", "transfer_single_ready",
                                             {{"envelope", env}, {"inline_chunk_b64", encoding::Base64UrlEncode(std::string(100, 'c'))}}));
  env["total_ciphertext_bytes"] = 100;
  relay_.PublishEvent(mailbox_, "e7", Event("e7", "transfer_single_ready",
                                             {{"id", "inner"}, {"envelope", env}, {"inline_chunk_b64", encoding::Base64UrlEncode(std::string(100, 'c'))}}));
  std::vector<SSEEvent> got;
  bool ready = false;
  Error end = SubscribeEventsWithReady(*Fast(), ctx_, &owner_signer_, mailbox_, "e1", [&] { ready = true; },
                                       [&](const SSEEvent& e) -> Status {
                                         got.push_back(e);
                                         if (got.size() == 5) return FailRelay(0, "handler_done");
                                         return {};
                                       });
  EXPECT_TRUE(ready);
  EXPECT_EQ(end.code(), "handler_done");
  ASSERT_EQ(relay_.LastEventIDs(), std::vector<std::string>{"e1"});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].id, "e2");
  ASSERT_TRUE(got[0].download_grant.has_value());
  EXPECT_EQ(got[0].download_grant->size, 5);
  EXPECT_FALSE(got[1].download_grant.has_value());  // not chunk 0
  EXPECT_FALSE(got[2].download_grant.has_value());  // expired
  EXPECT_EQ(got[2].id, "e4");                        // the outer id stands in
  EXPECT_TRUE(got[3].inline_chunk.empty());          // 100 bytes against 116 announced
  EXPECT_EQ(got[4].id, "inner");
  EXPECT_EQ(got[4].inline_chunk.size(), 100u);
  EXPECT_EQ(logger_->Step("sse_decode").size(), 1u);  // "PONG" is no heartbeat answer
  EXPECT_EQ(logger_->Step("sse_decode")[0].Get("relay_code"), "invalid_response");
  // The handshake was owner-signed over the path with "?inline=1".
  auto hs = Seen(false);
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs[0].target, "/v1/relay/mailboxes/" + mailbox_ + "/events?inline=1");
}

TEST_F(EventsTest, CancelClosesNormallyAndRemovesTheSubscription) {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&, cancel = cancel] {
    base::testing::WaitUntil([&] { return relay_.OpenStreams() == 1; }, std::chrono::seconds(20));
    cancel();
  });
  Error end = SubscribeEvents(*Fast(), ctx, &owner_signer_, mailbox_, "", [](const SSEEvent&) { return Status{}; });
  t.join();
  ASSERT_FALSE(end.is_relay());
  EXPECT_TRUE(end.other()->Is(runtime::kCanceled));
  base::testing::WaitUntil([&] { return !relay_.CloseCodes().empty(); }, std::chrono::seconds(20));
  EXPECT_EQ(relay_.CloseCodes(), std::vector<int>{1000});
  auto del = Deletes();
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].body, "{\"subscription_id\":\"sub-1\"}");
  EXPECT_TRUE(del[0].HasHeader("X-Kivo-Sig"));
}

TEST_F(EventsTest, NoRemovalWithoutAValidIDOrOnDeadline) {
  for (auto ids : {std::vector<std::string>{"a", "b"}, std::vector<std::string>{std::string(129, 'x')},
                   std::vector<std::string>{"a b"}}) {
    relay_.SetOptions({.subscription_ids = ids});
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    std::thread t([&, cancel = cancel] {
      base::testing::WaitUntil([&] { return relay_.OpenStreams() == 1; }, std::chrono::seconds(20));
      cancel();
    });
    (void)SubscribeEvents(*Fast(), ctx, &owner_signer_, mailbox_, "", [](const SSEEvent&) { return Status{}; });
    t.join();
    base::testing::WaitUntil([&] { return relay_.OpenStreams() == 0; }, std::chrono::seconds(20));
  }
  EXPECT_TRUE(Deletes().empty());
  relay_.SetOptions({});
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(300));
  Error end = SubscribeEvents(*Fast(), ctx, &owner_signer_, mailbox_, "", [](const SSEEvent&) { return Status{}; });
  cancel();
  ASSERT_FALSE(end.is_relay());
  EXPECT_TRUE(end.other()->Is(runtime::kDeadlineExceeded));
  EXPECT_TRUE(Deletes().empty());
}

TEST_F(EventsTest, HeartbeatKeepsALiveStreamAndEndsASilentOne) {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&, cancel = cancel] {
    base::testing::WaitUntil([&] { return relay_.Pings() >= 4; }, std::chrono::seconds(20));
    cancel();
  });
  Error alive = SubscribeEvents(*Fast(), ctx, &owner_signer_, mailbox_, "", [](const SSEEvent&) { return Status{}; });
  t.join();
  EXPECT_TRUE(alive.other() && alive.other()->Is(runtime::kCanceled)) << alive.Text();
  EXPECT_FALSE(logger_->Step("sse_heartbeat").empty());

  relay_.SetOptions({.silent = true});
  auto t0 = std::chrono::steady_clock::now();
  Error dead = SubscribeEvents(*Fast(), ctx_, &owner_signer_, mailbox_, "", [](const SSEEvent&) { return Status{}; });
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(dead.code(), kUnavailable);
  EXPECT_EQ(dead.diagnostic(), kDiagTimeout);
  EXPECT_LT(took, std::chrono::seconds(5));
  auto disc = logger_->Step("sse_disconnect");
  ASSERT_FALSE(disc.empty());
  EXPECT_EQ(disc.back().Get("relay_code"), "timeout");
}

TEST_F(EventsTest, RelayClosingEndsTheStream) {
  std::thread t([&] {
    base::testing::WaitUntil([&] { return relay_.OpenStreams() == 1; }, std::chrono::seconds(20));
    relay_.CloseStreams(false);
  });
  Error end = SubscribeEvents(*Fast(), ctx_, &owner_signer_, mailbox_, "", [](const SSEEvent&) { return Status{}; });
  t.join();
  EXPECT_EQ(end.Text(), "relay: event stream ended");
  auto disc = logger_->Step("sse_disconnect");
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_EQ(disc[0].Get("result"), "closed");
  EXPECT_EQ(disc[0].Get("relay_code"), "eof");
  EXPECT_TRUE(Deletes().empty());
}

TEST_F(EventsTest, HandshakeAuthRetry) {
  relay_.SetOptions({.access_keys = {"B"}});
  std::string key = "A";
  int hooks = 0;
  auto c = Fast({.access_key_provider = [&] { return std::pair{key, true}; },
                 .on_auth_failure = [&](auto&, auto&) {
                   ++hooks;
                   key = "B";
                   return true;
                 }});
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&, cancel = cancel] {
    base::testing::WaitUntil([&] { return relay_.OpenStreams() == 1; }, std::chrono::seconds(20));
    cancel();
  });
  Error end = SubscribeEvents(*c, ctx, &owner_signer_, mailbox_, "", [](const SSEEvent&) { return Status{}; });
  t.join();
  EXPECT_TRUE(end.other() && end.other()->Is(runtime::kCanceled)) << end.Text();
  EXPECT_EQ(hooks, 1);

  // Refused again after the refresh: permission_denied with status 401.
  relay_.SetOptions({.access_keys = {"C"}});
  key = "A";
  relay_.ClearRequests();
  Error refused = SubscribeEvents(*c, ctx_, &owner_signer_, mailbox_, "", [](const SSEEvent&) { return Status{}; });
  EXPECT_EQ(refused.code(), kPermissionDenied);
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(Seen(false).size(), 2u);
}

TEST_F(EventsTest, InlineDisabledSubscribesWithoutQueryAndDeleteAccepts405) {
  relay_.SetInject([](const testrelay::Seen& s) -> std::optional<Reply> {
    if (s.method == "DELETE") return Reply{405, {}, ""};
    return Reply{404, {}, ""};
  });
  auto c = Fast({.disable_inline = true});
  Error end = SubscribeEvents(*c, ctx_, &owner_signer_, mailbox_, "", [](const SSEEvent&) { return Status{}; });
  EXPECT_EQ(end.code(), kNotFound);
  EXPECT_EQ(Seen(false)[0].target, "/v1/relay/mailboxes/" + mailbox_ + "/events");
  EXPECT_TRUE(DeleteSubscription(*c, ctx_, &owner_signer_, mailbox_, "sub-1"));
  EXPECT_EQ(DeleteSubscription(*c, ctx_, &owner_signer_, mailbox_, "a b").error().code(), kInvalidArgument);
}

}  // namespace
}  // namespace kivo::relayclient
