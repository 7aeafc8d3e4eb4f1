#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/service/internal/server/server_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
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
  // Transfer starts and receives wait while `hold_others` is set.
  std::atomic<bool> hold_others{false};
  std::atomic<int> held_others{0};
  void HoldOthers() {
    ++held_others;
    while (hold_others) std::this_thread::yield();
    --held_others;
  }
  Result<nlohmann::json> StartTransfer(const Ctx&, const nlohmann::json& snapshot) override {
    HoldOthers();
    std::lock_guard<std::mutex> l(mu);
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
    HoldOthers();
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

// Clients that send a bounded route's headers and a few bytes of a large
// body, then stall (for longer than the test waits: the server cuts them
// at its request limit, 15 s), hold their own connections and none of the
// route's slots: with as many of them as the route has slots, a whole
// request is answered at once. The slots still count the host calls in
// flight: with that many held, one more whole request is refused.
TEST(Headless, StalledBodiesHoldNoSlot) {
  struct Case {
    const char* target;
    const char* body;
    int limit;
    // The stalled bodies' declared length, within the route's cap.
    int length;
    std::atomic<bool> HeadlessNode::*hold;
    std::atomic<int> HeadlessNode::*held;
  };
  const Case cases[] = {
      {"/v1/submissions", R"({"request_id":"r1"})", 8, 300000, &HeadlessNode::hold, &HeadlessNode::submitting},
      {"/v1/transfers", R"({"snapshot":null})", 4, 300000, &HeadlessNode::hold_others, &HeadlessNode::held_others},
      {"/v1/receive", R"({"source":"code"})", 4, 8000, &HeadlessNode::hold_others, &HeadlessNode::held_others},
  };
  auto check = [](const Case& c) {
    HeadlessNode node;
    LocalServer srv(node);
    std::vector<std::thread> ts;
    struct Release {
      HeadlessNode& node;
      std::vector<std::thread>& ts;
      ~Release() {
        node.hold = node.hold_others = false;
        for (auto& t : ts) t.join();
      }
    } release{node, ts};
    testing::StalledBodies stalled(srv.path(), c.target, static_cast<size_t>(c.length), c.limit);
    ASSERT_TRUE(stalled.ok(c.limit));
    ASSERT_TRUE(base::testing::WaitUntil([&] { return stalled.AllRead(); }, std::chrono::seconds(10)));
    std::atomic<int> status{0};
    ts.emplace_back([&] { status = Do(srv.path(), "POST", c.target, c.body).status; });
    ASSERT_TRUE(base::testing::WaitUntil([&] { return status != 0; }, std::chrono::seconds(5)))
        << "a whole request waits for the stalled ones";
    EXPECT_EQ(status, 200);
    node.*c.hold = true;
    for (int i = 0; i < c.limit; ++i) ts.emplace_back([&] { Do(srv.path(), "POST", c.target, c.body); });
    ASSERT_TRUE(base::testing::WaitUntil([&] { return node.*c.held == c.limit; }, std::chrono::seconds(10)));
    auto refused = Do(srv.path(), "POST", c.target, c.body);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"error":"too many local requests","reason":"resource_exhausted"})" "\n");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    check(c);
  }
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

