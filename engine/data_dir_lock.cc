/*
 * Takes exclusive locks on files, prepares the private directory of a plug-in instance and checks
 * identifiers with hand-written scans. OpenInstanceDir joins the three: it validates the
 * identifier, creates the data directory, goes down two levels and locks a file in the last. Each
 * level is opened relative to its parent's descriptor, so renaming a path meanwhile does not lead
 * the walk elsewhere. Raw descriptors sit in a scope guard until a result takes them over, so an
 * early return closes them.
 */
#include "engine/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace kivo::engine {

namespace {

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips; from here on the caller must close the
  // descriptor.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Creates `path` and its missing parents with mode 0700; existing
// directories keep their mode.
Status MkdirAll(const std::string& path) {
  if (path.empty()) return Fail(Error::New("mkdir: empty path"));
  // Makes each prefix that ends before a slash, then the whole path: "/srv/kivo" gives "/srv" and
  // "/srv/kivo". Starting at 1 avoids the empty prefix in front of a leading slash.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", prefix, errno));
  }
  // mkdir reports EEXIST for a plain file as well, so only this check shows that a directory
  // stands there. stat follows links, so a link to a directory is accepted here, unlike in
  // PlainDirAt.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", path, ENOTDIR));
  return Ok();
}

Error NotPlainDir() { return Error::New("instance directory is not a plain directory"); }

// Creates `name` under `parent` if missing and opens it, refusing anything
// but a real directory; sets its mode to 0700.
Result<int> PlainDirAt(int parent, const std::string& name, const std::string& path) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", path, errno));
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(NotPlainDir());
  // O_NOFOLLOW also closes the window between the check and the open.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(NotPlainDir());
    return Fail(SysError("open", path, errno));
  }
  Fd guard(fd);
  // The mode given to mkdirat is cut by the umask and does nothing for a directory that already
  // existed, so it is set again, on the descriptor and not by name.
  if (::fchmod(fd, 0700) != 0) return Fail(SysError("chmod", path, errno));
  return guard.release();
}

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// [a-z] followed by characters of `rest`.
template <class Rest>
bool Word(std::string_view s, Rest rest) {
  // Refusing an empty word is what makes ValidPluginID reject "a..b", ".a" and "a.".
  if (s.empty() || !Lower(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!rest(c)) return false;
  }
  return true;
}

bool TokenChar(char c) { return Lower(c) || Digit(c) || c == '_' || c == '-'; }

}  // namespace

// --- DirLock --------------------------------------------------------------

DirLock::~DirLock() {
  if (fd_ >= 0) (void)Release();
}

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  // Without this test, a move onto itself would release the lock it is meant to keep. Otherwise
  // the old lock goes before the new one is taken over, and errors from that release are dropped.
  if (this != &o) {
    if (fd_ >= 0) (void)Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<DirLock> DirLock::AcquireAt(int dir_fd, std::string_view name, std::string_view display_path) {
  std::string n(name);
  // O_NONBLOCK keeps the open from waiting on a special file, which the type check below then
  // refuses. O_CLOEXEC keeps the descriptor out of executed programs, where an inherited copy
  // shares the lock and could hold it after this process ends.
  int fd = ::openat(dir_fd, n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(SysError("open", display_path, errno));
  Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", display_path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(fmt::format("{}: not a regular file", display_path)));
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);  // the lock works whatever the mode

  // flock, not fcntl locks: fcntl locks belong to the process, so a second
  // lock in the same process would succeed, and closing any descriptor of
  // the file would drop them.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // LOCK_NB reports a conflict as EWOULDBLOCK. Only that becomes kDataDirLocked, so a caller can
    // tell a directory in use from a failing system call.
    if (errno == EWOULDBLOCK) return Fail(kDataDirLocked);
    return Fail(SysError("lock", display_path, errno));
  }
  return DirLock(guard.release());
}

// With AT_FDCWD a relative path starts at the working directory, as with plain open.
Result<DirLock> DirLock::Acquire(const std::string& path) { return AcquireAt(AT_FDCWD, path, path); }

