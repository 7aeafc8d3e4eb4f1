// The performance tracker with injected clocks and process readings: the
// role table, the stamps and points a pass writes, host registrations and
// their ends, the rings, the clock rules and the live answer built from
// the rings.
#include "internal/procmetrics/perf_tracker.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace kivo::procmetrics {
namespace {

using namespace std::chrono_literals;

constexpr int kOwn = 10;

// Three clocks moved by hand, and processes whose figures a test sets.
struct World {
  PerfClockReading now{std::chrono::system_clock::time_point(1'700'000'000'000ms),
                       std::chrono::steady_clock::time_point(1000s), 500s};
  runtime::FakeClock ticker;
  std::map<int, std::pair<double, uint64_t>> procs;  // pid -> cpu seconds, Pss bytes; absent: gone
  std::vector<PerfProcessDesc> plugins;

  void Pass(std::chrono::nanoseconds d) {
    now.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    now.mono += d;
    now.boot += d;
  }
  Snapshot Read(int pid) const {
    Snapshot s;
    s.monotonic = now.mono;
    s.wall = now.wall;
    s.boot_elapsed = now.boot;
    auto it = procs.find(pid);
    if (it == procs.end()) {
      s.cpu_status = kError;
      s.memory_status = kError;
      return s;
    }
    s.cpu_time = it->second.first;
    s.cpu_status = kOk;
    s.memory_footprint_bytes = it->second.second;
    s.memory_status = kOk;
    return s;
  }
  PerfTrackerOptions Options() {
    PerfTrackerOptions o;
    o.probe = [this](int pid) { return Read(pid); };
    o.plugins = [this] { return plugins; };
    o.read_clock = [this] { return now; };
    o.own_pid = kOwn;
    o.ticker = &ticker;
    // Passes every 5 s, as while someone looks; the slower passes nobody
    // asks for have a test of their own.
    o.unwatched_interval = kPerfSampleInterval;
    return o;
  }
  // One 5 s tick of the tracker's own ticker.
  void Tick() {
    Pass(5s);
    ticker.Advance(5s);
  }
};

std::vector<std::string> Kinds(const PerfTracker& t) {
  std::vector<std::string> out;
  for (const auto& s : t.Stamps()) out.push_back(s.kind);
  return out;
}

TEST(PerfRound2, HalvesAwayFromZeroAndNothingNegative) {
  struct {
    double in, want;
  } cases[] = {
      {0.125, 0.13}, {1.005, 1}, {-0.004, 0}, {12.344, 12.34}, {250.5, 250.5},
      {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Round2(c.in), c.want) << c.in;
}

TEST(PerfNames, RolesWindowsAndRuntimesAreExactAndTrimmed) {
  struct {
    const char* word;
    const char* id;  // "" for no role
  } roles[] = {
      {"gui", "system.gui"},       {" gui\t", "system.gui"},   {"GUI", ""},
      {"tray", "system.helper"},   {"helper", "system.helper"}, {"quick-panel", "system.quick_panel"},
      {"quick_panel", "system.quick_panel"}, {"cue", "system.cue"}, {"stack", "system.stack"},
      {"kivod", "system.kivod"},   {"service", "system.kivod"}, {"", ""}, {"system.gui", ""},
  };
  for (const auto& r : roles) {
    auto got = NormalizeHostRole(r.word);
    EXPECT_EQ(got ? got->id : "", r.id) << r.word;
  }
  EXPECT_EQ(NormalizeHostRole("tray")->name, "helper");

  struct {
    const char* in;
    const char* name;
    std::chrono::milliseconds d;
  } windows[] = {{"15m", "15m", 15min}, {" 7d ", "7d", 7 * 24h}, {"90d", "90d", 90 * 24h},
                 {"", "1h", 1h},        {"2h", "1h", 1h},        {"1H", "1h", 1h}};
  for (const auto& w : windows) {
    auto [name, d] = NormalizePerfWindow(w.in);
    EXPECT_EQ(name, w.name) << w.in;
    EXPECT_EQ(d, w.d) << w.in;
  }
  EXPECT_EQ(NormalizePerfRuntime(" lua "), "lua");
  EXPECT_EQ(NormalizePerfRuntime("Lua"), "all");
  EXPECT_EQ(NormalizePerfRuntime(""), "all");
  EXPECT_EQ(NormalizePerfRuntime("proc"), "proc");
}

TEST(PerfTracker, PassesMeasureEveryKindOfProcess) {
  World w;
  w.procs[kOwn] = {1.0, 4096};
  w.procs[77] = {2.0, 8192};
  w.plugins = {{"p.ext", "", "proc", 77, true}, {"p.nochild", "", "proc", 0, true}, {"p.lua", "", "lua", 0, true},
               {"p.builtin", "", "builtin", 5, true}, {"system.gui", "", "core", 77, true}};
  PerfTracker t(w.Options());
  t.Start("run-1", 3);
  ASSERT_EQ(Kinds(t), std::vector<std::string>{"tick"});
  EXPECT_EQ(t.Stamps()[0].generation, 3);
  EXPECT_EQ(t.Stamps()[0].seq, 1u);
  // A first point has no CPU figure; a process of its own has its memory.
  auto own = t.Points("system.kivod");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_FALSE(own[0].cpu_valid);
  EXPECT_TRUE(own[0].memory_supported);
  EXPECT_EQ(own[0].memory_bytes, 4096u);
  // An owner's desc may not pose as a host process.
  EXPECT_TRUE(t.Points("system.gui").empty());

  w.procs[kOwn].first += 0.5;   // half a core over 5 s: 10 %
  w.procs[77].first += 12.5;    // two and a half cores: 250 %, never capped
  t.RecordExec("p.lua", 250'000'000);
  t.RecordExec("p.lua", 0);
  w.Tick();
  ASSERT_EQ(Kinds(t), (std::vector<std::string>{"tick", "tick"}));
  struct {
    const char* id;
    bool running, cpu_valid;
    double cpu;
    bool mem;
    int pid;
    uint64_t calls;
  } want[] = {
      {"system.kivod", true, true, 10, true, kOwn, 0},
      {"p.ext", true, true, 250, true, 77, 0},
      {"p.nochild", false, false, 0, false, 0, 0},
      {"p.lua", true, true, 5, false, 0, 2},  // 0.25 s of calls in 5 s
      {"p.builtin", true, false, 0, false, 0, 0},  // no calls: 0 %, yet a valid window
  };
  want[4].cpu_valid = true;
  for (const auto& c : want) {
    auto pts = t.Points(c.id);
    ASSERT_EQ(pts.size(), 2u) << c.id;
    const PerfPoint& p = pts.back();
    EXPECT_EQ(p.running, c.running) << c.id;
    EXPECT_EQ(p.cpu_valid, c.cpu_valid) << c.id;
    EXPECT_DOUBLE_EQ(p.cpu_percent, c.cpu) << c.id;
    EXPECT_EQ(p.memory_supported, c.mem) << c.id;
    EXPECT_EQ(p.pid, c.pid) << c.id;
    EXPECT_EQ(p.calls, c.calls) << c.id;
  }

  // A pass on demand right after the tick: a window of 0.05 s or less
  // gives no CPU figure, and a fresh pass is not taken within 2 s.
  w.Pass(40ms);
  t.SampleAt(w.now, false);
  EXPECT_FALSE(t.Points("system.kivod").back().cpu_valid);
  EXPECT_EQ(t.Stamps().back().kind, "boundary");
  w.Pass(1s);
  t.SampleIfStale();
  EXPECT_EQ(t.Stamps().size(), 3u);
  w.Pass(1s);
  t.SampleIfStale();
  EXPECT_EQ(t.Stamps().size(), 4u);

  // The service's own process is never dropped: unreadable, it is shown
  // as not running.
  w.procs.erase(kOwn);
  w.Tick();
  EXPECT_FALSE(t.Points("system.kivod").back().running);
  t.Stop();
  EXPECT_EQ(t.Stamps().back().kind, "stop");
  const size_t stamps = t.Stamps().size();
  EXPECT_FALSE(t.Points("p.ext").back().running);
  EXPECT_EQ(t.Points("p.ext").back().stamp.kind, "stop");
  w.Tick();
  EXPECT_EQ(t.Stamps().size(), stamps) << "a tick after Stop";
}

TEST(PerfTracker, HostRegistrationsAndTheirEnds) {
  World w;
  w.procs[kOwn] = {1, 1};
  w.procs[100] = {1, 100};
  w.procs[200] = {1, 200};
  PerfTracker t(w.Options());
  t.Start("r", 0);
  for (const char* refused : {"kivod", "service", "GUI", "nope"}) {
    EXPECT_FALSE(t.RegisterHostProcess(refused, 100)) << refused;
    EXPECT_FALSE(t.UnregisterHostProcess(refused, 0)) << refused;
  }
  EXPECT_FALSE(t.UnregisterHostProcess("gui", -1));

  EXPECT_TRUE(t.RegisterHostProcess("gui", 100));
  EXPECT_TRUE(t.RegisterHostProcess(" gui ", 100));
  EXPECT_EQ(Kinds(t), (std::vector<std::string>{"tick", "start"}));
  EXPECT_EQ(t.Points("system.gui").size(), 1u);
  EXPECT_EQ(t.Points("system.gui")[0].memory_bytes, 100u);

  EXPECT_TRUE(t.RegisterHostProcess("gui", 200));
  EXPECT_EQ(Kinds(t), (std::vector<std::string>{"tick", "start", "stop", "start"}));
  auto gui = t.Points("system.gui");
  ASSERT_EQ(gui.size(), 3u);
  EXPECT_FALSE(gui[1].running);
  EXPECT_EQ(gui[1].pid, 0);
  EXPECT_EQ(gui[2].pid, 200);
  EXPECT_FALSE(gui[2].cpu_valid) << "a new pid starts a new window";
  EXPECT_EQ(t.RegisteredPID("system.gui"), 200);

  // An expected pid that is not the registered one changes nothing.
  EXPECT_TRUE(t.UnregisterHostProcess("gui", 100));
  EXPECT_EQ(t.RegisteredPID("system.gui"), 200);
  // A pid of 0 unregisters whatever is registered: a final point, then the stop.
  EXPECT_TRUE(t.RegisterHostProcess("gui", 0));
  EXPECT_EQ(t.RegisteredPID("system.gui"), 0);
  EXPECT_EQ(Kinds(t).back(), "stop");
  EXPECT_EQ(Kinds(t)[Kinds(t).size() - 2], "boundary");

  // A registered host process that exits is dropped by the next pass with a
  // stop stamp and stop point, and no point with its figures.
  EXPECT_TRUE(t.RegisterHostProcess("tray", 100));
  const size_t before = t.Points("system.helper").size();
  w.procs.erase(100);
  w.Tick();
  EXPECT_EQ(t.RegisteredPID("system.helper"), 0);
  auto helper = t.Points("system.helper");
  ASSERT_EQ(helper.size(), before + 1);
  EXPECT_EQ(helper.back().stamp.kind, "stop");
  EXPECT_FALSE(helper.back().running);

  // A process that cannot be read at registration keeps its registration
  // without a point; the next pass drops it.
  EXPECT_TRUE(t.RegisterHostProcess("cue", 999));
  EXPECT_EQ(t.RegisteredPID("system.cue"), 999);
  EXPECT_TRUE(t.Points("system.cue").empty());
  w.Tick();
  EXPECT_EQ(t.RegisteredPID("system.cue"), 0);
}

TEST(PerfTickInterval, FiveSecondsWhileWatchedElseTheUnwatchedInterval) {
  const runtime::TimePoint t0(1'700'000'000s);
  struct Case {
    const char* what;
    std::optional<runtime::Duration> query_ago;  // none: never asked
    runtime::Duration unwatched;
    runtime::Duration want;
  } cases[] = {
      {"never asked", std::nullopt, 60s, 60s},
      {"asked just now", 0s, 60s, 5s},
      {"asked a moment before the minute ends", kPerfWatchedFor - 1ms, 60s, 5s},
      {"asked a minute ago", kPerfWatchedFor, 60s, 60s},
      {"asked long ago", 1h, 60s, 60s},
      {"an unwatched interval below 5 s is raised to it", std::nullopt, 1s, 5s},
  };
  for (const Case& c : cases) {
    std::optional<runtime::TimePoint> at;
    if (c.query_ago) at = t0 - *c.query_ago;
    EXPECT_EQ(PerfTickInterval(at, t0, c.unwatched), c.want) << c.what;
  }
}

// Nobody asks: one pass a minute. A query brings the next pass within 5 s
// and keeps the passes at 5 s for a minute after the last query; then they
// slow down again. Each pass's CPU share covers its whole window.
TEST(PerfTracker, PassesSlowDownWhileNobodyAsks) {
  World w;
  w.procs[kOwn] = {1, 1};
  auto o = w.Options();
  o.unwatched_interval = 0s;  // the service's own default
  PerfTracker t(o);
  t.Start("r", 1);
  auto passes = [&] { return t.Stamps().size(); };
  auto advance = [&](runtime::Duration d) {
    w.Pass(d);
    w.ticker.Advance(d);
  };
  ASSERT_EQ(passes(), 1u);
  advance(kPerfUnwatchedInterval - 1s);
  EXPECT_EQ(passes(), 1u) << "no pass every 5 s while nobody asks";
  w.procs[kOwn].first += 0.6;  // 1 % of the minute
  advance(1s);
  ASSERT_EQ(passes(), 2u);
  ASSERT_FALSE(t.Stamps().empty());
  PerfResult r;
  t.BuildResult(std::chrono::minutes(15), "all", r);
  ASSERT_FALSE(r.plugins.empty());
  EXPECT_DOUBLE_EQ(r.plugins[0].current_cpu_percent, 1) << "a minute's window is no suspend";

  advance(10s);
  t.SampleIfStale();  // a query: its own pass, then the 5 s passes
  EXPECT_EQ(passes(), 3u);
  EXPECT_EQ(Kinds(t).back(), "boundary");
  advance(5s);
  EXPECT_EQ(passes(), 4u);
  EXPECT_EQ(Kinds(t).back(), "tick");
  // 5 s passes until a minute after the query, then a minute apart.
  for (int i = 0; i < 11; i++) advance(5s);
  EXPECT_EQ(passes(), 15u);
  advance(kPerfUnwatchedInterval - 1s);
  EXPECT_EQ(passes(), 15u);
  advance(1s);
  EXPECT_EQ(passes(), 16u);
  t.Stop();
}

TEST(PerfTracker, RingsKeepTheNewest1024) {
  World w;
  w.procs[kOwn] = {1, 1};
  PerfTracker t(w.Options());
  t.Start("r", 0);
  for (int i = 0; i < 1024; i++) w.Tick();
  auto stamps = t.Stamps();
  ASSERT_EQ(stamps.size(), kPerfRingSize);
  EXPECT_EQ(stamps.front().seq, 2u);
  EXPECT_EQ(stamps.back().seq, 1025u);
  auto pts = t.Points("system.kivod");
  ASSERT_EQ(pts.size(), kPerfRingSize);
  EXPECT_EQ(pts.front().stamp.seq, 2u);
  t.Stop();
}

TEST(PerfTracker, ABootClockThatGoesBackSwitchesToTheMonotonicClockForGood) {
  World w;
  w.procs[kOwn] = {1, 1};
  PerfTracker t(w.Options());
  t.Start("r", 0);
  EXPECT_TRUE(t.UsesBootClock());
  w.Pass(5s);
  w.now.boot -= 60s;
  t.SampleAt(w.now, true);
  EXPECT_FALSE(t.UsesBootClock());
  w.Pass(5s);
  w.now.boot += 600s;
  t.SampleAt(w.now, true);
  EXPECT_FALSE(t.UsesBootClock());
  // Chart times follow the monotonic distance from now, not the wall times
  // the stamps were taken at: a wall clock set back an hour bends nothing.
  w.now.wall -= 1h;
  PerfResult r;
  t.BuildResult(1h, "all", r);
  ASSERT_EQ(r.timestamps_ms.size(), 3u);
  EXPECT_EQ(r.timestamps_ms[2] - r.timestamps_ms[0], 10'000);
  EXPECT_EQ(r.timestamps_ms[2], r.generated_ms);
  t.Stop();
}

TEST(PerfLive, SeriesTotalsSharesAndOrder) {
  World w;
  w.procs[kOwn] = {0, 1000};
  w.procs[77] = {0, 3000};
  w.plugins = {{"p.a", "", "proc", 77, true}, {"p.old", "", "lua", 0, true}};
  PerfTracker t(w.Options());
  t.Start("r", 0);
  // p.old is only listed in the first two passes, far older than 15 min.
  w.Tick();
  w.plugins = {{"p.a", "", "proc", 77, true}, {"p.b", "", "lua", 0, true}};
  for (int i = 0; i < 200; i++) w.Tick();  // 1000 s on
  // Inside the window: three passes with figures.
  for (int i = 0; i < 3; i++) {
    w.procs[kOwn].first += 0.25;  // 5 %
    w.procs[77].first += 1.0 + i;  // 20 %, 40 %, 60 %
    t.RecordExec("p.b", 50'000'000);  // 1 %
    w.Tick();
  }
  // p.a's child goes away: its newest point says not running.
  w.procs.erase(77);
  w.Tick();

  PerfResult r;
  t.BuildResult(1min, "all", r);
  ASSERT_EQ(r.timestamps_ms.size(), 13u);  // 60 s of 5 s ticks, both ends in
  std::map<std::string, PerfSeries> by_id;
  std::vector<std::string> order;
  for (const auto& s : r.plugins) {
    by_id[s.id] = s;
    order.push_back(s.id);
  }
  EXPECT_FALSE(by_id.contains("p.old")) << "all its points are older than the window";
  ASSERT_TRUE(by_id.contains("p.a"));
  const PerfSeries& a = by_id["p.a"];
  EXPECT_FALSE(a.running);
  EXPECT_EQ(a.pid, 0);
  EXPECT_EQ(a.current_cpu_percent, 0);
  EXPECT_DOUBLE_EQ(a.peak_cpu_percent, 60);
  EXPECT_DOUBLE_EQ(a.avg_cpu_percent, 10);  // 12 running points inside: nine at 0, then 20, 40, 60
  EXPECT_TRUE(a.memory_supported);
  EXPECT_EQ(a.current_memory_bytes, 0u);
  EXPECT_EQ(a.peak_memory_bytes, 3000u);
  EXPECT_DOUBLE_EQ(a.cpu_series.back(), 0);
  EXPECT_DOUBLE_EQ(a.cpu_series[a.cpu_series.size() - 2], 60);

  const PerfSeries& own = by_id["system.kivod"];
  EXPECT_DOUBLE_EQ(own.current_cpu_percent, 0);  // its last window had no work
  EXPECT_EQ(own.current_memory_bytes, 1000u);
  const PerfSeries& b = by_id["p.b"];
  EXPECT_FALSE(b.memory_supported);
  EXPECT_TRUE(b.memory_series.empty());
  EXPECT_EQ(b.calls, 3u);

  // Totals are sums of the series, peaks of the summed series.
  for (size_t k = 0; k < r.timestamps_ms.size(); k++) {
    double sum = 0;
    for (const auto& s : r.plugins) sum += s.cpu_series[k];
    EXPECT_NEAR(r.total_cpu_series[k], sum, 1e-9) << k;
  }
  EXPECT_DOUBLE_EQ(r.peak_cpu_percent, 66);  // 60 + 5 + 1
  EXPECT_EQ(r.total_memory_bytes, 1000u);
  EXPECT_EQ(r.peak_memory_bytes, 4000u);
  // Everything current is 0 %: every CPU share is 0; the service holds
  // all the current memory.
  for (const auto& s : r.plugins) EXPECT_EQ(s.cpu_share_percent, 0) << s.id;
  EXPECT_EQ(own.memory_share_percent, 100);
  // Equal CPU: more memory first, then by id.
  EXPECT_EQ(order, (std::vector<std::string>{"system.kivod", "p.a", "p.b"}));

  PerfResult lua;
  t.BuildResult(1min, "lua", lua);
  ASSERT_EQ(lua.plugins.size(), 1u);
  EXPECT_EQ(lua.plugins[0].id, "p.b");
  t.Stop();
}

TEST(PerfLive, ProcessesWithOnlyALeadPointAndStampsBeforeTheFirstPoint) {
  World w;
  w.procs[kOwn] = {0, 1000};
  w.procs[100] = {0, 500};
  PerfTracker t(w.Options());
  t.Start("r", 0);
  ASSERT_TRUE(t.RegisterHostProcess("stack", 100));
  w.plugins = {{"p.gone", "", "builtin", 0, true}};
  w.Tick();
  w.plugins.clear();
  // Nothing is sampled for a while: the service and the live host process
  // stand on their lead point, a plug-in with only old points does not.
  w.Pass(1h);
  PerfResult r;
  t.BuildResult(15min, "all", r);
  EXPECT_TRUE(r.timestamps_ms.empty());
  std::vector<std::string> ids;
  for (const auto& s : r.plugins) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"system.kivod", "system.stack"}));

  // A chart stamp earlier than a record's first point gives 0 in its series.
  w.plugins = {{"p.new", "", "builtin", 0, true}};
  w.Tick();
  t.RecordExec("p.new", 500'000'000);
  w.Tick();
  PerfResult r2;
  t.BuildResult(2h, "builtin", r2);
  ASSERT_EQ(r2.plugins.size(), 2u);
  const PerfSeries& fresh = r2.plugins[0].id == "p.new" ? r2.plugins[0] : r2.plugins[1];
  ASSERT_EQ(fresh.cpu_series.size(), r2.timestamps_ms.size());
  EXPECT_EQ(fresh.cpu_series.front(), 0);
  EXPECT_DOUBLE_EQ(fresh.cpu_series.back(), 10);
  EXPECT_EQ(fresh.cpu_share_percent, 100);
  t.Stop();
}

// Everything the store was handed, in order.
struct StoreSink {
  std::vector<PerfStoredSample> got;
  std::vector<PerfSessionRecord> sessions;
  size_t calls = 0;
  void Attach(PerfTrackerOptions& o) {
    o.store = [this](std::vector<PerfStoredSample>&& s) {
      calls++;
      for (auto& x : s) got.push_back(std::move(x));
    };
    o.store_sessions = [this](std::vector<PerfSessionRecord>&& s) {
      for (auto& x : s) sessions.push_back(std::move(x));
    };
  }
  const PerfStoredEntry* Entry(const PerfStoredSample& s, std::string_view id) const {
    for (const auto& e : s.entries) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }
};

TEST(PerfPersist, EveryStampIsStoredOnceWithMeasuredAndCarriedEntries) {
  World w;
  w.procs[kOwn] = {1, 4096};
  w.procs[100] = {1, 100};
  StoreSink sink;
  auto o = w.Options();
  sink.Attach(o);
  PerfTracker t(o);
  t.Start("run-7", 4);
  ASSERT_EQ(sink.got.size(), 1u);
  const PerfStoredSample& first = sink.got[0];
  EXPECT_EQ(first.run_id, "run-7");
  EXPECT_EQ(first.generation, 4);
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.kind, "tick");
  EXPECT_EQ(first.at_ms, 1'700'000'000'000);
  EXPECT_EQ(first.elapsed_ns, std::chrono::nanoseconds(500s).count());
  const PerfStoredEntry* own = sink.Entry(first, "system.kivod");
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->sampled);
  EXPECT_EQ(own->memory_basis, "pss");
  EXPECT_EQ(own->memory_bytes, 4096u);

  // Two flushes with no pass between them store nothing the second time.
  t.FlushPending();
  EXPECT_EQ(sink.got.size(), 1u);

  // A registration stores its "start" stamp; the service, measured at the
  // tick before, is carried forward unmeasured while it still runs.
  ASSERT_TRUE(t.RegisterHostProcess("cue", 100));
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[1].kind, "start");
  own = sink.Entry(sink.got[1], "system.kivod");
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(own->sampled);
  EXPECT_EQ(own->memory_bytes, 4096u);
  ASSERT_NE(sink.Entry(sink.got[1], "system.cue"), nullptr);
  EXPECT_TRUE(sink.Entry(sink.got[1], "system.cue")->sampled);

  // The host process exits: the pass stores its stop, and a later stamp
  // carries no entry for a process whose newest point says not running.
  w.procs.erase(100);
  w.Tick();
  std::vector<std::string> kinds;
  for (const auto& s : sink.got) kinds.push_back(s.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"tick", "start", "tick", "stop"}));
  const PerfStoredEntry* stopped = sink.Entry(sink.got[3], "system.cue");
  ASSERT_NE(stopped, nullptr) << "measured at its stop stamp";
  EXPECT_FALSE(stopped->running);
  // At the tick that found it gone it had no point of its own: its start
  // point is carried forward.
  ASSERT_NE(sink.Entry(sink.got[2], "system.cue"), nullptr);
  EXPECT_FALSE(sink.Entry(sink.got[2], "system.cue")->sampled);
  w.Tick();
  t.FlushPending();  // a plain tick waits for its batch
  EXPECT_EQ(sink.Entry(sink.got.back(), "system.cue"), nullptr);

  // A boot clock that went back: later samples carry no boot time.
  w.Pass(5s);
  w.now.boot -= 100s;
  t.SampleAt(w.now, true);
  t.FlushPending();
  EXPECT_EQ(sink.got.back().elapsed_ns, 0);
  EXPECT_GT(sink.got.back().go_elapsed_ns, 0);
  t.Stop();
  EXPECT_EQ(sink.got.back().kind, "stop");
}

