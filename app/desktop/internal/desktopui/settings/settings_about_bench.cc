// settings_about_bench: the About page and the Floating Stack chooser, one
// JSON object a line, each beside its goal and its floor.
//
//   about_frame_full     a whole settings frame at 1280 x 800 on the About
//                        page with 64 sponsor chips, each with a 48 x 48
//                        avatar, repainted whole (goal: median 8 ms, p99
//                        16 ms), beside frame_floor, the fill of the buffer
//   stack_gif_step       one step of a playing preview: the next frame of
//                        the 640 x 360 animation composited and published
//                        (goal: 2 ms)
//   stack_gif_resident   the two decoded animations' bytes (goal: 8 MB)
//   stack_poster_wakeups frames a chooser asks for while both cards show
//                        posters (reduced motion; goal: 0)
//   stack_play_frames_per_second
//                        frames a chooser draws a second while its chosen
//                        card plays (goal: 20)
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/bench_figures.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_about.h"
#include "app/desktop/internal/desktopui/settings/settings_stack_preview.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/localconfig/encode.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

using bench::PrintGoal;

void loaded(liveState& live, viewState& v, std::string_view settings) {
  live.history.loaded = true;
  live.configState = {{"config", localconfig::ToJson(localconfig::Config{})}, {"revision", "r"}};
  v.live = &live;
  v.language = "zh-CN";
  v.settings = std::string(settings);
}

void aboutFigures() {
  runtime::FakeClock clock;
  liveState live;
  revorir::ToastStore toasts;
  viewState v;
  v.toasts = &toasts;
  loaded(live, v, "about");
  aboutState& a = v.about;
  a.sponsorsStarted = a.sponsorsLoaded = true;
  std::vector<uint8_t> avatar(48 * 48 * 4, 180);
  for (int i = 0; i < 64; ++i) {
    Sponsor s;
    s.ID = fmt::format("s{}", i);
    s.Name = i % 2 ? fmt::format("赞助者 {}", i) : fmt::format("Sponsor Name {}", i);
    s.Tier = i % 5 == 0 ? "gold" : "";
    s.Note = i % 3 == 0 ? "thanks!" : "";
    s.URL = "https://example.com/" + s.ID;
    a.sponsors.push_back(s);
    a.sponsorAvatars[s.ID] = ui::Bitmap::FromRGBA(48, 48, avatar);
  }
  ui::HeadlessWindow win(clock, 1280, 800);
  auto frame = [&] {
    win.Frame([&](ui::Ui& ui) {
      settingsWorkspaceView w = settingsWorkspace(v, ui, false, nullptr);
      desktopkit::SplitView(desktopkit::For(false), ui, w.props, w.content);
    });
  };
  frame();
  frame();
  auto full = benchstat::Measure(200, [&] {
    win.Invalidate();
    frame();
  });
  benchstat::PrintLatency("about_frame_full", 1, full);
  PrintGoal("about_frame_full", full.median_ms, 8);
  PrintGoal("about_frame_full_p99", full.p99_ms, 16);

  const auto floor = bench::MeasureFrameFloor(1280, 800);
  benchstat::PrintValue("about_frame_full_vs_floor", 1, "ratio", full.median_ms / floor.median_ms, 1);
}

void stackFigures() {
  auto cursor = loadStackModeGIF("cursor");
  auto cue = loadStackModeGIF("cue");
  const double resident = static_cast<double>((cursor ? cursor->bytes() : 0) + (cue ? cue->bytes() : 0)) / 1e6;
  benchstat::PrintValue("stack_gif_resident", 1, "MB", resident, 3);
  PrintGoal("stack_gif_resident", resident, 8, "MB");

  stackGIFPlayer p;
  runtime::TimePoint t{};
  t += std::chrono::hours(1);
  p.frame("cursor", true, t);
  auto step = benchstat::Measure(256, [&] {
    t += std::chrono::milliseconds(50);
    p.frame("cursor", true, t);
  });
  benchstat::PrintLatency("stack_gif_step", 1, step);
  PrintGoal("stack_gif_step", step.median_ms, 2);

  runtime::FakeClock clock;
  liveState live;
  viewState v;
  loaded(live, v, "quickPanel");
  ui::HeadlessWindow win(clock, 1280, 800);
  win.SetReducedMotion(true);
  auto view = [&](ui::Ui& ui) {
    settingsWorkspaceView w = settingsWorkspace(v, ui, false, nullptr);
    desktopkit::SplitView(desktopkit::For(false), ui, w.props, w.content);
  };
  win.Frame(view);
  win.Frame(view);
  clock.Advance(std::chrono::seconds(10));
  const int wakeups = win.FramesDue(view);
  benchstat::PrintValue("stack_poster_wakeups", 1, "frames", wakeups, 0);
  PrintGoal("stack_poster_wakeups", wakeups, 0, "frames");

  // Motion on: the chosen card plays. Every frame it asks for over 2 s,
  // looked at each millisecond, on the system clock (the one its player
  // reads without a running mirror).
  ui::HeadlessWindow live_win(runtime::SystemClock(), 1280, 800);
  live_win.Frame(view);
  int played = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    played += live_win.FramesDue(view);
  }
  const double rate = played / 2.0;
  benchstat::PrintValue("stack_play_frames_per_second", 1, "per_second", rate, 1);
  PrintGoal("stack_play_frames_per_second", rate, 20, "per_second");
}

}  // namespace

int main() {
  aboutFigures();
  stackFigures();
  return 0;
}
