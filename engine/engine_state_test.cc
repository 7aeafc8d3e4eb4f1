#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/runtime/signal.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::NextEvents;
using testing::TestDir;

std::unique_ptr<Engine> MustNew(Options o, NewSeams seams = {}) {
  auto e = Engine::New(Bg(), std::move(o), std::move(seams));
  EXPECT_TRUE(e) << e.error().Text();
  return e ? std::move(*e) : nullptr;
}

// A road with operations and received entries, to see what the state copies.
class TableRoad final : public RoadSlot {
 public:
  std::vector<Operation> ops;
  std::vector<ReceivedContent> received;
  runtime::Duration last_ttl{};
  std::vector<Operation> OperationsLocked(int64_t, runtime::Duration ttl) override {
    last_ttl = ttl;
    return ops;
  }
  std::vector<ReceivedContent> ReceivedLocked(int64_t) override { return received; }
  std::optional<ActiveApply> ActiveApplyLocked() override { return std::nullopt; }
  bool KillApplyTicketLocked(bool) override { return false; }
  void ReportKilledApply(const runtime::Context&) override {}
  void ResetObservationLocked() override {}
  void DropReceivedLocked() override {}
  void StopTimersLocked() override {}
};

// The least content slot that keeps the history host the engine binds, so a
// test can report history changes as the real history does after a commit.
class HostKeepingContent final : public ContentSlot {
 public:
  explicit HostKeepingContent(runtime::Clock& clock) : inner_(NewLeastContent(clock)) {}
  void BindHost(HistoryHost& host) override { host_ = &host; }
  HistoryHost& host() const { return *host_; }

  Result<std::vector<std::string>> OpenHistory(const std::string& dir, store::Store& db, int64_t budget,
                                               const HistoryCleanupSettings& c, int64_t now) override {
    return inner_->OpenHistory(dir, db, budget, c, now);
  }
  std::vector<std::string> SweepExpired(int64_t now_ms) override { return inner_->SweepExpired(now_ms); }
  Status OpenFileCache(const std::string& dir, store::Store& db) override { return inner_->OpenFileCache(dir, db); }
  bool HasFileCache() const override { return inner_->HasFileCache(); }
  void DeferStartupCleanup() override { inner_->DeferStartupCleanup(); }
  void StartupCleanup() override { inner_->StartupCleanup(); }
  void SetCleanupSettingsLocked(const HistoryCleanupSettings& c) override { inner_->SetCleanupSettingsLocked(c); }
  void CleanupHistory() override { inner_->CleanupHistory(); }
  void EnforceStorageBudget() override { inner_->EnforceStorageBudget(); }
  void ReapFileCache() override { inner_->ReapFileCache(); }
  void DropAll() override { inner_->DropAll(); }

 private:
  std::unique_ptr<ContentSlot> inner_;
  HistoryHost* host_ = nullptr;
};

// An engine over HostKeepingContent; `content` is set to its slot.
std::unique_ptr<Engine> NewWithHistoryHost(const std::string& dir, HostKeepingContent*& content) {
  auto slot = std::make_unique<HostKeepingContent>(runtime::SystemClock());
  content = slot.get();
  NewSeams seams;
  seams.slots.content = std::move(slot);
  return MustNew({.data_dir = dir}, std::move(seams));
}

TEST(EngineState, FreshStateAsJson) {
  TestDir tmp;
  auto e = MustNew({.data_dir = tmp / "d"});
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  auto st = e->GetState(Bg());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->instance_id, e->instance_id());
  EXPECT_EQ(st->instance_id.size(), 16u);
  EXPECT_EQ(st->lifecycle, kLifecycleRunning);
  EXPECT_EQ(st->runtime, kRuntimeActive);
  EXPECT_TRUE(ValidDeviceID(st->self.id)) << st->self.id;
  auto j = StateToJson(*st);
  for (const char* list : {"devices", "operations", "received"}) {
    ASSERT_TRUE(j[list].is_array()) << list;
    EXPECT_TRUE(j[list].empty()) << list;
  }
  EXPECT_TRUE(j["capabilities"]["host"]["read_formats"].is_array());
  EXPECT_TRUE(j["revision"].is_string());
  EXPECT_TRUE(j["history_revision"].is_string());
  EXPECT_FALSE(j.contains("active_apply"));
  EXPECT_EQ(j["pairing_code"], nlohmann::ordered_json({{"active", false}}));
}