// Plain ticks reach the store once a minute, in one hand-over and in order;
// anything else, a query and the end of the run hand over at once.
TEST(PerfPersist, TicksAreStoredOnceAMinuteAndEverythingElseAtOnce) {
  World w;
  w.procs[kOwn] = {1, 1};
  w.procs[100] = {1, 1};
  StoreSink sink;
  auto o = w.Options();
  sink.Attach(o);
  PerfTracker t(o);
  t.Start("r", 1);
  ASSERT_EQ(sink.calls, 1u) << "the run's first pass is stored at once";
  // After the 12th tick the oldest pending one (the first) is 55 s old.
  for (int i = 0; i < 12; i++) w.Tick();
  EXPECT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(t.Stamps().size(), 13u);
  w.Tick();  // now it is 60 s old: the 13 go together
  ASSERT_EQ(sink.calls, 2u);
  ASSERT_EQ(sink.got.size(), 14u);
  for (size_t i = 1; i < sink.got.size(); i++) EXPECT_EQ(sink.got[i].seq, sink.got[i - 1].seq + 1);

  struct {
    const char* what;
    std::function<void()> act;
    size_t stored;  // samples stored in all after it
  } cases[] = {
      {"a plain tick waits", [&] { w.Tick(); }, 14},
      {"a registration hands it over with its start", [&] { ASSERT_TRUE(t.RegisterHostProcess("cue", 100)); }, 16},
      {"a plain tick waits again", [&] { w.Tick(); }, 16},
      {"the same registration again changes nothing and waits",
       [&] { ASSERT_TRUE(t.RegisterHostProcess("cue", 100)); }, 16},
      {"a fresh query hands it over without a pass", [&] { t.SampleIfStale(); }, 17},
      {"a pass that finds a process gone stores its stop at once", [&] {
         w.Tick();
         w.procs.erase(100);
         w.Tick();
       }, 20},
      {"a plain tick waits", [&] { w.Tick(); }, 20},
      {"the end of the run", [&] { t.Stop(); }, 22},
  };
  for (const auto& c : cases) {
    c.act();
    EXPECT_EQ(sink.got.size(), c.stored) << c.what;
  }
  EXPECT_EQ(sink.got.back().kind, "stop");
}

