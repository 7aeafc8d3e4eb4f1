// Pictures of history entries: one part's content stream turned into a
// historyImage the views draw.
//
// Two routes. The direct route decodes the stream as it arrives: for a
// thumbnail (edge > 0) it reads the header, checks the size, decodes the
// raster from the header bytes and the rest of the stream and resamples it
// with Lanczos-3 to fit the edge (a large PNG reduced as its rows arrive,
// never held whole), then drains the rest only to enforce the byte limit;
// at full size (edge 0) it reads the whole content (at most 32 MiB)
// and decodes it, and a large picture gets a reduced copy beside it
// (kReducedCopyEdge) for the places that show it small. The staged route
// (JPEG and TIFF of image entries, WebP there or animated, HEIC and HEIF)
// copies the stream into an unnamed in-memory file, which no crash can
// leave behind, and decodes it through the shared preview decoder
// (internal/imagepreview), fitting 1024 pixels at full size.
//
// Limits, all checked before any pixel buffer exists: 32 MiB of content on
// the direct route; 32 MiB for a file entry and 128 MiB for an image entry
// on the staged route; 16,000,000 pixels on the direct route (16,000,000 /
// height >= width); 20,000,000 pixels for animated WebP and HEIC; and the
// shared decoder's own. File entries are sniffed: their declared MIME type
// is not trusted; the first 4096 bytes decide.
//
// Every failure is one of four texts (Chinese source text, translated at
// display): kReadFailedText, kPreviewUnavailableText, kPreviewTooLargeText,
// kNoPreviewText. The direct route reports as a content error, the staged
// route as a preview error.
//
// Thread-safety: the readers run on detail read tasks and share nothing;
// take the image gate (live_image_requests.h) around a read. A
// historyImage is handed to the UI thread whole; element and
// afterAcceleratedPaint run on the UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/base/error.h"
#include "internal/imagepreview/imagepreview.h"
#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

inline constexpr int64_t kDirectPreviewLimit = 32ll << 20;
inline constexpr int64_t kStagedFilePreviewLimit = 32ll << 20;
inline constexpr int64_t kStagedImagePreviewLimit = 128ll << 20;
inline constexpr int64_t kDirectPreviewPixels = 16'000'000;
inline constexpr int kStagedFullSizeEdge = 1024;
inline constexpr size_t kSniffPeekBytes = 4096;
// A full-size picture more than twice this on its long side carries a copy
// within it, its block means (ui::SetReducedCopy), which rows and cards are
// drawn from.
inline constexpr int kReducedCopyEdge = 512;

inline constexpr std::string_view kReadFailedText = "读取内容失败。";
inline constexpr std::string_view kPreviewUnavailableText = "图片无法预览。";
inline constexpr std::string_view kPreviewTooLargeText = "内容超过预览大小限制。";
inline constexpr std::string_view kNoPreviewText = "此内容没有可显示的预览。";

// What the paint hook knows of the frame being painted.
struct paintFrame {
  bool accelerated = false;  // the window is painted by a GPU renderer
  double timeMs = 0;         // the frame's time
  // Asks for another paint `ms` from now.
  std::function<void(double ms)> requestPaintAfter;
};

// One decoded picture.
struct historyImage {
  std::shared_ptr<ui::Bitmap> bitmap;
  int width = 0, height = 0;  // of the image itself, before any reduction
  int edge = 0;               // the edge it was made for; 0: full size
  std::string mediaType;      // the MIME type it was decoded as
  bool reduced = false;       // the bitmap is smaller than the image (staged route)
  std::optional<double> firstFrame;  // frame time of the first accelerated paint
  bool released = false;             // the bitmap's CPU pixels are gone

  // The paint hook drawn over the picture while it is not released: once a
  // GPU renderer has shown it in one frame, the CPU copy goes in the next.
  // On any other renderer it only forgets the first frame.
  void afterAcceleratedPaint(const paintFrame& frame);
};

// A picture to draw: the toolkit's image, and the history picture behind
// it when there is one.
struct bitmapPreview {
  std::shared_ptr<ui::Bitmap> source;
  std::shared_ptr<historyImage> history;

