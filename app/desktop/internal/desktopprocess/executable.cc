/*
 * Finds out which executable a process runs and decides whether a socket peer runs the expected
 * one. The first call that needs this process's own identity fills a process-wide cache with path,
 * hash and stamp; later checks compare stamps and read the file again only when that is not
 * enough. VerifyPeer checks user, then path, then content. When the path differs, the name rules
 * at the end tell an executable replaced by an update from a foreign one.
 */
#include "app/desktop/internal/desktopprocess/executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "app/desktop/internal/desktopprocess/errors.h"
#include "internal/base/gcc_warnings.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/peerproc/peerproc.h"

namespace kivo::desktopprocess {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeletedMark = " (deleted)";

// The change time is kept beside the modification time because a program can set the latter back,
// while the kernel sets the former itself.
FileStamp FromStat(const struct stat& st) {
  return FileStamp{static_cast<long long>(st.st_dev),      static_cast<long long>(st.st_ino),
                   static_cast<long long>(st.st_size),     st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec,                     st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec};
}

// Takes over fd and closes it on every path, so callers must not close it again. The file is read
// from the descriptor's current position, in pieces of 64 KiB.
Result<std::string> HashOpenFile(int fd, const std::string& path) {
  cryptoutil::Sha256Stream sha;
  std::string buf(1 << 16, '\0');
  std::optional<Error> failure;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it got any data, so it is simply tried again.
      if (errno == EINTR) continue;
      failure = fsutil::ErrnoError("read " + path, errno);
      break;
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (::close(fd) != 0) {
    Error closing = fsutil::ErrnoError("close " + path, errno);
    // If reading and closing both fail, the text names both and the read error stays the cause. A
    // failed close alone also discards the digest.
    failure = failure ? Error::New(failure->Text() + "\n" + closing.Text()).WithCause(*failure)
                      : closing;
  }
  if (failure) return Fail(*failure);
  auto d = sha.Finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (uint8_t b : d) {
    // High half first: the byte 0xba becomes "ba", and 32 bytes give 64 digits.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

Result<std::string> ReadLink(const std::string& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return Fail(fsutil::ErrnoError("readlink " + link, ec.value()));
  return target.string();
}

Result<std::string> Resolve(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) return Fail(fsutil::ErrnoError("resolve " + path, ec.value()));
  return p.string();
}

// Written only by FillCache under `once` and read only after that call_once has returned, so the
// fields need no lock. With `failure` set, the other fields keep their defaults.
struct SelfCache {
  std::once_flag once;
  std::string path;
  std::string hash;
  std::optional<FileStamp> stamp;
  bool trusted = false;
  std::optional<Error> failure;
};

SelfCache& Cache() {
  // Never deleted, so threads still running while static objects are destroyed can go on using it.
  static SelfCache* cache = new SelfCache;  // lives as long as the process
  return *cache;
}

// Returns normally even on failure, so call_once counts it as done: the first error is kept and
// the work is not tried again.
void FillCache(SelfCache& c) {
  auto link = SelfExecutableLink();
  if (!link) {
    c.failure = link.error();
    return;
  }
  auto path = Resolve(*link);
  if (!path) {
    c.failure = path.error();
    return;
  }
  auto h = HashFileWithStamp(*path);
  if (!h) {
    c.failure = h.error();
    return;
  }
  c.path = *path;
  c.hash = h->hash;
  c.stamp = h->stamp;
  c.trusted = h->trusted;
}

// True when the own cache is trusted and `path` is the cached path with its
// cached stamp unchanged, so its content is the cached hash.
bool CachedStampHolds(const std::string& path) {
  SelfCache& c = Cache();
  std::call_once(c.once, FillCache, std::ref(c));
  // An untrusted cache never vouches for a file, so callers fall back to reading and hashing it.
  if (c.failure || !c.trusted || path != c.path) return false;
  auto now = StatFileStamp(path);
  return now && c.stamp && *now == *c.stamp;
}

std::string_view LastComponent(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::optional<FileStamp> StatFileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromStat(st);
}

std::optional<FileStamp> FdFileStamp(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FromStat(st);
}

Result<std::string> FileHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fsutil::ErrnoError("open " + path, errno));
  return HashOpenFile(fd, path);
}

// The first stamp comes from the open descriptor and the second from the path. Equal stamps
// therefore show that the file kept still while it was read and that the path still names it. If
// another file is renamed over the path meanwhile, the inode differs and the hash is returned
// untrusted.
Result<StampedHash> HashFileWithStamp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fsutil::ErrnoError("open " + path, errno));
  StampedHash out;
  std::optional<FileStamp> before = FdFileStamp(fd);
  auto hash = HashOpenFile(fd, path);
  if (!hash) return Fail(hash.error());
  out.hash = std::move(*hash);
  std::optional<FileStamp> after = StatFileStamp(path);
  out.stamp = before;
  out.trusted = before && after && *before == *after;
  return out;
}

Result<std::string> SelfExecutableLink() {
  auto link = ReadLink("/proc/self/exe");
  if (!link) return link;
  std::string p = std::move(*link);
  if (p.ends_with(kDeletedMark)) p.resize(p.size() - kDeletedMark.size());
  return p;
}

Result<SelfIdentity> SelfExecutable() {
  SelfCache& c = Cache();
  std::call_once(c.once, FillCache, std::ref(c));
  if (c.failure) return Fail(*c.failure);
  if (CachedStampHolds(c.path)) return SelfIdentity{c.path, c.hash};
  // A changed stamp alone is no refusal: touching the file alters its times but not its content.
  // The cache keeps its old stamp, so later calls hash the file again too.
  auto again = FileHash(c.path);
  if (!again) return Fail(again.error());
  if (*again != c.hash) return Fail(Error::New("desktop executable changed; restart the application"));
  return SelfIdentity{c.path, c.hash};
}

