/*
 * Builds the one-line preview texts from translated captions and units. A value the record lacks
 * is handed to joinParts as an empty string, which is how it drops out without leaving a stray
 * separator. The video excerpt takes the finished spec line as its last part, and the QR title
 * relies on qrLink to tell a link from a text.
 */
#include "app/desktop/internal/desktopui/history/history_previews.h"

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"

namespace kivo::desktopui {
namespace {

constexpr std::string_view kSep = " · ";

// "%d %s" with a count and a translated unit.
std::string countWith(const frameContext& v, int64_t n, std::string_view unit) {
  return fmt::format("{} {}", n, v.tr(unit));
}

}  // namespace

std::string jsonPreviewTitle(const frameContext& v, std::string_view kind, int64_t count) {
  return fillD(v.tr(kind == "array" ? "JSON 数组 · %d 项" : "JSON 对象 · %d 个字段"), count);
}

std::optional<urlparse::Url> qrLink(std::string_view text) {
  const std::string link = validHTTPURL(text);
  if (link.empty()) return std::nullopt;
  auto u = urlparse::Parse(link);
  if (!u || u->host.empty() || u->has_userinfo) return std::nullopt;
  return u;
}

std::string qrPreviewTitle(const frameContext& v, std::string_view text) {
  if (auto u = qrLink(text)) return v.tr("二维码链接") + std::string(kSep) + u->Hostname();
  return v.tr("二维码文本");
}

std::string videoPreviewSpecLine(const frameContext& v, const builtinpreview::VideoPreview& p) {
  // has_audio has three states. Only a known false gives the silent caption; unknown falls back to
  // the codec, which may be empty.
  std::string audio = p.has_audio.has_value() && !*p.has_audio ? v.tr("无音轨") : p.audio_codec;
  return joinParts({p.ResolutionTier(), p.fps > 0 ? fmt::format("{}fps", p.fps) : std::string(), p.video_codec,
                    std::move(audio)});
}

std::string videoPreviewExcerpt(const frameContext& v, const builtinpreview::VideoPreview& p) {
  return joinParts({p.container, p.FormatDuration(), videoPreviewSpecLine(v, p)});
}

std::string archivePreviewExcerpt(const frameContext& v, const builtinpreview::ArchivePreview& p) {
  return joinParts({p.format, p.total_files > 0 ? countWith(v, p.total_files, "个文件") : std::string(),
                    p.total_dirs > 0 ? countWith(v, p.total_dirs, "个文件夹") : std::string()});
}

std::string tablePreviewExcerpt(const frameContext& v, const builtinpreview::TablePreview& p) {
  std::string rows;
  // An estimated 1000 rows read "~1000 行"; zero rows leave the part empty.
  if (p.total_rows > 0) rows = fmt::format("{}{} {}", p.estimated_rows ? "~" : "", p.total_rows, v.tr("行"));
  return joinParts({p.format, p.total_cols >= 1 ? countWith(v, p.total_cols, "列") : std::string(), rows});
}

}  // namespace kivo::desktopui
