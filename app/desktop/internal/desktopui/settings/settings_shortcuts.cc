/*
 * Draws the shortcut page and records new key bindings. Each row shows an action's bindings as
 * chips, and a click on one points the single shared editor state at that action and index, which
 * opens the recording popover there. Key events build up a chord in the editor; confirming,
 * removing, resetting and clearing on a row all go through applyShortcut, which checks the edited
 * table before it touches the config copy. A true result travels back up through the drawing
 * functions and ends as f.changed. The copy holds overrides alone, so an action without an entry
 * falls back to its defaults.
 */
#include "app/desktop/internal/desktopui/settings/settings_shortcuts.h"

#include <array>
#include <utility>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/settings/keyboard_commands.h"
#include "app/desktop/internal/desktopui/settings/settings_wayland.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/popover.h"
#include "internal/desktopkeys/desktopkeys.h"

namespace kivo::desktopui {
namespace {

using desktopkeys::Overrides;

struct scopeGroup {
  std::string_view scope, title;
};
// Also the order of the groups on the page. The scope must equal the catalogue's scope text
// exactly; an action whose scope is not listed here gets no row.
constexpr std::array<scopeGroup, 5> kScopes{{
    {"global", "全局快捷键"},
    {"stack", "悬浮模式（仅悬浮时临时生效）"},
    {"window", "主窗口"},
    {"history", "历史记录"},
    {"panel", "快捷面板"},
}};

// Limits adding alone: at 8 bindings the "+" chip disappears, while a longer stored list is still
// shown in full and can be edited.
constexpr size_t kMaxBindings = 8;

// Holds just the stored overrides; actions that run on their defaults are absent from the result.
Overrides overridesOf(const localconfig::Config& c) {
  Overrides out;
  for (const auto& [id, list] : c.desktop.shortcuts) out[id] = list;
  return out;
}

// The actions whose stored bindings already have a problem: their rows say
// so, and only their own reset (or the reset of all) clears it.
std::vector<std::string> problemActions(const localconfig::Config& c) {
  std::vector<std::string> out;
  for (const auto& p : desktopkeys::Problems(overridesOf(c), c.desktop.QuickPanelShortcutForPlatform())) {
    // One action can be reported more than once; it is kept once, in the order of its first
    // report.
    if (std::find(out.begin(), out.end(), p.id) == out.end()) out.push_back(p.id);
  }
  return out;
}

// One drawn key cap of a recorded chord.
void recordedShortcutKey(settingsFrame& f, std::string_view key, const std::string& chord) {
  ui::Style cap;
  cap.axis = ui::Axis::Row;
  cap.height = 26;
  cap.padding = ui::Edges::XY(8, 0);
  cap.radius = ui::Corners::All(5);
  cap.border_width = 1;
  cap.border_color = f.kit.Color("border-button-default");
  cap.background = f.kit.SubtleCardSurface();
  cap.align_items = ui::Align::Center;
  cap.justify = ui::Align::Center;
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, cap);
  f.kit.Text(f.ui, desktopkeys::formatShortcutBindings({chord}),
             {.Role = desktopkit::TextSmall, .Strong = true, .SingleLine = true});
  f.ui.Close();
}

// The recording popover's buttons; true when the copy changed.
bool renderShortcutRecordActions(settingsFrame& f, const std::string& action,
                                 const std::vector<std::string>& shown) {
  shortcutEditorState& ed = f.room->state.shortcutEditor;
  bool changed = false;
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.justify = ui::Align::SpaceBetween;
  row.align_items = ui::Align::Center;
  row.gap = 6;
  f.ui.Key("actions");
  f.ui.Open(ui::Kind::Box, row);
  f.kit.Text(f.ui, f.tr("Enter 确认 · Esc 取消"), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
  ui::Style buttons;
  buttons.axis = ui::Axis::Row;
  buttons.gap = 6;
  f.ui.Open(ui::Kind::Box, buttons);
  // The sign is tested before the cast, because -1 as a size_t would be huge. The upper bound also
  // covers an index left over from a list that has since become shorter.
  const bool atBinding = ed.index >= 0 && static_cast<size_t>(ed.index) < shown.size();
  if (atBinding) {
    f.ui.Key("remove");
    if (desktopkit::Button(f.kit, f.ui, f.tr("移除"),
                           {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall})
            .clicked &&
        !f.busy()) {
      // Edits a copy, because the config changes through applyShortcut alone. Removing index 0 of
      // two bindings leaves the second; removing the sole binding stores an empty list, which
      // means unbound and not the default.
      std::vector<std::string> rest = shown;
      rest.erase(rest.begin() + ed.index);
      changed = applyShortcut(*f.room, f.copy, action, rest);
    }
  }
  f.ui.Key("save");
  if (desktopkit::Button(f.kit, f.ui, f.tr("确认"),
                         {.Variant = desktopkit::ButtonPrimary,
                          .Size = desktopkit::SizeSmall,
                          .Disabled = f.showBusy() || ed.value.empty()})
          .clicked &&
      !changed) {
    // Drops an Enter still waiting in the editor, so the same chord is not applied a second time
    // on the next frame.
    ed.confirm = false;
    if (!f.busy() && !ed.value.empty()) {
      changed = applyShortcut(*f.room, f.copy, action, desktopkeys::mergeShortcutBinding(shown, ed.index, ed.value));
    }
  }
  f.ui.Close();
  f.ui.Close();
  return changed;
}

// The popover's contents; true when the copy changed.
bool recordShortcut(settingsFrame& f, const std::string& action, const std::vector<std::string>& shown) {
  shortcutEditorState& ed = f.room->state.shortcutEditor;
  ui::Style keys;
  keys.axis = ui::Axis::Row;
  keys.wrap = true;
  keys.gap = 6;
  keys.min_height = 30;
  keys.align_items = ui::Align::Center;
  f.ui.Key("keys");
  ui::Interaction area = f.ui.Open(ui::Kind::Box, keys);
  {
    ui::Element& e = f.ui.Current();
    e.hit = true;
    e.focusable = true;
    e.role = "group";
    e.label = f.tr("按下一组或两组组合键");
  }
  // The area takes the focus when the popover opens, and on a click.
  bool& focusedOnce = f.ui.State<bool>("focused-once", false);
  // Without the remembered flag the area would take the focus back on each frame, and the buttons
  // below could not keep it.
  if (!focusedOnce || area.clicked) {
    f.ui.Focus(area.id);
    focusedOnce = true;
  }
  // Runs before the keys are drawn, so a stroke shows in the same frame. Escape empties the editor
  // here; the rest of the popover is still drawn once, and the chip then sees the empty id and
  // gives up the popover.
  for (const ui::InputEvent& e : f.ui.EditEvents(area)) handleShortcutRecordInput(ed, e);
  if (ed.value.empty()) {
    f.kit.Text(f.ui, f.tr("按下组合键"), {.Role = desktopkit::TextSmall, .Tone = desktopkit::ToneSecondary});
  } else {
    // The value holds one chord, or two joined by a space. Without a space `space` is npos and the
    // substring below is the whole value.
    const size_t space = ed.value.find(' ');
    recordedShortcutKey(f, "first", ed.value.substr(0, space));
    if (space != std::string::npos) {
      f.ui.Key("sequence-arrow");
      f.kit.Text(f.ui, "→", {.Role = desktopkit::TextSmall, .Tone = desktopkit::ToneTertiary});
      f.ui.Current().role = "presentation";
      recordedShortcutKey(f, "second", ed.value.substr(space + 1));
    }
  }
  f.ui.Close();
  if (!ed.error.empty()) {
    f.ui.Key("error");
    f.kit.Text(f.ui, f.tr(ed.error), {.Role = desktopkit::TextSmall, .Tone = desktopkit::ToneError});
    f.ui.Current().role = "alert";
  }
  return renderShortcutRecordActions(f, action, shown);
}

// One chip (index -1: the "+" or the unbound chip) and, while it is the
// editor's, its popover; true when the copy changed.
bool renderShortcutChipButton(settingsFrame& f, const std::string& action, int index, const std::string& key,
                              const std::string& text, const std::vector<std::string>& shown) {
  shortcutEditorState& ed = f.room->state.shortcutEditor;
  f.ui.Key(key);
  ui::ButtonState chip = desktopkit::Button(f.kit, f.ui, text,
                                            {.Variant = desktopkit::ButtonSecondary,
                                             .Size = desktopkit::SizeSmall,
                                             .Label = f.tr("录制快捷键") + " " + text,
                                             .Disabled = f.showBusy()});
  if (chip.clicked && !f.busy()) {
    // One popover at a time: this chip's replaces any other.
    ed = {};
    ed.id = action;
    ed.index = index;
  }
  // A chip the editor does not point at ends here. The chip just clicked goes on and opens its
  // popover in the same frame.
  if (ed.id != action || ed.index != index) return false;
  // Applies the Enter recorded in the previous frame. The flag is cleared first, so a refused
  // chord is not retried each frame. On refusal control falls through and the popover is drawn
  // again with the error applyShortcut left in the editor.
  if (ed.confirm) {
    ed.confirm = false;
    if (!f.busy() && !ed.value.empty() &&
        applyShortcut(*f.room, f.copy, action, desktopkeys::mergeShortcutBinding(shown, ed.index, ed.value))) {
      f.ui.Focus(chip.id);
      return true;
    }
  }
  ui::Style box;
  // The popover takes 92 percent of the window up to 284: a window 300 wide gives 276, one 400
  // wide gives 284.
  box.width = std::min(284.f, std::max(0.f, f.ui.width() * 0.92f));
  box.radius = ui::Corners::All(10);
  box.padding = ui::Edges::XY(12, 10);
  box.margin = ui::Edges::XY(0, 6);
  box.gap = 8;
  box.background = f.kit.Color("background-primary-default");
  box.border_width = 1;
  box.border_color = f.kit.Color("border-button-default");
  ui::PopoverBase pop(f.ui, chip);
  bool changed = false;
  if (pop.Begin(true, {})) {
    f.ui.Key("record");
    f.ui.Open(ui::Kind::Box, box);
    f.ui.Current().role = "dialog";
    f.ui.Current().label = f.tr("录制快捷键");
    changed = recordShortcut(f, action, shown);
    f.ui.Close();
    pop.End();
    // Enter is stored by the next frame (above), which nothing else may
    // bring soon: ask for it.
    if (f.room->state.shortcutEditor.confirm) f.ui.RequestRedraw();
  }
  // Three ways end the recording: an applied edit, a dismissed popover, and Escape, which empties
  // the id. A dismissal must also close the editor state, or the chip would open the popover again
  // on the next frame. In each case the focus returns to the chip.
  if (changed || pop.dismissed() || f.room->state.shortcutEditor.id.empty()) {
    if (pop.dismissed()) f.room->state.shortcutEditorClose();
    f.ui.Focus(chip.id);
  }
  return changed;
}

// The row's chips; true when the copy changed.
bool renderShortcutChips(settingsFrame& f, const std::string& action, const std::vector<std::string>& shown) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.wrap = true;
  row.gap = 6;
  row.align_items = ui::Align::Center;
  f.ui.Key("chips");
  f.ui.Open(ui::Kind::Box, row);
  bool changed = false;
  // The loop goes on after a change, and |= does not short-circuit, so the remaining chips are
  // still drawn. `shown` is the row's own copy of the list and does not move under the loop when
  // the config changes.
  for (size_t i = 0; i < shown.size(); ++i) {
    changed |= renderShortcutChipButton(f, action, static_cast<int>(i), "edit-" + std::to_string(i),
                                       desktopkeys::formatShortcutBindings({shown[i]}), shown);
  }
  // An unbound action still needs something to click: its one chip reads "关闭" and records with
  // index -1, just like "+".
  if (shown.empty()) {
    changed |= renderShortcutChipButton(f, action, -1, "edit-empty", f.tr("关闭"), shown);
  } else if (shown.size() < kMaxBindings) {
    changed |= renderShortcutChipButton(f, action, -1, "add-binding", "+", shown);
  }
  f.ui.Close();
  return changed;
}

// The row's menu: reset to the defaults, or clear; true when the copy changed.
bool bindingMenu(settingsFrame& f, const std::string& action, const std::vector<std::string>& shown) {
  // Tests whether an entry exists, not whether it differs from the defaults. An entry equal to the
  // defaults, or an empty one, can therefore still be reset.
  const bool overridden = f.copy.desktop.shortcuts.Contains(action);
  f.ui.Key("binding-menu");
  auto r = desktopkit::ToolbarIconMenu(
      f.kit, f.ui,
      {.Entries = {{.ID = "reset", .Label = f.tr("恢复默认"), .Disabled = f.showBusy() || !overridden},
                   {.ID = "clear", .Label = f.tr("清除绑定"), .Disabled = f.showBusy() || shown.empty()}},
       .Icon = "more",
       .Label = f.tr("更多操作"),
       .Disabled = f.showBusy()});
  if (r.Picked.empty() || f.busy()) return false;
  // nullopt deletes the entry, which brings the defaults back; the empty list of the next line is
  // stored and leaves the action without a binding.
  if (r.Picked == "reset" && overridden) return applyShortcut(*f.room, f.copy, action, std::nullopt);
  if (r.Picked == "clear" && !shown.empty()) return applyShortcut(*f.room, f.copy, action, std::vector<std::string>{});
  return false;
}

}  // namespace

