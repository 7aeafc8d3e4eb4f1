// Window: a GTK 3 top-level that hosts one element-layer view. GTK gives
// the window, its input and the input method; no GTK widget is shown: the
// window itself is the one drawing surface, and every pixel comes from the
// view's element tree, painted into the window's own image buffer (GTK 3's
// X11 pixmap path is slower) and copied to the window for the damaged area
// only.
//
// Frames are drawn on input, when the view's animations ask for the next
// frame (a one-shot GLib timeout at that time) or after RequestRedraw: an
// idle window has no timer and wakes up never.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/desktop/internal/ui/ui.h"

namespace kivo::uigtk {

// Prepares GTK: turns its OpenGL probe off (nothing here draws with GL,
// and the probe maps Mesa's LLVM) and initialises it. False when there is
// no display.
bool Init(int* argc, char*** argv);

class Window {
 public:
  using View = std::function<void(ui::Ui&)>;
  Window(std::string title, int width, int height, View view);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void Show();
  void RequestRedraw();
  void SetClear(ui::Color c) { clear_ = c; }
  // Runs once after the first frame has reached the screen.
  void OnFirstPresent(std::function<void(Window&)> fn) { first_present_ = std::move(fn); }
  // Writes the window's on-screen pixels as PNG (read back from the
  // display server, so it checks what was really shown).
  bool SaveScreenPng(const std::string& path);
  ui::Ui& ui() { return ui_; }
  // Frames drawn so far.
  uint64_t frames() const { return frames_; }

  struct Impl;

 private:
  friend struct Impl;
  void Frame();
  void Schedule();

  std::string title_;
  int width_, height_;
  View view_;
  ui::TextEngine text_;
  ui::PaintCache cache_;
  ui::Ui ui_;
  ui::Color clear_ = ui::Color::Rgba(255, 255, 255);
  std::unique_ptr<Impl> impl_;
  std::function<void(Window&)> first_present_;
  uint64_t frames_ = 0;
};

}  // namespace kivo::uigtk
