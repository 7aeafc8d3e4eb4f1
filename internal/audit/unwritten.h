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
// and writes a gap record for them.
//
// A machine that loses power loses the page cache too, so the count on the
// disk may be older than the last one. The file therefore also says, made
// durable at each open, that a run has it open and in which boot of the
// machine; a clean close says durably that the run ended. A later open that
// finds a run still open in another boot cannot trust the count: records may
// be lost that it does not show, so it reports a loss from the last time
// the file says everything was settled (the writer marks that time after
// each batch, durably at most once a second). Such a run takes the file
// over (Claim) only once the gap reporting that loss is written: until
// then the earlier run's mark stays, so a run that cannot write the gap
// leaves it to the next open.
//
// Thread-safety: Add and Settle may be called from any thread; Checkpoint
// from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"

namespace kivo::audit {

inline constexpr char kUnwrittenFileName[] = "audit-unwritten";

class UnwrittenCount {
 public:
  // Opens (or creates) the file in the store's directory and, unless the
  // count is uncertain(), claims it for this run; a file that is not a
  // regular one is refused. `boot_id` names this boot of the machine
  // (empty: unknown, as if another).
  static Result<std::unique_ptr<UnwrittenCount>> Open(const std::string& dir, const runtime::Clock& clock,
                                                     std::string_view boot_id);
  // Once claimed, marks the run ended, durably, with the count as it stands.
  ~UnwrittenCount();
  UnwrittenCount(const UnwrittenCount&) = delete;
  UnwrittenCount& operator=(const UnwrittenCount&) = delete;

  // What the file held when it was opened: the records an earlier run left
  // unsettled, and when the oldest of them was handed over (0: unknown).
  int64_t left() const { return left_; }
  int64_t left_since_ms() const { return left_since_ms_; }
  // The earlier run never closed and the machine has restarted since: the
  // count it left may be short, and records since left_since_ms() may be
  // lost even when left() is 0.
  bool uncertain() const { return uncertain_; }

  // The kernel's name of this boot of the machine; empty when unreadable.
  static std::string KernelBootID();

  void Add(int64_t n, const runtime::Clock& clock);
  void Settle(int64_t n);
  int64_t Count() const;
  // Notes that every record handed over before now is written or counted;
  // the note reaches the disk at once when the last one that did is at
  // least a second old.
  void Checkpoint(int64_t now_ms);
  // Marks the file open by this run in this boot, durably, with a
  // checkpoint at `now_ms`; once the uncertain loss is reported. Called
  // before the writer runs or from it.
  void Claim(int64_t now_ms);
  bool claimed() const { return claimed_; }

 private:
  explicit UnwrittenCount(int64_t* words);
  // [0] the count, [1] since when it is above 0, [2] the last checkpoint
  // (Unix ms), [3] 1 while a run has the file open; then the boot's name.
  int64_t* words_;
  int64_t left_ = 0, left_since_ms_ = 0;
  bool uncertain_ = false, claimed_ = false;
  int64_t synced_ms_ = 0;
  std::string boot_id_;
};

}  // namespace kivo::audit