TEST(PerfPersist, AClearStartsOverWithTheNewGeneration) {
  World w;
  w.procs[kOwn] = {1, 1};
  StoreSink sink;
  auto o = w.Options();
  sink.Attach(o);
  PerfTracker t(o);
  t.Start("r", 1);
  w.Tick();
  // A pass the store has not been handed yet is never stored after the clear.
  t.ResetAfterAuditClear(2);
  const size_t before = sink.got.size();
  EXPECT_TRUE(t.Stamps().empty());
  EXPECT_TRUE(t.Points("system.kivod").empty());
  t.FlushPending();
  EXPECT_EQ(sink.got.size(), before);
  // The next query samples at once, and its first window starts over.
  t.SampleIfStale();
  ASSERT_EQ(sink.got.size(), before + 1);
  EXPECT_EQ(sink.got.back().generation, 2);
  ASSERT_EQ(t.Points("system.kivod").size(), 1u);
  EXPECT_FALSE(t.Points("system.kivod")[0].cpu_valid);
  t.Stop();
}

// ---- background sessions ----

constexpr int kGUI = 100, kHelper = 300;

// A tracker whose main window (pid 100) and resident helper (pid 300) are
// registered, after one tick.
struct Background {
  World w;
  StoreSink sink;
  std::unique_ptr<PerfTracker> t;
  Background() {
    w.procs[kOwn] = {1, 4096};
    w.procs[kGUI] = {1, 100};
    w.procs[kHelper] = {1, 300};
    auto o = w.Options();
    sink.Attach(o);
    t = std::make_unique<PerfTracker>(o);
    t->Start("run", 1);
    EXPECT_TRUE(t->RegisterHostProcess("gui", kGUI));
    EXPECT_TRUE(t->RegisterHostProcess("tray", kHelper));
    w.Tick();
  }
  // The residents use 10 % and 5 % of a core over the next tick.
  void BusyTick() {
    w.procs[kOwn].first += 0.5;
    w.procs[kHelper].first += 0.25;
    w.Tick();
  }
  // The main window ends and a pass finds its process gone.
  void LeaveMainWindow(int pid) {
    EXPECT_TRUE(t->UnregisterHostProcess("gui", 0));
    w.procs.erase(pid);
    BusyTick();
  }
  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(w.now.wall.time_since_epoch()).count();
  }
};

