/*
 * Folds the class of each part into one label, lets a directory part override it, then totals
 * sizes and counts items in a separate pass over the same parts.
 */
#include "engine/audit_content.h"

#include <algorithm>

#include "internal/directory/manifest.h"

namespace kivo::engine {
namespace {

constexpr std::string_view kFile = "file";
constexpr std::string_view kDirectoryReference = directory::kDirectoryReferenceType;
constexpr std::string_view kDirectoryManifest = directory::kManifestType;

std::string_view PartClass(const AuditPart& p) {
  // Kind is tested before the image prefix, so a file part with image/png is "files", not "image".
  if (p.kind == kFile || p.mime == kDirectoryManifest) return "files";
  if (p.mime.starts_with("image/")) return "image";
  return "text";
}

}  // namespace

AuditContentSummary SummarizeContentForAudit(std::span<const AuditPart> parts) {
  AuditContentSummary s;
  s.content_type = parts.empty() ? "unknown" : std::string(PartClass(parts.front()));
  for (const auto& p : parts) {
    if (PartClass(p) != s.content_type) {
      s.content_type = "mixed";
      break;
    }
  }
  const bool directory = std::any_of(parts.begin(), parts.end(), [](const AuditPart& p) {
    return p.mime == kDirectoryReference || p.mime == kDirectoryManifest;
  });
  if (directory) s.content_type = "directory";
  s.size = 0;
  int64_t files = 0;
  for (const auto& p : parts) {
    s.size += p.size;
    if (p.kind == kFile) ++files;
  }
  // Two files and one text part give 2 items, while the size still covers all three.
  s.items = files > 0 ? files : static_cast<int64_t>(parts.size());
  return s;
}

}  // namespace kivo::engine
