/*
 * Reads a monitor's geometry, work area, scale and primary flag from GDK into a plain value.
 */
#include "app/desktop/internal/uigtk/monitor_area.h"

#include <gtk/gtk.h>

namespace kivo::uigtk {

MonitorArea AreaOfMonitor(GdkMonitor* m) {
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  return {{g.x, g.y, g.width, g.height},
          {w.x, w.y, w.width, w.height},
          gdk_monitor_get_scale_factor(m),
          gdk_monitor_is_primary(m) != 0};
}

std::optional<MonitorArea> PrimaryMonitorArea() {
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // GDK may name no primary monitor; the first then stands in, and a display with no monitors ends
  // in nullopt.
  if (m == nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (m == nullptr) return std::nullopt;
  return AreaOfMonitor(m);
}

}  // namespace kivo::uigtk
