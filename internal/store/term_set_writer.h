// TermSetWriter: writes the kept term sets of the counts (term_counts.h)
// to history_search_term_sets on a thread of its own, after the count that
// made them has answered.
//
// A count that reads a common term afresh would otherwise encode its set
// and commit it before it answers: for a term of 174,000 documents at a
// million items that was 4 ms of a 25 ms first count (the encoding, a
// megabyte of fresh memory on the count's thread, and a write transaction
// on the main connection). So a count only marks the set as due and wakes
// the writer; the writer takes the due sets (`take`, which encodes them
// under the counts' lock) and writes each (`write`, under the write lock),
// one after another, off every request's thread. A set that fails to be
// written is not tried again until its term has changed enough to be due
// once more, as before: it is only read afresh after the next open.
//
// Ownership: held by the search index, whose Close path calls Stop before
// the main connection closes, so a set due before the close is written
// (the next open loads it) and none is written after. The thread starts
// with the first Wake: a store that never counts a term has none.
// Thread-safety: Wake from any thread (a count calls it under the counts'
// lock, which `take` takes: the writer never holds its own lock while it
// calls either); Stop once, from the owner.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace kivo::store {

class TermSetWriter {
 public:
  // (term, body) pairs ready to write.
  using Sets = std::vector<std::pair<std::string, std::string>>;
  using Take = std::function<Sets()>;
  using Write = std::function<Status(const std::string& term, const std::string& body)>;

  TermSetWriter(Take take, Write write) : take_(std::move(take)), write_(std::move(write)) {}
  ~TermSetWriter() { Stop(); }
  TermSetWriter(const TermSetWriter&) = delete;
  TermSetWriter& operator=(const TermSetWriter&) = delete;

  // A set became due: the writer takes it soon. Ignored after Stop.
  void Wake() EXCLUDES(mu_);
  // Ends the thread, then takes and writes what is still due on the
  // calling thread.
  void Stop() EXCLUDES(mu_);
  // Sets written and sets whose write failed (for tests).
  int64_t written() const EXCLUDES(mu_);
  int64_t failed() const EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Takes the due sets and writes them; the caller holds no lock.
  void drain() EXCLUDES(mu_);

  const Take take_;
  const Write write_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool due_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  int64_t written_ GUARDED_BY(mu_) = 0;
  int64_t failed_ GUARDED_BY(mu_) = 0;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace kivo::store
