// Frame reading in two steps, for a reader that puts data payloads straight
// into its own buffer.
#pragma once

#include <utility>

#include "internal/webtransfer/webtransfer.h"

namespace kivo::webtransfer {

// Type and length of the next frame, checked against the type's maximum.
Result<std::pair<uint8_t, uint32_t>> ReadHeader(Stream& s, std::optional<runtime::TimePoint> deadline);
// Exactly into.size() payload bytes; kErrMalformed when cut short.
Status ReadPayload(Stream& s, std::span<uint8_t> into, std::optional<runtime::TimePoint> deadline);

}  // namespace kivo::webtransfer
