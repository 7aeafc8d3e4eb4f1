// The content port's default part reader: in-memory bytes, or the file at
// the part's path, with a file source's errors as the content store maps
// them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "engine/road/content.h"

namespace kivo::engine::road {
namespace {

// Used for a failed open and a failed read alike, so both give the caller the same codes.
Error SourceErr(int err) {
  if (err == ENOENT || err == ENOTDIR) return NewErr(kSourceChanged, "the file is gone");
  if (err == EACCES || err == EPERM) return NewErr(kSourceChanged, "the file can no longer be opened (permission)");
  return NewErr(kUnavailable, "cannot open the file");
}

}  // namespace

Status ContentPort::ScanPart(const runtime::Context& ctx, const PartRec& part, int64_t max_bytes,
                             const std::function<void(std::string_view)>& sink) {
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  // A negative limit becomes zero, so the sink gets an empty view or no call, and the casts below
  // never see a negative size.
  const int64_t limit = std::max<int64_t>(max_bytes, 0);
  if (part.data) {
    sink(std::string_view(*part.data).substr(0, static_cast<size_t>(std::min<int64_t>(limit, part.data->size()))));
    return Ok();
  }
  if (part.path.empty()) return Fail(NewErr(kResourceExpired, "the stored file is gone"));
  const int fd = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SourceErr(errno));
  char buf[64 << 10];
  int64_t done = 0;
  std::optional<Error> failure;
  while (done < limit) {
    // Checked before each piece of at most 64 KiB, so an ended context stops a long file part way;
    // the sink has then already seen the earlier pieces.
    if (auto err = ctx.Err()) {
      failure = CtxErr(*err);
      break;
    }
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = SourceErr(errno);
    // End of file is a success even below the limit, so callers must count bytes: a 5-byte file
    // with limit 6 gives the sink 5 bytes and returns ok.
    if (n <= 0) break;
    sink(std::string_view(buf, static_cast<size_t>(n)));
    done += n;
  }
  ::close(fd);
  if (failure) return Fail(*failure);
  return Ok();
}

Result<std::string> ContentPort::ReadPart(const runtime::Context& ctx, const PartRec& part, int64_t max_bytes) {
  std::string out;
  if (auto s = ScanPart(ctx, part, max_bytes, [&](std::string_view b) { out.append(b); }); !s) {
    // What was gathered before the failure is dropped.
    return Fail(s.error());
  }
  return out;
}

}  // namespace kivo::engine::road
