#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "app/service/internal/server/hangup_watch.h"
#include "app/service/internal/server/semaphore.h"
#include "app/service/internal/server/server_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/localapi/client.h"

namespace kivo::server {
namespace {

using testing::Do;
using testing::LocalServer;
using testing::TestNode;

TEST(Listen, SocketPathLengthLimit) {
  fsutil::testing::TestDir dir;
  std::string base = dir / "";
  std::string ok = base + std::string(107 - base.size(), 's');
  std::string too_long = ok + "s";
  auto fd = Listen(ok);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  ::close(*fd);
  auto refused = Listen(too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "control socket path is 108 bytes and this system accepts at most 107: " + too_long +
                "; use a shorter KIVO_HOME or set KIVO_SOCK to a short path");
}

TEST(Listen, RefusesSecondServiceAndReplacesStaleSocket) {
  TestNode node;
  LocalServer srv(node);
  auto second = Listen(srv.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "another kivo daemon is already running (" + srv.path() + ")");
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/status").status, 200) << "the first service still answers";

  // A socket file nobody serves is replaced, and the new one is private.
  fsutil::testing::TestDir dir;
  std::string path = dir / "stale.sock";
  auto first = Listen(path);
  ASSERT_TRUE(first.has_value());
  ::close(*first);  // leaves the file behind
  auto again = Listen(path);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(*again);
}

// With the widest umask, the socket file is private from the moment it
// exists, not only after the final chmod, and the process's umask is left
// as it was.
TEST(Listen, TheSocketIsNeverWiderThanPrivateEvenRightAfterBind) {
  fsutil::testing::TestDir dir;
  std::string path = dir / "fresh.sock";
  mode_t saved = ::umask(0);
  mode_t at_bind = 07777;
  auto fd = ListenWith(path, [&] {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) at_bind = st.st_mode & 07777;
  });
  mode_t after = ::umask(saved);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  EXPECT_EQ(at_bind & 077, 0u) << "mode right after bind: " << std::oct << at_bind;
  EXPECT_EQ(after, 0u) << "the umask was not restored";
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::close(*fd);
}

// Even when the socket's mode would let another user in, a peer whose uid
// is not the service's is disconnected before anything is read. Needs root
// to become another user.
TEST(Listen, PeerOfAnotherUserIsDisconnected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TestNode node;
  LocalServer srv(node);
  std::string dir = srv.path().substr(0, srv.path().rfind('/'));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(srv.path().c_str(), 0666), 0);
  const std::string req = "GET /v1/status HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\n\r\n";
  // Exit code: 0 answered, 1 disconnected unanswered, 2 could not connect.
  auto as = [&](uid_t uid) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
      int fd = testing::Dial(srv.path());
      if (fd < 0) ::_exit(2);
      // The server may hang up before the request is written; that must
      // read as "disconnected", not kill the child with SIGPIPE.
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char b[16];
      ::_exit(::read(fd, b, sizeof b) > 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(as(65534), 1);
  EXPECT_EQ(as(0), 0) << "the service's own user is served";
}

TEST(Listen, NeverRemovesSomethingThatIsNotASocket) {
  fsutil::testing::TestDir dir;
  std::string path = dir / "kivo.sock";
  fsutil::testing::WriteFile(path, "user data");
  auto fd = Listen(path);
  ASSERT_FALSE(fd.has_value());
  EXPECT_NE(fd.error().Text().find("not a socket"), std::string::npos);
  EXPECT_EQ(fsutil::testing::ReadFile(path), "user data");
}

TEST(Router, MostSpecificPatternWins) {
  Router r;
  std::string hit;
  auto mark = [&hit](std::string name) {
    return [&hit, name](Request& q, ResponseWriter& w) {
      hit = name + "|" + q.Param("id") + "|" + q.Param("key");
      Ack(w);
    };
  };
  r.Add("GET /v1/history/{id}", mark("item"));
  r.Add("GET /v1/history/tags", mark("tags"));
  r.Add("POST /v1/history/{id}/actions/{key...}", mark("action"));
  r.Add("DELETE /v1/history/{id}", mark("delete"));
  TestNode node;
  fsutil::testing::TestDir dir;
  auto fd = Listen(dir / "r.sock");
  ASSERT_TRUE(fd.has_value());
  HttpServer srv(*fd, [&r](Request& q, ResponseWriter& w) { r.Serve(q, w); });
  srv.Start();
  std::string sock = dir / "r.sock";

  struct Case {
    std::string method, target;
    int status;
    std::string hit, allow;
  } cases[] = {
      {"GET", "/v1/history/tags", 200, "tags||", ""},
      {"GET", "/v1/history/a%2Fb", 200, "item|a/b|", ""},
      {"POST", "/v1/history/h1/actions/plug/x%20y", 200, "action|h1|plug/x y", ""},
      {"PUT", "/v1/history/h1", 405, "", "DELETE, GET"},
      {"GET", "/v1/nothing", 404, "", ""},
      {"POST", "/v1/history/h1/actions", 404, "", ""},
  };
  for (const auto& c : cases) {
    hit.clear();
    auto rep = Do(sock, c.method, c.target);
    EXPECT_EQ(rep.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(hit, c.hit) << c.target;
    EXPECT_EQ(rep.Header("Allow"), c.allow) << c.target;
  }
  srv.Close();
}

TEST(Errors, EngineCodesMapToStatuses) {
  struct Case {
    std::optional<std::string> code;  // nullopt: not an engine error
    int status;
    std::string body;
  } cases[] = {
      {"rate_limited", 429, R"({"error":"slow down","reason":"rate-limited"})"},
      {"busy", 502, R"({"error":"slow down","reason":"busy"})"},
      {"not_found", 404, R"({"error":"slow down","reason":"not_found"})"},
      {"limit_exceeded", 413, R"({"error":"slow down","reason":"limit_exceeded"})"},
      {"sync_disabled", 409, R"({"error":"slow down","reason":"sync_disabled"})"},
      {"timeout", 504, R"({"error":"slow down","reason":"timeout"})"},
      {std::nullopt, 500, R"({"error":"internal error"})"},
  };
  for (const auto& c : cases) {
    TestNode node;
    node.status = [&]() -> Result<api::DeviceStatus> {
      Error e = c.code ? Error::Coded(*c.code, "slow down") : Error::New("disk on fire at /x");
      return Fail(ApiErr(e));
    };
    LocalServer srv(node);
    auto rep = Do(srv.path(), "GET", "/v1/status");
    EXPECT_EQ(rep.status, c.status) << c.code.value_or("plain");
    EXPECT_EQ(rep.body, c.body + "\n");
    EXPECT_EQ(rep.Header("Content-Type"), "application/json");
  }
}

TEST(Errors, RouteErrorsUseFallbackUnlessTheyCarryAStatus) {
  TestNode node;
  LocalServer srv(node);
  // A refusal made by the route: its fallback.
  auto bad = Do(srv.path(), "POST", "/v1/peers", R"({"addr": ""})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"body must be {\\\"addr\\\": \\\"...\\\"}\"}\n");
  // A host error without a status: the route's fallback 502.
  node.pair = [](const std::string&) -> Result<api::PairResult> {
    return Fail(Error::Coded("unreachable", "no route"));
  };
  auto plain = Do(srv.path(), "POST", "/v1/peers", R"({"addr": "10.0.0.2"})");
  EXPECT_EQ(plain.status, 502);
  // The same route with an error that passed through ApiErr: its own status.
  node.pair = [](const std::string&) -> Result<api::PairResult> {
    return Fail(ApiErr(Error::Coded("permission_denied", "no")));
  };
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/peers", R"({"addr": "10.0.0.2"})").status, 403);
  // Backend selection without PairVia.
  auto sel = Do(srv.path(), "POST", "/v1/peers", R"({"addr": "10.0.0.2", "backend_id": "b"})");
  EXPECT_EQ(sel.status, 502);
  EXPECT_EQ(sel.body, R"({"error":"backend selection unavailable","reason":"unsupported"})" "\n");
}

TEST(Bodies, PastTheCapIsRefusedWith413NamingTheCap) {
  TestNode node;
  LocalServer srv(node);
  std::string big = R"({"code":")" + std::string(5000, 'x') + R"("})";
  auto rep = Do(srv.path(), "POST", "/v1/join", big);
  EXPECT_EQ(rep.status, 413);
  EXPECT_EQ(rep.body, R"({"error":"request body exceeds 4096 bytes","reason":"limit_exceeded"})" "\n");
  EXPECT_EQ(rep.Header("Connection"), "close");

  struct Case {
    std::string target, body;
    int status;
    std::string error;
  } cases[] = {
      {"/v1/join", R"({"code":"1","extra":1})", 400,
       "body must contain a pairing code and optional backend_id"},
      {"/v1/join", R"({"code":"1"}{"code":"2"})", 400,
       "body must contain a pairing code and optional backend_id"},
      {"/v1/candidates/c1/ignore", R"({"ignored":true,"extra":1})", 200, ""},
      {"/v1/code", R"({"backend_id":1})", 400, "invalid backend selection"},
  };
  for (const auto& c : cases) {
    auto r = Do(srv.path(), "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    if (!c.error.empty()) {
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    }
  }
}

// A content stream that blocks until released, to hold reader tokens.
class GateStream : public ByteStream {
 public:
  explicit GateStream(std::shared_ptr<std::atomic<bool>> open, std::atomic<int>* started)
      : open_(std::move(open)) {
    ++*started;
  }
  Result<size_t> Read(std::span<char> out) override {
    while (!*open_) std::this_thread::yield();
    if (done_) return size_t{0};
    done_ = true;
    out[0] = 'x';
    return size_t{1};
  }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
  bool done_ = false;
};

TEST(Limits, FifthContentReaderIsRefusedEvenWithoutARoute) {
  TestNode node;
  auto open = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> started{0};
  node.content = [&](const std::string&, int) -> Result<HistoryContent> {
    HistoryContent c;
    c.mime = "text/plain";
    c.size = 1;
    c.stream = std::make_unique<GateStream>(open, &started);
    return c;
  };
  LocalServer srv(node);
  std::vector<std::thread> readers;
  std::vector<testing::RawReply> replies(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] { replies[i] = Do(srv.path(), "GET", "/v1/history/h/content"); });
  }
  while (started < 4) std::this_thread::yield();
  for (const char* path : {"/v1/history/h/content", "/v1/no/such/content"}) {
    auto rep = Do(srv.path(), "GET", path);
    EXPECT_EQ(rep.status, 429) << path;
    EXPECT_EQ(rep.body, R"({"error":"too many content readers","reason":"resource_exhausted"})" "\n");
  }
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/status").status, 200) << "other routes are not limited";
  *open = true;
  for (auto& t : readers) t.join();
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "x");
  }
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/no/such/content").status, 404) << "tokens were given back";
}

