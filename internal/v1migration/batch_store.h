// Storing staged import batches on a thread of their own.
//
// Staging a record (reading its content and writing its blobs) and storing
// a batch of staged rows (flushing the blobs, one transaction) need nothing
// from each other but the engine's list of staged rows, and each costs
// about as much as the other: the run stages the next batch while a
// BatchStorer stores the last. A store takes every row staged so far, so
// batches are as large as staging got ahead meanwhile.
//
// Counting: each answer of a store is one record: success counts it
// imported; an engine error with code "unavailable" or "resource_exhausted"
// is the run's end (the first one is kept, the record is not counted);
// any other error counts it failed. Every answer is counted before the
// error that ends the run is seen.
//
// Memory: staging runs ahead of storing by at most `ahead_records` records
// and `ahead_bytes` bytes of staged content; past either, Staged waits for
// the store in progress.
//
// Ownership: owns its thread; Finish (also run by the destructor) stores
// what is still staged and joins it.
// Thread-safety: Staged, Fatal, Finish and the counts are for one thread,
// the run's; `store` runs on the storing thread, never two at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace kivo::v1migration {

// Whether an engine error ends the import run rather than one record: the
// engine cannot store anything more ("unavailable", "resource_exhausted").
bool EndsTheRun(const Error& e);

// A store starts once this many records or bytes wait: a commit per record
// costs far more than the record's rows. Staged rows wait in memory with
// their inline content, so the ahead bound in bytes is what a slow store
// (the store's own index work holds its write lock for a while) may add to
// the run's memory, beside the batch being stored.
struct BatchLimits {
  size_t batch_records = 256;
  int64_t batch_bytes = int64_t{8} << 20;
  size_t ahead_records = 4096;
  int64_t ahead_bytes = int64_t{32} << 20;
};

class BatchStorer {
 public:
  using StoreFn = std::function<Result<std::vector<Status>>()>;

  BatchStorer(StoreFn store, BatchLimits limits);
  ~BatchStorer();
  BatchStorer(const BatchStorer&) = delete;
  BatchStorer& operator=(const BatchStorer&) = delete;

  // One more record staged, holding `bytes` of content.
  void Staged(int64_t bytes) EXCLUDES(mu_);
  // The first error that ends the run, once a store gave one.
  Status Fatal() EXCLUDES(mu_);
  // Stores whatever is still staged and ends the thread; the first error
  // that ends the run, if any. Once only; later calls give the same.
  Status Finish() EXCLUDES(mu_);

  // The records counted so far; all of them after Finish.
  int64_t imported() EXCLUDES(mu_);
  int64_t failed() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  bool ready() const REQUIRES(mu_);
  void tally(const Result<std::vector<Status>>& answers) REQUIRES(mu_);

  const StoreFn store_;
  const BatchLimits limits_;
  base::Mutex mu_;
  base::CondVar wake_;   // the storing thread: a batch is ready, or the end
  base::CondVar room_;   // the run's thread: staging may go on
  // Bytes of each record staged and not yet taken by a store, oldest first.
  std::deque<int64_t> waiting_ GUARDED_BY(mu_);
  int64_t waiting_bytes_ GUARDED_BY(mu_) = 0;
  // Records a store took before the run reported them staged (a store takes
  // whatever the engine holds): their reports are not counted as waiting.
  int64_t taken_early_ GUARDED_BY(mu_) = 0;
  bool finishing_ GUARDED_BY(mu_) = false;
  bool finished_ = false;  // the run's thread only
  Status fatal_ GUARDED_BY(mu_) = Ok();
  int64_t imported_ GUARDED_BY(mu_) = 0;
  int64_t failed_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace kivo::v1migration
