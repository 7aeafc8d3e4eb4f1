// The classifier's rules editor, drawn on the built-in classifier's plug-in
// page below its policy group: the built-in rules the user may switch, the
// default expression rules that can be switched off, the user's own rules
// with an inline editor, and a note on Lua rules.
//
// Every change edits the instance record of the page's configuration copy
// and saves the copy at once through the mirror; a rule set is checked with
// the classifier's own constructor first, so the page never sends what the
// service would refuse to build. The editor's state is the settings view's
// host record `classification`, kept with the plug-in pages' state
// (account_state.h).
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

inline constexpr std::string_view kClassifyInvalidToast = "classify-invalid";

// `copy` is the frame's configuration copy owning its instance map, `inst`
// the classifier's instance record taken from it; both may be changed.
void classificationRules(const settingsView& s, ui::Ui& ui, const desktopkit::Kit& kit, localconfig::Config& copy,
                         localconfig::Instance& inst);

}  // namespace kivo::desktopui
