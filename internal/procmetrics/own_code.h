// The pages of this program's own code that a service holds resident
// after its start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kivo::procmetrics {

// Asks the kernel to take back the resident pages of this program's own
// code (its executable mappings of /proc/self/exe). Those pages are the
// file's bytes: whatever runs next faults its pages in again from the page
// cache, so a service that has finished starting holds only the code it
// keeps running. Pages of other mappings, and pages another process maps
// too, are left alone (MADV_PAGEOUT). The bytes of the mappings advised; 0
// when there are none or the kernel does not take the advice.
size_t ReclaimOwnCodePages();
// The resident kilobytes of the executable mappings of /proc/self/exe.
std::optional<uint64_t> OwnCodeResidentKB();

}  // namespace kivo::procmetrics
