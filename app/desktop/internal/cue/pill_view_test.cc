#include "app/desktop/internal/cue/pill_view.h"

#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "app/desktop/internal/ui/headless.h"

namespace kivo::cue {
namespace {

using namespace std::chrono_literals;

api::CueSlot slotWith(int n) {
  api::CueSlot s;
  s.cue_id = "c1";
  for (int i = 0; i < n; ++i) {
    s.actions.push_back({.key = fmt::format("a{}", i), .title = fmt::format("Act{}", i), .icon = "link"});
  }
  return s;
}

struct Pill {
  runtime::FakeClock clock;
  ui::HeadlessWindow win{clock, 560, kWindowHeight};
  PillState state;
  std::vector<std::string> calls;
  bool hovered = false;
  ui::Rect laid;
  std::string laid_id = "unset";
  Pill() { state.Language = "zh-CN"; }
  void Frame() {
    PillCallbacks cb;
    cb.trigger = [this](const std::string& id, const std::string& key) { calls.push_back("trigger " + id + " " + key); };
    cb.dismiss = [this](const std::string& id) { calls.push_back("dismiss " + id); };
    cb.cancel = [this](const std::string& id) { calls.push_back("cancel " + id); };
    cb.hover = [this](bool h) { hovered = h; };
    cb.layout = [this](const std::string& id, float x, float y, float w, float h) {
      laid_id = id;
      laid = {x, y, w, h};
    };
    win.Frame([&](ui::Ui& ui) { RenderPill(ui, cb, state, true); });
  }
  const ui::Element* Find(std::string_view key) { return win.ui().Find(key); }
  void ClickOn(std::string_view key) {
    const ui::Element* e = Find(key);
    ASSERT_TRUE(e) << key;
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    Frame();
  }
};

TEST(CuePillView, NothingIsDrawnWithoutActionsOrATransfer) {
  Pill p;
  p.state.Slot = slotWith(0);
  p.Frame();
  EXPECT_FALSE(p.Find("cue-stage"));
  p.state.Receive = ReceiveSnapshot{.OperationID = "op", .Phase = ReceivePhaseActive, .Fraction = 0.5f};
  p.Frame();
  EXPECT_TRUE(p.Find("cue-pill-recv-op"));
}

TEST(CuePillView, ASlotShowsThreeActionsAndItsKeycapAndReportsItsLayout) {
  Pill p;
  p.state.Slot = slotWith(5);
  p.state.Shortcut = "space";
  p.state.Progress = 1;
  p.Frame();
  EXPECT_EQ(p.laid_id, "unset");  // no bounds before the first layout
  ASSERT_TRUE(p.win.ui().NextFrameAt());
  p.Frame();
  ASSERT_TRUE(p.Find("cue-pill-c1"));
  EXPECT_TRUE(p.Find("cue-primary-a0"));
  EXPECT_TRUE(p.Find("cue-sec-a1"));
  EXPECT_TRUE(p.Find("cue-sec-a2"));
  EXPECT_FALSE(p.Find("cue-sec-a3"));
  EXPECT_FALSE(p.Find("cue-sec-a4"));
  const ui::Element* cap = p.Find("keycap-txt");
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->text, "Space");
  EXPECT_EQ(p.Find("cue-pill-c1")->label, "快捷操作");
  EXPECT_EQ(p.Find("cue-pill-c1")->role, "toolbar");
  EXPECT_EQ(p.laid_id, "c1");
  EXPECT_FLOAT_EQ(p.laid.y, kStageTop);
  EXPECT_FLOAT_EQ(p.laid.h, kPillHeight);

  p.ClickOn("cue-sec-a2");
  p.ClickOn("cue-primary-a0");
  p.ClickOn("cue-dismiss");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"trigger c1 a2", "trigger c1 a0", "dismiss c1"}));

  p.state.Shortcut = "  ";
  p.Frame();
  EXPECT_FALSE(p.Find("keycap"));
}

