// WindowModel: what the Floating Stack window does with the helper's
// snapshots, independent of the toolkit. It picks the display mode (the
// cursor stack when the session keys are held and the pointer is known,
// else the control bar), sizes and places the window, follows the pointer
// on ticks in the cursor stack mode, keeps the input region empty there and
// on the bar's pill in the bar mode, and after a completed session keeps
// the completion view up for 550 ms before quitting.
//
// Thread-safety: UI thread only, except ForFrame, which the view calls and
// which takes the lock that guards the snapshot, the mode and the cat.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/desktop/internal/quickpanel/placement.h"
#include "app/desktop/internal/stackhelper/coordinator.h"
#include "app/desktop/internal/stackui/pixel_cat.h"
#include "app/desktop/internal/ui/element.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"

namespace kivo::stackui {

enum class DisplayMode : uint8_t { CursorStack = 0, ControlBar = 1 };

struct Signal {
  stackhelper::Snapshot Snapshot;
  bool Close = false;
};

// Where the pointer is and which window it would paste into, in
// device-independent pixels.
struct PointerSample {
  int X = 0, Y = 0;
  bool HasPointer = false;
  std::optional<quickpanel::Rect> Target;
};

DisplayMode ChooseMode(const stackhelper::Snapshot& s, const PointerSample& p,
                       const std::vector<quickpanel::Display>& displays);

struct WindowSize {
  int W = 0, H = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
WindowSize SizeFor(DisplayMode m, size_t entries);

// The toolkit's side of the window.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual std::vector<quickpanel::Display> Displays() = 0;
  virtual PointerSample Sample() = 0;
  virtual void SetBounds(int x, int y, int w, int h) = 0;
  // None: an empty region (every click passes through).
  virtual void SetInputRegion(std::optional<quickpanel::Rect> r) = 0;
  virtual void Redraw() = 0;
  virtual void Quit() = 0;
  // Runs `fn` on the UI thread after `d`.
  virtual void After(runtime::Duration d, std::function<void()> fn) = 0;
};

class WindowModel {
 public:
  WindowModel(Surface& surface, runtime::Clock& clock, stackhelper::Snapshot initial);

  struct Geometry {
    DisplayMode Mode = DisplayMode::CursorStack;
    int X = 0, Y = 0, W = 0, H = 0;
  };
  // The first mode and bounds; in the cursor stack mode the input region is
  // emptied at once.
  Geometry Start();
  void ApplySignal(const Signal& sig);
  void OnTick(uint64_t n);
  void OnBarLayout(const ui::Rect& r);

  struct Frame {
    stackhelper::Snapshot Snapshot;
    DisplayMode Mode = DisplayMode::CursorStack;
    CatFrame Cat;
  };
  Frame ForFrame(runtime::TimePoint now, bool reduce_motion);
  // Whether every tick matters (the cursor stack follows the pointer, or the
  // cat plays an event); otherwise only every 18th does.
  bool WantsEveryTick();
  bool closing() const { return closing_; }

 private:
  void syncBounds(DisplayMode m, const PointerSample& p, const std::vector<quickpanel::Display>& displays,
                  size_t entries);
  void catEventLocked(const std::string& event) REQUIRES(mu_);

  Surface& surface_;
  runtime::Clock& clock_;
  base::Mutex mu_;
  stackhelper::Snapshot snap_ GUARDED_BY(mu_);
  DisplayMode mode_ GUARDED_BY(mu_) = DisplayMode::CursorStack;
  CatAnimator cat_ GUARDED_BY(mu_);
  // The cat as the view last drew it: the idle redraw is skipped while the
  // idle cat would look the same.
  std::optional<CatFrame> drawn_cat_ GUARDED_BY(mu_);
  bool drawn_reduced_ GUARDED_BY(mu_) = false;
  // UI thread only.
  int last_w_ = 0, last_h_ = 0, last_x_ = 0, last_y_ = 0;
  // Where the cursor stack last followed the pointer to, until a signal
  // changes what it shows: a tick that finds the pointer there has nothing
  // to move.
  std::optional<std::pair<int, int>> followed_;
  ui::Rect last_bounds_;
  bool closing_ = false;
  bool quit_ = false;
};

}  // namespace kivo::stackui
