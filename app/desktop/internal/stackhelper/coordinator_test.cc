#include "app/desktop/internal/stackhelper/coordinator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/base/base_testutil_test.h"

namespace kivo::stackhelper {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

// History items by id: kind, size and preview; an id missing here cannot
// be read.
struct FakeHistory final : HistoryReader {
  base::Mutex mu;
  std::map<std::string, std::tuple<std::string, int64_t, std::string>> items GUARDED_BY(mu);
  void Put(const std::string& id, const std::string& preview, std::string kind = "text", int64_t bytes = 5) {
    base::MutexLock l(mu);
    items[id] = {std::move(kind), bytes, preview};
  }
  int reads GUARDED_BY(mu) = 0;  // GetHistory calls
  Result<api::HistoryItem> GetHistory(const runtime::Context&, const std::string& id) override {
    base::MutexLock l(mu);
    ++reads;
    auto it = items.find(id);
    if (it == items.end()) return Fail(Error::New("history content unavailable"));
    api::HistoryItem h;
    h.id = id;
    h.kind = std::get<0>(it->second);
    h.total_bytes = std::get<1>(it->second);
    return h;
  }
  Result<std::string> HistoryPreview(const runtime::Context&, const api::HistoryItem& item) override {
    base::MutexLock l(mu);
    const std::string& p = std::get<2>(items.at(item.id));
    if (p == "<error>") return Fail(Error::New("cannot read history preview"));
    return p;
  }
  // When each item was created, for CreatedSince (items without one are
  // never listed); `unlisted` makes the listing fail.
  std::map<std::string, int64_t> created_ms GUARDED_BY(mu);
  bool unlisted GUARDED_BY(mu) = false;
  void Created(const std::string& id, const std::string& preview, int64_t ms) {
    Put(id, preview);
    base::MutexLock l(mu);
    created_ms[id] = ms;
  }
  Result<std::vector<api::HistoryItem>> CreatedSince(const runtime::Context&, int64_t from_ms, int limit) override {
    base::MutexLock l(mu);
    if (unlisted) return Fail(Error::New("kivod is not running or unavailable"));
    std::vector<std::pair<int64_t, std::string>> found;
    for (const auto& [id, ms] : created_ms) {
      if (ms >= from_ms) found.emplace_back(ms, id);
    }
    std::sort(found.begin(), found.end());
    std::vector<api::HistoryItem> out;
    for (const auto& f : found) {
      if (static_cast<int>(out.size()) >= limit) break;
      const auto& [kind, bytes, preview] = items.at(f.second);
      out.push_back(api::HistoryItem{.id = f.second, .kind = kind, .total_bytes = bytes});
    }
    return out;
  }
};

struct Fixture {
  runtime::FakeClock clock;
  FakeHistory history;
  base::Mutex mu;
  std::vector<Snapshot> reported GUARDED_BY(mu);
  int shortcut_refreshes GUARDED_BY(mu) = 0;
  Coordinator c;
  explicit Fixture(int capacity = 0)
      : c(Options{.history = &history,
                  .display_mode = [] { return std::string(); },
                  .on_state_change =
                      [this](const Snapshot& s) {
                        base::MutexLock l(mu);
                        reported.push_back(s);
                      },
                  .queue_shortcuts =
                      [this] {
                        base::MutexLock l(mu);
                        ++shortcut_refreshes;
                      },
                  .capacity = capacity,
                  .clock = &clock}) {}
  size_t Reports() {
    base::MutexLock l(mu);
    return reported.size();
  }
  Snapshot LastReport() {
    base::MutexLock l(mu);
    return reported.back();
  }
  runtime::Context ctx = runtime::Context::Background();
};

std::vector<std::string> ids(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.Items) out.push_back(e.HistoryID);
  return out;
}

