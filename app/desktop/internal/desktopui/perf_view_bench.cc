// perf_view_bench [--quick] [--kivod PATH]: the performance page drawn headless at
// 1280 x 800, one JSON object a line, each figure beside its goal:
//
//   perf_view_frame           50 series x 720 samples (an hour at 5 s): the
//                             page at its top (summary cards, background
//                             section), a whole frame repainted (goal:
//                             median 8 ms, p99 16 ms); _elements, the
//                             elements that frame builds
//   perf_view_frame_table     the same page scrolled until the trend charts
//                             are at the top, the table's first rows below
//   perf_view_chart_body_redraws  the charts' bodies drawn again during
//                             those whole repaints (goal 0: kept pictures)
//   perf_view_hover           the pointer moved over the CPU chart: the
//                             frame after each move (goal: 3 ms), and
//                             whether the tooltip shows after the moves;
//                             _damage_px, the pixels a move repaints on
//                             average, beside _chart_px, the chart's box
//   perf_view_frame_90d       90 days in 720 buckets of 3 h (bars), whole
//                             frames (goal: 8 ms)
//   perf_view_data_bytes      the heap the 50 x 720 result adds to a page
//                             already drawn empty (window, fonts and text
//                             engine in place): decoded, and then drawn for
//                             ten frames with what the page keeps for it
//                             (goal: 10 MB)
//   perf_view_idle_wakes      60 s of a fake clock on the open page, loads
//                             answered by the local-API test server: the
//                             frames the page asks for and the loads it
//                             starts (goal: 12 and 12, one pair every 5 s);
//                             then 60 s on another audit page (goal: 0
//                             wake-ups and 0 loads)
//   perf_view_floor_fill      the floor: an empty frame of that size
//   perf_view_kivod_window_change  against the kivod of this tree on a
//                             scratch profile whose audit trail holds a day
//                             of 5 s samples of eight processes: a time
//                             window picked on the open page (24 hours,
//                             1 hour, 24 hours, 15 minutes in turn) until
//                             the frame that draws its figures (goal:
//                             median 100 ms); _requests_floor, the same
//                             windows' two requests made bare and decoded
//
// --quick: a tenth of the frames. --kivod PATH: another service program.
// --hover: only the pointer moves over the chart (for a profiler).
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "app/desktop/internal/desktopui/bench_command_line.h"
#include "app/desktop/internal/desktopui/bench_figures.h"
#include "app/desktop/internal/desktopui/bench_scratch_service.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_chart.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"
#include "app/desktop/internal/desktopui/redraw_waiter.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/audit/recorder.h"
#include "internal/benchstat/stats.h"
#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;
using nlohmann::json;

using bench::PrintLatencyGoal;

constexpr int64_t kNow = 1'767'225'600'000;  // 2026-01-01 00:00 UTC

