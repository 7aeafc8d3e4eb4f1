// The engine's calls into neighbours that are not built yet: the start-up
// phases of New, the plug-in performance tracker, and the periodic sweep's
// retry of pairing candidates and LAN direct resume sweep.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::TestDir;
using testing::TestOptions;

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    // Returns a copy made under the lock, so a caller can compare it while other tasks go on
    // adding lines.
    std::lock_guard l(mu);
    return lines;
  }
};

class Phases final : public StartupPhases {
 public:
  explicit Phases(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::function<void(const std::optional<Error>&)> Begin(std::string_view name) override {
    // The returned function runs when the phase ends, after `name` may be gone, so it owns a copy
    // of the text and its own reference to the log. No error gives "store_open:ok"; a kInternal
    // error gives "store_open:internal".
    return [log = log_, n = std::string(name)](const std::optional<Error>& err) {
      log->Add(n + ":" + (err ? AsError(*err).code() : std::string("ok")));
    };
  }

 private:
  std::shared_ptr<Log> log_;
};

class Tracker final : public PerfTracker {
 public:
  explicit Tracker(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void Start(std::string_view run_id, int64_t) override { log_->Add("perf start " + std::string(run_id)); }
  // Leaves no line, so the exact comparisons below don't depend on how many executions are
  // reported.
  void RecordExec(std::string_view, runtime::Duration) override {}
  void Stop() override { log_->Add("perf stop"); }

 private:
  std::shared_ptr<Log> log_;
};

// The least plug-in slot, logging when it closes.
class ClosingPlugins final : public PluginSlot {
 public:
  explicit ClosingPlugins(std::shared_ptr<Log> log) : inner_(NewLeastPlugins()), log_(std::move(log)) {}
  std::vector<std::string> SyncBackendIDs(const std::vector<PluginInstance>& i) override {
    return inner_->SyncBackendIDs(i);
  }
  Result<std::vector<PluginInstance>> FromLua(const std::vector<LuaPluginSpec>& s) override {
    return inner_->FromLua(s);
  }
  Status Load(const runtime::Context& ctx, const std::vector<PluginInstance>& i) override {
    return inner_->Load(ctx, i);
  }
  void StartEnrichment(const runtime::Context&) override {}
  void StopEnrichment() override {}
  void NotifyObservers(std::string_view) override {}
  void Close(const runtime::Context&) override { log_->Add("plugins close"); }

