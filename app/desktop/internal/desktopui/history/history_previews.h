// The one-line texts that stand for an entry's rich preview in the history
// list and grid, and the QR link test the QR card shares: pure functions
// of a preview record and the view's language.
//
// Composite texts join their parts with " · " and leave out every part
// whose value is missing, so a record without values gives "".
//
// Thread-safety: the window's UI thread (the view's language); qrLink is
// pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/plugins/builtinpreview/archive_preview.h"
#include "internal/plugins/builtinpreview/table_preview.h"
#include "internal/plugins/builtinpreview/video_preview.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::desktopui {

struct frameContext;

// "JSON 数组 · %d 项" for an array, else "JSON 对象 · %d 个字段".
std::string jsonPreviewTitle(const frameContext& v, std::string_view kind, int64_t count);
// The text as a web link a QR code may open: http or https, a host, no user
// information, nothing blank inside; none otherwise.
std::optional<urlparse::Url> qrLink(std::string_view text);
// "二维码链接 · host" for a link, else "二维码文本".
std::string qrPreviewTitle(const frameContext& v, std::string_view text);
// Resolution tier, "%dfps", video codec, then "无音轨" when the video is
// known to be silent, else the audio codec.
std::string videoPreviewSpecLine(const frameContext& v, const builtinpreview::VideoPreview& p);
// Container, duration, then the spec line.
std::string videoPreviewExcerpt(const frameContext& v, const builtinpreview::VideoPreview& p);
// Format, "%d 个文件", "%d 个文件夹".
std::string archivePreviewExcerpt(const frameContext& v, const builtinpreview::ArchivePreview& p);
// Format, "%d 列", "[~]%d 行".
std::string tablePreviewExcerpt(const frameContext& v, const builtinpreview::TablePreview& p);

}  // namespace kivo::desktopui
