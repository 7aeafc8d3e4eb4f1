// live_bench [--items N] [--db FILE] [--kivod PATH]: a window's live mirror
// on a real kivod (the one beside this program unless --kivod), on a
// temporary profile holding N clips submitted first (default 2,000), or the
// filled kivo.db of `store_bench <dir> <N> --fill-only` copied in (--db).
// The mirror runs as a window does: a frame loop that sleeps until the
// mirror asks for a redraw, then polls. One JSON object per line, each
// beside its goal and the floor (one search page read alone):
//
//   event_to_mirror     a clip committed -> applied in the mirror
//   gui_frame           a clip committed -> the end of the first painted
//                       frame of a window that shows it
//   search_as_you_type  the search text grows by a character -> its first
//                       hits applied
//   next_page           one appended page at the top, 10,000 rows deep and
//                       at the end of the result (--no-end skips the end)
//   reload_deep         after a new clip, a window of 500 re-read at the top
//                       and 10,000 rows deep (checkpoint start)
//   burst               1,000 clips committed back to back: history loads
//                       started, the last clip's commit -> shown
//   reconnect           kivod stopped and started again -> window back, each
//                       item once; while away, frames and history reads
//   quick_panel_open    a Quick Panel opened (its own mirror) -> its first
//                       rows projected
//   rss                 this process's VmRSS at the first page, 10,000 rows
//                       down and back at the top
//
// LIVE_BENCH_DEBUG=1 also prints each frame of the window's own loop (what
// it started and applied) and each stop of kivod, on stderr.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/mirror/live_browsing.h"
#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/redraw_waiter.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}


struct Bench {
  std::string profile, socket, kivod;
  std::unique_ptr<lifecycle::Process> process;
  int submitted = 0;
  std::string lastID;  // of the last committed submission, when the service names it
  // The newest row is the clip: by its id (a profile whose search index is
  // full gives new rows no text preview, so no title), else by its title.
  bool Shows(const std::vector<entry>& rows, const std::string& text) const {
    if (rows.empty()) return false;
    return rows.front().title == text || (!lastID.empty() && rows.front().id == lastID);
  }

  bool Start() {
    auto p = lifecycle::AcquireService(runtime::Context::Background(), profile, socket, kivod);
    if (!p || !*p) {
      std::fprintf(stderr, "live_bench: kivod: %s\n", p ? "not owned" : p.error().Text().c_str());
      return false;
    }
    process = std::move(*p);
    return true;
  }
  void Stop() {
    if (process) {
      pid_t pid = process->pid();
      auto st = process->Stop();
      if (std::getenv("LIVE_BENCH_DEBUG")) {
        std::fprintf(stderr, "live_bench: stop pid %d: %s, alive %d\n", pid, st ? "ok" : st.error().Text().c_str(),
                     ::kill(pid, 0) == 0);
      }
    }
    process.reset();
  }
  bool Submit(api::Client& c, const std::string& text) {
    return SubmitOnce(c, text) || SubmitOnce(c, text);  // a kept-alive connection the service closed: once more
  }
  bool SubmitOnce(api::Client& c, const std::string& text) {
    api::SubmitInput in;
    in.request_id = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(++submitted);
    in.local_only = true;
    in.snapshot = api::PlainTextSnapshot(text);
    auto r = c.Submit(runtime::Context::Background(), in);
    if (!r || r->phase != "committed") {
      std::fprintf(stderr, "live_bench: submit: %s\n", r ? r->phase.c_str() : r.error().Text().c_str());
      return false;
    }
    lastID = r->raw.is_object() ? r->raw.value("history_id", std::string()) : std::string();
    return true;
  }
};

// History loads started by the frames so far (a frame after which the
// mirror is loading when it was not before).
struct LoadCounter {
  bool was = false;
  long started = 0;
  void Saw(const liveState& live) {
    if (live.history.loading && !was) ++started;
    was = live.history.loading;
  }
};
LoadCounter gLoads;

