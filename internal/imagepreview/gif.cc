// GIF decoding (for DecodeWith, and the PNG a clipboard offers beside a GIF):
// the first frame, drawn at its place on the logical screen, with the
// frame's transparent colour (from the graphics control block before it)
// left clear. Later frames are never decoded, so an animation costs no more
// than its first picture.
#include <gif_lib.h>

#include <algorithm>

#include "internal/imagepreview/imagepreview.h"

namespace kivo::imagepreview {
namespace {

struct GifSource {
  Source& s;
  bool failed = false;
};

// Input callback for giflib. A Source may return fewer bytes than asked, so this reads on until n
// bytes, the end or an error. giflib sees only a short count; `failed` records that a read error
// caused it.
int ReadGif(GifFileType* g, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(g->UserData);
  size_t have = 0;
  const size_t want = static_cast<size_t>(std::max(n, 0));
  while (have < want) {
    auto got = src->s.Read(out + have, want - have);
    if (!got) {
      src->failed = true;
      break;
    }
    if (*got == 0) break;
    have += *got;
  }
  return static_cast<int>(have);
}

// Closes the decoder on every return path. It is created only once DGifOpen has succeeded, and is
// destroyed before the GifSource that the decoder points to.
struct Close {
  GifFileType* g;
  ~Close() {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

Error Invalid() { return Error::New("gif: invalid image"); }

}  // namespace

// Takes the 6-byte signature and the screen size from the first 13 bytes, without giflib. Sizes
// are little-endian: bytes 0x40, 0x01 give 0x40 | 0x01 << 8 = 320.
Result<Header> GifConfig(Stream& s) {
  uint8_t h[13];
  size_t have = 0;
  while (have < sizeof h) {
    auto n = s.Read(h + have, sizeof h - have);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  if (have < sizeof h || (std::string_view(reinterpret_cast<const char*>(h), 6) != "GIF87a" &&
                          std::string_view(reinterpret_cast<const char*>(h), 6) != "GIF89a")) {
    return Fail(Error::New("gif: invalid image header"));
  }
  return Header{ColorModel::kPaletted, h[6] | h[7] << 8, h[8] | h[9] << 8};
}

// Steps through the records up to the first image, remembering the transparent index on the way. A
// screen beyond the limits comes back with its size but no pixels, for the caller to refuse.
Result<GifFrame> GifFirstFrame(Source& s) {
  GifSource src{s};
  int err = 0;
  GifFileType* g = DGifOpen(&src, ReadGif, &err);
  if (g == nullptr) return Fail(Invalid());
  Close close_gif{g};
  GifFrame out;
  Image& img = out.image;
  img.width = g->SWidth;
  img.height = g->SHeight;
  if (!WithinLimits(img.width, img.height)) return out;
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE) return Fail(Invalid());
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return Fail(Invalid());
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        // A block that does not parse leaves the earlier index in force.
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be consumed, or the next record type would be read from the
      // middle of this extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return Fail(Invalid());
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return Fail(Invalid());
    const GifImageDesc& d = g->Image;
    // The frame's own colour map takes precedence over the screen's.
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
    if (map == nullptr || d.Width <= 0 || d.Height <= 0 || !WithinLimits(d.Width, d.Height)) return Fail(Invalid());
    // Zero bytes are clear pixels, so whatever the frame does not draw stays transparent.
    img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
    out.composited = d.Left != 0 || d.Top != 0 || d.Width != img.width || d.Height != img.height;
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    // Interlaced frames store every 8th row from 0, every 8th from 4, every
    // 4th from 2, then every 2nd from 1.
    std::vector<int> rows;
    // Maps the order in which lines are decoded to rows of the frame. An interlaced frame of
    // height 10 gives 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    rows.reserve(static_cast<size_t>(d.Height));
    if (d.Interlace) {
      constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) rows.push_back(y);
      }
    } else {
      for (int y = 0; y < d.Height; ++y) rows.push_back(y);
    }
    for (int row : rows) {
      // Lines that fall off the screen are decoded too, because the decoder yields them strictly
      // in sequence.
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR || src.failed) return Fail(Invalid());
      const int64_t y = int64_t{d.Top} + row;
      if (y < 0 || y >= img.height) continue;  // the part of a frame off the screen is not drawn
      for (int x = 0; x < d.Width; ++x) {
        const int64_t sx = int64_t{d.Left} + x;
        const int index = line[static_cast<size_t>(x)];
        // Without a transparent colour the index is -1, which no pixel matches. Pixels past the
        // end of the colour map are left clear and do not fail the image.
        if (sx >= img.width || index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + static_cast<size_t>(sx)) * 4];
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
        // Drawn pixels are fully opaque and the others all zero, so the result is already
        // premultiplied.
        p[3] = 255;
      }
    }
    return out;
  }
}

Result<Image> GifDecode(Stream& s) {
  auto f = GifFirstFrame(s);
  if (!f) return Fail(f.error());
  return std::move(f->image);
}

}  // namespace kivo::imagepreview
