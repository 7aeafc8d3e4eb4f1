#include "internal/clipboardintegration/adapter_host.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <atomic>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "engine/errors.h"
#include "internal/base/base_testutil_test.h"
#include "internal/clipboardintegration/clipboard_testutil_test.h"
#include "internal/clipboardintegration/remote.h"
#include "internal/runtime/clock.h"

namespace kivo::clipboardintegration {
namespace {

using Json = nlohmann::json;
using base::testing::WaitUntil;
using testing::FakeEngine;
using testing::MemBoard;
using testing::Text;
namespace aw = adapterwire;

const Ctx kCtx = Ctx::Background();
constexpr const char* kLaunch = "AbCdEfGh12345678";

// A host over the fake engine and a fake clock, with what it reported.
struct Host {
  runtime::FakeClock clock;
  FakeEngine engine;
  std::vector<engine::HostCapabilities> capabilities;
  // How many capability updates arrived; readable while the host runs a
  // thread of its own (the vector is read only after it ended).
  std::atomic<size_t> capability_updates{0};
  std::vector<std::pair<std::string, std::string>> events;  // kind, info
  std::vector<std::string> published;                       // origin
  int app_started = 0;
  int epochs = 0;
  std::unique_ptr<AdapterHost> host;

  explicit Host(bool fake_clock = true) {
    AdapterHostOptions o;
    o.engine = &engine;
    o.clock = fake_clock ? &clock : nullptr;
    o.input = testing::MemoryStager();
    o.update_capabilities = [this](const Ctx&, const engine::HostCapabilities& c) {
      capabilities.push_back(c);
      capability_updates.fetch_add(1);
      return Ok();
    };
    o.publish = [this](const Ctx&, const std::string&, const std::string& origin, const std::string&) {
      published.push_back(origin);
      return uint64_t{7};
    };
    o.emit = [this](const std::string& kind, const std::string& info) { events.emplace_back(kind, info); };
    o.app_started = [this] { ++app_started; };
    host = std::make_unique<AdapterHost>(std::move(o));
  }

  // Each call's value and reply pass through their JSON text, as on the
  // socket.
  Result<Json> Call(const std::string& session, const std::string& method, const Json& value = nullptr) {
    auto r = host->AdapterCall(kCtx, session, method, Json::parse(value.dump()));
    if (!r) return r;
    return Json::parse(r->dump());
  }
  std::string Register(const std::string& launch = kLaunch) {
    auto r = Call("", "register", launch.empty() ? Json() : Json{{"launch_id", launch}});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->get<std::string>() : "";
  }
  // register, capabilities, baseline of "e-1" at 1, ready.
  std::string Ready() {
    std::string s = Register();
    EXPECT_TRUE(Call(s, "capabilities", aw::Encode(engine::HostCapabilities{{"text/plain"}, {"text/plain"}, false,
                                                                             false, "available", "available"})));
    // Each session begins an epoch of its own.
    engine::Observation o{"e-" + std::to_string(++epochs), 1, std::string(engine::kObserveBaseline), "", "",
                          false, false, ""};
    EXPECT_TRUE(Call(s, "observe", aw::Encode(o)));
    EXPECT_TRUE(Call(s, "ready"));
    return s;
  }
};

std::string CodeOf(const Result<Json>& r) {
  if (r) return "ok";
  const Error* e = r.error().FindCoded();
  return e ? std::string(e->code()) : "uncoded";
}

std::string CodeOf(const Status& r) {
  if (r) return "ok";
  const Error* e = r.error().FindCoded();
  return e ? std::string(e->code()) : "uncoded";
}

// --- the service's own adapter against the host, in process

TEST(AdapterHostWithClient, RegistersReportsTheBaselineAndCarriesOutCommands) {
  Host h(/*fake_clock=*/false);
  auto board = std::make_unique<MemBoard>();
  board->content = Text("found at start");
  h.engine.history["h1"] = h.engine.AddContent("text/plain", "from history");

  auto [ctx, stop] = Ctx::WithCancel(kCtx);
  runtime::Signal ready;
  RemoteOptions o;
  o.transport = HostTransport(*h.host, nullptr);
  o.board = board.get();
  o.import_local = [&h](const Ctx& c, const std::string& s, const engine::content::ContentInput& in) {
    return h.host->ImportAdapterContent(c, s, in);
  };
  o.read_result = [&h](const Ctx& c, const std::string& s, const aw::DesktopResult& r) {
    return h.host->CompleteAdapterRead(c, s, r);
  };
  o.ready = &ready;
  o.loop.stage = testing::MemoryStager();
  std::thread client([&] { RunRemote(ctx, o); });
  ASSERT_TRUE(WaitUntil([&] { return h.host->SessionReady(); }, std::chrono::seconds(10)));

  // "read" is answered through the in-process result shortcut.
  RemoteDesktop desktop(*h.host);
  auto read = desktop.Read(kCtx);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->parts.size(), 1u);
  EXPECT_EQ(std::string(read->parts[0].data.begin(), read->parts[0].data.end()), "found at start");

  // "apply": the history item is read through the content stream and
  // written to the clipboard; then "read" shows it.
  auto use = desktop.UseHistory(kCtx, "h1");
  ASSERT_TRUE(use) << use.error().message();
  auto again = desktop.Read(kCtx);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(again->parts[0].data.begin(), again->parts[0].data.end()), "from history");

  // An engine refusal travels back as the command's error.
  auto missing = desktop.UseHistory(kCtx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().FindCoded()->code(), "not_found");

