/*
 * Converts what the program's platform code returns into the types the settings pages hold, and
 * installs the resulting functions in a window's view state. BindPlatformHooks is the entry point:
 * it builds hook records from its dependencies, passes the notification and command-line ones
 * through the adapters, and stores the functions page by page. The audit exporter is built last
 * because it takes the save dialog stored near the start.
 */
#include "app/desktop/cmd/kivo-desktop/main_window_hooks.h"

#include <filesystem>
#include <utility>

#include "app/desktop/cmd/kivo-desktop/shortcut_permissions.h"
#include "app/desktop/internal/cue/open_effect.h"
#include "app/desktop/internal/desktopui/audit/audit_management.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/notifications/notifications.h"

namespace kivo::desktop {

namespace dui = desktopui;

dui::cliInstallResult CliResult(const cliinstall::Answer& a) {
  dui::cliInstallResult r;
  // The state is copied before the error is looked at, so a failed answer still tells the page
  // what is installed.
  r.status = {a.state.bin, a.state.installed, a.state.complete};
  if (!a.error) return r;
  // The three situations the page explains in its own words; anything
  // else is a failure it shows as one.
  if (a.error->Is(cliinstall::kErrExistingCommand)) {
    r.problem = "conflict";
  } else if (a.error->Is(cliinstall::kErrRestrictedPackage)) {
    r.problem = "restricted";
  } else if (a.error->Is(cliinstall::kErrShippedPairUnavailable)) {
    r.problem = "missing-pair";
  }
  // An error of another kind gets here with an empty problem, so "disk full" shows only through
  // err and detail.
  r.err = Fail(*a.error);
  r.detail = a.detail;
  return r;
}

dui::notificationSettingsState NotificationState(const NotificationSettingsHooks& h) {
  dui::notificationSettingsState n;
  n.generation = h.generation;
  // The page knows one "cannot do that here" error; the notification
  // package says it in its own kind.
  auto unsupported = [](Status st) -> Status {
    // Success and other errors pass through unchanged; only the unsupported kind is swapped.
    if (!st && st.error().Is(notifications::kErrUnsupported)) return Fail(dui::kUnsupportedOperation);
    return st;
  };
  // A hook that is not set stays unset in the result, so the page can test for it before calling.
  if (h.read) {
    n.read = [read = h.read](const runtime::Context& ctx) -> Result<std::string> {
      NotificationReading got = read(ctx);
      // An error wins over the status text that came with it, which is dropped.
      if (got.error) return Fail(*got.error);
      return got.status;
    };
  }
  if (h.open) n.open = [open = h.open, unsupported](const runtime::Context& ctx) { return unsupported(open(ctx)); };
  if (h.send_test) {
    n.sendTest = [send = h.send_test, unsupported](const runtime::Context& ctx) { return unsupported(send(ctx)); };
  }
  return n;
}

dui::saveFileDialog ToolkitSaveDialog(const ExportDialogs& dialogs) {
  // The dialog is captured by value, so the returned function does not depend on `dialogs` staying
  // alive.
  return [save = dialogs.save](const std::string& title, const std::string& name,
                               const std::string& mime) -> Result<std::string> {
    // Checked at call time: the returned function can be called even without a dialog and then
    // answers with an error.
    if (!save) return Fail(Error::Coded("unavailable", "no save dialog"));
    std::vector<uigtk::SaveFilter> filters;
    // The filter lookup takes the type first and the name second, the reverse of this function's
    // own parameters.
    for (const dui::exportFilter& f : dui::exportDialogFilters(mime, name)) filters.push_back({f.name, f.extensions});
    return save(title, name, filters);
  };
}

void BindPlatformHooks(dui::Desktop& d, const PlatformHookDeps& deps) {
  dui::viewState& v = d.d();
  dui::settingsPagesState& pages = v.settingsPages;
  const ExportHookDeps& ex = deps.exports;

  v.systemDark = deps.system_dark;
  v.saveExportFile = deps.save_dialog ? deps.save_dialog : ToolkitSaveDialog(ex.dialogs);

  // The export toast's 在文件夹中显示 opens the written file's folder in
  // the file manager.
  v.actionHost.revealExportedFile = [&v](const std::string& path) {
    // Holds the view state by reference, so it must not be called once the window's state is gone.
    // A failed open is reported only if toasts exist.
    if (cue::ExecuteOpenEffect("reveal", path)) return;
    if (v.toasts) v.toasts->Error(v.tr("无法打开文件夹。"));
  };

  pages.storage.openDirectory = MakeStorageHooks(ex, 0).open_directory;
  BackupSettingsHooks backup = MakeBackupHooks(ex, 0);
  pages.backup.exportBackup = std::move(backup.export_backup);
  pages.backup.read = std::move(backup.read);
  DiagnosticsHooks diag = MakeDiagnosticsHooks(ex, 0);
  pages.diagnostics.exportLogs = std::move(diag.export_logs);
  pages.diagnostics.openLogs = std::move(diag.open_logs);

  // The records keep their read state; only the hooks and the generation
  // are new.
  dui::notificationSettingsState fresh =
      NotificationState(BindDesktopNotifications(ex.profile, deps.notifications_supported, pages.notifications.generation));
  pages.notifications.read = std::move(fresh.read);
  pages.notifications.open = std::move(fresh.open);
  pages.notifications.sendTest = std::move(fresh.sendTest);
  pages.notifications.generation = fresh.generation;

  BindDesktopShortcutPermissions(v);

  // The current generation goes in and the one returned is stored below, together with the hooks
  // it belongs to.
  CliInstallHooks cli = BindCliInstallActions(deps.executable, pages.cli.generation);
  auto adapt = [](std::function<cliinstall::Answer(const runtime::Context&)> f) -> dui::cliInstallState::Hook {
    // Wrapping an empty function would give a hook that looks set but throws when called, so
    // emptiness is passed on.
    if (!f) return nullptr;
    return [f = std::move(f)](const runtime::Context& ctx) { return CliResult(f(ctx)); };
  };
  pages.cli.read = adapt(std::move(cli.read));
  pages.cli.install = adapt(std::move(cli.install));
  pages.cli.remove = adapt(std::move(cli.remove));
  pages.cli.generation = cli.generation;
  // "/opt/kivo/kivo-desktop" gives "/opt/kivo"; an unknown path gives an empty directory.
  pages.cli.programDir =
      deps.executable.empty() ? std::string() : std::filesystem::path(deps.executable).parent_path().string();

  // A live core's client is preferred to the one in the export dependencies, and its clock to the
  // system clock below.
  api::Client* client = d.live().core ? d.live().core->client : ex.client;
  const std::string language = ex.language ? ex.language() : std::string();
  // The dialog title is translated here, once, so it keeps the language in force at binding.
  dui::setAuditExporter(v.auditTrail,
                        dui::newAuditExportHook(client, v.saveExportFile, i18n::TranslateText(language, "导出审计日志"),
                                                d.live().core ? d.live().core->clock : runtime::SystemClock()));
}

}  // namespace kivo::desktop
