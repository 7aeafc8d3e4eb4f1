#include <thread>

#include "app/service/internal/server/server_testutil_test.h"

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

  Result<nlohmann::json> SearchHistory(const Ctx&, const nlohmann::json& req) override {
    ++searching;
    while (hold) std::this_thread::yield();
    --searching;
    return nlohmann::json{{"hits", nlohmann::json::array()}, {"limit", req.value("limit", 0)}};
  }
  Result<nlohmann::json> CountHistorySearches(const Ctx&, const nlohmann::json&) override {
    return nlohmann::json{{"counts", {1, 2}}};
  }
  kivo::Status EnrichHistory(const Ctx&, const std::string&, const api::HistoryEnrichInput&) override {
    return Ok();
  }
  Result<HistoryContent> HistoryAnnotationAsset(const Ctx&, const std::string&, const std::string&,
                                                const std::string&, const std::string& key) override {
    struct Bytes : ByteStream {
      bool done = false;
      Result<size_t> Read(std::span<char> out) override {
        if (done) return size_t{0};
        done = true;
        out[0] = 'z';
        return size_t{1};
      }
    };
    HistoryContent c;
    c.size = key == "sized" ? 1 : -1;
    c.stream = std::make_unique<Bytes>();
    return c;
  }
  Result<nlohmann::json> SetBindingSync(const Ctx&, const std::string&, const api::BindingEdit& e) override {
    last_edit = e;
    return nlohmann::json{{"id", "b1"}};
  }
  kivo::Status RemoveBinding(const Ctx&, const std::string&, int64_t) override { return Ok(); }
};

TEST(Search, LimitsAndBodies) {
  SearchNode node;
  LocalServer srv(node);
  node.hold = true;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] { Do(srv.path(), "POST", "/v1/history/search", R"({"limit":5})"); });
  }
  while (node.searching < 4) std::this_thread::yield();
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/history/search", "{}").status, 429);
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/history/search/counts", R"({"queries":[]})").status, 200)
      << "each route has its own limit";
  node.hold = false;
  for (auto& t : ts) t.join();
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