TEST(CuePillView, HoverCountsOverThePillAndItsButtons) {
  Pill p;
  p.state.Slot = slotWith(1);
  p.Frame();
  p.Frame();
  EXPECT_FALSE(p.hovered);
  const ui::Element* b = p.Find("cue-dismiss");
  p.win.Move(b->rect.x + 5, b->rect.y + 5);
  p.Frame();
  p.Frame();
  EXPECT_TRUE(p.hovered);
  p.win.Move(2, 2);  // the stage around the pill
  p.Frame();
  p.Frame();
  EXPECT_FALSE(p.hovered);
}

TEST(CuePillView, TheCloseButtonOfATransfer) {
  Pill p;
  p.state.Receive = ReceiveSnapshot{.OperationID = "op", .Phase = ReceivePhaseActive, .Fraction = 0.3f};
  p.Frame();
  p.Frame();
  EXPECT_EQ(p.Find("cue-dismiss")->label, "放弃接收");
  EXPECT_EQ(p.laid_id, "");
  const ui::Element* b = p.Find("cue-dismiss");
  p.win.Move(b->rect.x + 15, b->rect.y + 15);
  p.Frame();
  p.Frame();
  EXPECT_EQ(p.Find("cue-dismiss")->style.background, PaletteFor(true).ErrBg);
  p.ClickOn("cue-dismiss");
  p.state.Receive->Phase = ReceivePhaseDone;
  p.Frame();
  EXPECT_EQ(p.Find("cue-dismiss")->label, "关闭");
  p.ClickOn("cue-dismiss");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"cancel op", "dismiss "}));
}

TEST(CuePillView, TheMorphCrossFadesAndWidensThePill) {
  Pill p;
  p.state.Slot = slotWith(1);
  p.state.PrevRecv = ReceiveSnapshot{.OperationID = "op", .Phase = ReceivePhaseDone, .PeerName = "A", .Fraction = 1};
  struct Case {
    float t;
    bool out, in;
  } cases[] = {{0, true, false}, {0.3f, true, true}, {0.46f, true, true}, {0.47f, false, true}, {0.9f, false, true}};
  for (const auto& c : cases) {
    p.state.MorphT = c.t;
    p.Frame();
    EXPECT_TRUE(p.Find("cue-pill")) << c.t;
    EXPECT_EQ(p.Find("cue-morph-out") != nullptr, c.out) << c.t;
    EXPECT_EQ(p.Find("cue-morph-in") != nullptr, c.in) << c.t;
  }
  p.state.MorphT = 0;
  p.Frame();
  EXPECT_FLOAT_EQ(p.Find("cue-pill")->style.width, estimateReceiveWidth("zh-CN", &*p.state.PrevRecv));
  // The ring shows once the morph is past a tenth.
  EXPECT_FALSE(p.Find("cue-dismiss")->draw_over);
  p.state.MorphT = 0.2f;
  p.Frame();
  EXPECT_TRUE(p.Find("cue-dismiss")->draw_over);
}

TEST(CuePillView, TheRingDrawsItsTrackAndThenTheRemainingArc) {
  // Progress 0: only the faint track; progress 1: the accent circle.
  auto ringPixel = [](float progress) {
    Pill p;
    p.state.Slot = slotWith(1);
    p.state.Progress = progress;
    p.Frame();
    p.Frame();
    const ui::Element* b = p.Find("cue-dismiss");
    // The top of the ring, 13 px above the button's centre.
    return p.win.Pixel(b->rect.x + b->rect.w / 2, b->rect.y + b->rect.h / 2 - 13);
  };
  const ui::Color empty = ringPixel(0), full = ringPixel(1);
  EXPECT_GT(full.b, empty.b + 60) << empty.Hex() << " " << full.Hex();
}

