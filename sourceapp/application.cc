#include "sourceapp/application.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/encoding/encoding.h"
#include "internal/pngmemory/pngmemory.h"
#include "internal/textutil/utf8.h"

namespace kivo::sourceapp {

namespace {

constexpr std::string_view kPlatforms[] = {kPlatformDarwin, kPlatformWindows, kPlatformLinux,
                                           kPlatformAndroid, kPlatformIOS};
constexpr std::string_view kAttributions[] = {kAttributionClipboardOwner, kAttributionSourceMarker,
                                              kAttributionForeground};

template <size_t N>
bool OneOf(std::string_view v, const std::string_view (&set)[N]) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

// The rule for identifier and name: bounded, valid UTF-8, no path
// separators (the text is used to label files and folders on other
// devices), no control characters (C0, DEL and C1).
bool SafeLabel(std::string_view s) {
  if (s.size() > kMaxTextBytes) return false;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = textutil::DecodeCodePoint(s, i, r);
    if (n == 0) return false;
    if (r == U'/' || r == U'\\') return false;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
    i += n;
  }
  return true;
}

// --- PNG check ---------------------------------------------------------
//
// libpng reports errors by longjmp. The functions below keep every object
// with a destructor outside the frame that calls setjmp, so a jump never
// skips a destructor.

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void PngRead(png_structp png, png_bytep out, size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->size - src->pos < n) png_error(png, "truncated");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarn(png_structp, png_const_charp) {}

struct PngBuffers {
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
};

bool PngDecodeInto(png_structp png, png_infop info, PngBuffers* buf) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (width < 1 || width > kMaxIconSide || height < 1 || height > kMaxIconSide) return false;
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  size_t rowbytes = png_get_rowbytes(png, info);
  buf->pixels.resize(rowbytes * height);
  buf->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) buf->rows[y] = buf->pixels.data() + y * rowbytes;
  png_read_image(png, buf->rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

bool ValidIcon(std::span<const uint8_t> png_bytes) {
  if (png_bytes.empty()) return true;
  if (png_bytes.size() > kMaxIconBytes) return false;
  if (png_bytes.size() < 8 || png_sig_cmp(png_bytes.data(), 0, 8) != 0) return false;
  if (!pngmemory::ChunksFit(png_bytes)) return false;

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngSource src{png_bytes.data(), png_bytes.size(), 0};
  png_set_read_fn(png, &src, PngRead);
  // Declared sizes beyond the icon bound are refused while the header is
  // read, before any pixel memory is allocated.
  png_set_user_limits(png, kMaxIconSide, kMaxIconSide);
  // Ancillary chunks may not expand without bound (compressed text, ICC).
  png_set_chunk_malloc_max(png, 1 << 20);
  // Damaged data of any chunk, and what libpng would otherwise only warn
  // about (too much image data), make the icon invalid.
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_benign_errors(png, 0);

  PngBuffers buf;
  bool ok = PngDecodeInto(png, info, &buf);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

Status Validate(const Application& app) {
  if (!OneOf(app.platform, kPlatforms)) return Fail(Error::New("invalid source application platform"));
  if (!OneOf(app.attribution, kAttributions)) {
    return Fail(Error::New("invalid source application attribution"));
  }
  if (!SafeLabel(app.identifier) || !SafeLabel(app.name)) {
    return Fail(Error::New("invalid source application identity"));
  }
  if (textutil::TrimSpace(app.identifier).empty()) return Fail(Error::New("missing source application identifier"));
  if (!ValidIcon(app.icon_png)) return Fail(Error::New("invalid source application icon"));
  return Ok();
}

Status Validate(const std::optional<Application>& app) {
  if (!app) return Ok();
  return Validate(*app);
}

nlohmann::ordered_json ToJson(const Application& app) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["platform"] = app.platform;
  j["identifier"] = app.identifier;
  if (!app.name.empty()) j["name"] = app.name;
  j["attribution"] = app.attribution;
  if (!app.icon_png.empty()) j["icon_png"] = encoding::Base64StdEncode(app.icon_png);
  return j;
}

Result<Application> FromJson(const jsonutil::Json& v) {
  if (!v.is_object()) return Fail(Error::New("source application: must be a JSON object"));
  Application app;
  if (auto st = jsonutil::OptionalString(v, "platform", app.platform); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalString(v, "identifier", app.identifier); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalString(v, "name", app.name); !st) return Fail(st.error());
  if (auto st = jsonutil::OptionalString(v, "attribution", app.attribution); !st) return Fail(st.error());
  std::string icon;
  if (auto st = jsonutil::OptionalString(v, "icon_png", icon); !st) return Fail(st.error());
  if (!icon.empty()) {
    auto bytes = encoding::Base64StdDecode(icon);
    if (!bytes) return Fail(bytes.error().Wrap("source application: icon_png"));
    app.icon_png = std::move(*bytes);
  }
  return app;
}

std::string Encode(const std::optional<Application>& app) {
  if (!app) return {};
  // Replace rather than throw on invalid UTF-8: Encode does not validate,
  // and a record that fails Validate must still not take the caller down.
  return ToJson(*app).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Application> Decode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto parsed = jsonutil::ParseStrict(bytes);
  if (!parsed) return std::nullopt;
  auto app = FromJson(*parsed);
  if (!app || !Validate(*app)) return std::nullopt;
  return std::move(*app);
}

std::optional<Application> Clone(const std::optional<Application>& app) { return app; }

}  // namespace kivo::sourceapp
