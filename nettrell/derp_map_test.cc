/*
 * Tests map decoding, fetching and the region choice. The fetch tests run FetchDERPMap on a fake
 * clock, a private cache and a scripted getter, so an entry ages only when a test advances the
 * clock. Most getter tests send real requests from the default getter to a small loopback server
 * that serves a single connection. The region test measures against STUN servers on loopback, then
 * swaps in a checker with a fixed report.
 */
#include "nettrell/derp_map.h"
#include "nettrell/stun_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace kivo::nettrell {
namespace {

using runtime::Context;

// Region 2 spells its member names in other letter cases, and `unknown` has no field to go to;
// both must decode. The keys of Regions are strings, as JSON demands, and become integer ids.
constexpr const char* kMapJson =
    R"({"Regions":{"1":{"RegionID":1,"RegionCode":"one","Nodes":[{"Name":"1a","HostName":"a.example","DERPPort":443}]},)"
    R"("2":{"regionid":2,"REGIONCODE":"two","Nodes":[]}},"HomeParams":{"RegionScore":{"1":2.0}},"unknown":[1,2]})";

TEST(DecodeDERPMapTest, LenientNamesUnknownMembersAndRefusals) {
  auto m = DecodeDERPMap(kMapJson);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Regions.size(), 2u);
  EXPECT_EQ(m->Regions.at(1).Nodes.at(0).HostName, "a.example");
  EXPECT_EQ(m->Regions.at(2).RegionCode, "two");
  EXPECT_EQ(m->Regions.at(2).RegionID, 2);
  EXPECT_TRUE(m->HomeParams);

  // In order: empty text, cut JSON, a top level that is no object, a region key that is no number,
  // an id as a string, an id with a fraction, a null region and a null node. The last two hold the
  // rule that a null entry refuses the whole map.
  for (std::string_view bad : {"", "{", "[]", R"({"Regions":{"x":{}}})", R"({"Regions":{"1":{"RegionID":"1"}}})",
                               R"({"Regions":{"1":{"RegionID":1.5}}})", R"({"Regions":{"1":null}})",
                               R"({"Regions":{"1":{"Nodes":[null]}}})"})
    EXPECT_FALSE(DecodeDERPMap(bad)) << bad;
}

// A scripted HTTP stand-in that records what it was asked.
class ScriptedHttp final : public HttpGetter {
 public:
  Result<Response> Get(const Context&, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers, size_t max_body) override {
    // Recorded before the failure check, so a refused request counts as well.
    ++calls;
    last_url = url;
    last_headers = headers;
    last_max = max_body;
    if (fail) return Fail(Error::New("connection refused"));
    // A copy, so the same reply serves later calls until a test sets another.
    return next;
  }
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : last_headers)
      if (k == name) return v;
    return "";
  }
  int calls = 0;
  bool fail = false;
  Response next;
  std::string last_url;
  std::vector<std::pair<std::string, std::string>> last_headers;
  size_t last_max = 0;
};

struct FetchFixture : ::testing::Test {
  // Declared before the cache, which keeps a reference to it.
  runtime::FakeClock clock;
  MemDERPMapCache cache{clock};
  ScriptedHttp http;
  // One clock both stamps the entries and measures their age; with two, advancing one would not
  // age an entry correctly.
  FetchSeams Seams() { return FetchSeams{&cache, &http, &clock}; }
  const std::string url = "https://maps.example/derpmap.json";
};

