// The collections page's timings for gallery_bench (gallery_collections.h).
#include <chrono>

#include "app/desktop/cmd/kit-gallery/gallery_collections.h"
#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::kitgallery {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Members are initialised in declaration order, so clock has to stay above win, whose constructor
// takes it. Items are filled in the body, once all members exist.
struct Page {
  explicit Page(int items) : win(clock, 1280, 800) {
    FillCollectionItems(state, items, 50);
    // With no delay the first frame already passes the list's test (0 >= 0), so it sets the
    // pictures and schedules no later frame for them.
    state.thumbs_after_ms = 0;  // thumbnails in place: the steady page
  }
  void Frame() {
    win.Frame([&](ui::Ui& ui) { CollectionsPageView(ui, state); });
  }
  runtime::FakeClock clock;
  CollectionsPageState state;
  ui::HeadlessWindow win;
};

}  // namespace

// The fake clock drives the page while the steady clock measures it. Five untimed frames come
// first, so one-off work such as making the thumbnails stays out of the figures.
std::vector<double> CollectionsListFrames(int items, int frames) {
  Page p(items);
  for (int i = 0; i < 5; ++i) p.Frame();
  std::vector<double> ms;
  for (int i = 0; i < frames; ++i) {
    p.clock.Advance(std::chrono::milliseconds(16));
    p.win.Invalidate();
    auto t0 = Clock::now();
    p.Frame();
    ms.push_back(Ms(t0, Clock::now()));
  }
  return ms;
}

std::vector<double> CollectionsScrollSteps(int steps, double* painted_px) {
  Page p(500);
  for (int i = 0; i < 5; ++i) p.Frame();
  const ui::Element* first = p.win.ui().Find("item-0");
  // The position is copied into floats before any more frames are drawn, so the element pointer is
  // not needed again. If item-0 is not found, the wheel acts at 400, 400.
  float x = first ? first->rect.x + 40 : 400, y = first ? first->rect.y + 40 : 400;
  std::vector<double> ms;
  double area = 0;
  for (int i = 0; i < steps; ++i) {
    // Down through the list and back up, never resting at an end.
    p.win.Wheel(x, y, (i / 100) % 2 == 0 ? 48 : -48);
    auto t0 = Clock::now();
    p.Frame();
    ms.push_back(Ms(t0, Clock::now()));
    // Read after the frame, so it adds the pixels of the step just drawn.
    area += p.win.last_damage_pixels();
    p.clock.Advance(std::chrono::milliseconds(16));
  }
  *painted_px = steps > 0 ? area / steps : 0;
  return ms;
}

std::vector<double> CollectionsHighlightRunsUs(int batches) {
  const std::string title = "Quarterly clipboard sync report for the design team: devices, transfers and relay notes!!!";
  const std::vector<std::string> terms{"sync", "DEVICES", "relay"};
  std::vector<double> us;
  size_t sink = 0;
  for (int b = 0; b < batches; ++b) {
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) sink += desktopkit::highlightRuns(title, terms).runs.size();
    us.push_back(Ms(t0, Clock::now()));  // 1000 calls: milliseconds read as microseconds per call
  }
  // Using sink keeps the compiler from dropping the timed calls as unused. If no call produced a
  // run, the caller gets an empty vector instead of meaningless times.
  if (sink == 0) us.clear();
  return us;
}

}  // namespace kivo::kitgallery
