/*
 * Turns a stream of image bytes into a picture that can be drawn, or into a text saying why there
 * is none. readHistoryImagePreview settles the type, formatFor picks a route, and the content is
 * then decoded straight from the stream or first copied into a memory file. Reads pass through
 * stacked sources that add the context check, the byte limit, buffering and a record of the
 * header, so their nesting order matters. Decoding failures travel as result texts. Once shown, a
 * picture may drop its pixels: the paint hook waits for two accelerated frames with different
 * times.
 */
#include "app/desktop/internal/desktopui/mirror/live_images.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/desktop/internal/ui/reduced_copy.h"
#include "internal/clipboardintegration/imagecapture/imagecapture.h"
#include "internal/imagepreview/sniff.h"
#include "internal/imagepreview/stream_raster.h"

namespace kivo::desktopui {
namespace {

namespace ip = imagepreview;

std::string Text(std::string_view t) { return std::string(t); }

// At most `left` more bytes of another source; `raise` lets more through.
class limitSource final : public ip::Source {
 public:
  limitSource(ip::Source& r, int64_t n) : r_(r), left_(n) {}
  Result<size_t> Read(void* dst, size_t n) override {
    // Zero bytes means end of stream to a reader, so reaching the limit looks like the content
    // ending. Callers tell the two apart by left() or by counting what they got.
    if (left_ <= 0) return size_t{0};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    auto got = r_.Read(dst, n);
    // Only bytes delivered are charged; a short or failed read leaves the rest of the allowance.
    if (got) left_ -= static_cast<int64_t>(*got);
    return got;
  }
  void raise(int64_t n) { left_ += n; }
  int64_t left() const { return left_; }

