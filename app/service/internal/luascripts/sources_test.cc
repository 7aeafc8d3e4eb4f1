/*
 * Runs the plug-in source functions against loopback HTTP servers and archives built in memory,
 * and compares most refusals by their error text, since that text tells which rule fired. The URL
 * and archive tests are tables of inputs with the outcome wanted. The fetch tests first give a
 * repository value its mirror and mirror deadline, because those two decide who is asked. One of
 * them also installs the process-wide rewrite that turns direct GitHub requests to a local server,
 * and has to clear it before that server goes away. The last test uses a server that does not stop
 * by itself, plus the process's own memory figures, to show that a download is bounded on disk and
 * in memory.
 */
#include "app/service/internal/luascripts/sources.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/service/internal/luascripts/luascripts_testutil_test.h"
#include "internal/runtime/clock.h"

namespace kivo::luascripts {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using testing::HttpServer;
using testing::TarBuilder;

TEST(OpenGitHub, Forms) {
  // Scheme, host, owner and name are all taken without regard to case and a ".git" ending is
  // dropped, so the three spellings give one canonical URL.
  for (const char* u : {"https://github.com/Acme/Clip.git", "HTTPS://GitHub.com/acme/clip", "https://github.com/acme/clip"}) {
    auto r = OpenGitHub(u);
    ASSERT_TRUE(r) << u;
    EXPECT_EQ(r->canonical, "https://github.com/acme/clip") << u;
    EXPECT_EQ(r->path, "/acme/clip");
  }
  // The form is strict: a trailing slash, an empty query, the default port written out or a
  // percent-escaped letter is enough for a refusal, even where a browser would open the same page.
  for (const char* u : {"https://github.com/acme/clip/", "https://github.com/acme/clip?", "https://github.com/acme/clip#x",
                        "https://u@github.com/acme/clip", "https://github.com:443/acme/clip", "http://github.com/acme/clip",
                        "https://github.com/acme/clip/tree", "https://gitlab.com/acme/clip", "https://github.com/ac%6De/clip",
                        "https://github.com/acme"}) {
    auto r = OpenGitHub(u);
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().Text(), "expected a public GitHub repository URL") << u;
  }
  // Without its ".git" ending this name is "..", which would climb in a path; it gets an error of
  // its own because the URL's form is otherwise right.
  EXPECT_EQ(OpenGitHub("https://github.com/acme/...git").error().Text(), "invalid GitHub repository name");
}

TEST(MirrorURL, Rules) {
  // Switched off is a success that holds no value, distinct from an error: blanks count as empty
  // and the words are matched in any case.
  for (const char* off : {"", "  ", "OFF", "none"}) {
    auto r = ParseMirrorURL(off);
    ASSERT_TRUE(r) << off;
    EXPECT_FALSE(r->has_value()) << off;
  }
  // Outer blanks are trimmed, "%20" is decoded and both trailing slashes go, so "/a%20b//" becomes
  // "/a b"; the host keeps its capitals and its port.
  auto m = ParseMirrorURL(" https://Mirror.example:8443/a%20b// ");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->host, "Mirror.example:8443");
  EXPECT_EQ((*m)->path, "/a b");
  for (const char* ok : {"http://localhost:1/x", "http://127.0.0.1", "http://[::1]:9"}) EXPECT_TRUE(ParseMirrorURL(ok)) << ok;
  struct Case {
    std::string text, want;
  } cases[] = {{"http://mirror.example", "plugin mirror URL must use https"},
               {"http://10.0.0.1", "plugin mirror URL must use https"},
               {"ftp://localhost", "plugin mirror URL must use https"},
               {"https://u@m.example", "invalid plugin mirror URL"},
               {"https://m.example/?", "invalid plugin mirror URL"},
               {"https://m.example/#f", "invalid plugin mirror URL"},
               {"https://m example", "invalid plugin mirror URL"},
               {"https:///x", "invalid plugin mirror URL"},
               {"https://m.example/" + std::string(250, 'a'), "invalid plugin mirror URL"}};
  for (const auto& c : cases) {
    auto r = ParseMirrorURL(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.want) << c.text;
  }
  // The last argument overwrites a value already in the environment. The variable belongs to the
  // whole process, so it is unset again before the setting itself can be checked.
  setenv("KIVO_PLUGIN_MIRROR_URL", "", 1);
  EXPECT_FALSE(ResolveMirrorURL("https://m.example")->has_value());  // set but empty: off
  unsetenv("KIVO_PLUGIN_MIRROR_URL");
  EXPECT_TRUE(ResolveMirrorURL("https://m.example")->has_value());
}

