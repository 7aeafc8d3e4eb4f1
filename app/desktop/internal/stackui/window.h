// The stack role's window: RunWindow owns the one overlay that mirrors the
// helper's Floating Stack session until the session ends. The overlay never
// takes the keyboard focus (the user pastes into the window that has it);
// as a cursor stack it follows the pointer and takes no pointer input at
// all, as a control bar it takes clicks on its pill only.
//
// StackWindow is the toolkit's side of WindowModel: the GTK window, the
// displays, the pointer sample, bounds and input region. RunWindow adds
// the run loop, a task that ticks every 33 ms and hands the role's signals
// over; every step it takes is posted to GTK's main thread.
//
// Threads: GTK's main thread runs the window, its view and every posted
// step; the run loop's task only reads the signal queue and posts.
// RunWindow joins it before it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/quickpanel/platform.h"
#include "app/desktop/internal/stackui/render.h"
#include "app/desktop/internal/stackui/window_model.h"
#include "app/desktop/internal/uigtk/overlay.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wake_queue.h"

namespace kivo::stackui {

// The role's signals to the window (16 by default). Producers never wait
// (TryPush): a full queue refuses the signal, which is dropped, and the
// next snapshot (each is complete) puts the window right.
class SignalQueue : public runtime::WakeQueue<Signal> {
 public:
  explicit SignalQueue(size_t capacity = 16) : WakeQueue(capacity) {}
};

// The overlay window (UI thread only). Open creates and shows it; the
// model decides everything else. `on_quit` runs once, after the window is
// gone.
class StackWindow final : public Surface {
 public:
  StackWindow(Actions actions, localconfig::Desktop desktop, stackhelper::Snapshot initial,
              quickpanel::Platform* platform, std::function<void()> on_quit,
              runtime::Clock& clock = runtime::SystemClock());
  ~StackWindow() override;
  StackWindow(const StackWindow&) = delete;
  StackWindow& operator=(const StackWindow&) = delete;

  void Open();
  void ApplySignal(const Signal& s) {
    model_.ApplySignal(s);
    every_tick_ = model_.WantsEveryTick();
  }
  void OnTick(uint64_t n) {
    model_.OnTick(n);
    every_tick_ = model_.WantsEveryTick();
  }
  // Read by the run loop: while false only every 18th tick is handed over,
  // so an idle control bar wakes the UI thread less than twice a second.
  bool every_tick() const { return every_tick_.load(); }
  // Closes the window (if it is still there) and runs `on_quit`; again: nothing.
  void Close();

  // Null before Open and after Close.
  uigtk::Window* window() { return win_.get(); }
  WindowModel& model() { return model_; }
  // How often the input region was set.
  int region_updates() const { return region_updates_; }

  // Surface.
  std::vector<quickpanel::Display> Displays() override;
  PointerSample Sample() override;
  void SetBounds(int x, int y, int w, int h) override;
  void SetInputRegion(std::optional<quickpanel::Rect> r) override;
  void Redraw() override;
  void Quit() override { Close(); }
  void After(runtime::Duration d, std::function<void()> fn) override;

 private:
  void view(ui::Ui& ui);
  std::vector<quickpanel::Display> readDisplays();
  void shapeTo(const std::vector<ui::Rect>& painted);

  Actions actions_;
  localconfig::Desktop desktop_;
  quickpanel::Platform* platform_;
  std::function<void()> on_quit_;
  runtime::Clock& clock_;
  WindowModel model_;
  std::string lang_;
  std::unique_ptr<uigtk::Window> win_;
  bool closed_ = false;
  int region_updates_ = 0;
  // The visible shape last given to the window.
  std::vector<uigtk::InputRect> shape_;
  bool shaped_ = false;
  // The monitors as last read (each read asks the X server for the work
  // area), kept for a second while a moving pointer asks every tick, and
  // dropped when the screen's monitors change.
  std::vector<quickpanel::Display> displays_;
  std::optional<std::chrono::steady_clock::time_point> displays_read_;
  std::shared_ptr<bool> monitors_changed_ = std::make_shared<bool>(false);
  unsigned long monitors_handler_ = 0;
  // The size last given to the window: a move alone does not resize it.
  int size_w_ = -1, size_h_ = -1;
  std::atomic<bool> every_tick_{true};
  // Cleared when the window goes, for timers that fire later.
  std::shared_ptr<StackWindow*> alive_ = std::make_shared<StackWindow*>(this);
};

struct WindowOptions {
  runtime::Context context = runtime::Context::Background();
  SignalQueue* signals = nullptr;  // required
  Actions actions;
  localconfig::Desktop desktop;
  stackhelper::Snapshot initial;
  // UI thread: the overlay's window, once made (it shows at once); it
  // lives until RunWindow returns.
  std::function<void(GtkWindow*)> on_window;
};

// Runs the window until the session ends, the signal queue closes or the
// context ends, and returns. GTK must be initialised; runs GTK's main loop.
Status RunWindow(WindowOptions o);

}  // namespace kivo::stackui
