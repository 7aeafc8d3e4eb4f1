// The video preview ("video_preview.v1" from MP4, MOV, M4V, MKV, WebM and
// AVI files): container, duration, picture size, frame rate, codecs,
// whether there is sound and the average bit rate, read from at most the
// file's first 512 KiB by walking its boxes, EBML elements or RIFF chunks
// (never decoding), plus one "video_meta" search document. The record's
// display operations are pure, so the desktop can rerun them.
//
// Thread-safety: pure functions; the provider holds no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/plugins/builtinpreview/enricher.h"

namespace kivo::builtinpreview {

struct VideoPreview {
  std::string filename, container;
  int64_t duration_ms = 0;
  int64_t width = 0, height = 0, fps = 0;
  std::string video_codec, audio_codec;
  std::optional<bool> has_audio;
  int64_t bitrate_bps = 0;
  int64_t file_count = 0, video_count = 0;

  bool operator==(const VideoPreview&) const = default;
  bool Valid() const;
  bool Portrait() const { return width > 0 && height > 0 && width < height; }
  std::string ResolutionTier() const;
  std::string AspectLabel() const;
  std::string FormatDuration() const;
  std::string FormatBitrate() const;
  nlohmann::ordered_json ToJson() const;
};

std::string VideoContainerFromName(std::string_view name);
std::string VideoContainerFromMIME(std::string_view mime);
std::string BuildVideoSearchText(const VideoPreview& v);
// Fills what the head of a file of declared size `size` reveals.
void ParseVideoHeader(std::span<const uint8_t> head, int64_t size, VideoPreview& v);

std::unique_ptr<Provider> NewVideoPreviewProvider();

}  // namespace kivo::builtinpreview
