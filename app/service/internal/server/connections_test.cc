// The bound on connections served at once: who makes room for a newcomer
// and what a newcomer gets when nobody can.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/internal/server/http_server.h"
#include "app/service/internal/server/listen.h"
#include "app/service/internal/server/server_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/localapi/client.h"
#include "internal/localapi/errors.h"

namespace kivo::server {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBound = 4;

// A server with room for kBound connections whose "/hold" requests wait
// until the test opens the gate; every other request is answered "ok".
class BoundedServer {
 public:
  explicit BoundedServer(runtime::Clock* clock = nullptr) {
    path_ = dir_ / "kivo.sock";
    auto fd = Listen(path_);
    EXPECT_TRUE(fd.has_value());
    HttpServerOptions so;
    so.clock = clock;
    so.max_connections = kBound;
    server_ = std::make_unique<HttpServer>(
        *fd,
        [this](Request& req, ResponseWriter& w) {
          if (req.path == "/hold") {
            base::MutexLock l(mu_);
            ++holding_;
            cv_.SignalAll();
            while (!open_) cv_.Wait(mu_);
          }
          w.Send(200, "ok");
        },
        so);
    server_->Start();
  }
  ~BoundedServer() {
    Open();
    server_->Close();
  }
  const std::string& path() const { return path_; }
  HttpServer& server() { return *server_; }
  bool WaitHolding(int n) {
    base::MutexLock l(mu_);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (holding_ < n) {
      if (!cv_.WaitUntil(mu_, until)) return holding_ >= n;
    }
    return true;
  }
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    cv_.SignalAll();
  }

 private:
  fsutil::testing::TestDir dir_;
  std::string path_;
  base::Mutex mu_;
  base::CondVar cv_;
  int holding_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
  std::unique_ptr<HttpServer> server_;
};

// Whether the server closed `fd` within `limit` (a bound against a hung
// test; an open connection makes the test wait for all of it).
bool ClosedByServer(int fd, std::chrono::milliseconds limit = 10s) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

bool StillOpen(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

testing::RawReply Ask(int fd, const std::string& path) {
  if (!testing::SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: kivo\r\n\r\n")) return {};
  boost::beast::flat_buffer buf;
  return testing::ReadReply(fd, buf);
}

// At the bound a newcomer is served, and the connection that has waited
// longest for its next request makes room: here one that never asked,
// though another was opened before it, because that one asked since.
TEST(Connections, ANewcomerAtTheBoundClosesTheLongestIdle) {
  runtime::FakeClock clock;
  BoundedServer srv(&clock);
  std::vector<int> fds;
  for (size_t i = 0; i < kBound; ++i) {
    fds.push_back(testing::Dial(srv.path()));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(base::testing::WaitUntil([&] { return srv.server().Connections() == i + 1; }, 30s));
    clock.Advance(1ms);  // each waits from a moment of its own
  }
  // The first asks and waits again from now: the second is the oldest idle.
  ASSERT_EQ(Ask(fds[0], "/x").status, 200);
  clock.Advance(1ms);

  // Newcomers keep their connections: each is one of those served.
  fds.push_back(testing::Dial(srv.path()));
  auto rep = Ask(fds.back(), "/x");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "ok");
  EXPECT_TRUE(ClosedByServer(fds[1])) << "the longest idle connection made room";
  for (int i : {0, 2, 3}) EXPECT_TRUE(StillOpen(fds[i])) << "connection " << i;
  EXPECT_TRUE(base::testing::WaitUntil([&] { return srv.server().Connections() == kBound; }, 30s));
  clock.Advance(1ms);
  // The next newcomer takes the place of the third, now the oldest.
  fds.push_back(testing::Dial(srv.path()));
  EXPECT_EQ(Ask(fds.back(), "/x").status, 200);
  EXPECT_TRUE(ClosedByServer(fds[2]));
  for (int i : {0, 3, 4}) EXPECT_TRUE(StillOpen(fds[i])) << "connection " << i;
  EXPECT_EQ(Ask(fds[3], "/x").status, 200) << "the connections left are served as before";
  for (int fd : fds) ::close(fd);
}

// With every connection in a request, a newcomer is told why it is turned
// away, raw and through the local API client, and the requests under way
// are not disturbed; once they end there is room again.
TEST(Connections, WhenEveryConnectionIsInARequestANewcomerIsAnswered503) {
  BoundedServer srv;
  std::vector<testing::RawReply> held(kBound);
  std::vector<std::thread> holders;
  for (size_t i = 0; i < kBound; ++i) {
    holders.emplace_back([&, i] { held[i] = testing::Do(srv.path(), "GET", "/hold"); });
  }
  ASSERT_TRUE(srv.WaitHolding(static_cast<int>(kBound)));

  auto rep = testing::Do(srv.path(), "GET", "/x");
  EXPECT_EQ(rep.status, 503);
  EXPECT_EQ(rep.Header("Content-Type"), "application/json");
  EXPECT_EQ(rep.Header("Connection"), "close");
  EXPECT_EQ(rep.body, R"({"error":"too many connections","reason":"unavailable"})" "\n");
  api::Client client(srv.path());
  auto st = client.DoWithStatus(runtime::Context::Background(), "GET", "/x", std::nullopt, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "too many connections");
  EXPECT_EQ(api::ReasonOf(st.error()), "unavailable");
  auto refusal = api::AsRefusal(st.error());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 503);

  srv.Open();
  for (auto& t : holders) t.join();
  for (const auto& r : held) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(testing::Do(srv.path(), "GET", "/x").status, 200);
}

}  // namespace
}  // namespace kivo::server