  // A lost session (reset by the host, as a lapse does): the client's next
  // call fails, it registers again by itself, and commands work again.
  h.host->Close();
  EXPECT_FALSE(h.host->SessionReady());
  ASSERT_TRUE(WaitUntil([&] { return h.host->SessionReady(); }, std::chrono::seconds(10)));
  auto after = h.host->Command(kCtx, aw::DesktopCommand{"", "read", std::nullopt, "", "", ""});
  ASSERT_TRUE(after && after->snapshot) << (after ? "" : after.error().message());
  EXPECT_EQ(std::string(after->snapshot->parts[0].data.begin(), after->snapshot->parts[0].data.end()),
            "from history");

  stop();
  client.join();
  // The client closed its session: the host forgot it, released every
  // lease and told the engine the clipboard is gone.
  EXPECT_FALSE(h.host->SessionReady());
  EXPECT_EQ(h.host->Leases(), 0u);
  EXPECT_TRUE(h.engine.live_leases.empty());
  ASSERT_GE(h.capabilities.size(), 2u);
  EXPECT_EQ(h.capabilities.front().observe, "available");
  EXPECT_EQ(h.capabilities.back().observe, "unavailable");
  ASSERT_FALSE(h.engine.observations.empty());
  EXPECT_EQ(h.engine.observations.front().mode, engine::kObserveBaseline);
  EXPECT_EQ(h.engine.observations.front().sequence, 1u);
  // One start of the adapter: its second registration counts no new start.
  EXPECT_EQ(h.app_started, 1);
  EXPECT_EQ(h.engine.reports.size(), 1u);
}

// The service's own adapter, idle, waits in one "next" for as long as
// nothing happens: the host's 8 s call deadline does not end and restart
// it, and the watch sleeps with no end while that wait holds the session,
// so no timer is armed at all. A command still reaches the adapter at
// once, the watch looks again after it (and finds the session alive), and
// the service's stop ends the wait.
TEST(AdapterHostWithClient, AnIdleInProcessAdapterWaitsInOneNextAndArmsNoTimer) {
  using std::chrono::seconds;
  Host h;
  auto board = std::make_unique<MemBoard>();
  board->content = Text("found at start");
  auto [ctx, stop] = Ctx::WithCancel(kCtx);
  std::thread watch([&h, ctx = ctx] { h.host->Watch(ctx); });
  std::atomic<int> nexts{0};
  RemoteOptions o;
  o.transport = HostTransport(*h.host, nullptr);
  o.transport.call = [&nexts, inner = o.transport.call](const Ctx& c, const std::string& session,
                                                        const std::string& method, const Json& value, Json* reply) {
    if (method == "next") nexts.fetch_add(1);
    return inner(c, session, method, value, reply);
  };
  o.board = board.get();
  o.import_local = [&h](const Ctx& c, const std::string& s, const engine::content::ContentInput& in) {
    return h.host->ImportAdapterContent(c, s, in);
  };
  o.read_result = [&h](const Ctx& c, const std::string& s, const aw::DesktopResult& r) {
    return h.host->CompleteAdapterRead(c, s, r);
  };
  o.loop.stage = testing::MemoryStager();
  std::thread client([&] { RunRemote(ctx, o); });
  struct Join {
    std::function<void()> stop;
    std::thread &a, &b;
    ~Join() {
      stop();
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } join{stop, client, watch};
  ASSERT_TRUE(WaitUntil([&] { return h.host->SessionReady() && h.host->NextsWaiting() == 1; }, seconds(10)));

  // Past the call deadline and the registration's 10 s: the watch sleeps
  // with no end and the first wait goes on.
  h.clock.Advance(kAdapterCallDeadline + kAdapterSessionLife);
  ASSERT_TRUE(WaitUntil([&] { return h.host->NextsWaiting() == 1 && h.clock.PendingTimers() == 0; }, seconds(10)))
      << "an idle adapter keeps " << h.clock.PendingTimers() << " timer(s) armed";
  EXPECT_NEVER(nexts.load() != 1 || h.host->NextsWaiting() != 1 || h.clock.PendingTimers() != 0,
               std::chrono::milliseconds(200));
  h.clock.Advance(std::chrono::minutes(5));
  EXPECT_TRUE(h.host->SessionReady());

  RemoteDesktop desktop(*h.host);
  auto read = desktop.Read(kCtx);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->parts.size(), 1u);
  EXPECT_EQ(std::string(read->parts[0].data.begin(), read->parts[0].data.end()), "found at start");
  // The command's wait ended and the watch was told: it finds the next
  // wait, now or once the session's old end passes, and sleeps again with
  // the session alive.
  ASSERT_TRUE(WaitUntil([&] { return h.host->NextsWaiting() == 1 && nexts.load() == 2; }, seconds(10)));
  h.clock.Advance(kAdapterSessionLife + seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return h.clock.PendingTimers() == 0; }, seconds(10)));
  EXPECT_TRUE(h.host->SessionReady()) << "the watch reset a session its adapter waits in";

  stop();
  client.join();
  watch.join();
  EXPECT_FALSE(h.host->SessionReady());
}

