// The node's plug-in port: the JSON records and how the node's failures
// reach the routes.
#include <gtest/gtest.h>

#include "app/service/internal/host/node.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

// The bare record is compared as a whole, so a key that starts to be written when empty, or stops
// being written, fails the test.
TEST(PluginJson, KeysLeftOutWhenEmptyAndAlwaysWritten) {
  api::PluginInfo bare;
  bare.id = "p.act";
  bare.implementation_id = "p.act";
  bare.kind = "go";
  bare.version = "1.0.0";
  bare.source = "local";
  nlohmann::json j = PluginInfoJson(bare);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"implementation_id":"p.act","capabilities":[],"id":"p.act",
      "version":"1.0.0","kind":"go","source":"local","configured_enabled":false,"has_settings":false,
      "restart_required":false})"));

  api::PluginInfo full = bare;
  // Four bytes, the first outside ASCII. Base64 turns the first three into "iVBO" and the one left
  // over into "Rw==".
  full.icon_png = std::string("\x89PNG", 4);
  // The empty summary must vanish from the JSON while the language entry stays.
  full.i18n["de"] = {"Teilen", ""};
  // Only the first list is filled. The two empty ones and the timeout of 0 have to be missing from
  // the expected action.
  full.actions = {{"share", "p.act/share", "Share", {"text"}, {}, {}, 0}};
  full.external_channels = true;
  full.running_version = "0.9.0";
  full.needs_settings = true;
  j = PluginInfoJson(full);
  EXPECT_EQ(j["icon_png"], "iVBORw==");
  EXPECT_EQ(j["i18n"], nlohmann::json::parse(R"({"de":{"name":"Teilen"}})"));
  EXPECT_EQ(j["actions"], nlohmann::json::parse(R"([{"id":"share","key":"p.act/share","title":"Share",
      "accepts":["text"]}])"));
  EXPECT_EQ(j["external_channels"], true);
  EXPECT_EQ(j["running_version"], "0.9.0");
  EXPECT_EQ(j["needs_settings"], true);

  api::PluginSettings s;
  s.revision = "r1";
  s.schema.text = R"({"type":"object"})";
  s.values.text = R"({"a":1})";
  s.secrets["token"] = true;
  EXPECT_EQ(PluginSettingsJson(s), nlohmann::json::parse(R"({"revision":"r1","schema":{"type":"object"},
      "values":{"a":1},"secrets":{"token":true},"restart_required":false})"));
}

TEST(PluginPort, OffersThePluginSetsAndPassesRefusals) {
  fsutil::testing::TestDir dir;
  // The manager is declared before the node, which gets a raw pointer to it, and so is destroyed
  // after it.
  auto m = localconfig::Manager::Open(dir / "config.toml");
  ASSERT_TRUE(m);
  Options o;
  o.dir = dir.path();
  o.settings = m->get();
  o.custom_net = true;
  o.lua_dir = dir / "lua";
  auto n = Node::Open(runtime::Context::Background(), std::move(o));
  ASSERT_TRUE(n) << n.error().Text();
  // Borrowed from the node, so it is used only before Close.
  server::PluginsPort& a = (*n)->PluginsApi();
  auto ctx = runtime::Context::Background();
  for (auto set : {server::OptionalSet::kPlugins, server::OptionalSet::kInstallPlugin,
                   server::OptionalSet::kStartPlugin, server::OptionalSet::kRollbackPlugin})
    EXPECT_TRUE(a.Offers(set));
  EXPECT_EQ(*a.Plugins(ctx), nlohmann::json::array());
  auto market = a.PluginMarketplace(ctx, false);
  ASSERT_TRUE(market);
  EXPECT_EQ((*market)["source"], "bundled");
  EXPECT_EQ((*market)["plugins"], nlohmann::json::array());

  // Nothing is installed, so the start ends in the node's own refusal. Status and reason must come
  // through the port unchanged.
  auto start = a.StartPlugin(ctx, "p.act");
  ASSERT_FALSE(start);
  auto r = api::AsRefusal(start.error());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "not_found");
  // The plug-in is looked up before the revision is compared, so the made-up revision "x" gives
  // "not found" and not a conflict.
  auto settings = a.SavePluginSettings(ctx, "p.act", nlohmann::json{{"revision", "x"}, {"values", {{"a", 1}}}});
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().Text(), "plugin settings not found");
  (void)(*n)->Close(ctx);
}

}  // namespace
}  // namespace kivo::host
