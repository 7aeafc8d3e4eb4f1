/*
 * Drives the desktop routes through a LocalServer, with DesktopNode answering the port calls
 * behind them. The tests send requests with Do and compare status and exact body, so they cover
 * what the routes decide themselves: which bodies are refused, when a slot is taken and which
 * error text goes out. Requests run on other threads than the test, and the two sides meet only in
 * the node's atomics, hold and beginning.
 */
#include <thread>

#include "app/service/internal/server/server_testutil_test.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::server {
namespace {

using testing::Do;
using testing::LocalServer;

class DesktopNode : public testing::TestNode {
 public:
  DesktopNode() {
    // The cue routes are added only if kCueBackend is offered at that moment, so the set is filled
    // here in the constructor, before a server is built on the node. The adapter, panel-apply and
    // pairing handlers ask again on each request.
    offered = {OptionalSet::kAdapterCall, OptionalSet::kAdapterContent, OptionalSet::kPanelApply,
               OptionalSet::kCueBackend, OptionalSet::kPairChannel};
  }
  std::atomic<bool> hold{false};
  // Counts the begins now inside the port. Each of them holds a slot, because the route releases
  // its slot only after the port returns.
  std::atomic<int> beginning{0};
  nlohmann::json AdapterCall(const Ctx&, const std::string& session, const std::string&,
                             const nlohmann::json&) override {
    if (session == "expired") {
      return {{"error", {{"code", "resource_expired"}, {"message", "session expired"}}}};
    }
    return {{"value", 1}};
  }
  Result<HistoryContent> AdapterContent(const Ctx&, const std::string&, const std::string&,
                                        const std::string&) override {
    // Gives one byte, then 0, which the route's read loop takes as the end; without the done flag
    // the download would go on forever.
    struct One : ByteStream {
      bool done = false;
      Result<size_t> Read(std::span<char> out) override {
        if (done) return size_t{0};
        done = true;
        out[0] = '!';
        return size_t{1};
      }
    };
    HistoryContent c;
    // The route does not pass this type on: it sends application/octet-stream whatever the port
    // says, and the adapter test checks that.
    c.mime = "image/png";
    c.stream = std::make_unique<One>();
    return c;
  }
  Result<nlohmann::json> PanelApplyBegin(const Ctx&, const PanelApplyRequest&) override {
    ++beginning;
    while (hold) std::this_thread::yield();
    --beginning;
    return nlohmann::json{{"token", "t"}};
  }
  Result<nlohmann::json> PanelApplyComplete(const Ctx&, const PanelApplyRequest&) override {
    return nlohmann::json{{"ok", true}};
  }
  kivo::Status PanelApplyRelease(const Ctx&, const nlohmann::json&) override { return Ok(); }
  Result<nlohmann::json> TriggerCue(const Ctx&, const nlohmann::json&) override {
    return nlohmann::json{{"triggered", true}};
  }
  Result<api::PeerStatus> PairChannel(const Ctx&, const api::ChannelPairRequest& r) override {
    api::PeerStatus p;
    p.id = r.backend_id;
    return p;
  }
};

TEST(Desktop, AdapterRoutes) {
  DesktopNode node;
  LocalServer srv(node);
  // The member "extra" is what gets this refused; a body with "method" alone is accepted, as the
  // stalled-bodies test shows.
  auto bad = Do(srv.path(), "POST", "/v1/adapter", R"({"method":"x","extra":1})");
  EXPECT_EQ(bad.body, R"({"error":"invalid adapter request","reason":"invalid_argument"})" "\n");
  auto expired = Do(srv.path(), "POST", "/v1/adapter", R"({"session":"expired","method":"poll"})");
  EXPECT_EQ(expired.status, 200) << "refusals of the protocol travel in the reply";
  EXPECT_NE(expired.body.find("resource_expired"), std::string::npos);
  auto content = Do(srv.path(), "GET", "/v1/adapter/content?lease=l&part=p", "", "X-Kivo-Adapter: s\r\n");
  EXPECT_EQ(content.status, 200);
  EXPECT_EQ(content.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(content.body, "!");
  // Takes effect on the running server because the handler asks for the offer before it reads the
  // body.
  node.offered.erase(OptionalSet::kAdapterCall);
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/adapter", R"({"method":"x"})").body,
            R"({"error":"adapter sessions unsupported","reason":"unsupported"})" "\n");
}

// Eight clients that stall their bodies (the server cuts them only at its
// request limit, 15 s) hold their own connections, not the route's eight
// slots: a whole adapter call or panel-apply request is answered beside
// them at once.
TEST(Desktop, StalledBodiesHoldNoSlot) {
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/v1/adapter", R"({"method":"m"})"},
      {"/v1/desktop/panel-apply/begin", R"({"profile":"p"})"},
      {"/v1/desktop/panel-apply/complete", R"({"profile":"p"})"},
  };
  DesktopNode node;
  LocalServer srv(node);
  for (const Case& c : cases) {
    // Eight equals the route's limit. If a slot were taken before the body was staged, these
    // clients would hold them all and the whole request would get 429 instead of 200.
    testing::StalledBodies stalled(srv.path(), c.target, 300000, 8);
    ASSERT_TRUE(stalled.ok(8)) << c.target;
    ASSERT_TRUE(base::testing::WaitUntil([&] { return stalled.AllRead(); }, std::chrono::seconds(10)));
    std::atomic<int> status{0};
    // Sent from its own thread so that the wait below can report a delay after five seconds. The
    // status stays 0 until an answer is in.
    std::thread t([&] { status = Do(srv.path(), "POST", c.target, c.body).status; });
    EXPECT_TRUE(base::testing::WaitUntil([&] { return status != 0; }, std::chrono::seconds(5)))
        << c.target << ": a whole request waits for the stalled ones";
    t.join();
    EXPECT_EQ(status, 200) << c.target;
  }
}

