// WindowFace: the face of the element layer that a window host drives, apart
// from the face its controls build with (Ui's public building calls). A
// host starts and ends each frame, hands it the input since the last one,
// reads what the frame damaged and when the next is due, paints, and takes
// the clipboard requests the frame made. A control never calls these: it
// sees only the Ui it is given, on which they are private.
//
// Ui implements it; the GTK host (uigtk::Window), the headless window and
// RenderInto reach a window's Ui only through this face.
//
// Thread-safety: UI thread only, as the Ui behind it.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/color.h"
#include "app/desktop/internal/ui/damage.h"
#include "app/desktop/internal/ui/element.h"
#include "app/desktop/internal/ui/input.h"
#include "app/desktop/internal/ui/painter.h"

namespace kivo::ui {

struct FrameInfo {
  double time_ms = 0;
  float width = 0, height = 0;
  double scale = 1;
  bool reduced_motion = false;
};

class WindowFace {
 public:
  // Starts a frame at `info` with the input since the last one; the view
  // builds its tree between this and EndFrame.
  virtual void BeginFrame(const FrameInfo& info, std::vector<InputEvent> events) = 0;
  // Lays out, settles lifetimes and works out the damage.
  virtual void EndFrame() = 0;
  // The frame's time, size and scale as BeginFrame was given them.
  virtual const FrameInfo& frame_info() const = 0;

  // After EndFrame: the damage against the frame before (its bounding box
  // and the areas it is made of), and the one scroll move to blit, if any.
  virtual const Rect& damage() const = 0;
  virtual const std::vector<Rect>& damage_areas() const = 0;
  virtual const std::optional<ScrollMove>& scroll_move() const = 0;
  // Paints what lies inside `clip`, or only inside `areas`.
  virtual void Paint(cairo_t* cr, double scale, PaintCache& cache, const Rect& clip, Color clear) = 0;
  virtual void PaintAreas(cairo_t* cr, double scale, PaintCache& cache, const std::vector<Rect>& areas,
                          Color clear) = 0;
  // After EndFrame: when the next frame is due (nullopt: at the next
  // input), and what asked for it.
  virtual std::optional<double> NextFrameAt() const = 0;
  virtual const std::string& NextFrameCause() const = 0;

  // The clipboard requests of the frame: a text to put on the clipboard
  // (and whether it is a secret), and the element asking for a paste (0:
  // none). Each is taken once.
  virtual std::optional<std::string> TakeClipboardWrite() = 0;
  virtual bool clipboard_write_secret() const = 0;
  virtual uint64_t TakePasteRequest() = 0;

 protected:
  ~WindowFace() = default;
};

}  // namespace kivo::ui
