// The settings workspace: a sidebar of eleven sections in three groups and
// the page of the selected one, drawn each frame on a working copy of the
// loaded configuration that is saved, at most once, at the end of the frame.
//
// Save model. Each frame the dispatcher copies the mirror's configuration,
// hands the copy and a changed flag to the page, and when the flag is set
// saves the copy through the mirror (saveLiveConfigTOMLThen): the new
// settings show at once, the file is edited key by key against the revision
// the copy was taken from, and a refused save puts the previous settings
// back unless a newer configuration arrived meanwhile. While a mutation
// runs (`busy`) pages ignore changes, so the control shows the saved value
// again next frame; controls are drawn disabled once the busy indicator is
// due (showBusy: 120 ms).
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopui {

struct settingsWorkspaceView {
  desktopkit::SplitViewProps props;  // Title, Sidebar and SidebarToggleLabel filled
  desktopkit::Builder content;       // the pane with the selected page
};

// The window frame builds a frame of the workspace from these
// (settingsWorkspace of room_contexts.h).

// Puts "general" in place of the ids that stand for it in the selected
// section.
void normalizeSettingsSection(const settingsView& s);

struct settingsSections {
  std::vector<desktopkit::SidebarNavSection> sections;  // translated, with indicators
  std::string title;                                    // the selected section's label, translated
};
settingsSections settingsSidebarSections(const settingsView& s);

// The sidebar of `sections`; a pick opens its section.
void settingsSidebar(const settingsView& s, const desktopkit::Kit& kit, ui::Ui& ui,
                     const std::vector<desktopkit::SidebarNavSection>& sections);

// The pane titled `title` with the selected page (settingsPageContent).
void settingsPane(settingsView& s, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                  const std::string& title);

// Draws the selected page on a working copy of the loaded configuration
// and saves the copy, at most once, when the page changed it.
void settingsPageContent(settingsView& s, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);

}  // namespace kivo::desktopui
