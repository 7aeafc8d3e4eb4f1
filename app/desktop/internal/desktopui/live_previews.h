// The rich previews of a history entry: the service's preview plug-in
// annotates items in the background (a QR code's text, a one-time code's
// position, a JSON summary, a colour, a video, archive or table
// description), and the window shows an annotation only when it agrees
// with the entry's own content: codes, JSON and colours are recomputed
// from the text and compared, QR texts and videos must pass their validity
// checks, archives and tables need a format. An annotation that carries
// assets is not one of these and is skipped.
//
// Thread-safety: canLoadPreviews and the parsers are pure; refreshPreviews
// blocks on the service and changes only the entry it is given (the mirror
// hands it a private copy on a background task).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/desktop/internal/desktopui/live.h"
#include "internal/localapi/client.h"
#include "internal/plugins/builtinpreview/archive_preview.h"
#include "internal/plugins/builtinpreview/table_preview.h"
#include "internal/plugins/builtinpreview/video_preview.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

// A link card. The link previews are not made yet: no entry gets one.
struct linkPreviewInfo {
  std::string url, title;
};

// Images above this size get no annotations (nor do images without a
// decoded picture); texts above kPreviewTextBytes neither.
inline constexpr int64_t kPreviewImageBytes = 8 << 20;
inline constexpr size_t kPreviewTextBytes = 32768;

// Whether `item` (shown as `e`) can have a rich preview at all, so that
// annotations are asked only where one can come back.
bool canLoadPreviews(const entry& e, const api::HistoryItem& item);
// Sets previewRevision to the item's revision, clears the previews, and
// fills those the item's annotations confirm. A missing client, an item
// that cannot have previews or a failed read leaves them empty.
void refreshPreviews(const runtime::Context& ctx, api::Client* client, int edge, const api::HistoryItem& item,
                     entry& e);
inline void refreshPreviews(const runtime::Context& ctx, api::Client& client, int edge, const api::HistoryItem& item,
                            entry& e) {
  refreshPreviews(ctx, &client, edge, item, e);
}
// Whether two details carry the same previews.
bool samePreviews(const entry& a, const entry& b);

// The archive and table payloads, read leniently (keys in any letter case,
// unknown keys ignored); none when empty, not an object of the right shape,
// or without a non-blank format.
std::optional<builtinpreview::ArchivePreview> ParseArchivePreview(std::string_view payload);
std::optional<builtinpreview::TablePreview> ParseTablePreview(std::string_view payload);

}  // namespace kivo::desktopui
