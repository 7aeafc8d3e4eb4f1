// The diagnostics log archive: one zip file a user can hand to a developer,
// with the profile's local log segments ("logs/segment-<n>.jsonl"), the
// service's hang snapshots ("logs/hang-<n>.txt") and a manifest describing
// the exporting program and, when the service answers, a short snapshot of
// its sync settings, device counts, clipboard capabilities, telemetry state
// and log levels.
//
// Export never follows a path out of the profile or the destination's
// folder, refuses a logs folder that is a link or changes while opened,
// copies exactly the bytes a segment had when it was selected, never
// overwrites a file, refuses a destination inside the logs folder, and
// removes the partial archive it created when it fails (only if the name
// still refers to that file). Every failure is one fixed message (see
// archive.cc); failures of the service probe only change the manifest.
//
// Thread-safety: Export keeps no state between calls and takes no lock;
// the log writer may run meanwhile (races show as "retry export").
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::logarchive {

inline constexpr int64_t kMaxSegmentBytes = 4 << 20;
inline constexpr int64_t kMaxSegmentsBytes = 20 << 20;
inline constexpr int64_t kMaxHangBytes = 512 << 10;
inline constexpr int64_t kMaxHangsBytes = 2 << 20;

// Writes the archive to `destination` (a new file; relative names are
// taken from the working directory) and returns its absolute path.
// `program` names the exporter ("kivo", "kivo-desktop"); `client` (may be
// null) is asked for the live snapshot.
Result<std::string> Export(const runtime::Context& ctx, const std::string& profile_dir,
                           const std::string& destination, const std::string& program,
                           api::Client* client, runtime::Clock& clock = runtime::SystemClock());

}  // namespace kivo::logarchive