// The service's in-process signal of received content wakes the adapter's
// loop: admitted content reaches the clipboard without waiting for a tick
// (the loop's clock stands still). Each session's loop is told to the
// service, and taken back before it goes.
TEST(AdapterHostWithClient, AdmittedContentIsAppliedOnTheServicesSignalWithoutATick) {
  testing::AdmittingEngine engine(/*signals=*/false);
  const std::string content = engine.AddContent("text/plain", "from the phone");
  AdapterHostOptions ho;
  ho.engine = &engine;
  ho.input = testing::MemoryStager();
  ho.update_capabilities = [](const Ctx&, const engine::HostCapabilities&) { return Ok(); };
  AdapterHost host(std::move(ho));
  MemBoard board;
  board.content = Text("start");
  runtime::FakeClock clock;
  std::mutex m;
  std::function<void()> wake;
  std::vector<bool> loops;  // whether each call told of a loop
  RemoteOptions o;
  o.transport = HostTransport(host, nullptr);
  o.board = &board;
  o.loop.stage = testing::MemoryStager();
  o.loop.clock = &clock;
  o.received_changes = [&](const Ctx&, std::function<void()> admitted) {
    std::lock_guard l(m);
    wake = std::move(admitted);
  };
  o.on_loop = [&](Clipboard* loop) {
    std::lock_guard l(m);
    loops.push_back(loop != nullptr);
  };
  auto [ctx, stop] = Ctx::WithCancel(kCtx);
  std::thread client([&, ctx = ctx] { RunRemote(ctx, o); });
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard l(m);
        return wake != nullptr && host.SessionReady();
      },
      std::chrono::seconds(10)));
  engine.Admit("r1", content);
  {
    std::lock_guard l(m);
    wake();
  }
  EXPECT_TRUE(WaitUntil([&] { return engine.Applied() == 1; }, std::chrono::seconds(10)));
  auto read = RemoteDesktop(host).Read(kCtx);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->parts.size(), 1u);
  EXPECT_EQ(std::string(read->parts[0].data.begin(), read->parts[0].data.end()), "from the phone");
  stop();
  client.join();
  EXPECT_EQ(loops, (std::vector<bool>{true, false}));
}

// --- sessions

TEST(AdapterHost, OneSessionAtATimeUntilItLapses) {
  Host h;
  std::string s = h.Register();
  EXPECT_EQ(s.size(), 24u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(CodeOf(h.Call("", "register")), "in_use");
  // A heartbeat keeps it alive past 10 s.
  h.clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(CodeOf(h.Call(s, "heartbeat")), "ok");
  h.clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(CodeOf(h.Call("", "register")), "in_use");
  // 10 s without one: lapsed; the old id is refused, a new one is given.
  h.clock.Advance(std::chrono::seconds(11));
  EXPECT_EQ(CodeOf(h.Call(s, "heartbeat")), "resource_expired");
  std::string s2 = h.Register();
  EXPECT_NE(s2, s);
  EXPECT_EQ(CodeOf(h.Call(s2, "heartbeat")), "ok");
  // The watch tick resets a lapsed session by itself.
  h.clock.Advance(std::chrono::seconds(11));
  h.host->ExpireNow();
  EXPECT_EQ(h.events.back().first, "capabilities");
  EXPECT_EQ(h.capabilities.back().apply, "unavailable");
}

// The watch sleeps until a session is due to lapse instead of waking
// every second: no timer without a session, one at the session's end, a
// new one when a heartbeat has moved the end later.
TEST(AdapterHost, TheWatchWakesOnlyWhenASessionIsDue) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  Host h;
  auto [ctx, cancel] = Ctx::WithCancel(kCtx);
  std::thread watch([&, ctx = ctx] { h.host->Watch(ctx); });
  struct Join {
    std::function<void()> cancel;
    std::thread& t;
    ~Join() {
      cancel();
      if (t.joinable()) t.join();
    }
  } join{cancel, watch};
  EXPECT_NEVER(h.clock.PendingTimers() != 0, milliseconds(100));

  const std::string s = h.Register();
  ASSERT_TRUE(WaitUntil([&] { return h.clock.UntilNextTimer() == kAdapterSessionLife + milliseconds(1); },
                        seconds(10)));
  h.clock.Advance(seconds(8));
  EXPECT_EQ(CodeOf(h.Call(s, "heartbeat")), "ok");
  // The old end passes: the session lives on, the watch sleeps until the
  // new end.
  h.clock.Advance(seconds(3));
  ASSERT_TRUE(WaitUntil([&] { return h.clock.UntilNextTimer() == seconds(7) + milliseconds(1); }, seconds(10)));

  const size_t updates = h.capability_updates.load();
  h.clock.Advance(seconds(7) + milliseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return h.capability_updates.load() > updates; }, seconds(10)))
      << "the lapsed session was not reset";
  cancel();
  watch.join();
  EXPECT_EQ(h.clock.UntilNextTimer(), std::nullopt);
  EXPECT_EQ(h.capabilities.back().apply, "unavailable");
}

// An adapter that waits in "next" is there: the session does not lapse
// while the long poll waits, and its 10 s run again from the end of each
// wait, so an idle adapter needs no heartbeat. Without a waiting "next"
// the old rule holds.
TEST(AdapterHost, AWaitingNextKeepsTheSessionAliveAndItsLifeRestartsWhenTheWaitEnds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  Host h;
  const std::string s = h.Ready();  // lives until 10 s
  h.clock.Advance(seconds(5));
  auto next = std::async(std::launch::async, [&] { return h.host->AdapterCall(kCtx, s, "next", nullptr); });
  // The call waits, its 8 s deadline armed (until 13 s).
  ASSERT_TRUE(WaitUntil([&] { return h.host->NextsWaiting() == 1; }, seconds(5)));
  h.clock.Advance(seconds(6));  // 11 s: past the registration's 10 s
  h.host->ExpireNow();
  EXPECT_TRUE(h.host->SessionReady()) << "the session lapsed while its adapter waited for a command";
  EXPECT_EQ(CodeOf(h.Call("", "register")), "in_use");
  const size_t updates = h.capability_updates.load();

  h.clock.Advance(seconds(2));  // 13 s: the wait runs out
  ASSERT_EQ(next.wait_for(seconds(10)), std::future_status::ready);
  auto got = next.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(aw::DecodeDesktopCommand(*got)->id.empty());
  // 10 s from the end of the wait, with no call at all.
  h.clock.Advance(seconds(10));  // 23 s
  h.host->ExpireNow();
  EXPECT_TRUE(h.host->SessionReady());
  EXPECT_EQ(h.capability_updates.load(), updates);
  h.clock.Advance(milliseconds(1));
  h.host->ExpireNow();
  EXPECT_FALSE(h.host->SessionReady()) << "a session with no next and no heartbeat for 10 s lives on";
  EXPECT_EQ(h.capabilities.back().observe, "unavailable");
  EXPECT_EQ(CodeOf(h.Call(s, "next")), "resource_expired");
}