// A plug-in result of `series` series over `points` sample times `stepMs`
// apart, ending now, as the service sends it; `bucketMs` above 0 marks it
// aggregated.
json perfResult(int series, int points, int64_t stepMs, int64_t bucketMs) {
  json ts = json::array(), totalCpu = json::array(), totalMem = json::array(), plugins = json::array();
  for (int i = 0; i < points; ++i) ts.push_back(kNow - static_cast<int64_t>(points - 1 - i) * stepMs);
  static const char* kHosts[] = {"system.kivod", "system.gui", "system.helper", "system.cue", "system.stack",
                                 "system.quick_panel"};
  static const char* kRuntimes[] = {"lua", "proc", "builtin"};
  for (int s = 0; s < series; ++s) {
    json cpu = json::array(), mem = json::array();
    for (int i = 0; i < points; ++i) {
      cpu.push_back(std::round((1.5 + std::sin(i * 0.05 + s) + (s % 7) * 0.8) * 100) / 100);
      mem.push_back(static_cast<uint64_t>((20 + s * 3 + 5 * std::sin(i * 0.02 + s)) * 1048576));
    }
    const bool host = s < 6;
    plugins.push_back({{"id", host ? std::string(kHosts[s]) : fmt::format("com.example.p{}", s)},
                       {"name", host ? "" : fmt::format("Plug-in {}", s)},
                       {"runtime", host ? "core" : kRuntimes[s % 3]},
                       {"pid", host ? 1000 + s : 0},
                       {"running", true},
                       {"current_cpu_percent", cpu.back()},
                       {"avg_cpu_percent", 1.5 + (s % 7) * 0.8},
                       {"peak_cpu_percent", 3 + (s % 7) * 0.8},
                       {"cpu_share_percent", 2},
                       {"memory_supported", s % 5 != 4},
                       {"current_memory_bytes", mem.back()},
                       {"avg_memory_bytes", mem.front()},
                       {"peak_memory_bytes", mem.back()},
                       {"cpu_series", cpu},
                       {"memory_series", mem}});
  }
  for (int i = 0; i < points; ++i) {
    totalCpu.push_back(40.0);
    totalMem.push_back(uint64_t{1} << 30);
  }
  return {{"sample_interval_ms", 5000},   {"chart_resolution_ms", bucketMs}, {"timestamps_ms", ts},
          {"total_cpu_percent", 40.0},    {"peak_cpu_percent", 55.0},        {"total_memory_bytes", uint64_t{1} << 30},
          {"peak_memory_bytes", uint64_t{3} << 29}, {"total_cpu_series", totalCpu}, {"total_memory_series", totalMem},
          {"plugins", plugins}};
}

// A summary and `sessions` background sessions of the last day, each with
// six resident processes and two on demand.
json backgroundResult(int sessions) {
  auto procs = [](int n, int from) {
    json out = json::array();
    for (int i = 0; i < n; ++i)
      out.push_back({{"id", fmt::format("com.example.p{}", from + i)}, {"name", fmt::format("Plug-in {}", from + i)},
                     {"runtime", "lua"}, {"sample_count", 120}, {"activations", 3}, {"avg_cpu_percent", 1.0 + i},
                     {"peak_cpu_percent", 2.0 + i}, {"memory_supported", true},
                     {"avg_memory_bytes", (10 + i) * 1048576}, {"peak_memory_bytes", (14 + i) * 1048576}});
    return out;
  };
  auto window = [&](std::string status, int64_t from, int64_t to) {
    return json{{"status", status}, {"started_at_ms", from}, {"ended_at_ms", to}, {"duration_ms", to - from},
                {"sample_count", 120}, {"total_avg_cpu_percent", 3.0}, {"total_peak_cpu_percent", 9.0},
                {"total_avg_memory_bytes", 200 * 1048576}, {"total_peak_memory_bytes", 260 * 1048576},
                {"memory_supported", true}, {"processes", procs(6, 6)}, {"on_demand", procs(2, 20)}};
  };
  json out{{"summary", window("summary", kNow - 86'400'000, kNow)}, {"sessions", json::array()}};
  for (int i = 0; i < sessions; ++i) {
    const int64_t end = kNow - 3'600'000 - i * 7'200'000;
    out["sessions"].push_back(window(i == 0 ? "active" : i % 4 == 0 ? "interrupted" : "completed", end - 3'000'000, end));
  }
  return out;
}

size_t heapInUse() { return mallinfo2().uordblks; }