// A refusal given before the body is read (here a route whose limit is
// always reached) announces the close, and the client can send its whole
// body and still read the answer and then the end, over the local socket
// and over TCP (where closing with unread bytes would reset the
// connection and could destroy the answer in flight).
TEST(Limits, RefusalBeforeTheBodyIsReadAnnouncesTheCloseAndLetsTheClientFinish) {
  auto refuse_all = BoundedRequests(0, [](Request&, ResponseWriter& w) { w.Send(200, ""); });
  fsutil::testing::TestDir dir;
  const std::string path = dir / "k.sock";
  auto unix_fd = Listen(path);
  ASSERT_TRUE(unix_fd.has_value());
  int tcp_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(tcp_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(tcp_fd, 8), 0);
  ASSERT_EQ(::getsockname(tcp_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  HttpServer on_unix(*unix_fd, refuse_all), on_tcp(tcp_fd, refuse_all);
  on_unix.Start();
  on_tcp.Start();
  auto dial_tcp = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  const std::string body(8 << 20, 'b');
  for (int round = 0; round < 2; ++round) {
    int fd = round == 0 ? testing::Dial(path) : dial_tcp();
    ASSERT_GE(fd, 0);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      sent = testing::SendAll(fd, "POST /v1/x HTTP/1.1\r\nHost: k\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n") &&
             testing::SendAll(fd, body);
    });
    boost::beast::flat_buffer buf;
    auto rep = testing::ReadReply(fd, buf);
    sender.join();
    EXPECT_TRUE(rep.ok) << round;
    EXPECT_EQ(rep.status, 429) << round;
    EXPECT_EQ(rep.body, R"({"error":"too many local requests","reason":"resource_exhausted"})" "\n");
    EXPECT_EQ(rep.Header("Connection"), "close") << round;
    EXPECT_TRUE(sent) << "the client could send its whole body (round " << round << ")";
    ::shutdown(fd, SHUT_WR);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "then the connection ends cleanly (round " << round << ")";
    ::close(fd);
  }
  on_unix.Close();
  on_tcp.Close();
}

