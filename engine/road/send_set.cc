/*
 * Filters a clip's parts by one backend's policy, then sums and hashes the chosen parts alone, so
 * the hash describes the subset and not the whole clip.
 */
#include "engine/road/send_set.h"

#include "engine/road/content_key.h"

namespace kivo::engine::road {

bool IsSendSetImageFormat(std::string_view mime) {
  return mime == "image/png" || mime == "image/tiff" || mime == "image/jpeg" || mime == "image/gif" ||
         mime == "image/heic" || mime == "image/heif" || mime == "image/webp";
}

SendSet BuildBackendSendSet(const ContentObj& c, const BackendSyncPolicy& policy, bool originals) {
  SendSet set;
  for (const auto& p : c.parts) {
    const bool image = IsSendSetImageFormat(p.desc.mime);
    bool allowed = policy.text;
    // Tested before the image formats, so a PNG file part follows Files, not Images.
    if (p.desc.kind == kKindFile || p.desc.mime == kMimeDirectoryManifest) {
      allowed = policy.files;
    } else if (image) {
      allowed = policy.images;
    }
    if (!allowed) continue;
    // Only representations are dropped here; a JPEG file part stays.
    if (!originals && p.desc.kind == kKindRepresentation && image && p.desc.mime != "image/png") continue;
    set.parts.push_back(p);
    set.total += p.desc.size;
  }
  if (!set.parts.empty()) set.hash = HashContentParts(set.parts);
  return set;
}

}  // namespace kivo::engine::road
