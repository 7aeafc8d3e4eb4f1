#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "app/service/internal/server/server_testutil_test.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::server {
namespace {

using testing::LocalServer;
using testing::TestNode;

TEST(Events, PreambleEventsInOrderPingAndEndOnHangup) {
  runtime::FakeClock clock;
  TestNode node;
  LocalServer srv(node, nullptr, &clock);
  int fd = testing::Dial(srv.path());
  ASSERT_GE(fd, 0);
  testing::SendAll(fd, "GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  testing::ReadUntil(fd, got, ": ok\n\n\r\n");
  size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = got.substr(0, head_end);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
  // The first chunk of the body is exactly ": ok\n\n".
  EXPECT_EQ(got.substr(head_end + 4), "6\r\n: ok\n\n\r\n");

  ASSERT_TRUE(node.events->TryPush(api::Event{"history", "", "h1", 100}));
  ASSERT_TRUE(node.events->TryPush(api::Event{"received", "Laptop", "text", 101}));
  got.clear();
  testing::ReadUntil(fd, got, R"("time":101})");
  size_t a = got.find(R"(data: {"kind":"history","info":"h1","time":100})" "\n\n");
  size_t b = got.find(R"(data: {"kind":"received","peer":"Laptop","info":"text","time":101})" "\n\n");
  EXPECT_NE(a, std::string::npos) << got;
  EXPECT_NE(b, std::string::npos) << got;
  EXPECT_LT(a, b);

  // Quiet for the keep-alive period: one ping. The connection's idle limit
  // is the other armed timer.
  while (clock.PendingTimers() < 2 || node.events->Waiters() < 1) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(20));
  got.clear();
  testing::ReadUntil(fd, got, ": ping\n\n");
  EXPECT_NE(got.find(": ping\n\n"), std::string::npos);

  // A stream is one request however long it runs: past the connection's
  // idle limit (60 s) it still carries events.
  while (clock.PendingTimers() < 2 || node.events->Waiters() < 1) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(45));
  ASSERT_TRUE(node.events->TryPush(api::Event{"history", "", "h2", 102}));
  got.clear();
  testing::ReadUntil(fd, got, R"("time":102})");
  EXPECT_NE(got.find(R"("info":"h2")"), std::string::npos) << got;

  ::close(fd);
  while (node.cancels < 1) std::this_thread::yield();
  EXPECT_EQ(node.subscriptions, 1);
}

