// The display records of the history window: an entry (what rows, the
// detail view and the Quick Panel are built from), its folder listing, the
// checkpoints a window is read again from, and a detail read in flight.
// The history window's loader (history_window.h) and the details' loader
// (detail_loader.h) own the entries and reads; this file only says what
// they are.
//
// Thread-safety: plain values; a read task works on its own copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/localapi/records_history.h"
#include "internal/plugins/builtinpreview/text_previews.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::ui {
class Bitmap;
}
namespace kivo::builtinpreview {
struct VideoPreview;
struct ArchivePreview;
struct TablePreview;
}  // namespace kivo::builtinpreview

namespace kivo::desktopui {

struct historyImage;
// A link card (live_previews.h).
struct linkPreviewInfo;

// One row of a folder listing.
struct folderRow {
  int depth = 0;  // 0 for a top-level name
  std::string name;
  bool dir = false;
  int64_t size = 0;
};

// What a directory item holds: its top-level names, the counts of the whole
// tree and the first rows of it.
struct folderInfo {
  std::vector<std::string> names;
  bool reference = false;  // a source directory reference, not a snapshot
  int64_t files = 0, dirs = 0;
  int64_t bytes = 0;  // total size of the files
  std::vector<folderRow> rows;
  bool truncated = false;  // more rows exist than listed
  bool listError = false;  // the live listing of a reference failed
};

// The display record of one history item. Rows, the detail view and the
// Quick Panel are built from it; detail reads complete its content fields.
struct entry {
  std::string id;
  std::string kind;
  std::string title;
  // The title is the kind's label, not taken from the content.
  bool generatedTitle = true;
  std::string preview;
  std::vector<std::pair<int64_t, int64_t>> highlights;
  uint64_t revision = 0;
  int64_t createdAtMs = 0;
  std::string date;  // createdAtMs as text (formatDate)
  std::vector<std::string> tags;  // without "favorite"
  bool pinned = false;            // the item carries "favorite"
  // "external", "migration", a device id, or "local".
  std::string source;
  std::string sourceBackendID;  // the plug-in of an external item
  std::string sourceAppName, sourceAppID;
  std::shared_ptr<ui::Bitmap> sourceAppIcon;  // none when it fails the icon check
  std::string syncState;
  // What the service stored of the item's delivery: per target and per
  // sync backend.
  std::vector<api::HistoryTargetSync> syncTargets;
  std::vector<api::HistoryBackendSync> syncBackends;
  // Content, filled by the detail reads.
  std::string text;
  // `text` is only the start of a longer text: a row beside the selection
  // holds no more (live_details.h).
  bool textCut = false;
  std::shared_ptr<ui::Bitmap> image;  // what the views draw: the picture's bitmap
  std::string rich;                   // the HTML source of an HTML text item
  std::shared_ptr<historyImage> picture;
  std::string contentError;
  std::string previewError;
  std::optional<folderInfo> folder;
  // Byte range of a one-time code found in `text`.
  std::optional<std::pair<size_t, size_t>> verificationCandidate;
  // Rich previews, from the service's annotations that agree with the
  // content (live_previews.h); shared, so copies of entries stay cheap.
  std::shared_ptr<const linkPreviewInfo> linkPreview;
  std::string verificationCode;
  std::optional<builtinpreview::RGBColor> colorPreview;
  std::optional<builtinpreview::JSONSummary> jsonPreview;
  std::string qrPreview;
  std::shared_ptr<const builtinpreview::VideoPreview> videoPreview;
  std::shared_ptr<const builtinpreview::ArchivePreview> archivePreview;
  std::shared_ptr<const builtinpreview::TablePreview> tablePreview;
  uint64_t previewRevision = 0;
  // A failed annotation read leaves previewRevision as it was; the read is
  // asked again from this moment on (zero: no wait).
  runtime::TimePoint previewRetryAt{};
};
// The entry of a history record, before any content is read
// (live_details.cc).
entry projectHistory(const api::HistoryItem& item);
// Copies the content fields (what detail reads fill) from `from`.
void copyEntryContent(entry& to, const entry& from);
// Same kind, size and parts: a changed revision with the same content is a
// change of metadata only.
bool sameContent(const api::HistoryItem& a, const api::HistoryItem& b);

struct historyCheckpoint {
  int64_t offset = 0;
  std::string cursor;
  bool operator==(const historyCheckpoint&) const = default;
};

// A detail read in flight.
struct detailRead {
  runtime::CancelFunc cancel;
  bool obsolete = false;
  int edge = 0;
  uint64_t serial = 0;  // tells this read from a later one of the same id
  // Set by the read's task once it holds the image gate: its decode has
  // started (a picture read's; no other read takes the gate).
  std::shared_ptr<std::atomic<bool>> decoding;
};

}  // namespace kivo::desktopui
