#include "app/service/internal/extapi/naming.h"

#include "internal/localapi/media_type.h"
#include "internal/textutil/utf8.h"

namespace kivo::extapi {
namespace {

constexpr std::string_view kDirManifest = "application/vnd.kivo.directory+json";
constexpr std::string_view kDirReference = "application/vnd.kivo.directory-reference";

bool TokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

bool ValidFilename(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  if (!textutil::ValidUtf8(name)) return false;
  // Control characters: C0, DEL and the C1 range (U+0080..U+009F, which
  // UTF-8 writes as C2 80..C2 9F).
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size()) {
      unsigned char d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

std::string SafeFileMime(std::string_view mime) {
  auto mt = api::ParseMediaType(mime);
  if (!mt || mt->type.size() > 128 || mt->type.find('/') == std::string::npos ||
      mt->type == kDirManifest || mt->type == kDirReference) {
    return "application/octet-stream";
  }
  return mt->type;
}

PartView ViewPart(int index, std::string_view kind, std::string_view mime, std::string_view name,
                  int64_t size) {
  PartView p;
  p.index = index;
  p.kind = std::string(kind);
  p.size = size;
  if (kind == "file") {
    p.name = ValidFilename(name) ? std::string(name) : "file-" + std::to_string(index + 1);
    p.mime = SafeFileMime(mime);
  } else {
    p.mime = std::string(mime);
  }
  return p;
}

std::string AttachmentDisposition(std::string_view name) {
  if (name.empty()) return "attachment";
  bool token = true, printable = true;
  for (unsigned char c : name) {
    token = token && TokenChar(c);
    printable = printable && c >= 0x20 && c < 0x7f;
  }
  if (token) return "attachment; filename=" + std::string(name);
  if (printable) {
    std::string q = "attachment; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
  static const char* kHex = "0123456789ABCDEF";
  std::string enc;
  for (unsigned char c : name) {
    if (TokenChar(c) && c != '%' && c != '*' && c != '\'') {
      enc += static_cast<char>(c);
    } else {
      enc += '%';
      enc += kHex[c >> 4];
      enc += kHex[c & 15];
    }
  }
  return "attachment; filename*=utf-8''" + enc;
}

}  // namespace kivo::extapi
