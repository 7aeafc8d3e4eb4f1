// The settings pages' small shared pieces: a status pill, a note line
// between a group's rows, an information card, a footer bar with a
// message and trailing buttons, and a row whose control is one button. They keep no state: each call builds its
// elements in the current frame under fixed keys and returns the outer
// element; every colour is looked up in the kit's theme on each call, so a
// scheme change shows in the next frame. Texts arrive translated.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <string_view>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

// `tone` numbers as the kit's StatusTone (0 neutral ... 4 error); any other
// value draws neutral.
ui::Interaction settingsPill(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view label, int tone, bool dot,
                             bool mono);
ui::Interaction settingsNoteRow(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view text);
ui::Interaction subtleInfoCard(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view title, std::string_view text);
// `actions` (may be empty) draws the trailing buttons into the bar's
// right-packed "actions" row.
ui::Interaction settingsFooterBar(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view message, bool warning,
                                  const std::function<void()>& actions);


// A settings row (the kit's SettingsRow under `rowKey`) whose control is
// one small button under `buttonKey`; `button.Size` is made small.
struct settingsButtonRowProps {
  std::string_view rowKey, label, description;
  bool dimmed = false;
  std::string_view buttonKey, buttonText;
  desktopkit::ButtonProps button;
};
// `clicked` runs, inside the row, in the frame the button is clicked.
void settingsButtonRow(ui::Ui& ui, const desktopkit::Kit& kit, const settingsButtonRowProps& p,
                       const std::function<void()>& clicked);

}  // namespace kivo::desktopui
