/*
 * Checks the view at three depths: the pure phase, text, time and colour functions by value, the
 * progress bar and the matrix drawn alone on Cairo surfaces, and the whole view in a headless
 * window. BarCanvas reads cell colours back from its own surface, while ViewHarness keeps props
 * and state across frames and finds dots through the bounds a paint left in that state. Time comes
 * from a fixed point or a fake clock, so elapsed times are exact. Expected pixels are worked out
 * from the palette and the grid's geometry.
 */
#include "app/desktop/cmd/kivo-desktop/preparing_view.h"

#include <cairo.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
using runtime::TimePoint;

// The tray request starts at 0.12 and has a span of 0.24, which elapsed time or a reported rebuild
// fills: 50 percent gives 0.12 + 0.24 * 0.5 = 0.24, and 100 percent gives 0.36. Rows with two
// conditions set pin which one wins.
TEST(PreparingView, PhaseTable) {
  const TimePoint now = TimePoint(1'700'000'000'000ms);
  struct Case {
    const char* name;
    preparingViewProps props;
    std::string_view code;
    double progress;
  } cases[] = {
      {"empty phase at the start", {}, "TRAY_REQUEST", 0.12},
      {"tray request after 1 s",
       {.Phase = "tray_request", .StartedAt = now - 1s},
       "TRAY_REQUEST",
       0.12 + 0.24 * (1 - std::exp(-0.65))},
      {"a start in the future counts as 0 s", {.Phase = "tray_request", .StartedAt = now + 5s}, "TRAY_REQUEST", 0.12},
      {"gui profile at 2 s", {.Phase = "gui_profile", .StartedAt = now - 2s}, "GUI_PROFILE", 0.48},
      {"gui profile caps at 62 %", {.Phase = "gui_profile", .StartedAt = now - 60s}, "GUI_PROFILE", 0.62},
      {"history", {.Phase = "history"}, "HISTORY_LOAD", 0.94},
      {"ready, just shown", {.Phase = "history", .Ready = true, .ShownAt = now}, "HISTORY_LOAD", 0.84},
      {"ready, half a second in", {.Ready = true, .ShownAt = now - 500ms}, "HISTORY_LOAD", 0.86},
      {"ready, never shown", {.Ready = true}, "HISTORY_LOAD", 1.0},
      {"slow wins over ready", {.Phase = "history", .Ready = true, .Slow = true}, "WAITING > 5S", 0.42},
      {"a rebuild the service reports", {.Phase = "tray_request", .RebuildPercent = 50}, "INDEX_REBUILD", 0.24},
      {"a rebuild wins over slow", {.Phase = "tray_request", .Slow = true, .RebuildPercent = 0}, "INDEX_REBUILD", 0.12},
      {"a finished rebuild ends the request's part", {.RebuildPercent = 100}, "INDEX_REBUILD", 0.36},
      {"a later phase is past the rebuild",
       {.Phase = "gui_profile", .RebuildPercent = 100, .StartedAt = now - 2s},
       "GUI_PROFILE",
       0.48},
      {"ready is past the rebuild",
       {.Phase = "history", .Ready = true, .RebuildPercent = 100, .ShownAt = now},
       "HISTORY_LOAD",
       0.84},
  };
  for (const auto& c : cases) {
    PhaseInfo info = preparingPhaseInfo(now, c.props);
    EXPECT_EQ(info.code, c.code) << c.name;
    EXPECT_NEAR(info.progress, c.progress, 1e-9) << c.name;
  }
  // The table carries the Chinese source text whatever the language; translation happens in
  // preparingDetailText alone.
  EXPECT_EQ(preparingPhaseInfo(now, {.Slow = true}).detail,
            "后台服务响应较慢，仍在等待连接。如长时间无响应可导出诊断日志。");
  EXPECT_EQ(preparingPhaseInfo(now, {}).detail, "正在唤醒后台服务…");
}