  // The image element, with the release hook while `history` is held.
  ui::Interaction element(ui::Ui& ui, const ui::Style& style = {}) const;
};

// An open history content stream as the readers take it: the reply's
// MIME type, name and declared size (-1 when none), and its body.
struct imageContent {
  std::string mime;
  std::string name;
  int64_t size = -1;
  imagepreview::Source* body = nullptr;
};

// The body of a local API reply as a source (the caller closes the reply).
class responseSource final : public imagepreview::Source {
 public:
  explicit responseSource(api::Response& r) : r_(r) {}
  Result<size_t> Read(void* dst, size_t n) override { return r_.Read(static_cast<char*>(dst), n); }

 private:
  api::Response& r_;
};

// An open content stream (a part or an annotation asset), closed whatever
// its read did.
struct openPart {
  api::ContentStream cs;
  ~openPart() {
    if (cs.body) cs.body->Close();
  }
};

// At most `max` bytes of a reply's body; the context ends a read between
// chunks. Read one byte more than a limit to see an overflow.
Result<std::string> readAtMost(const runtime::Context& ctx, api::Response& body, int64_t max);

// Every read first checks the context and fails with its error once it
// has ended.
class previewContextReader final : public imagepreview::Source {
 public:
  previewContextReader(const runtime::Context& ctx, imagepreview::Source& r) : ctx_(ctx), r_(r) {}
  Result<size_t> Read(void* dst, size_t n) override;

 private:
  const runtime::Context& ctx_;
  imagepreview::Source& r_;
};

enum class imageRoute { none = 0, direct = 1, staged = 2 };

struct imageFormat {
  imageRoute route = imageRoute::none;
  // The staged route's decoders; empty: the shared decoder's own (JPEG, TIFF).
  imagepreview::HeaderReader config;
  imagepreview::Decoder decode;
};

// The route of a MIME type (exact match); `header` is the first bytes when
// known (it tells an animated WebP).
imageFormat formatFor(std::string_view mime, bool sniff, std::string_view header);

// Which part of an image entry to show: the first PNG, else the first part
// with a route; -1 when none.
int imagePreviewPart(std::span<const api::HistoryPart> parts);

struct imagePreviewResult {
  std::shared_ptr<historyImage> picture;
  std::string contentError;  // one of the four texts, or empty
  std::string previewError;
};

// One part's picture. `sniff` for file entries (their MIME type is not
// trusted). The caller closes the stream afterwards.
imagePreviewResult readHistoryImagePreview(const runtime::Context& ctx, const imageContent& content, int edge,
                                           bool sniff);

struct imageReadResult {
  std::shared_ptr<historyImage> picture;
  std::string error;  // one of the four texts, or empty
};

// The direct route over any reader. `declaredSize` is the stream's size
// (0 when the reader declares none, as an annotation asset's), `mime` its
// MIME type ("image/webp" selects the still-WebP header reader).
imageReadResult readPreviewImage(const runtime::Context& ctx, imagepreview::Source& reader, int edge,
                                 int64_t declaredSize = 0, std::string_view mime = {});

// The staged route, at most `limit` bytes.
imageReadResult readStagedImagePreview(const runtime::Context& ctx, std::string_view mime,
                                       const imageContent& content, int edge, int64_t limit);

// Staged decoding of a staged file: fitted into `edge` (1 to 1024) by the
// shared decoder with the decoders formatFor gives, with the image's own
// size.
Result<imagepreview::Preview> decodeStagedImagePreview(const runtime::Context& ctx, int fd, std::string_view mime,
                                                       int edge);

// Pictures decoded so far (either route, any edge): in the whole process,
// and on the calling thread. A view's frames read the second on their own
// thread to see that no decode ever ran there.
struct imageDecodeCount {
  uint64_t process = 0;
  uint64_t thisThread = 0;
};
imageDecodeCount imageDecodes();

// The size views lay a picture out with: the picture's own size, else the
// toolkit image's, else zero.
std::pair<float, float> imageDimensions(const historyImage* picture, const ui::Bitmap* image);

}  // namespace kivo::desktopui
