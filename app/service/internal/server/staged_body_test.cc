/*
 * Sends large request bodies to a local server over its socket and checks that they arrive whole,
 * stay off the heap and leave no file; the adapter envelope decoder is checked directly, without a
 * server. StagingServer ties a node to a socket and a staging directory, and StagingNode answers
 * with the size and edge bytes of what it was given, so a short reply shows whether megabytes came
 * through intact. The tests compare those replies with the body they built, then look at the
 * staging directory and at StagingStats. Those counters belong to the whole process, so a test has
 * to allow for a peak left by an earlier one.
 */
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/service/internal/server/adapter_envelope.h"
#include "app/service/internal/server/staged_body.h"
#include "app/service/internal/server/server_testutil_test.h"
#include <fmt/format.h>

namespace kivo::server {
namespace {

using testing::Do;

// Takes adapter calls without decoding their argument, as a bridge that
// reads imports piece by piece would; panel begins are decoded.
class StagingNode : public testing::TestNode {
 public:
  StagingNode() { offered = {OptionalSet::kAdapterCall, OptionalSet::kPanelApply}; }
  // The reply describes the argument instead of echoing it, which keeps megabytes out of the
  // answer. The size test before the tail matters: for a 5-byte argument, 5 - 16 would wrap around
  // and substr would throw, so a short argument is returned whole as its own tail.
  nlohmann::json AdapterCallRaw(const Ctx&, const std::string& session, const std::string& method,
                                std::string_view raw) override {
    return nlohmann::json{{"value",
                           {{"session", session}, {"method", method}, {"size", raw.size()},
                            {"head", std::string(raw.substr(0, 16))},
                            {"tail", std::string(raw.substr(raw.size() > 16 ? raw.size() - 16 : 0))}}}};
  }
  // The snapshot member appears only when the request carried one, so a begin without a snapshot
  // can be compared against an exact reply text.
  Result<nlohmann::json> PanelApplyBegin(const Ctx&, const PanelApplyRequest& req) override {
    auto j = nlohmann::json{{"history_id", req.fields.value("history_id", "")}};
    if (!req.snapshot.empty()) j["snapshot"] = Describe(req.snapshot);
    return j;
  }
  // Unlike begin, this describes the snapshot unconditionally; an empty one would show as size 0.
  Result<nlohmann::json> PanelApplyComplete(const Ctx&, const PanelApplyRequest& req) override {
    return nlohmann::json{{"outcome", req.fields.value("outcome", "")}, {"snapshot", Describe(req.snapshot)}};
  }
  // Head and tail overlap for text under 32 bytes, and both are the whole text at 16 bytes or
  // fewer.
  static nlohmann::json Describe(std::string_view raw) {
    return {{"size", raw.size()},
            {"head", std::string(raw.substr(0, 16))},
            {"tail", std::string(raw.substr(raw.size() > 16 ? raw.size() - 16 : 0))}};
  }
};

// A local server staging into a directory the test can look into.
struct StagingServer {
  // The staging directory is created before the server starts, so the first request already has
  // somewhere to stage its body.
  explicit StagingServer(testing::TestNode& node) {
    path = dir / "kivo.sock";
    std::filesystem::create_directory(dir / "staging");
    auto fd = Listen(path);
    EXPECT_TRUE(fd.has_value());
    LocalHandlerOptions lo;
    lo.staging_dir = dir / "staging";
    server = std::make_unique<HttpServer>(*fd, NewLocalHandler(PortsOf(node), nullptr, lo), HttpServerOptions{});
    server->Start();
  }
  // Closing comes before any member is destroyed, while the directory the handler stages into
  // still exists.
  ~StagingServer() { server->Close(); }
  bool StagingEmpty() const { return std::filesystem::is_empty(dir / "staging"); }