Result<std::string> ProcessExecutable(pid_t pid) { return peerproc::ProcessExecutable(pid); }

Result<PeerProcess> PeerExecutable(int fd) {
  auto cred = peerproc::PeerCredentials(fd);
  if (!cred) return Fail(cred.error());
  // A credential record without a user reads as uid -1, never ours.
  if (cred->uid != ::geteuid()) return Fail(Error::New("desktop IPC peer user mismatch"));
  if (cred->pid == 0) return Fail(Error::New("desktop IPC peer PID unavailable"));
  auto exe = ProcessExecutable(cred->pid);
  if (!exe) return Fail(exe.error());
  return PeerProcess{*exe, cred->pid};
}

Result<pid_t> VerifyPeer(int fd, Side side, const std::string& expected_path,
                         const std::string& expected_sha256) {
  auto peer = PeerExecutable(fd);
  // The exact reason, such as another user, is folded into this one error.
  if (!peer) return Fail(Error::New("desktop IPC peer executable unavailable"));
  auto resolved = Resolve(peer->executable);
  // expected_path must already be canonical, as it is compared as text. The link of a deleted
  // executable usually fails to resolve, so that failure shares the branch with a differing path,
  // and the replacement test gets the unresolved name.
  if (!resolved || *resolved != expected_path) {
    if (side == Side::kCaller && IsReplacedExecutable(peer->executable, expected_path)) {
      return Fail(WrapKind(kErrPreviousBuild, "desktop IPC peer executable replaced"));
    }
    return Fail(Error::New("desktop IPC peer executable mismatch"));
  }
  SelfCache& c = Cache();
  // CachedStampHolds comes first because it also fills the cache that c.hash is read from. The
  // peer then has this process's own unchanged file, and nothing needs reading.
  if (CachedStampHolds(*resolved) && c.hash == expected_sha256) return peer->pid;
  auto hash = FileHash(*resolved);
  if (hash && *hash == expected_sha256) return peer->pid;
  // Reached both for other content and for a file that could not be hashed.
  if (side == Side::kCaller) return Fail(WrapKind(kErrPreviousBuild, "desktop IPC peer build mismatch"));
  return Fail(Error::New("desktop IPC peer build mismatch"));
}

std::string CanonicalPeerPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (!ec) return p.string();
  fs::path given(path);
  // A bare name has an empty parent, which stands for the current directory.
  fs::path dir = fs::canonical(given.parent_path().empty() ? fs::path(".") : given.parent_path(), ec);
  if (!ec && given.has_filename()) return (dir / given.filename()).string();
  std::string clean = given.lexically_normal().string();
  if (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean;
}

bool IsMovedAsideName(std::string_view name, std::string_view expected_name) {
  // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
  KIVO_GCC_IGNORE("-Wrestrict")
  std::string prefix = "." + std::string(expected_name) + ".old-";
  KIVO_GCC_RESTORE
  if (!name.starts_with(prefix)) return false;
  std::string_view digits = name.substr(prefix.size());
  if (digits.empty()) return false;
  // Compared as a plain range, so the locale plays no part and bytes outside ASCII are refused.
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Works on the text of the paths alone. For expected /apps/Kivo.app/Contents/MacOS/Kivo, the peer
// /apps/.Kivo.app.update-x1/old/Contents/MacOS/Kivo matches: a is /apps/Kivo.app, b is
// /apps/.Kivo.app.update-x1, and both lie in /apps.
bool MacOSBundleOldExecutable(const std::string& peer, const std::string& expected) {
  fs::path p(peer), e(expected);
  if (p.filename() != e.filename() || p.filename().empty()) return false;
  fs::path e_macos = e.parent_path(), e_contents = e_macos.parent_path(), a = e_contents.parent_path();
  if (e_macos.filename() != "MacOS" || e_contents.filename() != "Contents") return false;
  if (!a.filename().string().ends_with(".app")) return false;
  fs::path p_macos = p.parent_path(), p_contents = p_macos.parent_path(), p_old = p_contents.parent_path();
  fs::path b = p_old.parent_path();
  if (p_macos.filename() != "MacOS" || p_contents.filename() != "Contents" || p_old.filename() != "old") {
    return false;
  }
  if (a.parent_path() != b.parent_path()) return false;
  // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
  KIVO_GCC_IGNORE("-Wrestrict")
  std::string prefix = "." + a.filename().string() + ".update-";
  KIVO_GCC_RESTORE
  std::string bn = b.filename().string();
  // The longer size demands at least one character after the prefix, so a name ending in
  // ".update-" fails.
  return bn.size() > prefix.size() && bn.starts_with(prefix);
}

bool IsReplacedExecutable(const std::string& peer, const std::string& expected) {
  if (peer.empty() || expected.empty()) return false;
  std::string e = CanonicalPeerPath(expected);
  // The mark is cut off before the path is made canonical, so the rest can equal the expected path
  // even when a new file already stands there.
  if (peer.size() >= kDeletedMark.size() && peer.ends_with(kDeletedMark) &&
      CanonicalPeerPath(peer.substr(0, peer.size() - kDeletedMark.size())) == e) {
    return true;
  }
  std::string p = CanonicalPeerPath(peer);
  // A moved-aside name counts only in the expected executable's own directory.
  if (fs::path(p).parent_path() == fs::path(e).parent_path() &&
      IsMovedAsideName(LastComponent(p), LastComponent(e))) {
    return true;
  }
  return MacOSBundleOldExecutable(p, e);
}

}  // namespace kivo::desktopprocess
