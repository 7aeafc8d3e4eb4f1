// The monitors of the default display as GDK reports them: each one's
// bounds and work area (its bounds without panels and docks) in desktop
// pixels, its scale and whether it is the primary one: what the overlay
// windows (the Action Cue, the Floating Stack) place themselves by.
//
// Each call asks GDK again: on X11 a work area is a round trip to the X
// server, so a caller that asks often keeps what it read.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <optional>

#include "app/desktop/internal/uigtk/layer_shell.h"

typedef struct _GdkMonitor GdkMonitor;

namespace kivo::uigtk {

struct MonitorArea {
  ScreenRect bounds;
  ScreenRect work_area;
  int scale = 1;
  bool primary = false;
  friend bool operator==(const MonitorArea&, const MonitorArea&) = default;
};

MonitorArea AreaOfMonitor(GdkMonitor* monitor);

// The primary monitor, or the first one where none is marked primary;
// none without a display or a monitor.
std::optional<MonitorArea> PrimaryMonitorArea();

}  // namespace kivo::uigtk