// The first match wins: the stored override, then for the quick panel its separate setting, then
// the catalogue's defaults. An empty override counts as a match and means unbound; an unknown
// action gives an empty list.
std::vector<std::string> shownShortcutList(const localconfig::Config& copy, std::string_view action) {
  if (const auto* list = copy.desktop.shortcuts.Find(action)) return *list;
  if (action == "global.toggleQuickPanel" && !copy.desktop.quick_panel_shortcut.empty()) {
    return {copy.desktop.QuickPanelShortcutForPlatform()};
  }
  for (const auto& a : desktopkeys::Catalogue()) {
    if (a.id == action) return a.defaults;
  }
  return {};
}

// Two bindings A and B give "A / B"; an unbound quick panel gives an empty string.
std::string quickPanelChord(const localconfig::Config& copy) {
  std::string joined;
  for (const std::string& c : shownShortcutList(copy, "global.toggleQuickPanel")) {
    if (!joined.empty()) joined += " / ";
    joined += c;
  }
  return joined;
}

// Stores the list for the action, or deletes its entry when `list` is nullopt. On a refusal it
// returns false and leaves the copy unchanged; the caller marks the page as changed when it
// returns true.
bool applyShortcut(settingsView& s, localconfig::Config& copy, const std::string& action,
                   const std::optional<std::vector<std::string>>& list) {
  const Overrides before = overridesOf(copy);
  Overrides after = before;
  if (list) {
    after[action] = *list;
  } else {
    after.erase(action);
  }
  // Only what this edit brings in is refused: a problem the stored table
  // already had stays on its own row and blocks nothing else.
  if (!desktopkeys::ValidateEdit(before, after, copy.desktop.QuickPanelShortcutForPlatform())) {
    shortcutEditorState& ed = s.state.shortcutEditor;
    // An edit from the popover shows its error there. An edit from the row's menu has no popover
    // for this action, so it sets the window's message and raises a toast instead.
    if (ed.id == action) {
      ed.error = std::string(kShortcutConflict);
    } else {
      if (s.mirror.setMessage) s.mirror.setMessage(std::string(kShortcutConflict));
      revorir::ToastOptions o;
      o.ID = std::string(kShortcutConflictToast);
      settingsToast(s.frame, "warning", s.tr(kShortcutConflict), o);
    }
    return false;
  }
  if (list) {
    copy.desktop.shortcuts.Set(action, *list);
  } else {
    copy.desktop.shortcuts.Erase(action);
  }
  // Closes the editor whatever action it was on, so a menu edit on one row also ends a recording
  // on another.
  s.state.shortcutEditorClose();
  return true;
}