// The ring moves in steps of one device pixel along its arc (radius 13):
// a countdown that moved less than a step repaints nothing, the next step
// repaints the close button alone.
TEST(CuePillView, TheRingMovesInStepsOfADevicePixel) {
  EXPECT_EQ(CountdownRingStep(1, 1), 82);
  EXPECT_EQ(CountdownRingStep(1, 2), 163);
  EXPECT_EQ(CountdownRingStep(0, 1), 0);
  EXPECT_EQ(CountdownRingStep(1e-6, 1), 1) << "what is left shows";
  EXPECT_EQ(CountdownRingStep(40.2 / 82, 1), 41);
  EXPECT_EQ(CountdownRingStep(40.9 / 82, 1), 41);
  EXPECT_EQ(CountdownRingStep(1.5, 1), 82);

  Pill p;
  p.state.Slot = slotWith(1);
  p.state.Progress = 40.9f / 82;
  p.Frame();
  p.Frame();
  p.state.Progress = 40.2f / 82;
  p.Frame();
  EXPECT_EQ(p.win.last_damage_pixels(), 0) << "less than a step";
  p.state.Progress = 39.8f / 82;
  p.Frame();
  EXPECT_GT(p.win.last_damage_pixels(), 0) << "the next step";
  const ui::Element* b = p.Find("cue-dismiss");
  const ui::Rect& d = p.win.last_damage();
  EXPECT_GE(d.x, b->rect.x - 1);
  EXPECT_LE(d.x + d.w, b->rect.x + b->rect.w + 1);
}

// A running transfer moves its badge and its bar's band in steps of one
// device pixel: a tick that moves nothing a pixel keeps the motion key and
// repaints nothing, one that does changes both. The window is as wide as
// the role makes it for the pill.
// Whether two surfaces of one size hold the same pixels.
bool samePixels(cairo_surface_t* a, cairo_surface_t* b) {
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const int h = cairo_image_surface_get_height(a), stride = cairo_image_surface_get_stride(a);
  if (h != cairo_image_surface_get_height(b) || stride != cairo_image_surface_get_stride(b)) return false;
  return std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b),
                     static_cast<size_t>(h) * static_cast<size_t>(stride)) == 0;
}

// A pill showing a file of 96 MB arriving from a laptop, `fraction` of it
// received.
PillState runningTransfer(float fraction) {
  PillState st;
  st.Language = "en";
  st.Receive = ReceiveSnapshot{.OperationID = "op",
                               .Phase = ReceivePhaseActive,
                               .PeerName = "Laptop",
                               .ContentKind = "file",
                               .FileCount = 1,
                               .BytesReceived = 40 << 20,
                               .TotalBytes = 96 << 20,
                               .Fraction = fraction};
  return st;
}

TEST(CuePillView, ATransferMovesInStepsOfADevicePixel) {
  struct Case {
    const char* name;
    float fraction;
    double from, to;
    bool moves;
    float to_fraction = -1;  // the next poll's, when it brings one
  };
  // The window is about 380 px wide: a thousandth of the bytes moves the
  // wash's and the bar's edges under half a pixel, a hundredth by 3.8.
  for (const Case& c : {Case{"the badge within a pixel, no band yet", 0.02f, 0.0, 0.016, false},
                        Case{"the badge a pixel down", 0.02f, 0.0, 0.3, true},
                        Case{"the band within a pixel", 0.5f, 0.1, 0.1005, false},
                        Case{"the band a tick on", 0.5f, 0.1, 0.116, true},
                        Case{"a poll within a pixel, no band yet", 0.02f, 0.0, 0.0, false, 0.0201f},
                        Case{"a poll within a pixel", 0.5f, 0.1, 0.1, false, 0.5001f},
                        Case{"a poll a pixel on", 0.5f, 0.1, 0.1, true, 0.51f}}) {
    PillState st = runningTransfer(c.fraction);
    runtime::FakeClock clock;
    const int width = EstimatePillWidth(st) + 2 * kStageSide;
    ui::HeadlessWindow win(clock, width, kWindowHeight);
    const PillCallbacks none;
    st.AnimTime = c.from;
    const auto before = MotionKey(st, 1);
    win.Frame([&](ui::Ui& ui) { RenderPill(ui, none, st, false); });
    win.Frame([&](ui::Ui& ui) { RenderPill(ui, none, st, false); });
    st.AnimTime = c.to;
    if (c.to_fraction >= 0) st.Receive->Fraction = c.to_fraction;
    const auto after = MotionKey(st, 1);
    win.Frame([&](ui::Ui& ui) { RenderPill(ui, none, st, false); });
    ASSERT_TRUE(before && after) << c.name;
    EXPECT_EQ(*before != *after, c.moves) << c.name;
    EXPECT_EQ(win.last_damage_pixels() > 0, c.moves) << c.name;
    ui::HeadlessWindow fresh(clock, width, kWindowHeight);
    fresh.Frame([&](ui::Ui& ui) { RenderPill(ui, none, st, false); });
    EXPECT_TRUE(samePixels(win.surface(), fresh.surface())) << c.name << ": not what a whole repaint draws";
  }
  PillState morph;
  morph.Slot = slotWith(1);
  morph.PrevRecv = ReceiveSnapshot{.OperationID = "op", .Phase = ReceivePhaseDone, .Fraction = 1};
  morph.MorphT = 0.5f;
  EXPECT_FALSE(MotionKey(morph, 1)) << "a morph moves every tick";
}