// A "next" waiting when its session is reset answers "resource_expired"
// at once (the fake clock stands still), so the adapter registers again
// without a heartbeat to tell it; the next session keeps its own 10 s.
TEST(AdapterHost, AResetEndsAWaitingNextAndTheNextSessionLivesItsOwnLife) {
  using std::chrono::seconds;
  Host h;
  const std::string s = h.Ready();
  auto next = std::async(std::launch::async, [&] { return h.host->AdapterCall(kCtx, s, "next", nullptr); });
  ASSERT_TRUE(WaitUntil([&] { return h.host->NextsWaiting() == 1; }, seconds(5)));
  ASSERT_TRUE(h.Call(s, "close"));
  ASSERT_EQ(next.wait_for(seconds(10)), std::future_status::ready) << "the reset did not end the wait";
  EXPECT_EQ(CodeOf(next.get()), "resource_expired");
  const std::string s2 = h.Register();
  h.clock.Advance(kAdapterSessionLife + std::chrono::milliseconds(1));
  EXPECT_EQ(CodeOf(h.Call(s2, "heartbeat")), "resource_expired");
}

// The watch does not wake at each end of the long poll, nor spin while a
// poll outlives the session's old end, yet still resets the session once
// its adapter stops coming back.
TEST(AdapterHost, TheWatchSleepsThroughTheLongPollAndStillResetsALapse) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  Host h;
  auto [ctx, cancel] = Ctx::WithCancel(kCtx);
  std::thread watch([&, ctx = ctx] { h.host->Watch(ctx); });
  struct Join {
    std::function<void()> cancel;
    std::thread& t;
    ~Join() {
      cancel();
      if (t.joinable()) t.join();
    }
  } join{cancel, watch};
  const std::string s = h.Ready();
  ASSERT_TRUE(WaitUntil([&] { return h.clock.UntilNextTimer() == kAdapterSessionLife + milliseconds(1); },
                        seconds(10)));
  const size_t updates = h.capability_updates.load();
  const uint64_t wakes = h.host->WatchWakes();
  auto poll = [&] {
    return std::async(std::launch::async, [&] { return h.host->AdapterCall(kCtx, s, "next", nullptr); });
  };
  auto polling = [&] {
    return WaitUntil([&] { return h.host->NextsWaiting() == 1 && h.clock.PendingTimers() >= 2; }, seconds(5));
  };
  // The first poll starts 5 s in and is still waiting when the
  // registration's 10 s have passed: the watch looks, then sleeps.
  h.clock.Advance(seconds(5));
  auto first = poll();
  ASSERT_TRUE(polling());
  h.clock.Advance(seconds(6));
  ASSERT_TRUE(WaitUntil([&] { return h.host->WatchWakes() > wakes; }, seconds(10)));
  // It sleeps again, its timer armed beside the poll's deadline.
  ASSERT_TRUE(WaitUntil([&] { return h.clock.PendingTimers() >= 2; }, seconds(10)));
  EXPECT_NEVER(h.host->WatchWakes() - wakes > 1, milliseconds(100));
  h.clock.Advance(seconds(2));
  ASSERT_EQ(first.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_TRUE(first.get());
  // Two more polls back to back: the watch looks at most once more (it
  // sleeps 18 s at a time while polls go on), not at each poll's end.
  for (int i = 0; i < 2; ++i) {
    auto next = poll();
    ASSERT_TRUE(polling());
    h.clock.Advance(kAdapterCallDeadline);
    ASSERT_EQ(next.wait_for(seconds(10)), std::future_status::ready);
    ASSERT_TRUE(next.get());
  }
  EXPECT_NEVER(h.capability_updates.load() != updates, milliseconds(100));
  EXPECT_TRUE(h.host->SessionReady());
  EXPECT_LE(h.host->WatchWakes() - wakes, 2u);
  // The adapter is gone: the watch resets the session by itself.
  for (int i = 0; i < 40 && h.capability_updates.load() == updates; ++i) {
    h.clock.Advance(seconds(1));
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GT(h.capability_updates.load(), updates) << "the lapsed session was not reset";
  EXPECT_EQ(h.capabilities.back().apply, "unavailable");
}

TEST(AdapterHost, LaunchIDsAndReadyOrder) {
  Host h;
  for (const char* bad : {"AbCdEfGh", "AbCdEfGh-2345678", "AbCdEfGh123456789"}) {
    EXPECT_EQ(CodeOf(h.Call("", "register", Json{{"launch_id", bad}})), "invalid_argument") << bad;
  }
  EXPECT_EQ(CodeOf(h.Call("", "register", Json{{"launch_id", 5}})), "invalid_argument");
  std::string s = h.Register("");
  EXPECT_EQ(CodeOf(h.Call(s, "ready")), "invalid_state");
  EXPECT_TRUE(h.Call(s, "observe", aw::Encode(engine::Observation{"e-1", 1, "baseline", "", "", false, false, ""})));
  h.engine.Receive("r1", "x");
  auto ids = h.Call(s, "ready");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Json::array({"r1"}));
  EXPECT_EQ(h.app_started, 0);  // no launch id
  ASSERT_TRUE(h.Call(s, "close"));
  // The same launch id twice sends "app_started" once; a new one again.
  int n = 0;
  for (const char* id : {kLaunch, kLaunch, "ZZZZEfGh12345678"}) {
    std::string t = h.Register(id);
    ASSERT_TRUE(h.Call(t, "observe", aw::Encode(engine::Observation{"e-n" + std::to_string(++n), 1, "baseline", "",
                                                                    "", false, false, ""})));
    ASSERT_TRUE(h.Call(t, "ready"));
    ASSERT_TRUE(h.Call(t, "close"));
  }
  EXPECT_EQ(h.app_started, 2);
}

