/*
 * Turns the declared kinds, MIME types and sizes of an announced clip's parts into a refusal or a
 * kind to show. CheckClipLimits first settles whether the clip is a folder, then checks each part
 * against running sums; it returns at the first breach, so part order can decide which code is
 * reported. The kind functions check no limits and accept any list.
 */
#include "engine/peer/clip_limits.h"

#include <algorithm>

#include "engine/road/content.h"
#include "internal/clip/snapshot.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::peer {

namespace {

Status Refuse(std::string_view code) { return Fail(rpc::RpcError(code)); }

}  // namespace

Status CheckClipLimits(const std::vector<rpc::ClipPart>& parts, const Settings& settings) {
  const int64_t cross = settings.sync.cross_network_file_max_bytes;
  const int64_t max_total = settings.limits.max_total_bytes;
  // A zero per-file limit falls back to the configured total.
  const int64_t max_file = settings.limits.max_file_bytes == 0 ? max_total : settings.limits.max_file_bytes;
  size_t manifests = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].mime != road::kMimeDirectoryManifest) continue;
    // A second manifest has i > 0, so the position test already refuses it.
    if (i != 0 || parts[i].kind != "representation" || ++manifests > 1) return Refuse("invalid_argument");
  }
  if (manifests == 1) {
    if (cross == 0) return Refuse("limit_exceeded");
    if (std::any_of(parts.begin() + 1, parts.end(), [](const rpc::ClipPart& p) { return p.kind != "file"; })) {
      return Refuse("invalid_argument");
    }
  }
  const int64_t total_cap = std::min(max_total, kMaxReceiveTotalBytes);
  int64_t total = 0, files = 0;
  for (const auto& p : parts) {
    if (p.mime == road::kMimeDirectoryReference) return Refuse("invalid_argument");
    // Must precede the cast, which would turn a larger value negative and let it pass the upper
    // bounds.
    if (p.size.v > static_cast<uint64_t>(INT64_MAX)) return Refuse("limit_exceeded");
    const auto size = static_cast<int64_t>(p.size.v);
    if (p.mime == road::kMimeDirectoryManifest && (size < 1 || size > kMaxManifestBytes)) {
      return Refuse("invalid_argument");
    }
    if (p.kind == "file") {
      // Subtracting avoids the overflow that adding could cause. With cross 100 and files 70, a
      // size of 30 passes and 31 is refused.
      if (size > kMaxReceiveFileBytes || size > max_file || cross == 0 || size > cross - files) {
        return Refuse("limit_exceeded");
      }
      files += size;
    } else if (p.kind == "representation") {
      const int64_t cap = clip::IsOriginalImage(p.mime) ? kMaxOriginalImageBytes : kMaxRepresentationBytes;
      if (size > cap) return Refuse("limit_exceeded");
    }
    if (size > total_cap - total) return Refuse("limit_exceeded");
    total += size;
  }
  return Ok();
}

std::string AnnouncedKind(const std::vector<rpc::ClipPart>& parts) {
  std::string kind;
  for (const auto& p : parts) {
    std::string k = p.kind == "file"                                        ? "files"
                    : p.mime.size() >= 6 && p.mime.starts_with("image/") ? "image"
                                                                            : "text";
    // The first part sets the kind and a differing one makes it "mixed": "text" then "files" gives
    // "mixed", which no later part can change.
    kind = kind.empty() || kind == k ? k : "mixed";
    if (kind == "mixed") break;
  }
  return kind.empty() ? "unknown" : kind;
}

std::string ReceiveOperationKind(const std::vector<rpc::ClipPart>& parts) {
  for (const auto& p : parts) {
    if (p.kind == "representation" && p.mime == road::kMimeDirectoryManifest) return "directory";
  }
  return AnnouncedKind(parts);
}

}  // namespace kivo::engine::peer
