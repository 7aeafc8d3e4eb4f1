/*
 * Writes and parses the progress line, and follows a log for the newest one. Poll opens the path
 * afresh each time, decides whether the file is still the one it was reading, then reads from its
 * saved offset to the end. Bytes of an unfinished line wait in `partial_` for a later Poll, and
 * each finished line goes through Take, which filters by pid before parsing.
 */
#include "internal/servicelaunch/rebuild_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

namespace kivo::servicelaunch {
namespace {

constexpr std::string_view kMarker = "search index rebuild: ";
// A line longer than this holds no report; what is kept of an unfinished
// one is bounded by it.
constexpr size_t kLongestLine = 4096;

// Reads a decimal number at the start of `s` and drops it from `s`.
std::optional<int64_t> TakeNumber(std::string_view& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a minus sign, so negatives are refused here.
  if (ec != std::errc() || v < 0) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return v;
}

}  // namespace

int RebuildProgress::Percent() const {
  // Also keeps a zero total out of the division below.
  if (total <= 0 || done >= total) return 100;
  return static_cast<int>(done * 100 / total);
}

std::string RebuildProgressText(const RebuildProgress& p) {
  return fmt::format("{}{} of {} documents", kMarker, p.done, p.total);
}

std::optional<RebuildProgress> ParseRebuildProgress(std::string_view line) {
  auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  line.remove_prefix(at + kMarker.size());
  RebuildProgress p;
  auto done = TakeNumber(line);
  if (!done || !line.starts_with(" of ")) return std::nullopt;
  line.remove_prefix(4);
  auto total = TakeNumber(line);
  if (!total || !line.starts_with(" documents") || *done > *total) return std::nullopt;
  return RebuildProgress{*done, *total};
}

RebuildProgressFollower::RebuildProgressFollower(std::string path, int64_t from, int64_t pid)
    : path_(std::move(path)), offset_(from), pid_tag_(pid > 0 ? fmt::format("[pid={} ", pid) : "") {}

void RebuildProgressFollower::Take(std::string_view line) {
  // The tag ends in a space, so "[pid=12 " does not match a line of pid 123.
  if (!pid_tag_.empty() && line.find(pid_tag_) == std::string_view::npos) return;
  if (auto p = ParseRebuildProgress(line)) last_ = p;
}

std::optional<RebuildProgress> RebuildProgressFollower::Poll() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return last_;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const bool other = seen_file_ && (st.st_dev != dev_ || st.st_ino != ino_);
    // The saved offset and the unfinished line belong to the old content, so both are dropped
    // together. `last_` stays.
    if (other || st.st_size < offset_) {
      offset_ = 0;
      partial_.clear();
    }
    seen_file_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset_);
    if (n <= 0) break;
    // The offset also moves past an unfinished line, because its bytes are kept in `partial_` and
    // must not be read twice.
    offset_ += n;
    for (std::string_view rest(buf, static_cast<size_t>(n)); !rest.empty();) {
      auto nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        // Appends no more than the room left: with 4000 bytes kept, 96 more fit and the rest of
        // the line is dropped.
        partial_.append(rest.substr(0, kLongestLine - std::min(kLongestLine, partial_.size())));
        break;
      }
      partial_.append(rest.substr(0, std::min(nl, kLongestLine - std::min(kLongestLine, partial_.size()))));
      Take(partial_);
      partial_.clear();
      rest.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  return last_;
}

}  // namespace kivo::servicelaunch