// The rebuild's percent goes into its text in each language, "%%" as one
// percent sign; a text without a percent is the catalogue's as it stands.
TEST(PreparingView, TheRebuildsTextCarriesItsPercent) {
  const TimePoint now = TimePoint(1'700'000'000'000ms);
  const PhaseInfo rebuilding = preparingPhaseInfo(now, {.RebuildPercent = 42});
  EXPECT_EQ(rebuilding.percent, 42);
  struct Case {
    const char* lang;
    std::string want;
  } cases[] = {
      {"zh-CN", "正在重建历史记录的搜索索引（42%）…"},
      {"en", "Rebuilding the history's search index (42%)…"},
      {"ja", "履歴の検索インデックスを再構築しています（42%）…"},
      {"de", "Suchindex des Verlaufs wird neu aufgebaut (42 %) …"},
  };
  for (const Case& c : cases) EXPECT_EQ(preparingDetailText(c.lang, rebuilding), c.want) << c.lang;
  EXPECT_EQ(preparingDetailText("en", preparingPhaseInfo(now, {})), "Waking the background service…");
}

// A zero time means the view was not shown yet, so the full second is still due. After 2 s the
// result is 0, not minus 1 s.
TEST(PreparingView, RemainingMinimumDisplay) {
  const TimePoint now = TimePoint(1'700'000'000'000ms);
  EXPECT_EQ(preparingRemaining(TimePoint{}, now), 1s);
  EXPECT_EQ(preparingRemaining(now, now), 1s);
  EXPECT_EQ(preparingRemaining(now - 300ms, now), 700ms);
  EXPECT_EQ(preparingRemaining(now - 2s, now), 0s);
}

TEST(PreparingView, MixAndHash) {
  // The channels cover three cases of rounding at one half: 0 to 255 meets at 127.5, 10 to 11 at
  // 10.5, and 200 to 100 at exactly 150. Factors outside 0 to 1 are clamped to the nearer colour.
  const rgb3 a{0, 10, 200}, b{255, 11, 100};
  EXPECT_EQ(mixRGB3(a, b, -1), a);
  EXPECT_EQ(mixRGB3(a, b, 0), a);
  EXPECT_EQ(mixRGB3(a, b, 1.5), b);
  // 127.5 and 10.5 round away from zero; 150 exactly.
  EXPECT_EQ(mixRGB3(a, b, 0.5), (rgb3{128, 11, 150}));
  // Values of frac(sin(127.1 x + 311.7 y) * 43758.5453) worked out apart.
  EXPECT_NEAR(pixelHash2(0, 0), 0.0, 1e-9);
  // The factor 43758 magnifies differences in the sine's last digits, so the tolerance is wider
  // here than at (0, 0), where the sine is exactly 0.
  EXPECT_NEAR(pixelHash2(1, 0), 0.32561142705526436, 1e-6);
  EXPECT_NEAR(pixelHash2(3, 7), 0.37268530772234953, 1e-6);
  EXPECT_NEAR(pixelHash2(40, 20), 0.7475013418588787, 1e-6);
}

// The bar drawn alone on an image surface: lit cells are opaque, so a
// probe at a cell's centre reads its colour exactly.
struct BarCanvas {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 240, 14);
  ui::PaintCache cache;
  ~BarCanvas() { cairo_surface_destroy(s); }
  std::vector<ui::Color> Cells(double progress, bool slow, const pixelPalette& pal) {
    // The surface is reused between calls and unlit cells are translucent, so it is cleared first;
    // otherwise an earlier bar would show through. The operator then goes back to OVER for the
    // painter.
    cairo_t* cr = cairo_create(s);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    ui::Painter p(cr, 1, cache);
    drawPixelProgressBar(p, {0, 0, 240, 14}, progress, slow, pal);
    cairo_destroy(cr);
    // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(s);
    std::vector<ui::Color> out;
    // Twenty cells share what is left of 240 after 4 pixels of padding at either end and 19 gaps
    // of 3 pixels: 175 / 20 = 8.75. The centre of cell 0 is then 4 + 4.375, which truncates to x =
    // 8.
    const float c = (240 - 8 - 57) / 20.0f;
    for (int i = 0; i < 20; ++i) {
      int x = int(4 + i * (3 + c) + c / 2), y = 7;
      auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s)) +
                 x;
      uint32_t v = *px;
      // ARGB32 is a native-endian word with alpha in the top byte and premultiplied colour. The
      // channels therefore equal the painted colour only where alpha is 255.
      out.push_back(ui::Color::Rgba(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), uint8_t(v >> 24)));
    }
    return out;
  }
};