TEST(EngineState, AccessKeyNeverLeavesAndNameFallsBack) {
  TestDir tmp;
  Options o{.data_dir = tmp / "d"};
  o.settings = DefaultSettings();
  o.settings.sync.relay.access_key = "s3cret-key";
  o.settings.device_name = "   ";
  auto e = MustNew(o);
  ASSERT_TRUE(e);
  auto st = e->GetState(Bg());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->settings.value.sync.relay.access_key, "");
  EXPECT_TRUE(st->settings.value.sync.relay.has_access_key);
  EXPECT_EQ(StateToJson(*st).dump().find("s3cret"), std::string::npos);
  EXPECT_FALSE(st->self.name.empty());
  EXPECT_NE(st->self.name, "   ");
  auto sub = e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->Snapshot().settings.value.sync.relay.access_key, "");
}

TEST(EngineState, HandedOutStatesShareNothing) {
  TestDir tmp;
  auto road = std::make_unique<TableRoad>();
  Operation op;
  op.id = "op-1";
  op.targets = std::vector<TargetStatus>{{.key = "t1"}};
  road->ops.push_back(op);
  ReceivedContent rc;
  rc.receipt_id = "r1";
  rc.content.parts.push_back({.kind = "representation", .mime = "text/plain", .size = 3});
  road->received.push_back(rc);
  auto* r = road.get();
  NewSeams seams;
  seams.slots.road = std::move(road);
  Options o{.data_dir = tmp / "d"};
  o.host_capabilities.read_formats = {"text/plain"};
  auto e = MustNew(o, std::move(seams));
  ASSERT_TRUE(e);
  auto a = e->GetState(Bg());
  ASSERT_TRUE(a);
  EXPECT_EQ(r->last_ttl, e->resources().operation_ttl);
  a->operations[0].targets->push_back({.key = "t2"});
  a->received[0].content.parts.clear();
  a->capabilities.host.read_formats.push_back("image/png");
  a->settings.value.backend_policies["x"] = {};
  auto b = e->GetState(Bg());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->operations[0].targets->size(), 1u);
  EXPECT_EQ(b->received[0].content.parts.size(), 1u);
  EXPECT_EQ(b->capabilities.host.read_formats, std::vector<std::string>{"text/plain"});
  EXPECT_TRUE(b->settings.value.backend_policies.empty());
}

// Events follow the snapshot in revision order; a reader that falls behind
// gets "resync_required" once, then the end of its stream.
TEST(EngineState, EventsInRevisionOrderAndOverflowOnce) {
  TestDir tmp;
  Options o{.data_dir = tmp / "d"};
  o.resources.event_buffer = 4;
  auto e = MustNew(o);
  ASSERT_TRUE(e);
  auto sub = e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  const uint64_t base = (*sub)->Snapshot().revision;
  ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeSuspended));  // runtime, capabilities
  auto evs = NextEvents(**sub, 2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].revision, base + 1);
  EXPECT_EQ(evs[1].revision, base + 2);
  EXPECT_EQ(evs[0].instance_id, e->instance_id());

  for (int i = 0; i < 3; ++i) {  // 6 events into a queue of 4
    ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeActive));
    ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeSuspended));
  }
  auto ev = (*sub)->Next(Bg());
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().code(), kResyncRequired);
  ev = (*sub)->Next(Bg());
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().Is(kEndOfStream));

  // A new subscription starts from a snapshot at the current revision.
  auto again = e->SubscribeEvents(Bg());
  ASSERT_TRUE(again);
  auto st = e->GetState(Bg());
  ASSERT_TRUE(st);
  EXPECT_EQ((*again)->Snapshot().revision, st->revision);
  EXPECT_EQ(st->revision, base + 14);
}

