/*
 * Reads, creates and rotates a secret token kept in one small file, and prepares an empty upload
 * directory. Update holds a lock file while it looks at the current token through Read and writes
 * a new one; Read itself takes no lock and relies on the rename to show it either the old file or
 * the new. System call failures on the token path collapse into one error, apart from a missing
 * file.
 */
#include "app/service/internal/exttoken/token_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::exttoken {
namespace {

std::unexpected<Error> Unavailable() { return Fail(kTokenUnavailable); }

// Closes the descriptor on each return path; not copyable, since two owners would close it twice.
// For the lock file, closing also releases the flock.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool ValidToken(std::string_view token) {
  if (token.size() != kTokenSize || !token.starts_with(kPrefix)) return false;
  auto raw = encoding::Base64UrlDecode(token.substr(kPrefix.size()));
  // The 43 characters after the 9-character prefix carry 258 bits, enough for the 32 bytes (256
  // bits) required here.
  return raw && raw->size() == 32;
}

Result<std::string> Read(const std::string& dir) { return ReadWith(dir, {}); }

Result<std::string> ReadWith(const std::string& dir, const std::function<void()>& between) {
  std::string path = dir + "/" + std::string(kFileName);
  struct stat st {};
  // lstat looks at a link itself, so a link fails the regular-file test. The 07777 mask also makes
  // set-id and sticky bits count as a wrong mode.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(kTokenMissing);
    return Unavailable();
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) return Unavailable();
  if (between) between();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Unavailable();
  struct stat open_st {};
  // Device and inode together identify a file, so a mismatch means the path was replaced after the
  // lstat.
  if (::fstat(fd.get(), &open_st) != 0 || open_st.st_dev != st.st_dev ||
      open_st.st_ino != st.st_ino) {
    return Unavailable();
  }
  // One byte past the limit tells a long file from one of exactly 128.
  std::array<char, 129> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unavailable();
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 128) return Unavailable();
  std::string text(buf.data(), got);
  // Only one line feed is dropped; a second would leave 53 characters and fail ValidToken.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!ValidToken(text)) return Unavailable();
  return text;
}

Result<std::string> Update(const std::string& dir, bool rotate) {
  std::string lock_path = dir + "/" + std::string(kLockName);
  // Private like every other file of the profile; a lock an earlier
  // version made with the umask's mode is made private too (never through
  // a link, so no other file's mode can change).
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return Unavailable();
  struct stat lock_st {};
  if (::fstat(lock.get(), &lock_st) == 0 && (lock_st.st_mode & 07777) != 0600) (void)::fchmod(lock.get(), 0600);
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Unavailable();
  if (!rotate) {
    auto cur = Read(dir);
    // Checked under the lock, so a process that waited finds the token the first one made. An
    // invalid file is reported, not replaced; only rotation overwrites it.
    if (cur || !cur.error().Is(kTokenMissing)) return cur;
  }
  std::array<uint8_t, 32> raw{};
  cryptoutil::RandomBytes(raw);
  std::string token = std::string(kPrefix) + encoding::Base64UrlEncode(raw);
  // Made in the same directory because rename is atomic only within one file system.
  std::string tmp = dir + "/.external-api-token-XXXXXX";
  int tfd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (tfd < 0) return Unavailable();
  bool ok = ::fchmod(tfd, 0600) == 0;
  std::string line = token + "\n";
  size_t done = 0;
  while (ok && done < line.size()) {
    ssize_t n = ::write(tfd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the final name does not point at unwritten content
  // after a crash.
  ok = ok && ::fsync(tfd) == 0;
  // close stands first so that it runs even after an earlier failure.
  ok = (::close(tfd) == 0) && ok;
  std::string path = dir + "/" + std::string(kFileName);
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  ::unlink(tmp.c_str());  // nothing is left under that name after a rename
  if (!ok) return Unavailable();
  return token;
}

Status CreateStaging(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Error::New("remove " + path + ": " + ec.message()));
  int rc;
  do {
    rc = ::mkdir(path.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(fsutil::ErrnoError("mkdir " + path, errno));
  // mkdir's mode is reduced by the umask; chmod sets it exactly.
  if (::chmod(path.c_str(), 0700) != 0) {
    // Saved because rmdir may overwrite errno.
    int err = errno;
    ::rmdir(path.c_str());
    return Fail(fsutil::ErrnoError("chmod " + path, err));
  }
  return Ok();
}

}  // namespace kivo::exttoken
