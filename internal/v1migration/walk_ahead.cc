#include "internal/v1migration/walk_ahead.h"

#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"

namespace kivo::v1migration {
namespace {

// The walk's answer once the caller's function has ended it (never seen by
// the caller: its own failure is returned instead).
constexpr ErrorKind kStopped{"v1 migration: walk stopped by its reader"};

struct Ahead {
  Record rec;
  Status read;
  int64_t bytes = 0;
};

// The queue between the reading thread and the caller's thread.
class Pipe {
 public:
  explicit Pipe(AheadLimits limits) : limits_(limits) {}

  // Reading thread: waits for room; fails once the caller has stopped.
  Status Put(Record& rec, const Status& read) {
    Ahead a{std::move(rec), read};
    a.bytes = HeldBytes(a.rec);
    base::MutexLock l(mu_);
    while (!stopped_ && !q_.empty() && (q_.size() >= limits_.records || held_ + a.bytes > limits_.bytes)) {
      room_.Wait(mu_);
    }
    if (stopped_) return Fail(kStopped);
    held_ += a.bytes;
    q_.push_back(std::move(a));
    ready_.Signal();
    return Ok();
  }
  void Finish(Status walked) {
    base::MutexLock l(mu_);
    finished_ = true;
    walked_ = std::move(walked);
    ready_.Signal();
  }

  // Caller's thread: the next record, or nothing once the walk has ended
  // and everything it read was taken.
  std::optional<Ahead> Take() {
    base::MutexLock l(mu_);
    while (q_.empty() && !finished_) ready_.Wait(mu_);
    if (q_.empty()) return std::nullopt;
    Ahead a = std::move(q_.front());
    q_.pop_front();
    held_ -= a.bytes;
    room_.Signal();
    return a;
  }
  void Stop() {
    base::MutexLock l(mu_);
    stopped_ = true;
    room_.SignalAll();
  }
  Status walked() {
    base::MutexLock l(mu_);
    return walked_;
  }

 private:
  const AheadLimits limits_;
  base::Mutex mu_;
  base::CondVar ready_, room_;
  std::deque<Ahead> q_ GUARDED_BY(mu_);
  int64_t held_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  Status walked_ GUARDED_BY(mu_) = Ok();
};

}  // namespace

int64_t HeldBytes(const Record& rec) {
  int64_t n = 0;
  for (const auto& p : rec.parts) n += int64_t(p.data.size());
  return n;
}

Status WalkAhead(const WalkRunner& walk, const Source::WalkFn& fn, AheadLimits limits) {
  Pipe pipe(limits);
  std::jthread reader([&] {
    base::NameThread("v1-walk-ahead");
    Status walked = walk([&](Record& rec, const Status& read) { return pipe.Put(rec, read); });
    pipe.Finish(std::move(walked));
  });
  for (;;) {
    auto next = pipe.Take();
    if (!next) break;
    Status r = fn(next->rec, next->read);
    next->rec.Close();
    if (!r) {
      pipe.Stop();
      return r;  // the reader is joined on the way out; what it queued is wiped
    }
  }
  reader.join();
  return pipe.walked();
}

}  // namespace kivo::v1migration
