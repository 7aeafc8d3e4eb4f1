#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "app/service/internal/server/server_testutil_test.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::server {
namespace {

using testing::Do;
using testing::LocalServer;

class SearchNode : public testing::TestNode {
 public:
  SearchNode() {
    offered = {OptionalSet::kHistorySearch, OptionalSet::kHistoryAnnotation, OptionalSet::kBindings};
  }
  std::atomic<bool> hold{false};
  std::atomic<int> searching{0};
  api::BindingEdit last_edit;

  // Bytes of padding an answer to a search with "limit" 77 carries.
  std::atomic<size_t> padding{0};
  Result<nlohmann::json> SearchHistory(const Ctx&, const nlohmann::json& req) override {
    ++searching;
    while (hold) std::this_thread::yield();
    --searching;
    nlohmann::json answer{{"hits", nlohmann::json::array()}, {"limit", req.value("limit", 0)}};
    if (req.value("limit", 0) == 77) answer["padding"] = std::string(padding, 'p');
    return answer;
  }
  std::atomic<bool> hold_pages{false};
  std::atomic<int> paging{0}, page_limit{0};
  Result<api::HistoryPage> ListHistory(const Ctx&, const api::HistoryQuery& q) override {
    ++paging;
    while (hold_pages) std::this_thread::yield();
    --paging;
    page_limit = q.limit;
    api::HistoryPage page;
    // A page of 200 carries the padding as its cursor.
    if (q.limit == 200) page.next_cursor = std::string(padding, 'c');
    return page;
  }
  Result<nlohmann::json> CountHistorySearches(const Ctx&, const nlohmann::json&) override {
    return nlohmann::json{{"counts", {1, 2}}};
  }
  Result<nlohmann::json> ListHistorySearchCandidates(const Ctx&, const nlohmann::json&) override {
    return nlohmann::json{{"values", nlohmann::json::array()}};
  }
  kivo::Status EnrichHistory(const Ctx&, const std::string&, const api::HistoryEnrichInput&) override {
    return Ok();
  }
  Result<HistoryContent> HistoryAnnotationAsset(const Ctx&, const std::string&, const std::string&,
                                                const std::string&, const std::string& key) override {
    // "z" once, or for the key "big" the padding's size of them.
    struct Bytes : ByteStream {
      size_t left;
      explicit Bytes(size_t n) : left(n) {}
      Result<size_t> Read(std::span<char> out) override {
        const size_t n = std::min(left, out.size());
        std::fill_n(out.data(), n, 'z');
        left -= n;
        return n;
      }
    };
    HistoryContent c;
    c.size = key == "sized" ? 1 : -1;
    c.stream = std::make_unique<Bytes>(key == "big" ? padding.load() : 1);
    return c;
  }
  Result<nlohmann::json> SetBindingSync(const Ctx&, const std::string&, const api::BindingEdit& e) override {
    last_edit = e;
    return nlohmann::json{{"id", "b1"}};
  }
  kivo::Status RemoveBinding(const Ctx&, const std::string&, int64_t) override { return Ok(); }
  std::vector<AnnotationRecord> annotations;
  Result<std::vector<AnnotationRecord>> HistoryAnnotations(const Ctx&, const std::string& id) override {
    if (id == "gone") return Fail(Refuse("no such history item", "not_found", 404));
    // The item "big" carries one annotation whose payload is the padding.
    if (id == "big") return std::vector<AnnotationRecord>{{"p", "t", "1", Json(std::string(padding, 'a')).dump(), {}, 1}};
    return annotations;
  }
};

// Waits (bounded) until `pred` holds; false when it never did.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

// Lets every held request go and waits for the clients, also when a test
// ends early.
struct Drain {
  SearchNode& node;
  std::vector<std::thread>& clients;
  ~Drain() {
    node.hold = false;
    node.hold_pages = false;
    for (auto& t : clients) {
      if (t.joinable()) t.join();
    }
  }
};

TEST(Search, LimitsAndBodies) {
  SearchNode node;
  auto searches = std::make_shared<ReadPool>(ReadPool::Options{.threads = 3});
  LocalServer srv(node, nullptr, nullptr, std::nullopt, searches);
  node.hold = true;
  std::atomic<int> answered{0};
  std::vector<std::thread> ts;
  Drain drain{node, ts};
  // Three search, one waits its turn: four at once, and the fifth is refused.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (Do(srv.path(), "POST", "/v1/history/search", R"({"limit":5})").status == 200) ++answered;
    });
  }
  ASSERT_TRUE(Eventually([&] { return node.searching == 3 && searches->Waiting() == 1; }));
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/history/search", "{}").status, 429);
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/history/search/counts", R"({"queries":[]})").status, 200)
      << "each route has its own limit";
  EXPECT_EQ(answered, 0);
  node.hold = false;
  for (auto& t : ts) t.join();
  EXPECT_EQ(answered, 4) << "a search that waited its turn is answered";
  for (const char* bad : {R"({"limit":5,"x":1})", R"({"limit":5}{"limit":6})", ""}) {
    auto r = Do(srv.path(), "POST", "/v1/history/search", bad);
    EXPECT_EQ(r.body, R"({"error":"invalid history search request","reason":"invalid_argument"})" "\n") << bad;
  }
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/history/h1/enrich").body, R"({"queued":true})" "\n");
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/history/h1/enrich", R"({"x":1})").body,
            R"({"error":"invalid enrich request","reason":"invalid_argument"})" "\n");
  auto unsized = Do(srv.path(), "GET", "/v1/history/h1/annotations/p/t/assets/k");
  EXPECT_EQ(unsized.body, "z");
  EXPECT_EQ(unsized.Header("Content-Length"), "");
  EXPECT_EQ(unsized.Header("Content-Type"), "");
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/history/h1/annotations/p/t/assets/sized").Header("Content-Length"), "1");
}

