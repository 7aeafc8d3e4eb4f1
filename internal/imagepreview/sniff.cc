// The pattern table of the WHATWG rules, in the standard's order: the
// scriptable types (HTML, XML, PDF), PostScript and the byte order marks,
// then the image, audio and video, font and archive patterns, then text or
// binary.
#include "internal/imagepreview/sniff.h"

#include <cstdint>

namespace kivo::imagepreview {
namespace {

bool IsWhitespace(uint8_t c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTagEnd(uint8_t c) { return c == ' ' || c == '>'; }

// Pattern with a mask: data & mask == pattern over the pattern's length.
struct Masked {
  // The mask must be at least as long as the pattern, since it is indexed by the pattern's length.
  // A pattern byte must be zero wherever its mask is zero, or the entry can never match.
  std::string_view pattern, mask, type;
  bool skip_ws = false;
};

bool MatchMasked(std::string_view d, const Masked& m) {
  size_t at = 0;
  if (m.skip_ws) {
    while (at < d.size() && IsWhitespace(static_cast<uint8_t>(d[at]))) ++at;
  }
  // `at` never passes d.size(), so the subtraction cannot wrap. Input that ends inside the pattern
  // is no match, even if all it holds agrees.
  if (d.size() - at < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    if ((static_cast<uint8_t>(d[at + i]) & static_cast<uint8_t>(m.mask[i])) != static_cast<uint8_t>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag opening the document (after white space), case-insensitive,
// followed by a space or '>'.
bool MatchHtml(std::string_view d, std::string_view tag) {
  size_t at = 0;
  while (at < d.size() && IsWhitespace(static_cast<uint8_t>(d[at]))) ++at;
  // The extra byte is the terminator read at the end; a tag that ends exactly where the data does
  // is not recognised.
  if (d.size() - at < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(d[at + i]);
    // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). It is done only where the tag has a
    // letter, because it would also change other bytes: the '1' of <H1 (0x31) would become 0x11
    // and never match.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<uint8_t>(tag[i])) return false;
  }
  // The terminator keeps short tags from matching longer ones: "<body>" fails against <B because
  // 'o' follows, so the order of the tag list does not matter.
  return IsTagEnd(static_cast<uint8_t>(d[at + tag.size()]));
}

bool MatchMp4(std::string_view d) {
  if (d.size() < 12) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(d.data());
  const uint32_t box = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  // The whole first box must lie within the data given, which the caller has already cut to
  // kSniffLen; a longer box is no match. This also keeps the reads below in bounds. A box length
  // of 0 or 8 passes here but leaves the loop nothing to look at.
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // Looks at the major brand at 8, then the compatible brands from 16 on. With a 24-byte box,
  // major brand "isom" and "mp42" at 16, the match comes at 16. Only three bytes are compared, so
  // "mp41" and "mp42" both count.
  for (uint32_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Tried in order, and the first match wins. The sv suffix is needed on patterns and masks: built
// from a plain char pointer, a view would stop at the first NUL, and the icon pattern would become
// empty and match everything. The split literals before "AIFF" and "AVI " stop the \x00 escape
// from taking the 'A' as another hex digit. Zero mask bytes skip the length field after RIFF and
// FORM, so the name behind it decides the type.
const Masked kAfterHtml[] = {
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml", true},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain"},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain"},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain"},
    // Images.
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// Kept apart from the table above because the MP4 check, which no mask can express, runs between
// them. The font object entry ignores all its leading bytes and rests on "LP" alone, so data too
// short to reach those two bytes cannot match it.
const Masked kAfterMp4[] = {
    {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"},
    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
};

// The HTML tags that identify an HTML document (the comment opener too).
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                          "<FONT",          "<TABLE", "<A",    "<STYLE",  "<TITLE",  "<B",  "<BODY",
                                          "<BR",            "<P",     "<!--"};

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, as does everything
// from 0x20 up, so UTF-8 bytes above 0x7F do not make the data binary.
bool IsBinary(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffContentType(std::string_view d) {
  if (d.size() > kSniffLen) d = d.substr(0, kSniffLen);
  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(d, tag)) return "text/html";
  }
  for (const Masked& m : kAfterHtml) {
    if (MatchMasked(d, m)) return std::string(m.type);
  }
  if (MatchMp4(d)) return "video/mp4";
  for (const Masked& m : kAfterMp4) {
    if (MatchMasked(d, m)) return std::string(m.type);
  }
  // Reached only when no signature matched. UTF-16 text with a byte order mark has already
  // returned as text/plain, so its zero bytes are not judged here. Empty input skips the loop and
  // is text/plain.
  for (char c : d) {
    if (IsBinary(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

}  // namespace kivo::imagepreview
