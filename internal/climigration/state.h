// The per-profile initialisation record, cli-migration.json, and the
// readiness derived from it.
//
// A profile is ready once it was initialised (fresh, without earlier data,
// or by an import of the earlier major version) or while an import runs on
// a profile that was already usable. The desktop program's own first-run
// record, desktop-setup.json, counts too when this record says nothing.
//
// Thread-safety: functions touch only the files named; Write replaces the
// record by rename, so readers never see a partial record. No in-process
// locks.
#pragma once

#include <string>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::climigration {

inline constexpr std::string_view kStateFile = "cli-migration.json";
inline constexpr std::string_view kDesktopSetupFile = "desktop-setup.json";

struct State {
  std::string status;          // "status": "pending", "complete", or "" (no record)
  std::string outcome;         // "outcome": "imported", "no_source", "fresh"
  bool initialized = false;    // "initialized"
  bool resume_desktop = false; // "resume_desktop"
  std::string source;          // "source"
  std::string source_service;  // "source_service"
  std::string source_id;       // "source_id"
  std::string keyslot_sha256;  // "keyslot_sha256"
  bool operator==(const State&) const = default;

  bool Ready() const { return status == "complete" || initialized; }
};

// A complete record with the given outcome and nothing else.
State Complete(std::string outcome);

std::string EncodeState(const State& s);

// The record of `dir`; the empty state when there is none. On any failure
// the state is empty too: never a half-decoded record.
Result<State> Read(const std::string& dir);
// Stores the record atomically (file and directory flushed), creating the
// directory (0700) when needed.
Status Write(const std::string& dir, const State& s, fsutil::Fs& fs = fsutil::DefaultFs());
// The effective state: the record merged with the desktop's setup file.
// A failure to read the setup file still returns the state read so far.
struct ProfileResult {
  State state;
  std::optional<Error> error;
};
ProfileResult Profile(const std::string& dir);
// Nothing when the profile is ready; Profile's error; else the
// "not initialized" error.
Status Required(const std::string& dir);

}  // namespace kivo::climigration
