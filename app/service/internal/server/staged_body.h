// Large request bodies staged on disk instead of in memory.
//
// StageBody copies a request body of at most `cap` bytes into an unnamed
// file (O_TMPFILE, mode 0600) in `dir` through one fixed buffer of
// kStageBuffer bytes, so eight concurrent 96 MiB adapter calls do not hold
// 768 MiB of heap. The file has no name from the start: a body past its
// cap, a client that goes away or a crash leaves nothing behind. A body
// past the cap is refused exactly as ReadCapped refuses it (413, the cap
// named, the connection closed after the answer).
//
// View() maps the staged bytes read-only; the mapping is backed by the
// file, so its pages can be dropped and re-read by the kernel rather than
// pinned as heap. The view lives as long as the StagedBody.
//
// StagedBodyStats counts the bytes the staging buffers hold at once
// across the process (a test reads it to show memory stays flat).
//
// Thread-safety: a StagedBody belongs to one request; the stats are
// atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "app/service/internal/server/http.h"

namespace kivo::server {

inline constexpr size_t kStageBuffer = 64 << 10;

class StagedBody {
 public:
  StagedBody() = default;
  StagedBody(StagedBody&& o) noexcept;
  StagedBody& operator=(StagedBody&& o) noexcept;
  StagedBody(const StagedBody&) = delete;
  StagedBody& operator=(const StagedBody&) = delete;
  ~StagedBody();

  size_t size() const { return size_; }
  std::string_view View() const { return {map_ ? static_cast<const char*>(map_) : "", size_}; }

 private:
  friend Result<StagedBody> StageBody(const Request& req, ResponseWriter& w, size_t cap,
                                      const std::string& dir);
  void Reset();
  int fd_ = -1;
  size_t size_ = 0;
  void* map_ = nullptr;
};

// Failures are local API refusals: 413 for a body past `cap`, 400 for a
// body that could not be read, 500 when the staging file cannot be made.
Result<StagedBody> StageBody(const Request& req, ResponseWriter& w, size_t cap,
                             const std::string& dir);

// The next piece of a request body, as StageBody reads it: up to
// buf.size() bytes, 0 at the end, or StageBody's refusal of a body past
// `cap` or one that could not be read (the connection then closed after
// the answer).
Result<size_t> ReadBodyPiece(const Request& req, ResponseWriter& w, std::span<char> buf, size_t cap);
// An unnamed private file (mode 0600) in `dir`, or -1 with errno set.
int UnnamedFile(const std::string& dir);
// Writes all of `p`; false on a failure.
bool WriteFull(int fd, const char* p, size_t n);

struct StagedBodyStats {
  std::atomic<size_t> held{0};  // bytes in staging buffers now
  std::atomic<size_t> peak{0};  // the most ever held at once
};
StagedBodyStats& StagingStats();

}  // namespace kivo::server
