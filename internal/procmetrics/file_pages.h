// Giving back the resident pages of files a process maps (fonts, its own
// code, libraries) that are exactly the file's contents, once a burst of
// work or a hidden window no longer needs them. Those pages stay in the
// page cache; the next touch maps them again without reading the disk, so
// what runs next costs minor faults, not I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::procmetrics {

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

struct DroppedPages {
  size_t ranges = 0;  // mappings whose pages were dropped
  size_t bytes = 0;   // their length (resident or not)
};

// Drops the resident pages of this process's clean file mappings
// (MADV_DONTNEED), those of the files `pick` names when it is set. Without
// a pick, only from a thread that knows no mapping is unmapped meanwhile
// (a toolkit's UI thread while nothing is drawn); with one, from any
// thread, for files loaded for good (never unmapped meanwhile).
DroppedPages DropCleanFilePages(const PathPick& pick);

}  // namespace kivo::procmetrics