// Values that do not decode, unknown methods and "read".
TEST(AdapterHost, MalformedRequests) {
  Host h;
  std::string s = h.Ready();
  auto held = h.Call(s, "retain", h.engine.AddContent("text/plain", "x"));
  ASSERT_TRUE(held);
  const std::string lease = (*held)["lease_id"];
  struct Case {
    const char* method;
    Json value;
    const char* code;
  } cases[] = {
      {"observe", nullptr, "invalid_argument"},
      {"observe", Json{{"Epoch", 1}}, "invalid_argument"},
      {"observe", Json{{"Epoch", "e-1"}, {"Sequence", -1}}, "invalid_argument"},
      {"observe", Json{{"Epoch", "e-1"}, {"Sequence", 2}, {"Mode", "change"}, {"LeaseID", "unknown"}},
       "resource_expired"},
      {"external-observe", Json{{"Epoch", "e-2"}, {"Sequence", 2}, {"Mode", "change"}}, "invalid_argument"},
      {"capabilities", Json{{"read_formats", "text/plain"}}, "invalid_argument"},
      {"apply", Json::array(), "invalid_argument"},
      {"apply-history", Json{{"UserRestore", "yes"}}, "invalid_argument"},
      {"report", Json{{"Token", "other"}}, "conflict"},
      {"report", "text", "invalid_argument"},
      {"submit", Json{{"LeaseID", "unknown"}, {"Origin", "explicit"}}, "resource_expired"},
      {"submit", Json{{"LeaseID", lease}, {"BackendIDs", Json::array({1})}}, "invalid_argument"},
      {"result", Json{{"id", "never-issued"}}, "conflict"},
      {"result", Json{{"id", 3}}, "invalid_argument"},
      {"import", Json{{"Parts", "x"}}, "invalid_argument"},
      {"import", Json{{"Parts", Json::array()}, {"file_image_png", "%%"}}, "invalid_argument"},
      {"retain", nullptr, "invalid_argument"},
      {"release", "unknown", "resource_expired"},
      {"release", 4, "invalid_argument"},
      {"reconcile", nullptr, "invalid_argument"},
      {"reconcile", Json::array({1}), "invalid_argument"},
      {"path", Json{{"Lease", "unknown"}, {"Part", "p0"}}, "resource_expired"},
      {"read", Json{{"Lease", lease}, {"Part", "p0"}}, "unsupported"},
      {"read", Json{{"Lease", "unknown"}, {"Part", "p0"}}, "resource_expired"},
      {"tree-paths", Json{{"Lease", lease}}, "invalid_argument"},
      {"restore-sync", Json{{"Token", "t"}, {"Lease", "unknown"}}, "resource_expired"},
      {"dismiss", Json::object(), "invalid_argument"},
      {"no-such-method", nullptr, "unsupported"},
  };
  for (const auto& c : cases) {
    auto r = h.Call(s, c.method, c.value);
    EXPECT_EQ(CodeOf(r), c.code) << c.method << " " << c.value.dump();
    if (!r && std::string(c.code) != "conflict" && std::string(c.code) != "ok") {
      EXPECT_EQ(r.error().FindCoded()->message(), kAdapterRequestFailed) << c.method;
    }
  }
  // Every method but "register" needs the session.
  EXPECT_EQ(CodeOf(h.Call("", "heartbeat")), "resource_expired");
  EXPECT_EQ(CodeOf(h.Call("wrong", "received")), "resource_expired");
  // Engine refusals pass through with their own text.
  auto refused = h.Call(s, "observe", Json{{"Epoch", "e-1"}, {"Sequence", 1}, {"Mode", "change"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().FindCoded()->code(), "conflict");
  EXPECT_EQ(refused.error().FindCoded()->message(), "stale sequence number");
}

TEST(AdapterHost, ActivitySummaries) {
  Host h;
  std::string s = h.Ready();
  for (const char* ok : {"text", "image", "1 file", "2 files", "128 files"}) {
    EXPECT_EQ(CodeOf(h.Call(s, "activity", aw::EncodeEvent("sent", "", ok, 1))), "ok") << ok;
    EXPECT_EQ(h.events.back(), (std::pair<std::string, std::string>{"sent", ok}));
  }
  for (const char* bad : {"129 files", "1 files", "02 files", "files", " files", "-2 files", "2 file", "+2 files", ""}) {
    EXPECT_EQ(CodeOf(h.Call(s, "activity", aw::EncodeEvent("sent", "", bad, 1))), "invalid_argument") << bad;
  }
  EXPECT_EQ(CodeOf(h.Call(s, "activity", aw::EncodeEvent("received", "", "text", 1))), "invalid_argument");
}

// --- leases, imports and the content stream

TEST(AdapterHost, LeaseLimitForRetainImportAndApply) {
  Host h;
  std::string s = h.Ready();
  const std::string id = h.engine.AddContent("text/plain", "x");
  std::string first;
  for (size_t i = 0; i < kAdapterMaxLeases; ++i) {
    auto r = h.Call(s, "retain", id);
    ASSERT_TRUE(r) << i;
    if (i == 0) first = (*r)["lease_id"];
  }
  EXPECT_EQ(CodeOf(h.Call(s, "retain", id)), "resource_exhausted");
  EXPECT_EQ(CodeOf(h.Call(s, "apply-history", Json::array())), "resource_exhausted");  // before decoding
  auto snap = aw::EncodeImport(Text("copied"));
  EXPECT_EQ(CodeOf(h.Call(s, "import", snap)), "resource_exhausted");
  std::string bytes = "in process";
  wire::MemoryReader reader(bytes);
  engine::content::ContentInput in;
  in.Representations.push_back({"text/plain", static_cast<int64_t>(bytes.size()), &reader});
  auto local = h.host->ImportAdapterContent(kCtx, s, in);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().FindCoded()->code(), "resource_exhausted");
  // A release frees a place for each.
  ASSERT_TRUE(h.Call(s, "release", first));
  EXPECT_EQ(CodeOf(h.Call(s, "release", first)), "resource_expired");
  auto imported = h.Call(s, "import", snap);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(CodeOf(h.Call(s, "import", snap)), "resource_exhausted");
  ASSERT_TRUE(h.Call(s, "release", (*imported)["lease_id"]));
  auto ok = h.host->ImportAdapterContent(kCtx, s, in);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(h.engine.contents.at(ok->Content.ID).bytes[0], "in process");
  // A failed import holds no lease; the wrong session none either.
  EXPECT_EQ(h.host->ImportAdapterContent(kCtx, "wrong", in).error().FindCoded()->code(), "resource_expired");
  EXPECT_EQ(h.host->Leases(), kAdapterMaxLeases);
  // The reset releases every lease the session held.
  ASSERT_TRUE(h.Call(s, "close"));
  EXPECT_TRUE(h.engine.live_leases.empty());
  EXPECT_EQ(h.engine.bad_releases, 0);
}

std::string ReadAll(wire::Reader& r, Status* end = nullptr) {
  std::string out;
  uint8_t buf[4];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (end) *end = Fail(n.error());
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(AdapterHost, ContentStreams) {
  Host h;
  std::string s = h.Ready();
  auto held = h.Call(s, "retain", h.engine.AddContent("text/plain", "the bytes of a part"));
  ASSERT_TRUE(held);
  const std::string lease = (*held)["lease_id"];
  std::vector<std::unique_ptr<wire::Reader>> open;
  for (size_t i = 0; i < kAdapterMaxReaders; ++i) {
    auto r = h.host->AdapterContent(kCtx, s, lease, "p0");
    ASSERT_TRUE(r) << r.error().message();
    open.push_back(std::move(*r));
  }
  auto fifth = h.host->AdapterContent(kCtx, s, lease, "p0");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().FindCoded()->code(), "resource_exhausted");
  EXPECT_EQ(ReadAll(*open[0]), "the bytes of a part");
  open.erase(open.begin());
  EXPECT_EQ(h.host->Readers(), 3u);
  EXPECT_TRUE(h.host->AdapterContent(kCtx, s, lease, "p0"));  // destroyed at once
  // The wrong session, an unknown lease, an unknown part.
  EXPECT_EQ(h.host->AdapterContent(kCtx, "wrong", lease, "p0").error().FindCoded()->code(), "resource_expired");
  EXPECT_EQ(h.host->AdapterContent(kCtx, s, "l-none", "p0").error().FindCoded()->code(), "resource_expired");
  EXPECT_EQ(h.host->AdapterContent(kCtx, s, lease, "p9").error().FindCoded()->code(), "not_found");
  EXPECT_EQ(h.host->Readers(), 3u);
  // 8 s after it opened a stream ends early.
  h.clock.Advance(std::chrono::seconds(9));
  Status end = Ok();
  ReadAll(*open[0], &end);
  EXPECT_FALSE(end);
  ASSERT_TRUE(h.Call(s, "heartbeat"));
  // A reset ends the others and empties the table.
  auto late = h.host->AdapterContent(kCtx, s, lease, "p0");
  ASSERT_TRUE(late);
  ASSERT_TRUE(h.Call(s, "close"));
  EXPECT_EQ(h.host->Readers(), 0u);
  end = Ok();
  EXPECT_EQ(ReadAll(**late, &end), "");
  EXPECT_FALSE(end);
  // A released lease cannot be read.
  std::string t = h.Ready();
  auto again = h.Call(t, "retain", h.engine.AddContent("text/plain", "y"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(h.Call(t, "release", (*again)["lease_id"]));
  EXPECT_EQ(h.host->AdapterContent(kCtx, t, (*again)["lease_id"], "p0").error().FindCoded()->code(),
            "resource_expired");
}

// --- commands

TEST(AdapterHost, CommandsNeedAReadySessionAndAnAnswerWithinTheirWait) {
  Host h;
  auto none = h.host->Command(kCtx, aw::DesktopCommand{"", "read", std::nullopt, "", "", ""});
  EXPECT_EQ(none.error().FindCoded()->code(), "unavailable");
  std::string s = h.Register();
  EXPECT_EQ(h.host->Command(kCtx, aw::DesktopCommand{"", "read"}).error().FindCoded()->code(), "unavailable");
  ASSERT_TRUE(h.Call(s, "close"));
  s = h.Ready();

  // A round trip: queued, fetched with "next", answered with "result".
  Result<aw::DesktopResult> got = Fail(Error::New("not yet"));
  std::thread caller([&] { got = h.host->Command(kCtx, aw::DesktopCommand{"", "apply", std::nullopt, "h7"}); });
  auto next = h.Call(s, "next");
  ASSERT_TRUE(next);
  auto cmd = aw::DecodeDesktopCommand(*next);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->kind, "apply");
  EXPECT_EQ(cmd->history_id, "h7");
  EXPECT_EQ(cmd->id.size(), 24u);
  aw::DesktopResult r;
  r.id = cmd->id;
  r.sequence = 5;
  ASSERT_TRUE(h.Call(s, "result", aw::Encode(r)));
  caller.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 5u);
  EXPECT_EQ(CodeOf(h.Call(s, "result", aw::Encode(r))), "conflict");  // answered already

  // A result with an error is the command's error.
  std::thread failing([&] { got = h.host->Command(kCtx, aw::DesktopCommand{"", "read"}); });
  next = h.Call(s, "next");
  ASSERT_TRUE(next);
  r.id = (*next)["id"];
  r.error = engine::NewErr(engine::kNotFound, "no such history item");
  ASSERT_TRUE(h.Call(s, "result", aw::Encode(r)));
  failing.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().FindCoded()->message(), "no such history item");
}

