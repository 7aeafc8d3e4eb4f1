#include "internal/procmetrics/file_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kivo::procmetrics {

namespace {

bool hexRange(std::string_view s, MappedRange& r) {
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  auto a = std::from_chars(s.data(), s.data() + dash, r.start, 16);
  auto b = std::from_chars(s.data() + dash + 1, s.data() + s.size(), r.end, 16);
  return a.ec == std::errc() && b.ec == std::errc() && a.ptr == s.data() + dash &&
         b.ptr == s.data() + s.size() && r.end > r.start;
}

// "7f..-7f.. r-xp 00000000 fd:01 1234   /usr/lib/x.so": a mapping's first
// line; its fields, the path last (may hold spaces, may be absent).
struct Header {
  MappedRange range;
  std::string_view perms, inode, path;
};

bool parseHeader(std::string_view line, Header& h) {
  std::string_view fields[5];
  size_t at = 0;
  for (auto& f : fields) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t end = line.find(' ', at);
    if (end == std::string_view::npos) {
      f = line.substr(at);
      at = line.size();
    } else {
      f = line.substr(at, end - at);
      at = end;
    }
  }
  while (at < line.size() && line[at] == ' ') ++at;
  h.path = line.substr(at);
  h.perms = fields[1];
  h.inode = fields[4];
  return hexRange(fields[0], h.range) && h.perms.size() == 4;
}

// The line of `text` that starts at `pos`, without its newline; `pos`
// moves to the next one.
std::string_view nextLine(std::string_view text, size_t& pos) {
  size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) nl = text.size();
  const std::string_view line = text.substr(pos, nl - pos);
  pos = nl + 1;
  return line;
}

// The program's own file, as its mappings name it.
const std::string& selfPath() {
  static const std::string path = [] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }();
  return path;
}

}  // namespace

std::vector<MappedRange> CleanFileMappings(std::string_view smaps) { return CleanFileMappings(smaps, nullptr); }

std::vector<MappedRange> CleanFileMappings(std::string_view smaps, const PathPick& pick) {
  std::vector<MappedRange> out;
  bool have = false, candidate = false, ownPages = false;
  Header h;
  auto close = [&] {
    if (have && candidate && !ownPages) out.push_back(h.range);
    have = false;
  };
  for (size_t pos = 0; pos < smaps.size();) {
    const std::string_view line = nextLine(smaps, pos);
    if (line.empty()) continue;
    const char c = line[0];
    const bool header = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (header && line.find('-') < line.find(' ')) {
      close();
      Header next;
      if (!parseHeader(line, next)) continue;
      h = next;
      have = true;
      ownPages = false;
      // A file: an absolute path of a mapping with an inode, not deleted.
      // Writable mappings and device files are never touched. Nor is the
      // read-only data of a program or library: the loader writes a
      // library's relocations there (a library another thread opens at
      // this moment shows here still clean) before making it read-only.
      // Code and the other files (fonts, caches) are never written.
      const bool code = h.perms[2] == 'x';
      const bool object = h.path.find(".so") != std::string_view::npos || h.path == selfPath();
      // A picked library is one loaded for good, its relocations done:
      // its read-only data goes as well, unless written (below).
      const bool picked = pick && pick(h.path);
      candidate = h.perms[1] != 'w' && (code || !object || picked) && h.inode != "0" && h.path.starts_with('/') &&
                  !h.path.starts_with("/dev/") && !h.path.ends_with(" (deleted)") && (!pick || picked);
      continue;
    }
    if (!have) continue;
    // Any page of the mapping's own (copied on write, or such a copy
    // swapped out) keeps the whole mapping as it is. A dirty page that is
    // not its own is the file's page, still to be written back: a program
    // just installed or updated has every page so for minutes, and
    // dropping it leaves it in the page cache, written back as before.
    for (std::string_view key : {"Anonymous:", "Swap:"}) {
      if (!line.starts_with(key)) continue;
      std::string_view v = line.substr(key.size());
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      long kb = 0;
      std::from_chars(v.data(), v.data() + v.size(), kb);
      if (kb != 0) ownPages = true;
    }
  }
  close();
  return out;
}

std::vector<std::string> MappedLibraries(std::string_view maps) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < maps.size();) {
    const std::string_view line = nextLine(maps, pos);
    Header h;
    if (line.empty() || line.find('-') > line.find(' ') || !parseHeader(line, h)) continue;
    if (!h.path.starts_with('/') || h.path.find(".so") == std::string_view::npos) continue;
    if (std::find(out.begin(), out.end(), h.path) == out.end()) out.emplace_back(h.path);
  }
  return out;
}

DroppedPages DropCleanFilePages(const PathPick& pick) {
  std::ifstream in("/proc/self/smaps");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DroppedPages r;
  for (const MappedRange& m : CleanFileMappings(text, pick)) {
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) {
      ++r.ranges;
      r.bytes += m.end - m.start;
    }
  }
  return r;
}

}  // namespace kivo::procmetrics
