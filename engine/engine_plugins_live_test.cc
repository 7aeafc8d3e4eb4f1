// The engine's live plug-in operations: refusals made before the slot,
// the slot's least forms, and delegation to a filled slot.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::TestDir;

class RecordingPlugins final : public PluginSlot {
 public:
  std::vector<std::string> SyncBackendIDs(const std::vector<PluginInstance>&) override { return {}; }
  Result<std::vector<PluginInstance>> FromLua(const std::vector<LuaPluginSpec>&) override {
    return std::vector<PluginInstance>{};
  }
  Status Load(const runtime::Context&, const std::vector<PluginInstance>&) override { return Ok(); }
  void StartEnrichment(const runtime::Context&) override {}
  void StopEnrichment() override {}
  void NotifyObservers(std::string_view) override {}
  void Close(const runtime::Context&) override {}
  Status StartExternalPlugin(const runtime::Context&, const BackendSyncPolicy& p, const std::function<Status()>& commit,
                             const PluginInstance& in) override {
    calls->push_back("start " + in.id + (p.text ? " text" : ""));
    return commit();
  }
  Status StopExternalPlugin(const runtime::Context&, const std::string& id,
                            const std::function<Status()>& commit) override {
    calls->push_back("stop " + id);
    return commit();
  }
  Status ReplaceExternalPlugins(const runtime::Context&, const std::vector<PluginInstance>& next,
                                const std::function<Status()>& commit) override {
    calls->push_back("replace " + std::to_string(next.size()));
    return commit();
  }
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
};

std::string CodeOf(const Status& st) { return st ? "" : st.error().Text(); }

TEST(EnginePluginsLive, RefusalsLeastFormsAndDelegation) {
  auto ok = [] { return Ok(); };
  PluginInstance inst;
  inst.id = "p.act";
  {
    TestDir tmp;
    auto e = Engine::New(Bg(), testing::TestOptions(tmp / "d"), {});
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(CodeOf((*e)->StartExternalPlugin(Bg(), {}, nullptr, inst)),
              "unsupported: this plugin cannot be started live");
    EXPECT_EQ(CodeOf((*e)->StopExternalPlugin(Bg(), "p.act", nullptr)),
              "invalid_argument: a configuration commit is required");
    EXPECT_EQ(CodeOf((*e)->ReplaceExternalPlugins(Bg(), {}, ok)),
              "invalid_argument: plugin replacements and an installation commit are required");
    EXPECT_EQ(CodeOf((*e)->StartExternalPlugin(Bg(), {}, ok, inst)),
              "unavailable: the plug-in registry is not installed");
    EXPECT_EQ(CodeOf((*e)->StopExternalPlugin(Bg(), "p.act", ok)),
              "unavailable: the plug-in registry is not installed");
  }
  TestDir tmp;
  NewSeams seams;
  auto slot = std::make_unique<RecordingPlugins>();
  auto calls = slot->calls;
  seams.slots.plugins = std::move(slot);
  auto e = Engine::New(Bg(), testing::TestOptions(tmp / "d"), std::move(seams));
  ASSERT_TRUE(e) << e.error().Text();
  BackendSyncPolicy policy;
  policy.text = true;
  int commits = 0;
  auto counted = [&] {
    ++commits;
    return Ok();
  };
  EXPECT_TRUE((*e)->StartExternalPlugin(Bg(), policy, counted, inst));
  EXPECT_TRUE((*e)->StopExternalPlugin(Bg(), "p.act", counted));
  EXPECT_TRUE((*e)->ReplaceExternalPlugins(Bg(), {inst, inst}, counted));
  EXPECT_EQ(*calls, (std::vector<std::string>{"start p.act text", "stop p.act", "replace 2"}));
  EXPECT_EQ(commits, 3);
}

}  // namespace
}  // namespace kivo::engine
