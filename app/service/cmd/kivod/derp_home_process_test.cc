// kivod given a DERP map URL: the service fetches the map the test serves
// on loopback, homes its overlay on the map's region (a relay of the
// test's own) and reports that region in its log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "nettrell/derp_server.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Kivod;

// Answers every request on a loopback port with `body` as JSON, one
// connection at a time, and counts the requests.
class MapServer {
 public:
  explicit MapServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~MapServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/derpmap.json"; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      if (req.starts_with("GET /derpmap.json ")) {
        ++requests_;
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      } else {
        const std::string resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The first line of the service's local log (its files under the
// profile) recording `event`, or empty.
std::string LogLine(const TestDir& home, const std::string& event) {
  const std::string want = "\"msg\":\"" + event + "\"";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home.path(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().string().find("log") == std::string::npos) continue;
    std::ifstream f(it->path());
    std::string line;
    while (std::getline(f, line)) {
      if (line.find(want) != std::string::npos) return line;
    }
  }
  return "";
}

TEST(KivodDERPHome, TheServiceHomesOnTheRegionOfTheMapItIsGiven) {
  nettrell::DERPServerOptions o;
  o.serve_stun = true;  // the region's latency is measured before it is chosen
  auto relay = nettrell::DERPServer::Start(std::move(o));
  ASSERT_TRUE(relay.has_value()) << relay.error().Text();
  // Region 7 only, so the only region the service can home on is the one
  // this map names (the built-in default map is left out).
  const nlohmann::json node = {{"Name", "7a"},
                               {"RegionID", 7},
                               {"HostName", "127.0.0.1"},
                               {"IPv4", "127.0.0.1"},
                               {"DERPPort", (*relay)->Port()},
                               {"STUNPort", (*relay)->StunPort()},
                               {"InsecureForTests", true}};
  const nlohmann::json map = {
      {"OmitDefaultRegions", true},
      {"Regions", {{"7", {{"RegionID", 7}, {"RegionCode", "tst"}, {"RegionName", "test"}, {"Nodes", {node}}}}}}};
  MapServer http(map.dump());

  TestDir home;
  testing::WriteProfileConfig(home, "[sync]\nderp_map_url = \"" + http.URL() + "\"\n");
  Kivod k(home, {});
  EXPECT_TRUE(base::testing::WaitUntil([&] { return !LogLine(home, "sync.relay_home").empty(); },
                                       std::chrono::seconds(60)))
      << k.Stderr();
  EXPECT_NE(LogLine(home, "sync.relay_home").find(R"("region_id":"7")"), std::string::npos)
      << LogLine(home, "sync.relay_home");
  EXPECT_GE(http.requests(), 1);
  // Homed means connected to that region's relay.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return (*relay)->Stats().connections >= 1; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace kivo::kivod
