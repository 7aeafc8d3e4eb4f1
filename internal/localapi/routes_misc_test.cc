#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/localapi/localapi_testutil_test.h"

namespace kivo::api {
namespace {
using namespace testing;

TEST(PluginRoutes, RequestsAndRawJsonByteExact) {
  const std::string settings =
      R"({"revision":"9","schema": {"type" : "object"},"values":{"b": 1.50, "a":"x"},"secrets":{"/k":true},"restart_required":true})";
  auto f = Fixture([&](const RecordedRequest& req) {
    if (req.target.find("/settings") != std::string::npos) return JsonReply(200, settings);
    if (req.target == "/v1/plugins") return JsonReply(200, R"([{"id":"p","configured_enabled":true,"has_settings":false,"restart_required":false}])");
    return JsonReply(200, "{}");
  });
  auto& c = f.client;
  ASSERT_TRUE(c.GetPluginMarketplace(Bg(), true));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/plugins/marketplace?refresh=1");
  ASSERT_TRUE(c.GetPluginMarketplace(Bg(), false));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/plugins/marketplace");
  ASSERT_TRUE(c.InstallPlugin(Bg(), PluginInstallRequest{"https://r"}));
  EXPECT_EQ(f.server.Last().body, R"({"repository":"https://r"})");
  ASSERT_TRUE(c.StartPlugin(Bg(), "a/b"));
  EXPECT_EQ(f.server.Last().Line(), "POST /v1/plugins/a%2Fb/start");
  ASSERT_TRUE(c.StopPlugin(Bg(), "a b"));
  EXPECT_EQ(f.server.Last().Line(), "POST /v1/plugins/a%20b/stop");

  auto s = c.GetPluginSettings(Bg(), "p");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->schema.text, R"({"type" : "object"})");
  EXPECT_EQ(s->values.text, R"({"b": 1.50, "a":"x"})");
  EXPECT_TRUE(s->secrets.at("/k"));
  EXPECT_TRUE(s->restart);

  auto saved = c.SavePluginSettings(Bg(), "p", "9", RawJson{R"({"z" :  2.0})"});
  ASSERT_TRUE(saved);
  EXPECT_EQ(f.server.Last().body, R"({"revision":"9","values":{"z" :  2.0}})");
  EXPECT_FALSE(c.SavePluginSettings(Bg(), "p", "9", RawJson{"{oops"}));

  auto list = c.Plugins(Bg());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->at(0).configured);
  EXPECT_TRUE(list->at(0).actions.empty());
}

TEST(CueRoutes, SlotAbsentAndTriggerBody) {
  auto f = Fixture::Json(200, "{}");
  auto cue = f.client.Cue(Bg());
  ASSERT_TRUE(cue);
  EXPECT_FALSE(cue->slot);
  ASSERT_TRUE(f.client.TriggerCue(Bg(), "", "", "r1"));
  EXPECT_EQ(f.server.Last().body, R"({"request_id":"r1"})");
  ASSERT_TRUE(f.client.DismissCue(Bg(), "c/1"));
  EXPECT_EQ(f.server.Last().Line(), "POST /v1/cue/c%2F1/dismiss");

  PanelApplyBeginRequest b;
  b.profile = "default";
  b.request_id = "panel-1";
  b.history_id = "h";
  ASSERT_TRUE(f.client.PanelApplyBegin(Bg(), b));
  EXPECT_EQ(f.server.Last().body, R"({"profile":"default","request_id":"panel-1","history_id":"h"})");
  ASSERT_TRUE(f.client.PanelApplyRelease(Bg(), PanelApplyReleaseRequest{"p", "s", "t", {}}));
  EXPECT_EQ(f.server.Last().body, R"({"profile":"p","service_id":"s","token":"t"})");
  ASSERT_TRUE(f.client.Receive(Bg(), "https://x/#k"));
  EXPECT_EQ(f.server.Last().body, R"({"source":"https://x/#k"})");
  ASSERT_TRUE(f.client.GetTransfer(Bg(), "t 1"));
  EXPECT_EQ(f.server.Last().Line(), "GET /v1/transfers/t%201");

  auto g = Fixture::Json(200, R"({"slot":{"cue_id":"c","history_id":"h","actions":[{"key":"host.open/url","kind":"host_open","title":"Open"}],"expires_at_ms":5}})");
  auto slot = g.client.KeepAliveCue(Bg(), "c");
  ASSERT_TRUE(slot);
  ASSERT_TRUE(slot->slot);
  EXPECT_EQ(slot->slot->actions.at(0).kind, "host_open");
}

TEST(DiagnosticsRoutes, BodiesStatusesAndArchive) {
  auto f = Fixture([](const RecordedRequest& req) {
    if (req.target == "/v1/diagnostics/exception") return EmptyReply(200);
    if (req.target.rfind("/v1/diagnostics/", 0) == 0 && req.method == "POST") return EmptyReply(204);
    if (req.target == "/v1/desktop/update/archive/good") return JsonReply(200, "ARCHIVE");
    if (req.target.rfind("/v1/desktop/update/archive/", 0) == 0) return JsonReply(404, R"({"error":"x"})");
    if (req.target == "/v1/desktop/update/candidate") return JsonReply(200, R"({"token":"","manifest":null})");
    return JsonReply(200, R"({"token":"tok"})");
  });
  auto& c = f.client;
  ASSERT_TRUE(c.SetLogLevel(Bg(), "remote", "debug", 900));
  EXPECT_EQ(f.server.Last().body, R"({"target":"remote","level":"debug","duration_seconds":900})");
  ASSERT_TRUE(c.ResetLogLevel(Bg(), "local"));
  EXPECT_EQ(f.server.Last().Line(), "DELETE /v1/diagnostics/log-level?target=local");
  ASSERT_TRUE(c.ResetLogLevel(Bg(), "local&x=1"));
  EXPECT_EQ(f.server.Last().Line(), "DELETE /v1/diagnostics/log-level?target=local%26x%3D1");
  ASSERT_TRUE(c.SendResourceSample(Bg(), Json{{"cpu", 1}}));
  auto ex = c.SendException(Bg(), Json::object());
  EXPECT_FALSE(ex);
  ASSERT_TRUE(c.SetDesktopUpdatePreferences(Bg(), std::nullopt, false, ""));
  EXPECT_EQ(f.server.Last().body, R"({"auto_download_update":false})");
  auto cand = c.DesktopUpdateCandidate(Bg(), "2.4.0-build.1", "key");
  ASSERT_TRUE(cand);
  EXPECT_EQ(cand->token, "");
  EXPECT_EQ(f.server.Last().body, R"({"current_version":"2.4.0-build.1","public_key":"key"})");
  auto archive = c.OpenDesktopUpdate(Bg(), "good");
  ASSERT_TRUE(archive);
  EXPECT_EQ(*(*archive)->ReadAll(100), "ARCHIVE");
  auto missing = c.OpenDesktopUpdate(Bg(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "desktop update archive is unavailable");
  EXPECT_EQ(*c.RotateExternalAPIToken(Bg()), "tok");
  EXPECT_EQ(f.server.Last().Line(), "POST /v1/external-api/token/rotate");
}

}  // namespace
}  // namespace kivo::api
