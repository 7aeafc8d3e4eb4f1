// Local log segments: JSON lines appended to files of the profile's `logs`
// directory, shared by every process of the profile.
//
// Each writer begins its own segment ("segment-<unix ns>.jsonl", created
// exclusively, mode 0600) and closes it at 4 MiB or after 7 days. Before
// every line, and once an hour on the writer's clock (so a quiet process
// still drops week-old segments), under an advisory lock on
// "logs/retention.lock" that all processes of the profile take, the
// directory is pruned: oldest segments first while all of them with the new
// line would pass 20 MiB, and any older than 7 days. Other files in `logs` (crash and hang files) are never
// touched. `logs` must be a real directory (mode 0700); a segment-named
// link or directory makes writes fail with "unsafe log entry" rather than
// be followed. Every path is opened relative to the opened `logs`
// directory, without following links.
//
// Lines are queued (at most 1024, none over 8192 bytes with its line feed)
// and written by one writer thread, so a producer never waits for the
// disk; what does not fit is dropped and counted. Lines reach the disk
// only when the system writes them back, except on Flush, which writes
// what is queued and syncs the open segment. Close writes what is queued,
// waiting at most 2 s.
//
// Thread-safety: Append and the counters may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::observability {

inline constexpr size_t kMaxLocalLine = 8192;  // with its line feed
inline constexpr size_t kLocalQueue = 1024;
inline constexpr int64_t kSegmentBytes = 4 << 20;
inline constexpr int64_t kSegmentsBudget = 20 << 20;
inline constexpr std::chrono::hours kSegmentAge{24 * 7};
inline constexpr std::chrono::hours kPruneEvery{1};

// UTC, RFC 3339 with nanoseconds, trailing zeros of the fraction left out.
std::string FormatLogTime(runtime::TimePoint t);

// Prunes the opened `logs` directory for a line of `incoming` bytes.
Status PruneSegments(int logs_fd, int64_t incoming, runtime::TimePoint now);

class LocalSegments {
 public:
  // Opens (creating with 0700) the `logs` directory of `profile_dir`. When
  // that fails the writer only drains: every line counts as lost.
  LocalSegments(const std::string& profile_dir, runtime::Clock& clock = runtime::SystemClock());
  ~LocalSegments() { Close(); }
  LocalSegments(const LocalSegments&) = delete;
  LocalSegments& operator=(const LocalSegments&) = delete;

  // Queues one line (without its line feed); false when it was dropped.
  bool Append(std::string_view line);
  // Writes every line queued now and syncs the open segment to disk. True
  // when that was done or the writer has already ended, false when `ctx`
  // ended first.
  bool Flush(const runtime::Context& ctx);
  // Writes what is queued and ends the writer; later lines are dropped.
  void Close();

  int64_t dropped() const;  // oversize, queue full, or not written
  int64_t written() const;

 private:
  // Shared with the writer thread, which may outlive a Close that stopped
  // waiting for a hung disk.
  struct State {
    explicit State(runtime::Clock& c) : clock(c) {}
    ~State();
    bool WriteLine(const std::string& line);
    void Prune();
    void Run(const std::shared_ptr<State>& self);
    // Arms the next hourly pruning; nothing once closing.
    void ArmPrune(const std::shared_ptr<State>& self) EXCLUDES(mu);

    runtime::Clock& clock;
    int logs_fd = -1;  // -1: drain only
    // Writer state, touched by the writer thread only.
    int segment_fd = -1;
    std::string segment_name;
    runtime::TimePoint segment_created{};
    int64_t segment_bytes = 0;

    base::Mutex mu;
    base::CondVar wake;
    base::CondVar done;
    std::deque<std::string> queue GUARDED_BY(mu);
    bool closing GUARDED_BY(mu) = false;
    bool prune_due GUARDED_BY(mu) = false;
    std::shared_ptr<runtime::Timer> prune_timer GUARDED_BY(mu);
    // Flush requests asked for and done, in order: a request is done when
    // `flushed` reaches its number.
    uint64_t flush_asked GUARDED_BY(mu) = 0;
    uint64_t flushed GUARDED_BY(mu) = 0;
    bool ended GUARDED_BY(mu) = false;  // the writer has written its last line
    int64_t dropped GUARDED_BY(mu) = 0;
    int64_t written GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<State> s_;
  std::thread writer_;
};

}  // namespace kivo::observability