// Whatever waits for the read pools, the status and a write are answered
// on their own threads at once; history pages wait where a search would be
// refused, and however many wait, a search is answered beside them.
TEST(Search, ReadsFillingThePoolsLeaveTheStatusWritesAndEachOtherUnqueued) {
  SearchNode node;
  auto searches = std::make_shared<ReadPool>(ReadPool::Options{.threads = 1});
  auto pages = std::make_shared<ReadPool>(ReadPool::Options{.threads = 1});
  LocalServer srv(node, nullptr, nullptr, std::nullopt, searches, pages);
  std::atomic<int> searched{0}, paged{0};
  std::vector<std::thread> ts;
  Drain drain{node, ts};
  auto ask = [&](const char* method, const char* target, const char* body, std::atomic<int>& answered) {
    ts.emplace_back([&, method, target, body] {
      if (Do(srv.path(), method, target, body).status == 200) ++answered;
    });
  };
  node.hold_pages = true;
  for (int i = 0; i < 6; ++i) ask("GET", "/v1/history?limit=5", "", paged);
  ASSERT_TRUE(Eventually([&] { return node.paging == 1 && pages->Waiting() == 5; })) << "a page is not refused";
  // The searches' pool is free: a search does not wait behind the pages.
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/history/search", R"({"limit":5})").status, 200);
  node.hold = true;
  ask("POST", "/v1/history/search", R"({"limit":5})", searched);
  ASSERT_TRUE(Eventually([&] { return node.searching == 1; }));
  for (int i = 0; i < 3; ++i) ask("POST", "/v1/history/search", R"({"limit":5})", searched);
  ASSERT_TRUE(Eventually([&] { return searches->Waiting() == 3; }));
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/history/search", "{}").status, 429);
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/status").status, 200);
  EXPECT_EQ(Do(srv.path(), "PATCH", "/v1/history/h1", R"({"revision":1,"tags":["a"]})").status, 200);
  EXPECT_EQ(node.page_limit, 0) << "a page ran before its turn";
  EXPECT_EQ(searched + paged, 0);
  node.hold = false;
  node.hold_pages = false;
  for (auto& t : ts) t.join();
  EXPECT_EQ(searched, 4);
  EXPECT_EQ(paged, 6);
  EXPECT_EQ(node.page_limit, 5);
}