// Returns true when the recorder has consumed the event, and false when it is left to others.
bool handleShortcutRecordInput(shortcutEditorState& editor, const ui::InputEvent& e) {
  if (e.type != ui::InputEvent::Type::Key && e.type != ui::InputEvent::Type::Text) return false;
  if (e.type == ui::InputEvent::Type::Key) {
    const std::string_view key = e.key;
    // Tab and Shift+Tab are left to move the focus, so the keyboard can reach the popover's
    // buttons. Tab with another modifier goes on and can be recorded.
    if ((key == "tab" || key == "Tab") && (e.mods & ~ui::kShift) == 0) return false;
    // A held key must not count as a second stroke, or holding A would record "A A".
    if (e.repeat) return true;
    // Just the bare Enter confirms; with a modifier it is recorded like other keys. The chip
    // applies the flag on the next frame.
    if ((key == "enter" || key == "Enter") && e.mods == 0) {
      editor.confirm = true;
      return true;
    }
    if ((key == "escape" || key == "Escape") && e.mods == 0) {
      // Resets the action id as well as the chord, which is what makes the chip drop its popover.
      editor = {};
      return true;
    }
  } else if (e.repeat) {
    return true;
  }
  auto stroke = frameStroke(e);
  // A key event that yields no stroke is still consumed, while a text event without one is passed
  // on.
  if (!stroke) return e.type == ui::InputEvent::Type::Key;
  std::string chord = desktopkeys::recordStroke(stroke->mods, stroke->key);
  if (chord.empty()) return true;
  // A binding has at most two chords, so a third starts over: A gives "A", then B gives "A B",
  // then C gives "C".
  if (editor.value.find(' ') != std::string::npos) editor.value.clear();
  editor.value = editor.value.empty() ? chord : editor.value + " " + chord;
  // The old error belonged to the previous value and no longer applies.
  editor.error.clear();
  return true;
}

