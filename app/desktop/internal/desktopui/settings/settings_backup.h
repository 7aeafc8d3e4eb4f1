// The backup group of the storage page: export the portable preferences
// (settings_backup_document.h) to a new file, or import such a file through
// a preview of every preference it would change and a confirmation.
//
// The group never edits the page's working copy: an import is saved by a
// save of its own, and only when the configuration still has the revision
// the preview was computed against (the service refuses the save
// otherwise too). The file dialogs and the file access are the session's
// hooks (backupSettingsState), run on a task of their own under a
// 300-second limit; the group never touches the file system. Every toast
// of the group has the id "backup-feedback".
//
// Thread-safety: the window's UI thread; the hooks run on their task.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_state.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"
#include "internal/localapi/client.h"

namespace kivo::desktopui {

inline constexpr std::string_view kBackupToast = "backup-feedback";

// The check of a backup file against a configuration state (the service's
// record: "config", "revision", "error") and the comparison, free of side
// effects. Errors are the document's texts, "settings backup or current
// configuration is unavailable" and "settings backup values are invalid".
Result<backupPreview> previewPortableSettings(std::string_view bytes, const api::Json& state);

// The text a preview row shows for a value (its JSON text) of `key`.
std::string backupDisplayValue(const frameContext& f, std::string_view key, std::string_view json);

// Starts an export (true) or an import (false); nothing without the live
// state loaded, while a mutation or a file action runs, or without the
// hook.
void runBackupAction(settingsView& s, bool exportFile);
// Builds the preview from the bytes read, against `state` (the state
// copied when the import began).
void prepareBackupImport(settingsView& s, std::string_view bytes, const api::Json& state);
// Saves the previewed configuration, unless the configuration changed.
void confirmBackupImport(settingsView& s);

// The group, the preview card and the confirmation dialog.
void backupSettingsContent(settingsFrame& f);

}  // namespace kivo::desktopui
