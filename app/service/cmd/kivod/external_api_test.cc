// kivod's runner of the external API: when it starts, restarts and stops
// the listener, what it remembers of a failed start, and its token
// operations.
#include "app/service/cmd/kivod/external_api.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/external_testutil_test.h"
#include "app/service/cmd/kivod/serve_api.h"
#include "app/service/internal/server/http_server.h"
#include "app/service/internal/server/listen.h"
#include "app/service/internal/exttoken/token_file.h"
#include "engine/errors.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::DialLoopback;
using testing::FreePort;
using testing::Request;
using testing::RequestOnce;

// Answers reads with an empty received list; writes are not expected.
class QuietBackend final : public extapi::Backend {
 public:
  // The tests exercise the runner and not the clipboard, so the system side reports itself
  // unavailable and the snapshot below fails to match.
  bool ExternalSystemAvailable() override { return false; }
  Result<clip::Snapshot> ExternalSystemSnapshot(const extapi::Ctx&) override {
    return Fail(engine::NewErr(engine::kUnavailable, "desktop adapter request failed"));
  }
  Result<extapi::WriteResult> ExternalWrite(const extapi::Ctx&, const extapi::ContentInput&, const std::string&, bool,
                                            const std::string&) override {
    return Fail(engine::NewErr(engine::kUnavailable, "not in this test"));
  }
  Result<std::vector<engine::ReceivedContent>> Received(const extapi::Ctx&) override {
    return std::vector<engine::ReceivedContent>{};
  }
  Result<server::HistoryContent> ReceivedContent(const extapi::Ctx&, const std::string&, int) override {
    return Fail(engine::NewErr(engine::kNotFound, "no such part"));
  }
};

localconfig::ExternalAPI Section(int port, bool enabled = true) {
  localconfig::ExternalAPI s;
  s.enabled = enabled;
  s.listen = "127.0.0.1:" + std::to_string(port);
  s.allow_read = true;
  s.allow_write = true;
  return s;
}

// A runner over its own profile directory. The member order matters: runner is declared last and
// so destroyed first, and its destructor closes the API while the directory and the warnings
// vector still exist.
struct Fixture {
  TestDir dir;
  std::vector<std::string> warnings;
  std::unique_ptr<ExternalAPIRunner> runner;
  explicit Fixture(bool temporary = false, bool attach = true) {
    ExternalAPIRunner::Options o;
    o.dir = dir.path();
    o.temporary = temporary;
    // Captures the fixture's address, so a fixture must stay where it was built for as long as its
    // runner can warn.
    o.warn = [this](std::string_view w) { warnings.emplace_back(w); };
    runner = std::make_unique<ExternalAPIRunner>(o);
    if (attach) runner->Attach(std::make_unique<QuietBackend>(), runtime::Context::Background());
  }
  // Reads the file directly, bypassing the runner, and dereferences the result unchecked: use it
  // only once a valid token has been stored.
  std::string Token() { return *exttoken::Read(dir.path()); }
  // The staging directory appears with a runtime and goes with it, so its presence shows from
  // outside whether a stop was complete.
  bool Staging() { return std::filesystem::exists(dir / std::string(extapi::kStagingName)); }
};

