// Item details: the fully read form of single history entries (text, picture,
// folder listing) for the selected entry and the rows around the visible part
// of the list, and the reader that makes one.
//
// Which entries get details is the detail window: the visible rows, then up
// to 10 rows above them, then up to 10 below. Thumbnails of the window share
// a 32 MiB budget (12 bytes a pixel plus 1 KiB an image, for the window and
// the selection), which fixes the edge they are decoded at; only the
// selection is read at full size, and only on the history page. At most four
// reads run per window, cancelled ones counted until they report back, so a
// burst of scrolling never piles up reads that the service still serves;
// when they are all taken, a picture read still waiting for the image gate
// for a row out of view gives way to a row in view without one.
//
// loadSearchEntry reads one entry's content with hard byte limits (one byte
// more than the limit is read to see an overflow): 16 MiB of the selection's
// text (read at full size), the first 1 MiB of any other text (`textCut`
// marks a longer one, read whole once it is selected), 512 KiB of
// directory manifest and its first 200 rows, pictures from a single file of
// at most 32 MiB. Every failure is shown in the entry (`contentError`,
// `previewError`), never raised.
//
// Thread-safety: loadSearchEntry runs on a read task and works on its own
// copies; the pure policy functions run anywhere; the loader that runs the
// passes (detail_loader.h) runs on the UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

inline constexpr int kDetailNeighbours = 10;
inline constexpr size_t kDetailReadsMax = 4;
inline constexpr std::chrono::seconds kDetailReadTimeout{8};
inline constexpr int64_t kDetailImageBudget = 32ll << 20;
inline constexpr int kDetailMaxEdge = 256;
inline constexpr int kDetailMinEdge = 16;

inline constexpr int64_t kTextContentLimit = 1ll << 20;
inline constexpr int64_t kSelectedTextLimit = 16ll << 20;
inline constexpr int64_t kManifestLimit = 512ll << 10;
inline constexpr size_t kManifestRows = 200;
inline constexpr int64_t kFilePictureLimit = 32ll << 20;
inline constexpr size_t kTitleCodePoints = 90;
inline constexpr std::string_view kDirectoryManifestMIME = "application/vnd.kivo.directory+json";

// The content texts of a detail read.
inline constexpr std::string_view kContentReadFailed = "读取内容失败。";
inline constexpr std::string_view kDirectoryUnavailable = "目录内容不可用。";
inline constexpr std::string_view kFileUnavailable = "文件内容不可用。";
inline constexpr std::string_view kNoContentPreview = "此内容没有可显示的预览。";
inline constexpr std::string_view kContentGone = "内容已不可用。";
inline constexpr std::string_view kContentTooLarge = "内容超过预览大小限制。";
inline constexpr std::string_view kSnapshotNote = "目录快照。发送时使用已保存的内容。";
inline constexpr std::string_view kReferenceNote = "源目录引用。主动发送时读取当前目录内容。";

// --- the list form of an entry ---

inline constexpr std::string_view kTitleFiles = "文件";
inline constexpr std::string_view kTitleImages = "图片";
inline constexpr std::string_view kTitleSnapshot = "目录快照";
inline constexpr std::string_view kTitleReference = "源目录引用";
inline constexpr std::string_view kTitleText = "文本";
inline constexpr std::string_view kToday = "今天";
inline constexpr std::string_view kYesterday = "昨天";

// A source application's icon: at most 16,384 bytes of PNG, 1 to 128
// pixels a side, that decodes; none otherwise.
inline constexpr size_t kSourceIconBytes = 16384;
inline constexpr int kSourceIconEdge = 128;
std::shared_ptr<ui::Bitmap> sourceAppIconOf(std::string_view png);

// A creation time as the rows show it, in local time, seen at `nowMs`:
// "今天 15:04" from today 00:00 on (a future time counts as today),
// "昨天 15:04" for yesterday, else "2006-01-02 15:04".
std::string formatDateAt(int64_t ms, int64_t nowMs);
// formatDateAt seen now.
std::string formatDate(int64_t ms);

// --- the policy of a detail pass (pure) ---

// The ids of the detail window in priority order: rows first..last (last
// clamped), then up to 10 above, then up to 10 below; empty without a
// visible row.
std::vector<std::string> detailWindowOf(const std::vector<entry>& rows, int first, int last);
// The thumbnail edge for a window of `windowIDs` ids: 256, halved while
// above 16 and the window plus the selection would exceed the budget.
int detailBudgetEdge(size_t windowIDs);
// A picture made for `pictureEdge` serves a wanted edge: both full size, or
// both thumbnails and the wanted one no larger. A larger thumbnail than the
// budget allows is therefore read again, a smaller one stays.
bool pictureSatisfies(int pictureEdge, int wanted);

// The length of the longest start of `text` of at most `limit` bytes that
// ends where a character starts.
size_t textCutAt(std::string_view text, size_t limit);
// `text` cut to 90 code points, "…" appended when it was longer.
std::string cutTitle(std::string_view text);
// Makes `text` (cut as cutTitle cuts it) the entry's title, marked as the
// content's own words, which are never looked up in the catalogue.
void setContentTitle(entry& e, std::string_view text);
// `bytes` as text, every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string validText(std::string_view bytes);
// The plain text of an HTML fragment: elements dropped, block ends as line
// feeds, the common character references decoded.
std::string htmlPlainText(std::string_view html);

// --- one entry's content ---
// Reads the content of `item` at `edge` (0: full size). Never touches shared
// state; pictures are read under the process's image gate, and `decoding`
// (when given) is set once the gate is held.
entry loadSearchEntry(const runtime::Context& ctx, api::Client& client, int edge, const api::HistoryItem& item,
                      std::atomic<bool>* decoding = nullptr);

}  // namespace kivo::desktopui