TEST_F(FetchFixture, FreshEntriesAnswerWithoutARequestAndStaleOnesRevalidate) {
  http.next = {200, "200 OK", "\"v1\"", kMapJson};
  auto first = FetchDERPMap(Context::Background(), url, "client", Seams());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(http.Header("Nettrell-Mode"), "client");
  EXPECT_EQ(http.Header("If-None-Match"), "");
  EXPECT_EQ(http.last_max, kMaxDERPMapBytes);

  clock.Advance(std::chrono::minutes(59));
  ASSERT_TRUE(FetchDERPMap(Context::Background(), url, "client", Seams()));
  EXPECT_EQ(http.calls, 1);

  // 61 minutes in all, past the one-hour limit, so the next fetch must ask again and send the
  // stored tag.
  clock.Advance(std::chrono::minutes(2));
  http.next = {304, "304 Not Modified", "", ""};
  auto revalidated = FetchDERPMap(Context::Background(), url, "server", Seams());
  ASSERT_TRUE(revalidated);
  EXPECT_EQ(http.calls, 2);
  EXPECT_EQ(http.Header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(http.Header("Nettrell-Mode"), "server");
  EXPECT_EQ(revalidated->Regions.size(), 2u);
  // The 304 restarted the hour.
  clock.Advance(std::chrono::minutes(30));
  // The entry is 30 minutes old counted from the 304; counted from the first reply it would be 91
  // and need a third request.
  ASSERT_TRUE(FetchDERPMap(Context::Background(), url, "client", Seams()));
  EXPECT_EQ(http.calls, 2);
}

TEST_F(FetchFixture, NoEtagMeansNoConditionalRequest) {
  http.next = {200, "200 OK", "", kMapJson};
  ASSERT_TRUE(FetchDERPMap(Context::Background(), url, "client", Seams()));
  // Makes the entry stale. It was stored with an empty tag, so the second request must go out
  // without a condition.
  clock.Advance(std::chrono::hours(2));
  ASSERT_TRUE(FetchDERPMap(Context::Background(), url, "client", Seams()));
  EXPECT_EQ(http.calls, 2);
  EXPECT_EQ(http.Header("If-None-Match"), "");
}

TEST_F(FetchFixture, FailuresFallBackToAStaleCopyOnly) {
  struct Case {
    const char* name;
    bool fail;
    HttpGetter::Response resp;
    std::string want_without_stale;
  } cases[] = {
      {"status", false, {500, "500 Internal Server Error", "", "oops"},
       "fetching https://maps.example/derpmap.json: 500 Internal Server Error"},
      {"empty body", false, {200, "200 OK", "", ""}, "invalid DERP map JSON from https://maps.example/derpmap.json"},
      {"304 without copy", false, {304, "304 Not Modified", "", ""},
       "fetching https://maps.example/derpmap.json: 304 Not Modified"},
      {"transport", true, {}, "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case starts empty, so the first fetch has nothing to fall back on and
    // must show the error itself.
    runtime::FakeClock clk;
    MemDERPMapCache fresh_cache(clk);
    http.fail = c.fail;
    http.next = c.resp;
    auto r = FetchDERPMap(Context::Background(), url, "client", FetchSeams{&fresh_cache, &http, &clk});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want_without_stale);

    if (std::string_view(c.name) == "304 without copy") continue;  // a 304 with a copy succeeds by design
    // The failed fetch stored nothing, so this is the cache's first entry. Two hours make it
    // stale, and the same reply must now yield this copy.
    ASSERT_TRUE(fresh_cache.Put(url, kMapJson, "\"v1\""));
    clk.Advance(std::chrono::hours(2));
    auto stale = FetchDERPMap(Context::Background(), url, "client", FetchSeams{&fresh_cache, &http, &clk});
    ASSERT_TRUE(stale) << stale.error().Text();
    EXPECT_EQ(stale->Regions.size(), 2u);
  }
}

// A one-connection-at-a-time HTTP/1.1 server on loopback answering each
// request with `reply` and remembering the request head.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back. The socket listens
    // before the thread starts, so a client may connect before accept is reached.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      request_ = head;
      size_t off = 0;
      while (off < reply_.size()) {
        ssize_t n = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    });
  }
  ~TinyHttpServer() {
    // Wakes a thread still waiting in accept when no client came; without it the join could hang.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/derpmap.json"; }
  // Joins first because the thread writes request_, so this blocks until the one connection has
  // been served. The empty thread put in its place keeps the destructor's join valid.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(CurlGetterTest, SendsHeadersAndReadsStatusEtagAndBody) {
  std::string body = kMapJson;
  TinyHttpServer srv("HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
  auto r = DefaultHttpGetter().Get(Context::Background(), srv.Url(), {{"Nettrell-Mode", "client"}}, kMaxDERPMapBytes);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_line, "200 OK");
  // The quotes are part of the tag and are kept, so it can go back unchanged in If-None-Match.
  EXPECT_EQ(r->etag, "\"abc\"");
  EXPECT_EQ(r->body, body);
  EXPECT_NE(srv.request().find("Nettrell-Mode: client\r\n"), std::string::npos);
}

