// Offer choice and header detection.
#include <algorithm>
#include <cctype>
#include <set>

#include "internal/clipboardintegration/imagecapture/imagecapture.h"

namespace kivo::imagecapture {

namespace {

struct Alias {
  std::string_view canonical;
  std::string_view name;
};
// Names must be lower case here, because lookups compare them with the output of Normal. Canonical
// names are listed as their own aliases so that they resolve too.
constexpr Alias kAliases[] = {
    {"image/png", "image/png"},        {"image/png", "image/x-png"},          {"image/png", "public.png"},
    {"image/jpeg", "image/jpeg"},      {"image/jpeg", "image/jpg"},           {"image/jpeg", "image/pjpeg"},
    {"image/jpeg", "public.jpeg"},     {"image/jpeg", "public.jpg"},          {"image/tiff", "image/tiff"},
    {"image/tiff", "image/x-tiff"},    {"image/tiff", "public.tiff"},         {"image/tiff", "nstiffpboardtype"},
    {"image/gif", "image/gif"},        {"image/gif", "public.gif"},           {"image/gif", "com.compuserve.gif"},
    {"image/webp", "image/webp"},      {"image/webp", "public.webp"},         {"image/webp", "org.webmproject.webp"},
    {"image/heic", "image/heic"},      {"image/heic", "public.heic"},         {"image/heic", "public.heics"},
    {"image/heif", "image/heif"},      {"image/heif", "public.heif"},         {"image/heif", "public.heifs"},
};

std::string Normal(std::string_view name) {
  // Drops parameters: " Image/PNG; q=1" ends up as "image/png". Without a semicolon find() gives
  // npos and the whole name is kept.
  name = name.substr(0, name.find(';'));
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

uint32_t Be32(std::span<const uint8_t> b, size_t at) {
  // No bounds check here or in the two readers below; callers test the span's length first.
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at + 3]) << 24 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 1]) << 8 | b[at];
}
uint16_t Le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
bool Is(std::span<const uint8_t> b, size_t at, std::string_view s) {
  // Checks the length itself, so a short header simply does not match.
  return b.size() >= at + s.size() && std::equal(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

bool ValidTIFFHeader(std::span<const uint8_t> h, int64_t size) {
  if (h.size() < 8) return false;
  const bool le = Is(h, 0, "II");
  if (!le && !Is(h, 0, "MM")) return false;
  // `le` selects the byte order for the fields that follow, as the "II" or "MM" mark demands.
  auto u16 = [&](size_t at) -> uint64_t { return le ? Le16(h, at) : static_cast<uint16_t>(h[at] << 8 | h[at + 1]); };
  auto u32 = [&](size_t at) -> uint64_t { return le ? Le32(h, at) : Be32(h, at); };
  const uint64_t version = u16(2);
  if (version == 42) {
    const uint64_t off = u32(4);
    // The first directory must start after the 8-byte header and leave room for its 2-byte entry
    // count: in a 100-byte file offsets 8 to 98 pass.
    return off >= 8 && static_cast<int64_t>(off) <= size - 2;
  }
  if (version == 43) {
    // BigTIFF has a 16-byte header with 8-byte offsets, and its entry count takes 8 bytes.
    // Requiring size >= 24 also keeps `size - 8` from going negative before the unsigned cast
    // below.
    if (h.size() < 16 || size < 24 || u16(4) != 8 || u16(6) != 0) return false;
    const uint64_t off = le ? (u32(12) << 32 | u32(8)) : (u32(8) << 32 | u32(12));
    return off >= 16 && off <= static_cast<uint64_t>(size - 8);
  }
  return false;
}

std::string DetectHEIFHeader(std::span<const uint8_t> h, int64_t size) {
  if (h.size() < 16 || !Is(h, 4, "ftyp")) return "";
  const uint32_t box = Be32(h, 0);
  // The whole `ftyp` box must lie inside the bytes at hand, since the brand loop reads up to
  // `box`. The special sizes 0 and 1 fail here as well.
  if (box < 16 || static_cast<int64_t>(box) > size || box > h.size()) return "";
  if ((box - 16) % 4 != 0) return "";
  if (Is(h, 8, "avif") || Is(h, 8, "avis")) return "";
  bool heic = false, heif = false;
  auto brand = [&](size_t at) {
    for (std::string_view b : {"heic", "heix", "hevc", "hevx"}) heic = heic || Is(h, at, b);
    for (std::string_view b : {"mif1", "msf1"}) heif = heif || Is(h, at, b);
  };
  brand(8);
  // Starts at 16 because bytes 12 to 15 hold the minor version, not a brand. A box of 24 bytes
  // gives brands at 8, 16 and 20.
  for (size_t at = 16; at + 4 <= box; at += 4) brand(at);
  // A HEVC brand anywhere in the list wins over the generic ones.
  if (heic) return "image/heic";
  if (heif) return "image/heif";
  return "";
}

}  // namespace

std::string CanonicalMIME(std::string_view name) {
  const std::string n = Normal(name);
  for (const Alias& a : kAliases) {
    if (a.name == n) return std::string(a.canonical);
  }
  return "";
}

bool IsImageOffer(std::string_view name) {
  const std::string n = Normal(name);
  // Wider than CanonicalMIME on purpose of Choose: an unknown type such as "image/bmp" still
  // counts as an image, so it leads to a rejection as unsupported and not to "no image here".
  return !CanonicalMIME(n).empty() || n.starts_with("image/") || n == "public.image";
}

int64_t Ceiling(std::string_view c) {
  if (c == "image/png") return kPngCeiling;
  for (std::string_view t : {"image/jpeg", "image/tiff", "image/gif", "image/webp", "image/heic", "image/heif"}) {
    if (c == t) return kImageCeiling;
  }
  // Expects a canonical name; an alias such as "image/jpg" gets 0.
  return 0;
}

Decision Choose(const std::vector<Offer>& offers, const std::vector<std::string>& accepted, int64_t limit) {
  Decision d;
  if (limit < 0) {
    d.action = std::string(kActionReject);
    d.code = std::string(kInvalidArgument);
    return d;
  }
  std::set<std::string> ok;
  for (const std::string& a : accepted) {
    // Unknown accepted names are dropped, so the empty string never enters the set and an offer
    // without a canonical type cannot match below.
    if (auto c = CanonicalMIME(a); !c.empty()) ok.insert(c);
  }
  bool seen = false;
  for (size_t i = 0; i < offers.size(); ++i) {
    if (!IsImageOffer(offers[i].token)) continue;
    seen = true;
    const std::string c = CanonicalMIME(offers[i].token);
    if (!ok.contains(c)) continue;
    // The alphabetically smallest canonical type wins, whatever the offer order: with TIFF, PNG
    // and JPEG all accepted, JPEG is taken. Between two aliases of one type the earlier offer
    // stays.
    if (d.action == kActionReadEncoded && !(c < d.mime)) continue;
    d.action = std::string(kActionReadEncoded);
    d.mime = c;
    d.token = offers[i].token;
    d.index = static_cast<int>(i);
    // A limit of 0 means the caller sets none; a positive one can lower the type's ceiling but not
    // raise it.
    d.max_bytes = limit > 0 ? std::min(limit, Ceiling(c)) : Ceiling(c);
  }
  if (d.action == kActionReadEncoded) return d;
  // Image offers existed but none was acceptable. With no image offer at all, the decision keeps
  // its default values.
  if (seen) {
    d.action = std::string(kActionReject);
    d.code = std::string(kUnsupported);
  }
  return d;
}

std::string HeaderMIME(std::span<const uint8_t> h, int64_t size) {
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The 24 bytes cover the signature, the IHDR length of 13 and its name, then width and height,
  // which must not be zero.
  if (h.size() >= 24 && std::equal(std::begin(kPng), std::end(kPng), h.begin()) && Be32(h, 8) == 13 &&
      Is(h, 12, "IHDR") && Be32(h, 16) != 0 && Be32(h, 20) != 0) {
    return "image/png";
  }
  if (h.size() >= 4 && h[0] == 0xff && h[1] == 0xd8 && h[2] == 0xff && h[3] != 0) return "image/jpeg";
  if (ValidTIFFHeader(h, size)) return "image/tiff";
  if (h.size() >= 10 && (Is(h, 0, "GIF87a") || Is(h, 0, "GIF89a")) && Le16(h, 6) != 0 && Le16(h, 8) != 0) {
    return "image/gif";
  }
  // 20 bytes reach through the first chunk's header. The RIFF length must agree with `size`, so a
  // file cut short is refused from its header alone.
  if (h.size() >= 20 && Is(h, 0, "RIFF") && static_cast<int64_t>(Le32(h, 4)) + 8 == size && Is(h, 8, "WEBP") &&
      (Is(h, 12, "VP8 ") || Is(h, 12, "VP8L") || Is(h, 12, "VP8X"))) {
    return "image/webp";
  }
  return DetectHEIFHeader(h, size);
}

Code Validate(std::string_view mime, wire::Reader& r, int64_t size) {
  const std::string c = CanonicalMIME(mime);
  if (c.empty()) return std::string(kUnsupported);
  if (size > Ceiling(c)) return std::string(kLimitExceeded);
  if (size <= 0) return std::string(kInvalidArgument);
  // Reads at most 4096 bytes, or the whole image if smaller. The ceiling and sign checks above
  // must come first, as `size` sets the allocation.
  std::vector<uint8_t> head(static_cast<size_t>(std::min<int64_t>(size, 4096)));
  if (!wire::ReadFull(r, head)) return std::string(kInvalidArgument);
  // The detected type must equal the declared one: a JPEG announced as PNG is invalid. Bytes after
  // the head are left unread in the stream.
  return HeaderMIME(head, size) == c ? "" : std::string(kInvalidArgument);
}

}  // namespace kivo::imagecapture
