/*
 * Tests the stack role in parts: its command handler, the helper's snapshot queue, the shortcut
 * registrar, the launcher's service checks and the watcher that closes the overlay. Snapshots go
 * in as JSON or structs and are read back from the queues with waits of zero or bounded length.
 * The collaborators are local to each test: a map stands in for the key grabber, a test server for
 * the service, and FakeHelper takes the helper role in a temporary profile. The threaded tests use
 * short sleeps to let a thread reach its wait and long limits for what must happen.
 */
#include "app/desktop/cmd/kivo-desktop/stack_role.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopprocess/ipc.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/testserver/test_server.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;
using stackhelper::Snapshot;

TEST(StackRoleCommands, SyncQueuesWhatParsesCloseClosesWhateverCameAndOthersAreRefused) {
  struct Case {
    std::string command;
    json payload;
    bool ok;
    // Whether a signal is queued at all; `close` and `active` are compared only when one is. A
    // "sync" without a payload counts as an inactive snapshot, while "active" given as text
    // refuses the whole command. A "close" is never refused for its payload: with a bad index it
    // still closes, and keeps the active flag that could be read.
    bool queued, close, active;
    std::string error;
  } cases[] = {
      {"sync", json{{"active", true}, {"items", {{{"history_id", "h"}, {"kind", "text"}, {"title", "T"}}}}}, true, true,
       false, true, ""},
      {"sync", nullptr, true, true, false, false, ""},
      {"sync", json{{"active", "yes"}}, false, false, false, false, "invalid stack snapshot: active is not a boolean"},
      {"close", json{{"active", true}, {"index", "x"}}, true, true, true, true, ""},
      {"close", json("not a snapshot"), true, true, true, false, ""},
      {"quit", nullptr, true, true, true, false, ""},
      {"status", nullptr, false, false, false, false, "unknown stack command"},
  };
  for (const Case& c : cases) {
    // A fresh queue for each case, so a signal left by one cannot answer for the next.
    stackui::SignalQueue q;
    auto r = HandleStackCommand(c.command, c.payload, q);
    EXPECT_EQ(r.has_value(), c.ok) << c.command << " " << c.payload;
    if (!r) {
      EXPECT_EQ(r.error().Text(), c.error) << c.command;
    }
    // No waiting: the handler must have queued its signal before it returned.
    auto sig = q.Pop(0ms);
    ASSERT_EQ(sig.has_value(), c.queued) << c.command << " " << c.payload;
    if (!sig) continue;
    EXPECT_EQ(sig->Close, c.close) << c.command;
    EXPECT_EQ(sig->Snapshot.Active, c.active) << c.command << " " << c.payload;
  }
  // A full queue drops the signal; the command still succeeds.
  stackui::SignalQueue small(1);
  ASSERT_TRUE(HandleStackCommand("sync", json{{"active", true}, {"last_event", "a"}}, small));
  ASSERT_TRUE(HandleStackCommand("sync", json{{"active", true}, {"last_event", "b"}}, small));
  // The newer "b" is the one lost, the opposite of StackSnapshotQueue, which gives up its oldest.
  EXPECT_EQ(small.Pop(0ms)->Snapshot.LastEvent, "a");
  EXPECT_FALSE(small.Pop(0ms));
}

// Eleven snapshots, 0 to 10, go into a queue of eight: 0, 1 and 2 are pushed out and 3 to 10
// remain, in order.
TEST(StackRoleCommands, TheSynchronisersQueueKeepsTheNewestEight) {
  StackSnapshotQueue q;
  for (int i = 0; i < 11; ++i) {
    Snapshot s;
    s.Index = i;
    q.Put(s);
  }
  std::vector<int> got;
  // Take waits on an empty queue, so only this timeout ends the loop below once the eight are out.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  while (auto s = q.Take(ctx)) got.push_back(s->Index);
  cancel();
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
}

