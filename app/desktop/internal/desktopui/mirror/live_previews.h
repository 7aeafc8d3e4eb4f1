// The rich previews of a history entry: the service's preview plug-in
// annotates items in the background (a QR code's text, a one-time code's
// position, a JSON summary, a colour, a video, archive or table
// description, a link card), and the window shows an annotation only when
// it agrees with the entry's own content: codes, JSON and colours are
// recomputed from the text and compared, QR texts and videos must pass
// their validity checks, archives and tables need a format. An annotation
// that carries assets is not one of these and is skipped; the link card is
// the one whose pictures are assets.
//
// A link card's favicon and thumbnail come only from the service, as the
// annotation's assets: the window never fetches the page or its images
// itself, and an SVG favicon is parsed without a base address, so none of
// its references is followed.
//
// Thread-safety: canLoadPreviews and the parsers are pure; refreshPreviews
// and loadLinkPreview block on the service and change only the entry they
// are given (the mirror hands it a private copy on a background task).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/ui/painter.h"
#include "internal/localapi/client.h"
#include "internal/plugins/builtinpreview/archive_preview.h"
#include "internal/plugins/builtinpreview/table_preview.h"
#include "internal/plugins/builtinpreview/video_preview.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

// A link card, from the first "link_preview.v1" annotation with a title or
// a description. Built once per read and never changed afterwards.
struct linkPreviewInfo {
  // The payload's texts, untrimmed.
  std::string siteName, title, description, canonical;
  // The decoded favicon, a bitmap or an SVG picture (at most one is set);
  // none when it could not be read.
  std::shared_ptr<ui::Bitmap> favicon;
  std::shared_ptr<const ui::Icon> faviconSVG;
  // The decoded thumbnail; none when it could not be read.
  std::shared_ptr<historyImage> thumbnail;
  // The annotation's plug-in and update time: the same annotation read
  // again is the same card (its pictures decoded anew, but unchanged).
  std::string pluginID;
  int64_t updatedAtMs = 0;
};
// Two cards from the same annotation with the same pictures present.
bool sameLinkPreview(const linkPreviewInfo& a, const linkPreviewInfo& b);

// A favicon is read whole when it is at most this size; a larger one is
// left out.
inline constexpr int64_t kFaviconBytes = 65536;
// A favicon is shown at 14 to 16 points: one whose header declares more
// pixels than this is left out before any pixel is decoded (a few KiB of
// compressed data can declare millions), and one that passes is fitted
// into a square of kFaviconEdge.
inline constexpr int64_t kFaviconPixels = 1024 * 1024;
inline constexpr int kFaviconEdge = 64;

// The link card of history item `id` from its annotations (in the order the
// service listed them), its favicon and thumbnail read through the
// annotation's assets, the thumbnail fitted into `edge` (0: full size)
// under the image gate. None when no annotation makes a card; a picture
// that cannot be read is left out, and a context that ends leaves out what
// was not read yet.
std::shared_ptr<const linkPreviewInfo> loadLinkPreview(const runtime::Context& ctx, api::Client& client,
                                                       std::string_view id, int edge,
                                                       const std::vector<nlohmann::json>& annotations);

// Images above this size get no annotations (nor do images without a
// decoded picture); texts above kPreviewTextBytes neither.
inline constexpr int64_t kPreviewImageBytes = 8 << 20;
inline constexpr size_t kPreviewTextBytes = 32768;
// A failed annotation read is asked again after this long at the soonest.
inline constexpr runtime::Duration kPreviewRetry = std::chrono::seconds(5);

// Whether `item` (shown as `e`) can have a rich preview at all, so that
// annotations are asked only where one can come back.
bool canLoadPreviews(const entry& e, const api::HistoryItem& item);
// Clears the previews and fills those the item's annotations confirm;
// previewRevision becomes the item's revision once that is done (also for
// a missing client or an item that cannot have previews). A failed read
// leaves them empty and previewRevision as it was, and sets
// previewRetryAt kPreviewRetry ahead on the context's clock.
void refreshPreviews(const runtime::Context& ctx, api::Client* client, int edge, const api::HistoryItem& item,
                     entry& e);
inline void refreshPreviews(const runtime::Context& ctx, api::Client& client, int edge, const api::HistoryItem& item,
                            entry& e) {
  refreshPreviews(ctx, &client, edge, item, e);
}
// The walk of refreshPreviews over annotations already read (the link card
// aside): each field takes the first annotation of its type that carries no
// asset, suits the item's kind and agrees with the entry's own content.
// Fields already filled are kept.
void applyAnnotations(const api::HistoryItem& item, const std::vector<nlohmann::json>& annotations, entry& e);
// Whether two details carry the same previews.
bool samePreviews(const entry& a, const entry& b);

// The archive and table payloads, read leniently (keys in any letter case,
// unknown keys ignored); none when empty, not an object of the right shape,
// or without a non-blank format.
std::optional<builtinpreview::ArchivePreview> ParseArchivePreview(std::string_view payload);
std::optional<builtinpreview::TablePreview> ParseTablePreview(std::string_view payload);

// The colours every preview card takes: the detail pane's and the grid
// detail drawer's cards sit on different surfaces.
struct previewPalette {
  ui::Color cardBg;          // the card's own background
  ui::Color sectionBg;       // header, footer and section bands
  ui::Color insetBg;         // boxes set into the card (code, QR text, raw JSON, lists)
  ui::Color border;          // the outline and every divider
  bool interactive = false;  // the card's buttons take input
  bool operator==(const previewPalette&) const = default;
};
// The drawer's cards (`drawer`) or the detail pane's, in the kit's scheme.
previewPalette detailPreviewPalette(const desktopkit::Kit& kit, bool drawer, bool interactive);

}  // namespace kivo::desktopui
