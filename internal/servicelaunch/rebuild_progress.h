// The progress a starting service reports on the rebuild of an older
// history file's search indexes, which its first open makes before the
// service can answer: minutes over a large history. kivod writes each
// report as a line of its standard error (its log); a program waiting for
// the service reads them back from that log to tell a start that is slow
// but moving from one that is stuck, and to tell its user why it waits.
//
// Thread-safety: a RebuildProgressFollower is used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::servicelaunch {

struct RebuildProgress {
  int64_t done = 0;
  int64_t total = 0;
  // Whole percent done, rounded down; 100 when there is nothing to do.
  int Percent() const;
  bool operator==(const RebuildProgress&) const = default;
};

// The report as kivod writes it: "search index rebuild: <done> of <total>
// documents".
std::string RebuildProgressText(const RebuildProgress& p);

// The report a log line holds (anywhere in it, after the log's own
// prefix); nullopt when it holds none.
std::optional<RebuildProgress> ParseRebuildProgress(std::string_view line);

// Reads a log from a byte offset on (where it ended when the service was
// started, so an earlier start's lines count for nothing) and keeps the
// last report of the complete lines added since.
//
// With a `pid`, only the lines that process wrote count: kivod's lines
// carry "[pid=<pid> " after their time. That is what a log several
// processes write, or one that is cut and rotated, needs: a log found
// replaced since the last read (another file at the path, or one shorter
// than the offset) is read again from its start, where the lines kept of
// an earlier start name another pid. Without a pid every report counts.
class RebuildProgressFollower {
 public:
  RebuildProgressFollower(std::string path, int64_t from, int64_t pid = 0);
  // Reads what the log gained since the last call; the last report so far.
  std::optional<RebuildProgress> Poll();

 private:
  void Take(std::string_view line);

  std::string path_;
  int64_t offset_ = 0;
  std::string pid_tag_;  // "[pid=<pid> ", empty: any writer
  // The file last read, to see it replaced.
  bool seen_file_ = false;
  uint64_t dev_ = 0, ino_ = 0;
  std::string partial_;
  std::optional<RebuildProgress> last_;
};

}  // namespace kivo::servicelaunch