// Frames until `pred` holds or `limit` passes; false on the time limit.
// Between frames the loop waits for a redraw request, at most 5 ms.
bool Frames(liveState& live, viewState& v, RedrawWaiter& redraw, const std::function<bool()>& pred,
            Steady::duration limit = 20s) {
  auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    pollMirror(live, v);
    gLoads.Saw(live);
    if (pred()) return true;
    redraw.WaitFor(5ms);
  }
  return false;
}

// A window's own loop for `d`: a frame only when the mirror asks one.
// Returns the frames drawn.
long WindowLoop(liveState& live, viewState& v, RedrawWaiter& redraw, Steady::duration d,
                const std::function<bool()>& stop = nullptr) {
  long frames = 0;
  auto end = Steady::now() + d;
  while (Steady::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
    if (!redraw.WaitFor(std::max(left, std::chrono::milliseconds(1)))) continue;
    const bool wasLoading = live.history.loading, wasOps = live.ops.loading();
    pollMirror(live, v);
    gLoads.Saw(live);
    ++frames;
    if (std::getenv("LIVE_BENCH_DEBUG")) {
      std::fprintf(stderr, "frame %.1f ms: loading %d->%d ops %d->%d tasks %zu\n", Ms(Steady::now() - (end - d)),
                   wasLoading, live.history.loading, wasOps, live.ops.loading(), live.runningTasks());
    }
    if (stop && stop()) break;
  }
  return frames;
}

