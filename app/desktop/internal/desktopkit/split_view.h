// SplitView: the layout of the main window. Called once per frame, it
// builds the whole workspace: an optional activity rail at the leading
// edge, the 52-high toolbar row, a sidebar that is either inline (taking
// layout width, animated when it collapses) or an overlay drawer sliding
// over the content in narrow windows, the content area, and an optional
// detail drawer floating over the trailing edge.
//
// The caller owns every flag: the collapsed flag behind SidebarHidden
// (written here by the toggle button, the scrim and Escape on the open
// overlay) and DetailOpen (cleared here by the back button of windows
// narrower than 760). SidebarToggled reports, for this frame, that the
// user toggled the sidebar.
//
// How the main window drives it: overlay below a content width of 900, the
// collapsed flag set to the new narrow state on each crossing of 900, the
// rail hidden below 540 (its strip form then given as SidebarHeader).
//
// State: two presentation records ("split-overlay-presentation",
// "split-drawer-presentation") and the channels "sidebar",
// "overlay-visibility" and "drawer-visibility" live on the root element;
// a closing overlay or drawer stays built until its progress reaches
// 0.001. Under reduced motion the overlay and drawer jump; the sidebar's
// width still animates.
//
// Thread-safety: UI thread only; callbacks run synchronously in the call.
#pragma once

#include <functional>
#include <string>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

using Builder = std::function<void()>;

struct SplitViewProps {
  float ContentScale = 0;  // 0 or less: no division of the window width
  std::string Title;
  std::string Subtitle;
  std::string ToolbarLabel;
  bool SubtitleMuted = false;
  bool ToolbarLoading = false;
  Builder TitleLeading;
  Builder ActivityRail;
  float ActivityRailWidth = 0;  // not consulted: the rail sizes itself
  bool ActivityRailHidden = false;
  float WorkspaceCornerRadius = 0;  // 0 or less: 12
  Builder Sidebar;
  float SidebarWidth = 0;  // 0 or less: 250, 214 beside a shown rail, 266 with a hidden one
  Builder SidebarHeader;
  bool* SidebarHidden = nullptr;  // null: no collapsing, no toggle
  bool SidebarOverlay = false;
  std::string SidebarToggleLabel;  // empty: no toggle button
  std::string SidebarToggleHint;
  const StatusTone* SidebarBadge = nullptr;
  Builder Search;
  bool SearchCentered = false;
  bool SearchTakeover = false;
  std::string SearchCloseLabel;  // empty: "Close search"
  Builder OnSearchClose;
  Builder ToolbarLeading;
  Builder Toolbar;
  Builder ToolbarTrailing;
  Builder ToolbarLeadingControls;
  float HostLeadingWidth = 0;   // 0 or less with controls: 144
  float HostTrailingWidth = 0;  // 0 or less with controls: 144
  bool* DetailOpen = nullptr;
  std::string BackLabel;
  Builder Drawer;
  bool DrawerOpen = false;
  std::string DrawerLabel;  // empty: "Detail"
  float DrawerWidth = 0;    // 0 or less: 436
  float DrawerInset = 0;    // above 0: a floating card
  float DrawerRadius = 0;   // 0 or less: 12
};

struct SplitViewResult {
  int Root = -1;  // the root element's index in this frame's tree
  bool SidebarToggled = false;
};

SplitViewResult SplitView(const Kit& kit, ui::Ui& ui, const SplitViewProps& props, const Builder& content);

// The hairline along the leading and top edges of the workspace panel,
// rounded at the top-leading corner, on half-pixel positions.
void drawWorkspaceFrameBorder(ui::Painter& p, float x, float y, float w, float h, float radius, ui::Color color);

// Widths the split view decides with (exposed for the screens and tests).
// The content width: window width / scale when scale > 0.
float splitContentWidth(float window_width, float scale);
// The sidebar's full width for the props (0 without a sidebar).
float splitSidebarWidth(const SplitViewProps& props);
// The drawer's width at content width w.
float splitDrawerWidth(const SplitViewProps& props, float w);

}  // namespace kivo::desktopkit
