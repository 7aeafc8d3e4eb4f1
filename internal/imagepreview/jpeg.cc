// JPEG through libjpeg-turbo, reading only through the Stream.
//
// libjpeg reports fatal errors through error_exit, which must not return:
// it longjmps back to the call below. Nothing with a destructor lives
// between setjmp and the longjmp in these functions.
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <optional>

#include <jpeglib.h>
#include <jerror.h>

#include "internal/imagepreview/imagepreview.h"
#include "internal/imagepreview/stream_raster.h"

namespace kivo::imagepreview {
namespace {

struct JpegSource {
  jpeg_source_mgr mgr;
  Source* stream;
  JOCTET buf[64 << 10];
  std::optional<Error> failure;  // a read error, returned unchanged
  bool cut = false;              // the data ended before the image did
};

struct ErrorMgr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}
void OutputMessage(j_common_ptr) {}

void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  // ERREXIT longjmps: the read's result (which may hold an error, a
  // shared pointer) is destroyed before it is called.
  size_t got = 0;
  {
    auto n = src->stream->Read(src->buf, sizeof src->buf);
    if (n) {
      got = *n;
    } else {
      src->failure = n.error();
    }
  }
  if (src->failure) ERREXIT(cinfo, JERR_FILE_READ);
  if (got == 0) {
    // Premature end: hand libjpeg an EOI marker, as its own file source does.
    src->cut = true;
    src->buf[0] = 0xFF;
    src->buf[1] = JPEG_EOI;
    src->mgr.next_input_byte = src->buf;
    src->mgr.bytes_in_buffer = 2;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    return TRUE;
  }
  src->mgr.next_input_byte = src->buf;
  src->mgr.bytes_in_buffer = got;
  return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  while (count > static_cast<long>(src->mgr.bytes_in_buffer)) {
    count -= static_cast<long>(src->mgr.bytes_in_buffer);
    FillInput(cinfo);
  }
  src->mgr.next_input_byte += count;
  src->mgr.bytes_in_buffer -= static_cast<size_t>(count);
}

void TermSource(j_decompress_ptr) {}

// Everything one decode needs, allocated before setjmp.
struct Job {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  JpegSource src;
  Image img;
  bool keep_exif = false;  // read the EXIF orientation
  int orientation = 1;
  int expect_w = 0, expect_h = 0;  // the size the caller checked; 0: any
  bool created = false;
  ~Job() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

void Attach(Job& j, Source& s) {
  j.cinfo.err = jpeg_std_error(&j.err.mgr);
  j.err.mgr.error_exit = ErrorExit;
  j.err.mgr.output_message = OutputMessage;
  jpeg_create_decompress(&j.cinfo);
  j.created = true;
  j.src.stream = &s;
  j.src.mgr.init_source = InitSource;
  j.src.mgr.fill_input_buffer = FillInput;
  j.src.mgr.skip_input_data = SkipInput;
  j.src.mgr.resync_to_restart = jpeg_resync_to_restart;
  j.src.mgr.term_source = TermSource;
  j.src.mgr.bytes_in_buffer = 0;
  j.src.mgr.next_input_byte = nullptr;
  j.cinfo.src = &j.src.mgr;
}

Error JobError(const Job& j) {
  if (j.src.failure) return *j.src.failure;
  return Error::New(std::string("jpeg: ") + j.err.message);
}

ColorModel ModelOf(J_COLOR_SPACE cs) {
  switch (cs) {
    case JCS_GRAYSCALE: return ColorModel::kGray;
    case JCS_CMYK:
    case JCS_YCCK: return ColorModel::kCMYK;
    default: return ColorModel::kRGB;
  }
}

// Runs the header read; false after a libjpeg error.
bool ReadHeader(Job* j) {
  if (setjmp(j->err.jump)) return false;
  jpeg_read_header(&j->cinfo, TRUE);
  return true;
}

bool ReadPixels(Job* j) {
  if (setjmp(j->err.jump)) return false;
  if (j->keep_exif) jpeg_save_markers(&j->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&j->cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = j->cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1) {
      j->orientation = ExifOrientation({reinterpret_cast<const char*>(m->data), m->data_length});
      break;
    }
  }
  bool cmyk = j->cinfo.jpeg_color_space == JCS_CMYK || j->cinfo.jpeg_color_space == JCS_YCCK;
  j->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&j->cinfo);
  const int w = static_cast<int>(j->cinfo.output_width);
  const int h = static_cast<int>(j->cinfo.output_height);
  if (j->expect_w > 0 && (w != j->expect_w || h != j->expect_h)) {
    std::snprintf(j->err.message, sizeof j->err.message, "image size differs from its configuration");
    return false;
  }
  if (!WithinLimits(w, h)) {
    // The caller's size check reports it; do not allocate for it.
    j->img.width = w;
    j->img.height = h;
    return true;
  }
  j->img.width = w;
  j->img.height = h;
  j->img.rgba.resize(static_cast<size_t>(w) * h * 4);
  while (j->cinfo.output_scanline < j->cinfo.output_height) {
    JSAMPROW row = &j->img.rgba[static_cast<size_t>(j->cinfo.output_scanline) * w * 4];
    jpeg_read_scanlines(&j->cinfo, &row, 1);
  }
  if (cmyk) {
    // Adobe writes inverted CMYK; convert to RGB in place.
    for (size_t i = 0; i < j->img.rgba.size(); i += 4) {
      uint8_t* p = &j->img.rgba[i];
      unsigned k = p[3];
      p[0] = static_cast<uint8_t>(p[0] * k / 255);
      p[1] = static_cast<uint8_t>(p[1] * k / 255);
      p[2] = static_cast<uint8_t>(p[2] * k / 255);
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(&j->cinfo);
  return true;
}

}  // namespace

Result<Header> JpegConfig(Stream& s) {
  auto j = std::make_unique<Job>();
  Attach(*j, s);
  if (!ReadHeader(j.get())) return Fail(JobError(*j));
  return Header{ModelOf(j->cinfo.jpeg_color_space), static_cast<int>(j->cinfo.image_width),
                static_cast<int>(j->cinfo.image_height)};
}

Result<Image> JpegDecode(Stream& s) {
  auto j = std::make_unique<Job>();
  Attach(*j, s);
  if (!ReadPixels(j.get())) return Fail(JobError(*j));
  return std::move(j->img);
}

Result<Image> JpegDecodeOriented(Source& s, int width, int height) {
  auto j = std::make_unique<Job>();
  Attach(*j, s);
  j->keep_exif = true;
  j->expect_w = width;
  j->expect_h = height;
  if (!ReadPixels(j.get())) return Fail(JobError(*j));
  // A stream cut short is an error here, not a picture grey at the bottom.
  if (j->src.cut) return Fail(Error::New("jpeg: unexpected end of data"));
  if (j->img.rgba.empty()) return std::move(j->img);
  return Orient(std::move(j->img), j->orientation);
}

}  // namespace kivo::imagepreview