// Streams opened apart keep alive on one grid of the 20 s period, so that
// their keep-alives share a timer wake-up: a stream opened 7 s after
// another has its first ping with the other's, 13 s after it opened, and
// both ping together again a period later.
TEST(Events, StreamsOpenedApartPingTogether) {
  using namespace std::chrono_literals;
  runtime::FakeClock clock(runtime::TimePoint(1'700'000'000s));  // on the grid
  TestNode node;
  LocalServer srv(node, nullptr, &clock);
  std::vector<int> fds;
  // Each stream waits with its keep-alive armed beside its connection's
  // idle limit.
  auto armed = [&] {
    return base::testing::WaitUntil(
        [&] { return node.events->Waiters() >= 1 && clock.PendingTimers() >= 2 * fds.size(); }, 10s);
  };
  auto open = [&] {
    const int fd = testing::Dial(srv.path());
    ASSERT_GE(fd, 0);
    testing::SendAll(fd, "GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    testing::ReadUntil(fd, got, ": ok\n\n\r\n");
    fds.push_back(fd);
    ASSERT_TRUE(armed());
  };
  // A ping on `fd` within `limit` of real time.
  auto pinged = [](int fd, std::chrono::seconds limit) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (got.find(": ping\n\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(": ping\n\n") != std::string::npos;
  };
  ASSERT_NO_FATAL_FAILURE(open());
  clock.Advance(7s);
  ASSERT_NO_FATAL_FAILURE(open());
  for (int round = 0; round < 2; ++round) {
    clock.Advance(round == 0 ? 13s : 20s);
    for (size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(pinged(fds[i], 10s)) << "stream " << i << ", round " << round;
    ASSERT_TRUE(armed());
  }
  for (int fd : fds) ::close(fd);
}

TEST(Events, SlowStreamLosesEventsWithoutHoldingTheHub) {
  TestNode node;
  LocalServer srv(node);
  int fd = testing::Dial(srv.path());
  testing::SendAll(fd, "GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  testing::ReadUntil(fd, got, ": ok\n\n");
  // The client reads nothing: pushes never block, and past the queue's 32
  // and the socket buffers events are refused for this subscriber only.
  int refused = 0;
  std::string pad(2000, 'p');
  for (int i = 0; i < 5000; ++i) {
    if (!node.events->TryPush(api::Event{"history", "", pad, i})) ++refused;
  }
  EXPECT_GT(refused, 0);
  ::close(fd);
}

// Streams share one subscription, but a client that reads nothing loses
// events for itself alone: a reading client next to it gets every event,
// in order, and both end their subscription when they leave.
TEST(Events, AStalledStreamNeverHoldsUpAnother) {
  TestNode node;
  LocalServer srv(node);
  int stalled = testing::Dial(srv.path());
  int reader = testing::Dial(srv.path());
  std::string got;
  for (int fd : {stalled, reader}) {
    testing::SendAll(fd, "GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
    got.clear();
    testing::ReadUntil(fd, got, ": ok\n\n");
  }
  EXPECT_EQ(node.subscriptions, 1);
  // Each event is far larger than what the stalled socket's buffers and
  // its queue of 32 hold together.
  const std::string pad(16 << 10, 'p');
  constexpr int kEvents = 200;
  got.clear();
  for (int i = 0; i < kEvents; ++i) {
    while (!node.events->TryPush(api::Event{"history", "", pad, i})) std::this_thread::yield();
    // Pushed one at a time, each only after the last arrived: in order.
    const std::string key = "\"time\":" + std::to_string(i) + "}";
    testing::ReadUntil(reader, got, key);
    size_t at = got.find(key);
    ASSERT_NE(at, std::string::npos) << "event " << i;
    got.erase(0, at + key.size());
  }
  ::close(stalled);
  ::close(reader);
  while (node.cancels < 1) std::this_thread::yield();
  EXPECT_EQ(node.subscriptions, 1);
}

TEST(Config, StaleRevisionIsAConflictWithItsReason) {
  fsutil::testing::TestDir dir;
  auto mgr = localconfig::Manager::Open(dir / "config.toml");
  ASSERT_TRUE(mgr.has_value()) << mgr.error().Text();
  TestNode node;
  LocalServer srv(node, mgr->get());
  auto got = testing::Do(srv.path(), "GET", "/v1/config");
  EXPECT_EQ(got.status, 200);
  auto stale = testing::Do(srv.path(), "PUT", "/v1/config", R"({"revision":"old","toml":""})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body,
            R"({"error":"configuration changed; read it again","reason":"conflict"})" "\n");
  auto bad = testing::Do(srv.path(), "PUT", "/v1/config", R"({"revision":"x","toml":"","x":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid configuration request"})" "\n");
  // A value the settings check refuses keeps the check's reason.
  auto rev = nlohmann::json::parse(got.body)["revision"].get<std::string>();
  auto range = testing::Do(srv.path(), "PUT", "/v1/config",
                           nlohmann::json{{"revision", rev}, {"toml", "[storage]\nmax_bytes = \"512MiB\"\n"}}.dump());
  EXPECT_EQ(range.status, 400);
  EXPECT_EQ(range.body, R"({"error":"invalid_argument: storage.max_bytes: must be 0 or between 1GiB and 8GiB",)"
                        R"("reason":"invalid_argument"})" "\n");
  std::string huge = R"({"revision":"x","toml":")" + std::string((1 << 20) + 10, 'a') + R"("})";
  auto big = testing::Do(srv.path(), "PUT", "/v1/config", huge);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"request body exceeds 1048576 bytes","reason":"limit_exceeded"})" "\n");
}

TEST(Routes, QueryAndPathRules) {
  TestNode node;
  LocalServer srv(node);
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/history?from=abc", 400, R"({"error":"from: not a number"})"},
      {"GET", "/v1/history?limit=x", 400, R"({"error":"limit: not a number"})"},
      {"GET", "/v1/history/h1/content?part=-1", 400, R"({"error":"part: not a valid index"})"},
      {"DELETE", "/v1/channels/c1", 400, R"({"error":"revision is required"})"},
      {"DELETE", "/v1/peers/p1", 200, R"({"ok":true})"},
      {"DELETE", "/v1/peers/p1?revision=0", 400,
       R"({"error":"revision must be a positive integer","reason":"invalid_argument"})"},
      {"DELETE", "/v1/history/h1?revision=18446744073709551615", 200, R"({"ok":true})"},
      {"GET", "/v1/code", 404, R"({"error":"no pairing code is being shown"})"},
      {"GET", "/v1/history/tags", 501, R"({"reason":"unsupported"})"},
      {"POST", "/v1/desktop/notifications/enable", 200, "false"},
  };
  for (const auto& c : cases) {
    auto r = testing::Do(srv.path(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body + "\n") << c.target;
  }
  // Nothing to switch off: 204 with no body, whatever the request carries.
  for (const char* body : {"", R"({"any":"thing"})", "not json"}) {
    auto off = testing::Do(srv.path(), "POST", "/v1/desktop/notifications/disable", body);
    EXPECT_EQ(off.status, 204) << body;
    EXPECT_EQ(off.body, "") << body;
  }
  EXPECT_EQ(node.last_revision, 18446744073709551615ull);
  auto ticket = testing::Do(srv.path(), "POST", "/v1/pairing-ticket");
  EXPECT_EQ(ticket.body, R"({"ticket":"ticket-1"})" "\n");
  EXPECT_EQ(ticket.Header("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace kivo::server
