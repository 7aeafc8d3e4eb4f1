#include "app/desktop/internal/desktopui/settings/settings_stack_preview.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000, kWhite = 0xFFFFFFFF;

stackAnimation::frame Frame(int x, int w, uint32_t color, int disposal, int delay = 5) {
  stackAnimation::frame f;
  f.x = x, f.y = 0, f.w = w, f.h = 1;
  f.palette.assign(256, 0);
  f.palette[1] = color;
  f.indices.assign(static_cast<size_t>(w), 1);
  f.transparent = 0;
  f.disposal = disposal;
  f.delay = delay;
  return f;
}

// Four frames on a 4 x 1 canvas exercising every disposal method.
std::shared_ptr<const stackAnimation> Strip() {
  auto a = std::make_shared<stackAnimation>();
  a->width = 4, a->height = 1;
  a->frames = {Frame(0, 4, kRed, 1), Frame(1, 1, kGreen, 3), Frame(2, 1, kBlue, 2, 0), Frame(3, 1, kWhite, 0)};
  return a;
}

std::vector<uint32_t> Pixels(const stackGIFPlayer& p) {
  return {p.pixel(0, 0), p.pixel(1, 0), p.pixel(2, 0), p.pixel(3, 0)};
}

TEST(SettingsStackPreview, ThePlayerFollowsDisposalsDelaysAndPosters) {
  auto anim = Strip();
  stackGIFPlayer p;
  runtime::TimePoint t{};
  t += 1h;
  // Not playing: the poster, the last frame of a short animation, no redraw.
  auto s = p.frameOf(anim, "cursor", false, t);
  ASSERT_NE(s.bitmap, nullptr);
  EXPECT_EQ(s.redrawIn, runtime::Duration{});
  EXPECT_EQ(p.frameIndex(), 3);
  // Frame 1 restores to previous; frame 2 to background.
  EXPECT_EQ(Pixels(p), (std::vector<uint32_t>{kRed, kRed, 0, kWhite}));

  // Playing starts from frame 0 and waits for each frame's delay.
  s = p.frameOf(anim, "cursor", true, t);
  EXPECT_EQ(p.frameIndex(), 0);
  EXPECT_EQ(s.redrawIn, 50ms);
  s = p.frameOf(anim, "cursor", true, t + 20ms);
  EXPECT_EQ(p.frameIndex(), 0);
  EXPECT_EQ(s.redrawIn, 30ms);
  struct Step {
    int index;
    std::vector<uint32_t> pixels;
    runtime::Duration delay;
  } steps[] = {
      {1, {kRed, kGreen, kRed, kRed}, 50ms},
      {2, {kRed, kRed, kBlue, kRed}, 50ms},  // a zero delay plays as 50 ms
      {3, {kRed, kRed, 0, kWhite}, 50ms},
      {0, {kRed, kRed, kRed, kRed}, 50ms},  // the wrap starts from a cleared canvas
  };
  for (const auto& st : steps) {
    t += 1s;  // a long pause: still one frame per call
    s = p.frameOf(anim, "cursor", true, t);
    EXPECT_EQ(p.frameIndex(), st.index);
    EXPECT_EQ(Pixels(p), st.pixels) << st.index;
    EXPECT_EQ(s.redrawIn, st.delay);
  }
  // A call a little before the due moment takes the step (no second frame
  // a moment later), and the next is due a whole delay after that moment;
  // an earlier call still waits.
  s = p.frameOf(anim, "cursor", true, t + 49ms);
  EXPECT_EQ(p.frameIndex(), 1);
  EXPECT_EQ(s.redrawIn, 51ms);
  s = p.frameOf(anim, "cursor", true, t + 95ms);
  EXPECT_EQ(p.frameIndex(), 1);
  EXPECT_EQ(s.redrawIn, 5ms);
  // Stopping returns to the poster.
  p.frameOf(anim, "cursor", false, t);
  EXPECT_FALSE(p.playing());
  EXPECT_EQ(p.frameIndex(), 3);

  // One frame is its own poster; no animation gives no bitmap.
  auto single = std::make_shared<stackAnimation>();
  single->width = 4, single->height = 1;
  single->frames = {Frame(0, 4, kRed, 1)};
  stackGIFPlayer q;
  EXPECT_NE(q.frameOf(single, "cue", false, t).bitmap, nullptr);
  EXPECT_EQ(q.frameIndex(), 0);
  EXPECT_EQ(q.frameOf(nullptr, "cue", true, t).bitmap, nullptr);
  EXPECT_EQ(q.frameOf(std::make_shared<stackAnimation>(), "cue", true, t).redrawIn, runtime::Duration{});
}

TEST(SettingsStackPreview, TheBuiltInAnimationsDecodeSmall) {
  struct Case {
    std::string mode;
    size_t frames;
  } cases[] = {{"cursor", 128}, {"cue", 120}};
  size_t total = 0;
  for (const auto& c : cases) {
    auto a = loadStackModeGIF(c.mode);
    ASSERT_NE(a, nullptr) << c.mode;
    EXPECT_EQ(a->width, 640);
    EXPECT_EQ(a->height, 360);
    EXPECT_EQ(a->frames.size(), c.frames) << c.mode;
    EXPECT_EQ(a->frames[0].w, 640);
    EXPECT_EQ(a->frames[1].delay, 5);
    EXPECT_EQ(a->frames[1].disposal, 1);
    total += a->bytes();
  }
  EXPECT_LT(total, size_t{8} << 20);
  EXPECT_EQ(loadStackModeGIF("anything"), loadStackModeGIF("cursor"));
  EXPECT_FALSE(decodeStackGIF("GIF89a not really"));
}

struct Chooser {
  Chooser() : m("[desktop]\nlanguage = \"en\"\n") {
    m.win.Settle();
    v().settings = "quickPanel";
  }
  viewState& v() { return m.view(); }
  ui::Ui& ui() { return win.ui(); }
  void Frame() {
    win.Frame([&](ui::Ui& ui) {
      pollMirror(m.live(), v());
      settingsWorkspaceView w = settingsWorkspace(v(), ui, false, nullptr);
      desktopkit::SplitView(desktopkit::For(false), ui, w.props, w.content);
    });
  }
  testing::MutationWindow m;
  ui::HeadlessWindow win{m.win.clock, 1280, 4000};
};

TEST(SettingsStackPreview, TheSelectedCardPlaysAndAClickChoosesTheOther) {
  Chooser c;
  c.Frame();
  c.Frame();
  ASSERT_NE(c.v().settingsPages.stackPreview, nullptr);
  EXPECT_TRUE(c.v().settingsPages.stackPreview->cursor.playing());  // selected
  EXPECT_FALSE(c.v().settingsPages.stackPreview->cue.playing());
  EXPECT_EQ(c.v().settingsPages.stackPreview->cue.frameIndex(), 34);  // its poster

  c.win.SetReducedMotion(true);
  c.Frame();
  EXPECT_FALSE(c.v().settingsPages.stackPreview->cursor.playing());
  EXPECT_EQ(c.v().settingsPages.stackPreview->cursor.frameIndex(), 26);

  const ui::Element* cue = c.ui().Find("card-cue");
  ASSERT_NE(cue, nullptr);
  c.win.Click(cue->rect.x + cue->rect.w / 2, cue->rect.y + cue->rect.h / 2);
  c.Frame();
  ASSERT_TRUE(c.m.Done());
  EXPECT_NE(fsutil::testing::ReadFile(c.m.path).find("display_mode = \"cue\""), std::string::npos)
      << fsutil::testing::ReadFile(c.m.path);
}

}  // namespace
}  // namespace kivo::desktopui
