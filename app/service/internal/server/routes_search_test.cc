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
  std::vector<AnnotationRecord> annotations;
  Result<std::vector<AnnotationRecord>> HistoryAnnotations(const Ctx&, const std::string& id) override {
    if (id == "gone") return Fail(Refuse("no such history item", "not_found", 404));
    return annotations;
  }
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