TEST(PreparingView, ProgressBarLightsRoundedCellsWithAHead) {
  const pixelPalette pal = preparingPalette(true);
  const ui::Color accent = ui::Color::Rgba(pal.accent.r, pal.accent.g, pal.accent.b);
  const ui::Color warn = ui::Color::Rgba(pal.warn.r, pal.warn.g, pal.warn.b);
  BarCanvas canvas;
  struct Case {
    double progress;
    bool slow;
    // The count is progress times 20, rounded: 0.42 gives 8.4 and so 8, 0.024 gives 0.48 and so 0,
    // 0.026 gives 0.52 and so 1.
    int lit;
  } cases[] = {{0, false, 0}, {1, false, 20}, {0.42, true, 8}, {0.12, false, 2}, {0.024, false, 0}, {0.026, false, 1}};
  for (const auto& c : cases) {
    auto cells = canvas.Cells(c.progress, c.slow, pal);
    for (int i = 0; i < 20; ++i) {
      // The head colour belongs to the last lit cell, so a single lit cell is all head and an
      // empty bar has none. Unlit cells are tested by alpha only.
      const ui::Color want = i >= c.lit
                                 ? ui::Color{}
                                 : (i == c.lit - 1 ? (c.slow ? pal.warnHead : pal.cellHead) : (c.slow ? warn : accent));
      if (i >= c.lit) {
        EXPECT_LT(cells[i].a, 255) << c.progress << " cell " << i << " is unlit (translucent)";
      } else {
        EXPECT_EQ(cells[i].Hex(), want.Hex()) << c.progress << " cell " << i;
      }
    }
  }
}

// Draws the view in a headless window on a fake clock. Changes to props or time show only after
// the next Frame, and state must outlive the frames because the view reads back the bounds it
// recorded.
class ViewHarness {
 public:
  ViewHarness(int w, int h, bool dark = true, double scale = 1)
      : kit_(desktopkit::For(dark)), win_(clock_, w, h, scale) {}
  void Frame() {
    win_.Frame([&](ui::Ui& ui) {
      kit_.ScaledUiRoot(
          ui, [&] { renderPreparingView(ui, kit_, &state, props, clock_.Now()); }, 1);
    });
  }
  void Step(std::chrono::milliseconds d) { clock_.Advance(d); }
  // A missing key records a failure and yields an empty element, so the test carries on to its
  // other checks instead of following a null pointer.
  const ui::Element& Get(std::string_view key) {
    const ui::Element* e = win_.ui().Find(key);
    if (!e) {
      ADD_FAILURE() << "no element " << key;
      static ui::Element none;
      return none;
    }
    return *e;
  }
  bool Has(std::string_view key) { return win_.ui().Find(key) != nullptr; }
  ui::HeadlessWindow& win() { return win_; }
  runtime::FakeClock& clock() { return clock_; }
  // The logical-pixel centre of a dot, worked out as the matrix lays out its grid, so a Frame must
  // have painted first. A root of 1100 by 720 has ceil(84.6) = 85 columns and ceil(55.4) = 56
  // rows; centring them puts the first dot at (4, 2.5).
  ui::Color At(int col, int row) {
    const ui::Rect& r = state.rootBounds;
    const int cols = int(std::ceil(r.w / 13)), rows = int(std::ceil(r.h / 13));
    float ox = r.x + (r.w - (cols - 1) * 13) / 2, oy = r.y + (r.h - (rows - 1) * 13) / 2;
    return win_.Pixel(ox + 13 * col, oy + 13 * row);
  }

  preparingViewProps props;
  preparingViewState state;

 private:
  // Declared before win_, whose constructor takes it: members are initialised in declaration
  // order.
  runtime::FakeClock clock_;
  desktopkit::Kit kit_;
  ui::HeadlessWindow win_;
};

// Alpha `a` of `fg` over the opaque `bg`, per channel.
ui::Color Over(rgb3 fg, double a, ui::Color bg) {
  auto ch = [a](uint8_t f, uint8_t b) { return uint8_t(std::lround(f * a + b * (1 - a))); };
  return ui::Color::Rgba(ch(fg.r, bg.r), ch(fg.g, bg.g), ch(fg.b, bg.b));
}
// Three levels of slack per channel absorb the rounding of alpha and blending.
void ExpectNear(ui::Color got, ui::Color want, const char* what) {
  EXPECT_NEAR(got.r, want.r, 3) << what << ": " << got.Hex() << " vs " << want.Hex();
  EXPECT_NEAR(got.g, want.g, 3) << what << ": " << got.Hex() << " vs " << want.Hex();
  EXPECT_NEAR(got.b, want.b, 3) << what << ": " << got.Hex() << " vs " << want.Hex();
}