// A command whose caller gave up (8 s without an answer, or the caller's
// own context ending) is never handed to the adapter afterwards, so it
// cannot write the clipboard after its caller was told "timeout"; its late
// result is refused.
TEST(AdapterHost, CommandsWhoseCallerGaveUpAreNotHandedOut) {
  Host h;
  std::string s = h.Ready();
  Result<aw::DesktopResult> got = Fail(Error::New("not yet"));
  std::thread caller([&] { got = h.host->Command(kCtx, aw::DesktopCommand{"", "apply", std::nullopt, "h1"}); });
  ASSERT_TRUE(WaitUntil([&] { return h.clock.PendingTimers() > 0; }, std::chrono::seconds(5)));
  h.clock.Advance(std::chrono::seconds(8));
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().FindCoded()->code(), "timeout");
  // "next" finds the command but nobody awaits it: an empty command.
  auto next = h.Call(s, "next");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["id"], "");
  EXPECT_EQ((*next)["kind"], "");

  // The same for a caller whose own context ended.
  auto [ctx, cancel] = Ctx::WithCancel(kCtx);
  std::thread gone([&, ctx = ctx] { got = h.host->Command(ctx, aw::DesktopCommand{"", "read"}); });
  ASSERT_TRUE(WaitUntil([&] { return h.clock.PendingTimers() > 0; }, std::chrono::seconds(5)));
  cancel();
  gone.join();
  EXPECT_EQ(got.error().FindCoded()->code(), "timeout");
  next = h.Call(s, "next");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["id"], "");
}

