// The resume state of a LAN direct receive: which chunks of which staged
// files are verified, kept in "<transfer id>.json" in the state directory
// so that a later attempt (even under a new transfer id) resumes the stage
// instead of fetching everything again.
//
// A state file is written whole through a temporary file and a rename, so a
// crash leaves the previous or the new state; data is flushed before the
// state that records it is saved. A state read from disk is used only when
// it is valid (keys filled, the transfer id equal to the file name, a valid
// stage name, an absolute directory, 0 <= verified <= total, a chunk map
// that is an object); others are skipped silently.
//
// Thread-safety: values and functions on paths; one pulling task uses a
// state at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/landirect/payload_wire.h"
#include "internal/runtime/clock.h"

namespace kivo::landirect {

inline constexpr std::chrono::hours kStateLifetime{24 * 7};

struct FileCheckpoint {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::map<int64_t, std::string> chunks;  // index -> hex BLAKE3
  std::string transfer_id;                // "verified_transfer_id"
};

struct ResumeState {
  std::string key;
  std::string transfer_id;
  std::string directory;
  std::string peer_id;
  std::string stage;  // "temporary_directory"
  runtime::TimePoint expires;
  std::map<std::string, FileCheckpoint> files;  // "completed_chunks", by relative path
  int64_t total = 0;
  int64_t verified = 0;

  bool Valid() const;
};

// The resume key: SHA-256 over the peer id as a JSON string and a line
// feed, then each entry with its id set to 0 as compact JSON and a line
// feed; 64 lower-case hex digits.
std::string ResumeKey(std::string_view peer_id, std::span<const Entry> entries);

std::string EncodeResumeState(const ResumeState& s);
// Decoding alone; Valid and the file-name check are the reader's.
std::optional<ResumeState> DecodeResumeState(std::string_view text);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped), UTC
// written as "Z"; parsing is runtime::ParseRfc3339TimePoint (any offset, a
// date that exists, a time the clock can hold).
std::string FormatRFC3339(runtime::TimePoint t);
std::optional<runtime::TimePoint> ParseRFC3339(std::string_view s);

// Writes `<transfer id>.json` in the open state directory `dir_fd`.
Status WriteResumeState(int dir_fd, const ResumeState& s);
// Every valid state of the state directory, in listing order (by name).
std::vector<ResumeState> ReadResumeStates(const std::string& state_dir);

}  // namespace kivo::landirect