// An answer given without reading a small body that came whole with its
// header (a refusal) keeps the connection: the body is dropped and the
// next request on it, sent alone or right behind, is answered. A body
// that is chunked, or announced but not yet there, still ends it.
TEST(Limits, ARefusalOfASmallBodyThatCameWithItsHeaderKeepsTheConnection) {
  auto refuse_all = BoundedRequests(0, [](Request&, ResponseWriter& w) { w.Send(200, ""); });
  fsutil::testing::TestDir dir;
  const std::string path = dir / "k.sock";
  auto fd_listen = Listen(path);
  ASSERT_TRUE(fd_listen.has_value());
  HttpServer srv(*fd_listen, refuse_all);
  srv.Start();
  auto post = [](std::string_view body) {
    return "POST /v1/search HTTP/1.1\r\nHost: k\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  };
  const std::string refused = R"({"error":"too many local requests","reason":"resource_exhausted"})" "\n";
  {
    int fd = testing::Dial(path);
    ASSERT_GE(fd, 0);
    boost::beast::flat_buffer buf;
    // One request at a time, then two in one write.
    ASSERT_TRUE(testing::SendAll(fd, post(R"({"query":{}})")));
    auto first = testing::ReadReply(fd, buf);
    ASSERT_TRUE(testing::SendAll(fd, post("{}")));
    auto second = testing::ReadReply(fd, buf);
    ASSERT_TRUE(testing::SendAll(fd, post(R"({"limit":5})") + post("")));
    auto third = testing::ReadReply(fd, buf);
    auto fourth = testing::ReadReply(fd, buf);
    int n = 0;
    for (const auto* r : {&first, &second, &third, &fourth}) {
      ++n;
      EXPECT_TRUE(r->ok) << n;
      EXPECT_EQ(r->status, 429) << n;
      EXPECT_EQ(r->body, refused) << n;
      EXPECT_EQ(r->Header("Connection"), "") << "reply " << n << " ends the connection";
    }
    ::close(fd);
  }
  struct Ends {
    const char* name;
    std::string head, rest;
  };
  const std::vector<Ends> ending = {
      {"chunked", "POST /v1/search HTTP/1.1\r\nHost: k\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", ""},
      {"body still on its way", "POST /v1/search HTTP/1.1\r\nHost: k\r\nContent-Length: 10\r\n\r\n{\"a\"", ":12345}"},
  };
  for (const Ends& e : ending) {
    int fd = testing::Dial(path);
    ASSERT_GE(fd, 0);
    boost::beast::flat_buffer buf;
    ASSERT_TRUE(testing::SendAll(fd, e.head)) << e.name;
    auto rep = testing::ReadReply(fd, buf);
    EXPECT_EQ(rep.status, 429) << e.name;
    EXPECT_EQ(rep.Header("Connection"), "close") << e.name;
    if (!e.rest.empty()) testing::SendAll(fd, e.rest);
    ::shutdown(fd, SHUT_WR);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << e.name;
    ::close(fd);
  }
  srv.Close();
}

TEST(Limits, SemaphoreNeverWaits) {
  Semaphore s(2);
  SemaphoreToken a(s), b(s);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  {
    SemaphoreToken c(s);
    EXPECT_FALSE(c);
  }
  EXPECT_EQ(s.Free(), 0);
}

// A connection is watched once and each request arms the watch: a hang-up
// while a request runs ends it, one between requests ends the next at once,
// a disarmed request never hears of it, and a socket that gets the number
// of one unwatched before it is watched anew.
TEST(Hangups, EachRequestOfAWatchedConnectionHearsOfAHangUpOnlyWhileArmed) {
  HangupWatch w;
  struct Pair {
    int ours = -1, peer = -1;
    Pair() {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      ours = sv[0];
      peer = sv[1];
    }
    ~Pair() {
      ::close(ours);
      if (peer >= 0) ::close(peer);
    }
    void HangUp() {
      ::close(peer);
      peer = -1;
    }
  };
  std::atomic<int> heard{0};
  const auto heard_within = [&](int n) {
    for (int i = 0; i < 2000 && heard.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return heard.load() >= n;
  };
  const auto count = [&] { heard++; };

  int first_fd = -1;
  {
    // Many requests without a hang-up, then one during a request.
    Pair p;
    first_fd = p.ours;
    const uint64_t c = w.Watch(p.ours);
    ASSERT_NE(c, 0u);
    for (int i = 0; i < 1000; ++i) {
      w.Arm(c, count);
      w.Disarm(c);
    }
    w.Arm(c, count);
    p.HangUp();
    EXPECT_TRUE(heard_within(1));
    w.Disarm(c);
    // Every later request on it ends at once.
    w.Arm(c, count);
    EXPECT_EQ(heard.load(), 2);
    w.Disarm(c);
    w.Unwatch(p.ours, c);
  }
  {
    // A hang-up between requests: none hears of it until the next arms.
    Pair p;
    EXPECT_EQ(p.ours, first_fd) << "the number of the socket unwatched before";
    const uint64_t c = w.Watch(p.ours);
    w.Arm(c, count);
    w.Disarm(c);
    p.HangUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(heard.load(), 2) << "a disarmed request heard of the hang-up";
    w.Arm(c, count);
    EXPECT_EQ(heard.load(), 3);
    w.Disarm(c);
    w.Unwatch(p.ours, c);
  }
  {
    // The same number once more, a hang-up while armed.
    Pair p;
    const uint64_t c = w.Watch(p.ours);
    w.Arm(c, count);
    p.HangUp();
    EXPECT_TRUE(heard_within(4));
    w.Disarm(c);
    w.Unwatch(p.ours, c);
  }
  EXPECT_EQ(heard.load(), 4);
}

TEST(Deadlines, IncompleteHeaderIsCutWhenTheHeaderLimitPasses) {
  runtime::FakeClock clock;
  TestNode node;
  LocalServer srv(node, nullptr, &clock);
  int fd = testing::Dial(srv.path());
  ASSERT_GE(fd, 0);
  testing::SendAll(fd, "GET /v1/status HTTP/1.1\r\nHost: x\r\n");
  // Wait until the header and request limits are armed beside the idle
  // limit, then let them pass.
  while (clock.PendingTimers() < 3) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(5));
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the server closed the connection";
  ::close(fd);
}

// The idle limit counts from a connection's last answer, not from when it
// was armed: a client asking now and then keeps its connection, and one
// that stops asking is closed a whole limit (60 s) after its last answer.
TEST(Deadlines, TheIdleLimitCountsFromTheLastAnswer) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  runtime::FakeClock clock;
  TestNode node;
  LocalServer srv(node, nullptr, &clock);
  auto armed = [&clock] {
    return base::testing::WaitUntil([&clock] { return clock.PendingTimers() > 0; }, seconds(10));
  };
  auto open = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  };
  {
    // Never asking: closed when the limit passes.
    int fd = testing::Dial(srv.path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(armed());
    clock.Advance(seconds(59));
    EXPECT_TRUE(open(fd));
    clock.Advance(seconds(1));
    EXPECT_FALSE(open(fd));
    ::close(fd);
  }
  int fd = testing::Dial(srv.path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(armed());
  clock.Advance(seconds(40));
  ASSERT_TRUE(testing::SendAll(fd, "GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  boost::beast::flat_buffer buf;
  EXPECT_EQ(testing::ReadReply(fd, buf).status, 200);
  clock.Advance(seconds(21));
  EXPECT_TRUE(open(fd)) << "answered 21 s ago, past the limit counted from the connection's start";
  // The server counts from when it waits again: at 40 s, or a little later
  // on the fake clock if it got there only after the advance began.
  ASSERT_TRUE(armed()) << "the idle limit is armed again";
  const auto left = clock.UntilNextTimer().value_or(runtime::Duration::zero());
  EXPECT_GE(left, seconds(39));
  EXPECT_LE(left, seconds(60));
  clock.Advance(left - milliseconds(1));
  EXPECT_TRUE(open(fd));
  clock.Advance(milliseconds(1));
  EXPECT_FALSE(open(fd)) << "a limit after the last answer";
  ::close(fd);
}

TEST(Client, LocalApiClientDrivesTheServer) {
  TestNode node;
  LocalServer srv(node);
  api::Client client(srv.path());
  auto ctx = runtime::Context::Background();
  auto st = client.DoWithStatus(ctx, "GET", "/v1/status", std::nullopt, true);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(*st, R"({"id":"dev-1","name":"desk","peers":[],"pending":[]})" "\n");
  auto page = client.QueryHistory(ctx, api::HistoryQuery{.limit = 5, .kinds = {"text", "image"}});
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(node.last_query.limit, 5);
  EXPECT_EQ(node.last_query.kinds, (std::vector<std::string>{"text", "image"}));
  auto enabled = client.EnableDesktopNotifications(ctx);
  ASSERT_TRUE(enabled.has_value()) << enabled.error().Text();
  EXPECT_FALSE(*enabled) << "the service has no notifications to switch on";
}

}  // namespace
}  // namespace kivo::server
