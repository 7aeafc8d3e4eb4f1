// The sidebar navigation: titled sections of selectable entries at the
// leading edge of a workspace, with an optional announcement card, free
// footer content and footer buttons; or, with Compact, a narrow rail of
// icon buttons whose icon sections open as flyout menus.
//
// The screen owns a NavState per sidebar for the window's life and passes
// it on every call with the sections it wants shown; right after the call
// it reads what the user did in this frame: Changed() (a pick set Value)
// and Command() (a section's action, more link, placeholder action or
// collapse toggle). SidebarNav clears both at the start of each call on the
// same state, so an outcome lives exactly one frame. The widget never
// changes the screen's data: a collapse toggle only reports; the screen
// flips its NavCollapse and the next frame follows.
//
// Keyboard: Down, Up, Home and End on the navigation column move the
// selection over the entries of the sections on the sidebar's own state
// (collapsed ones left out), then the footer items; no wrap-around.
//
// Nothing here animates: hover, selection and collapse show at once.
//
// Thread-safety: UI thread only; the records are plain values.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

enum NavCommandKind : int { NavNone = 0, NavSectionAction = 1, NavMore = 2, NavPlaceholderAction = 3, NavCollapseToggle = 4 };

struct NavState {
  std::string Value;  // the selected entry's ID; changed only by a pick

  bool Changed() const { return changed; }
  std::pair<NavCommandKind, std::string> Command() const { return {cmd, cmdSec}; }
  // Selects `id`; reports a change only when it differs from Value.
  void pick(std::string_view id) {
    if (Value == id) return;
    Value = std::string(id);
    changed = true;
  }
  void command(NavCommandKind kind, std::string_view section) {
    cmd = kind;
    cmdSec = std::string(section);
  }
  void reset() {
    changed = false;
    cmd = NavNone;
    cmdSec.clear();
  }

  bool changed = false;
  NavCommandKind cmd = NavNone;
  std::string cmdSec;
};

struct NavStatusIcon {
  std::string Label;
  std::string Icon;
  StatusTone Tone = StatusNeutral;  // 0: the neutral icon colour
};

struct SidebarNavItem {
  std::string ID;
  std::string Label;
  std::string Icon;
  std::string IconLabel;  // exposes the icon as an image with this name
  std::function<void()> Leading;
  bool Muted = false;
  bool Accent = false;
  std::string Swatch;  // a tag colour name
  std::string Count;
  const StatusTone* Status = nullptr;
  const StatusTone* Indicator = nullptr;
  const NavStatusIcon* StatusIcon = nullptr;
  std::string Badge;
  StatusTone BadgeTone = StatusNeutral;  // 0: the error tone
  std::string ShortcutHint;
  bool Active = false;  // footer buttons only
  // A fixed label (a catalogue text, long in some languages) that takes a
  // further line rather than an ellipsis; the row grows from its height.
  // A section holding such a row is always built whole.
  bool Wrap = false;
};

struct NavAction {
  std::string Label;
  std::string Icon;
};
struct NavCollapse {
  bool Collapsed = false;
  std::string Label;
};
struct NavPlaceholder {
  std::string Text;
  const NavAction* Action = nullptr;
};

struct SidebarNavSection {
  std::string ID;
  std::string Title;
  std::string Count;
  bool Separator = false;
  std::vector<SidebarNavItem> Items;
  NavState* State = nullptr;  // a selection domain of its own
  const NavAction* Action = nullptr;
  const NavAction* More = nullptr;
  const NavPlaceholder* Placeholder = nullptr;
  std::string Icon;  // the compact rail shows the section as one flyout
  const NavCollapse* Collapse = nullptr;
  bool WrapTitle = false;  // the title takes a further line rather than an ellipsis
};

// What an announcement function returns: the card's element index in the
// frame's tree (or -1) and whether a card is shown.
struct NavAnnouncement {
  int element = -1;
  bool shown = false;
};

struct SidebarNavProps {
  std::string Label;
  std::vector<SidebarNavSection> Sections;
  std::function<NavAnnouncement()> Announcement;
  std::vector<SidebarNavItem> Footer;
  std::function<void()> FooterContent;
  bool FooterRow = false;
  bool Compact = false;
};

// The sidebar's fixed metrics.
struct NavMetrics {
  float RowHeight = 30, Radius = 8, PadX = 8, Gap = 8, IconSize = 16;
};

// Builds the sidebar (a column; Current() is not it afterwards: the
// returned index is) and writes picks and commands into the states.
int SidebarNav(const Kit& kit, ui::Ui& ui, NavState* state, const SidebarNavProps& props);
// The compact rail; SidebarNav calls it after resetting the states.
int SidebarNavCompact(const Kit& kit, ui::Ui& ui, NavState* state, const SidebarNavProps& props);
// One entry row; picks its ID into `state` when clicked.
ui::Interaction SidebarNavEntry(const Kit& kit, ui::Ui& ui, NavState* state, const SidebarNavItem& item);

// The keys of the sidebar on the element `who`: Down, Up, Home and End
// move Value over `ids` without wrap-around (the current position counts
// from the last ID equal to Value; with none, Down and Up go to the first).
void navKeys(ui::Ui& ui, const ui::Interaction& who, NavState* state, const std::vector<std::string>& ids);
// The target navKeys picks for a key from position `current` (−1: none)
// in a list of n; -1 for a key it does not know or an empty list.
int navTarget(std::string_view key, int current, int n);
// The key list: entries of the sections on `state` that are not
// collapsed, in order, then the footer items.
std::vector<std::string> navKeyList(const NavState* state, const SidebarNavProps& props);

ui::Color navSelectedFill(const Kit& kit);
ui::Color navHoverFill(const Kit& kit);
// By tone (0 to 4); any other value is the tertiary text colour.
ui::Color navStatusColor(const Kit& kit, int tone);

// The flyout menu of a section in the compact rail: its entries and what
// a pick does ("i:<id>" picks, "ph" and "more" issue commands).
struct NavFlyoutEntry {
  std::string ID, Label, Icon, Count, Swatch;
  bool Checked = false, Separator = false;
};
std::vector<NavFlyoutEntry> navFlyoutEntries(const NavState& state, const SidebarNavSection& section);
void navApplyFlyoutPick(NavState* state, const SidebarNavSection& section, std::string_view picked);

}  // namespace kivo::desktopkit