TEST(PerfBackground, ASessionOpensOnceTheMainWindowIsConfirmedGoneAndCompletesWhenItReturns) {
  Background b;
  PerfTracker& t = *b.t;
  ASSERT_TRUE(t.UnregisterHostProcess("gui", 0));
  // Its process still exists: the end is not confirmed and no session opens.
  b.BusyTick();
  for (const auto& s : t.Stamps()) EXPECT_FALSE(s.gui_absent) << s.seq;
  b.w.procs.erase(kGUI);
  b.BusyTick();
  const PerfStamp opening = t.Stamps().back();
  EXPECT_EQ(opening.kind, "boundary") << "the confirming pass adds the session's opening stamp";
  EXPECT_FALSE(opening.gui_absent);
  EXPECT_TRUE(b.sink.sessions.empty()) << "the confirming tick itself does not count";
  const std::string id = "run-" + std::to_string(opening.seq);
  const int64_t started = b.NowMs();
  EXPECT_FALSE(t.BackgroundWindow(started, BackgroundView::kLive)) << "no counted tick yet";

  b.BusyTick();
  ASSERT_EQ(b.sink.sessions.size(), 1u) << "an active marker on the first counted tick";
  const PerfSessionRecord& marker = b.sink.sessions[0];
  EXPECT_EQ(marker.status, "active");
  EXPECT_EQ(marker.session_id, id);
  EXPECT_EQ(marker.run_id, "run");
  EXPECT_EQ(marker.generation, 1);
  EXPECT_EQ(marker.started_at_ms, started);
  EXPECT_EQ(marker.recorded_at_ms, started + 5000);
  EXPECT_EQ(marker.ended_at_ms, 0);

  // The Action Cue under two pids: two activations, counted apart.
  b.w.procs[400] = {1, 50};
  b.w.procs[401] = {1, 60};
  ASSERT_TRUE(t.RegisterHostProcess("cue", 400));
  ASSERT_TRUE(t.RegisterHostProcess("cue", 401));
  b.BusyTick();
  auto live = t.BackgroundWindow(b.NowMs(), BackgroundView::kLive);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, "active");
  EXPECT_EQ(live->started_at_ms, started);
  EXPECT_EQ(live->duration_ms, 10'000);

  b.w.Pass(2s);
  b.w.procs[500] = {1, 100};
  ASSERT_TRUE(t.RegisterHostProcess("gui", 500));
  ASSERT_EQ(b.sink.sessions.size(), 2u);
  const PerfSessionRecord& done = b.sink.sessions[1];
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.session_id, id);
  EXPECT_EQ(done.started_at_ms, started);
  EXPECT_EQ(done.ended_at_ms, started + 12'000);
  EXPECT_EQ(done.duration_ms, 12'000);
  EXPECT_EQ(done.started_elapsed_ns, opening.at.boot.count());
  EXPECT_EQ(done.ended_elapsed_ns, opening.at.boot.count() + 12'000'000'000);

  // Every stamp after the opening one and before the return carries the
  // session; the stored samples say so too.
  const uint64_t returned = t.Stamps().back().seq;
  for (const auto& s : b.sink.got) {
    const bool want = s.seq > opening.seq && s.seq < returned;
    EXPECT_EQ(s.gui_absent, want) << s.seq << " " << s.kind;
    EXPECT_EQ(s.background_session_id, want ? id : "") << s.seq;
  }

  b.w.Pass(1s);
  auto w = t.BackgroundWindow(b.NowMs(), BackgroundView::kLive);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, "completed");
  EXPECT_EQ(w->started_at_ms, started);
  EXPECT_EQ(w->ended_at_ms, started + 12'000);
  EXPECT_EQ(w->duration_ms, 12'000);
  EXPECT_EQ(w->sample_count, 2);
  EXPECT_DOUBLE_EQ(w->total_avg_cpu_percent, 15);
  EXPECT_DOUBLE_EQ(w->total_peak_cpu_percent, 15);
  EXPECT_EQ(w->total_avg_memory_bytes, 4396u);
  EXPECT_EQ(w->total_peak_memory_bytes, 4396u);
  EXPECT_TRUE(w->memory_supported);
  ASSERT_EQ(w->processes.size(), 2u);
  EXPECT_EQ(w->processes[0].id, "system.helper");
  EXPECT_EQ(w->processes[0].name, "helper");
  EXPECT_DOUBLE_EQ(w->processes[0].avg_cpu_percent, 5);
  EXPECT_EQ(w->processes[1].id, "system.kivod");
  EXPECT_EQ(w->processes[1].sample_count, 2);
  EXPECT_EQ(w->processes[1].avg_memory_bytes, 4096u);
  ASSERT_EQ(w->on_demand.size(), 1u);
  const BackgroundPerfProcess& cue = w->on_demand[0];
  EXPECT_EQ(cue.id, "system.cue");
  EXPECT_EQ(cue.activations, 2);
  EXPECT_EQ(cue.sample_count, 3) << "two registrations and one tick";
  EXPECT_EQ(cue.avg_memory_bytes, (50u + 60 + 60) / 3);
  EXPECT_EQ(cue.peak_memory_bytes, 60u);
  // The live answer carries the same window.
  PerfResult r;
  t.BuildResult(1h, "all", r);
  ASSERT_TRUE(r.background_window);
  EXPECT_EQ(r.background_window->started_at_ms, started);
  EXPECT_EQ(r.background_window->status, "completed");
  t.Stop();
}

TEST(PerfBackground, ASessionWithoutFiguresLeavesNoTraceAndTheLastFinishedOneStays) {
  Background b;
  PerfTracker& t = *b.t;
  b.LeaveMainWindow(kGUI);
  b.BusyTick();
  b.w.procs[500] = {1, 100};
  ASSERT_TRUE(t.RegisterHostProcess("gui", 500));
  ASSERT_EQ(b.sink.sessions.size(), 2u);
  const int64_t first_start = b.sink.sessions[1].started_at_ms;

  // The next period: the residents yield no figure at all.
  b.LeaveMainWindow(500);
  b.w.procs.erase(kOwn);
  b.w.procs.erase(kHelper);
  b.w.Tick();
  b.w.Tick();
  auto live = t.BackgroundWindow(b.NowMs(), BackgroundView::kLive);
  ASSERT_TRUE(live) << "the open session has no tick: the live view shows the finished one";
  EXPECT_EQ(live->status, "completed");
  EXPECT_EQ(live->started_at_ms, first_start);
  EXPECT_FALSE(t.BackgroundWindow(b.NowMs(), BackgroundView::kKept)) << "the open session, with nothing yet";
  b.w.procs[600] = {1, 100};
  ASSERT_TRUE(t.RegisterHostProcess("gui", 600));
  EXPECT_EQ(b.sink.sessions.size(), 2u) << "no record of a session that counted nothing";
  auto kept = t.BackgroundWindow(b.NowMs(), BackgroundView::kKept);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->started_at_ms, first_start);
  t.Stop();
}

TEST(PerfBackground, HourlyMarkersAndAnInterruptedEndAtStop) {
  Background b;
  PerfTracker& t = *b.t;
  b.LeaveMainWindow(kGUI);
  b.BusyTick();
  ASSERT_EQ(b.sink.sessions.size(), 1u);
  const int64_t started = b.sink.sessions[0].started_at_ms;
  for (std::chrono::seconds step : {std::chrono::seconds(59min), 59s, 1s}) {
    b.w.procs[kOwn].first += 1;
    b.w.Pass(step);
    t.SampleAt(b.w.now, true);
  }
  ASSERT_EQ(b.sink.sessions.size(), 2u) << "a second marker once an hour has passed since the first";
  EXPECT_EQ(b.sink.sessions[1].status, "active");
  EXPECT_EQ(b.sink.sessions[1].recorded_at_ms, b.NowMs());
  // A pass on demand feeds no totals.
  b.w.Pass(10s);
  t.SampleAt(b.w.now, false);
  EXPECT_EQ(t.BackgroundWindow(b.NowMs(), BackgroundView::kKept)->sample_count, 4);
  t.Stop();
  ASSERT_EQ(b.sink.sessions.size(), 3u);
  EXPECT_EQ(b.sink.sessions[2].status, "interrupted");
  EXPECT_EQ(b.sink.sessions[2].duration_ms, b.NowMs() - started);
  EXPECT_EQ(b.sink.sessions[2].ended_at_ms, b.NowMs());
}

TEST(PerfBackground, AClearWhileInTheBackgroundOpensANewSessionOfTheNewGeneration) {
  Background b;
  PerfTracker& t = *b.t;
  b.LeaveMainWindow(kGUI);
  b.BusyTick();
  const std::string before = b.sink.got.back().background_session_id;
  ASSERT_FALSE(before.empty());
  const size_t stored = b.sink.got.size();
  t.ResetAfterAuditClear(7);
  EXPECT_FALSE(t.BackgroundWindow(b.NowMs(), BackgroundView::kLive)) << "the finished and open sessions are forgotten";
  b.BusyTick();
  ASSERT_GE(b.sink.got.size(), stored + 2);
  const PerfStoredSample& boundary = b.sink.got[stored];
  EXPECT_EQ(boundary.kind, "boundary");
  EXPECT_EQ(boundary.generation, 7);
  EXPECT_TRUE(boundary.entries.empty());
  const PerfStoredSample& next = b.sink.got[stored + 1];
  EXPECT_TRUE(next.gui_absent);
  EXPECT_EQ(next.background_session_id, "run-" + std::to_string(boundary.seq));
  EXPECT_NE(next.background_session_id, before);
  EXPECT_EQ(next.generation, 7);
  t.Stop();
  EXPECT_EQ(b.sink.sessions.back().generation, 7);
}

}  // namespace
}  // namespace kivo::procmetrics
