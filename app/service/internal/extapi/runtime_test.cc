/*
 * Starts real runtimes in temporary directories and talks to them over raw TCP, which covers the
 * listener, the token file and shutdown together. Port 0 lets the system pick a free port, which
 * the tests read back through port() before they connect. Start creates the token file, so a test
 * reads the token after Start and sends it as a bearer value. Later steps change that file through
 * the runtime or behind its back and check which token is accepted.
 */
#include "app/service/internal/extapi/runtime.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/service/internal/extapi/extapi_testutil_test.h"
#include "app/service/internal/exttoken/token_file.h"

namespace kivo::extapi {
namespace {

using testing::TestBackend;

// Reading and writing are both allowed, so a refusal in these tests comes from the address, the
// token or the stop, not from a missing permission.
localconfig::ExternalAPI Section(std::string listen) {
  localconfig::ExternalAPI s;
  s.enabled = true;
  s.listen = std::move(listen);
  s.allow_read = true;
  s.allow_write = true;
  return s;
}

// Sends one complete request. The Host header names the real port, which differs from the
// configured one when that was 0.
testing::Reply Get(int port, const std::string& token, const std::string& path = "/ext/v1/health") {
  return testing::Raw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
}

TEST(Runtime, ListenerRules) {
  fsutil::testing::TestDir dir;
  TestBackend b;
  // The first two parse well but name hosts that are not accepted. "localhost" has no colon and so
  // no port, and "x" is not a number.
  for (const char* bad : {"192.168.1.5:17420", "example.com:17420", "localhost", "127.0.0.1:x"}) {
    auto rt = ExternalRuntime::Start(Section(bad), dir.path(), b, {});
    ASSERT_FALSE(rt.has_value()) << bad;
    EXPECT_EQ(rt.error().Text(), "invalid external API listener") << bad;
  }
  auto first = ExternalRuntime::Start(Section("127.0.0.1:0"), dir.path(), b, {});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ((*first)->Warning(), "");
  // Asks for the port the first runtime is still listening on. SO_REUSEADDR doesn't allow a second
  // listener there, so bind fails, and the error differs from that of a malformed address.
  auto taken = ExternalRuntime::Start(Section("127.0.0.1:" + std::to_string((*first)->port())),
                                      dir.path(), b, {});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Text(), "cannot bind external API listener");
  auto wild = ExternalRuntime::Start(Section("0.0.0.0:0"), dir.path(), b, {});
  ASSERT_TRUE(wild.has_value());
  EXPECT_NE((*wild)->Warning().find("unencrypted"), std::string::npos);
}

TEST(Runtime, TokensAreReadFromTheFileOnEveryRequest) {
  fsutil::testing::TestDir dir;
  TestBackend b;
  auto rt = ExternalRuntime::Start(Section("localhost:0"), dir.path(), b, {});
  ASSERT_TRUE(rt.has_value()) << rt.error().Text();
  int port = (*rt)->port();
  auto token = exttoken::Read(dir.path());
  ASSERT_TRUE(token.has_value()) << "start creates the token";
  EXPECT_EQ(Get(port, *token).status, 200);
  std::string last_changed = *token;
  // Swaps the last character for one that surely differs: 'A' becomes 'B', anything else becomes
  // 'A'. The length stays the same, so this token gets past the size check and is refused by the
  // comparison, while the one with "x" added fails on size.
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Get(port, *token + "x").status, 401);
  EXPECT_EQ(Get(port, last_changed).status, 401);

  // Rotation through the runtime: the old token is refused at once.
  auto next = (*rt)->Rotate();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Get(port, *token).status, 401);
  EXPECT_EQ(Get(port, *next).status, 200);

  // The file deleted from outside: nothing is accepted, not even "".
  std::filesystem::remove(dir / "external-api.token");
  EXPECT_EQ(Get(port, *next).status, 401);
  // Without forcing a rotation, Update makes a new token because the file is gone. The runtime
  // isn't told through Adopt; the next request picks the token up from the file.
  auto again = exttoken::Update(dir.path(), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Get(port, *again).status, 200);

  ASSERT_TRUE(std::filesystem::exists(dir / "external-api-staging"));
  (*rt)->Stop();
  EXPECT_FALSE(std::filesystem::exists(dir / "external-api-staging"));
}