// The key measures a transfer's motion by the window's width, as the
// drawing does: a poll that moves the wash's edge a pixel in a window
// wider than the estimate changes the key, though in the estimate's width
// that fraction would draw the same step.
TEST(CuePillView, TheMotionKeyMeasuresTheMotionByTheWindowsWidth) {
  PillState st = runningTransfer(0.5f);
  st.AnimTime = 0.1;
  const double est = EstimatePillWidth(st) + 2 * kStageSide, width = est + 24;
  // Just past a step of the estimate's width, then just past the wider
  // window's next step, still short of the estimate's next one.
  const double from = (std::floor(0.5 * est) + 0.01) / est;
  const double to = (std::floor(from * width) + 1.01) / width;
  ASSERT_EQ(std::floor(to * est), std::floor(from * est));
  st.Receive->Fraction = static_cast<float>(from);
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, static_cast<int>(width), kWindowHeight);
  const PillCallbacks none;
  const auto before = MotionKey(st, 1, width);
  win.Frame([&](ui::Ui& ui) { RenderPill(ui, none, st, false); });
  win.Frame([&](ui::Ui& ui) { RenderPill(ui, none, st, false); });
  st.Receive->Fraction = static_cast<float>(to);
  const auto after = MotionKey(st, 1, width);
  win.Frame([&](ui::Ui& ui) { RenderPill(ui, none, st, false); });
  ASSERT_TRUE(before && after);
  EXPECT_GT(win.last_damage_pixels(), 0) << "the wider window draws the wash a pixel on";
  EXPECT_NE(*before, *after) << "so the tick asks for that frame";
  EXPECT_EQ(MotionKey(st, 1), MotionKey(st, 1, EstimatePillWidth(st) + 2 * kStageSide))
      << "without a frame: the estimate's width";
}

// The window paces its own frames exactly while a running transfer's band
// or wash moves at every tick.
TEST(CuePillView, TheWindowPacesItsFramesWhileATransfersBandRuns) {
  struct Case {
    const char* name;
    ReceivePhase phase;
    float fraction;
    bool indeterminate, slot, runs;
  };
  for (const Case& c : {Case{"no band yet", ReceivePhaseActive, 0.02f, false, false, false},
                        Case{"the band over half the bar", ReceivePhaseActive, 0.5f, false, false, true},
                        Case{"no size known: the wash runs", ReceivePhaseActive, 0, true, false, true},
                        Case{"done", ReceivePhaseDone, 1, false, false, false},
                        Case{"a slot's countdown", ReceivePhaseActive, 0.5f, false, true, false}}) {
    PillState st;
    st.Language = "en";
    st.Receive = ReceiveSnapshot{.OperationID = "op", .Phase = c.phase, .Fraction = c.fraction};
    st.Receive->Indeterminate = c.indeterminate;
    if (c.slot) st.Slot = slotWith(1);
    EXPECT_EQ(TransferBandRuns(st, 1, 380), c.runs) << c.name;
  }
}

}  // namespace
}  // namespace kivo::cue