void shortcutSettingsPage(settingsFrame& f) {
  // Worked out once, before the rows can edit the copy, so a conflict that an edit clears leaves
  // its row on the next frame.
  const std::vector<std::string> problems = problemActions(f.copy);
  for (const auto& g : kScopes) {
    settingsGroup(f, g.scope, g.title, [&] {
      for (const auto& a : desktopkeys::Catalogue()) {
        if (a.scope != g.scope) continue;
        // Taken by value: applyShortcut may replace the stored list while this row's chips and
        // menu are still using it.
        const std::vector<std::string> shown = shownShortcutList(f.copy, a.id);
        const bool problem = std::find(problems.begin(), problems.end(), a.id) != problems.end();
        f.ui.Key(a.id);
        desktopkit::SettingsRow(f.kit, f.ui, f.tr(a.label), problem ? f.tr(kShortcutConflict) : std::string(),
                                false, nullptr, [&] {
                                  ui::Style control;
                                  control.axis = ui::Axis::Row;
                                  control.gap = 6;
                                  control.align_items = ui::Align::Center;
                                  f.ui.Open(ui::Kind::Box, control);
                                  // Two separate statements, so the menu is drawn even when a chip
                                  // has just changed the copy.
                                  if (renderShortcutChips(f, a.id, shown)) f.changed = true;
                                  if (bindingMenu(f, a.id, shown)) f.changed = true;
                                  f.ui.Close();
                                });
      }
      if (g.scope == "global") waylandShortcutExportRow(f, &f.copy.desktop);
    });
  }
  f.ui.Key("reset-shortcuts");
  const bool any = !f.copy.desktop.shortcuts.empty();
  if (desktopkit::Button(f.kit, f.ui, f.tr("全部恢复默认"),
                         {.Variant = desktopkit::ButtonSecondary, .Disabled = f.showBusy() || !any})
          .clicked &&
      !f.busy() && any) {
    // Clears the overrides alone. The separate quick panel setting stays, so that action returns
    // to it when it is set and to the catalogue's default otherwise.
    f.copy.desktop.shortcuts = {};
    // The editor's index pointed into a list that this reset may have replaced.
    f.room->state.shortcutEditorClose();
    f.changed = true;
  }
}

}  // namespace kivo::desktopui
