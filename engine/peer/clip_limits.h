// The receiver's limits on an announced clip, checked on the header before
// any body byte is read, and the content kind the parts announce.
//
// CheckClipLimits answers no error, or an rpc error carrying only its code:
// "invalid_argument" (a misplaced or badly sized directory manifest, a
// directory reference, a manifest beside non-file parts) or
// "limit_exceeded" (a part or the total over a bound, or files while
// cross-network files are off). The relay's receive assembly applies the
// same rules.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "internal/base/error.h"
#include "plugin/rpc/sync_records.h"

namespace kivo::engine::peer {

inline constexpr int64_t kMaxRepresentationBytes = 67108864;   // 64 MiB
inline constexpr int64_t kMaxOriginalImageBytes = 134217728;   // 128 MiB
inline constexpr int64_t kMaxReceiveFileBytes = 4294967296;    // 4 GiB
inline constexpr int64_t kMaxReceiveTotalBytes = 4294967296;   // 4 GiB
inline constexpr int64_t kMaxManifestBytes = 524288;           // 512 KiB

Status CheckClipLimits(const std::vector<rpc::ClipPart>& parts, const Settings& settings);

// "files", "image", "text", "mixed" when they differ, "unknown" for none.
std::string AnnouncedKind(const std::vector<rpc::ClipPart>& parts);

// The kind a receive's operation shows the user: "directory" for a folder
// (its parts carry a directory manifest), else the announced kind. The
// transfer centre draws a folder card only for "directory"; the announced
// kind of a folder is "mixed" (a manifest beside files) and stays so in the
// diagnostics and the audit.
std::string ReceiveOperationKind(const std::vector<rpc::ClipPart>& parts);

}  // namespace kivo::engine::peer