TEST(ExtractTarGzip, LayoutsAndRefusals) {
  auto bg = runtime::Context::Background();
  // Notes on rows that are easy to misread. The global header is a pax record outside "r/" and
  // must not count as a second root; its leading 52 is the record's own length, 3 + 8 + 40 + 1
  // bytes. "x" beside "r/" has no root above it. The archive cut to 40 bytes still begins as gzip,
  // so it fails later, and with another message, than plain text does.
  struct Case {
    std::string name;
    std::string gz;
    bool single_root;
    std::string want;  // empty: unpacked
  } cases[] = {
      {"tree", TarBuilder().Dir("r/").File("r/spec.toml", "x").Dir("r/sub/").File("r/sub/a.lua", "y").Link("r/l", "sub/a.lua").Gz(), true, ""},
      {"global header", TarBuilder().Entry("pax_global_header", 'g', "52 comment=0000000000000000000000000000000000000000\n", "").File("r/a", "1").Gz(), true, ""},
      {"two roots", TarBuilder().File("r/a", "1").File("s/b", "2").Gz(), true, "unexpected GitHub archive root"},
      {"beside the root", TarBuilder().Dir("r/").File("x", "1").Gz(), true, "unexpected GitHub archive root"},
      {"climbing name", TarBuilder().File("r/../x", "1").Gz(), true, "unsafe plugin archive path"},
      {"absolute name", TarBuilder().File("/etc/x", "1").Gz(), false, "unsafe plugin archive path"},
      {"link out", TarBuilder().File("r/a", "1").Link("r/l", "../../etc/passwd").Gz(), true, "unsafe plugin archive link"},
      {"absolute link", TarBuilder().File("r/a", "1").Link("r/l", "/etc/passwd").Gz(), true, "unsafe plugin archive link"},
      {"any link in an asset", TarBuilder().File("a", "1").Link("l", "a").Gz(), false, "unsafe plugin archive link"},
      {"hard link", TarBuilder().File("r/a", "1").Link("r/h", "r/a", '1').Gz(), true, "unsupported plugin archive entry"},
      {"device", TarBuilder().File("r/a", "1").Entry("r/d", '3', "", "").Gz(), true, "unsupported plugin archive entry"},
      {"same file twice", TarBuilder().File("r/a", "1").File("r/a", "2").Gz(), true, "fsutil"},
      {"empty archive", TarBuilder().Gz(), true, "invalid or oversized plugin archive"},
      {"not gzip", "plain text", true, "invalid plugin gzip archive"},
      {"cut short", TarBuilder().File("r/a", std::string(5000, 'a')).Gz().substr(0, 40), true,
       "invalid or oversized plugin archive"},
  };
  for (const auto& c : cases) {
    // A new directory for each row, because the destination must not exist before unpacking.
    TestDir home;
    const std::string dest = home / "out";
    auto st = ExtractTarGzip(bg, c.gz, dest, c.single_root);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      // Only the beginning is compared: the duplicate file fails in the exclusive create, whose
      // message starts with "fsutil" and goes on with details.
      EXPECT_TRUE(st.error().Text().starts_with(c.want)) << c.name << ": " << st.error().Text();
    }
  }
  TestDir home;
  // The loop looks at the status alone, so the first row is unpacked once more to inspect what it
  // left on disk.
  ASSERT_TRUE(ExtractTarGzip(bg, cases[0].gz, home / "out", true));
  EXPECT_EQ(ReadFile(home / "out/sub/a.lua"), "y");
  EXPECT_FALSE(std::filesystem::exists(home / "out/l"));  // links are never created
  EXPECT_FALSE(std::filesystem::exists(home / "out/r"));  // the root is stripped
}

