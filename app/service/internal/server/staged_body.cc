#include "app/service/internal/server/staged_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/service/internal/server/reply.h"

namespace kivo::server {

// Where the file system has no O_TMPFILE, a named file removed at once.
int UnnamedFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string path = dir + "/.body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Result<size_t> ReadBodyPiece(const Request& req, ResponseWriter& w, std::span<char> buf, size_t cap) {
  auto n = req.ReadSome(buf, cap);
  if (n) return n;
  w.CloseAfter();
  if (n.error().Is(kBodyTooLarge)) {
    return Fail(Refuse(fmt::format("request body exceeds {} bytes", cap), "limit_exceeded", 413));
  }
  return Fail(Refuse(n.error().Text(), "invalid_argument", 400));
}

namespace {

// Counts a staging buffer as held for as long as it lives.
class HeldBuffer {
 public:
  HeldBuffer() : buf_(kStageBuffer) {
    auto& s = StagingStats();
    size_t now = s.held.fetch_add(buf_.size()) + buf_.size();
    for (size_t p = s.peak.load(); now > p && !s.peak.compare_exchange_weak(p, now);) {
    }
  }
  ~HeldBuffer() { StagingStats().held.fetch_sub(buf_.size()); }
  std::span<char> span() { return buf_; }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<char> buf_;
};

}  // namespace

StagedBodyStats& StagingStats() {
  static StagedBodyStats stats;
  return stats;
}

StagedBody::StagedBody(StagedBody&& o) noexcept : fd_(o.fd_), size_(o.size_), map_(o.map_) {
  o.fd_ = -1;
  o.size_ = 0;
  o.map_ = nullptr;
}

StagedBody& StagedBody::operator=(StagedBody&& o) noexcept {
  if (this != &o) {
    Reset();
    std::swap(fd_, o.fd_);
    std::swap(size_, o.size_);
    std::swap(map_, o.map_);
  }
  return *this;
}

StagedBody::~StagedBody() { Reset(); }

void StagedBody::Reset() {
  if (map_) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

Result<StagedBody> StageBody(const Request& req, ResponseWriter& w, size_t cap,
                             const std::string& dir) {
  StagedBody out;
  out.fd_ = UnnamedFile(dir);
  if (out.fd_ < 0) {
    w.CloseAfter();
    return Fail(Refuse("cannot stage request body", "", 500));
  }
  HeldBuffer buf;
  for (;;) {
    auto n = ReadBodyPiece(req, w, buf.span(), cap);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (!WriteFull(out.fd_, buf.span().data(), *n)) {
      w.CloseAfter();
      return Fail(Refuse("cannot stage request body", "", 500));
    }
    out.size_ += *n;
  }
  if (out.size_ > 0) {
    void* m = ::mmap(nullptr, out.size_, PROT_READ, MAP_PRIVATE, out.fd_, 0);
    if (m == MAP_FAILED) return Fail(Refuse("cannot stage request body", "", 500));
    out.map_ = m;
  }
  return out;
}

}  // namespace kivo::server
