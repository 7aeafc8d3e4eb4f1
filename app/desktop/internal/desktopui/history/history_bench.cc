// history_bench [--profile DIR] [--items N] [--kivod PATH] [--quick]
//               [--photo-pace PX_PER_S] [--photos-only] [--idle-seconds N]
//               [--scroll-steps-only] [--step-rounds N]
//               [--count-instructions]: frames
// of the history workspace drawn headless at 1100 x 720, one JSON object a
// line, each beside its goal and its floor.
//
// First over a window made here (500 entries, the mirror not started), the
// UI thread's own cost:
//
//   history_full_frame_{list,grid}   a whole frame, every pixel repainted
//                                    (goal: median 8 ms, p99 16 ms)
//   history_scroll_step_{list,grid}  one wheel step of 40 px, top and 300
//                                    rows down (goal: 2 ms, the two within
//                                    20 % of each other)
//   history_build_items_uncached     the list's rows made alone (500,
//                                    without the excerpt cache)
//   history_build_cards              the grid's cards made alone (500)
//   history_floor_fill               the floor: filling the frame's pixel
//                                    buffer once
//
// Then the whole main window (NewDesktop) over its real mirror and a real
// kivod (the one beside this program unless --kivod), on DIR (a profile
// whose kivo.db `store_bench DIR N --fill-only` filled; kept) or on a
// scratch profile of N submitted clips (default 100,000; 2,000 with
// --quick), removed on every way out:
//
//   history_service_first_page       NewDesktop -> the end of the first
//                                    frame with rows (goal 150 ms)
//   history_service_full_frame_{list,grid}  whole frames (goal 8 / 16 ms)
//   history_service_scroll_step_first_top  a wheel step over the mirror's
//                                    first page (50 entries), in a process
//                                    that has done nothing else yet
//   history_service_scroll_step_{top,deep}  a wheel step at the top and as
//                                    deep as 60,000 rows (goal 2 ms), both
//                                    with the window holding its whole 500
//                                    entries (the top's filled by a scroll
//                                    down and back, as a user's), over
//                                    --step-rounds rounds (default 3):
//                                    top, deep, top, ..., deep, top; each
//                                    with the last phase's depth, entries
//                                    and UI thread CPU time
//   history_service_scroll_step_deep_vs_top  each round's deep median
//                                    against the tops before and after it
//                                    (their geometric mean; goal within
//                                    20 %): the rounds' median, spread and
//                                    each, by wall and by CPU time
//   history_service_next_detail      ArrowDown -> the frame with the next
//                                    entry selected (goal p95 16 ms)
//   history_service_fling            2,000 rows/s for 20 s, a frame every
//                                    16 ms (goal: none over 16 ms, rows in
//                                    95 % of frames, 500 entries held, RSS
//                                    +15 MB at most); beside the median,
//                                    the mean of all frames
//   history_service_rss              the process's VmRSS (goal 120 MB),
//                                    beside what the window's entries and
//                                    the text engine hold, its anonymous
//                                    and file-backed parts, and the
//                                    allocator's blocks in use and free
//   history_service_search_as_you_type  a key every 80 ms -> the first
//                                    frame with that text's results (goal
//                                    median 50 ms, p95 120 ms, 15 ms over
//                                    the floor: each key's own query read
//                                    alone); keys superseded counted
//   history_service_idle_wakeups     the window left alone for 65 s
//                                    (--idle-seconds): its wake-ups (goal:
//                                    the two 30 s revalidations), counted
//                                    by what asked each
//
// Then a 10 MB text on a scratch service of its own:
//
//   history_service_large_text       click -> its detail shown (goal
//                                    150 ms), wheel steps over it (goal
//                                    4 ms): how many moved pixels, how
//                                    many moved the text as drawn by a
//                                    part of a device pixel, the pixels a
//                                    step repainted; what showed instead
//                                    is printed
//
// Then 300 twelve-megapixel photos (30 with --quick) on a scratch service
// of their own, as a user's PNG copies, in a process of their own (this
// program again, with --photos-only), as a desktop showing them would be:
//
//   history_service_photos           the grid scrolled through them all at
//                                    a steady pace (--photo-pace, default
//                                    400 px a second), a frame every 16 ms:
//                                    frames over 16 ms (goal none), picture
//                                    decodes on the UI thread, counted by
//                                    the readers themselves (goal none),
//                                    a card's first frame -> the first
//                                    with its thumbnail (goal median
//                                    200 ms; -1 when half the cards went
//                                    by without one); the floor is one
//                                    photo's thumbnail read alone; the
//                                    process's RSS (goal 120 MB) beside
//                                    what it held before the window and
//                                    the pixels the window's pictures hold
//
// With --compare DIR (a 100,000-item profile; "items:N" for a scratch one)
// the service lines run again on DIR in a process of their own:
//
//   history_service_compare          the RSS (goal within 10 %) and the
//                                    wheel steps (goal within 20 %) of this
//                                    run against that one
//
// With --count-instructions only the wheel steps run (--scroll-steps-only),
// under `valgrind --tool=callgrind`, each phase's frames counted alone:
//
//   history_service_scroll_step_instructions  instructions per step, top,
//                                    deep and the first top, and the
//                                    rounds' deep against top (goal 1.20):
//                                    what the times say without the noise
//
// With HISTORY_BENCH_PERF_CTL=FIFO:PHASE under `perf record --control
// fifo:FIFO -D -1`, only the steps of the phases named PHASE are sampled.
//
// The floor of the service lines is one search page read alone.
#include <fmt/format.h>

#include <malloc.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <valgrind/callgrind.h>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/bench_scratch_service.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/history/history.h"
#include "app/desktop/internal/desktopui/mirror/live_browsing.h"
#include "app/desktop/internal/desktopui/mirror/live_details.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/mirror/live_wake.h"
#include "app/desktop/internal/desktopui/process_memory.h"
#include "app/desktop/internal/desktopui/redraw_waiter.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/encoding/encoding.h"
#include "internal/imagepreview/stream_raster.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

void printGoal(const char* name, const benchstat::Latency& l, double medianGoal, double p99Goal) {
  std::printf("{\"name\":\"%s_goal\",\"median_ms\":%.3f,\"median_goal_ms\":%.1f,\"p99_ms\":%.3f,\"p99_goal_ms\":%.1f}\n",
              name, l.median_ms, medianGoal, l.p99_ms, p99Goal);
}

std::vector<entry> window(int n) {
  std::mt19937 rng(7);
  std::vector<entry> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    entry e;
    e.id = fmt::format("h{}", i);
    e.kind = i % 7 == 3 ? "files" : "text";
    e.generatedTitle = false;
    e.title = fmt::format("Clip number {} about the quarterly report", i);
    const size_t len = 2048u << (rng() % 6);  // 2 KiB to 64 KiB
    e.text.reserve(len);
    while (e.text.size() < len) e.text += "word 文字 text and more words\n";
    e.preview = e.text.substr(0, 200);
    e.date = i < 40 ? "今天 10:00" : i < 120 ? "昨天 09:30" : fmt::format("2026-0{}-01 08:00", 1 + i / 100);
    e.source = "local";
    e.tags = {"work", fmt::format("t{}", i % 5)};
    if (i % 11 == 0) e.colorPreview = builtinpreview::RGBColor{10, 20, 30};
    if (i % 13 == 0) e.highlights = {{0, 4}, {5, 11}};
    out.push_back(std::move(e));
  }
  return out;
}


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

// The calling thread's CPU time: a frame's own work, without the time the
// loaded machine kept the thread waiting for a core.
double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A line of /proc/self/status in KiB ("VmRSS:", "RssAnon:", "RssFile:").
long StatusKb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}

long RssKb() { return StatusKb("VmRSS:"); }


// A signal ends the run through the normal way out, so the scratch
// profile's guard still runs.
std::atomic<bool> gStop{false};
void onSignal(int) { gStop.store(true); }

void printService(const char* name, const std::vector<double>& ms, double medianGoal, double p99Goal, double floorMs,
                  const char* extra = "") {
  std::printf(
      "{\"name\":\"%s\",\"runs\":%zu,\"median_ms\":%.3f,\"p95_ms\":%.3f,\"p99_ms\":%.3f,\"goal_median_ms\":%.1f,"
      "\"goal_p99_ms\":%.1f,\"floor_search_ms\":%.3f%s}\n",
      name, ms.size(), Pct(ms, 0.5), Pct(ms, 0.95), Pct(ms, 0.99), medianGoal, p99Goal, floorMs, extra);
  std::fflush(stdout);
}

bool submit(api::Client& c, int n, const std::string& text) {
  api::SubmitInput in;
  in.request_id = "history-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  in.local_only = true;
  in.snapshot = api::PlainTextSnapshot(text);
  auto r = c.Submit(runtime::Context::Background(), in);
  return r && r->phase == "committed";
}

