/*
 * Wakes collapse into one flag, which a thread started on demand turns into rounds of taking and
 * writing sets; stopping joins it, then runs a last round on the caller.
 */
#include "internal/store/term_set_writer.h"

#include "internal/base/thread_name.h"

namespace kivo::store {

void TermSetWriter::Wake() {
  base::MutexLock l(mu_);
  if (stopped_) return;
  due_ = true;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] {
      base::NameThread("term-sets");
      run();
    });
  }
  cv_.Signal();
}

void TermSetWriter::Stop() {
  std::thread t;
  {
    base::MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    cv_.Signal();
    // Moved out so the join runs without the lock, which the thread needs to see the stop.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  // What became due after the thread's last round is written here.
  drain();
}

int64_t TermSetWriter::written() const {
  base::MutexLock l(mu_);
  return written_;
}

int64_t TermSetWriter::failed() const {
  base::MutexLock l(mu_);
  return failed_;
}

void TermSetWriter::run() {
  for (;;) {
    {
      base::MutexLock l(mu_);
      while (!due_ && !stopped_) cv_.Wait(mu_);
      if (stopped_) return;
      // Cleared before the drain, so a Wake during it brings another round instead of being lost.
      due_ = false;
    }
    drain();
  }
}

void TermSetWriter::drain() {
  const Sets sets = take_();
  int64_t ok = 0, bad = 0;
  for (const auto& [term, body] : sets) {
    if (write_(term, body)) {
      ++ok;
    } else {
      ++bad;
    }
  }
  // Added once a round, so readers never see a partial one.
  base::MutexLock l(mu_);
  written_ += ok;
  failed_ += bad;
}

}  // namespace kivo::store
