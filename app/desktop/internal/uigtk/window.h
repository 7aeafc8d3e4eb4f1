// Window: a GTK 3 top-level that hosts one element-layer view. GTK gives
// the window, its input and the input method; no GTK widget is shown: the
// window itself is the one drawing surface, and every pixel comes from the
// view's element tree, painted into the window's own image buffer (GTK 3's
// X11 pixmap path is slower) and copied to the window for the damaged area
// only.
//
// The host also carries what the element layer asks of the system: the
// clipboard (a write after the frame; a paste request read asynchronously
// and answered with a Paste event, so a slow clipboard owner never stalls
// a frame) and drops from other programs (URIs or text, delivered as
// DragOver, DragLeave and Drop events).
//
// Frames are drawn on input, when the view's animations ask for the next
// frame (a one-shot GLib timeout at that time) or after RequestRedraw: an
// idle window has no timer and wakes up never.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/internal/uigtk/layer_shell.h"

typedef struct _GtkWidget GtkWidget;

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

  // Before Show: make the window a layer surface (Wayland with
  // gtk-layer-shell); elsewhere an undecorated utility window kept above
  // the others.
  void SetLayer(const LayerOptions& options);
  // Makes the window on the display without showing it: a window started
  // ahead of its first use is ready, and a later Show only maps it.
  void Realize();
  void Show();
  // Shows the window and brings it to the front, as a window asked for
  // again (opened from the tray while already open) should come.
  void Present();
  // After Show: the window really is a layer surface.
  bool is_layer_surface() const;
  // "wayland", "x11" or "unknown": the display server GTK talks to.
  static std::string DisplayKind();
  // Queues an input event as if the system had sent it (automation).
  void Inject(ui::InputEvent event);
  void RequestRedraw();
  void SetClear(ui::Color c) { clear_ = c; }
  // Runs once after the first frame has reached the screen.
  void OnFirstPresent(std::function<void(Window&)> fn) { first_present_ = std::move(fn); }
  // Writes the window's on-screen pixels as PNG: on X11 read back from the
  // display server, so it checks what was really shown; Wayland has no
  // read-back, so there it is the picture last handed to the compositor.
  bool SaveScreenPng(const std::string& path);
  ui::Ui& ui() { return ui_; }
  // What the host drives of its Ui: frames, damage, paint, the clipboard
  // hand-off.
  ui::WindowFace& frame() { return ui_; }
  // The GTK top-level, for a role's own window settings (sizes, frame,
  // close requests); null once the system has destroyed it.
  GtkWidget* widget() const;
  // Frames drawn so far.
  uint64_t frames() const { return frames_; }
  // The GTK top-level, for what the host's other parts do to it (overlay
  // windows, overlay.h).
  GtkWindow* gtk_window() const;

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
  std::optional<LayerOptions> layer_;
  std::function<void(Window&)> first_present_;
  uint64_t frames_ = 0;
};

}  // namespace kivo::uigtk
