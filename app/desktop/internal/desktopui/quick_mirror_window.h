// The Quick Panel's mirror record (mirror/live_quick_mirror.h) over a main
// window's view state: the frame's side of the panel, and the only code
// that knows which window fields the panel's reads and changes stand for.
//
// The panel's private mirror is a main window of its own (newQuickMirror
// makes one and owns it); quickMirrorOf puts the record over a window the
// caller keeps, which must outlive it.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <memory>

#include "app/desktop/internal/desktopui/mirror/live_quick_mirror.h"

namespace kivo::desktopui {

struct viewState;

// The record over `v` (borrowed); its close does nothing.
std::unique_ptr<quickMirror> quickMirrorOf(viewState& v);
// The window behind a record made here; null for any other record.
viewState* quickMirrorWindow(quickMirror& m);

}  // namespace kivo::desktopui
