// The native desktop board: the Wayland clipboard when the compositor
// offers data-control, else the X11 one.
#pragma once

#include <memory>

#include "internal/clipboardintegration/board.h"

namespace kivo::nativeboard {

// kErrUnavailable when the session has neither; a configured X11 display
// that cannot be reached now is a retryable "unavailable".
Result<std::unique_ptr<clipboardintegration::Board>> New();

}  // namespace kivo::nativeboard
