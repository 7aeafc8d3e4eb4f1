// The start-up ("preparing") view: what the gui window shows while the
// session asks the helper to start the runtime, re-reads the setup state
// and waits for the first page of history. It names the start-up phase,
// fills a 20-cell pixel progress bar and paints an animated dot matrix (a
// 13-pixel grid over the whole window) with the product lockup, a pixel cat
// head and the "kivo" wordmark, stamped into it. A start-up failure turns
// it into an error screen with a retry button, a red matrix and a pixel
// arrow pointing at the diagnostics export button.
//
// Everything shown is derived each frame from the props the session builds
// and the frame time; the view keeps only `preparingViewState`, which the
// session owns. The phase table, the progress formulas and the palette are
// pure functions so they can be checked without drawing.
//
// Painting: the matrix is one draw hook on the root; every dot is
// recomputed each frame and the whole root is repainted (its paint key
// changes with the animation clock). Under reduced motion the clock stays
// at 0 and no further frame is asked for, so the picture is still.
//
// Thread-safety: the window's UI thread only. The draw hooks run within the
// frame that built them and write only the state record's bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/element.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/runtime/clock.h"

namespace kivo::desktop {

// The view's minimum display once the runtime is ready.
inline constexpr std::chrono::milliseconds kPreparingMinimum{1000};
// The dot pitch of the matrix, in logical pixels.
inline constexpr float kMatrixPitch = 13;
// The animation frame interval asked for while the matrix moves.
inline constexpr double kPreparingFrameMs = 1000.0 / 60;

struct preparingViewProps {
  std::string Lang;
  std::string Phase;  // "", "tray_request", "gui_profile" or "history"
  bool Ready = false;
  bool Slow = false;
  std::string ErrorMessage;  // Chinese source text; non-empty: the error state
  // How far the service, before it can answer, has rebuilt an older
  // history's search index (0..100); -1: no rebuild seen.
  int RebuildPercent = -1;
  bool Starting = false;
  bool Exporting = false;
  runtime::TimePoint StartedAt{};      // zero: unknown
  runtime::TimePoint ShownAt{};        // zero: not shown yet
  runtime::TimePoint ExportPulseAt{};  // zero: never
  std::function<void()> OnRetry;
  std::function<void()> OnExport;
};

struct rgb3 {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const rgb3&, const rgb3&) = default;
};

// One stamped dot of the matrix.
struct pixelCell {
  rgb3 rgb;
  float alpha = 0;  // clamped to 0..1 when drawn
  float scale = 1;  // multiple of the base dot size
};

// What the matrix keeps between frames so that one frame neither
// allocates nor recomputes what only the grid's geometry decides.
struct MatrixScratch {
  // The frame's stamped cells, keyed row * 1000 + column.
  std::unordered_map<int, pixelCell> stamped;
  // Per cell of the current geometry (row-major): the distance from the
  // centre cell, the twinkle hash, and the sine and cosine of the wave
  // terms' spatial phases, so a frame's waves are products and sums
  // (sin(a - b) = sin a cos b - cos a sin b) rather than a few sines per
  // dot.
  int cols = 0, rows = 0, cc = 0, cr = 0;
  std::vector<float> d, hash, ring;
  std::vector<float> s36, c36, s17, c17, s26, c26, s35, c35;
  // The dots of a frame, filled in colour order.
  struct Dot {
    uint32_t colour;  // rgb << 8 | alpha
    float x, y, side;
  };
  std::vector<Dot> dots;
};

// Owned by the session for the life of the view, passed by reference.
struct preparingViewState {
  runtime::TimePoint originAt{};  // the animation clock's zero, set on the first frame
  ui::Rect diagBtnBounds;         // the diagnostics button, after layout
  ui::Rect rootBounds;            // the whole view, when the matrix was painted
  MatrixScratch scratch;
};

struct pixelPalette {
  ui::Color bg;
  rgb3 cutout, base, accent, cyan, catA, warn, errCol;
  ui::Color trackBg, trackBdr, cellOff, cellHead, warnHead;
  double baseAlpha = 0, waveScale = 0;
};

struct PhaseInfo {
  std::string_view code;    // shown untranslated
  std::string_view detail;  // a catalogue source text
  double progress = 0;
  int percent = -1;  // what the detail's "%d" stands for; -1: it has none
};

// 1 s when `shown_at` is zero, else 1 s minus the time since, never below 0.
std::chrono::nanoseconds preparingRemaining(runtime::TimePoint shown_at, runtime::TimePoint now);
// The phase table; the first matching row wins (a search index rebuild
// before Slow, Slow before Ready).
PhaseInfo preparingPhaseInfo(runtime::TimePoint now, const preparingViewProps& props);
// The phase's detail in `lang`, its "%d" and "%%" filled in.
std::string preparingDetailText(std::string_view lang, const PhaseInfo& phase);
pixelPalette preparingPalette(bool dark);
rgb3 mixRGB3(rgb3 a, rgb3 b, double f);
double pixelHash2(double x, double y);

// Draws the view into the frame; `now` is the frame's wall-clock time.
void renderPreparingView(ui::Ui& ui, const desktopkit::Kit& kit, preparingViewState* state,
                         const preparingViewProps& props, runtime::TimePoint now);

// The painting steps, public for their tests and the benchmark.
void drawPixelProgressBar(ui::Painter& p, const ui::Rect& r, double progress, bool slow, const pixelPalette& pal);
struct MatrixInput {
  bool slow = false, error = false, reduced_motion = false;
  double t = 0;             // seconds of the animation clock (0 under reduced motion)
  double export_pulse = 0;  // p of the export sweep, 0..1
  bool pointer_inside = false;
  float pointer_x = 0, pointer_y = 0;
  ui::Rect diag_button;  // empty until laid out
};
void drawPreparingMatrix(ui::Painter& p, const ui::Rect& root, const MatrixInput& in, const pixelPalette& pal,
                         MatrixScratch& scratch);

}  // namespace kivo::desktop
