// The action dock: the floating bar under the history detail from which
// the selected item is copied, sent to one device or all of them, pinned
// or handed to a "more" action. ActionDock is called every frame with the
// props and returns what the user did in that frame; the caller acts on it.
//
// Phases: "idle" (one row of controls), "pick" (device chips inline for up
// to three devices, a sheet with search for four or more) and "sending"
// (a status row). The glass background springs between the phases' sizes
// and the phase's layer fades and scales in and out; under reduced motion
// neither happens.
//
// Keyboard (Escape, Up/Down in the sheet, digits 1 to 6 picking the n-th
// visible device while the search is empty) acts on key presses, the
// system's repeat included, and only while the focus is inside the dock or
// on no text input at all: a digit typed into some other field is that
// field's, and a held arrow moves one row per repeat, not one per frame.
// The sheet's own search field is inside the dock, so a digit typed there
// while it is still empty picks.
//
// What outlives a frame is an actionDockState in the local state of the
// dock's root element ("desktopkit.actiondock.state"). The dock has no
// timers: only a running morph or layer transition asks for frames.
//
// Thread-safety: the window's UI thread, during the frame build; the
// caller's picker flag is read and written in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopkit/motion.h"

namespace kivo::desktopkit {

struct ActionDockTarget {
  std::string ID;
  std::string Name;
  bool Online = false;
  std::string LinkTag;  // badge in the sheet; empty: none
  bool Disabled = false;
};

struct ActionDockTransfer {
  bool Sending = false;
  std::string StatusLabel;        // "正在发送…" when empty
  std::optional<double> Progress;  // percent; absent: unknown
  bool CanCancel = false;
  std::string CancelLabel;  // "取消" when empty
};

struct ActionDockProps {
  bool Floating = false;
  std::string CopyLabel, CopiedLabel, CopyHint;
  bool Copied = false;
  std::string SendLabel, SendToPrefix, AllLabel, SearchPlaceholder;
  std::string OnlineLabel, OfflineLabel, RecentLabel, CloseLabel;
  std::string LastTargetID;
  std::vector<ActionDockTarget> Targets;
  bool SendBusy = false;
  bool* PickerOpen = nullptr;  // null: the dock keeps its own flag
  bool ShowPin = false, Pinned = false;
  std::string PinLabel;
  bool PinDisabled = false;
  std::string MoreLabel, MoreIcon;
  std::vector<MenuEntry> MoreEntries;  // empty: no more button
  bool MoreDisabled = false;
  ActionDockTransfer Transfer;
};

// All empty unless the user acted in this frame.
struct ActionDockResult {
  bool Copy = false;
  std::string SendTo;  // a device id, or "all"
  bool TogglePin = false;
  std::string MenuAction;
  bool CancelSend = false;
};

struct actionDockState {
  bool initialized = false;
  bool morphing = false;
  bool seedMorph = false;
  bool pickerOpen = false;
  bool moreOpen = false;
  std::string search;
  int activeIndex = 0;
  std::string lastPhase;
  float lastRowW = 0;
  MorphBox lastBox;
};

ActionDockResult ActionDock(const Kit& kit, ui::Ui& ui, const ActionDockProps& p);

// The devices matching `query` (trimmed, lower-cased, a substring of the
// lower-cased name): the preferred one first when online, the other
// online ones, then the offline ones, each in input order.
std::vector<ActionDockTarget> filterDockTargets(const std::vector<ActionDockTarget>& targets,
                                                std::string_view preferred_id, std::string_view query);
// The glass background's target size for a phase ("idle", "pick",
// "sending"), from the sheet's layout sizes or the measured row width.
MorphBox estimateDockBox(std::string_view phase, bool sheet, const std::vector<ActionDockTarget>& visible,
                         const ActionDockProps& p, float sheet_width, float last_row_width);
// The sheet's width for a dock laid out `dock_width` wide last frame
// (0: not yet laid out).
float dockSheetWidth(float dock_width);
// The name itself up to 10 code points, else its first 9 and "…".
std::string truncateDockName(std::string_view name);

// The dock's glass on Current().
void dockSurface(const Kit& kit, ui::Ui& ui, float radius);
// A device's status dot.
void statusDot(const Kit& kit, ui::Ui& ui, bool online);

ui::Interaction renderDockIdle(const Kit& kit, ui::Ui& ui, actionDockState& st, bool* picker_open,
                               ActionDockResult& r, const ActionDockProps& p);
ui::Interaction renderDockSending(const Kit& kit, ui::Ui& ui, ActionDockResult& r, const ActionDockTransfer& t);
ui::Interaction renderDockInlinePicker(const Kit& kit, ui::Ui& ui, bool* picker_open,
                                       const std::vector<ActionDockTarget>& visible, ActionDockResult& r,
                                       const ActionDockProps& p);
// `picked_by_key`: a digit chose a device this frame, so what the search
// field took of that key is undone.
ui::Interaction renderDockSheetPicker(const Kit& kit, ui::Ui& ui, actionDockState& st, bool* picker_open,
                                      const std::vector<ActionDockTarget>& visible, ActionDockResult& r,
                                      float sheet_width, const ActionDockProps& p, bool picked_by_key);

}  // namespace kivo::desktopkit