TEST(StackSession, StartLoadsWhatCanBeReadUpToTheCapacityAndPicksTheMode) {
  Fixture f;
  std::vector<std::string> sixty;
  for (int i = 0; i < 60; ++i) {
    sixty.push_back(fmt::format("h{}", i));
    f.history.Put(sixty.back(), fmt::format("text {}", i));
  }
  auto s = f.c.Start(f.ctx, "", sixty);
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Mode, kModeMultiSelect);
  EXPECT_EQ(s.Items.size(), 50u);
  EXPECT_TRUE(s.Full);
  EXPECT_EQ(s.Capacity, 50);
  EXPECT_EQ(s.LastEvent, "started");
  EXPECT_EQ(s.DisplayModePref, "cursor");
  EXPECT_EQ(s.Items[0].Title, "text 0");
  EXPECT_EQ(f.Reports(), 1u);

  // Nothing readable: still a multi-select session, empty.
  s = f.c.Start(f.ctx, "", {"gone", ""});
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Mode, kModeMultiSelect);
  EXPECT_TRUE(s.Items.empty());
  // No ids: empty collect whatever was asked; ids keep an explicit mode.
  EXPECT_EQ(f.c.Start(f.ctx, std::string(kModeMultiSelect), {}).Mode, kModeEmptyCollect);
  EXPECT_EQ(f.c.Start(f.ctx, std::string(kModeEmptyCollect), {"h1"}).Mode, kModeEmptyCollect);
}

TEST(StackSession, EntriesTakeTheirTitleAndFingerprintFromThePreview) {
  Fixture f;
  f.history.Put("a", "  hello \n");
  f.history.Put("b", "", "image", 2048);
  f.history.Put("c", "<error>", "files", 9);
  auto s = f.c.Start(f.ctx, "", {"a", "b", "c"});
  ASSERT_EQ(s.Items.size(), 3u);
  EXPECT_EQ(s.Items[0].Title, "hello");
  EXPECT_EQ(s.Items[0].Fingerprint, "text:5:  hello \n");
  EXPECT_EQ(s.Items[1].Title, "image");
  EXPECT_EQ(s.Items[1].Fingerprint, "id:b");
  EXPECT_EQ(s.Items[2].Title, "files");
  EXPECT_EQ(s.Items[2].Fingerprint, "id:c");

  Coordinator bare(Options{});
  auto b = bare.Start(f.ctx, "", {"x"});
  ASSERT_EQ(b.Items.size(), 1u);
  EXPECT_EQ(b.Items[0], (Entry{"x", "", "x", 0, "id:x"}));
}

TEST(StackSession, StepsWrapBothWays) {
  Fixture f;
  for (std::string id : {"a", "b", "c"}) f.history.Put(id, id);
  f.c.Start(f.ctx, "", {"a", "b", "c"});
  EXPECT_EQ(f.c.Step(-1).Index, 2);
  EXPECT_EQ(f.c.Step(+1).Index, 0);
  EXPECT_EQ(f.c.Step(5).Index, 2);
  EXPECT_EQ(f.c.Step(-7).Index, 1);
  EXPECT_EQ(f.LastReport().LastEvent, "navigated");
  f.c.Exit();
  const size_t n = f.Reports();
  EXPECT_EQ(f.c.Step(1).Index, 0);  // no session: nothing changes or is reported
  EXPECT_EQ(f.Reports(), n);
}

TEST(StackSession, SkippingEndsAMultiSelectSessionButNotAnEmptyCollectOne) {
  Fixture f;
  for (std::string id : {"a", "b", "c"}) f.history.Put(id, id);
  f.c.Start(f.ctx, "", {"a", "b", "c"});
  f.c.Step(-1);  // the last entry is current
  auto s = f.c.Skip();
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Index, 0);
  EXPECT_EQ(s.LastEvent, "skipped");
  f.c.Skip();
  s = f.c.Skip();
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.LastEvent, "completed");
  EXPECT_EQ(s.Mode, "");

  f.c.Start(f.ctx, std::string(kModeEmptyCollect), {"a"});
  s = f.c.Skip();
  EXPECT_TRUE(s.Active);
  EXPECT_TRUE(s.Items.empty());
  EXPECT_EQ(s.LastEvent, "skipped");
}

TEST(StackSession, ExitReportsOnlyARunningSession) {
  Fixture f;
  auto s = f.c.Exit();
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.LastEvent, "");
  EXPECT_EQ(f.Reports(), 0u);
  f.c.ToggleEmpty(f.ctx);
  EXPECT_TRUE(f.c.Active());
  s = f.c.ToggleEmpty(f.ctx);
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.LastEvent, "exited");
  EXPECT_EQ(f.Reports(), 2u);
}

