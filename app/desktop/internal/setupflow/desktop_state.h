// desktop-setup.json: the desktop program's own first-run record in the
// profile directory, and the one way to change it.
//
// The record is compact JSON and a line feed ("{}" when every field is
// empty); reading ignores unknown keys. Several writers share the file: the
// gui and helper roles each open their own Flow, and the gui re-opens one
// for every choice the user makes in the main window. A writer that read
// the file, changed its copy and renamed it back would drop a change made
// in between (two quick announcement dismissals, one lost), so every change
// goes through UpdateDesktopState: an exclusive flock on
// "desktop-setup.lock" beside the file, the record re-read inside it, the
// change applied to what is on disk now, and an atomic replace whose file
// and directory are flushed before the lock is let go.
//
// Thread-safety: the functions may run on any thread and in any number of
// processes at once; the lock file is never read or written and stays.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::setupflow {

inline constexpr std::string_view kDesktopSetupFile = "desktop-setup.json";
inline constexpr std::string_view kDesktopSetupLockFile = "desktop-setup.lock";
// Dismissed announcement ids kept, oldest dropped first.
inline constexpr size_t kMaxDismissedAnnouncements = 200;

inline constexpr ErrorKind kErrInvalidDesktopState{"invalid desktop setup state"};

// The record; every key is left out when its value is false or empty.
struct State {
  bool Complete = false;                            // "complete"
  std::string Source;                               // "source"
  std::vector<std::string> DismissedAnnouncements;  // "dismissed_announcements", oldest first
  bool DismissedLightweightClosePrompt = false;     // "dismissed_lightweight_close_prompt"
  bool operator==(const State&) const = default;
};

std::string EncodeState(const State& s);
// Fails with kErrInvalidDesktopState on anything but an object of the
// record's shape (null members count as absent).
Result<State> DecodeState(std::string_view text);

struct DesktopRead {
  State state;
  bool found = false;
};
// The record of `dir`: a missing file is the zero state, not found.
Result<DesktopRead> ReadDesktopState(const std::string& dir);

// Changes the record under the lock. `change` gets the record as it is on
// disk now (and whether the file exists) and says whether to write it; the
// result is the record on disk afterwards. The directory is created 0700
// when missing. On any failure the file is left as it was.
using StateChange = std::function<bool(State& state, bool found)>;
Result<State> UpdateDesktopState(const std::string& dir, const StateChange& change,
                                 fsutil::Fs& fs = fsutil::DefaultFs());

}  // namespace kivo::setupflow
