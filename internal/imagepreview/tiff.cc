// TIFF through libtiff's client I/O, reading only through the Stream.
#include <memory>
#include <mutex>
#include <optional>

#include <tiffio.h>

#include "internal/imagepreview/imagepreview.h"

namespace kivo::imagepreview {
namespace {

// Gives libtiff a set of callbacks that fetch bytes from a Stream, and turns what it finds into a
// Header or a premultiplied Image. Each open goes through OpenTiff with a Client on the caller's
// stack, which libtiff passes back to the callbacks; it must outlive the handle, so it is declared
// first. A failed read leaves its error in the Client, where the opening and decoding code looks
// before reporting a generic one.
struct Client {
  Stream* stream;
  std::optional<Error> failure;
};

// Loops because one Read may return less than was asked. A count below size therefore means the
// stream ended, not that it was slow.
tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t size) {
  auto* c = static_cast<Client*>(h);
  size_t total = 0;
  while (total < static_cast<size_t>(size)) {
    auto n = c->stream->Read(static_cast<char*>(buf) + total, static_cast<size_t>(size) - total);
    if (!n) {
      // libtiff sees only -1, so the first stream error is kept here for the caller to report.
      if (!c->failure) c->failure = n.error();
      return -1;
    }
    if (*n == 0) break;
    total += *n;
  }
  return static_cast<tmsize_t>(total);
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }
toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* c = static_cast<Client*>(h);
  // Any whence other than SEEK_SET or SEEK_CUR counts from the end. toff_t is unsigned, and the
  // cast below restores negative offsets: size 1000 with offset -8 gives 992.
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? c->stream->pos() : c->stream->size();
  int64_t target = base + static_cast<int64_t>(off);
  if (!c->stream->Seek(target)) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(target);
}
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<toff_t>(static_cast<Client*>(h)->stream->size()); }
// Zero means no mapping is available, so libtiff gets its bytes through ReadProc.
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// A nonzero return marks the message as handled, which keeps libtiff from passing it on to its
// global handlers.
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

Result<std::unique_ptr<TIFF, Closer>> OpenTiff(Client& c) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
  // Caps each single allocation inside libtiff at 256 MiB; the raster in TiffDecode is allocated
  // outside this cap.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, 256 << 20);
  TIFF* t = TIFFClientOpenExt("image", "rm", &c, ReadProc, WriteProc, SeekProc, CloseProc,
                              SizeProc, MapProc, UnmapProc, opts);
  TIFFOpenOptionsFree(opts);
  if (t == nullptr) {
    if (c.failure) return Fail(*c.failure);
    return Fail(Error::New("tiff: invalid image"));
  }
  return std::unique_ptr<TIFF, Closer>(t);
}

}  // namespace

Result<Header> TiffConfig(Stream& s) {
  Client c{&s, std::nullopt};
  auto t = OpenTiff(c);
  if (!t) return Fail(t.error());
  uint32_t w = 0, h = 0;
  uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_RGB, extra = 0;
  uint16_t* extra_types = nullptr;
  TIFFGetField(t->get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t->get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t->get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t->get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  // An absent tag leaves the variable as it was, so such a file takes the RGB branch below.
  TIFFGetField(t->get(), TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(t->get(), TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
  Header hd;
  // Clamped because a larger value would turn negative as an int: 3000000000 becomes 2147483647.
  hd.width = w > 0x7fffffff ? 0x7fffffff : static_cast<int>(w);
  hd.height = h > 0x7fffffff ? 0x7fffffff : static_cast<int>(h);
  // Any extra sample counts as alpha, whatever its declared type; only the first one decides
  // whether it is associated.
  bool alpha = extra > 0;
  bool associated = alpha && extra_types && extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
  if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
    // 16-bit gray keeps its depth only without alpha. With alpha it moves to a 64-bit RGBA model,
    // while other depths stay kGray either way.
    hd.model = bits == 16 && !alpha ? ColorModel::kGray16 : ColorModel::kGray;
    if (bits == 16 && alpha) hd.model = associated ? ColorModel::kRGBA64 : ColorModel::kNRGBA64;
  } else if (photometric == PHOTOMETRIC_PALETTE) {
    hd.model = ColorModel::kPaletted;
  } else if (photometric == PHOTOMETRIC_SEPARATED) {
    hd.model = ColorModel::kCMYK;
  } else {
    if (bits == 16) {
      hd.model = associated || !alpha ? ColorModel::kRGBA64 : ColorModel::kNRGBA64;
    } else {
      hd.model = alpha ? ColorModel::kRGBA : ColorModel::kRGB;
    }
  }
  (void)samples;
  return hd;
}

Result<Header> TiffPreviewConfig(Stream& s) {
  auto h = TiffConfig(s);
  if (!h) return h;
  if (h->model == ColorModel::kRGBA64 || h->model == ColorModel::kNRGBA64 ||
      h->model == ColorModel::kGray16) {
    return Fail(Error::New("unsupported TIFF preview color depth"));
  }
  return h;
}

Result<Image> TiffDecode(Stream& s) {
  Client c{&s, std::nullopt};
  auto t = OpenTiff(c);
  if (!t) return Fail(t.error());
  uint32_t w = 0, h = 0;
  TIFFGetField(t->get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t->get(), TIFFTAG_IMAGELENGTH, &h);
  Image img;
  img.width = static_cast<int>(std::min<uint32_t>(w, 0x7fffffff));
  img.height = static_cast<int>(std::min<uint32_t>(h, 0x7fffffff));
  // Returns success with the size set and rgba empty, before the raster is allocated.
  if (!WithinLimits(img.width, img.height)) return img;
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  // Asks for the top row first. The final 0 lets libtiff carry on past decoding errors where it
  // can.
  if (!TIFFReadRGBAImageOriented(t->get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    if (c.failure) return Fail(*c.failure);
    return Fail(Error::New("tiff: cannot decode image"));
  }
  img.rgba.resize(raster.size() * 4);
  for (size_t i = 0; i < raster.size(); ++i) {
    // The macros take channels by shift, so host byte order does not matter: 0x80402010 gives R
    // 0x10, G 0x20, B 0x40, A 0x80.
    uint32_t p = raster[i];  // already premultiplied by libtiff
    img.rgba[i * 4 + 0] = static_cast<uint8_t>(TIFFGetR(p));
    img.rgba[i * 4 + 1] = static_cast<uint8_t>(TIFFGetG(p));
    img.rgba[i * 4 + 2] = static_cast<uint8_t>(TIFFGetB(p));
    img.rgba[i * 4 + 3] = static_cast<uint8_t>(TIFFGetA(p));
  }
  return img;
}

}  // namespace kivo::imagepreview
