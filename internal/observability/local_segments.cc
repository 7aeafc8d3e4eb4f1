/*
 * Moves log lines from callers through a bounded queue to a single writer thread, which does the
 * writing and pruning. Callers and the hourly timer only change state under mu and wake the
 * writer; the writer reports back through the counters, the flush number and `ended`. For each
 * line the writer takes the cross-process lock, closes a full or old segment, prunes, checks that
 * its open file is still the named one, and appends. Close stops the timer first, then waits for
 * the writer to drain the queue.
 */
#include "internal/observability/local_segments.h"
#include "internal/base/thread_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace kivo::observability {
namespace {

constexpr std::string_view kPrefix = "segment-";
constexpr std::string_view kSuffix = ".jsonl";
constexpr auto kCloseWait = std::chrono::seconds(2);

int64_t UnixNs(runtime::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Holds the profile-wide lock for one write or pruning.
class RetentionLock {
 public:
  // Waits until the lock is free. Each instance opens the file anew, and flock belongs to the open
  // file, so two writers inside one process exclude each other as well.
  explicit RetentionLock(int logs_fd)
      : fd_(::openat(logs_fd, "retention.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RetentionLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  RetentionLock(const RetentionLock&) = delete;
  RetentionLock& operator=(const RetentionLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

std::string FormatLogTime(runtime::TimePoint t) {
  int64_t ns = UnixNs(t);
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // frac -1, which become -1 and 999999999.
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Padding keeps the leading zeros that give the digits their place: 5 ms is "005000000", then
  // "005". A whole second loses all nine digits and is printed without a point.
  std::string f = fmt::format("{:09}", frac);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? fmt::format("{}Z", buf) : fmt::format("{}.{}Z", buf, f);
}

Status PruneSegments(int logs_fd, int64_t incoming, runtime::TimePoint now) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is used up and logs_fd
  // stays open. The duplicate shares its read position with logs_fd, hence the rewind below;
  // without it a second pruning would start where the last listing ended.
  int dup = ::dup(logs_fd);
  if (dup < 0) return Fail(Error::New("cannot list log segments"));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return Fail(Error::New("cannot list log segments"));
  }
  ::rewinddir(d);
  struct Segment {
    std::string name;
    int64_t created_ns;
    int64_t size;
  };
  std::vector<Segment> segs;
  int64_t total = 0;
  Status st = Ok();
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    struct stat s {};
    if (::fstatat(logs_fd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
      // Leaves the loop rather than the function so that the directory is closed. Nothing is
      // removed until the whole listing has succeeded.
      st = Fail(Error::New("cannot examine a log segment"));
      break;
    }
    // Never followed, removed or written through.
    if (S_ISLNK(s.st_mode) || S_ISDIR(s.st_mode)) {
      st = Fail(Error::New("unsafe log entry"));
      break;
    }
    std::string_view mid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    int64_t created = 0;
    auto [end, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), created);
    // A name such as "segment-abc.jsonl" is not a segment: it is neither counted toward the budget
    // nor removed.
    if (ec != std::errc() || end != mid.data() + mid.size() || mid.empty()) continue;
    segs.push_back({std::string(name), created, static_cast<int64_t>(s.st_size)});
    total += s.st_size;
  }
  ::closedir(d);
  if (!st) return st;
  // The age comes from the time in the name, not from the file's modification time.
  std::sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) { return a.created_ns < b.created_ns; });
  const int64_t oldest_kept = UnixNs(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(kSegmentAge).count();
  for (const auto& s : segs) {
    // Going oldest first, removal stops once the rest fits: with segments of 8, 8 and 4 MiB and
    // 100 incoming bytes, the first goes and 12 MiB remain. A segment exactly 7 days old is kept.
    if (total + incoming <= kSegmentsBudget && s.created_ns >= oldest_kept) continue;
    // A segment that is already gone counts as removed.
    if (::unlinkat(logs_fd, s.name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::New("cannot remove a log segment"));
    }
    total -= s.size;
  }
  return Ok();
}

LocalSegments::LocalSegments(const std::string& profile_dir, runtime::Clock& clock)
    : s_(std::make_shared<State>(clock)) {
  int root = ::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) {
    (void)::mkdirat(root, "logs", 0700);
    int logs = ::openat(root, "logs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Tightens a directory that already existed with a wider mode; if that fails, the writer only
    // drains.
    if (logs >= 0 && ::fchmod(logs, 0700) == 0) {
      s_->logs_fd = logs;
    } else if (logs >= 0) {
      ::close(logs);
    }
    ::close(root);
  }
  // logs_fd is set before the thread starts, which is why the writer can read it without mu.
  s_->ArmPrune(s_);
  writer_ = std::thread([s = s_] { base::NameThread("segments-write"); s->Run(s); });
}

LocalSegments::State::~State() {
  if (segment_fd >= 0) ::close(segment_fd);
  if (logs_fd >= 0) ::close(logs_fd);
}

bool LocalSegments::Append(std::string_view line) {
  base::MutexLock l(s_->mu);
  // The 1 is the line feed added on writing: 8191 bytes are accepted, 8192 are not.
  if (s_->closing || line.size() + 1 > kMaxLocalLine || s_->queue.size() >= kLocalQueue) {
    s_->dropped++;
    return false;
  }
  s_->queue.emplace_back(line);
  s_->wake.Signal();
  return true;
}

bool LocalSegments::Flush(const runtime::Context& ctx) {
  // Declared before the lock, so it is dropped after the lock is released:
  // dropping it waits for a running callback, which takes the lock.
  runtime::Context::Registration on_done = ctx.OnDone([s = s_] {
    base::MutexLock l(s->mu);
    s->done.SignalAll();
  });
  base::MutexLock l(s_->mu);
  if (s_->ended) return true;
  // Numbers let one pass serve several callers: if requests 1 and 2 are both waiting when the
  // writer looks, it sets `flushed` to 2 and both return.
  const uint64_t mine = ++s_->flush_asked;
  s_->wake.SignalAll();
  while (s_->flushed < mine && !s_->ended) {
    if (ctx.Done()) return false;
    s_->done.Wait(s_->mu);
  }
  return true;
}

void LocalSegments::Close() {
  std::shared_ptr<runtime::Timer> prune_timer;
  {
    base::MutexLock l(s_->mu);
    // Set before the timer is taken, so a writer that is just finishing a pruning cannot arm
    // another one.
    s_->closing = true;
    prune_timer = std::move(s_->prune_timer);
  }
  // Outside the lock: stopping may wait for a tick in progress, which takes it.
  if (prune_timer) prune_timer->Stop();
  bool ended = false;
  {
    base::MutexLock l(s_->mu);
    s_->wake.SignalAll();
    // The writer writes out what is queued; a disk that hangs costs at most
    // the wait, after which the rest is lost.
    const auto until = std::chrono::steady_clock::now() + kCloseWait;
    while (!s_->ended && std::chrono::steady_clock::now() < until) (void)s_->done.WaitUntil(s_->mu, until);
    ended = s_->ended;
  }
  if (!writer_.joinable()) return;
  // Quick, because the writer sets `ended` as its last act before returning.
  if (ended) writer_.join();
  else writer_.detach();  // it holds its own reference to the state
}

int64_t LocalSegments::dropped() const {
  base::MutexLock l(s_->mu);
  return s_->dropped;
}

int64_t LocalSegments::written() const {
  base::MutexLock l(s_->mu);
  return s_->written;
}

void LocalSegments::State::ArmPrune(const std::shared_ptr<State>& self) {
  // A pending timer must not keep the state alive. Its callback only raises a flag, which leaves
  // the disk work to the writer.
  std::weak_ptr<State> weak = self;
  base::MutexLock l(mu);
  if (closing) return;
  prune_timer = clock.AfterFunc(kPruneEvery, [weak] {
    auto s = weak.lock();
    if (!s) return;
    base::MutexLock l(s->mu);
    s->prune_due = true;
    s->wake.Signal();
  });
}

void LocalSegments::State::Prune() {
  if (logs_fd < 0) return;
  RetentionLock lock(logs_fd);
  if (!lock.held()) return;  // the next tick tries again
  (void)PruneSegments(logs_fd, 0, clock.Now());
}

void LocalSegments::State::Run(const std::shared_ptr<State>& self) {
  while (true) {
    std::deque<std::string> batch;
    uint64_t flush = 0;
    bool prune = false;
    {
      base::MutexLock l(mu);
      while (queue.empty() && !closing && !prune_due && flushed == flush_asked) wake.Wait(mu);
      // Flushes come before single lines, and lines before pruning, which can wait because each
      // written line prunes too. The last branch is reached only when closing with nothing left to
      // do, so queued lines are written before the writer ends.
      if (flushed != flush_asked) {
        // A flush covers the lines queued when the writer takes it.
        flush = flush_asked;
        batch.swap(queue);
      } else if (!queue.empty()) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      } else if (prune_due) {
        prune_due = false;
        prune = true;
      } else {
        ended = true;
        done.SignalAll();
        return;
      }
    }
    if (prune) {
      Prune();
      ArmPrune(self);
      continue;
    }
    // The disk work runs without mu, so a slow write does not block Append.
    int64_t ok = 0, failed = 0;
    for (const auto& line : batch) (WriteLine(line) ? ok : failed)++;
    if (flush != 0 && segment_fd >= 0) (void)::fdatasync(segment_fd);
    base::MutexLock l(mu);
    written += ok;
    dropped += failed;
    if (flush != 0) {
      // Published under the same lock as the counters, so a caller returning from Flush sees its
      // lines counted.
      flushed = flush;
      done.SignalAll();
    }
  }
}

bool LocalSegments::State::WriteLine(const std::string& text) {
  if (logs_fd < 0) return false;  // drain only
  const std::string line = text + "\n";
  // Held until return, so no other process can prune between the checks below and the write.
  RetentionLock lock(logs_fd);
  if (!lock.held()) return false;
  const runtime::TimePoint now = clock.Now();
  // Lines of 8192 bytes fill a segment exactly at 512; the 513th starts a new one.
  if (segment_fd >= 0 &&
      (segment_bytes + static_cast<int64_t>(line.size()) > kSegmentBytes || now - segment_created >= kSegmentAge)) {
    ::close(segment_fd);
    segment_fd = -1;
  }
  if (!PruneSegments(logs_fd, static_cast<int64_t>(line.size()), now)) return false;
  // A segment removed or replaced by anyone (pruned by another process) is
  // left behind, never written through.
  if (segment_fd >= 0) {
    // Compared after pruning, since that may have removed this writer's own segment. Device and
    // inode together tell whether the name still leads to the open file.
    struct stat named {}, open {};
    if (::fstatat(logs_fd, segment_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(segment_fd, &open) != 0 ||
        named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
      ::close(segment_fd);
      segment_fd = -1;
    }
  }
  if (segment_fd < 0) {
    segment_created = now;
    segment_name = fmt::format("{}{}{}", kPrefix, UnixNs(now), kSuffix);
    // O_EXCL refuses a name that is already taken, for instance by a segment begun at the same
    // nanosecond; the line then counts as dropped and the next one tries with a new time.
    segment_fd =
        ::openat(logs_fd, segment_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
    if (segment_fd < 0) return false;
    segment_bytes = 0;
  }
  ssize_t n = ::write(segment_fd, line.data(), line.size());
  // A short write still adds its bytes, which keeps the size limit true to the file, though the
  // line is reported as failed.
  if (n > 0) segment_bytes += n;
  return n == static_cast<ssize_t>(line.size());
}

}  // namespace kivo::observability
