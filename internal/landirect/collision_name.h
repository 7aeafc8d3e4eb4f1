// The names a received item is published under when its own name is taken
// in the destination: "report.pdf" → "report (1).pdf", "report (2).pdf"…
//
// The extension (from the last dot) stays; a name whose only dot is its
// first character (".profile") has none, and neither has a name whose
// suffix and extension alone would take 255 bytes. The base loses whole
// UTF-8 characters from its end (single bytes where it is not valid UTF-8)
// until the whole name fits in 255 bytes.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace kivo::landirect {

inline constexpr size_t kMaxNameBytes = 255;

std::string CollisionName(std::string_view name, int n);

}  // namespace kivo::landirect