TEST(PreparingView, NormalStateTreeAndStillPictureUnderReducedMotion) {
  ViewHarness h(1100, 720);
  h.win().SetReducedMotion(true);
  h.props.Phase = "tray_request";
  h.props.StartedAt = h.clock().Now();
  h.Frame();
  h.Frame();  // the telemetry reads the bounds the first paint recorded
  EXPECT_EQ(h.Get("matrix-telemetry").text, "MATRIX 85×56 · STATIC");
  EXPECT_EQ(h.Get("matrix-telemetry").role, "presentation");
  EXPECT_EQ(h.Get("phase-code").text, "TRAY_REQUEST");
  EXPECT_EQ(h.Get("phase-pct").text, "12%");
  EXPECT_EQ(h.Get("preparing-title").text, "正在准备应用…");
  EXPECT_FALSE(h.Has("retry-startup"));
  EXPECT_TRUE(h.Has("export-startup-diagnostics"));
  // 0.7 * 255 = 178.5, which rounds to 179.
  EXPECT_EQ(h.Get("pixel-cursor").style.background.a, 179) << "alpha 0.7 under reduced motion";
  EXPECT_FALSE(h.win().ui().NextFrameAt().has_value()) << "a still picture asks for no frame";
  // The bar and the cursor are painted: 12 % lights two cells, the second
  // in the head colour, and the cursor shows the accent at 0.7.
  {
    const pixelPalette dark = preparingPalette(true);
    const ui::Rect bar = h.Get("pixel-progress").rect;
    const float c = (bar.w - 8 - 57) / 20;
    EXPECT_EQ(h.win().Pixel(bar.x + 4 + c / 2, bar.y + 7),
              ui::Color::Rgba(dark.accent.r, dark.accent.g, dark.accent.b));
    EXPECT_EQ(h.win().Pixel(bar.x + 4 + (3 + c) + c / 2, bar.y + 7), dark.cellHead);
    const ui::Rect cur = h.Get("pixel-cursor").rect;
    ui::Color px = h.win().Pixel(cur.x + 3.5f, cur.y + 7);
    EXPECT_GT(px.b, 150) << px.Hex();
  }

  // The lockup sits on the centre row: cc = 42, cr = floor((360 - 64) / 13)
  // = 22; the cat's first body cell "1" of glyph row 5 is column
  // 42 - 23 + 1, row 22 - 5 + 5; its eye cut-out "E" of row 6 column 5.
  const pixelPalette pal = preparingPalette(true);
  const int left = 42 - 23, top = 22 - 5;
  ExpectNear(h.At(left + 1, top + 5), Over(pal.catA, 0.82, pal.bg), "cat body");
  ExpectNear(h.At(left + 5, top + 6), Over(pal.cutout, 0.96, pal.bg), "cat eye");
  ExpectNear(h.At(left + 15 + 3 + 8, top + 1), Over(pal.accent, 1, pal.bg), "the i's dot");
  // A far corner dot: base at the base alpha (no wave under reduced motion).
  ExpectNear(h.At(0, 0), Over(pal.base, pal.baseAlpha, pal.bg), "background dot");

  // Nothing moves: a later frame paints the same pixels and damages nothing.
  ui::Color before = h.At(left + 1, top + 5);
  // StartedAt stays put while the clock moves on, so the progress may grow although the matrix is
  // still. That is why the damage check below accepts a changed percentage.
  h.Step(700ms);
  h.Frame();
  EXPECT_EQ(h.At(left + 1, top + 5), before);
  EXPECT_TRUE(h.win().last_damage().Empty() || h.Get("phase-pct").text != "12%") << "only the progress text may change";
}