// A client that sends a search's headers and stalls its body (here for
// longer than the test waits: the server cuts it only at its request limit,
// 15 s) holds its connection and nothing else. With four such clients on
// each search route (and on enrichment's), a complete request of the route is answered at once,
// and four complete searches in flight still leave a fifth refused.
TEST(Search, StalledBodiesHoldNoSlot) {
  SearchNode node;
  // As many threads as the handler's own pool.
  auto searches = std::make_shared<ReadPool>(ReadPool::Options{.threads = 3});
  LocalServer srv(node, nullptr, nullptr, std::nullopt, searches);
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/v1/history/search", R"({"limit":5})"},
      {"/v1/history/search/candidates", R"({"field":"tag"})"},
      {"/v1/history/search/counts", R"({"queries":[]})"},
      // Also limited to 4, and read before it takes a slot.
      {"/v1/history/h1/enrich", "{}"},
  };
  struct Stalled {
    int fd = -1;
    ~Stalled() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<Stalled> stalled(4 * std::size(cases));
  std::vector<std::thread> ts;
  Drain drain{node, ts};
  for (size_t i = 0; i < stalled.size(); ++i) {
    const Case& c = cases[i % std::size(cases)];
    stalled[i].fd = testing::Dial(srv.path());
    ASSERT_GE(stalled[i].fd, 0);
    ASSERT_TRUE(testing::SendAll(stalled[i].fd, std::string("POST ") + c.target +
                                                    " HTTP/1.1\r\nHost: kivo\r\nContent-Length: " +
                                                    std::to_string(std::strlen(c.body)) + "\r\n\r\n"));
  }
  // The server has read every stalled request's headers once nothing the
  // clients sent is left unread in their sockets.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        for (const auto& s : stalled) {
          int unread = 0;
          if (::ioctl(s.fd, SIOCOUTQ, &unread) != 0 || unread != 0) return false;
        }
        return true;
      },
      std::chrono::seconds(10)));
  for (const Case& c : cases) {
    std::atomic<int> status{0};
    ts.emplace_back([&] { status = Do(srv.path(), "POST", c.target, c.body).status; });
    EXPECT_TRUE(base::testing::WaitUntil([&] { return status != 0; }, std::chrono::seconds(5)))
        << c.target << ": a complete request waits for the stalled ones";
    ts.back().join();
    ts.pop_back();
    EXPECT_EQ(status, 200) << c.target;
  }
  node.hold = true;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (Do(srv.path(), "POST", "/v1/history/search", R"({"limit":5})").status == 200) ++answered;
    });
  }
  ASSERT_TRUE(base::testing::WaitUntil([&] { return node.searching == 3 && searches->Waiting() == 1; },
                                       std::chrono::seconds(10)));
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/history/search", R"({"limit":5})").status, 429);
  node.hold = false;
  EXPECT_TRUE(base::testing::WaitUntil([&] { return answered == 4; }, std::chrono::seconds(10)));
  // A stalled client that sends its body at last is answered too.
  ASSERT_TRUE(testing::SendAll(stalled[0].fd, cases[0].body));
  boost::beast::flat_buffer buf;
  EXPECT_EQ(testing::ReadReply(stalled[0].fd, buf).status, 200);
}

// The search pool's thread writes the answer, but never waits for its
// client: with one search thread, a client that leaves a large answer
// unread does not hold the next search, and it still gets all of its answer
// once it reads.
TEST(Search, AnAnswerLeftUnreadHoldsNoSearchThread) {
  SearchNode node;
  // Far more than a local socket holds unread.
  node.padding = 8 << 20;
  auto searches = std::make_shared<ReadPool>(ReadPool::Options{.threads = 1});
  LocalServer srv(node, nullptr, nullptr, std::nullopt, searches);
  std::vector<std::thread> ts;
  Drain drain{node, ts};
  const std::string big = R"({"limit":77})";
  int fd = testing::Dial(srv.path());
  ASSERT_GE(fd, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  ASSERT_TRUE(testing::SendAll(fd, "POST /v1/history/search HTTP/1.1\r\nHost: kivo\r\nContent-Length: " +
                                       std::to_string(big.size()) + "\r\n\r\n" + big));
  // The answer has started out: bytes wait unread on the client's side.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        int unread = 0;
        return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
      },
      std::chrono::seconds(10)));
  for (int i = 0; i < 3; ++i) {
    std::atomic<int> status{0};
    ts.emplace_back([&] { status = Do(srv.path(), "POST", "/v1/history/search", R"({"limit":5})").status; });
    EXPECT_TRUE(base::testing::WaitUntil([&] { return status != 0; }, std::chrono::seconds(5)))
        << "a search waits for a client that does not read";
    ts.back().join();
    ts.pop_back();
    EXPECT_EQ(status, 200);
  }
  boost::beast::flat_buffer buf;
  auto reply = testing::ReadReply(fd, buf);
  EXPECT_EQ(reply.status, 200);
  auto answer = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << reply.body.size() << " bytes";
  EXPECT_EQ(answer.value("padding", std::string()).size(), size_t{8} << 20);
  EXPECT_EQ(answer.value("limit", 0), 77);
}

