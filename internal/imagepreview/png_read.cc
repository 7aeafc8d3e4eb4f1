// PNG decoding from a forward-only source through libpng.
//
// libpng reports fatal errors through the error callback, which longjmps
// back to the setjmp below; nothing with a destructor is created between
// the two (the image, the row pointers, the row and the block means live
// in the Job, outside).
//
// A thumbnail of a picture large enough for ScaleLanczos3 to shrink first
// is read a row at a time and each row added to the block means as it
// arrives: the picture itself is never held (48 MB for 12 megapixels),
// and the means are those ScaleLanczos3 would take of the whole picture,
// so the thumbnail is the same. An interlaced picture arrives in seven
// passes over the whole raster and is decoded whole.
#include <png.h>

#include <csetjmp>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "internal/imagepreview/read_util.h"
#include "internal/imagepreview/stream_raster.h"

namespace kivo::imagepreview {
namespace {

struct Job {
  Source* src = nullptr;
  std::optional<Error> failure;  // a read error, returned unchanged
  std::string message = "png: invalid image";
  jmp_buf jump;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Image img;
  std::vector<png_bytep> rows;
  // A thumbnail's size (0: the whole raster is wanted), and its block
  // means once the rows went through them.
  int fit_w = 0, fit_h = 0;
  std::optional<detail::BlockMeans> means;
  std::vector<uint8_t> row;
  ~Job() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

void OnError(png_structp png, png_const_charp msg) {
  auto* j = static_cast<Job*>(png_get_error_ptr(png));
  j->message = std::string("png: ") + msg;
  std::longjmp(j->jump, 1);
}
void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep out, size_t n) {
  auto* j = static_cast<Job*>(png_get_io_ptr(png));
  // png_error longjmps: the result (which may hold an error) is gone
  // before it is called.
  bool failed = false, cut = false;
  {
    auto got = detail::ReadUpTo(*j->src, out, n);
    if (!got) {
      j->failure = got.error();
      failed = true;
    } else {
      cut = *got < n;
    }
  }
  if (failed) png_error(png, "read failed");
  if (cut) png_error(png, "unexpected end of data");
}

// Decodes into j->img; false after a libpng error or a size mismatch.
bool Run(Job* j, int want_w, int want_h) {
  if (setjmp(j->jump)) return false;
  png_set_read_fn(j->png, j, OnRead);
  // The caller bounded the size; libpng's own limits stop a hostile
  // ancillary chunk from making it allocate much besides.
  png_set_user_limits(j->png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(j->png, 8 << 20);
  // libpng reads a known ancillary chunk (text, profiles, metadata) into
  // one buffer of its declared length, whatever that limit says: a
  // hundred-byte file declaring an 800 MB text chunk made it allocate
  // that much. The raster needs none of them but tRNS, so the rest are
  // skipped as they stream past.
  png_set_keep_unknown_chunks(j->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(j->png, j->info);
  const auto w = png_get_image_width(j->png, j->info);
  const auto h = png_get_image_height(j->png, j->info);
  if (static_cast<int64_t>(w) != want_w || static_cast<int64_t>(h) != want_h) {
    j->message = "png: image size differs from its configuration";
    return false;
  }
  const int type = png_get_color_type(j->png, j->info);
  if (png_get_bit_depth(j->png, j->info) == 16) png_set_strip_16(j->png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(j->png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(j->png, j->info) < 8) png_set_expand_gray_1_2_4_to_8(j->png);
  if (png_get_valid(j->png, j->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(j->png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(j->png);
  const auto [kx, ky] = detail::ShrinkFactors(want_w, want_h, j->fit_w, j->fit_h);
  const bool reduce = j->fit_w > 0 && (kx > 1 || ky > 1) &&
                      png_get_interlace_type(j->png, j->info) == PNG_INTERLACE_NONE;
  // Rows of a picture without alpha are reduced as RGB: the filler's alpha
  // would be 255 in every mean.
  const bool opaque = (type & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(j->png, j->info, PNG_INFO_tRNS) == 0;
  const int channels = reduce && opaque ? 3 : 4;
  if (channels == 4) png_set_filler(j->png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(j->png);
  png_read_update_info(j->png, j->info);
  if (png_get_rowbytes(j->png, j->info) != static_cast<size_t>(w) * channels) {
    j->message = "png: unexpected row layout";
    return false;
  }
  j->img.width = want_w;
  j->img.height = want_h;
  if (reduce) {
    // Straight alpha is premultiplied row by row, as the whole picture's
    // would be.
    j->means.emplace(want_w, want_h, kx, ky, channels);
    j->row.resize(static_cast<size_t>(w) * channels);
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(j->png, j->row.data(), nullptr);
      if (!opaque) detail::Premultiply(j->row.data(), j->row.size());
      j->means->Add(j->row.data());
    }
  } else {
    j->img.rgba.resize(static_cast<size_t>(w) * h * 4);
    j->rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) j->rows[y] = &j->img.rgba[static_cast<size_t>(y) * w * 4];
    png_read_image(j->png, j->rows.data());
  }
  png_read_end(j->png, nullptr);
  return true;
}

// A job reading `s`; null when libpng has no memory for its structures.
std::unique_ptr<Job> NewJob(Source& s) {
  auto j = std::make_unique<Job>();
  j->src = &s;
  j->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, j.get(), OnError, OnWarning);
  if (j->png == nullptr) return nullptr;
  j->info = png_create_info_struct(j->png);
  if (j->info == nullptr) return nullptr;
  return j;
}

// The job's error after a failed Run.
Error FailureOf(const Job& j) { return j.failure ? *j.failure : Error::New(j.message); }

}  // namespace

Result<Image> PngDecode(Source& s, int width, int height) {
  auto j = NewJob(s);
  if (j == nullptr) return Fail(Error::New("png: out of memory"));
  if (!Run(j.get(), width, height)) return Fail(FailureOf(*j));
  detail::Premultiply(j->img.rgba);
  return std::move(j->img);
}

Result<Preview> PngThumbnail(Source& s, int width, int height, int edge) {
  auto j = NewJob(s);
  if (j == nullptr) return Fail(Error::New("png: out of memory"));
  std::tie(j->fit_w, j->fit_h) = FitWithin(width, height, edge);
  if (!Run(j.get(), width, height)) return Fail(FailureOf(*j));
  Preview p;
  p.source_width = width;
  p.source_height = height;
  if (j->means) {
    p.image = ScaleLanczos3(j->means->Take(), j->fit_w, j->fit_h);
    return p;
  }
  detail::Premultiply(j->img.rgba);
  p.image = j->fit_w == width && j->fit_h == height ? std::move(j->img) : ScaleLanczos3(j->img, j->fit_w, j->fit_h);
  return p;
}

}  // namespace kivo::imagepreview
