/*
 * Opens the desktop's clipboard board: Wayland is tried first, and a failure there, whatever its
 * cause, falls through to X11, whose error the caller then sees.
 */
#include "internal/clipboardintegration/nativeboard/board.h"

#include "internal/clipboardintegration/nativeboard/wayland_board.h"
#include "internal/clipboardintegration/nativeboard/x11_board.h"

namespace kivo::nativeboard {

Result<std::unique_ptr<clipboardintegration::Board>> New() {
  if (auto w = WaylandBoard::Open()) return std::unique_ptr<clipboardintegration::Board>(std::move(*w));
  auto x = X11Board::Open();
  if (!x) return Fail(x.error());
  return std::unique_ptr<clipboardintegration::Board>(std::move(*x));
}

}  // namespace kivo::nativeboard
