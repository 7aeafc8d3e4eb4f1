// The receiving side of a LAN direct transfer: Pull reads the sender's
// manifest, opens (or resumes) a private stage inside the destination,
// re-verifies what an earlier attempt staged, downloads the rest (large
// files in waves of four 4 MiB chunks with a checkpoint every 32, small
// files in batches of up to 256 files or 16 MiB), checks every chunk's
// BLAKE3 digest, and publishes each top-level item into the destination
// under a name that collides with nothing there ("report (2).pdf").
//
// Nothing is written into the destination until the whole payload is
// staged and verified; a failed publish moves the items already published
// back into the stage, so a failed pull never leaves part of a payload in
// the destination. After a failure the stage and its resume state stay for
// the next attempt (or the sweep once they expire).
//
// Errors, compared by identity: kErrInvalidPayload (the sender's answers or
// the arguments break the rules), kErrPayloadUnavailable (network, refusal,
// busy destination, disk failure), kErrSourceChanged, kErrInsufficientDiskSpace,
// kErrChecksumMismatch, or the context's error.
//
// A payload that shares files (same path, size and modification time) with
// an unfinished earlier one from the same sender into the same directory
// takes those staged files over instead of fetching them again.
//
// Thread-safety: one task runs a pull; its chunk fetches run on up to four
// tasks of its own, which it always waits for.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/landirect/http.h"
#include "internal/landirect/payload_wire.h"

namespace kivo::landirect {

inline constexpr size_t kWaveChunks = 4;
inline constexpr int kCheckpointChunks = 32;

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Destination {
  std::string peer_id;
  std::string directory;  // absolute
  std::string state_dir;  // absolute; "lan-resume" of the data directory
  std::optional<FileIdentity> identity;
  std::function<Status()> before_publish;  // optional
  int64_t total_bytes = 0;
  int64_t file_count = 0;
  int64_t entry_count = 0;  // 0: not announced
};

struct ReceivedRoot {
  std::string path;  // absolute, under the published name
  std::string name;  // the manifest's name
  bool directory = false;
};

// The checks of a destination's fields alone (kErrInvalidPayload).
Status ValidDestination(const Destination& dest);

// Before accepting an offer: the destination's fields, that it opens (and
// is the directory `identity` names), and room for the bytes still missing
// (the best current stage of the same sender and directory counts) plus the
// reserve. kErrInsufficientDiskSpace means "disk_full" to the coordinator.
Status CheckDestination(const Destination& dest, runtime::Clock& clock = runtime::SystemClock());

// Removes the stages and state files of `state_dir` whose states expired,
// skipping destinations a pull (or another sweep) holds; the failures are
// joined into one error. A state saved again meanwhile stays.
Status Sweep(const std::string& state_dir, runtime::Clock& clock = runtime::SystemClock());

Result<std::vector<ReceivedRoot>> Pull(const runtime::Context& ctx, HTTPClient* client, std::string_view transfer_id,
                                       std::string_view token, std::function<void(int64_t)> notify,
                                       const Destination& dest);

}  // namespace kivo::landirect