// Clients that pipeline requests for large answers and read none of them:
// each first answer fills its socket and waits for its client. That holds
// the client's own connection, never a thread of the pool the route runs
// on nor one of the route's slots: with as many such clients as the pool
// has threads or the route slots, or many more, another client's request
// is answered at once, and a stalled client that reads at last gets every
// one of its answers whole.
TEST(Search, AnswersLeftUnreadHoldNoPoolThreadNorSlot) {
  struct Case {
    const char* what;
    std::string stalled_target, other_target;
    int clients;
  };
  const Case cases[] = {
      // The handler's own pool of pages has 4 threads.
      {"pages, one client per thread", "/v1/history?limit=200", "/v1/history?limit=5", 4},
      {"pages, many clients", "/v1/history?limit=200", "/v1/history?limit=5", 30},
      // The annotations route answers 4 at once.
      {"annotations, one client per slot", "/v1/history/big/annotations", "/v1/history/h1/annotations", 4},
  };
  constexpr int kPipelined = 5;
  // Several times what a local socket holds unread.
  constexpr size_t kPadding = 1 << 20;
  // A case that fails ends there (its stalled clients gone), not the test.
  auto check = [&](const Case& c) {
    SearchNode node;
    node.padding = kPadding;
    LocalServer srv(node);
    std::vector<std::thread> ts;
    Drain drain{node, ts};
    struct Stalled {
      int fd = -1;
      ~Stalled() {
        if (fd >= 0) ::close(fd);
      }
    };
    // Closed before the drain joins a client that waited for them.
    std::vector<Stalled> stalled(static_cast<size_t>(c.clients));
    std::string requests;
    for (int i = 0; i < kPipelined; ++i) requests += "GET " + c.stalled_target + " HTTP/1.1\r\nHost: kivo\r\n\r\n";
    for (auto& s : stalled) {
      s.fd = testing::Dial(srv.path());
      ASSERT_GE(s.fd, 0);
      ASSERT_TRUE(testing::SendAll(s.fd, requests));
    }
    // Every stalled client's first answer has started out.
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          for (const auto& s : stalled) {
            int unread = 0;
            if (::ioctl(s.fd, FIONREAD, &unread) != 0 || unread == 0) return false;
          }
          return true;
        },
        std::chrono::seconds(10)))
        << "a stalled client's answer waits for the others'";
    std::atomic<int> status{0};
    ts.emplace_back([&] { status = Do(srv.path(), "GET", c.other_target).status; });
    // Else joined by the drain, once the stalled clients are gone.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return status != 0; }, std::chrono::seconds(5)))
        << "a request waits for clients that do not read";
    ts.back().join();
    ts.pop_back();
    EXPECT_EQ(status, 200);
    boost::beast::flat_buffer buf;
    for (int i = 0; i < kPipelined; ++i) {
      auto reply = testing::ReadReply(stalled[0].fd, buf);
      ASSERT_EQ(reply.status, 200) << "answer " << i;
      EXPECT_GT(reply.body.size(), kPadding) << "answer " << i;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

// An asset download streams under one of its route's four slots: four
// clients that stop reading hold them only until the write limit (8 s)
// cuts their connections; then another download is answered.
TEST(Search, AssetDownloadsLeftUnreadAreCutAtTheirWriteLimit) {
  runtime::FakeClock clock;
  SearchNode node;
  node.padding = 1 << 20;  // several times what a local socket holds unread
  LocalServer srv(node, nullptr, &clock);
  const std::string big = "/v1/history/h1/annotations/p/t/assets/big";
  struct Stalled {
    int fd = -1;
    ~Stalled() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<Stalled> stalled(4);
  for (auto& s : stalled) {
    s.fd = testing::Dial(srv.path());
    ASSERT_GE(s.fd, 0);
    ASSERT_TRUE(testing::SendAll(s.fd, "GET " + big + " HTTP/1.1\r\nHost: kivo\r\n\r\n"));
  }
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        for (const auto& s : stalled) {
          int unread = 0;
          if (::ioctl(s.fd, FIONREAD, &unread) != 0 || unread == 0) return false;
        }
        return true;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(Do(srv.path(), "GET", big).status, 429) << "the four downloads hold the slots";
  clock.Advance(std::chrono::seconds(8));
  // Each stalled client finds its connection ended after the bytes that
  // had reached it.
  for (auto& s : stalled) {
    // Bounded, should the connection stay open.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    char buf[64 << 10];
    ssize_t n;
    while ((n = ::recv(s.fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the connection is still open";
  }
  // The slots come back as the cut downloads' handlers return.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return Do(srv.path(), "GET", big).status == 200; },
                                       std::chrono::seconds(10)));
}

// The payloads go out as they were stored: keys in the plug-in's order,
// numbers spelled as given; the record's own keys in their fixed order.
TEST(Search, AnnotationsCarryTheirStoredPayloads) {
  SearchNode node;
  LocalServer srv(node);
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/history/h1/annotations").body, "[]\n");
  node.annotations = {
      {"builtin.preview", "table_preview.v1", "1.5.0", R"({"start":26,"end":32,"ratio":1.50,"big":1e3})",
       {}, 7},
      {"acme.go", "demo.v1", "2.0.0", R"(["z",{"b":1,"a":"\u00e9"}])", {{"thumb", "image/png", 100}}, 8},
      {"p.x", "words.v1", "1", "null", {}, 9},
  };
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/history/h1/annotations").body,
            R"([{"plugin_id":"builtin.preview","type":"table_preview.v1","plugin_version":"1.5.0",)"
            R"("payload":{"start":26,"end":32,"ratio":1.50,"big":1e3},"updated_at_ms":7},)"
            R"({"plugin_id":"acme.go","type":"demo.v1","plugin_version":"2.0.0",)"
            R"("payload":["z",{"b":1,"a":"\u00e9"}],"assets":[{"key":"thumb","mime":"image/png","size":100}],)"
            R"("updated_at_ms":8},)"
            R"({"plugin_id":"p.x","type":"words.v1","plugin_version":"1","payload":null,"updated_at_ms":9}])"
            "\n");
  auto gone = Do(srv.path(), "GET", "/v1/history/gone/annotations");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"no such history item","reason":"not_found"})" "\n");
}

