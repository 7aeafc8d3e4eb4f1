// The registry plugged into a real engine: Lua plug-ins from the options,
// observers told of start and shutdown, the public plug-in operations.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/registry/registry.h"
#include "engine/registry/test_fakes.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::engine::registry {
namespace {

using runtime::Context;

// The observer's callback writes to mu, cv and events from outside the test body; they are
// declared before the engine, so they are destroyed after it.
TEST(EngineWiring, LuaPluginsObserversAndPublicCalls) {
  fsutil::testing::TestDir dir;
  Options o;
  o.data_dir = dir / "data";
  LuaPluginSpec off;
  off.id = "acme.off";
  off.version = "1";
  off.api_version = "1";
  off.capabilities = {"processor"};
  // Not valid Lua. Engine::New still succeeds below, so a disabled spec must not have its source
  // loaded.
  off.source = "this does not compile";
  off.disabled = true;
  // Starts as a copy of the disabled spec, so the flag has to be cleared again as well as the id
  // and source.
  LuaPluginSpec good = off;
  good.id = "acme.good";
  good.disabled = false;
  good.source =
      "return {id = 'acme.good', version = '1', api_version = 1, capabilities = {'processor'},\n"
      "        process = function(ctx) ctx:add_tag('lua') end}";
  o.lua_plugins = {off, good};

  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> events;
  auto obs = std::make_shared<testing::FakeObserver>(
      testing::SpecOf("acme.watch", {"observer"}), [&](auto&, const plugin::Event& e) -> Status {
        base::MutexLock l(mu);
        events.push_back(e.kind + ":" + e.item_id);
        cv.SignalAll();
        return Ok();
      });
  o.plugins = {testing::InstanceOf(obs)};

  NewSeams seams;
  Deps deps;
  deps.data_dir = o.data_dir;
  seams.slots.plugins = NewPluginSlot(deps);
  auto e = Engine::New(Context::Background(), o, std::move(seams));
  ASSERT_TRUE(e) << e.error().Text();
  Engine& eng = **e;
  ASSERT_TRUE(eng.Start(Context::Background()));
  {
    // Start may return before the observer has been called, so the test waits for the first event.
    // It carries no item id, hence nothing after the colon.
    base::MutexLock l(mu);
    while (events.empty()) cv.Wait(mu);
    EXPECT_EQ(events[0], "app.started:");
  }
  // A disabled plug-in is not merely idle: reload does not find it at all.
  EXPECT_EQ(eng.ReloadLuaPlugin(Context::Background(), "acme.off", "").error().Text(), "not_found: no such plugin");
  EXPECT_TRUE(eng.ReloadLuaPlugin(Context::Background(), "acme.good", ""));
  EXPECT_EQ(eng.RestartPlugin(Context::Background(), "acme.good").error().Text(),
            "unsupported: this plugin runs inside the host and cannot be restarted");
  EXPECT_TRUE(eng.MatchCueActions(CueMatchQuery{"local_system", "text", {}, "x", 1, {"text/plain"}}).empty());
  ASSERT_TRUE(eng.Close(Context::Background()));
  base::MutexLock l(mu);
  // Unlike after Start there is no wait: Close must not return before the observer has had the
  // shutdown event.
  EXPECT_EQ(events.back(), "app.shutdown:");
  EXPECT_EQ(eng.ReloadLuaPlugin(Context::Background(), "acme.good", "").error().code(), "closed");
}

}  // namespace
}  // namespace kivo::engine::registry
