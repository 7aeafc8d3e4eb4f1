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
constexpr size_t kBytes = 2 * sizeof(int64_t);

Error Errno(std::string_view what, const std::string& path, int err) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(err));
}

std::atomic_ref<int64_t> Word(int64_t* words, int i) { return std::atomic_ref<int64_t>(words[i]); }
}  // namespace

UnwrittenCount::UnwrittenCount(int64_t* words) : words_(words) {}

UnwrittenCount::~UnwrittenCount() { ::munmap(words_, kBytes); }

Result<std::unique_ptr<UnwrittenCount>> UnwrittenCount::Open(const std::string& dir) {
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
  // A file cut short (a crash while it was created) holds no count.
  const bool whole = static_cast<size_t>(st.st_size) == kBytes;
  if (!whole && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, kBytes) != 0)) return fail("truncate", errno);
  if (created && ::fsync(fd) != 0) return fail("fsync", errno);
  void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail("mmap", errno);
  ::close(fd);  // the mapping stays valid without it
  auto c = std::unique_ptr<UnwrittenCount>(new UnwrittenCount(static_cast<int64_t*>(p)));
  if (created) {
    if (auto s = fsutil::SyncDir(dir); !s) return Fail(s.error());
  }
  if (whole) {
    c->left_ = std::max<int64_t>(0, Word(c->words_, 0).load());
    c->left_since_ms_ = std::max<int64_t>(0, Word(c->words_, 1).load());
  }
  if (!whole || c->left_ == 0) Word(c->words_, 0).store(0);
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

}  // namespace kivo::audit