// A waiting synchroniser sleeps until a snapshot comes or its context
// ends, and each of the two wakes it at once.
TEST(StackRoleCommands, TheSynchronisersWaitEndsWithASnapshotOrItsContext) {
  StackSnapshotQueue q;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> taken{-1};
  std::atomic<bool> ended{false};
  std::thread sync([&, ctx = ctx] {
    if (auto s = q.Take(ctx)) taken = s->Index;
    // The second Take has nothing to return, so it ends only when the context does.
    ended = !q.Take(ctx).has_value();
  });
  // Gives the thread time to reach its wait, so that Put has to wake it rather than be found
  // already done.
  std::this_thread::sleep_for(50ms);
  Snapshot s;
  s.Index = 7;
  q.Put(s);
  EXPECT_TRUE(kivo::base::testing::WaitUntil([&] { return taken.load() == 7; }, 5s));
  // Time for the second Take to return wrongly, before checking that it has not.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended.load()) << "an empty queue keeps waiting";
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  // Returns only if the cancellation woke the waiting Take; the 2 s bound then leaves room for a
  // slow machine.
  sync.join();
  EXPECT_TRUE(ended.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Arrow keys and punctuation change their names ("ctrl+," becomes "ctrl+comma"), while letters,
// function keys and modifiers pass through. An unknown modifier empties the whole chord rather
// than being dropped from it.
TEST(StackSessionKeys, AcceleratorsBecomeTheGlobalKeysChords) {
  struct Case {
    std::string accel, chord;
  } cases[] = {
      {"shift+left", "shift+arrowleft"},
      {"shift+down", "shift+arrowdown"},
      {"ctrl+alt+shift+v", "ctrl+alt+shift+v"},
      {"escape", "escape"},
      {"ctrl+,", "ctrl+comma"},
      {"ctrl+alt+f5", "ctrl+alt+f5"},
      {"hyper+x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ChordOfAccelerator(c.accel), c.chord) << c.accel;
}

TEST(StackSessionKeys, TheRegistrarHoldsEachChordOnceAndLetsARefusedOneGo) {
  std::map<std::string, std::function<void()>> held;
  std::vector<std::string> released;
  std::optional<std::string> refuse;  // the next grab's failure
  StackShortcutRegistrar r(
      [&](const std::string& chord, std::function<void()> press) -> Status {
        // The exchange clears `refuse`, so exactly one grab fails and later ones work again.
        if (refuse) return Fail(Error::New(*std::exchange(refuse, std::nullopt)));
        // Registering an accelerator again must release its chord first; otherwise the second grab
        // would find it here.
        EXPECT_FALSE(held.contains(chord)) << chord << " grabbed twice";
        held[chord] = std::move(press);
        return Ok();
      },
      [&](const std::string& chord) {
        held.erase(chord);
        released.push_back(chord);
      });
  int first = 0, second = 0;
  ASSERT_TRUE(r.Register("shift+left", [&] { ++first; }));
  ASSERT_TRUE(r.Register("escape", [] {}));
  EXPECT_EQ(held.size(), 2u);
  // Asked for again: the old grab goes and the new action answers.
  ASSERT_TRUE(r.Register("shift+left", [&] { ++second; }));
  // The grabber knows the chord, not the accelerator it was registered under.
  held.at("shift+arrowleft")();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Another program holds the chord: the registration fails with its reason
  // and nothing is left to release.
  refuse = "ctrl+alt+shift+v: already taken by another program";
  auto refused = r.Register("ctrl+alt+shift+v", [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "ctrl+alt+shift+v: already taken by another program");
  // Forgets the release made when "shift+left" was registered again, so the list shows only what
  // Unregister does.
  released.clear();
  r.Unregister("ctrl+alt+shift+v");
  r.Unregister("shift+up");  // never held
  EXPECT_TRUE(released.empty());
  r.Unregister("shift+left");
  EXPECT_EQ(released, std::vector<std::string>{"shift+arrowleft"});
  // Only "escape" is still held.
  EXPECT_EQ(held.size(), 1u);
  // Names no key, so there is no chord to grab and the registration fails.
  EXPECT_FALSE(r.Register("hyper+x", [] {}));
}

TEST(StackEntry, TheServiceChecksOfTheCueNameTheFloatingStack) {
  fsutil::testing::TestDir dir;
  // Resolves symbolic links in the temporary path, so the directory the service reports can equal
  // the profile's.
  const std::string profile = std::filesystem::canonical(dir.path()).string();
  std::string service;
  api::testing::TestServer server([&](const api::testing::RecordedRequest& r) -> api::testing::Reply {
    // Reads `service` by reference, so each case changes the reply by assigning it.
    if (r.Line() == "GET /v1/service") return api::testing::JsonReply(200, service);
    return api::testing::JsonReply(404, R"({"error":"not found"})");
  });
  // Copies, because getenv's pointers may not survive the setenv calls below.
  std::optional<std::string> home, sock;
  if (const char* v = std::getenv("KIVO_HOME")) home = v;
  if (const char* v = std::getenv("KIVO_SOCK")) sock = v;
  ::setenv("KIVO_HOME", profile.c_str(), 1);
  ::setenv("KIVO_SOCK", server.path().c_str(), 1);
  struct Case {
    // A temporary service and a retiring one are refused alike, even in the right profile; another
    // directory gets an error of its own.
    std::string body, want;
  } cases[] = {
      {R"({"directory":")" + profile + R"(","mode":"cli-temporary"})",
       "current kivod service is unavailable for Floating Stack"},
      {R"({"directory":")" + profile + R"(","mode":"desktop","retiring":true})",
       "current kivod service is unavailable for Floating Stack"},
      {R"({"directory":"/elsewhere","mode":"desktop"})", "kivod socket belongs to a different profile"},
  };
  for (const Case& c : cases) {
    service = c.body;
    Status st = RunStackEntry();
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().Text(), c.want) << c.body;
  }
  // A variable that was not set before is removed again, not left empty.
  if (home) ::setenv("KIVO_HOME", home->c_str(), 1);
  else ::unsetenv("KIVO_HOME");
  if (sock) ::setenv("KIVO_SOCK", sock->c_str(), 1);
  else ::unsetenv("KIVO_SOCK");
}

// A helper of this test's own: its session is active until told otherwise.
class FakeHelper {
 public:
  // Takes the helper role of `profile` over the real process channel. When that fails `owner`
  // stays null, which the test checks before going on.
  explicit FakeHelper(const std::string& profile) {
    dp::Handler h = [this](const Context&, const std::string& command, const json&) -> Result<dp::HandlerReply> {
      if (command != "stack-status") return Fail(Error::New("unsupported operation"));
      ++asked;
      Snapshot s;
      s.Active = active.load();
      s.LastEvent = s.Active ? "enqueued" : "exited";
      return dp::HandlerReply{stackhelper::ToJson(s), nullptr};
    };
    auto o = dp::Acquire(Context::Background(), profile, dp::kRoleHelper, h);
    if (o) owner = std::move(*o);
  }
  ~FakeHelper() {
    // Closed here while the counters still exist, since the handler reads them through `this`.
    if (owner) (void)owner->Close();
  }
  // Atomic because the test changes and reads these while the handler answers requests.
  std::atomic<bool> active{true};
  std::atomic<int> asked{0};
  std::unique_ptr<dp::Owner> owner;
};

TEST(StackRoleWatcher, AnEndedSessionOrASilentHelperClosesTheOverlay) {
  fsutil::testing::TestDir dir;
  const std::string profile = std::filesystem::canonical(dir.path()).string();
  {
    // Lives only in this block, so the next one finds no helper in the same profile.
    FakeHelper helper(profile);
    ASSERT_TRUE(helper.owner) << "the helper role could be taken";
    stackui::SignalQueue q;
    std::atomic<bool> ended{false};
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread w([&, ctx = ctx] {
      WatchStackHelper(
          ctx, [&] { ended = true; }, profile, q, 20ms);
    });
    // Three questions show that the watcher keeps asking after an active answer.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return helper.asked.load() >= 3; }, 20s));
    EXPECT_FALSE(ended.load()) << "a running session keeps the overlay";
    EXPECT_FALSE(q.Pop(0ms));
    helper.active = false;
    ASSERT_TRUE(base::testing::WaitUntil([&] { return ended.load(); }, 20s));
    // The watcher has to return by itself here; the context is cancelled only afterwards.
    w.join();
    cancel();
    auto sig = q.Pop(0ms);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(sig->Close);
    // The closing signal carries the helper's last answer, not an empty snapshot.
    EXPECT_EQ(sig->Snapshot.LastEvent, "exited");
  }
  {
    // No helper at all.
    stackui::SignalQueue q;
    std::atomic<bool> ended{false};
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Runs on the test's own thread: with no helper to answer, the call must end without a
    // cancellation.
    WatchStackHelper(
        ctx, [&] { ended = true; }, profile, q, 20ms);
    cancel();
    EXPECT_TRUE(ended.load());
    auto sig = q.Pop(0ms);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(sig->Close);
    // No answer came, so the snapshot is inactive.
    EXPECT_FALSE(sig->Snapshot.Active);
  }
  {
    // The role's own end stops the watcher without a signal.
    stackui::SignalQueue q;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before the watch begins, so neither `end` nor the queue may be touched, even
    // though no helper answers here either.
    cancel();
    bool ended = false;
    WatchStackHelper(
        ctx, [&] { ended = true; }, profile, q, 20ms);
    EXPECT_FALSE(ended);
    EXPECT_FALSE(q.Pop(0ms));
  }
}

}  // namespace
}  // namespace kivo::desktop
