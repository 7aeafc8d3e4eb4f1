/*
 * Runs Perform against a real socket server on the loopback interface, and checks SplitUrl and
 * ResolveUrl on fixed strings. The server answers from its own thread while the test thread sits
 * inside Perform. Hooks in Options write what they see into the test's locals by reference, and
 * the assertions compare those with the Outcome afterwards. A CannedServer has to outlive the
 * exchange it answers; the failure test destroys its server first on purpose, to get a port that
 * refuses.
 */
#include "internal/httpcurl/exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace kivo::httpcurl {
namespace {

// Answers each connection on a loopback port, one at a time, with one
// canned response, until destroyed.
class CannedServer {
 public:
  CannedServer(std::string head, std::string body) : head_(std::move(head)), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed struct leaves sin_port at 0, so bind lets the kernel pick a free port and
    // getsockname reads the chosen one back. A fixed port could clash with another process.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(a.sin_port);
    // Started last, because Serve reads fd_ without a lock and needs it listening already. A
    // client that connects before the first accept waits in the listen backlog.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown makes the blocked accept fail, which ends Serve, so join can
  // return. Closing comes after the join, so the thread never uses a descriptor number that has
  // been given to something else.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Port() const { return port_; }

 private:
  // Handles one connection fully before accepting the next, so a client that stays connected holds
  // up both later clients and the destructor's join. MSG_NOSIGNAL turns a send to a departed
  // client into an ignored error instead of a SIGPIPE that would end the test process.
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The blank line ends the request's headers. It may arrive split over several reads, so the
      // search covers everything gathered so far.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
      (void)!::send(c, body_.data(), body_.size(), MSG_NOSIGNAL);
      // The connection stays open until the client leaves, so a body
      // shorter than its length ends only by the client's own doing.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }
  std::string head_, body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Exchange, HeadersReachTheirHookBeforeTheBodyAndCanStopIt) {
  const std::string body(64 * 1024, 'x');
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Seen: yes\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n",
                      body);
  // The same exchange runs twice. When the hook returns true, all 65536 bytes must reach the sink;
  // when it returns false, none may, and the stop has to show as `stopped` without a failure.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    Options opts;
    int seen_status = 0;
    std::string seen_header, piece_type;
    size_t got = 0;
    opts.on_headers = [&](int status, const HeaderList& headers) {
      seen_status = status;
      for (const auto& [k, v] : headers) {
        if (k == "X-Seen") seen_header = v;
      }
      // The sink is what raises `got`, so a 0 here shows that no body piece came before the
      // headers.
      EXPECT_EQ(got, 0u) << "headers after body bytes";
      return keep;
    };
    opts.body_sink = [&](const BodyPiece& p) {
      // Copied because content_type is only a view and the check runs after Perform has returned.
      piece_type = std::string(p.content_type);
      got += p.data.size();
      return true;
    };
    Outcome out = Perform(runtime::Context::Background(), Request{.url = server.Url()}, opts);
    EXPECT_EQ(out.failure, Failure::kNone) << out.error;
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(seen_header, "yes");
    EXPECT_EQ(out.stopped, !keep);
    EXPECT_EQ(got, keep ? body.size() : 0u);
    if (keep) {
      EXPECT_EQ(piece_type, "text/html; charset=utf-8");
    }
  }
}

TEST(Exchange, TheAbortHookStopsATransferAsTheContextWould) {
  // A body that never ends: only the hook can stop the transfer.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n", std::string(1 << 20, 'y'));
  std::atomic<bool> stop{false};
  Options opts;
  // The first piece sets the flag, which proves the transfer was under way. Returning true keeps
  // the sink from being the one that stops it, so the end must be reported as `aborted` and not as
  // `stopped`.
  opts.body_sink = [&](const BodyPiece&) {
    stop = true;
    return true;
  };
  opts.abort = [&] { return stop.load(); };
  Outcome out = Perform(runtime::Context::Background(), Request{.url = server.Url()}, opts);
  EXPECT_NE(out.failure, Failure::kNone);
  EXPECT_TRUE(out.aborted);
  EXPECT_FALSE(out.stopped);
}

TEST(Exchange, AFailureCarriesCurlsOwnAccount) {
  int port = 0;
  {
    // The inner scope destroys the server before Perform runs, so the port, copied out beforehand,
    // no longer has a listener and the connection fails.
    CannedServer gone("HTTP/1.1 200 OK\r\n\r\n", "");
    port = gone.Port();
  }
  Outcome out = Perform(runtime::Context::Background(), Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"},
                        Options{});
  EXPECT_NE(out.failure, Failure::kNone);
  EXPECT_FALSE(out.error.empty());
  EXPECT_NE(out.detail.find("127.0.0.1"), std::string::npos) << out.detail;
}

TEST(Urls, SplitAndResolveAsCurlWould) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host;
    long port;
    bool credentials;
    std::string normal;
  };
  // The rows show what the parser changes and what it keeps: the scheme is lower-cased, the host's
  // case stays, an absent path becomes "/", and a default port is reported but not written into
  // the URL. A password with an empty user name still counts as credentials.
  for (const Case& c : std::initializer_list<Case>{
           {"https://Example.org/a?b", true, "https", "Example.org", 443, false, "https://Example.org/a?b"},
           {"HTTP://[::1]:8080", true, "http", "[::1]", 8080, false, "http://[::1]:8080/"},
           {"http://user@host/", true, "http", "host", 80, true, "http://user@host/"},
           {"http://:pw@host/", true, "http", "host", 80, true, "http://:pw@host/"},
           {"not a url", false, "", "", 0, false, ""},
       }) {
    SCOPED_TRACE(c.url);
    auto got = SplitUrl(c.url);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->has_credentials, c.credentials);
    EXPECT_EQ(got->url, c.normal);
  }
  // "../z" replaces the last segment "y" and climbs out of "/x/", giving "/z"; the base's query is
  // dropped.
  EXPECT_EQ(ResolveUrl("https://a.org/x/y?q", "../z"), "https://a.org/z");
  EXPECT_EQ(ResolveUrl("https://a.org/x", "https://b.org/"), "https://b.org/");
  EXPECT_EQ(ResolveUrl("not a url", "/x"), std::nullopt);
  // A link written with a space, as pages have them.
  EXPECT_EQ(ResolveUrl("https://a.org/", "/a b", /*escape=*/true), "https://a.org/a%20b");
}

}  // namespace
}  // namespace kivo::httpcurl
