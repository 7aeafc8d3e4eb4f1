// The activity rail: the main window's workspace switcher. One icon button
// per workspace (with an optional count badge or status dot and a tooltip
// naming the workspace and its shortcut) and a highlight behind the current
// workspace that slides to the new one over 220 ms when it changes.
//
// Two forms: the rail, a 58-wide column at the window's leading edge with a
// second group (and an optional accessory, such as the transfer-centre
// trigger) pinned to its bottom; and the strip, a row for very narrow
// windows whose buttons share its width equally.
//
// The widget keeps no state of its own: positions come from the props and
// the container's bounds of the previous frame (zero on its first frame, so
// a highlight that needs them is drawn from the next frame on, the active
// button filling itself meanwhile). It returns the ID clicked this frame.
//
// Thread-safety: UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

struct ActivityRailItem {
  std::string ID;
  std::string Label;
  std::string Icon;
  std::string Badge;
  StatusTone BadgeTone = StatusNeutral;  // 0 draws as the error tone
  std::optional<StatusTone> Indicator;  // drawn only without a badge
  std::string ShortcutHint;
  bool Active = false;
};

struct ActivityRailProps {
  std::string Label;  // empty: "Workspace"
  std::vector<ActivityRailItem> Items;
  std::vector<ActivityRailItem> FooterItems;
  // Builds exactly one element: 44 tall in the rail, 40 wide in the strip.
  std::function<void()> Accessory;
  bool AccessoryVisible = false;
  bool Strip = false;
};

// The ID clicked this frame, or empty.
std::string ActivityRail(const Kit& kit, ui::Ui& ui, const ActivityRailProps& props);

// The rail's highlight offset from its top, for a rail `height` tall.
struct RailHighlight {
  bool found = false;
  float y = 0;
};
RailHighlight activityRailActiveY(const std::vector<ActivityRailItem>& items,
                                  const std::vector<ActivityRailItem>& footer, bool accessory_counted,
                                  float height);
// The strip's highlight: its x and width in a strip `width` wide.
struct StripHighlight {
  bool found = false;
  float x = 0, width = 0;
};
StripHighlight activityRailStripX(const std::vector<ActivityRailItem>& items,
                                  const std::vector<ActivityRailItem>& footer, bool accessory_counted,
                                  float width);

// The two buttons; each returns whether it was clicked. `own_fill`: an
// active button fills itself (no sliding highlight is drawn for it).
bool activityRailButton(const Kit& kit, ui::Ui& ui, double motion_ms, bool own_fill, const ActivityRailItem& item);
bool activityRailStripButton(const Kit& kit, ui::Ui& ui, double motion_ms, bool own_fill,
                             const ActivityRailItem& item);

}  // namespace kivo::desktopkit