Status DirLock::Release() {
  std::optional<Error> unlock_err, close_err;
  if (fd_ < 0) {
    unlock_err = Error::New(fmt::format("unlock: {}", std::strerror(EBADF)));
    close_err = Error::New("invalid argument");
  } else {
    if (::flock(fd_, LOCK_UN) != 0) unlock_err = Error::New(fmt::format("unlock: {}", std::strerror(errno)));
    // Closed whatever unlocking did: closing drops the lock too.
    if (::close(fd_) != 0) close_err = Error::New(fmt::format("close: {}", std::strerror(errno)));
    // Cleared even when close failed, so the destructor does not release again and close a number
    // that may by then belong to another file.
    fd_ = -1;
  }
  // The text carries both failures on two lines, but only the unlock failure is attached as the
  // cause.
  if (unlock_err && close_err) {
    return Fail(Error::New(unlock_err->Text() + "\n" + close_err->Text()).WithCause(*unlock_err));
  }
  if (unlock_err) return Fail(*unlock_err);
  if (close_err) return Fail(*close_err);
  return Ok();
}

Result<DirLock> LockDataDir(const std::string& data_dir) {
  return DirLock::Acquire(data_dir + "/" + std::string(kDataDirLockFile));
}

Result<InstanceDir> OpenInstanceDir(const std::string& data_dir, std::string_view instance_id) {
  // The identifier becomes a path component; its pattern admits neither
  // "/" nor "..", so it cannot point outside plugin-data.
  if (!ValidPluginInstanceID(instance_id)) return Fail(Error::New("invalid plug-in instance identifier"));
  if (auto st = MkdirAll(data_dir); !st) return Fail(st.error());

  // Opened without O_NOFOLLOW, so the data directory itself may be a symbolic link; the two levels
  // below it may not.
  int dfd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(SysError("open", data_dir, errno));
  Fd data(dfd);

  std::string plugin_data = data_dir + "/" + std::string(kPluginDataDir);
  auto pfd = PlainDirAt(data.get(), std::string(kPluginDataDir), plugin_data);
  if (!pfd) return Fail(pfd.error());
  Fd plugins(*pfd);

  std::string path = plugin_data + "/" + std::string(instance_id);
  auto ifd = PlainDirAt(plugins.get(), std::string(instance_id), path);
  if (!ifd) return Fail(ifd.error());
  Fd inst(*ifd);

  std::string lock_path = path + "/" + std::string(kRuntimeLockFile);
  struct stat st;
  // Looking before the open gives a foreign entry its own message instead of the system error of
  // openat. ENOENT is normal on the first run, when AcquireAt creates the file. AcquireAt checks
  // the type again on the descriptor it really opened.
  if (::fstatat(inst.get(), std::string(kRuntimeLockFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(Error::New("runtime.lock is not a regular file"));
  } else if (errno != ENOENT) {
    return Fail(SysError("lstat", lock_path, errno));
  }

  auto lock = DirLock::AcquireAt(inst.get(), kRuntimeLockFile, lock_path);
  if (!lock) return Fail(lock.error());
  // The three directory descriptors close on return; the lock stays, because it hangs on the
  // descriptor of the lock file.
  return InstanceDir{std::move(path), std::move(*lock)};
}

// --- Identifier forms -----------------------------------------------------

bool ValidDeviceID(std::string_view s) {
  if (s.size() != 26) return false;
  for (char c : s) {
    // The digits 0, 1, 8 and 9 lie outside this alphabet, as do capitals.
    if (!Lower(c) && !(c >= '2' && c <= '7')) return false;
  }
  return true;
}

bool ValidPluginID(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  // The first word is stricter than the later ones: "a1.b-c" passes, "a-1.b" does not.
  if (!Word(s.substr(0, dot), [](char c) { return Lower(c) || Digit(c); })) return false;
  // One or more ".word" groups follow.
  while (dot != std::string_view::npos) {
    size_t next = s.find('.', dot + 1);
    // For "a.bc.d" the dots are at 1 and 4, so the first round takes 4 - 1 - 1 = 2 characters,
    // "bc", and the second takes the rest, "d". After a trailing dot the start equals the size,
    // which substr allows, and the word is empty.
    std::string_view word = s.substr(dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1);
    if (!Word(word, TokenChar)) return false;
    dot = next;
  }
  return true;
}

bool ValidPluginNameToken(std::string_view s) { return Word(s, TokenChar); }

// The limit is inclusive: 128 characters can pass, and 129 fail without a scan.
bool ValidPluginInstanceID(std::string_view s) { return s.size() <= kMaxInstanceIDLength && ValidPluginID(s); }

}  // namespace kivo::engine