TEST(AdapterHost, ResetEndsWaitingCommandsAndTheQueueIsBounded) {
  Host h;
  std::string s = h.Ready();
  std::vector<std::thread> callers;
  std::vector<Result<aw::DesktopResult>> got(kAdapterMaxCommands, Fail(Error::New("not yet")));
  for (size_t i = 0; i < kAdapterMaxCommands; ++i) {
    callers.emplace_back([&, i] { got[i] = h.host->Command(kCtx, aw::DesktopCommand{"", "read"}); });
  }
  ASSERT_TRUE(WaitUntil([&] { return h.clock.PendingTimers() >= kAdapterMaxCommands; }, std::chrono::seconds(5)));
  auto extra = h.host->Command(kCtx, aw::DesktopCommand{"", "read"});
  EXPECT_EQ(extra.error().FindCoded()->code(), "resource_exhausted");
  // Closing the session answers every waiter "unavailable".
  ASSERT_TRUE(h.Call(s, "close"));
  for (auto& t : callers) t.join();
  for (auto& g : got) {
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().FindCoded()->code(), "unavailable");
    EXPECT_EQ(g.error().FindCoded()->message(), kAdapterRequestFailed);
  }
  EXPECT_EQ(CodeOf(h.Call(s, "next")), "resource_expired");
}

TEST(AdapterHost, ResetAnswersPendingCommandsUnavailable) {
  Host h;
  std::string s = h.Ready();
  Result<aw::DesktopResult> got = Fail(Error::New("not yet"));
  std::thread caller([&] { got = h.host->Command(kCtx, aw::DesktopCommand{"", "read"}); });
  ASSERT_TRUE(WaitUntil([&] { return h.clock.PendingTimers() > 0; }, std::chrono::seconds(5)));
  ASSERT_TRUE(h.Call(s, "close"));
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().FindCoded()->code(), "unavailable");
  // A late result for it: the session is gone.
  EXPECT_EQ(CodeOf(h.host->CompleteAdapterRead(kCtx, s, aw::DesktopResult{})), "resource_expired");
}

TEST(AdapterHost, CompleteAdapterReadOfATimedOutCommandIsAConflict) {
  Host h;
  std::string s = h.Ready();
  Result<aw::DesktopResult> got = Fail(Error::New("not yet"));
  std::thread caller([&] { got = h.host->Command(kCtx, aw::DesktopCommand{"", "read"}); });
  ASSERT_TRUE(WaitUntil([&] { return h.clock.PendingTimers() > 0; }, std::chrono::seconds(5)));
  // Fetch it while it is awaited, then let its wait run out.
  std::string id;
  {
    auto next = h.Call(s, "next");
    ASSERT_TRUE(next);
    id = (*next)["id"];
  }
  ASSERT_FALSE(id.empty());
  h.clock.Advance(std::chrono::seconds(8));
  caller.join();
  aw::DesktopResult r;
  r.id = id;
  r.snapshot = Text("late");
  EXPECT_EQ(CodeOf(h.host->CompleteAdapterRead(kCtx, s, r)), "conflict");
}

// --- observations and applies

