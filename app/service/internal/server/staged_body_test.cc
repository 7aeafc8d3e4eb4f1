#include <filesystem>
#include <thread>

#include "app/service/internal/server/adapter_envelope.h"
#include "app/service/internal/server/staged_body.h"
#include "app/service/internal/server/test_util_test.h"
#include <fmt/format.h>

namespace kivo::server {
namespace {

using testing::Do;

// Takes adapter calls without decoding their argument, as a bridge that
// reads imports piece by piece would; panel begins are decoded.
class StagingNode : public testing::TestNode {
 public:
  StagingNode() { offered = {OptionalSet::kAdapterCall, OptionalSet::kPanelApply}; }
  nlohmann::json AdapterCallRaw(const Ctx&, const std::string& session, const std::string& method,
                                std::string_view raw) override {
    return nlohmann::json{{"value",
                           {{"session", session}, {"method", method}, {"size", raw.size()},
                            {"head", std::string(raw.substr(0, 16))},
                            {"tail", std::string(raw.substr(raw.size() > 16 ? raw.size() - 16 : 0))}}}};
  }
  Result<nlohmann::json> PanelApplyBegin(const Ctx&, const nlohmann::json& req) override {
    return nlohmann::json{{"history_id", req.value("history_id", "")}};
  }
};

// A local server staging into a directory the test can look into.
struct StagingServer {
  explicit StagingServer(NodePort& node) {
    path = dir / "kivo.sock";
    std::filesystem::create_directory(dir / "staging");
    auto fd = Listen(path);
    EXPECT_TRUE(fd.has_value());
    LocalHandlerOptions lo;
    lo.staging_dir = dir / "staging";
    server = std::make_unique<HttpServer>(*fd, NewLocalHandler(node, nullptr, lo), HttpServerOptions{});
    server->Start();
  }
  ~StagingServer() { server->Close(); }
  bool StagingEmpty() const { return std::filesystem::is_empty(dir / "staging"); }

  fsutil::testing::TestDir dir;
  std::string path;
  std::unique_ptr<HttpServer> server;
};

std::string AdapterBody(size_t value_bytes, char fill) {
  return R"({"session":"s1","method":"import","value":{"text":")" + std::string(value_bytes, fill) +
         R"("}})";
}

// Eight concurrent large adapter calls never hold more than their fixed
// staging buffers, and every call's argument arrives whole.
TEST(StagedBodies, ConcurrentAdapterCallsKeepMemoryFlat) {
  StagingNode node;
  StagingServer srv(node);
  constexpr size_t kValue = 6 << 20;
  size_t peak_before = StagingStats().peak.load();
  std::vector<std::thread> clients;
  std::vector<testing::RawReply> replies(8);
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      replies[i] = Do(srv.path, "POST", "/v1/adapter", AdapterBody(kValue, static_cast<char>('a' + i)));
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(replies[i].status, 200) << replies[i].body;
    auto v = nlohmann::json::parse(replies[i].body)["value"];
    EXPECT_EQ(v["size"], kValue + 11);  // {"text":"…"}
    EXPECT_EQ(v["method"], "import");
    EXPECT_EQ(v["tail"], std::string(14, static_cast<char>('a' + i)) + "\"}");
  }
  EXPECT_LE(StagingStats().peak.load(), std::max(peak_before, 8 * kStageBuffer));
  EXPECT_EQ(StagingStats().held.load(), 0u);
  EXPECT_TRUE(srv.StagingEmpty());
}

// A body past 96 MiB is refused with the cap named and leaves no file,
// whether its length was declared or it arrived chunked.
TEST(StagedBodies, BodyPastTheCapLeavesNothingBehind) {
  StagingNode node;
  StagingServer srv(node);
  const std::string refusal =
      R"({"error":"request body exceeds 100663296 bytes","reason":"limit_exceeded"})" "\n";
  int dfd = testing::Dial(srv.path);
  ASSERT_GE(dfd, 0);
  testing::SendAll(dfd, "POST /v1/desktop/panel-apply/begin HTTP/1.1\r\nHost: kivo\r\n"
                        "Content-Length: 100663297\r\n\r\n");
  boost::beast::flat_buffer dbuf;
  auto declared = testing::ReadReply(dfd, dbuf);
  ::close(dfd);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, refusal);

  int fd = testing::Dial(srv.path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(
      fd, "POST /v1/adapter HTTP/1.1\r\nHost: kivo\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(1 << 20, 'x');
  const std::string framed = fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
  bool sent = true;
  for (int i = 0; i < 97 && sent; ++i) sent = testing::SendAll(fd, framed);
  ::shutdown(fd, SHUT_WR);
  boost::beast::flat_buffer buf;
  auto chunked = testing::ReadReply(fd, buf);
  ::close(fd);
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, refusal);
  EXPECT_TRUE(srv.StagingEmpty());
  EXPECT_EQ(StagingStats().held.load(), 0u);

  // A body of exactly the cap is taken.
  std::string body = R"({"method":"import","value":")";
  body += std::string((96u << 20) - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), 96u << 20);
  auto full = Do(srv.path, "POST", "/v1/adapter", body);
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 200);
  EXPECT_EQ(nlohmann::json::parse(full.body)["value"]["size"], body.size() - 28);
  EXPECT_TRUE(srv.StagingEmpty());
}

// A panel-apply request larger than the JSON reader's usual document limit
// is still read whole, up to its own cap.
TEST(StagedBodies, LargePanelApplyBeginIsDecoded) {
  StagingNode node;
  StagingServer srv(node);
  std::string body = R"({"history_id":"h1","profile":")" + std::string(20 << 20, 'p') + "\"}";
  auto r = Do(srv.path, "POST", "/v1/desktop/panel-apply/begin", body);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.body, R"({"history_id":"h1"})" "\n");
  EXPECT_EQ(Do(srv.path, "POST", "/v1/desktop/panel-apply/begin", R"({"history_id":"h1","x":1})").status, 400);
}

TEST(StagedBodies, AdapterEnvelopeTable) {
  struct Case {
    std::string body;
    bool ok;
    std::string raw_value = "";
  } cases[] = {
      {R"({"session":"s","method":"m","value":{"a":"}\"]","b":[1,{"c":null}]}})", true,
       R"({"a":"}\"]","b":[1,{"c":null}]})"},
      {R"( { "method" : "register" , "value" : 12.5e3 } )", true, "12.5e3"},
      {R"({"method":"m","value":"x\\"})", true, R"("x\\")"},
      {R"({"\u0076alue":[true],"session":null})", true, "[true]"},
      {R"({"method":"m"})", true, ""},
      {R"({"method":"m","extra":1})", false},
      {R"({"method":1})", false},
      {R"({"session":{}})", false},
      {R"({"value":{"a":1,"a":2}})", false},
      {R"({"method":"m","method":"n"})", false},
      {R"([{"method":"m"}])", false},
      {R"("m")", false},
      {R"({"method":"m"} {})", false},
      {"{\"method\":\"\xff\"}", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {std::string(R"({"value":)") + std::string(64, '[') + std::string(64, ']') + "}", false},
      {std::string(R"({"value":)") + std::string(63, '[') + std::string(63, ']') + "}", true,
       std::string(63, '[') + std::string(63, ']')},
  };
  for (const auto& c : cases) {
    auto env = DecodeAdapterEnvelope(c.body);
    EXPECT_EQ(env.has_value(), c.ok) << c.body;
    if (env && c.ok) {
      EXPECT_EQ(env->raw_value, c.raw_value) << c.body;
    }
  }
}

}  // namespace
}  // namespace kivo::server
