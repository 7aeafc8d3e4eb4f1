// Saving one part of a history item as a file where the user chooses.
//
// A plug-in action may answer "export_file": the service names a part (a
// history id and a part index), a suggested name and a MIME type. The
// action job asks for a destination (pickExportDestination), then streams
// the part into it (writeExportedHistoryPart).
//
// The write never shows a half-written destination: the part is streamed
// into a hidden temporary sibling (".kivo-export-<random>"), flushed,
// renamed over the destination, and the directory is flushed after the
// rename, so after a crash the destination is the old file or the whole
// new one. The finished file gets the mode any newly saved file gets
// (0666 narrowed by the process's umask); the temporary file is owner-only
// while it is being written. A failed or cancelled write removes the
// temporary file and leaves an existing destination untouched.
//
// Memory stays flat whatever the part's size: the stream is copied through
// the content stream's fixed buffers.
//
// Thread-safety: the functions keep no state; writeExportedHistoryPart and
// pickExportDestination block and run on the mirror's worker.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live_actions.h"
#include "internal/base/error.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

// Opens the content of one part; the local API client's HistoryContent.
using historyContentReader =
    std::function<Result<api::ContentStream>(const runtime::Context&, const std::string& historyID, int part)>;

// The save dialog: (title, suggested name, MIME type) → chosen path, "" when
// the user cancelled.
using saveFileDialog = std::function<Result<std::string>(const std::string& title, const std::string& suggestedName,
                                                         const std::string& mime)>;

// One file-type filter of the save dialog.
struct exportFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
  bool operator==(const exportFilter&) const = default;
};

// The save dialog's filters for a part: a fixed one for the common image
// types, else one named after the suggested name's extension, else none.
std::vector<exportFilter> exportDialogFilters(std::string_view mime, std::string_view suggestedName);

// The destination the user picks: `override` when set (a test's or a
// session's replacement), else the platform dialog; with neither, an
// "unavailable" error, never a made-up path.
Result<std::string> pickExportDestination(const saveFileDialog& override, const saveFileDialog& platform,
                                          const std::string& title, const std::string& suggestedName,
                                          const std::string& mime);

// Writes the part into `dest` as described above. `fs` is the seam tests use
// to fail a write, a flush or the rename.
Status writeExportedHistoryPart(const runtime::Context& ctx, const historyContentReader& reader,
                                const std::string& historyID, int part, const std::string& dest,
                                fsutil::Fs& fs = fsutil::DefaultFs());

// Binds the action runner's export services: destinations from `dialog`
// (none: "unavailable"), parts read through `client` (which outlives the
// window's jobs) and streamed by writeExportedHistoryPart.
void bindExportServices(actionServices& host, api::Client* client, saveFileDialog dialog);

// The mode a newly saved file gets in this process: 0666 without the
// umask's bits. Read without changing the umask, which other threads share.
unsigned savedFileMode();

}  // namespace kivo::desktopui
