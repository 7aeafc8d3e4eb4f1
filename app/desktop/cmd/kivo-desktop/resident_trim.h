// Giving back what a hidden role holds resident but does not need until it
// shows again: freed heap, and the clean pages of files it maps (fonts, its
// own code, libraries). Showing again costs minor faults, not I/O.
#pragma once

#include "internal/procmetrics/file_pages.h"

namespace kivo::desktop {

using procmetrics::MappedLibraries;
using procmetrics::PathPick;
using TrimResult = procmetrics::DroppedPages;

// Returns freed heap to the system and drops the resident pages of this
// process's clean file mappings. UI thread, while nothing is drawn: the
// mappings it drops belong to code and fonts no other thread unmaps.
TrimResult TrimResidentPages();

// Drops the resident pages of this process's clean mappings of the files
// `pick` names, and nothing else, then returns freed heap. Any thread, for
// libraries loaded for good (never unmapped meanwhile).
TrimResult TrimFilePages(const PathPick& pick);

}  // namespace kivo::desktop
