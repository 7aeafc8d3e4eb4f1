// The running kivod serves the desktop update routes and the plug-in routes
// with their refusals: nothing is offered that this build cannot deliver.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Kivod;
using testing::WaitForFile;

// A status of 0 means that no usable answer came: the connect failed, the request was not written
// whole, or 12 bytes or fewer came back. The expectations below then fail on the status instead of
// hanging or crashing.
struct Answer {
  int status = 0;
  std::string content_type, body;
};

// One request with Connection: close; the answer read to its end.
Answer Ask(const std::string& sock, const std::string& method, const std::string& path, const std::string& body = "") {
  Answer a;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zeroed addr keeps its terminating
  // zero. The path has to be short, since sun_path is a small fixed array.
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return a;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string got;
  if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    // Idle rounds add up over the whole answer and are not reset by data: 600 polls of 100 ms each
    // give the 60 s.
    for (int idle = 0; idle < 600;) {  // a bound against a hung service: 60 s without data
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        ++idle;
        continue;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero is the end of the stream. The request asked for Connection: close, so the server's
      // close marks the end of the answer and its Content-Length need not be read.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // In "HTTP/1.1 200 OK" the version and its space fill offsets 0 to 8, so the three digits of the
  // code start at offset 9.
  if (got.size() > 12) a.status = std::stoi(got.substr(9, 3));
  auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  std::string head = got.substr(0, head_end);
  a.body = got.substr(head_end + 4);
  // Only these two spellings of the header name are recognised; with another one content_type
  // stays empty.
  for (std::string key : {"Content-Type: ", "content-type: "}) {
    auto at = head.find(key);
    // When the header is the last one, find returns npos and the length becomes huge; substr cuts
    // it at the end of head, so the value still comes out whole.
    if (at != std::string::npos) a.content_type = head.substr(at + key.size(), head.find("\r\n", at) - at - key.size());
  }
  return a;
}

// A well-formed body for both register and check, so an answer other than 200 comes from the
// service's state and not from the request.
const std::string kIdentity =
    R"({"current_version":"1.0.0-build.1","public_key":"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="})";

// Walks one running service through the routes in order, from the update settings of a fresh home
// to the plug-in lists, and ends with a clean stop.
TEST(KivodUpdateAndPluginRoutes, AnswerWithTheirRefusals) {
  TestDir home;
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  // The socket file is the sign that the service is up; Ask does not retry a failed connect.
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  Answer st = Ask(sock, "GET", "/v1/desktop/update/status");
  EXPECT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(st.content_type, "application/json");
  // Both sides are parsed, so the order of keys and the spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(st.body), nlohmann::json::parse(R"({"auto_check_update":true,"auto_download_update":false})"));
  // An unclosed array is not valid JSON, so the request is refused before any identity can be read
  // from it.
  Answer bad = Ask(sock, "POST", "/v1/desktop/update/register", "[");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid update request");
  Answer reg = Ask(sock, "POST", "/v1/desktop/update/register", kIdentity);
  EXPECT_EQ(reg.status, 200) << reg.body;
  // No release server in this build: the check fails, nothing is offered.
  Answer check = Ask(sock, "POST", "/v1/desktop/update/check", kIdentity);
  EXPECT_EQ(check.status, 502);
  EXPECT_EQ(check.body, "desktop update check failed");
  // The check before this one failed, so no archive has been selected that an id could name.
  Answer archive = Ask(sock, "GET", "/v1/desktop/update/archive/ABC");
  EXPECT_EQ(archive.status, 404);
  EXPECT_EQ(archive.body, "desktop update selection expired");

  Answer plugins = Ask(sock, "GET", "/v1/plugins");
  EXPECT_EQ(plugins.status, 200);
  // A fresh home has no plug-ins, but the answer is still an empty array, not null or an error.
  EXPECT_EQ(nlohmann::json::parse(plugins.body), nlohmann::json::array());
  Answer market = Ask(sock, "GET", "/v1/plugins/marketplace");
  EXPECT_EQ(market.status, 200);
  auto m = nlohmann::json::parse(market.body);
  EXPECT_EQ(m["source"], "bundled");
  EXPECT_EQ(m["warning"], "未能连接在线插件市场，当前展示内置官方推荐目录。");
  // The list above was empty, so any plug-in id is unknown here. The refusal is JSON, unlike the
  // plain text of the update routes.
  Answer start = Ask(sock, "POST", "/v1/plugins/p.act/start");
  EXPECT_EQ(start.status, 404);
  EXPECT_EQ(nlohmann::json::parse(start.body), nlohmann::json::parse(R"({"error":"plugin not found","reason":"not_found"})"));

  // SIGTERM has to end in exit code 0; the captured stderr is printed if it does not.
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// With --cli-temporary each of the three routes gives the same 409, even when the body is a valid
// identity.
TEST(KivodUpdateAndPluginRoutes, ATemporaryServiceRefusesDesktopUpdates) {
  TestDir home;
  Kivod k(home, {"--cli-temporary"}, {}, /*stdin_pipe=*/true);
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  for (auto [method, path] : {std::pair{"GET", "/v1/desktop/update/status"},
                              std::pair{"POST", "/v1/desktop/update/register"},
                              std::pair{"GET", "/v1/desktop/update/archive/ABC"}}) {
    // Wrapping "POST" in a std::string compares the characters; comparing two const char pointers
    // would compare addresses.
    Answer a = Ask(sock, method, path, method == std::string("POST") ? kIdentity : "");
    EXPECT_EQ(a.status, 409) << path;
    EXPECT_EQ(a.body, "desktop updates are unavailable") << path;
  }
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
