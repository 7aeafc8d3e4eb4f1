// HEIC and HEIF through libheif: the primary image, with the file's
// rotation and mirroring applied (libheif's default), as 8-bit RGBA.
//
// The primary image's size is checked against kMaxHeifPixels before it is
// decoded, and libheif's own per-side limit is lowered to the largest side
// a preview takes, so no image of the file (a grid's tiles, an alpha
// plane) can make it allocate more.
#include <libheif/heif.h>

#include <cstring>
#include <memory>

#include "internal/imagepreview/read_util.h"

namespace kivo::imagepreview {
namespace {

constexpr int kMaxHeifSide = 8192;

struct Ctx {
  heif_context* c = heif_context_alloc();
  ~Ctx() {
    if (c != nullptr) heif_context_free(c);
  }
};
struct Handle {
  heif_image_handle* h = nullptr;
  ~Handle() {
    if (h != nullptr) heif_image_handle_release(h);
  }
};
struct Picture {
  heif_image* p = nullptr;
  ~Picture() {
    if (p != nullptr) heif_image_release(p);
  }
};

Error HeifError(const heif_error& e) { return Error::New(std::string("heif: ") + (e.message ? e.message : "error")); }

// Opens the primary image of the bytes.
Status Open(const std::string& all, Ctx& ctx, Handle& handle) {
  if (ctx.c == nullptr) return Fail(Error::New("heif: out of memory"));
  heif_context_set_maximum_image_size_limit(ctx.c, kMaxHeifSide);
  heif_error e = heif_context_read_from_memory_without_copy(ctx.c, all.data(), all.size(), nullptr);
  if (e.code != heif_error_Ok) return Fail(HeifError(e));
  e = heif_context_get_primary_image_handle(ctx.c, &handle.h);
  if (e.code != heif_error_Ok) return Fail(HeifError(e));
  return {};
}

}  // namespace

Result<Header> HeifConfig(Stream& s) {
  std::string all;
  if (auto st = detail::ReadRest(s, all); !st) return Fail(st.error());
  Ctx ctx;
  Handle handle;
  if (auto st = Open(all, ctx, handle); !st) return Fail(st.error());
  const bool alpha = heif_image_handle_has_alpha_channel(handle.h) != 0;
  return Header{alpha ? ColorModel::kRGBA : ColorModel::kRGB, heif_image_handle_get_width(handle.h),
                heif_image_handle_get_height(handle.h)};
}

Result<Image> HeifDecode(Stream& s) {
  std::string all;
  if (auto st = detail::ReadRest(s, all); !st) return Fail(st.error());
  Ctx ctx;
  Handle handle;
  if (auto st = Open(all, ctx, handle); !st) return Fail(st.error());
  // The handle's size is the displayed one (after a rotation); the stored
  // one differs only by a swap, so the product is what is decoded.
  const int w = heif_image_handle_get_width(handle.h), h = heif_image_handle_get_height(handle.h);
  if (w <= 0 || h <= 0 || int64_t{w} * h > kMaxHeifPixels) return Fail(Error::New("heif: image exceeds the pixel limit"));
  Image img;
  img.width = w;
  img.height = h;
  if (!WithinLimits(w, h)) return img;
  Picture pic;
  heif_decoding_options* opts = heif_decoding_options_alloc();
  heif_error e = heif_decode_image(handle.h, &pic.p, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, opts);
  heif_decoding_options_free(opts);
  if (e.code != heif_error_Ok) return Fail(HeifError(e));
  const int pw = heif_image_get_width(pic.p, heif_channel_interleaved);
  const int ph = heif_image_get_height(pic.p, heif_channel_interleaved);
  if (pw != w || ph != h) return Fail(Error::New("heif: decoded size differs from the image's"));
  int stride = 0;
  const uint8_t* px = heif_image_get_plane_readonly(pic.p, heif_channel_interleaved, &stride);
  if (px == nullptr || stride < w * 4) return Fail(Error::New("heif: no pixels"));
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    std::memcpy(&img.rgba[static_cast<size_t>(y) * w * 4], px + static_cast<size_t>(y) * stride, static_cast<size_t>(w) * 4);
  }
  detail::Premultiply(img.rgba);
  return img;
}

}  // namespace kivo::imagepreview
