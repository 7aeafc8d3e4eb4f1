// Directory staging journals: a received directory tree is built in a
// hidden stage folder inside the receive destination and moved into place
// once complete. Before a stage is made, a journal naming it is written
// into "directory-staging" in the data directory; it goes once the stage
// was moved or removed. At the next start the stages that journals still
// name are removed, so a crash never leaves one in the user's folder.
//
// A journal that cannot be used (unreadable, malformed, its destination
// gone or replaced, its stage impossible to remove) never stops the
// service from starting: it is reported, set aside under a name that is
// not read again, and recovery goes on with the next one.
//
// Thread-safety: recording may run from several threads (stage names are
// random); recovery runs once, before anything is received.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kivo::host {

inline constexpr std::string_view kStagePrefix = ".kivo-directory-stage-";
inline constexpr std::string_view kJournalDir = "directory-staging";
inline constexpr size_t kMaxJournalBytes = 65536;

// Writes the journal of `stage` (a name in `dest`, whose status `dest_st`
// gives its identity); its path.
Result<std::string> RecordDirectoryStage(const std::string& data_dir, const std::string& dest, const std::string& stage,
                                         const struct stat& dest_st);

struct StageProblem {
  std::string journal;  // the journal's file name
  std::string message;  // what was wrong, in the fixed words below
};
// Removes the stages remaining journals name, in name order. The problems
// are returned for the log; each such journal is renamed with the suffix
// ".set-aside". Messages: "directory staging recovery failed", "directory
// staging journal unavailable", "invalid directory staging journal",
// "invalid directory staging root", "directory staging root changed",
// "directory staging cleanup failed".
std::vector<StageProblem> RecoverDirectoryStages(const std::string& data_dir);

}  // namespace kivo::host
