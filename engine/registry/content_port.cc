/*
 * Loads a stored file of known size as bytes or as text through one template, so both report the
 * same errors.
 */
#include "engine/registry/content_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kivo::engine::registry {

namespace {

template <class Bytes>
Result<Bytes> ReadWhole(const std::string& path, int64_t size) {
  if (size < 0) return Fail(NewErr(kResourceExpired, "the stored content is damaged"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(NewErr(kResourceExpired, "the stored content is gone"));
  Bytes out(static_cast<size_t>(size), typename Bytes::value_type{});
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file ended early. It leaves the loop like a real error, and the length
    // check reports the damage: with 100 bytes wanted and 60 present, got stops at 60.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < out.size()) return Fail(NewErr(kResourceExpired, "the stored content is damaged"));
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> ReadBlob(const std::string& path, int64_t size) {
  return ReadWhole<std::vector<uint8_t>>(path, size);
}

Result<std::string> ReadBlobText(const std::string& path, int64_t size) {
  return ReadWhole<std::string>(path, size);
}

}  // namespace kivo::engine::registry
