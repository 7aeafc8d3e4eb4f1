// Audit management: exporting the trail to a file, its retention, clearing.
//
// The export runs through a hook the GUI session installs (setAuditExporter)
// on a task of its own, so a long export never holds back the list; the
// retention and the clear are worker jobs of 15 s. At most one export and
// one write (retention or clear) run per window; they may overlap.
//
// The hook newAuditExportHook builds asks for the destination first and
// only then starts the 300 s limit of the export itself: the time the user
// spends in the save dialog is not the service's.
//
// exportAuditToPath never shows a half-written file: the export streams
// into a private temporary sibling (".kivo-audit-" + 26 base32 characters,
// created exclusively with mode 0600) that is renamed over the destination
// once the service's completion receipt has arrived and the destination
// was seen unchanged (same file, size and time, or still absent); the
// temporary file is removed on every other way out. A destination that is
// not a regular file (a directory, a link, a device) is refused before
// anything is written. The finished file keeps the temporary's mode 0600:
// an audit trail is for its owner.
//
// Thread-safety: the state and the view functions are the UI thread's;
// exportAuditToPath and the hook block and run on a task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/history/export_action.h"
#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "internal/localapi/records_desktop.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct auditTrailState;
struct auditView;

// (context, format "jsonl" or "csv", query) → the absolute path written, ""
// when the user cancelled (no error then).
using auditExportHook =
    std::function<Result<std::string>(const runtime::Context&, const std::string&, const api::AuditListQuery&)>;

struct auditManagementState {
  auditExportHook exporter;  // unset until the session installs it
  bool exportOpen = false, retentionOpen = false, clearOpen = false;
  std::string format = "jsonl";  // "jsonl" or "csv"
  std::string scope = "filtered";  // "filtered" or "selected"
  std::string retention;   // days as decimal text
  std::string writeError;  // catalogue key shown in the open dialog; "" for none

  bool dialogOpen() const { return exportOpen || retentionOpen || clearOpen; }
};

// Limits of the export (from the chosen destination on) and of each write.
inline constexpr runtime::Duration kAuditExportLimit = std::chrono::seconds(300);

// --- the export hook ---

// The name the save dialog offers: "kivo-audit-<UTC yyyymmddThhmmss>Z.<format>".
std::string auditExportFileName(std::string_view format, int64_t nowMs);
// Writes the service's export of `query` in `format` to `dest` as described
// above; returns the absolute path.
Result<std::string> exportAuditToPath(const runtime::Context& ctx, api::Client& client, const std::string& dest,
                                      const std::string& format, const api::AuditListQuery& query);
// The session's hook: the save dialog titled `title` (already translated)
// with the default name and a filter named after the format, then
// exportAuditToPath under kAuditExportLimit. `dialog` unset: "unavailable".
auditExportHook newAuditExportHook(api::Client* client, saveFileDialog dialog, std::string title,
                                   runtime::Clock& clock);
// Installs the hook into the window's audit workspace.
void setAuditExporter(auditTrailState& s, auditExportHook hook);

// --- the workspace's operations ---

struct auditManagementFlags {
  bool unavailable = false;  // not loaded yet, or the store is unavailable
  bool writeBusy = false;    // a write has run for 120 ms or more
  bool exportBusy = false;   // an export has run for 120 ms or more
};
auditManagementFlags auditManagementStatus(const auditView& v);

void openAuditExport(const auditView& v, const std::string& scope);
void openAuditRetention(const auditView& v, int64_t days);
void openAuditClear(const auditView& v);

// The query an export sends: the current filters without a page limit, or
// for the scope "selected" with a selected trace only its id.
api::AuditListQuery auditExportQuery(const auditView& v, int64_t nowMs);
void exportAudit(const auditView& v);

// A write: the job's context → an error, or the continuation to run on
// success.
using auditWrite = std::function<Result<std::function<void(auditView&)>>(const runtime::Context&)>;
void runAuditWrite(const auditView& v, auditWrite write, std::string failureText);
void saveAuditRetention(const auditView& v);
void clearAudit(const auditView& v);

}  // namespace kivo::desktopui
