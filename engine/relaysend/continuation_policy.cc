/*
 * Decides whether a transfer already under way may go on, giving the first refusal found or
 * nullopt. ContinuationPolicy looks at the peer's trust and binding, then the engine's state, the
 * sync setting and the kind of each part, and ends in CheckSizeLimits for the byte limits. Both
 * read only their arguments, so an answer is as fresh as the snapshot behind it.
 */
#include "engine/relaysend/continuation_policy.h"

#include "engine/sync_direction.h"

namespace kivo::engine::relaysend {

namespace {

// An exact match: a representation whose mime is not listed here is judged by the text permission.
bool IsImageMime(std::string_view m) {
  return m == "image/png" || m == "image/tiff" || m == "image/jpeg" || m == "image/gif" || m == "image/heic" ||
         m == "image/heif" || m == "image/webp";
}

}  // namespace

std::optional<Error> ContinuationPolicy(const PolicySnapshot& s, const road::BackendView& view) {
  // Being trusted now is not enough: a session begun at revision 7 is refused at revision 8.
  if (!s.trust_now.second || s.trust_now.first != s.session_trust_rev || !s.binding_sync) {
    return NewErr(kPermissionDenied, "peer binding no longer allows this transfer");
  }
  if (s.engine.lifecycle != "running") return NewErr(kInvalidState, "the engine is not running");
  if (s.engine.runtime == "suspended") return NewErr(kSuspended, "the host suspended networking");
  const Settings& st = s.engine.settings;
  if (!st.sync.enabled) return NewErr(kSyncDisabled, "sync was turned off during transfer");

  BackendSyncPolicy allowed{s.backend.text, s.backend.images, s.backend.files, s.backend.auto_file_max_bytes};
  if (!view.manual) allowed = ApplyBindingSendPolicy(allowed, Normalized(s.binding_policy));
  for (const auto& p : view.parts) {
    // A directory manifest needs the files permission whatever its kind says.
    const bool files = p.desc.kind == road::kKindFile || p.desc.mime == road::kMimeDirectoryManifest;
    const bool ok = files ? allowed.files : IsImageMime(p.desc.mime) ? allowed.images : allowed.text;
    if (!ok) return NewErr(kSyncDisabled, "local sync policy no longer allows this transfer");
  }

  return CheckSizeLimits(st, view);
}

std::optional<Error> CheckSizeLimits(const Settings& st, const road::BackendView& view) {
  const int64_t max_total = st.limits.max_total_bytes;
  if (max_total > 0 && view.total > max_total) {
    return NewErr(kLimitExceeded, "the content is over the configured size limit");
  }
  // Without a file limit of its own, a file is held to the total limit; with both at zero this
  // check is off.
  const int64_t max_file = st.limits.max_file_bytes > 0 ? st.limits.max_file_bytes : max_total;
  for (const auto& p : view.parts) {
    if (p.desc.kind == road::kKindFile && max_file > 0 && p.desc.size > max_file) {
      return NewErr(kLimitExceeded, "a file is over the configured size limit");
    }
  }
  const int64_t cross = st.sync.cross_network_file_max_bytes;
  int64_t sum = 0;
  for (const auto& p : view.parts) {
    const bool dir = p.desc.mime == road::kMimeDirectoryManifest;
    const bool file = p.desc.kind == road::kKindFile && !dir;
    if (!file && !dir) continue;
    // Tested before anything is added, so zero refuses even an empty file or a directory.
    if (cross == 0) return NewErr(kLimitExceeded, "files exceed the cross-network file limit");
    if (file) sum += p.desc.size;
    if (sum > cross) return NewErr(kLimitExceeded, "files exceed the cross-network file limit");
  }
  return std::nullopt;
}

}  // namespace kivo::engine::relaysend
