#include "app/service/internal/host/lua_watch.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::host {
namespace {

class FakeScanner final : public LuaScanner {
 public:
  std::map<std::string, LuaScript> Scan(const std::string&) override {
    scans++;
    std::lock_guard<std::mutex> l(mu);
    return disk;
  }
  std::mutex mu;
  std::map<std::string, LuaScript> disk;
  std::atomic<int> scans{0};
};

struct Fixture {
  Fixture() {
    scanner = std::make_shared<FakeScanner>();
    running["a"] = {"a", "/lua/a", "return 1", "a 1.0 processor"};
    running["b"] = {"b", "/lua/b", "return 2", "b 1.0 processor"};
    scanner->disk = running;
    LuaWatchHooks h;
    h.scanner = scanner;
    h.reload = [this](const runtime::Context&, const std::string& id, const std::string& src) -> Status {
      reloads.push_back(id + ":" + src);
      if (src == "bad") return Fail(engine::NewErr(engine::kResourceExhausted, "the Lua plugin exceeded its limits"));
      return Ok();
    };
    h.mark_restart = [this](const std::string& k) { marked.insert(k); };
    h.logf = [this](const std::string& line) { lines.push_back(line); };
    watch = std::make_unique<LuaWatch>("/lua", running, mu, h, clock);
  }
  runtime::FakeClock clock;
  base::Mutex mu;
  std::shared_ptr<FakeScanner> scanner;
  std::map<std::string, LuaScript> running;
  std::vector<std::string> reloads, lines;
  std::set<std::string> marked;
  std::unique_ptr<LuaWatch> watch;
};

TEST(LuaWatchTest, RescanReloadsChangedScriptsOnly) {
  Fixture f;
  auto bg = runtime::Context::Background();
  f.watch->Rescan(bg);  // nothing changed (a touch without a new source)
  EXPECT_TRUE(f.reloads.empty());
  f.scanner->disk["a"].source = "return 10";
  f.scanner->disk["b"].source = "bad";
  f.watch->Rescan(bg);
  EXPECT_EQ(f.reloads, (std::vector<std::string>{"a:return 10", "b:bad"}));
  EXPECT_EQ(f.watch->Running()["a"].source, "return 10");
  EXPECT_EQ(f.watch->Running()["b"].source, "return 2");  // kept
  EXPECT_EQ(f.lines, (std::vector<std::string>{"lua: a: reloaded",
                                               "lua: b: reload failed (resource_exhausted), keeping the running one"}));
  EXPECT_TRUE(f.marked.empty());
}

TEST(LuaWatchTest, ChangedDescriptionAsksForARestartAndAVanishedOneKeepsRunning) {
  Fixture f;
  f.scanner->disk["a"].description = "a 1.1 processor action";
  f.scanner->disk["a"].source = "return 10";
  f.scanner->disk.erase("b");
  f.watch->Rescan(runtime::Context::Background());
  EXPECT_TRUE(f.reloads.empty());
  EXPECT_EQ(f.marked, std::set<std::string>{"plugins.lua"});
  EXPECT_EQ(f.lines, (std::vector<std::string>{"lua: a: manifest changed, restart to apply",
                                               "lua: b: script unavailable, keeping the running one"}));
}

TEST(LuaWatchTest, EditsInABurstGiveOneRescan) {
  fsutil::testing::TestDir dir;
  Fixture f;
  f.running["a"].dir = dir.path();
  LuaWatchHooks h;
  h.scanner = f.scanner;
  std::atomic<int> reloads{0};
  h.reload = [&](const runtime::Context&, const std::string&, const std::string&) -> Status {
    reloads++;
    return Ok();
  };
  h.mark_restart = [](const std::string&) {};
  h.logf = [](const std::string&) {};
  LuaWatch w(dir.path(), {{"a", f.running["a"]}}, f.mu, h, f.clock);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&] { w.Watch(ctx); });
  {
    std::lock_guard<std::mutex> l(f.scanner->mu);
    f.scanner->disk["a"].source = "return 11";
  }
  // Saves until the watch has armed its debounce timer, then a few more.
  while (f.clock.PendingTimers() == 0) {
    fsutil::testing::WriteFile(dir / "main.lua", "return 11");
    std::this_thread::yield();
  }
  for (int i = 0; i < 3; i++) fsutil::testing::WriteFile(dir / "main.lua", "return 11");
  // The watch thread may still be reading the last saves' events when the
  // clock moves, and such a late one starts the delay again: move the clock
  // until the rescan has run (bounded), then check it ran once for all.
  for (int i = 0; i < 200 && f.scanner->scans == 0; i++) {
    f.clock.Advance(kLuaDebounce);
    if (f.scanner->scans == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.scanner->scans, 1);
  EXPECT_EQ(reloads, 1);
  cancel();
  t.join();
}

}  // namespace
}  // namespace kivo::host