std::string Base64(std::string_view s) {
  return encoding::Base64StdEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The bytes of a part decoded into a file.
std::string FileBytes(const clip::Part& p) {
  std::string out(static_cast<size_t>(p.size) + 1, '\0');
  if (!p.file) return "";
  const ssize_t n = ::pread(p.file->get(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// How many of this process's descriptors are open on files in `dir`
// (a staged part's unnamed file among them).
int OpenIn(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

// A POST /v1/submissions with the header fields given and `body`, after
// which the client sends nothing more.
testing::RawReply Raw(const LocalServer& srv, const std::string& fields, const std::string& body) {
  int fd = testing::Dial(srv.path());
  if (fd < 0) return {};
  testing::SendAll(fd, "POST /v1/submissions HTTP/1.1\r\nHost: kivo\r\n" + fields + "\r\n" + body);
  ::shutdown(fd, SHUT_WR);
  boost::beast::flat_buffer buf;
  auto r = testing::ReadReply(fd, buf);
  ::close(fd);
  return r;
}

// Nothing of a refused body is left in the staging directory, named or
// open (the route lets go of a staged file just after it answered).
bool NothingStaged(const LocalServer& srv) {
  for (int i = 0; i < 400 && OpenIn(srv.staging()) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return OpenIn(srv.staging()) == 0 && std::filesystem::is_empty(srv.staging());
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
  // The route decoded the text into a file as the body arrived.
  const clip::Part& p = node.last_snapshot.parts[0];
  EXPECT_TRUE(p.data.empty() && !p.held);
  EXPECT_EQ(p.size, static_cast<int64_t>(text.size()));
  EXPECT_TRUE(std::ranges::equal(FileBytes(p), text, [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  auto t = Do(srv.path(), "POST", "/v1/transfers", R"({"snapshot":)" + snap + "}");
  ASSERT_EQ(t.status, 200) << t.body;
  ASSERT_TRUE(node.last_transfer.has_value());
  EXPECT_EQ((*node.last_transfer)["Parts"][0]["Data"].get<std::string>().size(), (text.size() + 2) / 3 * 4);
}

// A body from 1 MiB up is read a buffer at a time: a part's data past
// 1 MiB is decoded into an unnamed private file of the staging directory
// as it arrives (JSON escapes in its text, members in any order, the body
// sent with a length or chunked), with its size and SHA-256; shorter data
// and every other member decode as before.
TEST(Headless, ALargeSubmissionsDataIsDecodedIntoAFileAsItArrives) {
  HeadlessNode node;
  LocalServer srv(node);
  std::string text(3u << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = "Large texts? pasted whole.\n"[i % 27];
  std::string data = Base64(text);
  // Escapes a writer may use: a solidus, and a letter as \u escape.
  const size_t slash = data.find('/', 65530);
  ASSERT_NE(slash, std::string::npos);
  data.replace(slash, 1, "\\/");
  data.replace(131070, 1, fmt::format("\\u{:04x}", static_cast<int>(data[131070])));
  const std::string body = R"({"request_id":"large","local_only":true,"snapshot":{"Parts":[)"
                           R"({"Data":")" + data + R"(","Format":"text/plain"},)"
                           R"({"Format":"text/html","Data":"PGI+aGk8L2I+"}],"CopyID":"c9"}})";
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 100000) {
    const std::string piece = body.substr(at, 100000);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with a length" : "chunked");
    node.last_snapshot = {};
    auto r = with_length ? Do(srv.path(), "POST", "/v1/submissions", body)
                         : Raw(srv, "Transfer-Encoding: chunked\r\n", chunked);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto& parts = node.last_snapshot.parts;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].format, "text/plain");
    ASSERT_TRUE(parts[0].file);
    EXPECT_TRUE(parts[0].data.empty() && !parts[0].held && parts[0].path.empty());
    EXPECT_EQ(parts[0].size, static_cast<int64_t>(text.size()));
    EXPECT_EQ(parts[0].sha256, cryptoutil::Sha256Hex(text));
    EXPECT_TRUE(FileBytes(parts[0]) == text);
    EXPECT_EQ(parts[1].format, "text/html");
    EXPECT_EQ(std::string(parts[1].data.begin(), parts[1].data.end()), "<b>hi</b>");
    EXPECT_EQ(node.last_snapshot.copy_id, "c9");
    // The file has no name, and is open only while the part holds it.
    EXPECT_TRUE(std::filesystem::is_empty(srv.staging()));
    EXPECT_EQ(OpenIn(srv.staging()), 1);
  }
  node.last_snapshot = {};
  EXPECT_EQ(OpenIn(srv.staging()), 0);
}

// A large body that does not decode gets the answer any such body gets,
// after it was read to its end, and one cut short or past the cap the
// reading's own; none reaches the host or leaves anything staged.
TEST(Headless, ALargeBodyThatDoesNotDecodeOrIsCutShortLeavesNothingStaged) {
  HeadlessNode node;
  LocalServer srv(node);
  const std::string data = Base64(std::string(2u << 20, 'q'));
  auto with = [](std::string_view data, std::string_view part_after = "", std::string_view top_after = "") {
    return std::string(R"({"request_id":"r","snapshot":{"Parts":[{"Format":"text/plain","Data":")") +
           std::string(data) + '"' + std::string(part_after) + "}]}" + std::string(top_after) + "}";
  };
  std::string foreign = data;
  foreign[foreign.size() / 2] = '*';
  const struct {
    const char* name;
    std::string body;
  } bad[] = {
      {"a foreign character", with(foreign)},
      {"a character short", with(data.substr(1))},
      {"padding inside", with(data.substr(0, 4) + "Zg==" + data.substr(8))},
      {"an escape JSON has not", with(data.substr(0, 100) + "\\x" + data.substr(102))},
      {"an escaped letter past ASCII", with(data.substr(0, 100) + "\\u00e9" + data.substr(101))},
      {"a member the part does not define", with(data, R"(,"Mime":"x")")},
      {"a format of the wrong type", with(data, R"(,"Format":7)")},
      {"a member the body does not define", with(data, "", R"(,"x":1)")},
      {"text after the body", with(data) + " x"},
      {"the data's string never ends", R"({"request_id":"r","snapshot":{"Parts":[{"Data":")" + data},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = Do(srv.path(), "POST", "/v1/submissions", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"invalid submission","reason":"invalid_argument"})" "\n");
    EXPECT_TRUE(NothingStaged(srv));
  }
  EXPECT_EQ(node.submits, 0);

  // Half the body, then the client stops sending.
  const std::string whole = with(data);
  auto cut = Raw(srv, fmt::format("Content-Length: {}\r\n", whole.size()), whole.substr(0, whole.size() / 2));
  EXPECT_EQ(cut.status, 400);
  EXPECT_NE(cut.body.find("invalid_argument"), std::string::npos) << cut.body;
  EXPECT_TRUE(NothingStaged(srv));

  auto over = Raw(srv, "Content-Length: 100663297\r\n", "");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"request body exceeds 100663296 bytes","reason":"limit_exceeded"})" "\n");
  EXPECT_EQ(node.submits, 0);
  EXPECT_TRUE(NothingStaged(srv));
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