TEST(CurlGetterTest, OversizedBodiesAreCutAtTheCap) {
  std::string body(5000, 'x');
  TinyHttpServer srv("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + body);
  auto r = DefaultHttpGetter().Get(Context::Background(), srv.Url(), {}, 1000);
  // A cut body and a 500 still make a successful result; judging the status is left to the caller.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_line, "500 Internal Server Error");
  EXPECT_EQ(r->body.size(), 1000u);
}

TEST(CurlGetterTest, NoRedirectLeadsOntoClearHttp) {
  std::string body = kMapJson;
  TinyHttpServer elsewhere("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
  TinyHttpServer srv("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.Url() +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto r = DefaultHttpGetter().Get(Context::Background(), srv.Url(), {}, kMaxDERPMapBytes);
  // Passes on an error or on the 302 itself; a 200 could only have come from the other server.
  EXPECT_FALSE(r && r->status == 200) << "followed a redirect to " << elsewhere.Url();
}

TEST(CurlGetterTest, MalformedUrlsAreRefusedBeforeAnyRequest) {
  auto r = DefaultHttpGetter().Get(Context::Background(), "ht!tp://", {}, 10);
  ASSERT_FALSE(r);
  // FetchDERPMap looks for this very code to return the error instead of a stale copy.
  EXPECT_EQ(r.error().code(), "invalid_argument");
}

TEST(PickBestRegionTest, MeasuresOverStunAndIgnoresRegionsOutsideTheMap) {
  auto r = StunServer::Start("127.0.0.1");
  auto unmeasured = StunServer::Start("127.0.0.1");
  ASSERT_TRUE(r && unmeasured);
  DERPMap m;
  DERPNode n;
  n.HostName = "localhost";
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "none";
  n.STUNPort = (*r)->Port();
  DERPNode silent = n;
  silent.STUNPort = 9;  // discard port: never answers
  m.Regions[3].RegionID = 3;
  m.Regions[3].Nodes = {n};
  m.Regions[4].RegionID = 4;
  m.Regions[4].Nodes = {silent};
  DERPNode no_stun = n;
  no_stun.STUNPort = -1;
  m.Regions[5].RegionID = 5;
  m.Regions[5].Nodes = {no_stun};
  // This server is running and could count a request, so its zero counts below show that
  // NoMeasureNoHome held the checker back.
  DERPNode other = n;
  other.STUNPort = (*unmeasured)->Port();
  m.Regions[6].RegionID = 6;
  m.Regions[6].NoMeasureNoHome = true;
  m.Regions[6].Nodes = {other};
  auto best = PickBestRegion(Context::Background(), m);
  ASSERT_TRUE(best) << best.error().Text();
  EXPECT_EQ(*best, 3);
  EXPECT_EQ((*unmeasured)->Stats().answered + (*unmeasured)->Stats().ignored, 0u)
      << "a region marked not to measure gets no request";

  class Stranger final : public NetCheck {
   public:
    Status Standalone(const Context&) override { return Ok(); }
    Result<std::map<int64_t, runtime::Duration>> Report(const Context&, const DERPMap&) override {
      // Region 99 has a latency well under the limit but is not in `m`, so it is passed over and
      // the result is 0, no region.
      return std::map<int64_t, runtime::Duration>{{99, std::chrono::milliseconds(1)}};
    }
  } stranger;
  auto none = PickBestRegion(Context::Background(), m, &stranger);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace kivo::nettrell
