#include "internal/v1migration/batch_store.h"

#include <algorithm>
#include <utility>

#include "engine/errors.h"
#include "internal/base/thread_name.h"

namespace kivo::v1migration {

bool EndsTheRun(const Error& e) {
  const Error* c = e.FindCoded();
  return c != nullptr && (c->code() == engine::kUnavailable || c->code() == engine::kResourceExhausted);
}

BatchStorer::BatchStorer(StoreFn store, BatchLimits limits)
    : store_(std::move(store)), limits_(limits), thread_([this] {
      base::NameThread("v1-batch-store");
      run();
    }) {}

BatchStorer::~BatchStorer() { (void)Finish(); }

bool BatchStorer::ready() const {
  return !waiting_.empty() && (waiting_.size() >= limits_.batch_records || waiting_bytes_ >= limits_.batch_bytes);
}

void BatchStorer::Staged(int64_t bytes) {
  base::MutexLock l(mu_);
  if (taken_early_ > 0) {
    --taken_early_;
    return;
  }
  waiting_.push_back(bytes);
  waiting_bytes_ += bytes;
  if (ready()) wake_.Signal();
  // Past the bounds a batch is always ready, so a store is under way or
  // about to start, and its end makes room.
  while (waiting_.size() >= std::max(limits_.ahead_records, limits_.batch_records) ||
         waiting_bytes_ >= std::max(limits_.ahead_bytes, limits_.batch_bytes)) {
    room_.Wait(mu_);
  }
}

Status BatchStorer::Fatal() {
  base::MutexLock l(mu_);
  return fatal_;
}

int64_t BatchStorer::imported() {
  base::MutexLock l(mu_);
  return imported_;
}

int64_t BatchStorer::failed() {
  base::MutexLock l(mu_);
  return failed_;
}

Status BatchStorer::Finish() {
  if (!finished_) {
    {
      base::MutexLock l(mu_);
      finishing_ = true;
      wake_.Signal();
    }
    if (thread_.joinable()) thread_.join();
    finished_ = true;
  }
  return Fatal();
}

void BatchStorer::run() {
  for (;;) {
    {
      base::MutexLock l(mu_);
      while (!ready() && !finishing_) wake_.Wait(mu_);
      // At the end what is still waiting is stored, however little.
      if (waiting_.empty()) return;
    }
    auto answers = store_();
    base::MutexLock l(mu_);
    tally(answers);
    room_.SignalAll();
  }
}

void BatchStorer::tally(const Result<std::vector<Status>>& answers) {
  // A store that could not run took nothing: its rows stay with the
  // engine, uncounted, the run stops at its next record, and staging is
  // not held back meanwhile. An empty answer means the engine held nothing:
  // what was reported waiting is not there to store (never so while every
  // staged record is reported once).
  if (!answers || answers->empty()) {
    if (!answers && fatal_) fatal_ = Fail(answers.error());
    waiting_.clear();
    waiting_bytes_ = 0;
    return;
  }
  const size_t n = answers->size();
  const size_t known = std::min(n, waiting_.size());
  for (size_t i = 0; i < known; ++i) {
    waiting_bytes_ -= waiting_.front();
    waiting_.pop_front();
  }
  taken_early_ += int64_t(n - known);
  for (const Status& a : *answers) {
    if (a) {
      ++imported_;
    } else if (EndsTheRun(a.error())) {
      if (fatal_) fatal_ = Fail(a.error());
    } else {
      ++failed_;
    }
  }
}

}  // namespace kivo::v1migration
