// Where files received from other devices are placed: the directory of
// `storage.inbox` when set, else "Kivo" in the user's download directory
// (XDG_DOWNLOAD_DIR of the XDG user-directories file, else ~/Downloads;
// made 0700 when it is missing but its parent is there, as "Kivo" is).
// The destination never overlaps the service's data directory. Each file
// is created exclusively, mode 0600, as "<24 hex digits>-<name>" through a
// handle confined to the destination, and is referred to afterwards as
// "desktop-received:" + the path in unpadded URL-safe base64.
//
// LAN direct transfers publish into the same destination themselves; the
// LAN destination names the resolved folder and its identity, and adopts
// a published root (a file or a directory directly in that folder, not a
// link) as the source its history item reads.
//
// A file that cannot be written whole is removed again, so nothing in the
// user's folder looks received that was not. A destination folder that was
// deleted and made again while the service runs is looked up again (and
// checked again) at the next write instead of refusing every write until
// a restart.
//
// Thread-safety: a destination may write several files at once; the
// default folder is opened once, under a mutex, at its first use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/content/directory_view.h"
#include "engine/content/received_files.h"
#include "engine/peer/lan_destination.h"
#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::host {

inline constexpr std::string_view kDesktopReceivedPrefix = "desktop-received:";

// The user's download directory from `home` and the XDG configuration
// home (empty: "<home>/.config"); "system download directory is
// unavailable" when there is none.
Result<std::string> SystemDownloadsDir(const std::string& home, const std::string& config_home);
// The same from the environment.
Result<std::string> SystemDownloadsDir();

// "receive directory must be outside application storage" when `dir`
// equals, lies inside or contains the data directory.
Status CheckReceiveDirectory(const std::string& dir, const std::string& data_dir);

using StoreReceivedFileFn = engine::content::StoreReceivedFileFn;
using StoreReceivedDirectoryFn = engine::content::StoreReceivedDirectoryFn;
using LANDestinationFn = std::function<Result<engine::LANDirectDestination>()>;

struct ReceiveDestination {
  std::string path;          // as configured, or the default; empty when none was found
  StoreReceivedFileFn file;  // never null
  // A received tree is built in ".kivo-directory-stage-<hex>" (journalled,
  // staging_journal.h) and renamed to "kivo-directory-<hex>" once whole;
  // each manifest root is the folder "r<index>" in it. Never null.
  StoreReceivedDirectoryFn directory;
  // The destination for LAN direct transfers, looked up at each call.
  // Never null.
  LANDestinationFn lan;
};
// The same destination whose file and tree writers report each failure
// (not one of an ended context) to `report`, and hand it on as an
// "unavailable" engine error with the placement's own message, so the
// receive's operation says why a file was not placed.
ReceiveDestination ReportingFailures(ReceiveDestination d, std::function<void(const Error&)> report);

// The custom directory's writer (its errors fail the start), or the
// default folder opened at its first use.
Result<ReceiveDestination> ConfigureReceiveDestination(const std::string& custom, const std::string& data_dir);
// Writes into `dir` (checked now and again at every write).
Result<ReceiveDestination> ReceiveDestinationAt(const std::string& dir, const std::string& data_dir);

// The LAN direct destination of `dir`: its resolved path and identity
// and the adopt function; "system download directory is unavailable"
// when it cannot be used (an overlap keeps its own message).
Result<engine::LANDirectDestination> LANDestination(const std::string& dir, const std::string& data_dir);

// The local path of a file reference: "desktop-received:" decoded, or an
// absolute path as it is; "invalid desktop file reference" otherwise.
Result<std::string> DesktopFilePath(std::string_view ref);
// The source behind a "desktop-received:" reference (null when it is none).
std::shared_ptr<engine::content::PersistentFileSource> ResolveDesktopReceived(std::string_view ref);

}  // namespace kivo::host