TEST(Runtime, ExternalTokenChangeEndsOpenStreams) {
  fsutil::testing::TestDir dir;
  TestBackend b;
  auto rt = ExternalRuntime::Start(Section("127.0.0.1:0"), dir.path(), b, {});
  ASSERT_TRUE(rt.has_value());
  int port = (*rt)->port();
  auto token = exttoken::Read(dir.path());
  int fd = testing::DialTcp(port);
  testing::SendAll(fd, "GET /ext/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nAuthorization: Bearer " + *token + "\r\n\r\n");
  std::string got;
  char buf[4096];
  // The stream must be open before the token changes, or the test would prove nothing. Data may
  // arrive in pieces, so it is collected until the ready event is complete.
  while (got.find("event: ready") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, n);
  }
  // Another process (the command line) rotates the file: the watch ends
  // the stream without any further request.
  ASSERT_TRUE(exttoken::Update(dir.path(), true).has_value());
  timeval tv{30, 0};  // a bound for a broken build, far above the expected instant
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  // Reads past whatever was still on its way. recv gives 0 when the server closes the connection
  // in order, and -1 if the timeout runs out, which fails the check below.
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n > 0);
  EXPECT_EQ(n, 0) << "the server ended the stream";
  ::close(fd);
}

TEST(Runtime, AStoppingRuntimeAnswers503NeverAnEmptySuccess) {
  fsutil::testing::TestDir dir;
  TestBackend b;
  std::atomic<int> snapshots{0};
  b.on_snapshot = [&] { ++snapshots; };
  int port = 0;
  std::string token;
  testing::Reply health, clipboard;
  ExternalRuntime::Options o;
  // Stop runs this after it has set the closed flag and before it closes the server, so both
  // requests connect and reach Serve. The captured port and token are filled in after Start, well
  // before the hook runs.
  o.stopping_hook = [&] {
    health = Get(port, token);
    clipboard = Get(port, token, "/ext/v1/clipboard");
  };
  auto rt = ExternalRuntime::Start(Section("127.0.0.1:0"), dir.path(), b, o);
  ASSERT_TRUE(rt.has_value()) << rt.error().Text();
  port = (*rt)->port();
  token = *exttoken::Read(dir.path());
  // Shows that the same request works before the stop, so the 503 below is due to stopping. A
  // health request must not take a snapshot either, or the count at the end would not be 0.
  ASSERT_EQ(Get(port, token).status, 200);
  (*rt)->Stop();
  for (const auto* r : {&health, &clipboard}) {
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(r->Reason(), "unavailable") << r->body;
  }
  EXPECT_EQ(snapshots, 0) << "a request reached the backend of a stopped runtime";
}

// Start keeps an existing token file and doesn't replace one it can't read as a token, so it fails
// with an error. A forced update overwrites the bad content, and the same section then starts.
TEST(Runtime, InvalidTokenFileStopsTheStartUntilRotated) {
  fsutil::testing::TestDir dir;
  fsutil::testing::WriteFile(dir / "external-api.token", "not a token\n");
  ::chmod((dir / "external-api.token").c_str(), 0600);
  TestBackend b;
  auto rt = ExternalRuntime::Start(Section("127.0.0.1:0"), dir.path(), b, {});
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().Text(), "external API token file is unavailable or invalid");
  ASSERT_TRUE(exttoken::Update(dir.path(), true).has_value());
  // The runtime is a temporary, so its destructor stops it at the end of this statement.
  EXPECT_TRUE(ExternalRuntime::Start(Section("127.0.0.1:0"), dir.path(), b, {}).has_value());
}

}  // namespace
}  // namespace kivo::extapi