// The window left alone and woken only as a host wakes it: when something
// asks for a redraw or a frame it asked for falls due. The mirror's
// revalidation every 30 s should be all that wakes it (65 s: two of them;
// 7 s with --quick; --idle-seconds sets another span). Each wake-up is
// named by what asked it: the mirror's timer with the deadline that set it
// ("timer revalidation"), a result posted to the window ("posted"), or a
// frame the window asked for itself ("frame animation row/opacity", from
// NextFrameCause); the line counts them by name and lists the first ones
// with their moment.
int gIdleSeconds = 0;

void idleWakeups(ui::HeadlessWindow& win, Desktop& desk, RedrawWaiter& redraw, const std::function<void()>& frame,
                 int k) {
  // The window settles first, drawn as a host draws it: a frame for every
  // redraw asked and every frame due, until a second passes with neither.
  // (Waiting only for the frames due once left a redraw asked undrawn: the
  // detail reads of the rows in view stalled until the first revalidation's
  // frame went on with them, and their results counted as idle wake-ups.)
  int settleFrames = 0;
  for (const auto settleEnd = Steady::now() + 20s; Steady::now() < settleEnd && !gStop.load();) {
    frame();
    ++settleFrames;
    auto wait = std::chrono::milliseconds(1000);
    const auto at = win.ui().NextFrameAt();
    if (at) wait = std::min(wait, std::chrono::milliseconds(std::max<long>(0, std::lround(*at - win.NowMs()))));
    if (!redraw.WaitFor(wait) && !at) break;
  }
  const auto idle = std::chrono::seconds(gIdleSeconds > 0 ? gIdleSeconds : k == 1 ? 65 : 7);
  liveState& live = desk.live();
  const std::shared_ptr<WakeState> wake = live.core ? live.core->wake : nullptr;
  int asked = 0, due = 0;
  std::map<std::string, int> sources;
  nlohmann::json wakes = nlohmann::json::array();
  const auto start = Steady::now();
  const auto end = start + idle;
  while (!gStop.load()) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
    if (wait <= 0ms) break;
    bool timed = false;
    if (auto at = win.ui().NextFrameAt()) {
      const auto in = std::chrono::milliseconds(std::max<long>(0, std::lround(*at - win.NowMs())));
      if (in < wait) {
        wait = in;
        timed = true;
      }
    }
    // What the last frame left due, read before the wait: the frame the
    // wake-up draws changes it.
    const auto timerDue = wakeDueCause(live, desk.d(), live.now());
    const std::string frameCause = win.ui().NextFrameCause();
    const uint64_t timerWakes = wake ? wake->timerWakes() : 0;
    const bool woke = redraw.WaitFor(wait);
    if (!woke && !timed) continue;
    ++(woke ? asked : due);
    std::string what;
    if (!woke) what = "frame " + frameCause;
    else if (wake && wake->timerWakes() != timerWakes) what = "timer " + std::string(timerDue ? timerDue->what : "none due");
    else what = "posted";
    ++sources[what];
    if (wakes.size() < 16) {
      wakes.push_back({{"s", std::round(std::chrono::duration<double>(Steady::now() - start).count() * 10) / 10},
                       {"what", what}});
    }
    frame();
  }
  const double seconds = std::chrono::duration<double>(idle).count();
  std::printf(
      "{\"name\":\"history_service_idle_wakeups\",\"seconds\":%.0f,\"wakeups\":%d,\"redraws_asked\":%d,"
      "\"frames_due\":%d,\"goal_wakeups\":%d,\"sources\":%s,\"wakes\":%s,\"settle_frames\":%d}\n",
      seconds, asked + due, asked, due, static_cast<int>(seconds / 30), nlohmann::json(sources).dump().c_str(),
      wakes.dump().c_str(), settleFrames);
  std::fflush(stdout);
}

// A 10 MB text on a scratch service of its own (a named profile stays as
// it was): a click on its row -> the first frame whose detail shows its
// text (goal 150 ms) and the frame with all of it, then wheel steps over
// the detail (goal 4 ms). What the detail
// showed instead is printed when it is not the text.
int largeTextRun(const std::string& kivod, int k) {
  bench::ScratchService service("history_bench_text");
  if (!service.Start(kivod, "history_bench")) return 1;
  api::Client client(service.socket());
  std::string text;
  text.reserve(10u << 20);
  for (int line = 0; text.size() < (10u << 20); ++line) {
    text += fmt::format("line {} of the large text, words 文字 and more words to wrap\n", line);
  }
  // A short clip after it is the newest and so the first selection: the
  // click reads the large text as a user's would.
  if (!submit(client, 0, text) || !submit(client, 1, "a short clip after the large text")) {
    std::fprintf(stderr, "history_bench: the 10 MB text was not committed\n");
    return 1;
  }
  // The text this process made to submit is not the window's.
  const size_t textBytes = text.size();
  text.clear();
  text.shrink_to_fit();
  ::malloc_trim(0);
  const long rssBeforeKb = RssKb();
  auto redraw = std::make_shared<RedrawWaiter>();
  ui::HeadlessWindow win(runtime::SystemClock(), 1100, 720);
  auto desk = NewDesktop(runtime::Context::Background(), &client, runtime::SystemClock());
  installMainWindow(*desk);
  auto frame = [&] { win.Frame([&](ui::Ui& u) { desk->View(u, redraw); }); };
  viewState& v = desk->d();
  const auto firstEnd = Steady::now() + 60s;
  while (v.entries.size() < 2 && Steady::now() < firstEnd && !gStop.load()) {
    frame();
    redraw->WaitFor(5ms);
  }
  const ui::Element* row = v.entries.size() < 2 ? nullptr : win.ui().Find(v.entries[1].id);
  if (row == nullptr) {
    std::fprintf(stderr, "history_bench: the large text's row never showed\n");
    desk->Close();
    return 1;
  }
  const std::string id = v.entries[1].id;
  win.Click(row->rect.x + row->rect.w / 2, row->rect.y + row->rect.h / 2);
  const auto t0 = Steady::now();
  auto shownEntry = [&]() -> const entry* {
    for (const entry& e : v.entries) {
      if (e.id == id) return &e;
    }
    return nullptr;
  };
  // Shown: the first frame with its text (its start, read beside the
  // selection, or the whole); whole: the frame with all of it.
  bool settled = false, whole = false;
  double shownMs = -1;
  while (!whole && Steady::now() - t0 < 30s && !gStop.load()) {
    frame();
    const entry* e = shownEntry();
    settled = v.selected == id && !desk->live().details.busy && e && (!e->text.empty() || !e->contentError.empty());
    if (settled && shownMs < 0) shownMs = Ms(Steady::now() - t0);
    whole = settled && e->text.size() >= textBytes - 64;
    if (settled && !e->contentError.empty()) break;
    if (!whole) redraw->WaitFor(2ms);
  }
  const double wholeMs = Ms(Steady::now() - t0);
  // The wheel steps start once the window is idle, as the other step lines
  // do (the rows' thumbnails and previews read meanwhile).
  for (const auto idleEnd = Steady::now() + 3s; Steady::now() < idleEnd && !gStop.load();) {
    frame();
    if (!redraw->WaitFor(100ms) && !win.ui().NextFrameAt()) break;
  }
  const entry* e = shownEntry();
  std::vector<double> steps, stepCpu, stepPixels;
  // Steps whose pixels moved (only the strip that came in painted), and
  // those whose offset as drawn moved by a part of a device pixel.
  int stepsMoved = 0, stepsBetweenPixels = 0;
  // The wheel turns over the text's frame (the detail's own column
  // scrolls elsewhere).
  float wx = 900, wy = 400;
  if (const ui::Element* shown = win.ui().Find("preview"); shown && shown->rect.h > 0) {
    wx = shown->rect.x + shown->rect.w / 2;
    wy = std::clamp(shown->rect.y + shown->rect.h / 2, 1.0f, 719.0f);
  }
  // How far the text's frame has scrolled: the first scroll container
  // after the frame's element.
  auto textScroller = [&]() -> const ui::Element* {
    const auto& all = win.ui().elements();
    const ui::Element* frameElement = win.ui().Find("preview");
    for (size_t i = frameElement ? static_cast<size_t>(frameElement - all.data()) : all.size(); i < all.size(); ++i) {
      if (all[i].kind == ui::Kind::Scroll) return &all[i];
    }
    return nullptr;
  };
  auto textTop = [&] {
    const ui::Element* sc = textScroller();
    return sc ? -sc->scroll_y : 0.0f;
  };
  const float topBefore = textTop();
  if (whole) {
    for (int i = 0; i < 100 / k && !gStop.load(); ++i) {
      const ui::Element* sc = textScroller();
      const float drawnBefore = sc ? sc->scroll_drawn : 0;
      win.Wheel(wx, wy, i % 4 == 3 ? -120 : 120);
      const auto f0 = Steady::now();
      const double c0 = threadCpuMs();
      frame();
      steps.push_back(Ms(Steady::now() - f0));
      stepCpu.push_back(threadCpuMs() - c0);
      stepPixels.push_back(win.last_damage_pixels());
      stepsMoved += win.ui().scroll_move().has_value();
      sc = textScroller();
      if (sc != nullptr) {
        const double device = (sc->scroll_drawn - drawnBefore) * win.ui().scale();
        stepsBetweenPixels += std::fabs(device - std::round(device)) > 1e-3;
      }
    }
  }
  std::printf(
      "{\"name\":\"history_service_large_text\",\"bytes\":%zu,\"shown_ms\":%.3f,\"whole_ms\":%.3f,\"goal_shown_ms\":150.0,"
      "\"shown_whole\":%s,\"detail_error\":\"%s\",\"steps\":%zu,\"step_median_ms\":%.3f,\"step_p99_ms\":%.3f,"
      "\"goal_step_ms\":4.0,\"step_cpu_median_ms\":%.3f,\"step_cpu_p99_ms\":%.3f,\"step_max_ms\":%.3f,"
      "\"scrolled_px\":%.0f,\"steps_moving_pixels\":%d,\"steps_between_pixels\":%d,\"step_repainted_px_median\":%.0f,"
      "\"rss_mb\":%.1f,\"rss_before_desktop_mb\":%.1f}\n",
      textBytes, shownMs, wholeMs, whole ? "true" : "false", e ? e->contentError.c_str() : "no entry", steps.size(),
      Pct(steps, 0.5), Pct(steps, 0.99), Pct(stepCpu, 0.5), Pct(stepCpu, 0.99), Pct(steps, 1.0),
      topBefore - textTop(), stepsMoved, stepsBetweenPixels, Pct(stepPixels, 0.5), RssKb() / 1024.0,
      rssBeforeKb / 1024.0);
  std::fflush(stdout);
  desk->Close();
  return 0;
}

