// Image fixtures for tests that need real encoded images: made in memory by
// the image libraries, so no binary files are checked in.
#pragma once

#include <gif_lib.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kivo::imagepreview::testing {

// A baseline JPEG of w×h pixels, every channel of every pixel `shade`.
inline std::string Jpeg(int w, int h, uint8_t shade = 120) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3, shade);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string data(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return data;
}

// A w×h RGB TIFF in one strip, every sample `shade`.
inline std::string Tiff(int w, int h, uint8_t shade = 120) {
  char path[] = "/tmp/kivo-tiff-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  ::close(fd);
  TIFF* t = TIFFOpen(path, "w");
  if (t == nullptr) {
    ::unlink(path);
    return "";
  }
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3, shade);
  for (int y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
  TIFFClose(t);
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  return data;
}

// A w×h lossless WebP, every pixel opaque and every channel `shade`.
inline std::string Webp(int w, int h, uint8_t shade = 120) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, shade);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out);
  std::string data(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return data;
}

// A w×h GIF89a over a four-colour global table (black, red, green, blue),
// pixel (x, y) of colour (x + y) % 4; with `transparent` >= 0 a graphics
// control block makes that colour clear. `frames` repeats the picture, each
// later frame all blue.
inline std::string Gif(int w, int h, int transparent = -1, int frames = 1) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out,
                            [](GifFileType* f, const GifByteType* b, int n) {
                              static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(b),
                                                                            static_cast<size_t>(n));
                              return n;
                            },
                            &err);
  if (g == nullptr) return "";
  const GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 2, 0, map);
  for (int f = 0; f < frames; ++f) {
    if (transparent >= 0) {
      GraphicsControlBlock gcb{0, false, 0, transparent};
      GifByteType ext[4];
      const size_t len = EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
    }
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    std::vector<GifPixelType> line(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) line[static_cast<size_t>(x)] = static_cast<GifPixelType>(f == 0 ? (x + y) % 4 : 3);
      EGifPutLine(g, line.data(), w);
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(g, &err);
  return out;
}

}  // namespace kivo::imagepreview::testing
