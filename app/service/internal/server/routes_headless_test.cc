#include <thread>

#include "app/service/internal/server/test_util_test.h"

namespace kivo::server {
namespace {

using testing::Do;
using testing::LocalServer;

class HeadlessNode : public testing::TestNode {
 public:
  HeadlessNode() {
    offered = {OptionalSet::kHeadlessBackend, OptionalSet::kTransferBackend,
               OptionalSet::kOperationsLister};
  }
  std::atomic<bool> hold{false};
  std::atomic<int> submitting{0};
  std::optional<std::optional<std::vector<std::string>>> last_devices;
  api::OperationsFilter last_filter;

  Result<nlohmann::json> Submit(const Ctx&, const api::SubmitInput& in) override {
    ++submitting;
    while (hold) std::this_thread::yield();
    --submitting;
    last_devices = in.device_ids;
    return nlohmann::json{{"stage", "committed"}, {"request_id", in.request_id}};
  }
  Result<nlohmann::json> Operations(const Ctx&, const api::OperationsFilter& f) override {
    last_filter = f;
    return nlohmann::json::array();
  }
  Result<HistoryContent> ReceivedContent(const Ctx&, const std::string&, int part) override {
    last_part = part;
    HistoryContent c;
    c.mime = "text/plain";
    struct Empty : ByteStream {
      Result<size_t> Read(std::span<char>) override { return size_t{0}; }
    };
    c.stream = std::make_unique<Empty>();
    return c;
  }
  Result<nlohmann::json> Receive(const Ctx&, const std::string& source) override {
    return nlohmann::json{{"items", nlohmann::json::array()}, {"source", source}};
  }
  Result<nlohmann::json> Transfer(const Ctx&, const std::string&) override {
    return Fail(ApiErr(Error::Coded("not_found", "no such transfer")));
  }
  int last_part = -1;
};

TEST(Headless, SubmissionsBodiesAndLimit) {
  HeadlessNode node;
  LocalServer srv(node);
  auto ok = Do(srv.path(), "POST", "/v1/submissions", R"({"request_id":"r1","device_ids":[]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"request_id":"r1","stage":"committed"})" "\n");
  ASSERT_TRUE(node.last_devices.has_value());
  ASSERT_TRUE(node.last_devices->has_value()) << "an empty list stays a list";
  Do(srv.path(), "POST", "/v1/submissions", R"({"request_id":"r2"})");
  EXPECT_FALSE(node.last_devices->has_value()) << "an absent key stays absent";
  auto bad = Do(srv.path(), "POST", "/v1/submissions", R"({"request_id":"r1","x":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid submission","reason":"invalid_argument"})" "\n");

  node.hold = true;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] { Do(srv.path(), "POST", "/v1/submissions", R"({"request_id":"x"})"); });
  }
  while (node.submitting < 8) std::this_thread::yield();
  auto ninth = Do(srv.path(), "POST", "/v1/submissions", R"({"request_id":"y"})");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, R"({"error":"too many local requests","reason":"resource_exhausted"})" "\n");
  node.hold = false;
  for (auto& t : ts) t.join();
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/submissions", R"({"request_id":"z"})").status, 200);
}

TEST(Headless, QueriesContentAndTransfers) {
  HeadlessNode node;
  LocalServer srv(node);
  struct Case {
    std::string target;
    bool active;
  } cases[] = {{"/v1/operations?active=1", true},
               {"/v1/operations?active=true", true},
               {"/v1/operations?active=TRUE", false},
               {"/v1/operations?active=yes&history_id=h9", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Do(srv.path(), "GET", c.target).body, "[]\n");
    EXPECT_EQ(node.last_filter.active, c.active) << c.target;
  }
  EXPECT_EQ(node.last_filter.history_id, "h9");
  node.offered.erase(OptionalSet::kOperationsLister);
  node.last_filter = {};
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/operations?history_id=h1").body, "[]\n");
  EXPECT_EQ(node.last_filter.history_id, "") << "without the lister the host is not asked";

  auto empty = Do(srv.path(), "GET", "/v1/received/r1/content");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.Header("Content-Type"), "text/plain");
  EXPECT_EQ(node.last_part, 0);
  for (const char* bad : {"-1", "word"}) {
    auto r = Do(srv.path(), "GET", std::string("/v1/received/r1/content?part=") + bad);
    EXPECT_EQ(r.body, R"({"error":"invalid part","reason":"invalid_argument"})" "\n") << bad;
  }
  auto big = Do(srv.path(), "POST", "/v1/receive", R"({"source":")" + std::string(9000, '1') + R"("})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/receive", R"({"source":"123456"})").status, 200);
  auto gone = Do(srv.path(), "GET", "/v1/transfers/t1");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"no such transfer","reason":"not_found"})" "\n");
  EXPECT_EQ(Do(srv.path(), "DELETE", "/v1/submissions/r1").body,
            R"({"error":"cancellation unavailable","reason":"unsupported"})" "\n");
}

TEST(Headless, GroupAbsentWithoutTheSet) {
  testing::TestNode node;
  LocalServer srv(node);
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/submissions", "{}").status, 404);
  EXPECT_EQ(Do(srv.path(), "GET", "/v1/received").status, 404);
}

}  // namespace
}  // namespace kivo::server
