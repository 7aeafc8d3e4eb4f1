// Announcement text of arbitrary bytes through the strip and the summary:
// no crash, the plain text never grows, carries no "**", "`" or "*" and
// no white space at its ends, and the summary is one line of at most 84
// code points.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/sidebar_announcement.h"

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string plain = kivo::desktopui::stripAnnouncementMarkdown(in);
  if (plain.size() > in.size()) std::abort();
  if (plain.find_first_of("*`") != std::string::npos) std::abort();
  if (!plain.empty() && (plain.front() == ' ' || plain.front() == '\n' || plain.back() == ' ' || plain.back() == '\n')) {
    std::abort();
  }
  std::string summary = kivo::desktopui::announcementSummary(in);
  if (summary.find('\n') != std::string::npos) std::abort();
  // A stray byte counts at most as much here as in the summary.
  if (codePoints(summary) > 84) std::abort();
  return 0;
}
