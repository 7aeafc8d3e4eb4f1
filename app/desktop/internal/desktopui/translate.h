// The translation operations of the desktop user interface: the interface
// language of a window, re-read from its live configuration on every call
// (so a changed setting shows on the next frame), and `tr` around every
// text a screen shows.
//
// The quick panel's model (live_quick.h) translates through its mirror's
// record (live_quick_mirror.h).
// Thread-safety: the window's UI thread, like the records themselves.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "app/desktop/internal/desktopui/view_state.h"