// Writers change the settings (whose device name spells the settings
// revision) and the runtime state (which adds or drops a capability
// restriction) while readers read the state. Every state read must be one
// revision whole: its fields agree with each other, two reads at the same
// revision are the same state, a reader never goes back, a writer reads its
// own change, and a subscriber that hears of a revision reads a state at
// least that new.
TEST(EngineState, ReadersSeeOneRevisionWhole) {
  TestDir tmp;
  HostKeepingContent* content = nullptr;
  auto e = NewWithHistoryHost(tmp / "d", content);
  ASSERT_TRUE(e);
  constexpr int kWrites = 150;
  constexpr int kReaders = 4;
  std::atomic<int> writers_left{3};
  std::atomic<bool> torn{false};
  auto fail = [&](const std::string& why) {
    torn = true;
    ADD_FAILURE() << why;
  };

  auto check = [&](const State& s) {
    if (s.settings.revision > 1 && (s.self.name != s.settings.value.device_name ||
                                    s.settings.value.device_name != fmt::format("n{}", s.settings.revision))) {
      fail(fmt::format("settings torn at revision {}: {} / {} @{}", s.revision, s.self.name,
                       s.settings.value.device_name, s.settings.revision));
    }
    const auto& r = s.capabilities.restrictions;
    const bool restricted = std::find(r.begin(), r.end(), "suspended") != r.end();
    if (restricted != (s.runtime == kRuntimeSuspended)) {
      fail(fmt::format("runtime and capabilities torn at revision {}", s.revision));
    }
  };

  auto first = e->GetState(Bg());
  ASSERT_TRUE(first);
  const Settings base = first->settings.value;
  // The writers start once every reader has read once: on a loaded machine
  // they could otherwise be done before a reader ran at all.
  std::latch readers_ready(kReaders);
  std::thread settings_writer([&] {
    readers_ready.wait();
    uint64_t rev = first->settings.revision;
    for (int i = 0; i < kWrites && !torn; ++i) {
      Settings next = base;
      next.device_name = fmt::format("n{}", rev + 1);
      auto got = e->UpdateSettings(Bg(), {.expected_revision = rev, .value = next});
      if (!got) {
        fail(got.error().Text());
        break;
      }
      rev = got->revision;
      auto st = e->GetState(Bg());
      if (!st || st->settings.revision < rev) fail("a writer did not read its own settings change");
    }
    --writers_left;
  });
  std::thread runtime_writer([&] {
    readers_ready.wait();
    for (int i = 0; i < kWrites && !torn; ++i) {
      const std::string_view want = i % 2 == 0 ? kRuntimeSuspended : kRuntimeActive;
      if (auto s = e->SetRuntimeState(Bg(), want); !s) {
        fail(s.error().Text());
        break;
      }
      auto st = e->GetState(Bg());
      if (!st || st->runtime != want) fail("a writer did not read its own runtime change");
    }
    --writers_left;
  });

  // History changes move the revision alone, between the other writers'.
  std::thread history_writer([&] {
    readers_ready.wait();
    for (int i = 0; i < kWrites && !torn; ++i) {
      auto before = e->GetState(Bg());
      content->host().HistoryChanged({fmt::format("item{}", i)});
      auto st = e->GetState(Bg());
      if (!before || !st || st->revision <= before->revision) {
        fail("a writer did not read the revision of its own history change");
      }
    }
    --writers_left;
  });

  std::vector<std::map<uint64_t, std::string>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int k = 0; k < kReaders; ++k) {
    readers.emplace_back([&, k] {
      uint64_t last = 0;
      bool counted = false;
      do {
        auto st = e->GetState(Bg());
        if (!counted) {
          counted = true;
          readers_ready.count_down();
        }
        if (!st) {
          fail(st.error().Text());
          return;
        }
        if (st->revision < last) fail(fmt::format("a reader went back from {}", last));
        last = st->revision;
        check(*st);
        seen[k].emplace(st->revision, StateToJson(*st).dump());
      } while (writers_left.load() > 0 && !torn);
    });
  }
  auto sub = e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  check((*sub)->Snapshot());
  std::thread follower([&] {
    while (writers_left.load() > 0 && !torn) {
      auto ev = (*sub)->Next(Bg());
      if (!ev) return;  // resync or closed: enough was followed
      auto st = e->GetState(Bg());
      if (!st || st->revision < ev->revision) {
        fail(fmt::format("a state read after event {} is older", ev->revision));
      }
    }
  });

  settings_writer.join();
  runtime_writer.join();
  history_writer.join();
  for (auto& t : readers) t.join();
  (*sub)->Close();
  follower.join();

  std::map<uint64_t, std::string> all;
  size_t reads = 0;
  for (const auto& m : seen) {
    reads += m.size();
    for (const auto& [rev, json] : m) {
      auto [it, fresh] = all.emplace(rev, json);
      if (!fresh) {
        EXPECT_EQ(it->second, json) << "two states at revision " << rev;
      }
    }
  }
  EXPECT_GT(reads, 0u);
  auto last = e->GetState(Bg());
  ASSERT_TRUE(last);
  check(*last);
  EXPECT_EQ(last->settings.revision, first->settings.revision + kWrites);
}

