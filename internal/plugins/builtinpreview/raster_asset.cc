/*
 * Turns downloaded bytes into a small re-encoded picture. FetchRasterAsset downloads through a
 * SafeClient, DecodeRaster picks a decoder from the leading bytes, FitImage shrinks the result,
 * and a PNG or JPEG encoder writes it out. PNG and GIF are decoded here from memory, while the
 * remaining formats pass through DecodeFromFile, which gives the imagepreview readers a descriptor
 * to read. Each decoder applies AreaOk before it decodes pixels. Between the stages an image is
 * tightly packed premultiplied RGBA, width * height * 4 bytes, and FitImage indexes it on that
 * assumption.
 */
#include "internal/plugins/builtinpreview/raster_asset.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "internal/pngmemory/pngmemory.h"
#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

constexpr std::string_view kImageAccept = "image/png,image/jpeg,image/webp,image/gif,*/*;q=0.1";

// Each char goes through uint8_t before it is widened, otherwise a byte of 0x80 or more would be
// sign-extended and spoil the higher bits. The bytes 00 00 01 2C give 300. The caller guarantees
// that at + 3 lies inside b.
uint32_t Be32(std::string_view b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} << 24 | uint32_t{static_cast<uint8_t>(b[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(b[at + 2])} << 8 | static_cast<uint8_t>(b[at + 3]);
}

// Sides come from the file's header and may be up to 2^32 - 1 each, so the
// area is checked by division: the product of two such sides overflows.
bool AreaOk(int64_t w, int64_t h) { return w > 0 && h > 0 && w <= kMaxAssetPixels && h <= kMaxAssetPixels / w; }

std::optional<imagepreview::Image> DecodePng(std::string_view bytes) {
  // Eight signature bytes, a four-byte length and the IHDR tag put the width at offset 16 and the
  // height at 20, so 24 bytes are the least that hold both.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0 || bytes.compare(12, 4, "IHDR") != 0) return std::nullopt;
  if (!AreaOk(Be32(bytes, 16), Be32(bytes, 20))) return std::nullopt;
  png_image png;
  // libpng's simplified reader expects a zeroed struct with its version set before the first call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!pngmemory::ChunksFit(bytes) || png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) return std::nullopt;
  // The sides are checked again as libpng parsed them, because these values size the buffer and
  // are narrowed to int. From here until the read finishes, an early return has to free libpng's
  // state.
  if (!AreaOk(png.width, png.height)) {
    png_image_free(&png);
    return std::nullopt;
  }
  // The format must be set before PNG_IMAGE_SIZE, which derives the bytes per pixel from it. RGBA
  // makes libpng expand palette, grey and 16-bit images to four 8-bit channels.
  png.format = PNG_FORMAT_RGBA;
  imagepreview::Image img;
  img.width = static_cast<int>(png.width);
  img.height = static_cast<int>(png.height);
  img.rgba.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means tightly packed rows, top row first. No background colour is needed
  // since the output format keeps alpha.
  if (png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  // Adding 127 rounds to the nearest value: colour 200 at alpha 128 becomes (25600 + 127) / 255 =
  // 100. Alpha 255 leaves a colour unchanged and alpha 0 turns it to 0.
  for (size_t i = 0; i < img.rgba.size(); i += 4) {  // to premultiplied alpha
    unsigned a = img.rgba[i + 3];
    for (int c = 0; c < 3; ++c) img.rgba[i + c] = static_cast<uint8_t>((img.rgba[i + c] * a + 127) / 255);
  }
  return img;
}

// GIF: the first frame, drawn at its place on the logical screen, with the
// frame's transparent colour (from the graphics control block before it)
// left clear. Both the screen and the frame are checked against the pixel
// limit before a line is decoded.
struct GifSource {
  std::string_view bytes;
  // Never passes bytes.size(), since GifRead advances it by the clamped amount; the subtraction
  // there therefore cannot wrap.
  size_t at = 0;
};
// giflib's input callback. At the end of the data it returns fewer bytes than asked, which giflib
// treats as a read error, so a truncated file makes the decoder give up.
int GifRead(GifFileType* g, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(g->UserData);
  const size_t take = std::min(static_cast<size_t>(std::max(n, 0)), src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}
// Closes the giflib handle on every way out of DecodeGif. It is built after the null check, so g
// is a live handle.
struct GifClose {
  GifFileType* g;
  ~GifClose() {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

std::optional<imagepreview::Image> DecodeGif(std::string_view bytes) {
  // Six signature bytes and the seven-byte screen descriptor make 13. The screen's width and
  // height are little-endian at offsets 6 and 8: the bytes 2C 01 give 300.
  if (bytes.size() < 13) return std::nullopt;
  const auto le16 = [&](size_t at) {
    return static_cast<int64_t>(static_cast<uint8_t>(bytes[at])) | static_cast<int64_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
  };
  if (!AreaOk(le16(6), le16(8))) return std::nullopt;
  GifSource src{bytes};
  int err = 0;
  GifFileType* g = DGifOpen(&src, GifRead, &err);
  if (g == nullptr) return std::nullopt;
  GifClose close_gif{g};
  imagepreview::Image img;
  img.width = g->SWidth;
  img.height = g->SHeight;
  if (!AreaOk(img.width, img.height)) return std::nullopt;
  // Zero bytes are transparent black, so whatever the frame does not cover or skips stays clear.
  img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
  // The sentinel is negative and equals no colour index, so without a control block no pixel is
  // taken as transparent.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return std::nullopt;
    if (type == TERMINATE_RECORD_TYPE) return std::nullopt;  // no frame at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return std::nullopt;
      // ext[0] is the length of the sub-block and its data starts at ext + 1; a graphics control
      // block needs four data bytes. A later block before the frame replaces the value of an
      // earlier one.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be read up to the null that ends them, or the next record
      // type would be read from the middle of this extension.
      while (ext != nullptr)
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return std::nullopt;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return std::nullopt;
    const GifImageDesc& d = g->Image;
    // A frame's own palette takes precedence over the screen's; with neither, the indices have no
    // colours and decoding fails.
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
    if (map == nullptr || !AreaOk(d.Width, d.Height)) return std::nullopt;
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    // Interlaced frames store every 8th row from 0, every 8th from 4, every
    // 4th from 2, then every 2nd from 1.
    std::vector<int> rows;
    rows.reserve(static_cast<size_t>(d.Height));
    if (d.Interlace) {
      // A frame of 10 rows is stored in the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
      constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) rows.push_back(y);
    } else {
      for (int y = 0; y < d.Height; ++y) rows.push_back(y);
    }
    for (int row : rows) {
      // The line is read even when its row turns out to be off the screen, because the compressed
      // stream can only be consumed in order.
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return std::nullopt;
      const int64_t y = int64_t{d.Top} + row;
      if (y < 0 || y >= img.height) continue;  // the part of a frame off the screen is not drawn
      for (int x = 0; x < d.Width; ++x) {
        const int64_t sx = int64_t{d.Left} + x;
        const int index = line[static_cast<size_t>(x)];
        // An index beyond the palette is skipped like a transparent one, as looking it up would
        // read past Colors.
        if (sx >= img.width || index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + static_cast<size_t>(sx)) * 4];
        // Alpha here is either 0 or 255, so the colours are already in premultiplied form.
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    }
    return img;
  }
}

// The other decoders read from a file: the bytes go to an anonymous one.
std::optional<imagepreview::Image> DecodeFromFile(const runtime::Context& ctx, std::string_view bytes,
                                                  const imagepreview::HeaderReader& header,
                                                  const imagepreview::Decoder& decoder) {
  int fd = memfd_create("kivo-link-image", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  // write may accept fewer bytes than offered, so the loop continues from where it stopped. A
  // result of zero counts as failure, which keeps the loop from spinning.
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return std::nullopt;
    at += static_cast<size_t>(n);
  }
  const auto size = static_cast<int64_t>(bytes.size());
  // Header and decode together may read the bytes twice, plus slack.
  imagepreview::Stream hs(ctx, fd, size, 2 * size + (1 << 20));
  auto h = header(hs);
  if (!h || !AreaOk(h->width, h->height)) return std::nullopt;
  // The decoder gets a stream of its own with the same limit as the header reader: for 1,000,000
  // bytes, 2,000,000 + 1,048,576 = 3,048,576.
  imagepreview::Stream ds(ctx, fd, size, 2 * size + (1 << 20));
  auto img = decoder(ds);
  // The area was checked on the header's sides, so a decoder that reports others is refused. The
  // buffer length must match as well, since FitImage indexes pixels from the sides without looking
  // at the length.
  if (!img || img->width != h->width || img->height != h->height ||
      img->rgba.size() != static_cast<size_t>(img->width) * img->height * 4)
    return std::nullopt;
  return std::move(*img);
}

// Cubic kernel reaching two samples each way: 1 at 0, 0 at 1 and 2, and negative in between, for
// example -0.0625 at 1.5. The negative lobes sharpen edges but let results overshoot 0..255, hence
// the clamps in FitImage.
double CatmullRom(double x) {
  x = std::abs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// Weights of each destination sample over the source samples along one axis.
struct Tap {
  // May be negative, and first + w.size() may run past the source; whoever applies the weights
  // clamps the index.
  int first = 0;
  std::vector<double> w;
};
// When shrinking, the kernel is stretched by the ratio so that every source sample contributes;
// without that, fine detail would alias. For 8 samples to 4, the ratio is 2 and the support 4;
// destination 0 is centred at 0.5 and takes the eight samples from -3 to 4.
std::vector<Tap> Taps(int src, int dst) {
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);
  const double support = 2 * scale;
  std::vector<Tap> taps(static_cast<size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    // The half-sample offsets line up pixel centres instead of left edges, which keeps the picture
    // from shifting.
    const double center = (i + 0.5) * ratio - 0.5;
    const int lo = static_cast<int>(std::ceil(center - support)), hi = static_cast<int>(std::floor(center + support));
    Tap& t = taps[static_cast<size_t>(i)];
    t.first = lo;
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      double w = CatmullRom((j - center) / scale);
      t.w.push_back(w);
      sum += w;
    }
    // Scaling the weights to a sum of 1 keeps a flat area at its own colour.
    if (sum != 0)
      for (double& w : t.w) w /= sum;
  }
  return taps;
}

struct JpegError {
  // Must stay the first member: JpegFail casts libjpeg's pointer to mgr back to the whole struct.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
// libjpeg requires error_exit not to return, and its default ends the process. The jump lands at
// the setjmp in CompressJpeg.
void JpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// Kept free of objects with destructors: a libjpeg error jumps out of it.
bool CompressJpeg(const uint8_t* rgb, int w, int h, int quality, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  // Armed before jpeg_create_compress, as that call can already report an error.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  // With *out null on entry, libjpeg allocates the output with malloc and enlarges it as needed;
  // the caller releases it with free.
  jpeg_mem_dest(&c, out, size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; the quality comes after, because
  // the defaults would overwrite it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb) + static_cast<size_t>(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

// The format is judged by content alone; neither the URL nor the Content-Type plays a part.
std::optional<imagepreview::Image> DecodeRaster(const runtime::Context& ctx, std::string_view bytes) {
  if (bytes.size() < 12) return std::nullopt;
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return DecodePng(bytes);
  if (bytes.substr(0, 3) == std::string_view("\xff\xd8\xff", 3))
    return DecodeFromFile(ctx, bytes, imagepreview::JpegConfig, imagepreview::JpegDecode);
  if (imagepreview::LooksLikeWebp(bytes.substr(0, std::min<size_t>(bytes.size(), 21))))
    return DecodeFromFile(ctx, bytes, imagepreview::WebpConfig, imagepreview::WebpDecode);
  if (bytes.substr(0, 4) == "II*\0" || bytes.substr(0, 4) == std::string_view("MM\0*", 4))
    return DecodeFromFile(ctx, bytes, imagepreview::TiffPreviewConfig, imagepreview::TiffDecode);
  if (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a") return DecodeGif(bytes);
  return std::nullopt;
}

// The longer side becomes box and the other follows in proportion: 400x100 in a box of 64 gives
// 64x16. A very thin image keeps at least one pixel: 1000x2 would come to 0 rows and gets 1. The
// products are 64-bit so that side * box cannot overflow int. The box must be at least 1.
imagepreview::Image FitImage(const imagepreview::Image& img, int box) {
  const int w = img.width, h = img.height;
  if (w <= box && h <= box) return img;
  int nw, nh;
  if (w < h) {
    nw = std::max(1, static_cast<int>(int64_t{w} * box / h));
    nh = box;
  } else {
    nw = box;
    nh = std::max(1, static_cast<int>(int64_t{h} * box / w));
  }
  // The filter is separable, so one set of weights per column and one per row is enough. The
  // intermediate image has the new width but still the old height, and stays unrounded so that
  // overshoot and fractions reach the second pass intact.
  const auto tx = Taps(w, nw), ty = Taps(h, nh);
  // Horizontal pass into floating point, then vertical.
  std::vector<double> mid(static_cast<size_t>(nw) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < nw; ++x) {
      const Tap& t = tx[static_cast<size_t>(x)];
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.w.size(); ++k) {
        // Taps outside the image repeat its edge pixel: with first = -3, the first three taps all
        // read column 0.
        const int sx = std::clamp(t.first + static_cast<int>(k), 0, w - 1);
        const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * w + sx) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += t.w[k] * p[c];
      }
      std::copy_n(acc, 4, &mid[(static_cast<size_t>(y) * nw + x) * 4]);
    }
  imagepreview::Image out;
  out.width = nw;
  out.height = nh;
  out.rgba.resize(static_cast<size_t>(nw) * nh * 4);
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x) {
      const Tap& t = ty[static_cast<size_t>(y)];
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.w.size(); ++k) {
        const int sy = std::clamp(t.first + static_cast<int>(k), 0, h - 1);
        const double* p = &mid[(static_cast<size_t>(sy) * nw + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += t.w[k] * p[c];
      }
      uint8_t* d = &out.rgba[(static_cast<size_t>(y) * nw + x) * 4];
      // Alpha is settled first because it is the upper bound for the colours: with alpha 100, a
      // colour of 103.6 is stored as 100.
      d[3] = static_cast<uint8_t>(std::clamp(std::lround(acc[3]), 0L, 255L));
      // Premultiplied: no colour above its alpha after the filter's overshoot.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(std::clamp(std::lround(acc[c]), 0L, long{d[3]}));
    }
  return out;
}

// The length check protects the copy below and the row pointers in CompressJpeg. As the colours
// are premultiplied, dropping alpha amounts to laying the image on black.
std::optional<std::string> EncodeJpeg(const imagepreview::Image& img, int quality) {
  if (img.width < 1 || img.height < 1 || img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4)
    return std::nullopt;
  std::vector<uint8_t> rgb(static_cast<size_t>(img.width) * img.height * 3);
  for (size_t i = 0, j = 0; i < img.rgba.size(); i += 4, j += 3) std::copy_n(&img.rgba[i], 3, &rgb[j]);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = CompressJpeg(rgb.data(), img.width, img.height, quality, &buf, &size);
  std::optional<std::string> out;
  if (ok && buf != nullptr) out = std::string(reinterpret_cast<char*>(buf), size);
  free(buf);
  return out;
}

std::optional<RasterAsset> FetchRasterAsset(const runtime::Context& ctx, const SafeClient& client,
                                            const std::string& url, size_t max_download, int box,
                                            size_t max_encoded, bool jpeg_only) {
  // Vector images and text are turned away by type, ignoring case. A missing Content-Type passes,
  // leaving the decision to the decoders.
  auto acceptable = [](const std::string& ct) {
    std::string t(textutil::TrimSpace(ct));
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t.find("svg") == std::string::npos && !t.starts_with("text/");
  };
  HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", std::string(kImageAccept)}};
  // The extra byte tells a body of exactly the limit from a longer one: with a limit of 1000, a
  // 1200-byte body arrives as 1001 and is refused below instead of being decoded truncated.
  req.max_body = max_download + 1;
  req.want_body = [&](long status, const std::string& ct) { return status >= 200 && status <= 299 && acceptable(ct); };
  auto resp = client.Get(ctx, req);
  // want_body saves the download but does not turn a refusal into an error, and it is not asked
  // when no body arrives, so status and type are tested again here.
  if (!resp || resp->status < 200 || resp->status > 299 || !acceptable(resp->content_type)) return std::nullopt;
  if (resp->body.empty() || resp->body.size() > max_download) return std::nullopt;
  auto img = DecodeRaster(ctx, resp->body);
  if (!img) return std::nullopt;
  const imagepreview::Image fitted = FitImage(*img, box);
  if (!jpeg_only) {
    auto png = imagepreview::EncodePng(fitted);
    if (png && !png->empty() && png->size() <= max_encoded) return RasterAsset{std::move(*png), "image/png"};
  }
  // Quality falls until the result fits, and the first fit wins. With a limit of 50,000, sizes of
  // 60,000 at 82 and 45,000 at 72 return the second. The sides are not reduced further.
  for (int q : {82, 72, 60}) {
    auto jpg = EncodeJpeg(fitted, q);
    if (jpg && !jpg->empty() && jpg->size() <= max_encoded) return RasterAsset{std::move(*jpg), "image/jpeg"};
  }
  return std::nullopt;
}

}  // namespace kivo::builtinpreview
