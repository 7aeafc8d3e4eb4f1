#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/localapi/localapi_testutil_test.h"

namespace kivo::api {
namespace {
using namespace testing;

TEST(DeviceRoutes, RequestLinesAndBodies) {
  auto f = Fixture::Json(200, "{}");
  auto& c = f.client;
  struct Step {
    std::function<bool()> call;
    std::string line, body;
    bool has_body = true;
  } steps[] = {
      {[&] { return c.RefreshDevices(Bg(), "").has_value(); }, "POST /v1/devices/refresh", "", false},
      {[&] { return c.RefreshDevices(Bg(), "d1").has_value(); }, "POST /v1/devices/refresh", R"({"device_id":"d1"})"},
      {[&] { return c.Pair(Bg(), "T").has_value(); }, "POST /v1/peers", R"({"addr":"T"})"},
      {[&] { return c.PairVia(Bg(), "T", "b").has_value(); }, "POST /v1/peers", R"({"addr":"T","backend_id":"b"})"},
      {[&] { return c.NewCode(Bg()).has_value(); }, "POST /v1/code", "", false},
      {[&] { return c.JoinVia(Bg(), "123-456", "b").has_value(); }, "POST /v1/join", R"({"code":"123-456","backend_id":"b"})"},
      {[&] { return c.PairCandidate(Bg(), "x/../y", "b").has_value(); }, "POST /v1/candidates/x%2F..%2Fy/pair", R"({"backend_id":"b"})"},
      {[&] { return c.IgnoreCandidate(Bg(), "c#1", true).has_value(); }, "POST /v1/candidates/c%231/ignore", R"({"ignored":true})"},
      {[&] { return c.Approve(Bg(), "a/b", Approval{"fp", 3, std::nullopt}).has_value(); }, "POST /v1/pending/a%2Fb/approve", R"({"fingerprint":"fp","revision":3,"bindings":null})"},
      {[&] { return c.Approve(Bg(), "a", Approval{"fp", 3, std::vector<BindingApproval>{{"b1", 2}}}).has_value(); }, "POST /v1/pending/a/approve", R"({"fingerprint":"fp","revision":3,"bindings":[{"id":"b1","revision":2}]})"},
      {[&] { return c.Reject(Bg(), "a?b").has_value(); }, "POST /v1/pending/a%3Fb/reject", "", false},
      {[&] { return c.RenamePeer(Bg(), "a/b", PeerRename{1, "n"}).has_value(); }, "PATCH /v1/peers/a%2Fb", R"({"revision":1,"name":"n"})"},
      {[&] { return c.Unpair(Bg(), "a/b").has_value(); }, "DELETE /v1/peers/a%2Fb", "", false},
      {[&] { return c.UnpairAt(Bg(), "a/b", -4).has_value(); }, "DELETE /v1/peers/a%2Fb?revision=-4", "", false},
      {[&] { return c.RemoveBinding(Bg(), "b 1", -1).has_value(); }, "DELETE /v1/bindings/b%201?revision=-1", "", false},
      {[&] { return c.SetBindingSync(Bg(), "b1", BindingEdit{2, false, std::nullopt}).has_value(); }, "PATCH /v1/bindings/b1", R"({"revision":2,"enabled":false})"},
      {[&] { return c.UpdateChannel(Bg(), "ch/1", ChannelUpdate{5, std::nullopt, true, std::nullopt}).has_value(); }, "PATCH /v1/channels/ch%2F1", R"({"revision":5,"enabled":true})"},
      {[&] { return c.RemoveChannel(Bg(), "ch/1", 7).has_value(); }, "DELETE /v1/channels/ch%2F1?revision=7", "", false},
      {[&] { return c.PairChannel(Bg(), ChannelPairRequest{"b", "", true}).has_value(); }, "POST /v1/channels/pair", R"({"backend_id":"b","resume":true})"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.call()) << s.line;
    auto req = f.server.Last();
    EXPECT_EQ(req.Line(), s.line);
    EXPECT_EQ(req.body, s.body) << s.line;
    if (!s.has_body && req.method == "POST") {
      EXPECT_EQ(req.Header("Content-Length"), "0");
    }
  }
}

TEST(DeviceRoutes, PairResultTakesTheOuterFingerprint) {
  auto f = Fixture::Json(200, R"({"id":"d","name":"n","connected":true,"fingerprint":"outer","awaiting_approval":true})");
  auto r = f.client.Join(Bg(), "1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fingerprint, "outer");
  EXPECT_TRUE(r->awaiting);
  EXPECT_EQ(r->peer.id, "d");
  EXPECT_TRUE(r->peer.fingerprint.empty());
}

TEST(DeviceRoutes, StatusDecodesPeersAndChannels) {
  auto f = Fixture::Json(200, R"({"id":"me","name":"laptop","peers":[{"id":"p","name":"phone","connected":false,"last_seen":1700000000},{"id":"c","name":"chan","kind":"external","backend_id":"b","enabled":true,"revision":3}],"pending":[{"id":"q","paths":[],"fingerprint":"f","time":5,"revision":2,"bindings":[{"id":"b1","revision":1}]}]})");
  auto s = f.client.GetStatus(Bg());
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->peers.size(), 2u);
  EXPECT_EQ(s->peers[0].kind, "");
  EXPECT_EQ(s->peers[1].kind, "external");
  EXPECT_EQ(s->peers[0].last_seen, 1700000000);
  ASSERT_TRUE(s->pending.at(0).bindings);
  EXPECT_EQ(s->pending[0].bindings->at(0).id, "b1");
}

TEST(DeviceRoutes, CodeDisplay) {
  EXPECT_EQ((Code{"123-456", 0}).Display(), "123 456");
  EXPECT_EQ((Code{"123456", 0}).Display(), "123456");
  EXPECT_EQ((Code{"1-2-3", 0}).Display(), "1 2-3");
}

}  // namespace
}  // namespace kivo::api
