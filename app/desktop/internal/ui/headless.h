// HeadlessWindow: a window without a display. The same Ui, layout and
// painter draw into a Cairo image surface; time comes from an injected
// runtime::Clock and input is queued by the test, so a test checks sizes,
// colours, timings and outcomes exactly as a real window would produce
// them. A real window host does the same with GTK's events and surface.
//
// Frames are drawn the way a host draws them: only the damaged area is
// repainted, and a scrolled container's pixels are moved before the
// uncovered strip is painted.
//
// Thread-safety: one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/ui.h"
#include "internal/runtime/clock.h"

namespace kivo::ui {

class HeadlessWindow {
 public:
  using View = std::function<void(Ui&)>;
  HeadlessWindow(runtime::Clock& clock, int width, int height, double scale = 1);
  ~HeadlessWindow();
  HeadlessWindow(const HeadlessWindow&) = delete;
  HeadlessWindow& operator=(const HeadlessWindow&) = delete;

  // Queued input, delivered with the next frame.
  void Move(float x, float y);
  void Down(float x, float y);
  void Up(float x, float y);
  void Click(float x, float y);  // down and up in one frame
  // A click of `button` (3: secondary) with modifiers held.
  void ClickWith(float x, float y, uint32_t mods, int button = 1);
  void Wheel(float x, float y, float dy);
  // A key pressed (and, for Key, released in the same frame).
  void Key(std::string key, uint32_t mods = 0);
  void KeyDown(std::string key, uint32_t mods = 0);
  void KeyUp(std::string key);
  // The host's automatic repeat of a key held since a KeyDown.
  void KeyRepeat(std::string key, uint32_t mods = 0);
  void Type(std::string text);
  void Leave();
  // Something dragged in from another program, and let go.
  void DragOver(float x, float y);
  void DragLeave();
  void Drop(float x, float y, std::string text, std::vector<std::string> uris = {});

  // The window's stand-in for the system clipboard: what the view wrote,
  // and the text a paste request reads (answered with the next frame).
  std::string& clipboard() { return clipboard_; }
  // Whether the last write was marked secret.
  bool clipboard_secret() const { return clipboard_secret_; }

  // Builds, lays out and paints one frame at the clock's time.
  void Frame(const View& view);
  // Draws frames until nothing is due by the clock (advancing nothing).
  int FramesDue(const View& view);

  void SetReducedMotion(bool on) { reduced_motion_ = on; }
  void SetClear(Color c) { clear_ = c; }
  Ui& ui() { return ui_; }
  // The face this window drives its frames through.
  WindowFace& frame() { return ui_; }
  TextEngine& text() { return text_; }
  PaintCache& cache() { return cache_; }
  double NowMs() const;
  // The pixel at logical (x, y), straight alpha.
  Color Pixel(float x, float y) const;
  cairo_surface_t* surface() const { return surface_; }
  // Writes the picture as PNG.
  bool SavePng(const char* path) const;
  // The area the last frame repainted (logical pixels).
  const Rect& last_damage() const { return last_damage_; }
  // The separate areas the last frame repainted, and their pixel count.
  const std::vector<Rect>& last_damage_areas() const { return last_areas_; }
  double last_damage_pixels() const;
  // Pixels in which the picture differs from the last frame's tree painted
  // whole into a fresh surface: 0 when the partial repaints (and scroll
  // moves) left nothing of an old picture behind.
  int PixelsDifferingFromFullRepaint();
  // Forces the next frame to repaint everything.
  void Invalidate() { full_ = true; }

 private:
  runtime::Clock& clock_;
  int width_, height_;
  double scale_;
  bool reduced_motion_ = false;
  bool full_ = true;
  Color clear_ = Color::Rgba(255, 255, 255);
  TextEngine text_;
  PaintCache cache_;
  Ui ui_;
  cairo_surface_t* surface_ = nullptr;
  std::vector<InputEvent> events_;
  Rect last_damage_;
  std::vector<Rect> last_areas_;
  double start_ms_;
  std::string clipboard_;
  bool clipboard_secret_ = false;
  uint64_t paste_for_ = 0;
};

}  // namespace kivo::ui
