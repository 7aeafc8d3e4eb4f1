/*
 * Converts between file URLs and local paths and describes paths as clip::File records.
 * ParseFileURLs takes paths out of a list and ClipboardFiles makes records of such paths, while
 * FileURL goes the other way, one path at a time.
 */
#include "internal/clipboardintegration/nativeboard/file_urls.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "internal/encoding/encoding.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::nativeboard {

namespace {

// Lines of a URI list end in CRLF, and splitting at '\n' leaves the '\r' to be removed here.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> ParseFileURLs(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t nl = list.find('\n');
    std::string_view line = Trim(list.substr(0, nl));
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    auto u = urlparse::Parse(line);
    if (!u || u->scheme != "file" || !(u->host.empty() || u->host == "localhost")) continue;
    auto path = encoding::PercentDecode(u->path);
    if (!path || path->empty() || (*path)[0] != '/') continue;
    out.push_back(std::move(*path));
  }
  return out;
}

std::string FileURL(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; UTF-8 C3 A9 becomes
  // %C3%A9.
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<clip::File> ClipboardFiles(const std::vector<std::string>& paths) {
  std::vector<clip::File> out;
  for (const std::string& raw : paths) {
    // "/a/../b/" becomes "/b/" and then "/b"; with the slash left on, filename() would be empty.
    std::string p = std::filesystem::path(raw).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p[0] != '/') continue;
    clip::File f;
    f.path = p;
    f.name = std::filesystem::path(p).filename().string();
    struct stat st {};
    // A path that stat cannot describe is still listed, with the record's default size and
    // directory flag.
    if (::stat(p.c_str(), &st) == 0) {
      f.directory = S_ISDIR(st.st_mode);
      f.size = f.directory ? 0 : static_cast<int64_t>(st.st_size);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace kivo::nativeboard
