// The quick-panel role: resident with its window hidden between openings.
// It serves "activate", "close", "focus", "favorites", "status" and "quit"
// once its panel exists (commands that come earlier wait for it), and tells
// the helper its record (desktopprocess/directory.h) before it serves and,
// as "panel-visibility", whenever the panel shows or hides.
//
// The panel is desktopui's ProcessPanel: a fresh session per opening,
// with the role's paste controller and an overlay GTK window that takes
// the keyboard only while it shows.
//
// Thread-safety: RunPanel owns the process's UI thread; the command
// handler runs on the IPC server's threads and only decodes, posts to the
// UI thread and (for "status") waits for its answer.
#pragma once

#include "app/desktop/cmd/kivo-desktop/roles.h"
#include "internal/base/error.h"

namespace kivo::desktop {

Status RunPanel(const RoleContext& rc, int* argc, char*** argv);

}  // namespace kivo::desktop