TEST(Bindings, EditAndRemoveRules) {
  SearchNode node;
  LocalServer srv(node);
  const std::string rule = R"({"error":"binding revision and enabled or policy are required","reason":"invalid_argument"})" "\n";
  const std::string dirs = R"({"error":"valid text, images and files sync directions are required","reason":"invalid_argument"})" "\n";
  EXPECT_EQ(Do(srv.path(), "PATCH", "/v1/bindings/b1", R"({"revision":3})").body, rule);
  EXPECT_EQ(Do(srv.path(), "PATCH", "/v1/bindings/b1", R"({"revision":0,"enabled":true})").body, rule);
  EXPECT_EQ(Do(srv.path(), "PATCH", "/v1/bindings/b1",
               R"({"revision":3,"policy":{"text":"disabled","images":"send_only","files":""}})").body,
            dirs);
  auto ok = Do(srv.path(), "PATCH", "/v1/bindings/b1",
               R"({"revision":3,"enabled":false,"policy":{"text":"disabled","images":"send_only","files":"bidirectional"}})");
  EXPECT_EQ(ok.status, 200);
  ASSERT_TRUE(node.last_edit.enabled.has_value());
  EXPECT_FALSE(*node.last_edit.enabled);
  EXPECT_EQ(node.last_edit.revision, 3);
  for (const char* q : {"", "?revision=0", "?revision=x"}) {
    EXPECT_EQ(Do(srv.path(), "DELETE", std::string("/v1/bindings/b1") + q).body,
              R"({"error":"binding revision is required","reason":"invalid_argument"})" "\n") << q;
  }
  EXPECT_EQ(Do(srv.path(), "DELETE", "/v1/bindings/b1?revision=4").status, 200);
}

}  // namespace
}  // namespace kivo::server
