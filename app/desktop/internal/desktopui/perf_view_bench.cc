// perf_view_bench [--quick]: the performance page drawn headless at
// 1280 x 800, one JSON object a line, each figure beside its goal:
//
//   perf_view_frame           50 series x 720 samples (an hour at 5 s): the
//                             page with its summary cards, background
//                             section and both trend charts in view, a
//                             whole frame repainted (goal: median 8 ms,
//                             p99 16 ms)
//   perf_view_frame_table     the same page scrolled to the charts and the
//                             table
//   perf_view_hover           the pointer moved over the CPU chart: the
//                             frame after each move (goal: 3 ms)
//   perf_view_frame_90d       90 days in 720 buckets of 3 h (bars), whole
//                             frames (goal: 8 ms)
//   perf_view_data_bytes      the heap that the 50 x 720 result holds once
//                             decoded and drawn (goal: 10 MB)
//   perf_view_idle_wakes      60 s of a fake clock on the open page, loads
//                             answered by the local-API test server: the
//                             frames the page asks for and the loads it
//                             starts (goal: 12 and 12, one pair every 5 s);
//                             then 60 s on another audit page (goal: 0 loads)
//   perf_view_floor_fill      the floor: an empty frame of that size
//
// --quick: a tenth of the frames.
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/audit.h"
#include "app/desktop/internal/desktopui/audit_perf_page.h"
#include "app/desktop/internal/desktopui/audit_perf_state.h"
#include "app/desktop/internal/desktopui/audit_view.h"
#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;
using nlohmann::json;

void printGoal(const std::string& name, const benchstat::Latency& l, double medianGoal, double p99Goal) {
  std::printf("{\"name\":\"%s_goal\",\"median_ms\":%.3f,\"median_goal_ms\":%.1f,\"p99_ms\":%.3f,\"p99_goal_ms\":%.1f}\n",
              name.c_str(), l.median_ms, medianGoal, l.p99_ms, p99Goal);
}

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

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int k = quick ? 10 : 1;
  runtime::FakeClock clock;
  clock.Set(runtime::FromUnixMs(kNow + 1000));
  const desktopkit::Kit kit = desktopkit::For(false);

  // The page over a loaded result, drawn as the audit workspace draws it.
  const size_t heapBefore = heapInUse();
  viewState v;
  v.language = "en";
  v.page = "audit";
  auto plugins = decodeAuditPluginPerf(perfResult(50, 720, 5000, 0));
  auto background = decodeAuditBackgroundPerf(backgroundResult(12));
  if (!plugins || !background) {
    std::fprintf(stderr, "the records did not decode\n");
    return 1;
  }
  auditPerfState& s = v.audit.perf;
  s.window = "1h";
  s.data = std::move(*plugins);
  s.background = std::move(*background);
  s.loaded = s.backgroundLoaded = true;
  s.lastQueryKey = auditPerfQueryKey(s);
  ui::HeadlessWindow win(clock, 1280, 800);
  auto page = [&](ui::Ui& ui) {
    kit.ScaledUiRoot(
        ui,
        [&] {
          ui::Style col;
          col.width = 1280;
          col.height = 800;
          ui.Open(ui::Kind::Box, col);
          renderAuditPerfView(v, ui, kit, 1280, newAuditPalette(kit));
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
  const size_t heapAfter = heapInUse();

  // The page scrolled until the CPU chart sits near the top of the view:
  // charts, background section and the first rows of the table in view.
  auto chartTop = [&] {
    const ui::Element* e = win.ui().Find("cpu");
    return e ? e->rect.y : -1.f;
  };
  auto top = benchstat::Measure(200 / k, whole);
  benchstat::PrintLatency("perf_view_frame", 50 * 720, top);
  printGoal("perf_view_frame", top, 8, 16);
  for (int i = 0; i < 40 && chartTop() > 120; ++i) {
    win.Wheel(640, 400, 120);
    frame();
  }
  for (int i = 0; i < 10; ++i) frame();
  benchstat::PrintValue("perf_view_cpu_chart_top", 1, "px", chartTop(), 0);
  auto table = benchstat::Measure(200 / k, whole);
  benchstat::PrintLatency("perf_view_frame_table", 50 * 720, table);
  printGoal("perf_view_frame_table", table, 8, 16);

  // The pointer across the CPU chart: a frame after each move.
  const ui::Element* chart = nullptr;
  for (const ui::Element& e : win.ui().elements())
    if (e.key == "chart" && !chart) chart = &e;
  if (chart == nullptr) {
    std::fprintf(stderr, "no chart on the page\n");
    return 1;
  }
  const ui::Rect cr = chart->rect;
  int step = 0;
  auto hover = benchstat::Measure(300 / k, [&] {
    const float x = cr.x + 40 + static_cast<float>((step++ * 37) % static_cast<int>(cr.w - 60));
    win.Move(x, cr.y + cr.h / 2);
    frame();
  });
  benchstat::PrintLatency("perf_view_hover", 50 * 720, hover);
  printGoal("perf_view_hover", hover, 3, 3);
  benchstat::PrintValue("perf_view_hover_tooltip", 1, "shown", win.ui().Find("tip") ? 1 : 0, 0);
  win.Leave();
  frame();

  // 90 days in 3 h buckets.
  auto ninety = decodeAuditPluginPerf(perfResult(50, 720, 10'800'000, 10'800'000));
  if (!ninety) return 1;
  s.window = "90d";
  s.data = std::move(*ninety);
  for (int i = 0; i < 10; ++i) whole();
  auto agg = benchstat::Measure(200 / k, whole);
  benchstat::PrintLatency("perf_view_frame_90d", 50 * 720, agg);
  printGoal("perf_view_frame_90d", agg, 8, 16);

  const double mb = static_cast<double>(heapAfter > heapBefore ? heapAfter - heapBefore : 0) / 1048576;
  std::printf("{\"name\":\"perf_view_data_bytes\",\"items\":%d,\"heap_mb\":%.2f,\"goal_mb\":10.0}\n", 50 * 720, mb);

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
    while (auto c = live.core->results.TryPop()) (*c)(w);
    ww.Frame([&](ui::Ui& ui) {
      kit.ScaledUiRoot(
          ui,
          [&] {
            auditWorkspaceDescription d = auditWorkspace(w, kit, ui);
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
        while (auto c = live.core->results.TryPop()) (*c)(w);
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
  run(60'000);
  std::printf("{\"name\":\"perf_view_idle_elsewhere\",\"seconds\":60,\"perf_loads\":%d,\"goal_perf_loads\":0}\n",
              perfLoads.load() - elsewhereBefore);
  live.close();
  return 0;
}