TEST(PreparingView, AnimationRepaintsTheWholeMatrixEveryFrame) {
  ViewHarness h(1100, 720, false);
  h.props.Phase = "history";
  h.Frame();
  ASSERT_TRUE(h.win().ui().NextFrameAt().has_value());
  EXPECT_EQ(h.Get("matrix-telemetry").text, "MATRIX 85×56 · 60HZ");
  auto row = [&] {
    std::vector<ui::Color> out;
    for (int col = 0; col < 85; ++col) out.push_back(h.At(col, 40));
    return out;
  };
  const auto first = row();
  // Twenty steps of 50 ms cover one second of animation. The damage is checked after every frame,
  // since a partial repaint would leave old dots standing.
  for (int i = 0; i < 20; ++i) {
    h.Step(50ms);
    h.Frame();
    const ui::Rect d = h.win().last_damage();
    EXPECT_TRUE(d.x <= 0 && d.y <= 0 && d.w >= 1100 && d.h >= 720) << "frame " << i;
  }
  const auto later = row();
  int moved = 0;
  // A comparison adds 1 for a dot that changed. Only a modest share of the 85 is asked for, as a
  // dot may return to its earlier colour.
  for (size_t i = 0; i < first.size(); ++i) moved += first[i] != later[i];
  EXPECT_GT(moved, 10) << "the wave has moved along the row";
}

TEST(PreparingView, ErrorStateDrawsRetryAndTheArrowAtTheButton) {
  ViewHarness h(1100, 720);
  h.win().SetReducedMotion(true);
  int retries = 0, exports = 0;
  h.props.ErrorMessage = "无法启动应用。请检查数据目录和后台服务，然后重试。";
  h.props.OnRetry = [&] { ++retries; };
  h.props.OnExport = [&] { ++exports; };
  h.Frame();
  EXPECT_FALSE(h.Has("preparing-title"));
  EXPECT_EQ(h.Get("err-title").text, "无法启动应用");
  EXPECT_EQ(h.Get("diag-btn-wrap").style.border_width, 1.5f);
  // The arrow is stamped in the frame that first lays out the button.
  const ui::Rect b = h.Get("diag-btn-wrap").rect;
  ASSERT_FALSE(b.Empty());
  EXPECT_EQ(h.state.diagBtnBounds, b);
  const ui::Rect& r = h.state.rootBounds;
  const int cols = int(std::ceil(r.w / 13)), rows = int(std::ceil(r.h / 13));
  const float ox = (r.w - (cols - 1) * 13) / 2, oy = (r.h - (rows - 1) * 13) / 2;
  // The grid dot nearest the button's top left corner. With ox = 4, a button at x = 500 gives 496
  // / 13 = 38.2, so column 38.
  const int bx = int(std::lround((b.x - ox) / 13)), by = int(std::lround((b.y - oy) / 13));
  // The tip sits two columns left of that dot and one row above it, so column 38 gives 36. The
  // upper limits keep it off the last column and row.
  const int tip_c = std::min(bx - 2, cols - 2), tip_r = std::min(by - 1, rows - 2);
  const pixelPalette pal = preparingPalette(true);
  ExpectNear(h.At(tip_c, tip_r), Over(pal.errCol, 0.96, pal.bg), "arrow tip");
  ExpectNear(h.At(tip_c - 3, tip_r), Over(pal.errCol, 0.96, pal.bg), "arrow head");
  ExpectNear(h.At(tip_c - 2, tip_r - 2), Over(pal.errCol, 0.8, pal.bg), "arrow shaft");

  const ui::Rect retry = h.Get("retry-startup").rect;
  h.win().Click(retry.x + retry.w / 2, retry.y + retry.h / 2);
  h.Frame();
  EXPECT_EQ(retries, 1);
  h.props.Starting = true;
  // The disabled state has to be laid out before the second click, otherwise the click would meet
  // the button of the earlier frame.
  h.Frame();
  h.win().Click(retry.x + retry.w / 2, retry.y + retry.h / 2);
  h.Frame();
  EXPECT_EQ(retries, 1) << "disabled while a start is in flight";
  // Starting is still true here, so this also shows that export stays available while a start is
  // in flight.
  const ui::Rect exp = h.Get("export-startup-diagnostics").rect;
  h.win().Click(exp.x + exp.w / 2, exp.y + exp.h / 2);
  h.Frame();
  EXPECT_EQ(exports, 1);
}

