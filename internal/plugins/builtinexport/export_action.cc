/*
 * Turns an item's parts into one export request. Run picks a part and settles its type with
 * NormalizeImageMIME or, failing that, with ReadHead and SniffImageMIME. It then derives the file
 * name through ExtensionForImageMIME and SuggestedImageFilename, so the type has to be settled
 * before the name. The extension table read from /etc/mime.types is built once and shared by all
 * runs.
 */
#include "internal/plugins/builtinexport/export_action.h"

#include <time.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "internal/base/gcc_warnings.h"
#include "internal/localapi/media_type.h"
#include "internal/textutil/utf8.h"

namespace kivo::builtinexport {
namespace {

using textutil::TrimSpace;

// The system's MIME-type table: each type's extensions, sorted, with dots.
const std::map<std::string, std::vector<std::string>>& SystemTypes() {
  // Built on the first call and never freed, so the reference stays valid until the process ends.
  // If the file cannot be opened, the loop reads nothing and the table stays empty.
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::vector<std::string>>;
    std::ifstream in("/etc/mime.types");
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      // A line "image/x-portable-pixmap ppm" becomes that key with {".ppm"}; a type listed without
      // extensions gets no key.
      type = textutil::ToLower(type);
      // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
      KIVO_GCC_IGNORE("-Wrestrict")
      while (words >> ext) (*t)[type].push_back("." + textutil::ToLower(ext));
      KIVO_GCC_RESTORE
    }
    // The lookup takes the first extension, so sorting makes the choice independent of the order
    // in the file.
    for (auto& [_, exts] : *t) std::sort(exts.begin(), exts.end());
    return t;
  }();
  return *table;
}