// Takes one runner through a start, an unchanged section, a changed section and a disabled one.
// The port stays the same throughout, so the restart also shows that the old listener let go of
// it.
TEST(ExternalRunner, StartsKeepsRestartsAndStopsWithTheSection) {
  Fixture f;
  int port = FreePort();
  auto section = Section(port);
  ASSERT_TRUE(f.runner->Configure(section));
  ASSERT_TRUE(f.runner->Listening());
  EXPECT_EQ(f.runner->Port(), port);
  EXPECT_EQ(f.runner->ListenError(), "");
  EXPECT_TRUE(f.Staging());
  EXPECT_TRUE(f.warnings.empty());
  struct stat st{};
  // No token was made beforehand, so this file was created by the start itself.
  ASSERT_EQ(::stat((f.dir / std::string(exttoken::kFileName)).c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's mode 0100600 becomes 0600, readable and
  // writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A keep-alive connection survives a call with the same section.
  int fd = DialLoopback(port);
  ASSERT_GE(fd, 0);
  // Sent over the descriptor opened above, which is kept open so that the later requests can tell
  // a surviving connection from a new one.
  auto h = Request(fd, port, "GET", "/ext/v1/health", f.Token());
  ASSERT_EQ(h.status, 200) << h.head << h.body;
  EXPECT_NE(h.body.find("\"read\":true"), std::string::npos) << h.body;
  ASSERT_TRUE(f.runner->Configure(section));
  EXPECT_EQ(Request(fd, port, "GET", "/ext/v1/health", f.Token()).status, 200);

  // Changing only the read switch restarts it: the old connection ends and
  // a new one sees the new switch.
  section.allow_read = false;
  ASSERT_TRUE(f.runner->Configure(section));
  // Status 0 means no reply came back: the restart ended this connection, though the port and
  // token are unchanged.
  EXPECT_EQ(Request(fd, port, "GET", "/ext/v1/health", f.Token()).status, 0);
  ::close(fd);
  h = RequestOnce(port, "GET", "/ext/v1/health", f.Token());
  ASSERT_EQ(h.status, 200) << h.head;
  EXPECT_NE(h.body.find("\"read\":false"), std::string::npos) << h.body;
  // 403 and not 401: the token is still accepted, but reading is switched off.
  EXPECT_EQ(RequestOnce(port, "GET", "/ext/v1/clipboard", f.Token()).status, 403);

  // Disabled: nothing listens and the staging directory is gone; the token
  // file stays.
  section.enabled = false;
  ASSERT_TRUE(f.runner->Configure(section));
  EXPECT_FALSE(f.runner->Listening());
  EXPECT_EQ(f.runner->Port(), 0);
  EXPECT_FALSE(f.Staging());
  // The connection is refused, so the listener is really closed and not merely reported as
  // stopped.
  EXPECT_EQ(DialLoopback(port), -1);
  EXPECT_TRUE(exttoken::Read(f.dir.path()));
}

// Covers three causes of a failed start: a listen address that is refused, a port already taken
// and an invalid token file. In each the error is kept, and a later Configure succeeds once the
// cause is removed or the API is disabled.
TEST(ExternalRunner, FailedStartsAreKeptAndRetried) {
  struct Case {
    std::string listen, error;
  } cases[] = {
      {"192.168.1.5:17420", "invalid external API listener"},
      {"example.org:17420", "invalid external API listener"},
      {"127.0.0.1", "invalid external API listener"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Port 1 is only a filler: the listen text is overwritten on the next line, and the later
    // Section(1, false) is disabled, so nothing tries to bind it.
    localconfig::ExternalAPI s = Section(1);
    s.listen = c.listen;
    auto st = f.runner->Configure(s);
    ASSERT_FALSE(st) << c.listen;
    EXPECT_EQ(st.error().Text(), c.error) << c.listen;
    EXPECT_EQ(f.runner->ListenError(), c.error) << c.listen;
    EXPECT_FALSE(f.runner->Listening()) << c.listen;
    // Turning it off clears the error.
    ASSERT_TRUE(f.runner->Configure(Section(1, false)));
    EXPECT_EQ(f.runner->ListenError(), "");
  }

  // A port in use, then freed: the same section succeeds on the next call.
  Fixture f;
  // Occupies a port for the runner to collide with. The zeroed address asks the kernel to choose a
  // free one, and getsockname reads the choice back into `a`.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(blocker, 1);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel reports the port in network byte order, while Section needs the host's number.
  int port = ntohs(a.sin_port);
  auto st = f.runner->Configure(Section(port));
  ASSERT_FALSE(st);
  EXPECT_EQ(f.runner->ListenError(), "cannot bind external API listener");
  // A start that fails to bind must not leave its staging directory behind.
  EXPECT_FALSE(f.Staging());
  ::close(blocker);
  // The section is identical to the failed one. It is tried again because no runtime was kept, so
  // the unchanged check in Configure does not apply.
  ASSERT_TRUE(f.runner->Configure(Section(port))) << f.runner->ListenError();
  EXPECT_TRUE(f.runner->Listening());
  EXPECT_EQ(f.runner->ListenError(), "");

  // An invalid token file fails the start until it is rotated.
  Fixture g;
  // Directory and file both get owner-only modes, so the content is what makes the token file
  // invalid and not loose permissions.
  ASSERT_EQ(::chmod(g.dir.path().c_str(), 0700), 0);
  fsutil::testing::WriteFile(g.dir / std::string(exttoken::kFileName), "not a token\n");
  ::chmod((g.dir / std::string(exttoken::kFileName)).c_str(), 0600);
  int gport = FreePort();
  ASSERT_FALSE(g.runner->Configure(Section(gport)));
  EXPECT_EQ(g.runner->ListenError(), "external API token file is unavailable or invalid");
  // No runtime exists after the failed start, so this rotation replaces the file directly, without
  // needing to read a valid old token.
  ASSERT_TRUE(g.runner->RotateToken());
  ASSERT_TRUE(g.runner->Configure(Section(gport))) << g.runner->ListenError();
  EXPECT_EQ(RequestOnce(gport, "GET", "/ext/v1/health", g.Token()).status, 200);
}

// In all three cases Configure answers success although nothing starts, so the checks look at
// Listening and the port and not at the status. Each block has its own fixture, closed at the end
// of its scope.
TEST(ExternalRunner, NothingRunsBeforeAttachAfterCloseOrInATemporaryService) {
  int port = FreePort();
  {
    // Without Attach the runner has no context or backend to start a runtime with.
    Fixture f(/*temporary=*/false, /*attach=*/false);
    ASSERT_TRUE(f.runner->Configure(Section(port)));
    EXPECT_FALSE(f.runner->Listening());
  }
  {
    Fixture f(/*temporary=*/true);
    ASSERT_TRUE(f.runner->Configure(Section(port)));
    EXPECT_FALSE(f.runner->Listening());
    EXPECT_EQ(DialLoopback(port), -1);
  }
  {
    Fixture f;
    ASSERT_TRUE(f.runner->Configure(Section(port)));
    ASSERT_TRUE(f.runner->Listening());
    f.runner->Close();
    EXPECT_FALSE(f.runner->Listening());
    EXPECT_FALSE(f.Staging());
    // Close is final: an enabled section with a free port no longer starts anything.
    ASSERT_TRUE(f.runner->Configure(Section(port)));
    EXPECT_FALSE(f.runner->Listening());
    // With the front cleared there is no event stream to publish into, and 0 stands for no
    // sequence number.
    EXPECT_EQ(f.runner->Publish({.source = "system", .origin = "clipboard"}), 0u);
  }
}

TEST(ExternalRunner, EveryInterfaceWarnsThatTheTokenTravelsUnencrypted) {
  Fixture f;
  int port = FreePort();
  localconfig::ExternalAPI s = Section(port);
  // Replaces the loopback address with the wildcard one, which is what triggers the warning.
  s.listen = "0.0.0.0:" + std::to_string(port);
  ASSERT_TRUE(f.runner->Configure(s)) << f.runner->ListenError();
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_NE(f.warnings[0].find("unencrypted"), std::string::npos);
  // The status keeps the very text that was passed to the warn callback during the start.
  EXPECT_EQ(f.runner->Warning(), f.warnings[0]);
}

// Runs the token operations first on the file alone and then against a live listener, where each
// change must show in the very next request.
TEST(ExternalRunner, TokenOperationsWithAndWithoutTheListener) {
  Fixture f;
  auto none = f.runner->Token();
  ASSERT_TRUE(none);
  // A missing token file is a success with an empty string, not an error.
  EXPECT_EQ(*none, "");
  auto made = f.runner->EnsureToken();
  ASSERT_TRUE(made);
  EXPECT_TRUE(exttoken::ValidToken(*made));
  // Ensuring twice returns the same token: an existing valid one is kept, and only RotateToken
  // replaces it.
  EXPECT_EQ(*f.runner->EnsureToken(), *made);
  EXPECT_EQ(*f.runner->Token(), *made);

  int port = FreePort();
  ASSERT_TRUE(f.runner->Configure(Section(port)));
  // The start takes over the token already stored instead of making another.
  EXPECT_EQ(RequestOnce(port, "GET", "/ext/v1/health", *made).status, 200);
  auto rotated = f.runner->RotateToken();
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, *made);
  // The listener was not restarted in between, so the rotation itself revoked the old token.
  EXPECT_EQ(RequestOnce(port, "GET", "/ext/v1/health", *made).status, 401);
  EXPECT_EQ(RequestOnce(port, "GET", "/ext/v1/health", *rotated).status, 200);

  // A removed file refuses everything; ensuring makes a new token that is
  // accepted at once.
  ASSERT_EQ(::unlink((f.dir / std::string(exttoken::kFileName)).c_str()), 0);
  EXPECT_EQ(RequestOnce(port, "GET", "/ext/v1/health", *rotated).status, 401);
  auto fresh = f.runner->EnsureToken();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(RequestOnce(port, "GET", "/ext/v1/health", *fresh).status, 200);
}

// The local token routes over `api`, served on a Unix socket in `dir`.
struct TokenRoutes {
  // The socket lies in `dir` and the routes call into `api`, so both must outlive this object.
  TokenRoutes(const TestDir& dir, host::ExternalAPI& api) : path(dir / "t.sock") {
    AddExternalTokenRoutes(router, api);
    auto fd = server::Listen(path);
    // A gtest ASSERT cannot return from a constructor, so a failed listen ends the test program.
    if (!fd) std::abort();
    // The handler uses this object's router, which is filled before Start so that no request meets
    // a missing route.
    srv = std::make_unique<server::HttpServer>(*fd, [this](server::Request& q, server::ResponseWriter& w) {
      router.Serve(q, w);
    });
    srv->Start();
  }
  // Closing here ends the serving before router, which the handler uses, is destroyed.
  ~TokenRoutes() { srv->Close(); }
  testing::HttpReply Call(const std::string& method, const std::string& target) {
    int fd = testing::DialUnix(path);
    if (fd < 0) return {};
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    // The routes ignore bodies; one is sent with every POST to show it.
    if (method == "POST") req += "Content-Length: 2\r\n\r\n{}";
    else req += "\r\n";
    testing::HttpReply r;
    if (testing::SendText(fd, req)) r = testing::ReadReply(fd);
    ::close(fd);
    return r;
  }
  // The token of a 200 reply; "" for anything else.
  std::string TokenOf(const testing::HttpReply& r) {
    if (r.status != 200) return "";
    // A 200 reply without a string "token" makes the JSON library throw, which fails the test
    // instead of passing as an empty token.
    return nlohmann::json::parse(r.body).at("token").get<std::string>();
  }
  server::Router router;
  std::string path;
  std::unique_ptr<server::HttpServer> srv;
};

TEST(ExternalRunner, TokenRoutesShowCreateAndRotateTheToken) {
  Fixture f;
  TokenRoutes routes(f.dir, *f.runner);
  auto shown = routes.Call("GET", "/v1/external-api/token");
  ASSERT_EQ(shown.status, 200) << shown.head;
  // Before any token exists the route still answers 200, with an empty token and a closing
  // newline.
  EXPECT_EQ(shown.body, "{\"token\":\"\"}\n");
  // The body carries a secret, so caches must not keep it.
  EXPECT_NE(shown.head.find("Cache-Control: no-store"), std::string::npos) << shown.head;
  EXPECT_NE(shown.head.find("Content-Type: application/json"), std::string::npos) << shown.head;

  std::string made = routes.TokenOf(routes.Call("POST", "/v1/external-api/token"));
  ASSERT_TRUE(exttoken::ValidToken(made)) << made;
  // Compares the route's answer with the file, showing that the token was stored and not just
  // returned.
  EXPECT_EQ(made, f.Token());
  // A repeated POST creates nothing new; replacing the token has its own route.
  EXPECT_EQ(routes.TokenOf(routes.Call("POST", "/v1/external-api/token")), made);
  EXPECT_EQ(routes.TokenOf(routes.Call("GET", "/v1/external-api/token")), made);

  // Rotating through the route ends an open external event stream at once
  // and the old token is refused from then on.
  int port = FreePort();
  ASSERT_TRUE(f.runner->Configure(Section(port)));
  int fd = DialLoopback(port);
  ASSERT_GE(fd, 0);
  // The request is written by hand because an event stream has no end to wait for; the test reads
  // only up to the ready event.
  ASSERT_TRUE(testing::SendText(fd, "GET /ext/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nAuthorization: Bearer " + made + "\r\n\r\n"));
  std::string got;
  testing::ReadUntil(fd, got, [](const std::string& s) { return s.find("event: ready") != std::string::npos; });
  // Seeing this event proves the old token was accepted and the stream was open before the
  // rotation.
  ASSERT_NE(got.find("event: ready"), std::string::npos) << got;
  auto rotated = routes.Call("POST", "/v1/external-api/token/rotate");
  ASSERT_EQ(rotated.status, 200) << rotated.head;
  EXPECT_NE(rotated.head.find("Cache-Control: no-store"), std::string::npos);
  std::string fresh = routes.TokenOf(rotated);
  ASSERT_TRUE(exttoken::ValidToken(fresh));
  EXPECT_NE(fresh, made);
  EXPECT_EQ(fresh, f.Token());
  // The stream ends without waiting for its next ping (20 s away).
  auto before = std::chrono::steady_clock::now();
  // The predicate never holds, so this read goes on until the stream ends or the helper gives up;
  // the elapsed time checked next tells a prompt end from a late one.
  EXPECT_FALSE(testing::ReadUntil(fd, got, [](const std::string&) { return false; })) << "the stream stayed open";
  // Ten seconds is half the ping interval, so a stream that noticed the rotation only at its next
  // ping would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(got.find("event: clipboard.changed"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(RequestOnce(port, "GET", "/ext/v1/health", made).status, 401);
  EXPECT_EQ(RequestOnce(port, "GET", "/ext/v1/health", fresh).status, 200);
  EXPECT_EQ(routes.TokenOf(routes.Call("GET", "/v1/external-api/token")), fresh);
}

// Runs each route against two APIs that cannot provide a token, and expects the same 503 shape
// from both, with a message naming the operation.
TEST(ExternalRunner, TokenRoutesAnswer503WhenTheTokenCannotBeHad) {
  struct Case {
    std::string method, target, error;
  } cases[] = {
      {"GET", "/v1/external-api/token", "cannot read external API token"},
      {"POST", "/v1/external-api/token", "cannot generate external API token"},
      {"POST", "/v1/external-api/token/rotate", "cannot rotate external API token"},
  };
  // A directory where the file belongs can be neither read nor replaced;
  // a build without the external API has no token at all.
  Fixture f;
  // Takes the token file's name for a directory before any call, so reading, creating and rotating
  // all fail.
  ASSERT_TRUE(std::filesystem::create_directory(f.dir / std::string(exttoken::kFileName)));
  auto least = host::WithLeastForms({}).external;
  // The cast gives both pointers the one element type that the braced list needs; `f` and `least`
  // keep ownership throughout the loop.
  for (host::ExternalAPI* api : {static_cast<host::ExternalAPI*>(f.runner.get()), least.get()}) {
    // A fresh directory for each API keeps the sockets apart, and away from the profile directory
    // spoiled above.
    TestDir sock_dir;
    TokenRoutes routes(sock_dir, *api);
    for (const auto& c : cases) {
      auto r = routes.Call(c.method, c.target);
      EXPECT_EQ(r.status, 503) << c.target;
      // The JSON library orders object keys by name, so "error" precedes "reason" and the body can
      // be compared as exact text.
      EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}, {"reason", "unavailable"}}).dump() + "\n") << c.target;
      // Failures must be uncacheable too, or a stored 503 could hide a token made later.
      EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos) << c.target;
    }
  }
}

}  // namespace
}  // namespace kivo::kivod