// The history task running on its own thread.
struct Running {
  Fixture& f;
  std::pair<runtime::Context, runtime::CancelFunc> ctx = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread t;
  explicit Running(Fixture& fx) : f(fx) { t = std::thread([this] { f.c.Run(ctx.first); }); }
  ~Running() {
    ctx.second();
    t.join();
  }
  // Hands one history event over and waits for the report it makes.
  bool Copy(const std::string& id) {
    const size_t before = f.Reports();
    f.c.Observe(api::Event{.kind = "history", .info = id});
    return WaitUntil([&] { return f.Reports() > before; }, 30s);
  }
};

TEST(StackSession, NewCopiesQueueUpAndRepeatsOfTheLastAreIgnored) {
  Fixture f(3);
  Running r(f);
  f.c.ToggleEmpty(f.ctx);
  f.history.Put("a", "alpha");
  f.history.Put("b", "beta");
  f.history.Put("b2", "beta");  // same content under another id
  f.history.Put("c", "gamma");
  f.history.Put("d", "delta");
  f.history.Put("e", "eps");
  ASSERT_TRUE(r.Copy("a"));
  EXPECT_EQ(f.LastReport().LastEvent, "enqueued");
  ASSERT_TRUE(r.Copy("b"));
  ASSERT_TRUE(r.Copy("b2"));
  EXPECT_EQ(f.LastReport().LastEvent, "duplicate_ignored");
  ASSERT_TRUE(r.Copy("c"));
  ASSERT_TRUE(r.Copy("d"));
  EXPECT_EQ(f.LastReport().LastEvent, "full");
  EXPECT_EQ(ids(f.c.Status()), (std::vector<std::string>{"a", "b", "c"}));
  // An id already queued once in the session is ignored without a report.
  f.c.Skip();  // drops "a"
  const size_t n = f.Reports();
  f.c.Observe(api::Event{.kind = "history", .info = "a"});
  ASSERT_TRUE(r.Copy("e"));
  EXPECT_EQ(f.Reports(), n + 1);
  EXPECT_EQ(ids(f.c.Status()), (std::vector<std::string>{"b", "c", "e"}));
  // Other events, and events without a session, do nothing.
  f.c.Observe(api::Event{.kind = "peers", .info = "x"});
  f.c.Exit();
  f.c.Observe(api::Event{.kind = "history", .info = "x"});
  EXPECT_FALSE(f.c.Status().Active);
}

TEST(StackSession, TheStacksOwnClipboardWritesAreNotQueuedForFiveSeconds) {
  Fixture f;
  Running r(f);
  f.history.Put("a", "alpha");
  f.history.Put("a2", "alpha");
  f.history.Put("z", "zeta");
  f.c.Start(f.ctx, std::string(kModeEmptyCollect), {});
  f.c.MarkSelfWrite(Entry{"a", "text", "alpha", 5, "text:5:alpha"});
  // Neither the id nor the same content under a new id comes back.
  f.c.Observe(api::Event{.kind = "history", .info = "a"});
  f.c.Observe(api::Event{.kind = "history", .info = "a2"});
  ASSERT_TRUE(r.Copy("z"));
  EXPECT_EQ(ids(f.c.Status()), std::vector<std::string>{"z"});
  // Five seconds later the marks are gone.
  f.clock.Advance(5s);
  ASSERT_TRUE(r.Copy("a2"));
  EXPECT_EQ(ids(f.c.Status()), (std::vector<std::string>{"z", "a2"}));
}

