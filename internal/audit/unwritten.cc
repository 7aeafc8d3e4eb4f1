#include "internal/audit/unwritten.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/audit/files.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::audit {

namespace {
constexpr size_t kWords = 4;
constexpr size_t kBootBytes = 48;
constexpr size_t kBytes = kWords * sizeof(int64_t) + kBootBytes;
// A file from before the run marks holds the count and its start only.
constexpr size_t kCountOnlyBytes = 2 * sizeof(int64_t);
constexpr int64_t kSyncEveryMs = 1000;

Error Errno(std::string_view what, const std::string& path, int err) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(err));
}

std::atomic_ref<int64_t> Word(int64_t* words, int i) { return std::atomic_ref<int64_t>(words[i]); }

char* Boot(int64_t* words) { return reinterpret_cast<char*>(words + kWords); }
}  // namespace

std::string UnwrittenCount::KernelBootID() {
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[kBootBytes] = {};
  const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return {};
  std::string id(buf, static_cast<size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

UnwrittenCount::UnwrittenCount(int64_t* words) : words_(words) {}

UnwrittenCount::~UnwrittenCount() {
  if (claimed_) {
    Word(words_, 3).store(0);
    (void)::msync(words_, kBytes, MS_SYNC);
  }
  ::munmap(words_, kBytes);
}

Result<std::unique_ptr<UnwrittenCount>> UnwrittenCount::Open(const std::string& dir, const runtime::Clock& clock,
                                                              std::string_view boot_id) {
  const std::string path = dir + "/" + kUnwrittenFileName;
  if (auto r = AuditFileBytes(path); !r) return Fail(r.error());
  bool created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    created = fd >= 0;
  }
  if (fd < 0) return Fail(Errno("open", path, errno));
  auto fail = [&](std::string_view what, int err) -> Result<std::unique_ptr<UnwrittenCount>> {
    ::close(fd);
    return Fail(Errno(what, path, err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("fstat", errno);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(kInvalidAuditFile);
  }
  // A file cut short (a crash while it was created) holds no count; one
  // that holds only the count is extended past it.
  const size_t size = static_cast<size_t>(st.st_size);
  const bool whole = size == kBytes;
  const bool count_only = size == kCountOnlyBytes;
  if (!whole && !count_only && ::ftruncate(fd, 0) != 0) return fail("truncate", errno);
  if (!whole && ::ftruncate(fd, kBytes) != 0) return fail("truncate", errno);
  void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail("mmap", errno);
  ::close(fd);  // the mapping stays valid without it
  int64_t* w = static_cast<int64_t*>(p);
  int64_t left = 0, left_since = 0;
  bool uncertain = false;
  if (whole || count_only) {
    left = std::max<int64_t>(0, Word(w, 0).load());
    left_since = std::max<int64_t>(0, Word(w, 1).load());
  }
  if (whole && Word(w, 3).load() != 0) {
    const std::string_view last(Boot(w), ::strnlen(Boot(w), kBootBytes));
    if (boot_id.empty() || last != boot_id) {
      // The page cache this count lived in went with the machine: what
      // reached the disk says how far the trail was settled at the latest.
      uncertain = true;
      if (left == 0 || left_since == 0) left_since = std::max<int64_t>(0, Word(w, 2).load());
    }
  }
  if (left == 0) Word(w, 0).store(0);
  auto c = std::unique_ptr<UnwrittenCount>(new UnwrittenCount(w));
  c->left_ = left;
  c->left_since_ms_ = left_since;
  c->uncertain_ = uncertain;
  c->boot_id_ = std::string(boot_id.substr(0, kBootBytes - 1));
  if (!uncertain) {
    // This run's mark, on the disk before any record is taken.
    c->Claim(clock.NowMs());
    if (!c->claimed_) {
      const int err = errno;
      c.reset();
      return Fail(Errno("msync", path, err));
    }
  }
  if (created) {
    if (auto s = fsutil::SyncDir(dir); !s) return Fail(s.error());
  }
  return c;
}

void UnwrittenCount::Add(int64_t n, const runtime::Clock& clock) {
  if (n <= 0) return;
  if (Word(words_, 0).fetch_add(n) == 0) Word(words_, 1).store(clock.NowMs(), std::memory_order_relaxed);
}

void UnwrittenCount::Settle(int64_t n) {
  if (n > 0) Word(words_, 0).fetch_sub(n);
}

int64_t UnwrittenCount::Count() const { return Word(words_, 0).load(); }

void UnwrittenCount::Claim(int64_t now_ms) {
  if (claimed_) return;
  Word(words_, 2).store(now_ms);
  std::memset(Boot(words_), 0, kBootBytes);
  std::memcpy(Boot(words_), boot_id_.data(), boot_id_.size());
  Word(words_, 3).store(1);
  if (::msync(words_, kBytes, MS_SYNC) != 0) return;
  claimed_ = true;
  synced_ms_ = now_ms;
}

void UnwrittenCount::Checkpoint(int64_t now_ms) {
  // Unclaimed, the file keeps the checkpoint the uncertain loss starts at.
  if (!claimed_) return;
  // Whatever copy of the page reaches the disk holds a count at least as
  // late as this time.
  Word(words_, 2).store(now_ms);
  if (now_ms - synced_ms_ < kSyncEveryMs && now_ms >= synced_ms_) return;
  synced_ms_ = now_ms;
  (void)::msync(words_, kBytes, MS_SYNC);
}

}  // namespace kivo::audit