 private:
  std::unique_ptr<PluginSlot> inner_;
  std::shared_ptr<Log> log_;
};

TEST(NeighbourCalls, StartupPhasesEndWithTheirStepsError) {
  const std::vector<std::string> all = {"store_open:ok",   "history_open:ok", "identity_open:ok",
                                        "plugins_load:ok", "cache_open:ok",   "startup_cleanup:ok"};
  struct Case {
    std::string fail_at;
    std::vector<std::string> want;
  };
  // A failing step ends its phase with the error, and no later phase may leave a line.
  // "default_name" has no phase of its own: it fails inside identity_open, so that row ends with
  // "identity_open:internal".
  const std::vector<Case> cases = {
      {"", all},
      {"store_open", {"store_open:internal"}},
      {"history_open", {"store_open:ok", "history_open:internal"}},
      {"default_name", {"store_open:ok", "history_open:ok", "identity_open:internal"}},
      {"plugins_load", {"store_open:ok", "history_open:ok", "identity_open:ok", "plugins_load:internal"}},
      {"cache_open",
       {"store_open:ok", "history_open:ok", "identity_open:ok", "plugins_load:ok", "cache_open:internal"}},
  };
  for (const auto& c : cases) {
    TestDir tmp;
    auto log = std::make_shared<Log>();
    Options o = TestOptions(tmp / "d");
    o.startup_phases = std::make_shared<Phases>(log);
    NewSeams seams;
    if (!c.fail_at.empty()) {
      // Takes its own copy of the step name and fails only on an exact match, so the steps before
      // it do their real work. The empty case leaves `fail_at` unset.
      seams.fail_at = [step = c.fail_at](std::string_view s) -> Status {
        if (s == step) return Fail(NewErr(kInternal, "injected"));
        return Ok();
      };
    }
    auto e = Engine::New(Bg(), o, std::move(seams));
    EXPECT_EQ(static_cast<bool>(e), c.fail_at.empty()) << c.fail_at;
    // Compares the whole list, so a missing, repeated or extra phase fails too.
    EXPECT_EQ(log->Get(), c.want) << c.fail_at;
    if (e) {
      ASSERT_TRUE((*e)->Close(Bg()));
    }
  }
}

TEST(NeighbourCalls, PerfTrackerRunsFromLoadUntilThePluginsClose) {
  TestDir tmp;
  auto log = std::make_shared<Log>();
  Options o = TestOptions(tmp / "d");
  o.perf_tracker = std::make_shared<Tracker>(log);
  NewSeams seams;
  // Shares the tracker's log, which is what makes the order of "perf stop" and "plugins close"
  // visible.
  seams.slots.plugins = std::make_unique<ClosingPlugins>(log);
  auto e = Engine::New(Bg(), o, std::move(seams));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(log->Get(), (std::vector<std::string>{"perf start " + (*e)->instance_id()}));
  ASSERT_TRUE((*e)->Close(Bg()));
  // The tracker must stop once, and before the plug-ins close.
  EXPECT_EQ(log->Get(),
            (std::vector<std::string>{"perf start " + (*e)->instance_id(), "perf stop", "plugins close"}));
}

// The least device and peer slots, counting the sweep's calls.
class CountingDevices final : public DeviceSlot {
 public:
  CountingDevices() : inner_(NewLeastDevices()) {}
  Result<std::vector<Device>> ListLocked() override { return inner_->ListLocked(); }
  Result<Device> Get(std::string_view id) override { return inner_->Get(id); }
  void AnnounceChanged(const std::vector<std::string>& ids) override { inner_->AnnounceChanged(ids); }
  PairingCode PairingCodeLocked(int64_t now) override { return inner_->PairingCodeLocked(now); }
  void StopPairingTimerLocked() override { inner_->StopPairingTimerLocked(); }
  // Counts without forwarding, so the number is exactly how often the engine asked.
  void RetryCandidates(const runtime::Context&) override { ++retries; }
  // Atomic because the sweep's work may run on another thread than the test's reads.
  std::atomic<int> retries{0};

 private:
  std::unique_ptr<DeviceSlot> inner_;
};

TEST(NeighbourCalls, TheSweepRetriesCandidatesWhileRunning) {
  TestDir tmp;
  // Declared before the engine so that it is destroyed after it; the engine keeps a pointer to
  // this clock.
  runtime::FakeClock clock;
  auto devices = std::make_unique<CountingDevices>();
  // Taken before the move empties `devices`; valid only as long as the engine keeps the slot.
  CountingDevices* counted = devices.get();
  NewSeams seams;
  seams.clock = &clock;
  seams.slots.devices = std::move(devices);
  auto e = Engine::New(Bg(), TestOptions(tmp / "d"), std::move(seams));
  ASSERT_TRUE(e) << e.error().Text();
  // One whole interval makes a sweep due, and waiting on the group lets its work finish. Without
  // the wait, a count of 0 could merely mean the read came too early.
  clock.Advance(kHistorySweepInterval);
  (*e)->op_wg().Wait();
  EXPECT_EQ(counted->retries, 0) << "not running yet";
  ASSERT_TRUE((*e)->Start(Bg()));
  clock.Advance(kHistorySweepInterval);
  (*e)->op_wg().Wait();
  // Only the interval after Start counts: two intervals have passed, yet the total is 1.
  EXPECT_EQ(counted->retries, 1);
  ASSERT_TRUE((*e)->Close(Bg()));
}

}  // namespace
}  // namespace kivo::engine
