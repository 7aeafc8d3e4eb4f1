// The desktop program's platform actions bound into a new main window:
// the settings pages' data folder, preferences backup, diagnostics,
// notification and command-line install hooks, the save dialog of every
// export (the audit export included), and the system colour scheme. The
// main window's package draws and decides; what touches files, dialogs,
// the session bus or other programs lives here, in the program, where the
// toolkit is.
//
// Each hook record the pages hold carries a generation; binding again
// replaces the record with the next generation, so answers of hooks bound
// earlier are dropped.
//
// Thread-safety: BindPlatformHooks on the UI thread, before the window's
// first frame; the hooks run on the window's workers, the dialogs on the
// UI thread while the worker waits.
#pragma once

#include <functional>
#include <string>

#include "app/desktop/cmd/kivo-desktop/cli_install_actions.h"
#include "app/desktop/cmd/kivo-desktop/desktop_exports.h"
#include "app/desktop/cmd/kivo-desktop/notification_settings.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/history/export_action.h"
#include "app/desktop/internal/desktopui/settings/settings_state.h"

namespace kivo::desktop {

struct PlatformHookDeps {
  ExportHookDeps exports;  // profile, client, language, dialogs, folder opener
  // The running program's path ("" when unknown: the install is then
  // unavailable); its directory holds the shipped `kivo`.
  std::string executable;
  std::function<bool()> notifications_supported;  // unset: unsupported
  std::function<bool()> system_dark;               // unset: light
  // The save dialog of exports; unset: the toolkit's (through `exports`).
  desktopui::saveFileDialog save_dialog;
};

// The adapters, apart so that tests can check them without a window.
desktopui::cliInstallResult CliResult(const cliinstall::Answer& a);
desktopui::notificationSettingsState NotificationState(const NotificationSettingsHooks& h);
// The toolkit's save dialog with the filters the export's type calls for.
desktopui::saveFileDialog ToolkitSaveDialog(const ExportDialogs& dialogs);

void BindPlatformHooks(desktopui::Desktop& d, const PlatformHookDeps& deps);

}  // namespace kivo::desktop