// The dots are written into the pixels of an ARGB32 target directly; any
// other target goes through Cairo. Both must give the same picture.
TEST(PreparingView, DirectDotsMatchCairosFill) {
  const int w = 400, h = 300;
  const pixelPalette pal = preparingPalette(false);
  MatrixInput in;
  // A non-zero time, a sweep under way and a pointer inside the window bring the moving parts into
  // the comparison, not just the resting grid.
  in.t = 1.3;
  in.export_pulse = 0.4;
  in.pointer_inside = true;
  in.pointer_x = 200;
  in.pointer_y = 150;
  ui::PaintCache cache;
  // Gives back a flushed surface that the caller must destroy. The scratch is new for each call,
  // so neither picture can lean on the other's cached geometry.
  auto draw = [&](cairo_format_t format) {
    cairo_surface_t* s = cairo_image_surface_create(format, w, h);
    cairo_t* cr = cairo_create(s);
    ui::Painter p(cr, 1, cache);
    MatrixScratch scratch;
    drawPreparingMatrix(p, {0, 0, float(w), float(h)}, in, pal, scratch);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
  };
  cairo_surface_t* direct = draw(CAIRO_FORMAT_ARGB32);
  // RGB24 also uses 32-bit pixels with red, green and blue in the same bits, but its top byte is
  // undefined. The loop therefore compares only the lower three bytes.
  cairo_surface_t* via_cairo = draw(CAIRO_FORMAT_RGB24);
  int differ = 0, lit = 0;
  for (int y = 0; y < h; ++y) {
    auto* a = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(direct) +
                                          y * cairo_image_surface_get_stride(direct));
    auto* b = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(via_cairo) +
                                          y * cairo_image_surface_get_stride(via_cairo));
    for (int x = 0; x < w; ++x) {
      for (int sh : {0, 8, 16}) {
        int da = int((a[x] >> sh) & 0xff), db = int((b[x] >> sh) & 0xff);
        if (std::abs(da - db) > 2) ++differ;
      }
      if ((a[x] & 0xffffff) != (0xf6f7fau)) ++lit;
    }
  }
  EXPECT_EQ(differ, 0);
  // Without this count two blank pictures would agree and the test would pass.
  EXPECT_GT(lit, 1000) << "the dots were drawn";
  cairo_surface_destroy(direct);
  cairo_surface_destroy(via_cairo);
}

TEST(PreparingView, DevicePixelsAtScaleTwo) {
  ViewHarness h(1100, 720, true, 2);
  h.win().SetReducedMotion(true);
  h.Frame();
  const pixelPalette pal = preparingPalette(true);
  const int left = 42 - 23, top = 22 - 5;
  ExpectNear(h.At(left + 1, top + 5), Over(pal.catA, 0.82, pal.bg), "cat body");
  ExpectNear(h.At(left + 5, top + 6), Over(pal.cutout, 0.96, pal.bg), "cat eye");
  // Between two dots lies the background.
  const ui::Rect& r = h.state.rootBounds;
  // Between 85 columns and 56 rows lie 84 and 55 steps of 13 logical pixels; the device scale does
  // not enter the grid.
  const float ox = (r.w - 84 * 13) / 2, oy = (r.h - 55 * 13) / 2;
  ExpectNear(h.win().Pixel(ox + 13 * (left + 1) + 6.5f, oy + 13 * (top + 5)), pal.bg, "gap");
}

TEST(PreparingView, TinyWindowStillHasOneCell) {
  ViewHarness h(10, 10);
  h.win().SetReducedMotion(true);
  h.Frame();
  // The telemetry shows the grid of the bounds recorded by the previous paint, so the first frame
  // cannot have the size yet. Ten pixels give ceil(10 / 13) = 1, padded to two digits.
  h.Frame();
  EXPECT_EQ(h.Get("matrix-telemetry").text, "MATRIX 01×01 · STATIC");
}

// With both flags set, Slow decides the code, the percentage and the warning colour of the light.
TEST(PreparingView, SlowAndReadyShowTheWaitingRow) {
  ViewHarness h(1100, 720);
  h.props.Ready = true;
  h.props.Slow = true;
  h.Frame();
  EXPECT_EQ(h.Get("phase-code").text, "WAITING > 5S");
  EXPECT_EQ(h.Get("phase-pct").text, "42%");
  const pixelPalette pal = preparingPalette(true);
  EXPECT_EQ(h.Get("phase-led").style.background, ui::Color::Rgba(pal.warn.r, pal.warn.g, pal.warn.b));
}

}  // namespace
}  // namespace kivo::desktop
