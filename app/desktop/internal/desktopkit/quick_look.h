// Two widgets that show a clip's content at size.
//
// QuickLook: a modal large preview of one item, 88 % of the window over a
// dimmed backdrop: a header (title, the caller's extra header content, a
// close button), the picture centred with optional previous and next
// arrows, and an optional footer with one primary action. Space, the close
// button, Escape and a click on the backdrop close it (the caller's flag is
// written false); Left, Right and Enter ask for previous, next and the
// action, which are reported for the frame and leave it open.
//
// PreviewFrame: the framed area in which the detail views show a clip's
// content: a card of radius 12 that clips its content, 0.4 of the window
// high (160 to 448), in one of four looks, with an optional caption row and
// two corner slots for overlay controls.
//
// Thread-safety: the window's UI thread; the open flag is the caller's,
// read and written only inside the call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/bitmap.h"

namespace kivo::desktopkit {

struct QuickLookProps {
  bool* Open = nullptr;  // null: nothing is shown
  std::string Title;
  std::string CloseLabel;
  std::shared_ptr<ui::Bitmap> Image;  // null: an empty picture area
  std::string ImageLabel;
  // Drawn over the picture once it is painted (the picture's box).
  std::function<void(ui::Painter&, const ui::Rect&)> ImageOverlay;
  std::string PreviousLabel;  // set: the previous arrow and the Left key
  std::string NextLabel;      // set: the next arrow and the Right key
  std::string ActionLabel;    // set: the footer's primary button and Enter
};

struct QuickLookResult {
  bool Previous = false;
  bool Next = false;
  bool Action = false;
};

// `header`: adds elements to the header row between the title and the
// close button (may be null).
QuickLookResult QuickLook(const Kit& kit, ui::Ui& ui, const QuickLookProps& p, const std::function<void()>& header);

enum PreviewKind : int { PreviewText = 0, PreviewCode = 1, PreviewPicture = 2, PreviewFree = 3 };

struct PreviewFrameProps {
  int Kind = PreviewText;
  std::string Caption;          // empty: no caption row
  std::string CaptionTrailing;  // only with Caption
  std::function<void()> TopEnd;       // overlay controls in the top-right corner
  std::function<void()> BottomStart;  // and in the bottom-left corner
};

// The frame's height for a window `window_height` high.
float previewFrameHeight(int kind, float window_height);

ui::Interaction PreviewFrame(const Kit& kit, ui::Ui& ui, const PreviewFrameProps& p, const std::function<void()>& body);

}  // namespace kivo::desktopkit
