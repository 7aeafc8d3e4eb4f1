// UnwrittenCount: how many records the recorder was handed and has not yet
// settled, kept where a crash cannot take it.
//
// A record is settled once it is written, or dropped as belonging to a
// cleared trail, or counted in a gap record that was written. Records on the
// write queue, in a batch being written, in a pending gap window, or still
// queued by a producer that announced them (Recorder::Reserve) are not.
// The count lives in a small file mapped into memory: every change is a
// store into the page cache, which outlives the process when it is killed,
// so the next open learns how many records the crash lost, and since when,
// and writes a gap record for them. (A power loss may lose the latest
// changes: the file itself is made durable when it is created.)
//
// Thread-safety: Add and Settle may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"

namespace kivo::audit {

inline constexpr char kUnwrittenFileName[] = "audit-unwritten";

class UnwrittenCount {
 public:
  // Opens (or creates) the file in the store's directory; a file that is
  // not a regular one is refused.
  static Result<std::unique_ptr<UnwrittenCount>> Open(const std::string& dir);
  ~UnwrittenCount();
  UnwrittenCount(const UnwrittenCount&) = delete;
  UnwrittenCount& operator=(const UnwrittenCount&) = delete;

  // What the file held when it was opened: the records an earlier run left
  // unsettled, and when the oldest of them was handed over (0: unknown).
  int64_t left() const { return left_; }
  int64_t left_since_ms() const { return left_since_ms_; }

  void Add(int64_t n, const runtime::Clock& clock);
  void Settle(int64_t n);
  int64_t Count() const;

 private:
  explicit UnwrittenCount(int64_t* words);
  int64_t* words_;  // [0] the count, [1] since when it is above 0 (Unix ms)
  int64_t left_ = 0, left_since_ms_ = 0;
};

}  // namespace kivo::audit
