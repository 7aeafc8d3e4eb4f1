// Giving back what a hidden role holds resident but does not need until it
// shows again: freed heap, and the pages of files it maps (fonts, its own
// code, libraries) that are exactly the file's contents. Those pages stay
// in the page cache; the next touch maps them again without reading the
// disk, so showing costs minor faults, not I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::desktop {

struct MappedRange {
  uintptr_t start = 0, end = 0;
};

// The mappings of a /proc/<pid>/smaps text whose resident pages can be
// dropped and read back unchanged: backed by a file, not writable, code or
// not a program's or library's read-only data (which the loader writes),
// and without a page of their own (a private page copied on write, such as
// relocated read-only data, would go back to the file's bytes). A file's
// page not yet written back is still the file's: it counts as clean.
std::vector<MappedRange> CleanFileMappings(std::string_view smaps);

// Those of them whose file `pick` names, read-only data included when the
// file is a library: `pick` names only libraries loaded for good, their
// relocations written (a relocated page is the process's own and stays).
using PathPick = std::function<bool(std::string_view path)>;
std::vector<MappedRange> CleanFileMappings(std::string_view smaps, const PathPick& pick);

// The shared objects a /proc/<pid>/maps or smaps text maps, each once.
std::vector<std::string> MappedLibraries(std::string_view maps);

struct TrimResult {
  size_t ranges = 0;  // mappings whose pages were dropped
  size_t bytes = 0;   // their length (resident or not)
};

// Returns freed heap to the system and drops the resident pages of this
// process's clean file mappings. UI thread, while nothing is drawn: the
// mappings it drops belong to code and fonts no other thread unmaps.
TrimResult TrimResidentPages();

// Drops the resident pages of this process's clean mappings of the files
// `pick` names, and nothing else, then returns freed heap. Any thread, for
// libraries loaded for good (never unmapped meanwhile).
TrimResult TrimFilePages(const PathPick& pick);

}  // namespace kivo::desktop