// Twelve-megapixel photos (4000 x 3000) as a user's copies arrive: one PNG
// each, of light falling across a scene that differs from photo to photo
// (no two alike, so none is stored once for two). Made here with libpng.
constexpr int kPhotoW = 4000, kPhotoH = 3000;
// How fast the photos' grid is scrolled by default, in pixels a second.
constexpr float kPhotoPace = 400;

std::string photoPng(int n) {
  std::string out;
  std::vector<uint8_t> row(static_cast<size_t>(kPhotoW) * 3);
  std::vector<float> colR(kPhotoW), colG(kPhotoW), colB(kPhotoW);
  const float phase = static_cast<float>(n) * 0.7f;
  for (int x = 0; x < kPhotoW; ++x) {
    const float u = static_cast<float>(x) / kPhotoW;
    colR[static_cast<size_t>(x)] = 40 * std::sin(6.f * u + phase);
    colG[static_cast<size_t>(x)] = 30 * std::sin(9.f * u + 2 * phase);
    colB[static_cast<size_t>(x)] = 50 * std::cos(4.f * u + phase);
  }
  // A sun: a disc somewhere in the upper half.
  const int cx = 400 + (n * 977) % 3200, cy = 300 + (n * 613) % 1200, radius = 180 + (n * 37) % 300;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), len);
      },
      nullptr);
  png_set_IHDR(png, info, kPhotoW, kPhotoH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kPhotoH; ++y) {
    const float v = static_cast<float>(y) / kPhotoH;
    // Sky above the horizon, ground below it.
    const bool sky = v < 0.55f + 0.1f * std::sin(phase);
    const float baseR = sky ? 90 + 100 * v : 70 + 60 * (1 - v), baseG = sky ? 140 + 60 * v : 110 - 40 * v,
                baseB = sky ? 220 - 80 * v : 50 + 20 * v;
    const int dy = y - cy;
    const int span = dy * dy <= radius * radius ? static_cast<int>(std::sqrt(float(radius * radius - dy * dy))) : -1;
    for (int x = 0; x < kPhotoW; ++x) {
      float r = baseR + colR[static_cast<size_t>(x)], g = baseG + colG[static_cast<size_t>(x)],
            b = baseB + colB[static_cast<size_t>(x)];
      if (span >= 0 && x >= cx - span && x <= cx + span) r = 255, g = 236, b = 180;
      uint8_t* p = &row[static_cast<size_t>(x) * 3];
      p[0] = static_cast<uint8_t>(std::clamp(r, 0.f, 255.f));
      p[1] = static_cast<uint8_t>(std::clamp(g, 0.f, 255.f));
      p[2] = static_cast<uint8_t>(std::clamp(b, 0.f, 255.f));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

bool submitImage(api::Client& c, int n, const std::string& png) {
  api::SubmitInput in;
  in.request_id = "history-bench-photo-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  in.local_only = true;
  in.snapshot = nlohmann::json{
      {"Parts", nlohmann::json::array({nlohmann::json{
                    {"Format", "image/png"},
                    {"Data", encoding::Base64StdEncode(std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(png.data()), png.size()))}}})}};
  auto r = c.Submit(runtime::Context::Background(), in);
  return r && r->phase == "committed";
}

// Whether the subtree of element `i` holds an element keyed `key`.
bool subtreeHas(const std::vector<ui::Element>& all, int i, std::string_view key) {
  if (all[static_cast<size_t>(i)].key == key) return true;
  for (int c : all[static_cast<size_t>(i)].children) {
    if (subtreeHas(all, c, key)) return true;
  }
  return false;
}

// 300 twelve-megapixel photos (30 with --quick) on a scratch service of
// their own, in the grid, scrolled through top to bottom at a steady pace
// with a frame every 16 ms: frames over 16 ms, picture decodes that ran on
// this (the UI) thread, and each card's time from the first frame that
// showed it to the first that showed its thumbnail (a card that showed
// with its thumbnail already there counts 0; one that left before its
// thumbnail came is counted apart, and as never in the percentiles). The
// floor: one photo's thumbnail read alone, on a thread of its own.
int photosRun(const std::string& kivod, int k, float pacePxPerS) {
  bench::ScratchService service("history_bench_photos");
  if (!service.Start(kivod, "history_bench")) return 1;
  api::Client client(service.socket());
  const int photos = 300 / k;
  size_t pngBytes = 0;
  std::string sample;
  const auto seed0 = Steady::now();
  // Made four at a time, submitted in order (the newest shows first).
  for (int n = 0; n < photos && !gStop.load(); n += 4) {
    std::vector<std::string> made(static_cast<size_t>(std::min(4, photos - n)));
    std::vector<std::thread> makers;
    for (size_t j = 0; j < made.size(); ++j) {
      makers.emplace_back([&made, j, n] { made[j] = photoPng(n + static_cast<int>(j)); });
    }
    for (std::thread& t : makers) t.join();
    for (size_t j = 0; j < made.size(); ++j) {
      if (made[j].empty() || !submitImage(client, n + static_cast<int>(j), made[j])) {
        std::fprintf(stderr, "history_bench: photo %zu was not committed\n", n + j);
        return 1;
      }
      pngBytes += made[j].size();
    }
    if (sample.empty()) sample = std::move(made.front());
  }
  const double seedS = std::chrono::duration<double>(Steady::now() - seed0).count();
  if (gStop.load()) return 1;
  // The floor: the reader the window's detail reads use, on a thread of
  // its own, at the edge the window's thumbnails get.
  std::vector<double> floor;
  std::thread([&] {
    for (int i = 0; i < 5; ++i) {
      imagepreview::MemorySource src(sample);
      const auto t0 = Steady::now();
      auto r = readHistoryImagePreview(runtime::Context::Background(),
                                       imageContent{"image/png", "", static_cast<int64_t>(sample.size()), &src},
                                       kDetailMaxEdge, false);
      if (r.picture) floor.push_back(Ms(Steady::now() - t0));
    }
  }).join();
  sample.clear();
  sample.shrink_to_fit();
  // What the seeding left is not the window's.
  ::malloc_trim(0);
  const long rssBeforeKb = RssKb();

  auto redraw = std::make_shared<RedrawWaiter>();
  ui::HeadlessWindow win(runtime::SystemClock(), 1100, 720);
  const uint64_t uiDecodes0 = imageDecodes().thisThread, decodes0 = imageDecodes().process;
  auto desk = NewDesktop(runtime::Context::Background(), &client, runtime::SystemClock());
  installMainWindow(*desk);
  viewState& v = desk->d();
  v.layout = "grid";
  // A card shows when its box meets the grid's viewport; its thumbnail
  // shows when the card's picture element is there.
  struct card {
    Steady::time_point shown{}, thumb{};
    bool left = false;  // went out of view before its thumbnail showed
  };
  std::unordered_map<std::string, card> cards;
  float cardPx = 0;
  int perRow = 0;
  auto look = [&] {
    const auto now = Steady::now();
    const auto& all = win.ui().elements();
    const ui::Element* grid = win.ui().Find("grouped-grid");
    std::unordered_set<std::string> inView;
    float firstRowY = -1;
    int firstRowCards = 0;
    const int n = static_cast<int>(v.entries.size());
    for (int r = std::max(0, v.list.first - 8); grid && r <= v.list.last + 8 && r < n; ++r) {
      const std::string& id = v.entries[static_cast<size_t>(r)].id;
      const ui::Element* el = win.ui().Find(id);
      if (el == nullptr || el->rect.Intersect(grid->rect).Empty()) continue;
      inView.insert(id);
      card& c = cards[id];
      if (c.shown == Steady::time_point{}) c.shown = now;
      if (c.thumb == Steady::time_point{} && subtreeHas(all, static_cast<int>(el - all.data()), "media")) c.thumb = now;
      if (firstRowY < 0) firstRowY = el->rect.y;
      if (el->rect.y == firstRowY) ++firstRowCards, cardPx = el->rect.h;
    }
    perRow = std::max(perRow, firstRowCards);
    for (auto& [id, c] : cards) {
      if (c.thumb == Steady::time_point{} && !c.left && !inView.contains(id)) c.left = true;
    }
  };
  // Frames count from the one after the first page's (that one has a goal
  // of its own).
  std::vector<double> times, cpu;
  bool counting = false;
  auto timedFrame = [&] {
    const auto f0 = Steady::now();
    const double c0 = threadCpuMs();
    win.Frame([&](ui::Ui& u) { desk->View(u, redraw); });
    if (counting) {
      times.push_back(Ms(Steady::now() - f0));
      cpu.push_back(threadCpuMs() - c0);
    }
    counting = counting || !v.entries.empty();
    look();
  };
  for (const auto end = Steady::now() + 60s;
       Steady::now() < end && !gStop.load() && (v.entries.empty() || desk->live().history.loading);) {
    timedFrame();
    redraw->WaitFor(5ms);
  }
  // The mirror holds the first page now and pages on as the grid scrolls.
  const bool pictures = !v.entries.empty() && std::all_of(v.entries.begin(), v.entries.end(),
                                                          [](const entry& e) { return e.kind == "image"; });
  if (!pictures) {
    std::fprintf(stderr, "history_bench: the photos are not listed as pictures\n");
    desk->Close();
    return 1;
  }
  const auto period = 16ms;
  const float stepPx = pacePxPerS * 16 / 1000;
  auto next = Steady::now();
  auto lastNew = Steady::now();
  size_t seen = 0;
  for (const auto end = Steady::now() + 600s; !gStop.load() && Steady::now() < end;) {
    next += period;
    win.Wheel(450, 400, stepPx);
    timedFrame();
    const auto now = Steady::now();
    if (cards.size() > seen) seen = cards.size(), lastNew = now;
    const bool settled = std::all_of(cards.begin(), cards.end(), [](const auto& kv) {
      return kv.second.thumb != Steady::time_point{} || kv.second.left;
    });
    // Done once every photo's card has shown and each has its thumbnail
    // or went by without one; or 10 s after the last new card.
    if ((static_cast<int>(cards.size()) >= photos && settled) || now - lastNew > 10s) break;
    if (now - next > 1s) next = now;  // a stall does not turn into a burst
    std::this_thread::sleep_until(next);
  }
  // A card that never showed its thumbnail waits for ever: the median is
  // over every card shown, and none (-1) once half of them went without.
  std::vector<double> waits;
  int left = 0, never = 0;
  for (const auto& [id, c] : cards) {
    if (c.thumb != Steady::time_point{}) {
      waits.push_back(Ms(c.thumb - c.shown));
    } else {
      waits.push_back(std::numeric_limits<double>::infinity());
      ++(c.left ? left : never);
    }
  }
  auto waited = [&](double p) {
    const double w = Pct(waits, p);
    return std::isinf(w) ? -1.0 : w;
  };
  const int over = static_cast<int>(std::count_if(times.begin(), times.end(), [](double t) { return t > 16; }));
  // The pixels the window's details hold: the thumbnails, and the
  // selection's full-size picture (read at full size on the history page
  // whether or not its drawer is open).
  size_t pictureBytes = 0, fullBytes = 0;
  for (const auto& [id, d] : desk->live().details.content) {
    if (!d.picture || !d.picture->bitmap) continue;
    pictureBytes += d.picture->bitmap->pixel_bytes();
    if (d.picture->edge == 0) fullBytes += d.picture->bitmap->pixel_bytes();
  }
  std::printf(
      "{\"name\":\"history_service_photos\",\"photos\":%d,\"side\":\"%dx%d\",\"png_mb\":%.1f,\"seed_s\":%.1f,"
      "\"pace_px_s\":%.0f,\"card_px\":%.0f,\"cards_per_row\":%d,\"frames\":%zu,\"frame_median_ms\":%.3f,"
      "\"frame_p99_ms\":%.3f,\"frame_max_ms\":%.3f,\"frames_over_16ms\":%d,\"goal_frames_over_16ms\":0,"
      "\"ui_thread_decodes\":%llu,\"goal_ui_thread_decodes\":0,\"decodes\":%llu,\"cards_shown\":%zu,"
      "\"thumbnails\":%zu,\"thumbnail_median_ms\":%.1f,\"thumbnail_p95_ms\":%.1f,\"thumbnail_max_ms\":%.1f,"
      "\"goal_thumbnail_median_ms\":200,\"left_before_thumbnail\":%d,\"never_thumbnail\":%d,"
      "\"floor_thumbnail_read_ms\":%.1f,\"rss_mb\":%.1f,\"goal_rss_mb\":120,\"rss_before_desktop_mb\":%.1f,"
      "\"pictures_mb\":%.1f,\"full_size_mb\":%.1f,\"cpu_median_ms\":%.3f,\"cpu_p99_ms\":%.3f,"
      "\"cpu_frames_over_16ms\":%d}\n",
      photos, kPhotoW, kPhotoH, pngBytes / 1048576.0, seedS, pacePxPerS, cardPx, perRow, times.size(),
      Pct(times, 0.5), Pct(times, 0.99), Pct(times, 1.0), over,
      static_cast<unsigned long long>(imageDecodes().thisThread - uiDecodes0),
      static_cast<unsigned long long>(imageDecodes().process - decodes0), cards.size(),
      cards.size() - static_cast<size_t>(left + never), waited(0.5), waited(0.95), waited(1.0), left, never, Pct(floor, 0.5), RssKb() / 1024.0,
      rssBeforeKb / 1024.0, pictureBytes / 1048576.0, fullBytes / 1048576.0, Pct(cpu, 0.5), Pct(cpu, 0.99),
      static_cast<int>(std::count_if(cpu.begin(), cpu.end(), [](double t) { return t > 16; })));
  std::fflush(stdout);
  desk->Close();
  return 0;
}

// What a service run's lines are compared by across profiles.
struct serviceFigures {
  double rssMb = 0, stepTopMs = 0, stepDeepMs = 0;
};

// One phase of the whole window's wheel steps: each step's wall time and
// the UI thread's CPU time (which leaves out the time a loaded machine kept
// it waiting for a core), and what the window held meanwhile.
struct stepPhase {
  std::vector<double> wall, cpu;
  int loadingSteps = 0;   // steps during which the mirror was loading: a
                          // step that applies a page costs more
  size_t textsShaped = 0; // texts the steps shaped (missed the cache)
  size_t entries = 0;     // the entries the window held
  int depth = 0;          // the first row shown, from the history's top
  int rowsInView = 0;     // rows in the viewport: shorter rows, more of them
  std::vector<double> repainted;  // each step's damaged pixels
};

// `cpuMs`: the CPU time's median of the phase, or of all the phases a line
// pools; the rest is the (last) phase's own.
std::string phaseFields(const stepPhase& p, double cpuMs) {
  return fmt::format(
      ",\"cpu_median_ms\":{:.3f},\"depth_rows\":{},\"entries\":{},\"rows_in_view\":{},\"loading_steps\":{},"
      "\"texts_shaped\":{},\"repainted_px_median\":{:.0f}",
      cpuMs, p.depth, p.entries, p.rowsInView, p.loadingSteps, p.textsShaped, Pct(p.repainted, 0.5));
}

// All the phases' steps together.
std::vector<double> pooled(const std::vector<stepPhase>& phases, std::vector<double> stepPhase::* times) {
  std::vector<double> all;
  for (const stepPhase& p : phases) all.insert(all.end(), (p.*times).begin(), (p.*times).end());
  return all;
}

// The whole window's wheel steps at the top and 60,000 rows down, compared
// like with like: both with the window holding its whole 500 entries, in
// rounds (top, deep, top, deep, ..., top), each deep phase against the
// tops on either side of it, so the machine's load drifting between phases
// moves both sides of a round's ratio. Under callgrind (the instructions
// line) each phase's frames are counted alone.
int scrollSteps(ui::HeadlessWindow& win, Desktop& desk, RedrawWaiter& redraw, const std::function<void()>& frame,
                const std::function<bool(const std::function<bool()>&, Steady::duration)>& until, int items, int k,
                int rounds, double floorMs, serviceFigures& out) {
  viewState& v = desk.d();
  const bool counted = RUNNING_ON_VALGRIND != 0;
  // HISTORY_BENCH_PERF_CTL=FIFO:PHASE: the phases named PHASE ("top",
  // "deep", "first_top") switch on the sampling of a `perf record
  // --control fifo:FIFO -D -1` this program runs under, so a profile holds
  // those steps alone.
  std::string perfFifo, perfPhase;
  if (const char* ctl = std::getenv("HISTORY_BENCH_PERF_CTL")) {
    const std::string_view c = ctl;
    if (const size_t colon = c.rfind(':'); colon != std::string_view::npos) {
      perfFifo = c.substr(0, colon);
      perfPhase = c.substr(colon + 1);
    }
  }
  auto perfControl = [&](const char* name, const char* command) {
    if (perfFifo.empty() || perfPhase != name) return;
    if (std::FILE* f = std::fopen(perfFifo.c_str(), "w")) {
      std::fputs(command, f);
      std::fclose(f);
    }
  };
  auto steps = [&](const char* name, int round) {
    stepPhase p;
    win.Wheel(450, 400, 40);
    frame();
    perfControl(name, "enable\n");
    if (counted) {
      CALLGRIND_START_INSTRUMENTATION;
      CALLGRIND_ZERO_STATS;
    }
    const size_t misses0 = win.ui().text().misses();
    for (int i = 0; i < 100 / k && !gStop.load(); ++i) {
      win.Wheel(450, 400, i % 2 ? 40 : -40);
      const bool was = desk.live().history.loading;
      const auto f0 = Steady::now();
      const double c0 = threadCpuMs();
      if (counted) CALLGRIND_TOGGLE_COLLECT;
      frame();
      if (counted) CALLGRIND_TOGGLE_COLLECT;
      p.cpu.push_back(threadCpuMs() - c0);
      p.wall.push_back(Ms(Steady::now() - f0));
      if (was || desk.live().history.loading) ++p.loadingSteps;
      double px = 0;
      for (const ui::Rect& r : win.ui().damage_areas()) px += static_cast<double>(r.w) * r.h;
      p.repainted.push_back(px);
    }
    if (counted) {
      // The dump's name: the phase, its round and its steps, read back by
      // instructionCounts.
      std::string dump = fmt::format("{} {} {}", name, round, p.wall.size());
      CALLGRIND_DUMP_STATS_AT(dump.data());
      CALLGRIND_STOP_INSTRUMENTATION;
    }
    perfControl(name, "disable\n");
    p.textsShaped = win.ui().text().misses() - misses0;
    p.entries = v.entries.size();
    p.depth = static_cast<int>(desk.live().history.windowOffset) + v.list.first;
    p.rowsInView = v.list.last - v.list.first + 1;
    return p;
  };
  auto depth = [&] { return static_cast<int>(desk.live().history.windowOffset) + v.list.first; };
  // The mirror's pages in and the details of the rows in view read: a
  // phase that began while they came would time their arrival (and under
  // valgrind, whose threads take turns, they come late).
  auto settle = [&] {
    until([&] { return !desk.live().history.loading && desk.live().details.reads.empty(); },
          std::chrono::seconds(counted ? 120 : 10));
  };
  // Big wheel turns, the mirror paging on as a window does.
  auto travel = [&](float px, const std::function<bool()>& arrived, Steady::duration limit) {
    const auto t0 = Steady::now();
    for (const auto end = t0 + limit; !arrived() && Steady::now() < end && !gStop.load();) {
      win.Wheel(450, 400, px);
      frame();
      redraw.WaitFor(std::chrono::milliseconds(1));
    }
    settle();
    return std::chrono::duration<double>(Steady::now() - t0).count();
  };
  const int want = std::min(60000, std::max(0, static_cast<int>(desk.live().history.windowOffset) + items - 100));
  // Under valgrind the way down takes many times as long.
  const auto tripLimit = std::chrono::seconds(counted ? 1200 : 60 / k);
  const auto atTop = [&] { return depth() <= 0; };
  const auto atDepth = [&] { return depth() >= want; };

  // The first page's steps, in a process that has done nothing else yet,
  // over the 50 entries of the mirror's first page.
  settle();
  const stepPhase first = steps("first_top", 0);
  printService("history_service_scroll_step_first_top", first.wall, 2, 16, floorMs,
               phaseFields(first, Pct(first.cpu, 0.5)).c_str());

  // The window filled to its whole 500 entries near the top, and back.
  const historyWindowLoader& window = desk.live().history;
  travel(4000, [&] {
    return v.entries.size() >= kHistoryWindowMax || window.windowOffset > 0 || depth() >= want ||
           (!window.loading && window.cursor.empty());
  }, tripLimit);
  travel(-40000, atTop, tripLimit);

  std::vector<stepPhase> tops, deeps;
  std::vector<double> downS, upS;
  tops.push_back(steps("top", 1));
  for (int r = 1; r <= rounds && !gStop.load(); ++r) {
    downS.push_back(travel(4000, atDepth, tripLimit));
    deeps.push_back(steps("deep", r));
    upS.push_back(travel(-40000, atTop, tripLimit));
    tops.push_back(steps("top", r + 1));
  }
  if (gStop.load() || deeps.empty()) return 1;
  // Each round: its deep phase against the tops before and after it.
  std::vector<double> ratios, cpuRatios;
  for (size_t r = 0; r < deeps.size(); ++r) {
    auto against = [&](std::vector<double> stepPhase::* times) {
      const double t = std::sqrt(Pct(tops[r].*times, 0.5) * Pct(tops[r + 1].*times, 0.5));
      return t > 0 ? Pct(deeps[r].*times, 0.5) / t : 0.0;
    };
    ratios.push_back(against(&stepPhase::wall));
    cpuRatios.push_back(against(&stepPhase::cpu));
  }
  const std::vector<double> top = pooled(tops, &stepPhase::wall), deep = pooled(deeps, &stepPhase::wall);
  printService("history_service_scroll_step_top", top, 2, 16, floorMs,
               fmt::format("{},\"phases\":{}", phaseFields(tops.back(), Pct(pooled(tops, &stepPhase::cpu), 0.5)),
                           tops.size())
                   .c_str());
  printService("history_service_scroll_step_deep", deep, 2, 16, floorMs,
               fmt::format("{},\"phases\":{},\"down_s\":{:.1f},\"up_s\":{:.1f}",
                           phaseFields(deeps.back(), Pct(pooled(deeps, &stepPhase::cpu), 0.5)),
                           deeps.size(), Pct(downS, 0.5), Pct(upS, 0.5))
                   .c_str());
  auto list = [](const std::vector<double>& xs) {
    std::string s = "[";
    for (double x : xs) s += fmt::format("{}{:.2f}", s.size() > 1 ? "," : "", x);
    return s + "]";
  };
  std::printf(
      "{\"name\":\"history_service_scroll_step_deep_vs_top\",\"rounds\":%zu,\"ratio_median\":%.2f,"
      "\"ratio_min\":%.2f,\"ratio_max\":%.2f,\"ratios\":%s,\"cpu_ratio_median\":%.2f,\"cpu_ratios\":%s,"
      "\"goal_ratio\":1.20,\"deep_vs_first_top\":%.2f}\n",
      ratios.size(), Pct(ratios, 0.5), Pct(ratios, 0), Pct(ratios, 1), list(ratios).c_str(), Pct(cpuRatios, 0.5),
      list(cpuRatios).c_str(), Pct(first.wall, 0.5) > 0 ? Pct(deep, 0.5) / Pct(first.wall, 0.5) : 0.0);
  std::fflush(stdout);
  out.stepTopMs = Pct(top, 0.5);
  out.stepDeepMs = Pct(deep, 0.5);
  return 0;
}

// The whole main window over its mirror on a real kivod. 0 on success.
int serviceRun(const std::string& profileArg, int items, const std::string& kivod, int k, serviceFigures& out,
               int rounds = 3, bool stepsOnly = false) {
  // A filled profile is gigabytes: every way out stops the service and
  // removes a scratch profile, a failed step as much as the last line. A
  // profile the caller named is kept.
  bench::ScratchService service = profileArg.empty()
                                      ? bench::ScratchService("history_bench")
                                      : bench::ScratchService(bench::ScratchService::NamedProfile{profileArg});
  if (!service.Start(kivod, "history_bench")) return 1;
  const std::string& profile = service.profile();
  const std::string& socket = service.socket();
  api::Client seed(socket);
  if (service.scratch()) {
    const char* words[] = {"report", "invoice", "meeting", "recipe", "travel", "budget", "draft", "notes"};
    for (int i = 0; i < items && !gStop.load(); ++i) {
      const std::string text = fmt::format("clip {} about the {} {} for the quarter", i, words[i % 8], words[(i / 8) % 8]);
      if (!submit(seed, i, text) && !submit(seed, i, text)) {
        std::fprintf(stderr, "history_bench: a seed submission failed\n");
        return 1;
      }
    }
  }
  if (gStop.load()) return 1;
  std::vector<double> floor;
  for (int i = 0; i < 30; ++i) {
    auto t0 = Steady::now();
    if (seed.SearchHistory(runtime::Context::Background(), historySearchRequest{}.toJson())) floor.push_back(Ms(Steady::now() - t0));
  }
  const double floorMs = Pct(floor, 0.5);

  const long rssBeforeKb = RssKb();
  api::Client client(socket);
  auto redraw = std::make_shared<RedrawWaiter>();
  ui::HeadlessWindow win(runtime::SystemClock(), 1100, 720);
  const auto t0 = Steady::now();
  auto desk = NewDesktop(runtime::Context::Background(), &client, runtime::SystemClock());
  installMainWindow(*desk);
  auto frame = [&] { win.Frame([&](ui::Ui& u) { desk->View(u, redraw); }); };
  auto until = [&](const std::function<bool()>& pred, Steady::duration limit = 60s) {
    auto end = Steady::now() + limit;
    while (Steady::now() < end && !gStop.load()) {
      frame();
      if (pred()) return true;
      redraw->WaitFor(std::chrono::milliseconds(5));
    }
    return false;
  };
  viewState& v = desk->d();
  if (!until([&] { return !v.entries.empty(); })) {
    std::fprintf(stderr, "history_bench: the first page never showed\n");
    desk->Close();
    return 1;
  }
  printService("history_service_first_page", {Ms(Steady::now() - t0)}, 150, 150, floorMs);
  until([&] { return desk->live().history.loaded && !desk->live().history.loading; });

  for (const char* layout : {"list", "grid"}) {
    v.layout = layout;
    until([] { return false; }, std::chrono::milliseconds(300));
    std::vector<double> full;
    for (int i = 0; i < 200 / k && !gStop.load(); ++i) {
      win.Invalidate();
      auto f0 = Steady::now();
      frame();
      full.push_back(Ms(Steady::now() - f0));
    }
    printService((std::string("history_service_full_frame_") + layout).c_str(), full, 8, 16, floorMs);
  }

  v.layout = "list";
  until([] { return false; }, std::chrono::milliseconds(300));
  if (const int rc = scrollSteps(win, *desk, *redraw, frame, until, items, k, rounds, floorMs, out);
      rc != 0 || stepsOnly) {
    desk->Close();
    return rc;
  }
  auto depth = [&] { return static_cast<int>(desk->live().history.windowOffset) + v.list.first; };

  // ArrowDown from a selected row: the frame that shows the next entry.
  if (!v.entries.empty()) {
    if (const ui::Element* row = win.ui().Find(v.entries.front().id)) {
      win.Click(row->rect.x + row->rect.w / 2, row->rect.y + row->rect.h / 2);
      frame();
    }
  }
  std::vector<double> next;
  for (int i = 0; i < 100 / k && !gStop.load(); ++i) {
    const std::string before = v.selected;
    win.Key("ArrowDown");
    auto f0 = Steady::now();
    frame();
    if (v.selected != before) next.push_back(Ms(Steady::now() - f0));
    until([&] { return !desk->live().history.loading; }, std::chrono::seconds(2));
  }
  std::printf("{\"name\":\"history_service_next_detail\",\"runs\":%zu,\"median_ms\":%.3f,\"p95_ms\":%.3f,"
              "\"goal_p95_ms\":16.0,\"floor_search_ms\":%.3f}\n",
              next.size(), Pct(next, 0.5), Pct(next, 0.95), floorMs);
  // A fling: 2,000 rows a second for 20 s (2 s with --quick), a frame every
  // 16 ms. Frames over 16 ms, frames that showed rows of entries (not
  // placeholders), the most entries held and what the RSS grew by.
  {
    float rowPx = 56;
    for (size_t i = 0; i < v.list.ids.size(); ++i) {
      if (v.list.ids[i].empty()) continue;
      if (const ui::Element* row = win.ui().Find(v.list.ids[i]); row && row->rect.h > 0) {
        rowPx = row->rect.h;
        break;
      }
    }
    const long rssStart = RssKb();
    const auto period = std::chrono::milliseconds(16);
    const int frames = static_cast<int>(std::chrono::seconds(20 / k) / period);
    const float stepPx = 2000.f * rowPx * 16 / 1000;
    std::vector<double> times, cpu;
    int withRows = 0;
    size_t held = 0;
    auto next = Steady::now();
    for (int i = 0; i < frames && !gStop.load(); ++i) {
      next += period;
      win.Wheel(450, 400, stepPx);
      auto f0 = Steady::now();
      const double c0 = threadCpuMs();
      frame();
      times.push_back(Ms(Steady::now() - f0));
      cpu.push_back(threadCpuMs() - c0);
      bool rows = false;
      for (int r = std::max(0, v.list.first); r <= v.list.last && r < static_cast<int>(v.list.ids.size()); ++r) {
        if (!v.list.ids[static_cast<size_t>(r)].empty() && win.ui().Find(v.list.ids[static_cast<size_t>(r)])) {
          rows = true;
          break;
        }
      }
      withRows += rows ? 1 : 0;
      held = std::max(held, v.entries.size());
      std::this_thread::sleep_until(next);
    }
    const int over = static_cast<int>(std::count_if(times.begin(), times.end(), [](double t) { return t > 16; }));
    std::printf(
        "{\"name\":\"history_service_fling\",\"frames\":%zu,\"rows_per_s\":2000,\"row_px\":%.0f,\"depth_rows\":%d,"
        "\"median_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,\"frames_over_16ms\":%d,\"goal_frames_over_16ms\":0,"
        "\"rows_shown\":%.3f,\"goal_rows_shown\":0.95,\"entries_held_max\":%zu,\"goal_entries\":500,"
        "\"rss_growth_mb\":%.1f,\"goal_rss_growth_mb\":15,\"cpu_median_ms\":%.3f,\"cpu_p99_ms\":%.3f,"
        "\"cpu_frames_over_16ms\":%d,\"mean_ms\":%.3f,\"cpu_mean_ms\":%.3f}\n",
        times.size(), rowPx, depth(), Pct(times, 0.5), Pct(times, 0.99), Pct(times, 1.0), over,
        times.empty() ? 0.0 : static_cast<double>(withRows) / static_cast<double>(times.size()), held,
        (RssKb() - rssStart) / 1024.0, Pct(cpu, 0.5), Pct(cpu, 0.99),
        static_cast<int>(std::count_if(cpu.begin(), cpu.end(), [](double t) { return t > 16; })),
        times.empty() ? 0.0 : std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size()),
        cpu.empty() ? 0.0 : std::accumulate(cpu.begin(), cpu.end(), 0.0) / static_cast<double>(cpu.size()));
    std::fflush(stdout);
  }
  // What the workspace holds beside the process's RSS: the window's
  // entries (their strings), the text engine's blocks, and the RSS the
  // process had before NewDesktop (fonts, libraries, the service client).
  size_t entryBytes = 0;
  for (const entry& e : v.entries) {
    entryBytes += e.text.capacity() + e.preview.capacity() + e.title.capacity() + e.rich.capacity() + sizeof e;
    for (const std::string& t : e.tags) entryBytes += t.capacity();
  }
  const std::string held = service.scratch() ? fmt::format("\"items\":{}", items)
                                             : fmt::format("\"profile\":\"{}\"", profile);
  // Where the anonymous part sits: the allocator's blocks in use (every
  // arena's), and the free ones it keeps.
  const struct mallinfo2 heap = ::mallinfo2();
  std::printf(
      "{\"name\":\"history_service_rss\",\"rss_mb\":%.1f,\"goal_mb\":120,%s,\"rss_before_desktop_mb\":%.1f,"
      "\"entries\":%zu,\"entry_mb\":%.1f,\"text_blocks\":%zu,\"text_mb\":%.1f,\"anon_mb\":%.1f,\"file_mb\":%.1f,"
      "\"heap_in_use_mb\":%.1f,\"heap_free_mb\":%.1f}\n",
      (out.rssMb = RssKb() / 1024.0), held.c_str(), rssBeforeKb / 1024.0, v.entries.size(), entryBytes / 1048576.0,
      win.ui().text().cached(), win.ui().text().bytes() / 1048576.0, StatusKb("RssAnon:") / 1024.0,
      StatusKb("RssFile:") / 1024.0, static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0,
      static_cast<double>(heap.fordblks) / 1048576.0);
  std::fflush(stdout);
  // Search as you type, after the browsing lines (its result windows would
  // count in their RSS): a key every 80 ms (words of the history's own
  // texts), frames drawn every 16 ms meanwhile. Each key's time runs from
  // its press to the first frame that shows its text's results; a key whose
  // results never showed before a later key's did was superseded.
  {
    std::vector<double> shown;
    int superseded = 0;
    win.Key("f", ui::kCtrl);  // to the search field
    frame();
    std::vector<HistorySearchQuery> shownQueries;  // beside `shown`: the query of each key shown
    std::vector<double> resultShaped;              // beside `shown`: texts shaped in the frame that showed it
    std::vector<double> resultFrameMs;             // beside `shown`: how long that frame took
    for (const char* word : {"the report", "meeting notes", "会议"}) {
      const std::string typed(word);
      std::vector<std::pair<HistorySearchQuery, Steady::time_point>> pending;
      auto lastKey = Steady::now() - 80ms;
      size_t n = 0;
      const auto end = Steady::now() + 20s;
      while (!gStop.load() && Steady::now() < end && (n < typed.size() || !pending.empty())) {
        bool pressed = false;
        if (n < typed.size() && Steady::now() - lastKey >= 80ms) {
          const size_t from = n;
          do ++n;
          while (n < typed.size() && (static_cast<unsigned char>(typed[n]) & 0xC0) == 0x80);
          win.Type(typed.substr(from, n - from));
          lastKey = Steady::now();
          pressed = true;
        }
        const size_t shapedBefore = win.ui().text().misses();
        const auto frameStart = Steady::now();
        frame();
        const double frameMs = Ms(Steady::now() - frameStart);
        const size_t shapedInFrame = win.ui().text().misses() - shapedBefore;
        // The field hands its text to the query as the frame is made.
        if (pressed) {
          pending.emplace_back(historySearchQuery(v, runtime::SystemClock().Now()), lastKey);
        }
        const std::optional<HistorySearchQuery>& at = desk->live().history.displayedQuery;
        for (size_t j = 0; j < pending.size(); ++j) {
          if (pending[j].first != at || desk->live().history.loading) continue;
          shown.push_back(Ms(Steady::now() - pending[j].second));
          resultShaped.push_back(static_cast<double>(shapedInFrame));
          resultFrameMs.push_back(frameMs);
          shownQueries.push_back(pending[j].first);
          superseded += static_cast<int>(j);
          pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(j) + 1);
          break;
        }
        redraw->WaitFor(16ms);
      }
      superseded += static_cast<int>(pending.size());
      for (size_t c = 0; c < typed.size(); ++c) {
        if ((static_cast<unsigned char>(typed[c]) & 0xC0) != 0x80) win.Key("Backspace");
      }
      until(
          [&] {
            return desk->live().history.displayedQuery == historySearchQuery(v, runtime::SystemClock().Now()) &&
                   !desk->live().history.loading;
          },
          std::chrono::seconds(10));
    }
    // The floor of each key: its own query's first page read alone (the
    // empty query's page, the line's floor_search_ms, costs a fraction of
    // a word's); over it, each key's time less its floor.
    std::vector<double> typedFloor, over;
    for (size_t i = 0; i < shownQueries.size() && !gStop.load(); ++i) {
      historySearchRequest r;
      r.query = shownQueries[i];
      std::vector<double> bare;
      for (int n = 0; n < 5; ++n) {
        const auto b0 = Steady::now();
        if (seed.SearchHistory(runtime::Context::Background(), r.toJson())) bare.push_back(Ms(Steady::now() - b0));
      }
      typedFloor.push_back(Pct(bare, 0.5));
      over.push_back(shown[i] - typedFloor.back());
    }
    printService("history_service_search_as_you_type", shown, 50, 120, floorMs,
                 fmt::format(",\"p95_goal_ms\":120.0,\"over_floor_goal_ms\":15.0,\"superseded\":{},"
                             "\"floor_typed_median_ms\":{:.3f},\"over_typed_floor_median_ms\":{:.3f},"
                             "\"over_typed_floor_p95_ms\":{:.3f},\"results_frame_texts_shaped_median\":{:.0f},"
                             "\"results_frame_median_ms\":{:.3f},\"results_frame_p95_ms\":{:.3f}",
                             superseded, Pct(typedFloor, 0.5), Pct(over, 0.5), Pct(over, 0.95),
                             Pct(resultShaped, 0.5), Pct(resultFrameMs, 0.5), Pct(resultFrameMs, 0.95))
                     .c_str());
  }
  idleWakeups(win, *desk, *redraw, frame, k);
  desk->Close();
  return 0;
}

