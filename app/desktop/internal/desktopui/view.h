// The main window's root view: each frame it picks the colour scheme,
// applies the zoom, derives the breakpoints from the window's logical
// width, registers the window-wide keys, draws the workspace shell (rail,
// sidebar, toolbar and content of the current workspace) and then the
// overlays and the toaster on top, in a fixed order. It also owns the
// window's one confirmation slot and what each confirmation does.
//
// Breakpoints, in logical pixels (window width / scale), all strict:
// below 540 the window is ultra-narrow (the rail becomes a strip in the
// sidebar header); below 900 it is compact (the sidebar is an overlay),
// and only a crossing of 900 collapses or shows the sidebar, so the
// user's toggle holds between crossings; below 760 the Escape handlers
// step back through narrow detail panes.
//
// Confirmations, by confirmID: "history:clear-all"; "device:" and a
// device id; "binding:", a device id, ":" and a binding id (which may
// itself hold ":"); "channel:" and a channel id; anything else deletes
// confirmEntries. The removals run as the window's one mutation (15 s).
// While a mutation runs the confirm button stays disabled, so an accepted
// confirmation is never dropped unseen.
//
// The mirror's poll runs before the root view, in Desktop::View.
//
// Thread-safety: the window's UI thread, inside the frame.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopui/sidebar_announcement.h"
#include "app/desktop/internal/desktopui/workspace_hooks.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopui {

struct viewState;
class Desktop;

inline constexpr float kUltraNarrowWidth = 540;
inline constexpr float kCompactWidth = 900;
inline constexpr float kNarrowDetailWidth = 760;
inline constexpr int kZoomStepMin = -3;
inline constexpr int kZoomStepMax = 5;

// The content scale of a zoom step, clamped to -3..5: 0.7 to 1.5.
float zoomScale(int zoomStep);
// Sets ultraNarrow, and compact with sidebarHidden at a crossing of 900.
void applyBreakpoints(viewState& v, float logicalWidth);
// Whether the window's scheme is dark: "system" follows the host, "dark"
// is dark, anything else light.
bool darkScheme(const viewState& v);
// Whether an open overlay suspends every window key but Control+Q.
bool modalOpen(const viewState& v);

// The window services an announcement card or sheet reaches: the link
// opener, an error toast with the notice, a redraw.
announcementActions windowAnnouncementActions(viewState& v);
// The window's announcement card as a workspace sidebar's navigation
// draws it (history, devices' own slot aside, plug-ins and settings show
// the same card).
desktopkit::NavAnnouncement windowSidebarAnnouncement(const desktopkit::Kit& kit, ui::Ui& ui, viewState& v);

// One frame of the main window.
void view(ui::Ui& ui, viewState& v);
// The split-view shell of the current workspace.
void renderWorkspaceShell(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
// Asks to confirm deleting the history entries `ids`; nothing when empty.
void requestDelete(viewState& v, const std::vector<std::string>& ids);
// The pending confirmation, while `confirm` is set.
void confirmDialog(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
// Carries out the pending confirmation. False (and a warning toast) while
// another mutation runs: the confirmation then stays pending.
bool applyConfirmation(viewState& v);

// The workspace entries of this build (one assignment each).
void registerWorkspaces(mainWindowHooks& hooks);
// Makes the main window frame the window's root view, with the workspaces
// of registerWorkspaces.
void installMainWindow(Desktop& d);

}  // namespace kivo::desktopui
