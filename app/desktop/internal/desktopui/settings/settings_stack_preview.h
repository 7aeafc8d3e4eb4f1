// The Floating Stack's display-style chooser of the quick panel page: one
// card per mode ("cursor", "cue"), each with an animation of the stack in
// that style. A card plays while selected or hovered (never under reduced
// motion) and shows a fixed poster frame otherwise; clicking the other
// card makes its mode the configured one.
//
// The two animations are built into the program (drawn at build time) and
// decoded once per process into paletted sub-rectangles, so both together
// stay small; each card's player composites the current frame into one
// persistent RGBA canvas following the GIF disposal methods and publishes
// it as a bitmap. A playing card asks for exactly one redraw when its next
// frame is due; a poster asks for none.
//
// Thread-safety: a player's lock is held for the whole of frame(); the
// decoded animations are made once (std::call_once) and then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

// A decoded animation: each frame a rectangle of palette indices with its
// own palette (premultiplied RGBA), transparent index (-1: none), delay
// (hundredths of a second) and disposal method.
struct stackAnimation {
  struct frame {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<uint8_t> indices;
    std::vector<uint32_t> palette;  // 256 entries, R | G << 8 | B << 16 | A << 24
    int transparent = -1;
    int delay = 0;
    int disposal = 0;
  };
  int width = 0, height = 0;
  std::vector<frame> frames;
  size_t bytes() const;
};

// Every frame of a GIF89a (or GIF87a) file; a canvas of at most 4096 x 4096.
Result<std::shared_ptr<const stackAnimation>> decodeStackGIF(std::string_view bytes);
// The built-in animation of "cue" for "cue", of "cursor" for anything
// else; null when it did not decode.
std::shared_ptr<const stackAnimation> loadStackModeGIF(std::string_view mode);

class stackGIFPlayer {
 public:
  struct step {
    std::shared_ptr<ui::Bitmap> bitmap;  // null: no animation
    runtime::Duration redrawIn{};        // zero: no redraw needed
  };
  // The bitmap to show now for `mode` and whether to play.
  step frame(std::string_view mode, bool play, runtime::TimePoint now);
  // The same with the animation given (the tests' seam).
  step frameOf(const std::shared_ptr<const stackAnimation>& anim, std::string_view mode, bool play,
               runtime::TimePoint now);
  int frameIndex() const;
  bool playing() const;
  // The canvas pixel (premultiplied RGBA) at x, y.
  uint32_t pixel(int x, int y) const;

 private:
  void initCanvasLocked(std::string_view mode, const std::shared_ptr<const stackAnimation>& anim) REQUIRES(mu_);
  void seekLocked(int n) REQUIRES(mu_);
  void compositeFrameLocked(int i) REQUIRES(mu_);
  void updateBitmapLocked() REQUIRES(mu_);
  void clearLocked(int x, int y, int w, int h) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::string mode_ GUARDED_BY(mu_);
  std::shared_ptr<const stackAnimation> anim_ GUARDED_BY(mu_);
  int cw_ GUARDED_BY(mu_) = 0;
  int ch_ GUARDED_BY(mu_) = 0;
  std::vector<uint32_t> canvas_ GUARDED_BY(mu_), prevSnap_ GUARDED_BY(mu_);
  std::shared_ptr<ui::Bitmap> bitmap_ GUARDED_BY(mu_);
  int frameIdx_ GUARDED_BY(mu_) = -1;
  runtime::TimePoint nextAt_ GUARDED_BY(mu_){};
  bool playing_ GUARDED_BY(mu_) = false;
};

struct stackModePreviewPair {
  stackGIFPlayer cursor, cue;
};

// The chooser keyed "stack-display-mode"; true when it wrote a new mode.
bool renderStackModeSelector(settingsFrame& f, std::string* mode, bool disabled, bool blocked);

}  // namespace kivo::desktopui
