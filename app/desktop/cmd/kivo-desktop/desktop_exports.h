// What the main window's settings pages do to files, dialogs and other
// programs, handed to them as hooks: the portable preferences backup
// written and read back, the diagnostic log archive exported, the logs and
// data folders opened in the file manager, and the launch-at-login state
// refreshed from the helper.
//
// Every file written for the user is new and private: the backup is
// created exclusively with mode 0600 and never overwrites anything; a
// failed backup removes its own file only while the name still refers to
// that very file.
//
// The hook records below are the screens' side of the contract: the gui
// session installs them into the settings pages' states (each group with a
// generation counter) when it starts its runtime.
//
// Thread-safety: the functions keep no state and may be called from any
// worker thread; the dialogs they open run on the UI thread while the
// caller waits. Never call them on the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/uigtk/portal_save.h"
#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

inline constexpr size_t kMaxSettingsBackup = 262144;  // 256 KiB

// The dialogs, a seam for tests. `save` returns "" when the user
// cancelled; `open` no paths.
struct ExportDialogs {
  std::function<Result<std::string>(const std::string& title, const std::string& name,
                                    const std::vector<uigtk::SaveFilter>& filters)>
      save;
  std::function<Result<std::vector<std::string>>(const std::string& title,
                                                 const std::vector<uigtk::SaveFilter>& filters)>
      open;
  static ExportDialogs Toolkit();  // the desktop's own choosers, no parent window
};

// Opens a folder in the desktop's file manager.
using FolderOpener = std::function<Status(const std::string& dir)>;
FolderOpener XdgOpenFolder();  // `xdg-open <dir>`, started detached, no shell

// The default names: "kivo-preferences-20261230T150405.json",
// "kivo-diagnostics-20261230T150405Z.zip".
std::string PreferencesBackupName(std::chrono::system_clock::time_point now);
std::string DiagnosticsArchiveName(std::chrono::system_clock::time_point now);

Result<std::string> WritePortableSettingsBackup(const runtime::Context& ctx, const std::string& path,
                                                std::string_view bytes);
Result<std::string> ReadPortableSettingsBackup(const runtime::Context& ctx, const std::string& path);

// The save dialog, then the log archive; "" when the user cancelled.
Result<std::string> SaveDesktopDiagnosticLogs(const runtime::Context& ctx, const std::string& profile,
                                              api::Client* client, const std::string& language,
                                              const ExportDialogs& dialogs);

Status OpenLogsFolder(const runtime::Context& ctx, const std::string& profile, const FolderOpener& open);
Status OpenDataFolder(const std::string& profile, const FolderOpener& open);

// The hooks as the settings pages' states hold them.
struct BackupSettingsHooks {
  uint64_t generation = 0;
  std::function<Result<std::string>(const runtime::Context&, std::string_view bytes)> export_backup;
  std::function<Result<std::string>(const runtime::Context&)> read;
};
struct DiagnosticsHooks {
  uint64_t generation = 0;
  std::function<Result<std::string>(const runtime::Context&)> export_logs;
  std::function<Status(const runtime::Context&)> open_logs;
};
struct StorageSettingsHooks {
  uint64_t generation = 0;
  std::function<Status()> open_directory;
};

struct ExportHookDeps {
  std::string profile;
  api::Client* client = nullptr;  // the gui's local API client, outlives the hooks
  std::function<std::string()> language;  // the session's current language
  ExportDialogs dialogs = ExportDialogs::Toolkit();
  FolderOpener open_folder = XdgOpenFolder();
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Each group replaces the one before it with generation + 1.
BackupSettingsHooks MakeBackupHooks(const ExportHookDeps& deps, uint64_t previous_generation);
DiagnosticsHooks MakeDiagnosticsHooks(const ExportHookDeps& deps, uint64_t previous_generation);
StorageSettingsHooks MakeStorageHooks(const ExportHookDeps& deps, uint64_t previous_generation);

// The gui's view of launch at login, refreshed from the helper: with
// `retry` the helper registers again first ("retry-login"), then its
// "status" gives `login_enabled` and `login_error`, handed to `apply`
// (which takes the gui's lock and redraws). Returns at once; the work runs
// in a background task with a 45 s limit. A helper that does not answer
// changes nothing.
void ApplyLoginSettings(const std::string& profile, bool retry,
                        std::function<void(bool enabled, const std::string& error)> apply);
// The same, on the caller's thread and bounded by `ctx`; the failure that
// stopped it, if any.
Status ApplyLoginSettingsNow(const runtime::Context& ctx, const std::string& profile, bool retry,
                             const std::function<void(bool enabled, const std::string& error)>& apply);

}  // namespace kivo::desktop
