#include "app/service/internal/host/lua_watch.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::host {
namespace {

// The bytes of inotify events queued and not yet read, over every inotify
// instance of this process: 0 once the watch has read all that was saved.
int UnreadInotifyBytes() {
  int total = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target) != "anon_inode:inotify") {
      continue;
    }
    int queued = 0;
    if (::ioctl(std::stoi(e->d_name), FIONREAD, &queued) == 0) total += queued;
  }
  ::closedir(d);
  return total;
}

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

  // Hooks over this fixture's scanner that hand each reload to `reload`
  // and ignore restarts and log lines.
  LuaWatchHooks HooksWith(std::function<Status(const runtime::Context&, const std::string&, const std::string&)> reload) {
    LuaWatchHooks h;
    h.scanner = scanner;
    h.reload = std::move(reload);
    h.mark_restart = [](const std::string&) {};
    h.logf = [](const std::string&) {};
    return h;
  }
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
  std::atomic<int> reloads{0};
  LuaWatchHooks h = f.HooksWith([&](const runtime::Context&, const std::string&, const std::string&) -> Status {
    reloads++;
    return Ok();
  });
  LuaWatch w(dir.path(), {{"a", f.running["a"]}}, f.mu, h, f.clock);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&] { w.Watch(ctx); });
  // The watch compares once when it starts; the burst comes after that.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return f.scanner->scans == 1; }, std::chrono::seconds(10)));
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
  // Time moves once the watch has read every save's event: a save read
  // after the delay had passed would rightly start a rescan of its own (on
  // a real clock the saves of one burst are never that far apart).
  ASSERT_TRUE(base::testing::WaitUntil([] { return UnreadInotifyBytes() == 0; }, std::chrono::seconds(10)));
  f.clock.Advance(kLuaDebounce);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return reloads > 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(f.scanner->scans, 2);
  EXPECT_EQ(reloads, 1);
  cancel();
  t.join();
}

// A save made after the scripts were loaded but before the watch began
// leaves no event; the watch's first comparison reloads it all the same.
TEST(LuaWatchTest, AnEditBeforeTheWatchStartsIsReloaded) {
  fsutil::testing::TestDir dir;
  Fixture f;
  f.running["a"].dir = dir.path();
  f.scanner->disk["a"].source = "return 11";
  std::vector<std::string> reloaded;
  std::mutex mu;
  LuaWatchHooks h = f.HooksWith([&](const runtime::Context&, const std::string& id, const std::string& src) -> Status {
    std::lock_guard<std::mutex> l(mu);
    reloaded.push_back(id + ":" + src);
    return Ok();
  });
  LuaWatch w(dir.path(), {{"a", f.running["a"]}}, f.mu, h, f.clock);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t([&] { w.Watch(ctx); });
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return !reloaded.empty();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(w.Running()["a"].source, "return 11");
  cancel();
  t.join();
  EXPECT_EQ(reloaded, std::vector<std::string>{"a:return 11"});
}

}  // namespace
}  // namespace kivo::host