  // Declared first so that it is destroyed last, after the server that uses paths inside it.
  fsutil::testing::TestDir dir;
  std::string path;
  std::unique_ptr<HttpServer> server;
};

// The value object is value_bytes + 11 bytes long: nine for its opening up to the text's first
// quote, two for the closing quote and brace.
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
  // The peak never goes back down between tests, so the value from before this one is kept as an
  // alternative bound.
  size_t peak_before = StagingStats().peak.load();
  std::vector<std::thread> clients;
  // Sized before the threads start: each client writes only its own element and the vector never
  // reallocates, so no lock is needed. The elements are read after the joins.
  std::vector<testing::RawReply> replies(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the clients run.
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
    // The last 16 bytes are 14 fill characters and the two closing ones. The fill differs per
    // client, so bytes mixed between concurrent bodies would show here.
    EXPECT_EQ(v["tail"], std::string(14, static_cast<char>('a' + i)) + "\"}");
  }
  // Eight buffers of 64 KiB make 512 KiB, against 48 MiB of text sent by the clients together.
  EXPECT_LE(StagingStats().peak.load(), std::max(peak_before, 8 * kStageBuffer));
  EXPECT_EQ(StagingStats().held.load(), 0u);
  EXPECT_TRUE(srv.StagingEmpty());
}

// A body past 96 MiB is refused with the cap named and leaves no file,
// whether its length was declared or it arrived chunked.
TEST(StagedBodies, BodyPastTheCapLeavesNothingBehind) {
  StagingNode node;
  StagingServer srv(node);
  // 100663296 is 96 << 20. The adapter and panel-apply routes must give this same text, final
  // newline included.
  const std::string refusal =
      R"({"error":"request body exceeds 100663296 bytes","reason":"limit_exceeded"})" "\n";
  int dfd = testing::Dial(srv.path);
  ASSERT_GE(dfd, 0);
  // The declared length is one byte past the cap and no body byte follows, so the refusal has to
  // come from the header alone.
  testing::SendAll(dfd, "POST /v1/desktop/panel-apply/begin HTTP/1.1\r\nHost: kivo\r\n"
                        "Content-Length: 100663297\r\n\r\n");
  boost::beast::flat_buffer dbuf;
  auto declared = testing::ReadReply(dfd, dbuf);
  ::close(dfd);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, refusal);

  int fd = testing::Dial(srv.path);
  ASSERT_GE(fd, 0);
  // With chunked framing no total is announced, so the excess shows only once the bytes are
  // counted.
  ASSERT_TRUE(testing::SendAll(
      fd, "POST /v1/adapter HTTP/1.1\r\nHost: kivo\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(1 << 20, 'x');
  // Chunk sizes are written in hexadecimal, so 1 << 20 goes out as 100000.
  const std::string framed = fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
  bool sent = true;
  // The 97th MiB passes the cap. A failed send ends the loop without failing the test, since the
  // server may refuse and close while the client is still writing.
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
  // The opening text is 28 bytes and the 2 subtracted are the closing quote and brace, which
  // brings the body to exactly 96 MiB.
  body += std::string((96u << 20) - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), 96u << 20);
  auto full = Do(srv.path, "POST", "/v1/adapter", body);
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 200);
  // The value counts its own quotes: 27 bytes precede it and one brace follows, hence 28 less than
  // the body.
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
  // A member the route does not define is still refused, while the large profile above was
  // accepted.
  EXPECT_EQ(Do(srv.path, "POST", "/v1/desktop/panel-apply/begin", R"({"history_id":"h1","x":1})").status, 400);

  // The snapshot reaches the node as its raw text, whole.
  std::string snap = R"({"parts":[{"format":"text/plain","data":")" + std::string(20 << 20, 's') + R"("}]})";
  // The snapshot stands between two other members, so its size and tail are right only if it is
  // cut exactly at its own braces.
  auto s = Do(srv.path, "POST", "/v1/desktop/panel-apply/begin",
              R"({"history_id":"h2","observed_before":)" + snap + R"(,"plain":true})");
  ASSERT_EQ(s.status, 200) << s.body.substr(0, 200);
  auto j = nlohmann::json::parse(s.body);
  EXPECT_EQ(j["history_id"], "h2");
  EXPECT_EQ(j["snapshot"]["size"], snap.size());
  EXPECT_EQ(j["snapshot"]["head"], snap.substr(0, 16));
  EXPECT_EQ(j["snapshot"]["tail"], snap.substr(snap.size() - 16));
  auto c = Do(srv.path, "POST", "/v1/desktop/panel-apply/complete",
              R"({"outcome":"applied","read_back":{"parts":[]},"token":"t"})");
  ASSERT_EQ(c.status, 200) << c.body;
  // The raw text {"parts":[]} is 12 bytes.
  EXPECT_EQ(nlohmann::json::parse(c.body)["snapshot"]["size"], 12);

  // Malformed bodies are refused with the route's message, wherever the
  // fault lies.
  struct Bad {
    // The path is the last segment of the route. The rows cover a duplicate member inside the
    // snapshot, broken nesting, a second document after the first, a snapshot member that belongs
    // to the other route, a body that is no object and an undefined member.
    std::string path, body, message;
  } bad[] = {
      {"begin", R"({"observed_before":{"parts":[{"data":"x","data":"y"}]}})", "invalid panel apply begin request"},
      {"begin", R"({"observed_before":{"parts":[}})", "invalid panel apply begin request"},
      {"begin", R"({"history_id":"h"} {})", "invalid panel apply begin request"},
      {"begin", R"({"read_back":{}})", "invalid panel apply begin request"},
      {"complete", R"({"observed_before":{}})", "invalid panel apply complete request"},
      {"complete", R"(["outcome"])", "invalid panel apply complete request"},
      {"release", R"({"token":"t","extra":1})", "invalid panel apply release request"},
  };
  for (const auto& b : bad) {
    auto r = Do(srv.path, "POST", "/v1/desktop/panel-apply/" + b.path, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, R"({"error":")" + b.message + R"(","reason":"invalid_argument"})" "\n") << b.body;
  }
}

