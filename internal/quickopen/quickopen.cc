#include "internal/quickopen/quickopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"
#include "plugin/records.h"

namespace kivo::quickopen {
namespace {

Status Invalid() { return Fail(Error::New(std::string(kInvalidTarget))); }

bool Control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Extensions of what a desktop runs, installs or launches when asked to
// open it: Windows and macOS programs and installers as well as what runs
// on Linux (shell and interpreter scripts, shared objects, launchers,
// self-contained images, packages).
const std::set<std::string, std::less<>>& Blocked() {
  static const std::set<std::string, std::less<>> kSet = {
      ".exe", ".msi", ".msix", ".bat", ".cmd", ".com", ".ps1", ".vbs", ".vbe", ".js", ".jse", ".wsf",
      ".wsh", ".scr", ".pif", ".cpl", ".reg", ".lnk", ".inf", ".hta", ".app", ".command", ".dmg", ".pkg",
      ".mpkg", ".workflow", ".action", ".sh", ".bash", ".zsh", ".ksh", ".csh", ".run", ".appimage", ".deb", ".rpm",
      ".jar", ".py", ".rb", ".pl", ".php",
      // Linux launchers, libraries, images and further script kinds.
      ".desktop", ".so", ".ko", ".elf", ".bin", ".out", ".fish", ".tcsh", ".dash", ".ash", ".mksh",
      ".pyc", ".pyo", ".pyw", ".pyz", ".lua", ".tcl", ".awk", ".pm", ".cgi", ".snap", ".flatpak",
      ".flatpakref", ".flatpakrepo", ".x86_64", ".i386", ".aarch64"};
  return kSet;
}

// Every character above U+0020 (or at it, when `space`), not a control,
// and (for URIs) not white space.
bool CleanText(std::string_view s, bool space) {
  if (s.empty() || s.size() > kMaxTarget || !textutil::ValidUtf8(s)) return false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    if (n == 0) return false;
    i += n;
    if (Control(cp)) return false;
    if (space ? cp < 0x20 : (cp <= 0x20 || textutil::IsWhiteSpace(cp))) return false;
  }
  return true;
}

}  // namespace

bool AllowedAppURIScheme(std::string_view scheme) {
  const std::string l = Lower(scheme);
  return std::find(kAppURISchemes.begin(), kAppURISchemes.end(), l) != kAppURISchemes.end();
}

Status ValidateURI(std::string_view uri) {
  if (plugin::ValidatePluginOpenURL(uri)) return Ok();
  if (!CleanText(uri, false)) return Invalid();
  auto u = urlparse::Parse(uri);
  if (!u || !AllowedAppURIScheme(u->scheme)) return Invalid();
  std::string_view path = u->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (u->host.empty() && u->opaque.empty() && path.empty()) return Invalid();
  return Ok();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

Status ValidateRevealPath(std::string_view path) {
  if (!CleanText(path, true) || path.front() != '/') return Invalid();
  struct stat st {};
  if (::stat(CleanPath(path).c_str(), &st) != 0) return Invalid();
  return Ok();
}

bool BlockedFileName(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string l = Lower(name);
  // A versioned shared object ("libx.so.1.2") runs as "libx.so" does.
  if (l.find(".so.") != std::string::npos) return true;
  auto dot = l.rfind('.');
  if (dot == std::string::npos) return false;
  return Blocked().count(std::string_view(l).substr(dot)) != 0;
}

bool ExecutableContent(std::string_view head) {
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x7f" "ELF") || starts("#!") || starts("MZ")) return true;
  // A launcher may begin with comments and blank lines before its group.
  size_t i = 0;
  if (starts("\xEF\xBB\xBF")) i = 3;
  while (i < head.size()) {
    size_t end = head.find('\n', i);
    std::string_view line = head.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    line = textutil::TrimSpace(line);
    if (!line.empty() && line.front() != '#') return line.starts_with("[Desktop Entry]");
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return false;
}

Status ValidateFilePath(std::string_view path) {
  if (auto st = ValidateRevealPath(path); !st) return st;
  const std::string clean = CleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Invalid();
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return Invalid();
  // The name of the file the link leads to counts as much as the link's.
  std::error_code ec;
  const std::string target = std::filesystem::canonical(clean, ec).string();
  if (BlockedFileName(clean) || (!ec && BlockedFileName(target))) return Invalid();
  int fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Invalid();
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return Invalid();
  if (ExecutableContent(std::string_view(buf, static_cast<size_t>(n)))) return Invalid();
  return Ok();
}

}  // namespace kivo::quickopen
