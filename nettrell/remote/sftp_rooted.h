// The SFTP file service of one SSH session, confined to one directory.
// Only the service's own code includes this.
#pragma once

#include <libssh/libssh.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/fsutil/confined_root.h"
#include "internal/runtime/clock.h"
#include "nettrell/remote/ssh_server.h"

namespace kivo::nettrell {

// A request path as a path relative to the root: cleaned lexically, one
// leading "/" dropped, "." for the root. A relative path that climbs above
// its start keeps its ".." (which the root then refuses); an absolute one
// cannot climb above "/".
std::string SFTPRootedPath(std::string_view path);

// A fresh name beside `rel` for an upload: its last element's stem, ".",
// `now` in UTC as 14 digits, ".", 16 random hexadecimal digits, then the
// extension (from the last dot): "report.pdf" -> "report.20260102030405.
// 0123456789abcdef.pdf".
std::string UniqueUploadPath(std::string_view rel, runtime::TimePoint now);

// Serves SFTP requests on `chan` from `root` in `mode` until the client
// ends the channel. Returns the exit status:
// 0 for a clean end, 1 otherwise (logged as "sftp session: ...").
int ServeRootedSFTP(ssh_session session, ssh_channel chan, const fsutil::ConfinedRoot& root, FileServeMode mode,
                    const std::function<void(const std::string&)>& logf);

}  // namespace kivo::nettrell