// Runs `read` on a thread of its own while another holds the engine's main
// mutex (the road's hold, as a slow road step would); whether it ended
// within 20 s, before the hold was let go.
bool ReadEndsWhileTheEngineLockIsHeld(Engine& e, const std::function<void()>& read) {
  runtime::Signal held, release, done;
  std::thread writer([&] {
    e.WithRoad([&](const RoadView&) {
      held.Fire();
      release.Wait();
    });
  });
  held.Wait();
  std::thread reader([&] {
    read();
    done.Fire();
  });
  const bool ended = base::testing::WaitUntil([&] { return done.Fired(); }, std::chrono::seconds(20));
  release.Fire();
  writer.join();
  reader.join();
  return ended;
}

// A writer that holds the engine's main mutex does not keep status, search
// or history reads waiting while nothing it changed has been committed yet.
TEST(EngineState, ReadsDoNotWaitForAWriterHoldingTheEngineLock) {
  TestDir tmp;
  auto e = MustNew({.data_dir = tmp / "d"});
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  auto before = e->GetState(Bg());
  ASSERT_TRUE(before);

  std::optional<Result<State>> got;
  bool listed = false;
  const bool done = ReadEndsWhileTheEngineLockIsHeld(*e, [&] {
    got = e->GetState(Bg());
    // Its answer is the search slot's; what counts here is that it returns.
    (void)e->SearchHistory(Bg(), HistorySearchRequest{});
    listed = static_cast<bool>(e->ListChannels(Bg()));
    (void)e->ListHistory(Bg(), ListHistoryRequest{.limit = 1});
  });
  ASSERT_TRUE(done) << "a read waited for the writer";
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().Text() : "no read");
  EXPECT_EQ((*got)->revision, before->revision);
  EXPECT_EQ(StateToJson(**got), StateToJson(*before));
  EXPECT_TRUE(listed);
}

// A history change moves only the revision of what a state shows: the read
// after it finds the next state already published and takes no engine lock,
// even while a writer holds that lock.
TEST(EngineState, AHistoryChangePublishesTheNextStateWithoutTheEngineLock) {
  TestDir tmp;
  HostKeepingContent* content = nullptr;
  auto e = NewWithHistoryHost(tmp / "d", content);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  auto before = e->GetState(Bg());
  ASSERT_TRUE(before);
  for (int i = 0; i < 3; ++i) content->host().HistoryChanged({fmt::format("item{}", i)});

  std::optional<Result<State>> got;
  const bool done = ReadEndsWhileTheEngineLockIsHeld(*e, [&] { got = e->GetState(Bg()); });
  ASSERT_TRUE(done) << "the read after a history change waited for the engine lock";
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().Text() : "no read");
  EXPECT_EQ((*got)->revision, before->revision + 3);
  State expected = *before;
  expected.revision = (*got)->revision;
  EXPECT_EQ(StateToJson(**got), StateToJson(expected));
}

}  // namespace
}  // namespace kivo::engine