TEST(Desktop, PanelApplyLimitCueAndChannelPair) {
  DesktopNode node;
  LocalServer srv(node);
  // Set before the threads start, so that no begin can leave the port and free its slot early.
  node.hold = true;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] { Do(srv.path(), "POST", "/v1/desktop/panel-apply/begin", R"({"profile":"p"})"); });
  }
  while (node.beginning < 8) std::this_thread::yield();
  // Eight begins are inside the port by now, so the ninth finds no slot and is refused at once
  // instead of waiting. The release after it passes because that route takes no slot.
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/desktop/panel-apply/begin", R"({"profile":"p"})").status, 429);
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/desktop/panel-apply/release", R"({"token":"t"})").status, 200)
      << "releases still pass";
  // Has to come before the joins, since the held begins spin until it is false.
  node.hold = false;
  for (auto& t : ts) t.join();
  // A number past a double's range is a bad request, not a fault of the
  // route (it once reached a throwing parse and answered 500).
  for (const char* body : {R"({"profile":"p","request_id":1e400})", R"({"plain":-2.5e49999})"}) {
    auto big = Do(srv.path(), "POST", "/v1/desktop/panel-apply/begin", body);
    EXPECT_EQ(big.status, 400) << body;
    EXPECT_EQ(big.body, R"({"error":"invalid panel apply begin request","reason":"invalid_argument"})" "\n");
  }
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/adapter", R"( { "method" : "m" , "value" : -2.5e49999 } )").body,
            R"({"error":"invalid adapter request","reason":"invalid_argument"})" "\n");

  // Two objects in a row make the parser report trailing data, which the route answers with a text
  // of its own.
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/cue/trigger", R"({"request_id":"r"}{"request_id":"s"})").body,
            R"({"error":"trailing data in cue trigger request","reason":"invalid_argument"})" "\n");
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/cue/trigger", R"({"request_id":"r"})").status, 200);
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/dev/cue", "{}").status, 404) << "only with KIVO_DEV_CUE=1";

  // Carries no "reason", unlike the other refusals here. The route refuses when resume differs
  // from "code is empty": code "1" with resume true gives true against false, neither gives false
  // against true, and resume alone gives true against true and passes.
  const std::string rule =
      R"({"error":"a backend and either a pairing code or explicit resume are required"})" "\n";
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/channels/pair", R"({"backend_id":"b","code":"1","resume":true})").body, rule);
  EXPECT_EQ(Do(srv.path(), "POST", "/v1/channels/pair", R"({"backend_id":"b"})").body, rule);
  auto ok = Do(srv.path(), "POST", "/v1/channels/pair", R"({"backend_id":"b","resume":true})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"id":"b","name":"","connected":false})" "\n");
}

}  // namespace
}  // namespace kivo::server
