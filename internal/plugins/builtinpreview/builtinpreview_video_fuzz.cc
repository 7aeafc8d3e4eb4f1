// A video file's head comes from any file a user copies: the box, EBML
// element and RIFF chunk walkers must take any bytes (sizes up to the
// largest 64-bit value included) without reading outside the head, and
// what they fill in must pass the record's own check or be refused by it.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/plugins/builtinpreview/video_preview.h"

using namespace kivo::builtinpreview;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VideoPreview v;
  v.container = "MP4";
  ParseVideoHeader(std::span<const uint8_t>(data, size), static_cast<int64_t>(size) * 100, v);
  if (v.width < 0 || v.width > 16384 || v.height < 0 || v.height > 16384 || v.fps < 0 || v.fps > 240) std::abort();
  if (v.Valid()) {
    (void)v.ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    (void)BuildVideoSearchText(v);
    (void)v.AspectLabel();
    (void)v.FormatDuration();
    (void)v.FormatBitrate();
  }
  return 0;
}
