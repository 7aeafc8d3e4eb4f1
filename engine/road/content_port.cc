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

Error SourceErr(int err) {
  if (err == ENOENT || err == ENOTDIR) return NewErr(kSourceChanged, "the file is gone");
  if (err == EACCES || err == EPERM) return NewErr(kSourceChanged, "the file can no longer be opened (permission)");
  return NewErr(kUnavailable, "cannot open the file");
}

}  // namespace

Result<std::string> ContentPort::ReadPart(const runtime::Context& ctx, const PartRec& part, int64_t max_bytes) {
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  if (part.data) return part.data->substr(0, static_cast<size_t>(std::max<int64_t>(max_bytes, 0)));
  if (part.path.empty()) return Fail(NewErr(kResourceExpired, "the stored file is gone"));
  const int fd = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SourceErr(errno));
  std::string out;
  char buf[64 << 10];
  std::optional<Error> failure;
  while (!failure && static_cast<int64_t>(out.size()) < max_bytes) {
    if (auto err = ctx.Err()) {
      failure = CtxErr(*err);
      break;
    }
    const int64_t left = max_bytes - static_cast<int64_t>(out.size());
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, left)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = SourceErr(errno);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (failure) return Fail(*failure);
  return out;
}

}  // namespace kivo::engine::road