TEST(AdapterHost, ObservationsAndApplyBookkeeping) {
  Host h;
  std::string s = h.Register();
  // Not ready: nothing is published, both methods answer the engine's result.
  auto base = h.Call(s, "external-observe",
                     aw::Encode(ExternalClipboardObservation{{"e-x", 1, "baseline", "", "", false, false, ""}, "w1"}));
  ASSERT_TRUE(base);
  EXPECT_EQ((*base)["Disposition"], "baseline");
  EXPECT_TRUE(h.published.empty());
  ASSERT_TRUE(h.Call(s, "ready"));
  // Ready: an imported change is published as "clipboard".
  auto imported = h.Call(s, "import", aw::EncodeImport(Text("copied")));
  ASSERT_TRUE(imported);
  auto change = h.Call(s, "observe", aw::Encode(engine::Observation{"e-x", 2, "change", (*imported)["lease_id"], "",
                                                                    false, false, ""}));
  ASSERT_TRUE(change);
  EXPECT_EQ((*change)["Disposition"], "submitted");
  EXPECT_EQ(h.published, std::vector<std::string>{"clipboard"});
  auto ext = h.Call(s, "external-observe",
                    aw::Encode(ExternalClipboardObservation{{"e-y", 1, "baseline", "", "", false, false, ""}, "w2"}));
  ASSERT_TRUE(ext);
  EXPECT_EQ(*ext, 7);  // the event number
  EXPECT_EQ(h.published.back(), "external");

  // apply-history: the ticket's lease is held; a report with another token
  // is a conflict and keeps the ticket.
  h.engine.history["h1"] = h.engine.AddContent("text/plain", "old");
  auto t = h.Call(s, "apply-history", aw::Encode(engine::ApplyHistoryRequest{false, "h1", "e-y", 1}));
  ASSERT_TRUE(t) << t.error().message();
  auto ticket = aw::DecodeApplyTicket(*t);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(CodeOf(h.Call(s, "report", aw::Encode(engine::ApplyResult{"other", "applied", "", "e-y", 2, "", ""}))),
            "conflict");
  EXPECT_EQ(CodeOf(h.Call(s, "report",
                          aw::Encode(engine::ApplyResult{ticket->token, "applied", "l-none", "e-y", 2, "", ""}))),
            "conflict");
  // The content stream of the ticket's lease.
  auto bytes = h.host->AdapterContent(kCtx, s, ticket->lease_id, "p0");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(ReadAll(**bytes), "old");
  bytes->reset();
  ASSERT_TRUE(h.Call(s, "report", aw::Encode(engine::ApplyResult{ticket->token, "applied", "", "e-y", 2, "", ""})));
  EXPECT_EQ(h.published.back(), "local");
  EXPECT_EQ(CodeOf(h.Call(s, "report", aw::Encode(engine::ApplyResult{ticket->token, "applied", "", "e-y", 3, "", ""}))),
            "conflict");
  // A reset with an outstanding ticket reports it failed.
  auto t2 = h.Call(s, "apply-history", aw::Encode(engine::ApplyHistoryRequest{false, "h1", "e-y", 2}));
  ASSERT_TRUE(t2);
  ASSERT_TRUE(h.Call(s, "close"));
  EXPECT_EQ(h.engine.reports.back().outcome, engine::kApplyFailed);
  EXPECT_EQ(h.engine.reports.back().error_code, "unavailable");
  EXPECT_EQ(h.engine.reports.back().token, (*t2)["Token"]);
}

// "next" sleeps until something happens, with no look in between: each
// way its wait can end must wake it. The cases run on the fake clock,
// which never moves, so only the event itself can end the wait.
TEST(AdapterHost, NextWakesForEachWayItsWaitEnds) {
  const char* cases[] = {"command queued", "caller gave up"};
  for (const std::string what : cases) {
    SCOPED_TRACE(what);
    Host h;
    std::string s = h.Ready();
    auto [ctx, cancel] = Ctx::WithCancel(kCtx);
    auto next = std::async(std::launch::async, [&, ctx = ctx] { return h.host->AdapterCall(ctx, s, "next", nullptr); });
    // The call waits with its deadline armed on the fake clock.
    ASSERT_TRUE(WaitUntil([&] { return h.host->CallsInProgress() == 1 && h.clock.PendingTimers() >= 1; },
                          std::chrono::seconds(5)));
    std::future<Result<aw::DesktopResult>> command;
    if (what == "command queued") {
      command = std::async(std::launch::async, [&] { return h.host->Command(kCtx, aw::DesktopCommand{"", "read"}); });
    } else {
      cancel();
    }
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "next slept on";
    auto got = next.get();
    if (what == "command queued") {
      ASSERT_TRUE(got);
      auto cmd = aw::DecodeDesktopCommand(*got);
      ASSERT_TRUE(cmd);
      EXPECT_EQ(cmd->kind, "read");
      aw::DesktopResult r;
      r.id = cmd->id;
      ASSERT_TRUE(h.Call(s, "result", aw::Encode(r)));
      EXPECT_TRUE(command.get());
    } else {
      ASSERT_TRUE(got);
      auto cmd = aw::DecodeDesktopCommand(*got);
      ASSERT_TRUE(cmd);
      EXPECT_TRUE(cmd->id.empty()) << "the wait ended with no command";
    }
    cancel();
  }
}

TEST(AdapterHost, TheNinthConcurrentCallIsRefused) {
  Host h;
  std::string s = h.Ready();
  // Eight "next" calls wait for commands, each in its own slot.
  std::vector<std::thread> waiters;
  for (int i = 0; i < kAdapterCallSlots; ++i) waiters.emplace_back([&] { (void)h.Call(s, "next"); });
  ASSERT_TRUE(WaitUntil([&] { return h.clock.PendingTimers() >= static_cast<size_t>(kAdapterCallSlots); },
                        std::chrono::seconds(5)));
  EXPECT_EQ(CodeOf(h.Call(s, "heartbeat")), "resource_exhausted");
  EXPECT_EQ(h.host->AdapterContent(kCtx, s, "l-none", "p").error().FindCoded()->code(), "resource_expired");
  h.clock.Advance(std::chrono::seconds(8));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(CodeOf(h.Call(s, "heartbeat")), "ok");
}

}  // namespace
}  // namespace kivo::clipboardintegration