 private:
  ip::Source& r_;
  int64_t left_;
};

// A 64 KiB read buffer over another source.
class bufferedSource final : public ip::Source {
 public:
  explicit bufferedSource(ip::Source& r) : r_(r), buf_(64 << 10) {}
  Result<size_t> Read(void* dst, size_t n) override {
    if (pos_ == end_) {
      // With the buffer empty, a request of 64 KiB or more goes straight to the source and saves a
      // copy.
      if (n >= buf_.size()) return r_.Read(dst, n);
      auto got = r_.Read(buf_.data(), buf_.size());
      if (!got) return got;
      pos_ = 0;
      end_ = *got;
      if (end_ == 0) return size_t{0};
    }
    // Serves only what is buffered, so a read may be short: with 10 bytes left, a request for 100
    // returns 10 and the next call refills.
    n = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  ip::Source& r_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Copies every byte read into `side`.
class teeSource final : public ip::Source {
 public:
  teeSource(ip::Source& r, std::string& side) : r_(r), side_(side) {}
  Result<size_t> Read(void* dst, size_t n) override {
    auto got = r_.Read(dst, n);
    if (got) side_.append(static_cast<const char*>(dst), *got);
    return got;
  }

 private:
  ip::Source& r_;
  std::string& side_;
};

// Closes the descriptor on every return path. A copy would close it twice, so it stays a single
// local.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The pixel limit is tested by division so that width times height cannot overflow, which needs
// the height check first. With a limit of 100 and height 30 the quotient is 3: width 3 passes,
// width 4 is refused.
bool configRefused(const Result<ip::StreamConfig>& c) {
  return !c || c->format == "heic" || c->width <= 0 || c->height <= 0 ||
         kDirectPreviewPixels / c->height < c->width;
}

Result<ip::StreamConfig> configOf(ip::Source& s, std::string_view mime) {
  return mime == "image/webp" ? ip::StillWebpConfig(s) : ip::DecodeConfig(s);
}

imageReadResult fail(std::string_view text) { return {nullptr, Text(text)}; }

// One count for the process and one for the calling thread. Relaxed order is enough because no
// other data is published through the counter.
std::atomic<uint64_t> gDecodes{0};
thread_local uint64_t tDecodes = 0;

// Counted as a decode starts, whether or not it succeeds: the work is
// spent either way.
void countDecode() {
  gDecodes.fetch_add(1, std::memory_order_relaxed);
  ++tDecodes;
}

// The picture of decoded pixels; null when the toolkit refuses them.
std::shared_ptr<historyImage> pictureOf(ip::Image img) {
  const int w = img.width, h = img.height;
  auto bitmap = ui::Bitmap::FromRGBA(w, h, std::move(img.rgba));
  if (!bitmap) return nullptr;
  auto p = std::make_shared<historyImage>();
  p->bitmap = std::move(bitmap);
  return p;
}

// Reads the header, decodes a thumbnail from the same stream, then reads on to the end so that an
// oversized or broken content is refused even when the decoder stopped early.
imageReadResult thumbnail(const runtime::Context& ctx, ip::Source& in, int edge, std::string_view mime) {
  limitSource limit(in, kDirectPreviewLimit);
  // The buffer lies above the limit, so the limit counts bytes fetched from the content, including
  // those the decoder has not consumed yet.
  bufferedSource buffered(limit);
  std::string side;  // the bytes the configuration decoder saw
  teeSource tee(buffered, side);
  auto config = configOf(tee, mime);
  // The context is tested before the decoder's result, so an ended read reports a failed read and
  // not an unsupported picture.
  if (ctx.Done()) return fail(kReadFailedText);
  if (configRefused(config)) return fail(kPreviewUnavailableText);
  // One byte past the limit tells content of exactly the limit from more.
  limit.raise(1);
  // Replays the header bytes and continues where the configuration decoder stopped, since the
  // stream cannot be rewound.
  ip::ChainSource rest(side, buffered);
  countDecode();
  auto thumb = ip::DecodeStreamingThumbnail(rest, *config, edge);
  if (ctx.Done()) return fail(kReadFailedText);
  if (!thumb) return fail(kPreviewUnavailableText);
  // Swapping gives the memory back at once, where clear() would keep the capacity. The chained
  // source over it is not read again.
  std::string().swap(side);
  char drain[16 << 10];
  for (;;) {
    auto got = buffered.Read(drain, sizeof drain);
    if (!got) return fail(kReadFailedText);
    if (*got == 0) break;
  }
  // Content of exactly the limit leaves the one extra byte unused, so left() is 1; one byte more
  // uses it up and left() is 0.
  if (limit.left() == 0) return fail(kPreviewTooLargeText);
  if (ctx.Done()) return fail(kReadFailedText);
  auto picture = pictureOf(std::move(thumb->image));
  if (!picture) return fail(kPreviewUnavailableText);
  // The size of the source, not of the thumbnail's bitmap; imageDimensions reports these values.
  picture->width = thumb->source_width;
  picture->height = thumb->source_height;
  picture->edge = edge;
  return {std::move(picture), ""};
}

// Unlike the thumbnail path, holds the whole content in memory, because the header, a check and
// the decode each need to read it from the start.
imageReadResult fullSize(const runtime::Context& ctx, ip::Source& in, int64_t declared, std::string_view mime) {
  limitSource limit(in, kDirectPreviewLimit + 1);
  std::string bytes;
  // The declared size only reserves memory. One outside the accepted range is ignored, so a wrong
  // declaration cannot cause a huge allocation, and the real length is checked after reading.
  if (declared >= 1 && declared <= kDirectPreviewLimit) bytes.reserve(static_cast<size_t>(declared));
  char buf[64 << 10];
  for (;;) {
    auto got = limit.Read(buf, sizeof buf);
    if (!got) return fail(kReadFailedText);
    if (*got == 0) break;
    bytes.append(buf, *got);
  }
  if (static_cast<int64_t>(bytes.size()) > kDirectPreviewLimit) return fail(kPreviewTooLargeText);
  // Each pass gets its own source over the same bytes, because a source that has been read does
  // not start over.
  ip::MemorySource head(bytes);
  auto config = configOf(head, mime);
  if (configRefused(config)) return fail(kPreviewUnavailableText);
  Result<ip::Image> img = Fail(Error::New("none"));
  countDecode();
  ip::MemorySource all(bytes);
  if (config->format == "gif") {
    auto frame = ip::FirstGifFrame(all, config->width, config->height);
    if (!frame) return fail(kPreviewUnavailableText);
    img = std::move(frame->image);
  } else {
    // The still frame must agree with the configured width and height before decoding; this check
    // consumes its source, hence another one for the decode.
    if (config->format == "webp" && !ip::StillWebpFrameMatches(all, config->width, config->height)) {
      return fail(kPreviewUnavailableText);
    }
    ip::MemorySource again(bytes);
    img = ip::DecodeStreamingRaster(again, *config);
  }
  std::string().swap(bytes);
  if (ctx.Done()) return fail(kReadFailedText);
  if (!img) return fail(kPreviewUnavailableText);
  // Rows and cards show the selection small: a copy within
  // kReducedCopyEdge, made here in one pass (a Lanczos copy took as long
  // as a thumbnail's read, inside the gate), spares the UI thread
  // resampling the whole picture the first time it draws it so.
  std::shared_ptr<historyImage> reduced;
  if (std::max(img->width, img->height) > 2 * kReducedCopyEdge) {
    // Made before the pixels are moved into the main picture. If the toolkit refuses the copy, the
    // pointer is null and the picture simply goes without one.
    reduced = pictureOf(ip::ShrinkWithin(*img, kReducedCopyEdge));
  }
  auto picture = pictureOf(std::move(*img));
  if (!picture) return fail(kPreviewUnavailableText);
  if (reduced) ui::SetReducedCopy(*picture->bitmap, reduced->bitmap);
  picture->width = picture->bitmap->width();
  picture->height = picture->bitmap->height();
  picture->edge = 0;
  if (ctx.Done()) return fail(kReadFailedText);
  return {std::move(picture), ""};
}

}  // namespace

imageDecodeCount imageDecodes() { return {gDecodes.load(std::memory_order_relaxed), tDecodes}; }

// Tests the context before each read, so cancellation takes effect between reads; a read already
// under way is not interrupted here.
Result<size_t> previewContextReader::Read(void* dst, size_t n) {
  if (auto err = ctx_.Err()) return Fail(*err);
  return r_.Read(dst, n);
}

// Chooses the route by type. JPEG, TIFF and still WebP go direct only when the type was sniffed,
// while an animated WebP is staged either way. Types without their own functions here leave them
// empty, and the staged decoder then goes by the type.
imageFormat formatFor(std::string_view mime, bool sniff, std::string_view header) {
  const imageRoute directWhenSniffed = sniff ? imageRoute::direct : imageRoute::staged;
  if (mime == "image/bmp" || mime == "image/gif" || mime == "image/png") return {imageRoute::direct, {}, {}};
  if (mime == "image/jpeg" || mime == "image/tiff") return {directWhenSniffed, {}, {}};
  if (mime == "image/webp") {
    const bool animated =
        header.size() > 20 && header.substr(12, 4) == "VP8X" && (static_cast<uint8_t>(header[20]) & 2) != 0;
    if (animated) return {imageRoute::staged, ip::WebpAnimConfig, ip::WebpAnimDecode};
    return {directWhenSniffed, ip::WebpConfig, ip::WebpDecode};
  }
  if (mime == "image/heic" || mime == "image/heif") return {imageRoute::staged, ip::HeifConfig, ip::HeifDecode};
  return {};
}

// Two passes, so a PNG wins wherever it stands: {image/jpeg, image/png} gives 1, not 0. Otherwise
// the first part with a route is taken, or -1.
int imagePreviewPart(std::span<const api::HistoryPart> parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].mime == "image/png") return static_cast<int>(i);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // No header is at hand, which does no harm: sniffing and animation only move a type between
    // routes, never to or from having none.
    if (formatFor(parts[i].mime, false, {}).route != imageRoute::none) return static_cast<int>(i);
  }
  return -1;
}