// The mirror serves first; a mirror that cannot answer hands over to the
// direct request, one that refuses does not.
TEST(Fetch, MirrorFallbackAndRedirects) {
  // Captured by reference: changing it between calls changes the mirror's next answer for "v1".
  int mirror_status = 200;
  HttpServer mirror([&](const std::string& path) -> HttpServer::Reply {
    if (path == "/m/api.github.com/repos/acme/clip/commits/v1") {
      if (mirror_status != 200) return {mirror_status, "no"};
      return {200, R"({"SHA":")" + testing::Commit('a') + "\"}"};
    }
    if (path == "/m/hop") return {302, "", {"Location: http://127.0.0.1:1/elsewhere"}};
    if (path.starts_with("/m/api.github.com/repos/acme/clip/commits/loop")) {
      // The target stays on the mirror's own scheme and host, so the host check passes every time
      // and only the redirect count can end the loop.
      return {302, "", {"Location: /m/api.github.com/repos/acme/clip/commits/loop"}};
    }
    return {404, "missing"};
  });
  HttpServer github([&](const std::string& path) -> HttpServer::Reply {
    if (path == "/api.github.com/repos/acme/clip/commits/v1") return {200, R"({"sha":")" + testing::Commit('b') + "\"}"};
    return {404, ""};
  });
  SetDirectRewriteForTest([&](const std::string& url) { return github.Origin() + "/" + url.substr(8); });
  auto repo = OpenGitHub("https://github.com/acme/clip").value();
  repo.mirror = ParseMirrorURL(mirror.Origin() + "/m/").value();
  auto bg = runtime::Context::Background();
  repo.mirror_deadline = MirrorInstallDeadline(bg, bg.clock().Now());

  EXPECT_EQ(ResolveCommit(bg, repo, "v1").value(), testing::Commit('a'));
  EXPECT_EQ(ResolveCommit(bg, repo, testing::Commit('c')).value(), testing::Commit('c'));  // nothing asked
  for (int status : {404, 503, 429}) {
    mirror_status = status;
    EXPECT_EQ(ResolveCommit(bg, repo, "v1").value(), testing::Commit('b')) << status;
  }
  // GitHub would still answer with 'b' here, so the error shows that a 403 from the mirror is
  // final.
  mirror_status = 403;
  auto refused = ResolveCommit(bg, repo, "v1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "could not resolve GitHub ref: GitHub response rejected (HTTP 403)");
  // A spent budget goes straight to GitHub.
  repo.mirror_deadline = bg.clock().Now() - std::chrono::seconds(1);
  // The mirror would still answer 403, which is final, so getting 'b' proves that it was not
  // asked.
  EXPECT_EQ(ResolveCommit(bg, repo, "v1").value(), testing::Commit('b'));
  // The budget is renewed so that the redirect cases below reach the mirror again.
  repo.mirror_deadline = MirrorInstallDeadline(bg, bg.clock().Now());
  // Redirects: another host, or a fifth one, are refused by the mirror client.
  auto loop = ResolveCommit(bg, repo, "loop");
  // Had this fallen back, GitHub's 404 would have produced the not-found error instead.
  EXPECT_EQ(loop.error().Text(), "could not resolve GitHub ref: unexpected mirror redirect");
  auto none = ResolveCommit(bg, repo, "nope");
  ASSERT_FALSE(none);
  // Both servers answer 404. The kind must survive the text that ResolveCommit puts in front,
  // since callers tell this case by kind.
  EXPECT_TRUE(none.error().Is(kGitHubNotFound));
  for (const char* bad : {"", "a\nb", ".."}) {
    if (std::string(bad).empty()) continue;
    EXPECT_EQ(ResolveCommit(bg, repo, bad).error().Text(), "invalid GitHub ref");
  }
  // All hex digits, but not 40 of them, so it is not taken as a commit and the check on refs
  // applies.
  EXPECT_EQ(ResolveCommit(bg, repo, std::string(257, 'a')).error().Text(), "invalid GitHub ref");
  std::string body;
  // The consumer accepts whatever it is given, so a failure can only come from the fetch itself.
  auto hop = Fetch(bg, repo, "https://github.com/../hop", 10, [&](const runtime::Context&, std::string_view b) {
    body = b;
    return Status();
  });
  EXPECT_FALSE(hop);
  SetDirectRewriteForTest(nullptr);
}

