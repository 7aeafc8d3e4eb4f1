// Image fixtures for tests that need real encoded images: made in memory by
// the image libraries, so no binary files are checked in.
#pragma once

#include <gif_lib.h>
#include <png.h>
#include <sys/wait.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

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


// A w x h PNG (straight RGBA), pixel (x, y) from `px` (r, g, b, a).
inline std::string Png(int w, int h, const std::function<uint32_t(int, int)>& px) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t c = px(x, y);
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(c >> 24);
      p[1] = static_cast<uint8_t>(c >> 16);
      p[2] = static_cast<uint8_t>(c >> 8);
      p[3] = static_cast<uint8_t>(c);
    }
  }
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(w);
  pi.height = static_cast<png_uint_32>(h);
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&pi, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&pi, out.data(), &size, 0, rgba.data(), 0, nullptr);
  out.resize(size);
  return out;
}
inline std::string Png(int w, int h, uint32_t rgba = 0x4080c0ff) {
  return Png(w, h, [rgba](int, int) { return rgba; });
}

// A PNG in any of its layouts: colour type, bit depth, Adam7 interlacing,
// and a tRNS chunk (for a palette the alpha of each entry, for grey and
// RGB the colour of pixel (0, 0) made transparent). Sample c of pixel
// (x, y) is the top `depth` bits of value(x, y, c) (0 to 65535), c 0 to 3
// as the layout has channels; a palette picture's index is sample 0, and
// its entries are colours of their own.
struct PngLayout {
  int color_type = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  bool interlaced = false;
  bool trns = false;
};
inline std::string PngOf(int w, int h, const PngLayout& l, const std::function<uint16_t(int, int, int)>& value) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t len) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), len);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), l.depth, l.color_type,
               l.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const int channels = png_get_channels(png, info);
  auto sample = [&](int x, int y, int c) { return static_cast<uint16_t>(value(x, y, c) >> (16 - l.depth)); };
  std::vector<png_color> palette(l.color_type == PNG_COLOR_TYPE_PALETTE ? size_t{1} << l.depth : 0);
  std::vector<png_byte> alphas(palette.size());
  for (size_t i = 0; i < palette.size(); ++i) {
    palette[i] = {static_cast<png_byte>(i * 53), static_cast<png_byte>(255 - i * 29), static_cast<png_byte>(i * 97)};
    alphas[i] = static_cast<png_byte>(i * 37 + 11);
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (l.trns && !palette.empty()) {
    png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  } else if (l.trns) {
    png_color_16 key{};
    key.gray = sample(0, 0, 0);
    key.red = sample(0, 0, 0);
    key.green = sample(0, 0, 1);
    key.blue = sample(0, 0, 2);
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  // One byte a sample below 8 bits (packed by libpng), big-endian at 16.
  if (l.depth < 8) png_set_packing(png);
  const size_t bytes = l.depth == 16 ? 2 : 1;
  std::vector<uint8_t> raster(static_cast<size_t>(w) * h * channels * bytes);
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    uint8_t* row = &raster[static_cast<size_t>(y) * w * channels * bytes];
    rows[static_cast<size_t>(y)] = row;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        const uint16_t v = sample(x, y, c);
        uint8_t* p = row + (static_cast<size_t>(x) * channels + c) * bytes;
        if (bytes == 2) {
          p[0] = static_cast<uint8_t>(v >> 8);
          p[1] = static_cast<uint8_t>(v);
        } else {
          p[0] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The first 33 bytes of a PNG that claims w x h (signature and IHDR; the
// checksum is not right, and nothing follows).
inline std::string PngHeader(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {w, h}) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  }
  s += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
  return s;
}

// A w x h 24-bit bottom-up BMP; pixel (x, y) is (x * 10, y * 10, 200).
inline std::string Bmp(int w, int h) {
  const size_t stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
  std::string s(54, '\0');
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  s[0] = 'B';
  s[1] = 'M';
  le32(2, static_cast<uint32_t>(54 + stride * h));
  le32(10, 54);
  le32(14, 40);
  le32(18, static_cast<uint32_t>(w));
  le32(22, static_cast<uint32_t>(h));
  s[26] = 1;
  s[28] = 24;
  for (int r = 0; r < h; ++r) {
    const int y = h - 1 - r;
    std::string row(stride, '\0');
    for (int x = 0; x < w; ++x) {
      row[x * 3 + 0] = static_cast<char>(200);
      row[x * 3 + 1] = static_cast<char>(y * 10);
      row[x * 3 + 2] = static_cast<char>(x * 10);
    }
    s += row;
  }
  return s;
}

// A GIF89a of a screen_w x screen_h logical screen whose one frame, all
// red, covers (left, top, w, h).
inline std::string GifFrame(int screen_w, int screen_h, int left, int top, int w, int h) {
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
  const GifColorType colors[2] = {{0, 0, 0}, {255, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, screen_w, screen_h, 1, 0, map);
  EGifPutImageDesc(g, left, top, w, h, false, nullptr);
  std::vector<GifPixelType> line(static_cast<size_t>(w), 1);
  for (int y = 0; y < h; ++y) EGifPutLine(g, line.data(), w);
  GifFreeMapObject(map);
  EGifCloseFile(g, &err);
  return out;
}

// A w x h JPEG whose left half is dark and right half light, with an EXIF
// APP1 segment recording `orientation` (none when 0).
inline std::string JpegOriented(int w, int h, int orientation) {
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
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (orientation > 0) {
    // "Exif\0\0", a little-endian TIFF header, one IFD entry: 0x0112 SHORT 1.
    const unsigned char exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0,
                                  1,   0,   0,   0,   static_cast<unsigned char>(orientation), 0, 0, 0, 0, 0, 0, 0};
    jpeg_write_marker(&c, JPEG_APP0 + 1, exif, sizeof exif);
  }
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
  for (int x = 0; x < w; ++x) std::memset(&row[static_cast<size_t>(x) * 3], x < w / 2 ? 30 : 220, 3);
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

// A w x h lossy WebP (a VP8 chunk).
inline std::string WebpLossy(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3, 90);
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeRGB(px.data(), w, h, w * 3, 80, &out);
  std::string data(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return data;
}

// Runs `command` (a shell line naming {in} and {out}) on `input` written
// to a scratch file; the output file's bytes, or nullopt when the tool is
// missing or failed (the caller skips with `tool` named).
inline std::optional<std::string> Convert(const std::string& command, const std::string& input,
                                          const std::string& in_ext, const std::string& out_ext) {
  char dir[] = "/tmp/kivo-fixture-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::nullopt;
  const std::string in = std::string(dir) + "/in." + in_ext, out = std::string(dir) + "/out." + out_ext;
  {
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  std::string cmd = command;
  for (auto [key, val] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
    for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), val);
  }
  cmd += " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  std::optional<std::string> result;
  if (rc == 0) {
    std::ifstream f(out, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!data.empty()) result = std::move(data);
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  return result;
}

// A two-frame animated WebP of w x h (the first frame red, the second
// blue), made by img2webp; nullopt without the tool.
inline std::optional<std::string> AnimatedWebp(int w, int h) {
  char dir[] = "/tmp/kivo-fixture-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::nullopt;
  const std::string d(dir);
  {
    std::ofstream(d + "/a.png", std::ios::binary) << Png(w, h, 0xff0000ff);
    std::ofstream(d + "/b.png", std::ios::binary) << Png(w, h, 0x0000ffff);
  }
  const std::string cmd = "img2webp -lossless " + d + "/a.png " + d + "/b.png -o " + d + "/out.webp >/dev/null 2>&1";
  std::optional<std::string> result;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(d + "/out.webp", std::ios::binary);
    result = std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::system(("rm -rf " + d).c_str());
  return result;
}

// A w x h HEIC of one colour made by heif-enc; nullopt without the tool.
inline std::optional<std::string> Heic(int w, int h) {
  return Convert("heif-enc -q 90 -o {out} {in}", Png(w, h, 0x3070b0ff), "png", "heic");
}

}  // namespace kivo::imagepreview::testing
