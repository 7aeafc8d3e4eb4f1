// The settings pages' small shared pieces: a status pill, a note line
// between a group's rows, an information card, a footer bar with a
// message and trailing buttons, a round selection mark, and a row whose
// control is one button. They keep no state: each call builds its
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
// A row free to narrow below its content that wraps onto more lines, its
// items centred across it `gap` apart.
ui::Style settingsWrapRow(float gap);
// The footer bar's box: a wrapping row across the card, 16 x 10 padded, its
// message and its actions pushed to the two ends.
ui::Style settingsBarStyle(ui::Color background);
// `actions` (may be empty) draws the trailing buttons into the bar's
// right-packed "actions" row.
ui::Interaction settingsFooterBar(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view message, bool warning,
                                  const std::function<void()>& actions);

// A round selection mark: filled with the accent and a white tick when
// `selected`, else an empty ring of the theme colour `ring`.
struct settingsCheckLook {
  float edge = 18;  // the circle's diameter
  float mark = 11;  // the tick's text size
  std::string_view ring;
  std::string_view markKey;  // the tick's element key; empty: unkeyed
};
ui::Interaction settingsCheckCircle(ui::Ui& ui, const desktopkit::Kit& kit, bool selected,
                                    const settingsCheckLook& look);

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