// The helper's event stream can open after a session began (the service
// was still starting, or came back after a restart): what was copied in
// between was announced to nobody and is read back when the stream opens.
TEST(StackSession, CopiesMadeWhileTheEventStreamWasDownQueueWhenItOpens) {
  Fixture f;
  Running r(f);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(f.clock.Now().time_since_epoch()).count();
  f.history.Created("before", "from before the session", now_ms - 1000);
  // Without a session there is nothing to catch up with.
  f.c.CatchUp();
  f.c.Start(f.ctx, std::string(kModeEmptyCollect), {});
  f.history.Created("second", "made second", now_ms + 20);
  f.history.Created("first", "made first", now_ms + 10);
  f.history.Created("third", "made third", now_ms + 30);
  // One of them did reach the session as an event.
  ASSERT_TRUE(r.Copy("first"));
  const size_t before = f.Reports();
  f.c.CatchUp();
  ASSERT_TRUE(WaitUntil([&] { return f.Reports() >= before + 2; }, 30s));
  EXPECT_EQ(ids(f.c.Status()), (std::vector<std::string>{"first", "second", "third"}));
  {
    base::MutexLock l(f.history.mu);
    EXPECT_EQ(f.history.reads, 1) << "the listed items were read again, one by one";
  }
  // Opening again queues nothing twice; a listing that fails changes
  // nothing and the events still queue.
  f.c.CatchUp();
  {
    base::MutexLock l(f.history.mu);
    f.history.unlisted = true;
  }
  f.c.CatchUp();
  f.history.Put("fourth", "made fourth");
  ASSERT_TRUE(r.Copy("fourth"));
  EXPECT_EQ(ids(f.c.Status()), (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

TEST(StackSession, NothingChangesAfterStop) {
  Fixture f;
  f.history.Put("a", "alpha");
  f.c.Start(f.ctx, "", {"a"});
  f.c.Stop();
  auto s = f.c.Start(f.ctx, "", {"a"});
  EXPECT_FALSE(s.Active);
  EXPECT_TRUE(s.Items.empty());
  EXPECT_EQ(s.LastEvent, "started");  // kept from before
  EXPECT_FALSE(f.c.ToggleEmpty(f.ctx).Active);
}

TEST(StackSession, PayloadsAndSnapshots) {
  EXPECT_EQ(StartRequestFromPayload(nullptr)->HistoryIDs.size(), 0u);
  auto r = StartRequestFromPayload(nlohmann::json{{"mode", "multi_select"}, {"history_ids", {"a", "b"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Mode, "multi_select");
  EXPECT_EQ(r->HistoryIDs, (std::vector<std::string>{"a", "b"}));
  for (const auto& bad : {nlohmann::json("x"), nlohmann::json{{"history_ids", "a"}},
                          nlohmann::json{{"history_ids", {1}}}, nlohmann::json{{"mode", 3}}}) {
    EXPECT_FALSE(StartRequestFromPayload(bad)) << bad;
  }
  Snapshot s;
  s.Capacity = 50;
  EXPECT_EQ(ToJson(s).dump(),
            R"({"active":false,"index":0,"capacity":50,"full":false,"shortcuts_active":false,)"
            R"("paste_intercept_active":false})");
  s.Items = {Entry{"h", "text", "T", 0, "secret fingerprint"}};
  s.LastEvent = "enqueued";
  EXPECT_EQ(ToJson(s)["items"].dump(), R"([{"history_id":"h","kind":"text","title":"T"}])");
  EXPECT_EQ(ToJson(s).dump().find("fingerprint"), std::string::npos);
}

TEST(StackSession, SnapshotsReadBackWhatTheyWroteAndStopAtABadField) {
  Snapshot s;
  s.Active = true;
  s.Mode = "empty_collect";
  s.DisplayModePref = "cue";
  s.Items = {Entry{"h1", "text", "One", 0, ""}, Entry{"h2", "image", "Two", 2048, ""}};
  s.Index = 1;
  s.Capacity = 50;
  s.Full = true;
  s.ShortcutsActive = true;
  s.PasteInterceptActive = true;
  s.LastEvent = "paste_failed";
  s.Error = "clipboard changed";
  Snapshot back;
  ASSERT_TRUE(SnapshotFromJson(nlohmann::json::parse(ToJson(s).dump()), &back));
  EXPECT_EQ(ToJson(back).dump(), ToJson(s).dump());
  ASSERT_TRUE(SnapshotFromJson(nullptr, &back));
  EXPECT_FALSE(back.Active);
  EXPECT_TRUE(back.Items.empty());
  // What was read before the bad field stays: a close with it still closes.
  struct Bad {
    nlohmann::json j;
    bool active;
    size_t items;
  };
  for (const Bad& b : {Bad{nlohmann::json("x"), false, 0},
                       Bad{nlohmann::json{{"active", "yes"}}, false, 0},
                       Bad{nlohmann::json{{"active", true}, {"items", {{{"history_id", 5}}}}}, true, 0},
                       Bad{nlohmann::json{{"active", true}, {"items", {{{"history_id", "a"}}}}, {"index", "1"}}, true, 1},
                       Bad{nlohmann::json{{"active", true}, {"last_event", "completed"}, {"error", 1}}, true, 0}}) {
    Snapshot partial;
    EXPECT_FALSE(SnapshotFromJson(b.j, &partial)) << b.j;
    EXPECT_EQ(partial.Active, b.active) << b.j;
    EXPECT_EQ(partial.Items.size(), b.items) << b.j;
  }
}

}  // namespace
}  // namespace kivo::stackhelper
