// Single copied image files as PNG pictures (see file_image.h).
//
// libjpeg reports fatal errors through error_exit, which must not return:
// it longjmps back to the setjmp in DecodeJpeg's helpers. Nothing with a
// destructor is created between a setjmp and a possible longjmp.
#include "engine/road/file_image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "engine/road/content_key.h"
#include "internal/pngmemory/pngmemory.h"

namespace kivo::engine::road {
namespace {

// Tells the image format from the leading bytes, checks the size in the header before allocating
// pixels, and ends with PNG bytes or nothing. A PNG is decoded just to prove it, and its own bytes
// are returned; a JPEG or WebP goes through an RGBA buffer into the encoder. ImageFileSendSet sits
// on top: it picks the one copied file, prefers the picture already in the content and wraps the
// result as a part.
constexpr int64_t kMaxPixels = kFileImageMaxBytes;  // 16 Mi in all

// The division keeps the test free of overflow, and h >= 1 stands before it to rule out a zero
// divisor. 4096 x 4097 fails: 16777216 / 4097 is 4095, less than 4096.
bool DimensionsOK(int64_t w, int64_t h) { return w >= 1 && h >= 1 && w <= kMaxPixels / h; }

bool IsPNG(std::string_view b) { return b.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(b.data()), 0, 8) == 0; }
bool IsJPEG(std::string_view b) {
  return b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
         static_cast<uint8_t>(b[2]) == 0xFF;
}
bool IsWebP(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }

struct RGBA {
  int64_t w = 0, h = 0;
  std::vector<uint8_t> px;
};

// The whole PNG must decode at the header's size.
bool VerifyPNG(std::string_view b) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  // ChunksFit stands first, so bytes it turns down never reach libpng.
  if (!pngmemory::ChunksFit(b) || !png_image_begin_read_from_memory(&img, b.data(), b.size())) return false;
  if (!DimensionsOK(img.width, img.height)) {
    png_image_free(&img);
    return false;
  }
  // The header read put the file's own format here. RGBA has to replace it before PNG_IMAGE_SIZE,
  // which derives the buffer size from it.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  const bool ok = png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) != 0;
  png_image_free(&img);
  return ok;
}

// Encodes twice: with no buffer libpng just reports the size, which is checked before the output
// is allocated. The second call takes size as the capacity and sets it to the bytes written.
std::optional<std::string> EncodePNG(const RGBA& rgba) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(rgba.w);
  img.height = static_cast<png_uint_32>(rgba.h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.px.data(), 0, nullptr)) return std::nullopt;
  // The encoder's output may not pass the limit: such a picture is refused.
  if (size > static_cast<png_alloc_size_t>(kFileImageMaxBytes)) return std::nullopt;
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.px.data(), 0, nullptr)) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<RGBA> DecodeWebP(std::string_view b) {
  const auto* data = reinterpret_cast<const uint8_t*>(b.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, b.size(), &w, &h) || !DimensionsOK(w, h)) return std::nullopt;
  RGBA out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  if (!WebPDecodeRGBAInto(data, b.size(), out.px.data(), out.px.size(), w * 4)) return std::nullopt;
  return out;
}

// mgr must stay the first member: JpegErrorExit casts libjpeg's pointer to it back to the whole
// JpegErr.
struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void JpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1); }
void JpegQuiet(j_common_ptr) {}