// This program again with `args`, its lines passed on as they come (unless
// `echo` is false) and each handed to `seen`; false when it could not run
// or did not exit 0.
bool childRun(const std::string& self, std::vector<std::string> args,
              const std::function<void(const nlohmann::json&)>& seen, bool echo = true) {
  args.insert(args.begin(), self);
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  char* line = nullptr;
  size_t cap = 0;
  while (in && ::getline(&line, &cap, in) > 0) {
    if (echo) {
      std::fputs(line, stdout);
      std::fflush(stdout);
    }
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) seen(j);
  }
  std::free(line);
  if (in) std::fclose(in);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The service lines of this program run again on `profile` (a 100,000-item
// one beside a 1,000,000-item run; "items:N" for a scratch profile of N
// clips), in a process of its own so its RSS is its own; its lines are
// printed as they come and its figures returned.
std::optional<serviceFigures> childServiceRun(const std::string& self, const std::string& profile,
                                              const std::string& kivod, bool quick) {
  std::vector<std::string> args = {"--service-only", "--kivod", kivod};
  if (profile.starts_with("items:")) {
    args.insert(args.end(), {"--items", profile.substr(6)});
  } else {
    args.insert(args.end(), {"--profile", profile});
  }
  if (quick) args.push_back("--quick");
  serviceFigures f;
  const bool ok = childRun(self, args, [&](const nlohmann::json& j) {
    const std::string name = j.value("name", "");
    if (name == "history_service_rss") f.rssMb = j.value("rss_mb", 0.0);
    if (name == "history_service_scroll_step_top") f.stepTopMs = j.value("median_ms", 0.0);
    if (name == "history_service_scroll_step_deep") f.stepDeepMs = j.value("median_ms", 0.0);
  });
  if (!ok) return std::nullopt;
  return f;
}

// The instructions of the whole window's wheel steps: the scroll-step
// phases of a service run (`args`) again, under callgrind, each phase's
// frames counted alone (scrollSteps brackets them); instructions do not
// change with the machine's load as times do. Prints one line; false when
// valgrind could not run the steps.
bool instructionCounts(const std::string& self, std::vector<std::string> args) {
  char tmpl[] = "/tmp/history_bench_cg.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  const std::string dir = tmpl;
  struct Removed {
    const std::string& dir;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removed{dir};
  // Costs kept per thread: the UI thread's own frames, and (callgrind
  // keeping its collection switch per thread) the only way the switch
  // holds across phases while other threads run.
  args.insert(args.begin(), {"--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
                             "--separate-threads=yes", "--callgrind-out-file=" + dir + "/cg.out", self});
  const std::string valgrind = "/usr/bin/valgrind";
  // The child's own lines time frames slowed by valgrind: not passed on.
  if (!childRun(valgrind, args, [](const nlohmann::json&) {}, false)) return false;
  // Each dump names its phase, round and steps; its summary is what was
  // counted since the dump before.
  std::map<std::string, std::vector<std::pair<int, double>>> perStep;  // phase -> (round, per step)
  for (const auto& f : fs::directory_iterator(dir)) {
    std::ifstream in(f.path());
    std::string line, phase;
    int round = -1, steps = 0;
    double total = -1;
    while (std::getline(in, line)) {
      constexpr std::string_view kDesc = "desc: Trigger: Client Request: ";
      if (line.starts_with(kDesc)) {
        std::istringstream words(line.substr(kDesc.size()));
        words >> phase >> round >> steps;
      } else if (line.starts_with("summary: ")) {
        total = std::atof(line.c_str() + 9);
      }
    }
    if (!phase.empty() && steps > 0 && total >= 0) perStep[phase].emplace_back(round, total / steps);
  }
  for (auto& [phase, xs] : perStep) std::sort(xs.begin(), xs.end());
  const auto& tops = perStep["top"];
  const auto& deeps = perStep["deep"];
  const auto& first = perStep["first_top"];
  if (tops.size() < 2 || deeps.empty() || tops.size() != deeps.size() + 1) {
    std::fprintf(stderr, "history_bench: callgrind left %zu top and %zu deep phases\n", tops.size(), deeps.size());
    return false;
  }
  std::vector<double> top, deep, ratios;
  for (const auto& [round, n] : tops) top.push_back(n);
  for (size_t r = 0; r < deeps.size(); ++r) {
    deep.push_back(deeps[r].second);
    ratios.push_back(deeps[r].second / std::sqrt(tops[r].second * tops[r + 1].second));
  }
  std::printf(
      "{\"name\":\"history_service_scroll_step_instructions\",\"rounds\":%zu,\"first_top_per_step\":%.0f,"
      "\"top_per_step_median\":%.0f,\"deep_per_step_median\":%.0f,\"ratio_median\":%.3f,\"ratio_min\":%.3f,"
      "\"ratio_max\":%.3f,\"goal_ratio\":1.20}\n",
      deeps.size(), first.empty() ? 0.0 : first.front().second, Pct(top, 0.5), Pct(deep, 0.5), Pct(ratios, 0.5),
      Pct(ratios, 0), Pct(ratios, 1));
  std::fflush(stdout);
  return true;
}

// The history view alone over a window made here (no mirror, no service).
int windowRun(int k) {
  runtime::FakeClock clock;
  liveState live;
  viewState v;
  v.language = "en";
  v.live = &live;
  live.history.loaded = true;
  v.entries = window(500);
  v.query = "report";
  const desktopkit::Kit kit = desktopkit::For(false);
  ui::HeadlessWindow win(clock, 1100, 720);
  auto frame = [&] {
    win.Frame([&](ui::Ui& ui) { kit.ScaledUiRoot(ui, [&] { historyList(ui, kit, v, v.entries); }, 1); });
    clock.Advance(std::chrono::milliseconds(16));
  };

  for (const char* layout : {"list", "grid"}) {
    v.layout = layout;
    for (int i = 0; i < 20; ++i) frame();
    const std::string full = std::string("history_full_frame_") + layout;
    // A change of the query repaints every row (highlights), so each frame
    // is a whole one.
    int flip = 0;
    auto wholeFrame = benchstat::Measure(200 / k, [&] {
      v.query = (++flip % 2) ? "report" : "quarterly";
      frame();
    });
    benchstat::PrintLatency(full, 500, wholeFrame);
    printGoal(full.c_str(), wholeFrame, 8, 16);

    v.query = "report";
    for (int i = 0; i < 10; ++i) frame();
    const std::string step = std::string("history_scroll_step_") + layout;
    auto top = benchstat::Measure(100 / k, [&] {
      win.Wheel(500, 400, (flip++ % 2) ? 40 : -40);
      frame();
    });
    benchstat::PrintLatency(step + "_top", 500, top);
    // 300 rows down: scroll there, then step.
    for (int i = 0; i < 400 && v.list.first < 300; ++i) {
      win.Wheel(500, 400, 400);
      frame();
    }
    auto deep = benchstat::Measure(100 / k, [&] {
      win.Wheel(500, 400, (flip++ % 2) ? 40 : -40);
      frame();
    });
    benchstat::PrintLatency(step + "_deep", 500, deep);
    benchstat::PrintValue(step + "_deep_vs_top", v.list.first, "ratio", deep.median_ms / top.median_ms, 2);
    printGoal((step + "_deep").c_str(), deep, 2, 16);
    while (v.list.first > 0) {
      win.Wheel(500, 400, -4000);
      frame();
    }
  }

  v.layout = "list";
  size_t sink = 0;
  const historyView h = historyViewOf(v);
  auto items = benchstat::Measure(200 / k, [&] {
    for (const entry& e : v.entries) sink += historyListItem(h, e).Title.size();
  });
  benchstat::PrintLatency("history_build_items_uncached", 500, items);
  auto cards = benchstat::Measure(200 / k, [&] {
    for (const entry& e : v.entries) sink += historyGridItem(h, e).Title.size();
  });
  benchstat::PrintLatency("history_build_cards", 500, cards);

  std::vector<uint32_t> pixels(1100 * 720);
  auto fill = benchstat::Measure(200 / k, [&] {
    std::memset(pixels.data(), static_cast<int>(sink & 0xff), pixels.size() * 4);
    sink += pixels[sink % pixels.size()];
  });
  benchstat::PrintLatency("history_floor_fill", 1, fill);
  std::fflush(stdout);
  if (sink == static_cast<size_t>(-1)) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The window runs in this process: its heap is set as kivo-desktop's.
  keepLargeBuffersMapped();
  bool quick = false, serviceOnly = false, largeTextOnly = false, photosOnly = false, stepsOnly = false,
       countInstructions = false;
  int stepRounds = -1;
  float photoPace = kPhotoPace;
  int itemCount = -1;
  std::string profile, kivod, compare, self;
  {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./history_bench");
    kivod = (fs::path(self).parent_path() / "kivod").string();
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else if (a == "--items" && i + 1 < argc) {
      itemCount = std::atoi(argv[++i]);
    } else if (a == "--kivod" && i + 1 < argc) {
      kivod = argv[++i];
    } else if (a == "--compare" && i + 1 < argc) {
      compare = argv[++i];
    } else if (a == "--service-only") {
      serviceOnly = true;
    } else if (a == "--scroll-steps-only") {
      stepsOnly = serviceOnly = true;
    } else if (a == "--step-rounds" && i + 1 < argc) {
      stepRounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--count-instructions") {
      countInstructions = true;
    } else if (a == "--large-text-only") {
      largeTextOnly = true;
    } else if (a == "--photos-only") {
      photosOnly = true;
    } else if (a == "--photo-pace" && i + 1 < argc) {
      photoPace = std::max(1.0f, static_cast<float>(std::atof(argv[++i])));
    } else if (a == "--idle-seconds" && i + 1 < argc) {
      gIdleSeconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: history_bench [--profile DIR] [--items N] [--kivod PATH] [--compare DIR] [--quick] [--large-text-only] [--photos-only] [--photo-pace PX_PER_S] [--idle-seconds N] [--scroll-steps-only] [--step-rounds N] [--count-instructions]\n");
      return 2;
    }
  }
  if (itemCount < 0) itemCount = quick ? 2000 : 100000;
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);
  const int k = quick ? 10 : 1;
  serviceFigures here;
  if (stepRounds < 0) stepRounds = quick ? 1 : 3;
  if (countInstructions) {
    std::vector<std::string> args = {"--scroll-steps-only", "--step-rounds", std::to_string(stepRounds), "--kivod", kivod};
    if (profile.empty()) {
      args.insert(args.end(), {"--items", std::to_string(itemCount)});
    } else {
      args.insert(args.end(), {"--profile", profile});
    }
    if (quick) args.push_back("--quick");
    if (!instructionCounts(self, args)) {
      std::fprintf(stderr, "history_bench: the steps under callgrind failed\n");
      return 1;
    }
    return 0;
  }
  if (serviceOnly) return serviceRun(profile, itemCount, kivod, k, here, stepRounds, stepsOnly);
  if (largeTextOnly) return largeTextRun(kivod, k);
  if (photosOnly) return photosRun(kivod, k, photoPace);
  if (windowRun(k) != 0) return 1;
  // What the window part freed goes back first, so the service lines' RSS
  // is the main window's own, not what the synthetic window left in the heap.
  ::malloc_trim(0);
  if (serviceRun(profile, itemCount, kivod, k, here, stepRounds) != 0) return 1;
  if (largeTextRun(kivod, k) != 0) return 1;
  // The photos in a process of their own, as a desktop that shows them
  // would be: its RSS is that window's, not what the windows before it
  // left in this one.
  {
    std::vector<std::string> args = {"--photos-only", "--kivod", kivod, "--photo-pace", fmt::format("{}", photoPace)};
    if (quick) args.push_back("--quick");
    if (!childRun(self, args, [](const nlohmann::json&) {})) {
      std::fprintf(stderr, "history_bench: the photos' run failed\n");
      return 1;
    }
  }
  if (compare.empty()) return 0;
  const std::optional<serviceFigures> other = childServiceRun(self, compare, kivod, quick);
  if (!other) {
    std::fprintf(stderr, "history_bench: the run on %s failed\n", compare.c_str());
    return 1;
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf(
      "{\"name\":\"history_service_compare\",\"profile\":\"%s\",\"compared_with\":\"%s\",\"rss_mb\":%.1f,"
      "\"other_rss_mb\":%.1f,\"rss_ratio\":%.3f,\"goal_rss_ratio\":1.10,\"step_top_ratio\":%.2f,"
      "\"step_deep_ratio\":%.2f,\"goal_step_ratio\":1.20}\n",
      profile.empty() ? "scratch" : profile.c_str(), compare.c_str(), here.rssMb, other->rssMb,
      ratio(here.rssMb, other->rssMb), ratio(here.stepTopMs, other->stepTopMs),
      ratio(here.stepDeepMs, other->stepDeepMs));
  return 0;
}