void Line(const nlohmann::ordered_json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int items = 2000;
  bool skipEnd = false;  // --no-end: do not page down to the end
  std::string db;
  Bench b;
  {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./live_bench");
    b.kivod = (fs::path(self).parent_path() / "kivod").string();
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--items" && i + 1 < argc) {
      items = std::atoi(argv[++i]);
    } else if (a == "--db" && i + 1 < argc) {
      db = argv[++i];
    } else if (a == "--no-end") {
      skipEnd = true;
    } else if (a == "--kivod" && i + 1 < argc) {
      b.kivod = argv[++i];
    } else {
      std::fprintf(stderr, "usage: live_bench [--items N] [--db FILE] [--kivod PATH] [--no-end]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/live_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  // A 1,000,000-item copy is gigabytes: every way out stops the service and
  // removes the scratch profile, a failed step as much as the last line.
  struct Scratch {
    Bench& bench;
    const char* dir;
    ~Scratch() {
      bench.Stop();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } scratch{b, tmpl};
  b.profile = std::string(tmpl) + "/p";
  fs::create_directories(b.profile);
  ::chmod(b.profile.c_str(), 0700);
  b.socket = b.profile + "/kivo.sock";
  if (!db.empty()) fs::copy_file(db, b.profile + "/kivo.db");
  if (!b.Start()) return 1;
  api::Client seed(b.socket);
  if (db.empty()) {
    for (int i = 0; i < items; ++i) {
      if (!b.Submit(seed, "seeded clip number " + std::to_string(i))) {
        std::fprintf(stderr, "live_bench: a seed submission failed\n");
        return 1;
      }
    }
  }
  // The floor: one search page read alone.
  std::vector<double> floor;
  for (int i = 0; i < 30; ++i) {
    historySearchRequest r;
    auto t0 = Steady::now();
    auto page = seed.SearchHistory(runtime::Context::Background(), r.toJson());
    if (page) floor.push_back(Ms(Steady::now() - t0));
  }
  const double floorMs = Pct(floor, 0.5);
  // What each read of a load costs alone (a load reads them all).
  {
    auto bg = runtime::Context::Background();
    auto time = [&](const std::function<bool()>& call) {
      std::vector<double> runs;
      for (int i = 0; i < 10; ++i) {
        auto t0 = Steady::now();
        if (call()) runs.push_back(Ms(Steady::now() - t0));
      }
      return Pct(runs, 0.5);
    };
    Line({{"name", "load_reads"},
          {"status_ms", time([&] { return seed.GetStatus(bg).has_value(); })},
          {"listing_ms", time([&] { return seed.ListHistory(bg, "", "").has_value(); })},
          {"config_ms", time([&] { return seed.Config(bg).has_value(); })},
          {"actions_ms", time([&] { return seed.Actions(bg).has_value(); })},
          {"plugins_ms", time([&] { return seed.Plugins(bg).has_value(); })},
          {"sync_backends_ms", time([&] { return seed.SyncBackends(bg).has_value(); })},
          {"tags_ms", time([&] { return seed.HistoryTags(bg).has_value(); })},
          {"candidates_ms", time([&] { return seed.Candidates(bg).has_value(); })}});
  }

  // quick_panel_open: each opening makes a new panel state with a new
  // mirror, as the panel process does, and closes it with the panel.
  std::vector<double> quickOpen;
  {
    api::Client quickClient(b.socket);
    auto redraw = std::make_shared<RedrawWaiter>();
    for (int i = 0; i < 30; ++i) {
      auto t0 = Steady::now();
      auto panel = newLiveQuick(runtime::Context::Background(), &quickClient, runtime::SystemClock(), redraw, "light",
                                nullptr);
      auto end = Steady::now() + 20s;
      while (panel->rows.empty() && Steady::now() < end) {
        panel->live->poll(*panel);
        if (!panel->rows.empty()) break;
        redraw->WaitFor(5ms);
      }
      if (panel->rows.empty()) {
        std::fprintf(stderr, "live_bench: the quick panel never showed rows\n");
        return 1;
      }
      quickOpen.push_back(Ms(Steady::now() - t0));
    }
  }
  Line({{"name", "quick_panel_open"}, {"runs", quickOpen.size()}, {"median_ms", Pct(quickOpen, 0.5)},
        {"p99_ms", Pct(quickOpen, 0.99)}, {"goal_ms", 30}, {"floor_search_ms", floorMs}});

  api::Client client(b.socket);
  liveState live;
  viewState v;
  v.live = &live;
  auto redraw = std::make_shared<RedrawWaiter>();
  live.start(runtime::Context::Background(), &client, runtime::SystemClock());
  live.bindWake(redraw);
  if (!Frames(live, v, *redraw, [&] { return live.history.loaded && !live.history.loading; })) {
    std::fprintf(stderr, "live_bench: the first window never loaded: %s\n", live.history.readError.c_str());
    return 1;
  }
  const long rssFirst = RssKb();

  // event_to_mirror
  std::vector<double> event;
  for (int i = 0; i < 40; ++i) {
    std::string text = "event clip " + std::to_string(i);
    if (!b.Submit(seed, text)) {
      std::fprintf(stderr, "live_bench: a submission failed\n");
      return 1;
    }
    auto t0 = Steady::now();  // committed: the submission returned
    if (!Frames(live, v, *redraw, [&] { return b.Shows(v.entries, text); })) {
      std::fprintf(stderr, "live_bench: the clip never showed (first row %s, error %s)\n",
                   v.entries.empty() ? "none" : v.entries.front().title.c_str(), live.history.readError.c_str());
      return 1;
    }
    event.push_back(Ms(Steady::now() - t0));
    Frames(live, v, *redraw, [&] { return !live.history.loading; });
  }
  Line({{"name", "event_to_mirror"}, {"runs", event.size()}, {"median_ms", Pct(event, 0.5)},
        {"p99_ms", Pct(event, 0.99)}, {"goal_median_ms", 25}, {"goal_p99_ms", 80}, {"floor_search_ms", floorMs}});

  // gui_frame: the same clip path to the frame of a window that shows it
  // (the window's own view of the mirror, laid out and painted into an
  // image surface): commit -> the end of the first frame that holds it.
  {
    api::Client guiClient(b.socket);
    auto desk = NewDesktop(runtime::Context::Background(), &guiClient, runtime::SystemClock());
    auto guiRedraw = std::make_shared<RedrawWaiter>();
    ui::HeadlessWindow win(runtime::SystemClock(), 1000, 700);
    auto frame = [&] { win.Frame([&](ui::Ui& u) { desk->View(u, guiRedraw); }); };
    auto until = [&](const std::function<bool()>& pred) {
      auto end = Steady::now() + 20s;
      while (Steady::now() < end) {
        frame();
        if (pred()) return true;
        guiRedraw->WaitFor(5ms);
      }
      return false;
    };
    std::vector<double> gui;
    if (!until([&] { return desk->live().history.loaded && !desk->live().history.loading; })) return 1;
    for (int i = 0; i < 30; ++i) {
      std::string text = "gui clip " + std::to_string(i);
      if (!b.Submit(seed, text)) return 1;
      auto t0 = Steady::now();
      if (!until([&] { return b.Shows(desk->d().entries, text); })) return 1;
      gui.push_back(Ms(Steady::now() - t0));
      until([&] { return !desk->live().history.loading; });
    }
    desk->Close();
    Line({{"name", "gui_frame"}, {"runs", gui.size()}, {"median_ms", Pct(gui, 0.5)}, {"p99_ms", Pct(gui, 0.99)},
          {"goal_median_ms", 40}});
    // The main mirror was not drawn meanwhile: let it catch up.
    Frames(live, v, *redraw, [&] { return !live.history.loading && b.Shows(v.entries, "gui clip 29"); });
  }

  // search_as_you_type
  std::vector<double> typing;
  const std::string word = "seeded clip number 1";
  for (int round = 0; round < 3; ++round) {
    for (size_t n = 1; n <= word.size(); ++n) {
      v.query = word.substr(0, n);
      auto t0 = Steady::now();
      const HistorySearchQuery q = historySearchQuery(v, runtime::SystemClock().Now());
      if (!Frames(live, v, *redraw, [&] { return live.history.displayedQuery == q && !live.history.loading; }))
        return 1;
      typing.push_back(Ms(Steady::now() - t0));
    }
    v.query.clear();
    Frames(live, v, *redraw, [&] {
      return live.history.displayedQuery == historySearchQuery(v, runtime::SystemClock().Now()) &&
             !live.history.loading;
    });
  }
  Line({{"name", "search_as_you_type"}, {"runs", typing.size()}, {"median_ms", Pct(typing, 0.5)},
        {"p99_ms", Pct(typing, 0.99)}, {"goal_median_ms", 30}, {"goal_p99_ms", 80}, {"floor_search_ms", floorMs}});

  // next_page and reload_deep: at the top, then 10,000 rows down when the
  // history holds that many.
  // One appended page; an append that met a revision moved by a clip of
  // the run (it fails and holds reads 2 s) is tried again.
  int appendFailures = 0;
  auto appendOnce = [&]() -> double {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      Frames(live, v, *redraw,
             [&] { return !live.history.loading && runtime::SystemClock().Now() >= live.history.pageRetry; });
      int n = static_cast<int>(v.entries.size());
      auto t0 = Steady::now();
      live.history.browse(live, historyRowsOf(v), n - 5, n - 1, n);
      if (!live.history.loading) {
        if (live.history.cursor.empty()) return -1;  // nothing more to append
        // The last load's task has not given its permit back yet: the
        // trigger fires again on a later frame.
        redraw->WaitFor(1ms);
        continue;
      }
      if (!Frames(live, v, *redraw, [&] { return !live.history.loading; })) return -1;
      if (live.history.readError.empty()) return Ms(Steady::now() - t0);
      ++appendFailures;
    }
    return -1;
  };
  auto keep = [](std::vector<double>& v, double ms) {
    if (ms >= 0) v.push_back(ms);
  };
  auto reloadOnce = [&]() -> double {
    if (!b.Submit(seed, "reload clip " + std::to_string(b.submitted))) return -1;
    live.history.nextRefresh = {};
    auto t0 = Steady::now();
    pollMirror(live, v);
    if (!Frames(live, v, *redraw, [&] { return !live.history.loading; })) return -1;
    return Ms(Steady::now() - t0);
  };
  std::vector<double> pageTop, reloadTop;
  for (int i = 0; i < 5; ++i) keep(pageTop, appendOnce());
  // The same window size at both depths: the 500 entries a window holds.
  while (v.entries.size() < kHistoryWindowMax && !live.history.cursor.empty()) {
    if (appendOnce() < 0) break;
  }
  for (int i = 0; i < 5; ++i) keep(reloadTop, reloadOnce());
  const int total = items;  // with --db, give the filled count as --items
  std::vector<double> pageDeep, reloadDeep;
  if (total >= 10'600) {
    while (live.history.windowOffset < 10'000 && !live.history.cursor.empty()) {
      if (appendOnce() < 0) break;
    }
    for (int i = 0; i < 5; ++i) keep(pageDeep, appendOnce());
    for (int i = 0; i < 5; ++i) keep(reloadDeep, reloadOnce());
  }
  const int64_t deepOffset = live.history.windowOffset;
  const long rssDeep = RssKb();
  // Back up to the top, a page at a time, as a user scrolling back does.
  while (live.history.windowOffset > 0) {
    Frames(live, v, *redraw,
           [&] { return !live.history.loading && runtime::SystemClock().Now() >= live.history.pageRetry; });
    const int64_t before = live.history.windowOffset;
    live.history.browse(live, historyRowsOf(v), 0, 5, static_cast<int>(v.entries.size()));
    if (!Frames(live, v, *redraw, [&] { return !live.history.loading; })) break;
    if (live.history.windowOffset >= before && live.history.readError.empty()) break;
  }
  const long rssBack = RssKb();

  // The end of the result: page down to it, keeping the last pages' times.
  std::vector<double> pageEnd;
  int64_t endOffset = 0;
  if (!skipEnd) {
    auto pageStart = Steady::now();
    for (;;) {
      double ms = appendOnce();
      if (ms < 0) break;
      pageEnd.push_back(ms);
      if (pageEnd.size() > 5) pageEnd.erase(pageEnd.begin());
      if (live.history.cursor.empty()) break;
    }
    endOffset = live.history.windowOffset;
    std::fprintf(stderr, "live_bench: paged to the end (offset %lld) in %.1f s\n", static_cast<long long>(endOffset),
                 Ms(Steady::now() - pageStart) / 1000);
  }
  Line({{"name", "next_page"}, {"top_runs", pageTop.size()}, {"top_median_ms", Pct(pageTop, 0.5)},
        {"deep_runs", pageDeep.size()}, {"deep_median_ms", Pct(pageDeep, 0.5)}, {"deep_offset", deepOffset},
        {"end_runs", pageEnd.size()}, {"end_median_ms", Pct(pageEnd, 0.5)}, {"end_offset", endOffset},
        {"append_failures", appendFailures}, {"goal_ms", 15}, {"floor_search_ms", floorMs}});
  Line({{"name", "reload_deep"}, {"top_median_ms", Pct(reloadTop, 0.5)}, {"deep_median_ms", Pct(reloadDeep, 0.5)},
        {"ratio", Pct(reloadTop, 0.5) > 0 ? Pct(reloadDeep, 0.5) / Pct(reloadTop, 0.5) : 0}, {"goal_ratio", 1.5},
        {"goal_ms", 100}});

  // Back to a fresh first page: the search changes and changes back.
  auto freshTop = [&] {
    v.query = "a search that is not there";
    Frames(live, v, *redraw, [&] {
      return live.history.displayedQuery == historySearchQuery(v, runtime::SystemClock().Now()) &&
             !live.history.loading;
    });
    v.query.clear();
    return Frames(live, v, *redraw, [&] {
      return live.history.displayedQuery == historySearchQuery(v, runtime::SystemClock().Now()) &&
             !live.history.loading;
    });
  };
  if (!freshTop()) return 1;

  // burst: 1,000 clips committed back to back while the window runs its own
  // loop. History loads never overlap (they hold the one permit); the burst
  // coalesces into far fewer loads than clips, and the last clip shows soon
  // after its commit.
  {
    const int clips = 1000;
    const std::string last = "burst clip " + std::to_string(clips - 1);
    std::atomic<bool> done{false};
    Steady::time_point lastCommit{};
    bool ok = true;
    const long loadsBefore = gLoads.started;
    std::thread submitter([&] {
      api::Client burstClient(b.socket);
      for (int i = 0; i < clips && ok; ++i) ok = b.Submit(burstClient, "burst clip " + std::to_string(i));
      lastCommit = Steady::now();
      done.store(true);
    });
    auto shown = [&] { return b.Shows(v.entries, last); };
    Steady::time_point shownAt{};
    auto end = Steady::now() + 120s;
    while (Steady::now() < end) {
      redraw->WaitFor(50ms);
      pollMirror(live, v);
      gLoads.Saw(live);
      if (done.load() && shown()) {
        shownAt = Steady::now();
        break;
      }
    }
    submitter.join();
    if (!ok || shownAt == Steady::time_point{}) {
      std::fprintf(stderr, "live_bench: the burst's last clip never showed\n");
      return 1;
    }
    Line({{"name", "burst"}, {"clips", clips}, {"loads", gLoads.started - loadsBefore},
          {"last_shown_after_commit_ms", Ms(shownAt - lastCommit)}, {"goal_ms", 100}});
  }

  // reconnect: the service stops and starts again; the window comes back
  // with each item once. While it is away the window runs its own loop and
  // counts its frames and history reads.
  const std::string kFailed = "无法完成搜索。请稍后重试。";
  std::vector<double> reconnect;
  double downFramesPerS = 0, downReadsPer2S = 0;
  size_t duplicates = 0;
  bool topMatches = true;
  for (int i = 0; i < 3; ++i) {
    b.Stop();
    if (!Frames(live, v, *redraw, [&] { return live.history.readError == kFailed && !live.history.loading; })) {
      std::fprintf(stderr, "live_bench: the stopped service was never noticed (loading %d, connected %d, loads %ld)\n",
                   live.history.loading, live.history.connected, gLoads.started);
      return 1;
    }
    const long loads0 = gLoads.started;
    const auto downFor = 6s;
    const long frames = WindowLoop(live, v, *redraw, downFor);
    const double secs = std::chrono::duration<double>(downFor).count();
    downFramesPerS = std::max(downFramesPerS, static_cast<double>(frames) / secs);
    downReadsPer2S = std::max(downReadsPer2S, static_cast<double>(gLoads.started - loads0) / (secs / 2));
    // From the moment kivod is started again (its start-up counts).
    auto t0 = Steady::now();
    if (!b.Start()) {
      std::fprintf(stderr, "live_bench: kivod did not start again\n");
      return 1;
    }
    // Back: read again (the partial-index notice of a full search index
    // may stay; the failure text goes).
    WindowLoop(live, v, *redraw, 20s,
               [&] { return live.history.readError != kFailed && live.history.connected && !live.history.loading; });
    if (!(live.history.readError != kFailed && live.history.connected)) {
      std::fprintf(stderr, "live_bench: the window never came back: %s\n", live.history.readError.c_str());
      return 1;
    }
    reconnect.push_back(Ms(Steady::now() - t0));
    std::set<std::string> ids;
    for (const auto& e : v.entries) duplicates += ids.insert(e.id).second ? 0 : 1;
    api::Client check(b.socket);
    auto page = check.SearchHistory(runtime::Context::Background(), historySearchRequest{}.toJson());
    topMatches = topMatches && page && !page->hits.empty() && !v.entries.empty() &&
                 page->hits.front().item.id == v.entries.front().id;
  }
  Line({{"name", "reconnect"}, {"runs", reconnect.size()}, {"median_ms", Pct(reconnect, 0.5)},
        {"max_ms", Pct(reconnect, 1.0)}, {"goal_median_ms", 1200}, {"goal_max_ms", 2500},
        {"down_frames_per_s", downFramesPerS}, {"goal_down_frames_per_s", 1}, {"down_history_reads_per_2s", downReadsPer2S},
        {"goal_down_reads_per_2s", 1}, {"duplicates", duplicates}, {"top_matches", topMatches}});
  Line({{"name", "rss"}, {"first_page_kb", rssFirst}, {"after_paging_kb", rssDeep}, {"back_at_top_kb", rssBack},
        {"goal_kb", 110 * 1024}, {"goal_above_first_kb", 20 * 1024}});
  live.close();
  return 0;
}