// Lives outside RunJpeg's frame, so the decoder and the pixels survive a longjmp and are freed by
// this destructor. created keeps it from destroying a decoder that was never set up.
struct JpegJob {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  bool created = false;
  RGBA out;
  ~JpegJob() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Header first; pixels only for an image within the limits. False after a
// libjpeg error or when the image does not qualify.
bool RunJpeg(JpegJob* j, std::string_view b) {
  // A longjmp comes back here with 1; no local below is read after that.
  if (setjmp(j->err.jump)) return false;
  jpeg_mem_src(&j->cinfo, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&j->cinfo, TRUE);
  const int64_t hw = j->cinfo.image_width;
  const int64_t hh = j->cinfo.image_height;
  if (!DimensionsOK(hw, hh)) return false;
  // libjpeg does not convert CMYK to RGB, so such files come out as CMYK and are converted below.
  // Both outputs have four bytes a pixel, so one buffer size serves.
  const bool cmyk = j->cinfo.jpeg_color_space == JCS_CMYK || j->cinfo.jpeg_color_space == JCS_YCCK;
  j->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&j->cinfo);
  if (j->cinfo.output_width != hw || j->cinfo.output_height != hh) return false;
  j->out.w = hw;
  j->out.h = hh;
  j->out.px.resize(static_cast<size_t>(hw * hh * 4));
  while (j->cinfo.output_scanline < j->cinfo.output_height) {
    JSAMPROW row = &j->out.px[static_cast<size_t>(j->cinfo.output_scanline) * static_cast<size_t>(hw) * 4];
    jpeg_read_scanlines(&j->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&j->cinfo);
  if (cmyk) {
    // Adobe writes inverted CMYK.
    for (size_t i = 0; i < j->out.px.size(); i += 4) {
      uint8_t* p = &j->out.px[i];
      // k is read before byte 3 becomes alpha. Inverted values multiply: 200 with k 128 gives 200
      // * 128 / 255 = 100.
      const unsigned k = p[3];
      p[0] = static_cast<uint8_t>(p[0] * k / 255);
      p[1] = static_cast<uint8_t>(p[1] * k / 255);
      p[2] = static_cast<uint8_t>(p[2] * k / 255);
      p[3] = 255;
    }
  }
  return true;
}

std::optional<RGBA> DecodeJPEG(std::string_view b) {
  auto j = std::make_unique<JpegJob>();
  // Set before jpeg_create_decompress, which keeps this pointer when it clears the rest of cinfo.
  j->cinfo.err = jpeg_std_error(&j->err.mgr);
  j->err.mgr.error_exit = JpegErrorExit;
  j->err.mgr.output_message = JpegQuiet;
  jpeg_create_decompress(&j->cinfo);
  j->created = true;
  if (!RunJpeg(j.get(), b)) return std::nullopt;
  return std::move(j->out);
}

}  // namespace

std::optional<std::string> NormalizeImageFilePNG(std::string_view bytes) {
  if (bytes.empty() || static_cast<int64_t>(bytes.size()) > kFileImageMaxBytes) return std::nullopt;
  if (IsPNG(bytes)) {
    if (!VerifyPNG(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  std::optional<RGBA> rgba;
  if (IsJPEG(bytes)) {
    rgba = DecodeJPEG(bytes);
  } else if (IsWebP(bytes)) {
    rgba = DecodeWebP(bytes);
  }
  if (!rgba) return std::nullopt;
  return EncodePNG(*rgba);
}

Result<FileImageSet> ImageFileSendSet(const runtime::Context& ctx, ContentPort& content, const ContentObj& c) {
  const PartRec* file = nullptr;
  for (const auto& p : c.parts) {
    // Tested before the kind, since a directory reference can itself be a part of kind file.
    if (p.desc.mime == kMimeDirectoryManifest || p.desc.mime == kMimeDirectoryReference) return FileImageSet{};
    if (p.desc.kind != kKindFile) continue;
    if (file != nullptr) return FileImageSet{};  // several files
    file = &p;
  }
  if (file == nullptr) return FileImageSet{};
  std::optional<std::string> png;
  if (!c.file_image_png.empty()) png = NormalizeImageFilePNG(c.file_image_png);
  if (!png) {
    const int64_t size = file->desc.size;
    if (size < 1 || size > kFileImageMaxBytes) return FileImageSet{};
    // One byte more than recorded, so a file that has grown shows up as a length mismatch instead
    // of being cut to fit.
    auto bytes = content.ReadPart(ctx, *file, size + 1);
    if (!bytes) return Fail(bytes.error());
    if (static_cast<int64_t>(bytes->size()) != size) {
      return Fail(NewErr(kSourceChanged, "the image file changed during reading"));
    }
    png = NormalizeImageFilePNG(*bytes);
    if (!png) return FileImageSet{};
  }
  // Decoding takes no context, so a cancel during it is noticed here.
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  FileImageSet set;
  PartRec part;
  // The size is taken before the next line moves the string out.
  part.desc = PartDescriptor{std::string(kKindRepresentation), "image/png", "", static_cast<int64_t>(png->size())};
  part.data = std::make_shared<const std::string>(std::move(*png));
  set.total = part.desc.size;
  set.parts.push_back(std::move(part));
  set.hash = HashContentParts(set.parts);
  return set;
}

}  // namespace kivo::engine::road