// A day of 5 s samples of eight processes, as the service's tracker stores
// them, written into the audit trail of `profile` before its service starts.
bool seedDay(const std::string& profile, int64_t nowMs) {
  audit::RecorderOptions o;
  auto opened = audit::Recorder::Open(profile, o);
  if (!opened) {
    std::fprintf(stderr, "perf_view_bench: audit store: %s\n", opened.error().Text().c_str());
    return false;
  }
  audit::Recorder rec = std::move(*opened);
  const auto ctx = runtime::Context::Background();
  audit::PerfSample s;
  s.Generation = rec.Generation();
  s.RunID = "earlier";
  s.Kind = "tick";
  for (int p = 0; p < 8; p++) {
    audit::PerfEntry e;
    e.ID = p == 0 ? "system.kivod" : fmt::format("com.example.p{}", p);
    e.Runtime = p == 0 ? "core" : "proc";
    e.PID = 1000 + p;
    e.Running = e.Sampled = e.CPUValid = e.MemorySupported = true;
    e.MemoryBasis = "pss";
    s.Entries.push_back(std::move(e));
  }
  int64_t count = 0;
  for (int64_t t = nowMs - 86'400'000; t <= nowMs - 5000; t += 5000) {
    s.Seq = static_cast<uint64_t>(++count);
    s.AtMs = t;
    for (size_t p = 0; p < s.Entries.size(); p++) {
      s.Entries[p].CPUPercent = static_cast<double>((count + static_cast<int64_t>(p)) % 400) / 100;
      s.Entries[p].MemoryBytes = (32u << 20) + static_cast<uint64_t>((count * 4096 + static_cast<int64_t>(p)) % (1 << 20));
      s.Entries[p].Calls = static_cast<uint64_t>(count);
    }
    while (!rec.RecordPerfSample(s)) {
      if (!rec.Flush(ctx)) return false;
    }
    if (count % 512 == 0 && !rec.Flush(ctx)) return false;
  }
  if (!rec.Flush(ctx)) return false;
  (void)rec.Close();
  return true;
}