imageReadResult readPreviewImage(const runtime::Context& ctx, ip::Source& reader, int edge, int64_t declaredSize,
                                 std::string_view mime) {
  previewContextReader in(ctx, reader);
  return edge > 0 ? thumbnail(ctx, in, edge, mime) : fullSize(ctx, in, declaredSize, mime);
}

Result<ip::Preview> decodeStagedImagePreview(const runtime::Context& ctx, int fd, std::string_view mime, int edge) {
  std::string header;
  if (mime == "image/webp") {
    // formatFor looks as far as index 20, so 21 bytes are enough. A failed or short read leaves a
    // shorter header, which counts as not animated.
    header.resize(21);
    ssize_t n;
    do {
      // Reads at offset 0 without moving the file position, which stands at the end after the
      // copy.
      n = ::pread(fd, header.data(), header.size(), 0);
    } while (n < 0 && errno == EINTR);
    header.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  const imageFormat f = formatFor(mime, false, header);
  if (f.config && f.decode) return ip::DecodeWith(ctx, fd, edge, f.config, f.decode);
  return ip::Decode(ctx, fd, mime, edge);
}

imageReadResult readStagedImagePreview(const runtime::Context& ctx, std::string_view mime,
                                       const imageContent& content, int edge, int64_t limit) {
  // Refuses early on the declared size; the copy below enforces the limit again on the bytes that
  // really arrive.
  if (content.size > limit) return fail(kPreviewTooLargeText);
  if (ctx.Done() || content.body == nullptr) return fail(kReadFailedText);
  // An unnamed file: nothing in the file system to leave behind, whatever
  // way the process ends.
  fdCloser file{::memfd_create("kivo-image-preview", MFD_CLOEXEC)};
  if (file.fd < 0) return fail(kPreviewUnavailableText);
  previewContextReader in(ctx, *content.body);
  // One byte above the limit, so that content that is too long shows as copied > limit instead of
  // being cut off silently.
  limitSource limited(in, limit + 1);
  int64_t copied = 0;
  char buf[64 << 10];
  for (;;) {
    auto got = limited.Read(buf, sizeof buf);
    if (!got) return fail(kReadFailedText);
    if (*got == 0) break;
    // A write may take only part of the buffer, so it goes on from the offset reached.
    for (size_t off = 0; off < *got;) {
      const ssize_t w = ::write(file.fd, buf + off, *got - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(kReadFailedText);
      off += static_cast<size_t>(w);
    }
    copied += static_cast<int64_t>(*got);
  }
  if (copied > limit) return fail(kPreviewTooLargeText);
  // A positive declared size must match exactly: 500 declared with 480 copied is a failed read.
  // Zero or less means the size is not known and is not compared.
  if (copied == 0 || (content.size > 0 && content.size != copied) || ctx.Done()) return fail(kReadFailedText);
  countDecode();
  // An edge of 0 asks for full size, which is still bounded here; the picture keeps the requested
  // 0 as its edge.
  auto preview = decodeStagedImagePreview(ctx, file.fd, mime, edge > 0 ? edge : kStagedFullSizeEdge);
  if (!preview || ctx.Done()) return fail(kPreviewUnavailableText);
  const int sw = preview->source_width, sh = preview->source_height;
  auto picture = pictureOf(std::move(preview->image));
  if (!picture) return fail(kPreviewUnavailableText);
  picture->width = sw;
  picture->height = sh;
  picture->edge = edge;
  picture->mediaType = std::string(mime);
  // Set when the bitmap differs from the source size, for example an 800x600 bitmap of a 4000x3000
  // source.
  picture->reduced = picture->bitmap->width() != sw || picture->bitmap->height() != sh;
  return {std::move(picture), ""};
}

// The result holds a picture or an error text. Failures of the direct route go to contentError;
// those of the staged route, read failures included, go to previewError.
imagePreviewResult readHistoryImagePreview(const runtime::Context& ctx, const imageContent& content, int edge,
                                           bool sniff) {
  imagePreviewResult out;
  if (content.body == nullptr) {
    out.contentError = Text(kReadFailedText);
    return out;
  }
  std::string mime = content.mime;
  int64_t limit = kStagedImagePreviewLimit;
  std::string peeked;
  if (sniff) {
    if (content.size > kDirectPreviewLimit) {
      out.previewError = Text(kPreviewTooLargeText);
      return out;
    }
    previewContextReader in(ctx, *content.body);
    peeked.resize(kSniffPeekBytes);
    size_t have = 0;
    // A read may return fewer bytes than asked, so it repeats until the peek is full or the
    // content ends.
    while (have < peeked.size()) {
      auto got = in.Read(peeked.data() + have, peeked.size() - have);
      if (!got) {
        out.contentError = Text(kReadFailedText);
        return out;
      }
      if (*got == 0) break;
      have += *got;
    }
    peeked.resize(have);
    const auto* p = reinterpret_cast<const uint8_t*>(peeked.data());
    // The declared size may be absent or too small, so the size passed is at least what was read:
    // 0 declared and 300 peeked gives 300.
    mime = imagecapture::HeaderMIME({p, peeked.size()}, std::max<int64_t>(content.size, static_cast<int64_t>(have)));
    if (mime.empty()) mime = ip::SniffContentType(peeked);
    limit = kStagedFilePreviewLimit;
  }
  // The stream goes on from the bytes peeked, so none is lost.
  ip::ChainSource stream(peeked, *content.body);
  // Without sniffing the header is empty and an animated WebP is not recognised here; it is staged
  // all the same, and decodeStagedImagePreview reads the header from the file.
  const imageFormat f = formatFor(mime, sniff, peeked);
  switch (f.route) {
    case imageRoute::direct: {
      auto r = readPreviewImage(ctx, stream, edge, content.size, mime);
      if (r.picture) r.picture->mediaType = mime;
      out.picture = std::move(r.picture);
      out.contentError = std::move(r.error);
      return out;
    }
    case imageRoute::staged: {
      imageContent staged = content;
      staged.mime = mime;
      // The copy points at the local chained stream, so the bytes already peeked are staged too.
      // The stream outlives the call.
      staged.body = &stream;
      auto r = readStagedImagePreview(ctx, mime, staged, edge, limit);
      out.picture = std::move(r.picture);
      out.previewError = std::move(r.error);
      return out;
    }
    case imageRoute::none:
      break;
  }
  out.contentError = Text(kNoPreviewText);
  return out;
}

// Releases the pixels on the second distinct accelerated frame. Accelerated paints at 100 and 116
// release at 116; an unaccelerated paint between them forgets the 100, and 116 counts as the first
// again.
void historyImage::afterAcceleratedPaint(const paintFrame& frame) {
  if (released) return;
  if (!frame.accelerated) {
    firstFrame.reset();
    return;
  }
  if (!firstFrame) {
    firstFrame = frame.timeMs;
    // Asks for another paint, since a window with nothing changing might not paint again and the
    // pixels would stay.
    if (frame.requestPaintAfter) frame.requestPaintAfter(1);
    return;
  }
  // Several paints can belong to one frame; those of the first frame's time prove nothing new.
  if (*firstFrame == frame.timeMs) return;
  if (*firstFrame < frame.timeMs) {
    if (bitmap) bitmap->ReleasePixels();
    released = true;
  }
}

ui::Interaction bitmapPreview::element(ui::Ui& ui, const ui::Style& style) const {
  ui::Interaction in = ui.Open(ui::Kind::Image, style);
  if (source) ui.Current().image = source->surface();
  if (history && !history->released) {
    const double now = ui.time_ms();
    // A paint after the first accelerated one lets the hook release the
    // pixels; the element layer schedules frames while building them.
    if (history->firstFrame) ui.RequestFrameAfter(1);
    // A weak pointer, so a paint closure that is still held does not keep the picture alive.
    std::weak_ptr<historyImage> weak = history;
    ui::Ui* owner = &ui;
    ui.Current().draw_over = [weak, now, owner](ui::Painter& p, const ui::Rect&) {
      auto h = weak.lock();
      if (!h) return;
      // Uses the time taken when the element was built, so repeated paints of one build count as
      // one frame.
      h->afterAcceleratedPaint({ui::KeepsGpuCopy(p), now, [owner](double ms) { owner->RequestFrameAfter(ms); }});
    };
  }
  ui.Close();
  return in;
}

// The picture's own size comes first because it is the source's; a thumbnail's bitmap would give
// the reduced size.
std::pair<float, float> imageDimensions(const historyImage* picture, const ui::Bitmap* image) {
  if (picture != nullptr) return {static_cast<float>(picture->width), static_cast<float>(picture->height)};
  if (image != nullptr) return {static_cast<float>(image->width()), static_cast<float>(image->height())};
  return {0.f, 0.f};
}

// Stops at max without telling whether more followed. With max 100 KiB the first read asks for 64
// KiB and, if that is filled, the next for 36 KiB; a max of 0 or less returns an empty string
// without reading.
Result<std::string> readAtMost(const runtime::Context& ctx, api::Response& body, int64_t max) {
  std::string out;
  char buf[64 << 10];
  while (static_cast<int64_t>(out.size()) < max) {
    if (ctx.Done()) return Fail(*ctx.Err());
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, max - static_cast<int64_t>(out.size())));
    auto got = body.Read(buf, want);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

}  // namespace kivo::desktopui