TEST(Fetch, BodyLimitAndDeadlineBudget) {
  HttpServer mirror([&](const std::string&) -> HttpServer::Reply { return {200, std::string(100, 'x')}; });
  auto repo = OpenGitHub("https://github.com/acme/clip").value();
  repo.mirror = ParseMirrorURL(mirror.Origin()).value();
  auto bg = runtime::Context::Background();
  repo.mirror_deadline = bg.clock().Now() + std::chrono::seconds(30);
  size_t seen = 0;
  // No direct rewrite is set here, so the test relies on the mirror's answer being final; a
  // fallback would leave the machine.
  auto st = Fetch(bg, repo, "https://codeload.github.com/acme/clip/tar.gz/x", 10,
                  [&](const runtime::Context&, std::string_view b) -> Status {
                    seen = b.size();
                    return Fail(Error::New("too long"));
                  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "GitHub response rejected (HTTP 200)");  // declared length over the limit
  // The consumer was not called. A body that was cut instead of refused would have shown 10 + 1 =
  // 11 bytes.
  EXPECT_EQ(seen, 0u);
  // The mirror gets half of what the caller's deadline leaves, at most its
  // own 45 s; on a clock that stands still what is left is exactly known.
  runtime::FakeClock clock;
  auto still = runtime::Context::BackgroundWithClock(clock);
  auto [ctx, cancel] = runtime::Context::WithTimeout(still, std::chrono::seconds(10));
  const auto now = clock.Now();
  // Half of the 10 s left is 5 s, below the 45 s cap. The context without a deadline gets the cap
  // itself, which would also apply from 90 s left upwards.
  EXPECT_EQ(MirrorInstallDeadline(ctx, now) - now, std::chrono::seconds(5));
  EXPECT_EQ(MirrorInstallDeadline(still, now) - now, std::chrono::seconds(45));
  cancel();
}

// A loopback server whose every answer is a 200 with an endless body (no
// declared length): it writes until the client goes away or `cap` bytes
// are out, and counts what it wrote.
class EndlessServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname reads back. The thread starts
  // last, when the socket is listening and the fields that Serve uses are set.
  explicit EndlessServer(uint64_t cap) : cap_(cap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The flag goes up before the shutdown, which wakes a thread blocked in accept4; closing the
  // descriptor alone would not. The join is needed because destroying a joinable std::thread ends
  // the process.
  ~EndlessServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint64_t Sent() const { return sent_; }

 private:
  // Serves one connection at a time and returns when accept4 fails, which is how the destructor
  // ends it.
  void Serve() {
    const std::string chunk(1 << 16, 'x');
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // With no Content-Length the body ends only when the connection closes, so the client cannot
      // refuse it by a declared length and has to count bytes.
      const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE would
      // kill the test process just when the client stops as intended.
      bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      // n counts this connection and is held against the cap, while sent_ adds up over all
      // connections.
      for (uint64_t n = 0; open && n < cap_ && !stop_;) {
        const ssize_t w = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        n += static_cast<uint64_t>(w);
        sent_ += static_cast<uint64_t>(w);
      }
      ::close(c);
    }
  }
  const uint64_t cap_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the test reads it while the server thread may still be counting.
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
int64_t StatusKiB(const std::string& key) {
  std::istringstream in(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    // A line looks like "VmRSS:   1234 kB": the key and colon are skipped, and stoll passes over
    // the blanks and stops at the unit.
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// An endless download is written to a file, cut at its limit + 1 byte, and
// the consumer sees that file; nothing of it sits in memory, so the
// process's peak grows by far less than the body it refused.
TEST(Fetch, AnEndlessBodyStreamsToAFileAndStopsAtItsLimit) {
  constexpr uint64_t kExtra = 256ull << 20;  // what the server would send past the limit
  // 128 + 256 = 384 MiB, so a client that failed to stop would go far past the bounds checked at
  // the end.
  EndlessServer server(kArchiveLimit + kExtra);
  auto repo = OpenGitHub("https://github.com/acme/clip").value();
  repo.mirror = ParseMirrorURL(server.Origin()).value();
  auto bg = runtime::Context::Background();
  // Set by hand and generous, so that a slow machine does not spend the mirror budget in the
  // middle of the transfer.
  repo.mirror_deadline = bg.clock().Now() + std::chrono::minutes(5);
  TestDir dir;

  const std::string file = dir / "body";
  constexpr size_t kSmall = 1 << 20;
  uint64_t on_disk = 0, seen = 0;
  auto small = FetchFile(bg, repo, "https://codeload.github.com/acme/clip/tar.gz/x", kSmall, file,
                         [&](const runtime::Context&, const Downloaded& body) -> Status {
                           // The size on disk must be taken inside the consumer, as the file is
                           // gone once FetchFile returns.
                           struct stat st {};
                           if (::stat(body.path.c_str(), &st) == 0) on_disk = static_cast<uint64_t>(st.st_size);
                           seen = body.size;
                           return Fail(Error::New("too long"));
                         });
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), "too long");
  // The extra byte is what tells a body that is too long from one of exactly 1048576 bytes.
  EXPECT_EQ(seen, kSmall + 1);
  EXPECT_EQ(on_disk, kSmall + 1);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the download is removed";

  // The repository archive at its real limit. The peak is measured from
  // here ("5" resets it); without the reset the growth only reads smaller.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const int64_t before = StatusKiB("VmRSS");
  const std::string stage = dir / "stage";
  std::filesystem::create_directories(stage);
  auto st = DownloadSource(bg, repo, testing::Commit('1'), stage + "/source");
  const int64_t peak = StatusKiB("VmHWM");
  ASSERT_FALSE(st);
  // The body of 'x' bytes is not gzip either, yet the message is not the gzip one: the size is
  // judged before unpacking.
  EXPECT_EQ(st.error().Text(), "invalid or oversized plugin archive");
  ASSERT_GT(before, 0);
  // 48 MiB leaves room for buffers and for the server thread in this same process, but holding the
  // 128 MiB body in memory would exceed it.
  EXPECT_LT(peak - before, 48 * 1024) << "KiB of peak growth while refusing a " << kArchiveLimit << "-byte body";
  // The transfer stopped at the limit; what is past it is only what the
  // sockets' buffers held.
  EXPECT_GE(server.Sent(), kArchiveLimit);
  // Sent() also includes the first download, so the 32 MiB of slack covers its 1 MiB as well as
  // the socket buffers of both transfers.
  EXPECT_LT(server.Sent(), kArchiveLimit + (32ull << 20));
  EXPECT_TRUE(std::filesystem::is_empty(stage)) << "nothing of the download is left";
}

}  // namespace
}  // namespace kivo::luascripts