// Against a real kivod with a day of samples: a window picked on the open
// page until the frame that draws its figures.
int kivodWindowChanges(const std::string& kivod, const desktopkit::Kit& kit, int rounds) {
  bench::ScratchService service("perf_view_bench");
  if (!service.made() || !seedDay(service.profile(), runtime::SystemClock().NowMs())) return 1;
  if (!service.Start(kivod, "perf_view_bench")) return 1;
  const std::string& socket = service.socket();

  api::Client client(socket);
  liveState live;
  viewState v;
  v.language = "en";
  v.page = "audit";
  v.live = &live;
  v.auditTrail.nav = "perf";
  auto redraw = std::make_shared<RedrawWaiter>();
  live.start(runtime::Context::Background(), &client, runtime::SystemClock());
  live.bindWake(redraw);
  ui::HeadlessWindow win(runtime::SystemClock(), 1280, 800);
  auto frame = [&] {
    win.Frame([&](ui::Ui& ui) {
      pollMirror(live, v);
      kit.ScaledUiRoot(
          ui,
          [&] {
            auditWorkspaceDescription d = auditWorkspace(auditViewOf(v), kit, ui);
            d.content();
          },
          1);
    });
  };
  auditPerfState& s = v.audit.perf;
  // Frames (each after a wake, or 2 ms) until the load asked for last has
  // been answered and drawn.
  auto drawn = [&](std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      frame();
      if (s.requestSeq > 0 && !s.loading) return s.loaded && !s.failed;
      redraw->WaitFor(std::chrono::milliseconds(2));
    }
    return false;
  };
  if (!drawn(std::chrono::seconds(30))) {
    std::fprintf(stderr, "perf_view_bench: the page never loaded from kivod\n");
    live.close();
    return 1;
  }
  size_t dayPoints = 0;
  std::vector<double> changes;
  const char* windows[] = {"24h", "1h", "24h", "15m"};
  for (int i = 0; i < rounds; ++i) {
    const char* w = windows[i % 4];
    const auto t0 = std::chrono::steady_clock::now();
    withPerfView(v, [w](perfView& pv) { selectAuditPerfWindow(pv, w); });
    if (!drawn(std::chrono::seconds(30))) {
      std::fprintf(stderr, "perf_view_bench: the %s window never drew\n", w);
      live.close();
      return 1;
    }
    changes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (std::string_view(w) == "24h") dayPoints = s.data.timestamps_ms.size();
  }
  live.close();
  // The floor: the same windows' two requests made bare, one after the
  // other as the page makes them, and the plug-in result decoded.
  std::vector<double> bare;
  for (int i = 0; i < rounds; ++i) {
    const char* w = windows[i % 4];
    const int64_t lengthMs = std::string_view(w) == "24h" ? 86'400'000 : std::string_view(w) == "1h" ? 3'600'000 : 900'000;
    const auto t0 = std::chrono::steady_clock::now();
    auto j = client.GetAuditPluginPerf(runtime::Context::Background(), w, "all", 0, 0);
    if (!j || !decodeAuditPluginPerf(*j)) return 1;
    const int64_t until = runtime::SystemClock().NowMs();
    (void)client.GetAuditBackgroundPerf(runtime::Context::Background(), until - lengthMs, until, 100);
    bare.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  benchstat::PrintLatency("perf_view_kivod_requests_floor", static_cast<int64_t>(dayPoints), benchstat::Summarize(bare));
  // By window: the day's query is the one the service works for.
  for (int w = 0; w < 4; w += 1) {
    if (w == 2) continue;  // the day again
    std::vector<double> page, floor;
    for (size_t i = static_cast<size_t>(w); i < changes.size(); i += 4) {
      page.push_back(changes[i]);
      floor.push_back(bare[i]);
      if (w == 0 && i + 2 < changes.size()) {
        page.push_back(changes[i + 2]);
        floor.push_back(bare[i + 2]);
      }
    }
    if (page.empty()) continue;
    std::printf("{\"name\":\"perf_view_kivod_window_change_%s\",\"median_ms\":%.3f,\"floor_median_ms\":%.3f}\n",
                windows[w], benchstat::Summarize(page).median_ms, benchstat::Summarize(floor).median_ms);
  }
  const auto l = benchstat::Summarize(changes);
  benchstat::PrintLatency("perf_view_kivod_window_change", static_cast<int64_t>(dayPoints), l);
  std::printf("{\"name\":\"perf_view_kivod_window_change_goal\",\"median_ms\":%.3f,\"median_goal_ms\":100.0,"
              "\"day_chart_points\":%zu}\n",
              l.median_ms, dayPoints);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::ParseBenchCommandLine(argc, argv, "perf_view_bench", {"--hover"});
  if (!args) return 2;
  const std::string& kivod = args->kivod;
  const bool quick = args->quick, hoverOnly = args->has("--hover");
  const int k = quick ? 10 : 1;
  runtime::FakeClock clock;
  clock.Set(runtime::FromUnixMs(kNow + 1000));
  const desktopkit::Kit kit = desktopkit::For(false);

  // The page, drawn as the audit workspace draws it: first empty, so the
  // window, its fonts and the text engine are in place before the data
  // comes and the heap it adds is the data's own and what the page keeps
  // for it.
  viewState v;
  v.language = "en";
  v.page = "audit";
  auditPerfState& s = v.audit.perf;
  s.window = "1h";
  ui::HeadlessWindow win(clock, 1280, 800);
  auto page = [&](ui::Ui& ui) {
    kit.ScaledUiRoot(
        ui,
        [&] {
          ui::Style col;
          col.width = 1280;
          col.height = 800;
          ui.Open(ui::Kind::Box, col);
          withPerfView(v, [&](perfView& pv) { renderAuditPerfView(pv, ui, kit, 1280, newAuditPalette(kit)); });
          ui.Close();
        },
        1);
  };
  auto frame = [&] {
    win.Frame(page);
    clock.Advance(std::chrono::milliseconds(16));
  };
  auto whole = [&] {
    win.Invalidate();
    frame();
  };
  for (int i = 0; i < 10; ++i) whole();

  const size_t heapBefore = heapInUse();
  auto plugins = decodeAuditPluginPerf(perfResult(50, 720, 5000, 0));
  auto background = decodeAuditBackgroundPerf(backgroundResult(12));
  if (!plugins || !background) {
    std::fprintf(stderr, "the records did not decode\n");
    return 1;
  }
  setAuditPerfData(s, std::move(*plugins));
  s.background = std::move(*background);
  s.loaded = s.backgroundLoaded = true;
  s.lastQueryKey = auditPerfQueryKey(s);
  const size_t heapDecoded = heapInUse();
  for (int i = 0; i < 10; ++i) whole();
  const size_t heapAfter = heapInUse();

  // The page scrolled until the CPU chart sits near the top of the view:
  // charts, background section and the first rows of the table in view.
  // The first element keyed `key` with an ancestor keyed `outer` (the
  // background section has a "cpu" card of its own).
  auto findIn = [&](std::string_view outer, std::string_view key) -> const ui::Element* {
    const auto& els = win.ui().elements();
    for (const ui::Element& e : els) {
      if (e.key != key) continue;
      for (int up = e.parent; up >= 0; up = els[static_cast<size_t>(up)].parent)
        if (els[static_cast<size_t>(up)].key == outer) return &e;
    }
    return nullptr;
  };
  auto chartTop = [&] {
    const ui::Element* e = findIn("trends", "cpu");
    return e ? e->rect.y : -1.f;
  };
  if (!hoverOnly) {
    auto top = benchstat::Measure(200 / k, whole);
    benchstat::PrintLatency("perf_view_frame", 50 * 720, top);
    benchstat::PrintValue("perf_view_frame_elements", 1, "elements", static_cast<double>(win.ui().elements().size()),
                          0);
    PrintLatencyGoal("perf_view_frame", top, 8, 16);
  }
  for (int i = 0; i < 40 && chartTop() > 120; ++i) {
    win.Wheel(640, 400, 120);
    frame();
  }
  for (int i = 0; i < 10; ++i) frame();
  benchstat::PrintValue("perf_view_cpu_chart_top", 1, "px", chartTop(), 0);
  const int drawsBefore = perfPictureDraws();
  auto table = benchstat::Measure(hoverOnly ? 1 : 200 / k, whole);
  benchstat::PrintLatency("perf_view_frame_table", 50 * 720, table);
  PrintLatencyGoal("perf_view_frame_table", table, 8, 16);
  benchstat::PrintValue("perf_view_frame_elements_table", 1, "elements", static_cast<double>(win.ui().elements().size()),
                        0);
  // The charts' bodies are kept: whole repaints only copy them (goal 0).
  std::printf("{\"name\":\"perf_view_chart_body_redraws\",\"frames\":%d,\"redraws\":%d,\"goal\":0}\n", hoverOnly ? 1 : 200 / k,
              perfPictureDraws() - drawsBefore);

  // The pointer across the CPU chart: a frame after each move.
  const ui::Element* chart = findIn("cpu", "chart");
  if (chart == nullptr) {
    std::fprintf(stderr, "no chart on the page\n");
    return 1;
  }
  const ui::Rect cr = chart->rect;
  int step = 0;
  double damaged = 0;
  auto hover = benchstat::Measure(300 / k, [&] {
    const float x = cr.x + 40 + static_cast<float>((step++ * 37) % static_cast<int>(cr.w - 60));
    win.Move(x, cr.y + cr.h / 2);
    frame();
    damaged += win.last_damage_pixels();
  });
  benchstat::PrintLatency("perf_view_hover", 50 * 720, hover);
  PrintLatencyGoal("perf_view_hover", hover, 3, 3);
  // What a move repaints, against the chart's own box.
  benchstat::PrintValue("perf_view_hover_damage_px", 300 / k, "px_per_frame", damaged / std::max(1, step), 0);
  benchstat::PrintValue("perf_view_hover_chart_px", 1, "px", cr.w * cr.h, 0);
  benchstat::PrintValue("perf_view_hover_tooltip", 1, "shown", win.ui().Find("tip") ? 1 : 0, 0);
  if (hoverOnly) return 0;
  win.Leave();
  frame();

  // 90 days in 3 h buckets.
  auto ninety = decodeAuditPluginPerf(perfResult(50, 720, 10'800'000, 10'800'000));
  if (!ninety) return 1;
  s.window = "90d";
  setAuditPerfData(s, std::move(*ninety));
  for (int i = 0; i < 10; ++i) whole();
  auto agg = benchstat::Measure(200 / k, whole);
  benchstat::PrintLatency("perf_view_frame_90d", 50 * 720, agg);
  PrintLatencyGoal("perf_view_frame_90d", agg, 8, 16);

  auto mbOf = [](size_t from, size_t to) { return static_cast<double>(to > from ? to - from : 0) / 1048576; };
  std::printf("{\"name\":\"perf_view_data_bytes\",\"items\":%d,\"heap_mb\":%.2f,\"decoded_mb\":%.2f,"
              "\"goal_mb\":10.0}\n",
              50 * 720, mbOf(heapBefore, heapAfter), mbOf(heapBefore, heapDecoded));

  auto floor = benchstat::Measure(200 / k, [&] {
    win.Invalidate();
    win.Frame([](ui::Ui&) {});
  });
  benchstat::PrintLatency("perf_view_floor_fill", 0, floor);

  // Wake-ups on the open page: a mirror on the test server, the clock
  // moved to each frame the page asks for.
  const std::string perfBody = perfResult(50, 720, 5000, 0).dump();
  const std::string bgBody = backgroundResult(12).dump();
  std::atomic<int> perfLoads{0};
  api::testing::TestServer server([&](const api::testing::RecordedRequest& r) {
    if (r.target.rfind("/v1/audit/perf/background", 0) == 0) return api::testing::JsonReply(200, bgBody);
    if (r.target.rfind("/v1/audit/perf?", 0) == 0) {
      ++perfLoads;
      return api::testing::JsonReply(200, perfBody);
    }
    if (r.target.rfind("/v1/audit/traces", 0) == 0)
      return api::testing::JsonReply(200, R"({"traces":[],"availability":{"status":"healthy","retention_days":30}})");
    return api::testing::JsonReply(404, R"({"error":"not here","reason":"not_found"})");
  });
  api::Client client(server.path());
  runtime::FakeClock wakeClock;
  wakeClock.Set(runtime::FromUnixMs(kNow));
  liveState live;
  viewState w;
  w.language = "en";
  w.page = "audit";
  w.live = &live;
  w.auditTrail.nav = "perf";
  live.start(runtime::Context::BackgroundWithClock(wakeClock), &client, wakeClock);
  ui::HeadlessWindow ww(wakeClock, 1280, 800);
  auto workspace = [&] {
    // The continuations the worker handed back, then the frame.
    while (auto c = live.core->results.TryPop()) (*c)();
    ww.Frame([&](ui::Ui& ui) {
      kit.ScaledUiRoot(
          ui,
          [&] {
            auditWorkspaceDescription d = auditWorkspace(auditViewOf(w), kit, ui);
            d.content();
          },
          1);
    });
  };
  // Draws frames until nothing more is due now or any load is answered;
  // then moves the clock to the next frame the page asks for.
  auto run = [&](int64_t forMs) {
    int wakes = 0;
    const auto end = wakeClock.Now() + std::chrono::milliseconds(forMs);
    while (wakeClock.Now() < end) {
      workspace();
      // A load in flight: its answer (real time on the worker) wakes the
      // window, not the clock.
      for (int i = 0; i < 2000 && w.audit.perf.loading; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (auto c = live.core->results.TryPop()) (*c)();
      }
      workspace();
      auto next = ww.ui().NextFrameAt();
      if (!next) break;
      const double at = *next - ww.NowMs();
      wakeClock.Advance(std::chrono::microseconds(static_cast<int64_t>(std::max(at, 1.0) * 1000)));
      ++wakes;
    }
    return wakes;
  };
  run(1);  // the first load, on opening the page
  const int loadsBefore = perfLoads.load();
  const int wakes = run(60'000);
  const int loads = perfLoads.load() - loadsBefore;
  std::printf("{\"name\":\"perf_view_idle_wakes\",\"seconds\":60,\"wakes\":%d,\"loads\":%d,\"goal_wakes\":12,"
              "\"goal_loads\":12}\n",
              wakes, loads);
  w.auditTrail.nav = "all";
  run(1);
  const int elsewhereBefore = perfLoads.load();
  const int elsewhereWakes = run(60'000);
  std::printf("{\"name\":\"perf_view_idle_elsewhere\",\"seconds\":60,\"wakes\":%d,\"perf_loads\":%d,"
              "\"goal_wakes\":0,\"goal_perf_loads\":0}\n",
              elsewhereWakes, perfLoads.load() - elsewhereBefore);
  live.close();
  return kivodWindowChanges(kivod, kit, 40 / k + 4);
}