// What a reader gives of a part's first bytes (at most `max`); empty when
// the part cannot be read.
std::string ReadHead(plugin::PartReader& r, size_t max) {
  std::string out;
  std::vector<uint8_t> buf(max);
  // A reader may give fewer bytes than asked for, so this goes on until `max`, the end or an
  // error; bytes read before an error are kept.
  while (out.size() < max) {
    auto n = r.Read(std::span<uint8_t>(buf.data(), max - out.size()));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

}  // namespace

std::string NormalizeImageMIME(std::string_view mime) {
  std::string_view t = TrimSpace(mime);
  if (t.empty()) return {};
  // Parameters are dropped, so "IMAGE/PNG; foo=bar" gives "image/png"; a type that does not parse
  // counts as no image at all.
  auto mt = api::ParseMediaType(t);
  if (!mt) return {};
  std::string type = textutil::ToLower(mt->type);
  return type.starts_with("image/") ? type : std::string();
}

std::string SniffImageMIME(std::string_view b) {
  // The image patterns of the MIME Sniffing standard; every other pattern
  // it knows names a type that is not an image.
  auto starts = [&](std::string_view sig) { return b.starts_with(sig); };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes. A plain literal would end at its first NUL and become an
  // empty prefix, which every input starts with.
  if (starts("\x00\x00\x01\x00"sv) || starts("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size and are skipped. The check for 14 bytes (8 + 6) comes first,
  // as substr throws when its start lies past the end.
  if (b.size() >= 14 && starts("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  return {};
}

std::string ExtensionForImageMIME(std::string_view mime) {
  std::string t = textutil::ToLower(TrimSpace(mime));
  static const std::map<std::string_view, std::string_view> kTable = {
      {"image/png", ".png"},   {"image/jpeg", ".jpg"},   {"image/jpg", ".jpg"},
      {"image/gif", ".gif"},   {"image/bmp", ".bmp"},    {"image/x-ms-bmp", ".bmp"},
      {"image/tiff", ".tiff"}, {"image/webp", ".webp"},  {"image/avif", ".avif"},
      {"image/heic", ".heic"}, {"image/heif", ".heif"},  {"image/x-icon", ".ico"},
      {"image/vnd.microsoft.icon", ".ico"},              {"image/svg+xml", ".svg"},
  };
  // The fixed table goes first, so common types get the same extension on every system.
  if (auto it = kTable.find(t); it != kTable.end()) return std::string(it->second);
  const auto& sys = SystemTypes();
  if (auto it = sys.find(t); it != sys.end() && !it->second.empty()) return it->second.front();
  return ".png";
}

bool IsSafeFilename(std::string_view name) {
  if (name.empty() || name.size() >= 256 || !textutil::ValidUtf8(name) || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are control characters too, encoded as C2 80 to C2 9F. The text is known to
    // be valid UTF-8 here, so the byte after C2 is at least 0x80 and only the upper bound needs a
    // test.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return false;
  }
  return true;
}

std::string SuggestedImageFilename(std::string_view name, std::string_view ext, runtime::TimePoint now) {
  std::string_view n = TrimSpace(name);
  if (IsSafeFilename(n)) {
    // A dot anywhere counts as an extension, so "photo.jpeg" stays as it is even for a PNG.
    // Otherwise the joined name must fit in 255 bytes: 251 bytes plus ".png" fit, 252 do not and
    // lead to the time-based name.
    if (n.find('.') != std::string_view::npos) return std::string(n);
    if (n.size() + ext.size() <= 255) return std::string(n) + std::string(ext);
  }
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("image-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ext);
}

ExportAction::ExportAction(runtime::Clock* clock) : clock_(clock ? *clock : runtime::SystemClock()) {}

plugin::Spec ExportAction::GetSpec() const {
  plugin::Spec s;
  s.id = std::string(kPluginID);
  s.version = "1.0.0";
  s.api_version = 1;
  s.capabilities = {"action"};
  plugin::ActionSpec a;
  a.id = "export_image";
  a.title = "导出图片";
  a.icon = "download";
  a.accepts = {"image"};
  a.effect = "export_file";
  a.placements = {"history.context_menu", "history.actionbar_more"};
  a.post_actions = {"notify"};
  s.actions = {a};
  return s;
}

Status ExportAction::Init(const plugin::Context&, plugin::Host&, const plugin::Config& config) {
  if (!config.is_null() && !config.empty()) return Fail(Error::New("builtin.export takes no settings"));
  return Ok();
}

Status ExportAction::Start(const plugin::Context&) { return Ok(); }
Status ExportAction::Close(const plugin::Context&) { return Ok(); }

Status ExportAction::Run(const plugin::Context& ctx, plugin::ActionContext& ac) {
  if (ac.Action() != "export_image") return Fail(plugin::kInvalidArgument);
  plugin::ActionSource* src = ac.Source();
  if (src == nullptr) return Fail(plugin::kInvalidArgument);
  const std::vector<plugin::ActionPart> parts = src->Parts();
  if (parts.empty()) return Fail(plugin::kInvalidArgument);
  // Stays 0 when no part declares an image type, so the first part is the one sniffed and
  // exported.
  size_t index = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (textutil::ToLower(TrimSpace(parts[i].mime)).starts_with("image/")) {
      index = i;
      break;
    }
  }
  const plugin::ActionPart& part = parts[index];
  std::string mime = NormalizeImageMIME(part.mime);
  if (mime.empty()) {
    // Only a part whose declared type is not an image is read, and only
    // its head; a part that cannot be read is exported as a PNG.
    if (auto r = src->OpenPart(ctx, static_cast<int64_t>(index)); r && *r) {
      std::string head = ReadHead(**r, 512);
      (void)(*r)->Close();
      if (!head.empty()) mime = NormalizeImageMIME(SniffImageMIME(head));
    }
  }
  if (mime.empty()) mime = "image/png";
  plugin::ExportFileSpec spec;
  spec.part_index = static_cast<int64_t>(index);
  spec.mime = mime;
  spec.suggested_name = SuggestedImageFilename(part.name, ExtensionForImageMIME(mime), clock_.Now());
  return ac.ExportFile(spec);
}

}  // namespace kivo::builtinexport
