// The gui window's sizes and its resize between first-run setup and the
// main window: the new content area is centred on the old one, and the
// whole window, frame included, is then pushed back inside the work area
// of its display (the screen minus panels and docks), the top-left edge
// winning when it does not fit.
//
// The window and the displays are reached through the small interfaces
// below, so the arithmetic is checked without a display server.
//
// Thread-safety: pure functions; resizeContentCenteredWith runs on the
// window's UI thread.
#pragma once

#include <functional>
#include <span>

namespace kivo::desktop {

// Integer rectangles in the toolkit's window coordinates.
struct IntRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool Positive() const { return w > 0 && h > 0; }
  friend bool operator==(const IntRect&, const IntRect&) = default;
};

struct ContentSize {
  int w = 0, h = 0;
  friend bool operator==(const ContentSize&, const ContentSize&) = default;
};

inline constexpr ContentSize kMainContentSize{1100, 720};
inline constexpr ContentSize kSetupContentSize{780, 540};
inline constexpr ContentSize kMinimumWindowSize{600, 480};

// The content size the window is created with.
inline ContentSize InitialContentSize(bool setup_required) {
  return setup_required ? kSetupContentSize : kMainContentSize;
}

// What resizing needs of a window.
class SizableWindow {
 public:
  virtual ~SizableWindow() = default;
  virtual bool MaximisedOrFullScreen() const = 0;
  virtual IntRect ContentBounds() const = 0;
  // The outer bounds, frame included.
  virtual IntRect Bounds() const = 0;
  virtual void SetContentSize(int w, int h) = 0;
  virtual void SetContentBounds(const IntRect& r) = 0;
};

// One display: its whole area and its work area.
struct DisplayArea {
  IntRect bounds;
  IntRect work_area;
  bool primary = false;
};

// The work area of the display the rectangle lies on most (when the
// rectangle and that work area are positive), else the primary display's
// (the first display's when none is marked primary; empty without any).
IntRect displayWorkAreaFor(const IntRect& r, std::span<const DisplayArea> displays);

using WorkAreaFn = std::function<IntRect(const IntRect& outer)>;

// Leaves a maximised or full-screen window, and one whose content already
// has the size, alone; a window without a positive content size just gets
// the size; otherwise the content moves to centredContentBounds. `work_area`
// may be empty (then nothing is clamped).
void resizeContentCenteredWith(SizableWindow& w, int width, int height, const WorkAreaFn& work_area);

// The new content bounds for `width` x `height`, centred on `content`
// (differences halved toward zero) and clamped so that the outer window,
// with the frame insets `outer` shows around `content`, lies in `work`
// (when positive). Insets count as 0 when `outer` is empty or any is
// negative.
IntRect centeredContentBounds(const IntRect& outer, const IntRect& content, int width, int height, const IntRect& work);

}  // namespace kivo::desktop