// Anonymous memory (heap) of this process now, in KiB.
size_t RssAnonKiB() {
  // The label is 8 characters long; stoul skips the blanks after it and stops before the unit.
  // Without such a line the result is 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("RssAnon:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// A 96 MiB panel-apply begin is staged and checked in place: the process's
// anonymous memory stays flat while it is served (the body's bytes live in
// the page cache of the staged file, not on the heap).
TEST(StagedBodies, LargestPanelApplyBeginKeepsMemoryFlat) {
  StagingNode node;
  StagingServer srv(node);
  const std::string head = R"({"history_id":"h1","observed_before":{"parts":[{"format":"text/plain","data":")";
  const std::string tail = R"("}]}})";
  const size_t total = 96u << 20;
  // The filler makes head, text and tail add up to exactly the cap, the largest body still
  // accepted.
  const size_t fill = total - head.size() - tail.size();
  // The client runs in the process being measured, so it sends one 1 MiB piece repeatedly rather
  // than building the body, which would count as growth.
  const std::string chunk(1 << 20, 'd');

  std::atomic<bool> done{false};
  // The peak starts at the base and only rises, so the later subtraction cannot wrap.
  size_t base = RssAnonKiB(), peak = base;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, RssAnonKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int fd = testing::Dial(srv.path);
  ASSERT_GE(fd, 0);
  bool sent = testing::SendAll(fd, "POST /v1/desktop/panel-apply/begin HTTP/1.1\r\nHost: kivo\r\nContent-Length: " +
                                       std::to_string(total) + "\r\n\r\n" + head);
  // Head and tail take 83 bytes, so 95 full pieces go out and the last is cut to 1048493 bytes.
  for (size_t left = fill; sent && left > 0; left -= std::min(left, chunk.size())) {
    sent = testing::SendAll(fd, std::string_view(chunk).substr(0, std::min(left, chunk.size())));
  }
  sent = sent && testing::SendAll(fd, tail);
  boost::beast::flat_buffer buf;
  auto r = testing::ReadReply(fd, buf);
  ::close(fd);
  done = true;
  // The peak is a plain variable written by the sampler; joining first makes it sound to read
  // here.
  sampler.join();
  ASSERT_TRUE(sent);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  auto j = nlohmann::json::parse(r.body);
  // Everything but the members around the snapshot.
  EXPECT_EQ(j["snapshot"]["size"], total - head.find(R"({"parts")") - 1);
  // Four closing characters end the snapshot, leaving 12 filler bytes of the 16.
  EXPECT_EQ(j["snapshot"]["tail"], std::string(12, 'd') + R"("}]})");
  const size_t grown_kib = peak - base;
  std::printf("96 MiB panel-apply begin: anonymous memory grew by %zu KiB at most\n", grown_kib);
  // Far below the body's 96 MiB (a document built in memory holds it at
  // least once); the allowance covers the sanitizer builds' quarantine of
  // freed read buffers.
  EXPECT_LT(grown_kib, 48u << 10);
  EXPECT_TRUE(srv.StagingEmpty());
}

TEST(StagedBodies, AdapterEnvelopeTable) {
  struct Case {
    std::string body;
    bool ok;
    // Stays empty for refused rows, where it is not compared; an accepted row without a value
    // member expects it empty.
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
