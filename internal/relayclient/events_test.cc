#include "internal/relayclient/events.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/base/no_descriptors_testutil_test.h"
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
  // Cancelled once the client is connected: a cancellation that lands
  // while the upgrade answer is still on its way stops the set-up instead.
  std::atomic<bool> up = false;
  std::thread t([&, cancel = cancel] {
    base::testing::WaitUntil([&] { return up.load() && relay_.OpenStreams() == 1; }, std::chrono::seconds(20));
    cancel();
  });
  Error end = SubscribeEventsWithReady(*Fast(), ctx, &owner_signer_, mailbox_, "", [&] { up = true; },
                                       [](const SSEEvent&) { return Status{}; });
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
    std::atomic<bool> up = false;
    std::thread t([&, cancel = cancel] {
      base::testing::WaitUntil([&] { return up.load() && relay_.OpenStreams() == 1; }, std::chrono::seconds(20));
      cancel();
    });
    (void)SubscribeEventsWithReady(*Fast(), ctx, &owner_signer_, mailbox_, "", [&] { up = true; },
                                   [](const SSEEvent&) { return Status{}; });
    EXPECT_TRUE(up);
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

// A stream that cannot get a descriptor (for its reactor or its socket)
// ends as a failed stream the mailbox loop tries again, not as an
// exception that would end the loop's thread.
TEST_F(EventsTest, AStreamWithNoDescriptorLeftFailsAsAValue) {
  auto client = Fast();
  std::optional<Error> end;
  const std::string thrown = base::testing::WithNoDescriptors([&] {
    end = SubscribeEvents(*client, ctx_, &owner_signer_, mailbox_, "", [](const SSEEvent&) { return Status{}; });
  });
  ASSERT_EQ(thrown, "");
  ASSERT_TRUE(end.has_value());
  EXPECT_NE(end->Text().find("Too many open files"), std::string::npos) << end->Text();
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
                   key = std::string("B");
                   return true;
                 }});
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::atomic<bool> up = false;
  std::thread t([&, cancel = cancel] {
    base::testing::WaitUntil([&] { return up.load() && relay_.OpenStreams() == 1; }, std::chrono::seconds(20));
    cancel();
  });
  Error end = SubscribeEventsWithReady(*c, ctx, &owner_signer_, mailbox_, "", [&] { up = true; },
                                       [](const SSEEvent&) { return Status{}; });
  EXPECT_TRUE(up);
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

// A loopback listener that takes connections and never says a word: a relay
// that is up at the TCP level but hung above it.
class MuteListener {
 public:
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_.fetch_add(1);
        held_.push_back(c);  // held open, never read nor written
      }
    });
  }
  ~MuteListener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    accepter_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // the accept thread's only
  std::thread accepter_;
};

// Connecting to a relay that never answers: the set-up (the TLS handshake
// for https, the WebSocket upgrade for http) ends at the client's request
// time-out, and the caller's context stops it at once, by cancellation or
// by its deadline.
TEST_F(EventsTest, MuteRelayTimesOutOrFollowsTheContext) {
  using namespace std::chrono_literals;
  enum class Stop { kLimit, kCancel, kDeadline };
  struct Case {
    const char* scheme;
    Stop stop;
  };
  for (Case tc : {Case{"http", Stop::kLimit}, Case{"https", Stop::kLimit}, Case{"http", Stop::kCancel},
                  Case{"https", Stop::kCancel}, Case{"http", Stop::kDeadline}, Case{"https", Stop::kDeadline}}) {
    SCOPED_TRACE(fmt::format("{} {}", tc.scheme, static_cast<int>(tc.stop)));
    MuteListener mute;
    auto limit = tc.stop == Stop::kLimit ? 300ms : 30'000ms;
    auto c = Fast({.base_url = fmt::format("{}://127.0.0.1:{}", tc.scheme, mute.port()), .control_timeout = limit});
    ASSERT_TRUE(c);
    auto [ctx, cancel] = tc.stop == Stop::kDeadline
                             ? runtime::Context::WithTimeout(runtime::Context::Background(), 1000ms)
                             : runtime::Context::WithCancel(runtime::Context::Background());
    std::atomic<bool> cancelled = false;
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread t;
    if (tc.stop == Stop::kCancel) {
      t = std::thread([&, cancel = cancel] {
        base::testing::WaitUntil([&] { return mute.accepted() == 1; }, std::chrono::seconds(20));
        std::this_thread::sleep_for(100ms);  // the client is waiting on its handshake by now
        cancelled_at = std::chrono::steady_clock::now();
        cancelled = true;
        cancel();
      });
    }
    bool handled = false;
    auto t0 = std::chrono::steady_clock::now();
    Error end = SubscribeEvents(*c, ctx, &owner_signer_, mailbox_, "", [&](const SSEEvent&) {
      handled = true;
      return Status{};
    });
    auto t1 = std::chrono::steady_clock::now();
    if (t.joinable()) t.join();
    cancel();
    EXPECT_FALSE(handled);
    // The connection was made; the hang was above it. The listener's own
    // thread may count it only after the client has given up.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return mute.accepted() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(mute.accepted(), 1);
    switch (tc.stop) {
      case Stop::kLimit:
        EXPECT_TRUE(end.is_relay()) << end.Text();
        EXPECT_EQ(end.code(), kUnavailable);
        EXPECT_EQ(end.diagnostic(), kDiagTimeout);
        EXPECT_GE(t1 - t0, 250ms);
        EXPECT_LT(t1 - t0, 5s);
        break;
      case Stop::kCancel:
        ASSERT_TRUE(cancelled);
        ASSERT_FALSE(end.is_relay()) << end.Text();
        EXPECT_TRUE(end.other()->Is(runtime::kCanceled));
        EXPECT_LT(t1 - cancelled_at, 2s);
        break;
      case Stop::kDeadline:
        ASSERT_FALSE(end.is_relay()) << end.Text();
        EXPECT_TRUE(end.other()->Is(runtime::kDeadlineExceeded));
        EXPECT_LT(t1 - t0, 5s);
        break;
    }
    // Never connected: the failure is the connect step's, and no stream end
    // is logged.
    auto steps = logger_->Step("sse_connect");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].Get("result"), "started");
    EXPECT_EQ(steps[1].Get("result"), tc.stop == Stop::kCancel ? "cancelled" : "failed");
    EXPECT_TRUE(logger_->Step("sse_disconnect").empty());
    logger_ = std::make_shared<testutil::MemoryLogger>();
  }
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
