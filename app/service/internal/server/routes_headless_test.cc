#include <algorithm>
#include <mutex>
#include <thread>

#include "app/service/internal/server/server_testutil_test.h"
#include "internal/encoding/encoding.h"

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
  clip::Snapshot last_snapshot;
  std::optional<nlohmann::json> last_transfer;
  int submits = 0;
  std::mutex mu;

  Result<nlohmann::json> Submit(const Ctx&, const api::SubmitInput& in, clip::Snapshot snapshot) override {
    ++submitting;
    while (hold) std::this_thread::yield();
    --submitting;
    // Submissions held together end together, each on its connection's thread.
    std::lock_guard<std::mutex> l(mu);
    ++submits;
    last_devices = in.device_ids;
    last_snapshot = std::move(snapshot);
    return nlohmann::json{{"stage", "committed"}, {"request_id", in.request_id}};
  }
  Result<nlohmann::json> StartTransfer(const Ctx&, const nlohmann::json& snapshot) override {
    last_transfer = snapshot;
    return nlohmann::json{{"id", "t1"}};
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

// A snapshot is a strict record: a key it does not define, at any level,
// or a member of the wrong type is the route's 400, and the host is never
// called. The same holds for a transfer's snapshot.
TEST(Headless, SnapshotsRefuseUnknownKeysAndWrongTypes) {
  HeadlessNode node;
  LocalServer srv(node);
  const std::string good = R"({"source_application":{"platform":"linux","identifier":"org.x.Editor"},)"
                           R"("CopyID":"c1","Parts":[{"Format":"text/plain","Data":"aGk="}],)"
                           R"("Files":[{"Name":"a","Path":"/a","Size":3,"Directory":false}]})";
  auto ok = Do(srv.path(), "POST", "/v1/submissions", R"({"request_id":"r1","snapshot":)" + good + "}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(node.last_snapshot.parts.size(), 1u);
  EXPECT_EQ(node.last_snapshot.parts[0].format, "text/plain");
  EXPECT_EQ(node.last_snapshot.parts[0].data, (std::vector<uint8_t>{'h', 'i'}));
  ASSERT_EQ(node.last_snapshot.files.size(), 1u);
  EXPECT_EQ(node.last_snapshot.files[0].size, 3);
  EXPECT_EQ(node.last_snapshot.copy_id, "c1");
  ASSERT_TRUE(node.last_snapshot.source_application);
  EXPECT_EQ(node.last_snapshot.source_application->identifier, "org.x.Editor");
  auto escaped = Do(srv.path(), "POST", "/v1/submissions",
                    R"({"request_id":"r2","snapshot":{"Parts":[{"Format":"text/plain","Data":"aG\u006b="}]}})");
  ASSERT_EQ(escaped.status, 200) << escaped.body;
  EXPECT_EQ(node.last_snapshot.parts.at(0).data, (std::vector<uint8_t>{'h', 'i'})) << "an escaped base64 text";
  ASSERT_EQ(node.submits, 2);

  const char* bad[] = {
      R"({"Parts":[],"Extra":1})",
      R"({"Parts":[{"Format":"text/plain","Data":"aGk=","Mime":"x"}]})",
      R"({"Files":[{"Name":"a","Path":"/a","Mode":420}]})",
      R"({"source_application":{"identifier":"x","colour":"red"}})",
      R"({"Parts":{"Format":"text/plain"}})",
      R"({"Parts":[{"Format":7}]})",
      R"({"Parts":[{"Data":"not base64!"}]})",
      R"({"Parts":["text"]})",
      R"({"Files":[{"Size":1.5}]})",
      R"({"Files":[{"Directory":"yes"}]})",
      R"("text")",
  };
  for (const char* snap : bad) {
    auto r = Do(srv.path(), "POST", "/v1/submissions", std::string(R"({"request_id":"b","snapshot":)") + snap + "}");
    EXPECT_EQ(r.status, 400) << snap;
    EXPECT_EQ(r.body, R"({"error":"invalid submission","reason":"invalid_argument"})" "\n") << snap;
    auto t = Do(srv.path(), "POST", "/v1/transfers", std::string(R"({"snapshot":)") + snap + "}");
    EXPECT_EQ(t.status, 400) << snap;
    EXPECT_EQ(t.body, R"({"error":"invalid transfer","reason":"invalid_argument"})" "\n") << snap;
  }
  EXPECT_EQ(node.submits, 2);
  EXPECT_FALSE(node.last_transfer.has_value());
  for (const char* body : {R"({"request_id":"b","async":"yes"})", R"({"request_id":"b","device_ids":[1]})",
                           R"({"request_id":7})", R"({"request_id":"b"} x)", ""}) {
    EXPECT_EQ(Do(srv.path(), "POST", "/v1/submissions", body).status, 400) << body;
  }
  EXPECT_EQ(node.submits, 2);
  auto t = Do(srv.path(), "POST", "/v1/transfers", R"({"snapshot":)" + good + "}");
  ASSERT_EQ(t.status, 200) << t.body;
  ASSERT_TRUE(node.last_transfer.has_value());
  EXPECT_EQ(*node.last_transfer, nlohmann::json::parse(good));
}

// Bodies up to the routes' own cap (96 MiB) parse whole: a 12 MiB text, past
// the JSON reader's default document limit, is submitted and transferred
// byte for byte.
TEST(Headless, BodiesParseUpToTheRoutesCap) {
  HeadlessNode node;
  LocalServer srv(node);
  std::vector<uint8_t> text(12u << 20);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
  const std::string snap = R"({"Parts":[{"Format":"text/plain","Data":")" + encoding::Base64StdEncode(text) + R"("}]})";
  auto r = Do(srv.path(), "POST", "/v1/submissions", R"({"request_id":"big","snapshot":)" + snap + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(node.last_snapshot.parts.size(), 1u);
  // The route gives the body up to its decoding: the text is the body's
  // own buffer now.
  EXPECT_TRUE(node.last_snapshot.parts[0].held);
  EXPECT_TRUE(std::ranges::equal(node.last_snapshot.parts[0].Bytes(), text));
  auto t = Do(srv.path(), "POST", "/v1/transfers", R"({"snapshot":)" + snap + "}");
  ASSERT_EQ(t.status, 200) << t.body;
  ASSERT_TRUE(node.last_transfer.has_value());
  EXPECT_EQ((*node.last_transfer)["Parts"][0]["Data"].get<std::string>().size(), (text.size() + 2) / 3 * 4);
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
