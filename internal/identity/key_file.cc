/*
 * Loads a device's identity from its key file, or creates that file when asked to and none exists.
 * The file is a header line, the base64 seed and a newline, and both it and its directory must
 * give no permissions to group or others. Open checks the directory, then works through its
 * descriptor: an existing file is checked, read and parsed, while a new one is written under a
 * temporary name and renamed into place. The result also tells the caller whether the key was just
 * created.
 */
#include "internal/identity/key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/confined_root.h"

namespace kivo::identity {
namespace {

constexpr std::string_view kHeader = "KIVO-ID1\n";
// The real file is 54 bytes; anything much larger is not a key file and is
// not read whole.
constexpr size_t kMaxKeyFile = 4096;

Error FsError(std::string_view what, int err) { return fsutil::ErrnoError(what, err).Wrap("identity"); }

// Mode 0600 or 0400 passes; 0640 fails, since 0640 & 077 leaves 040.
bool PrivateMode(mode_t m) { return (m & 077) == 0; }

Result<Identity> ParseKeyFile(std::string_view text) {
  // The extra byte keeps the header's own newline from also counting as the final one. For a file
  // holding just the header, the body length below would otherwise be 9 - 9 - 1 and wrap round.
  if (text.size() < kHeader.size() + 1 || !text.starts_with(kHeader) || !text.ends_with('\n')) {
    return Fail(kBadIdentityFile);
  }
  std::string_view body = text.substr(kHeader.size(), text.size() - kHeader.size() - 1);
  std::string b64;
  for (char c : body) {
    // Line breaks inside the body are dropped, so wrapped base64 or CRLF endings still load. Other
    // stray characters stay in and fail the round trip below.
    if (c != '\n' && c != '\r') b64.push_back(c);
  }
  auto seed = encoding::Base64StdDecode(b64);
  // Re-encoding must give the same text: refuses non-zero trailing bits and
  // any other non-canonical spelling whatever the decoder tolerates.
  if (!seed || seed->size() != kSeedSize || encoding::Base64StdEncode(*seed) != b64) {
    return Fail(kBadIdentityFile);
  }
  auto id = Identity::FromSeed(*seed);
  sodium_memzero(seed->data(), seed->size());
  return id;
}

Status WriteAll(fsutil::Fs& fs, int fd, std::string_view data) {
  if (int err = fs.Write(fd, data.data(), data.size()); err != 0) return Fail(FsError("write", err));
  return Ok();
}

// Writes the key through a temporary file and a rename that never replaces
// an existing key file.
Status WriteKeyFile(int dirfd, std::string_view content, fsutil::Fs& fs) {
  std::string tmp = std::string(".") + kKeyFileName + "." + cryptoutil::RandHex(8);
  // O_EXCL with a random name means the file is newly made by this call, not one that was already
  // there.
  int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(FsError("create temporary key file", errno));
  // Callers build the error from errno before this body runs, so close and unlinkat cannot
  // overwrite the cause that is reported.
  auto fail = [&](Error e) {
    if (fd >= 0) close(fd);
    unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  // The mode given to openat is reduced by the umask; this sets exactly 0600.
  if (fchmod(fd, 0600) != 0) return fail(FsError("chmod", errno));
  if (auto st = WriteAll(fs, fd, content); !st) return fail(st.error());
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial key.
  if (int err = fs.Fsync(fd); err != 0) return fail(FsError("fsync", err));
  int c = close(fd);
  // Marks the descriptor as gone, so a later failure does not close it a second time.
  fd = -1;
  if (c != 0) return fail(FsError("close", errno));
  // If another process has put a key in place meanwhile, this fails with EEXIST, the temporary
  // file is removed and the other key stays.
  if (renameat2(dirfd, tmp.c_str(), dirfd, kKeyFileName, RENAME_NOREPLACE) != 0) {
    return fail(FsError("rename", errno));
  }
  fsync(dirfd);  // best effort: the key is already in place
  return Ok();
}

}  // namespace

std::string EncodeKeyFile(std::span<const uint8_t> seed) {
  return std::string(kHeader) + encoding::Base64StdEncode(seed) + "\n";
}

Result<OpenedIdentity> Open(const std::string& dir, bool create, fsutil::Fs& fs) {
  const std::string path = dir + "/" + kKeyFileName;
  struct stat st {};
  if (create) {
    if (auto s = fsutil::EnsurePrivateDir(dir); !s) return Fail(s.error().Wrap("identity"));
  } else if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // ENOENT covers a missing directory as well as a missing file. Other lstat failures fall
    // through to the checks below.
    return Fail(kNoIdentity);
  }

  // From here on the directory is reached through this descriptor, so renaming or replacing the
  // path cannot redirect the later steps.
  fsutil::UniqueFd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) return Fail(kBadIdentityFile);
  if (fstat(dirfd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !PrivateMode(st.st_mode)) {
    return Fail(kBadIdentityFile);
  }

  if (fstatat(dirfd.get(), kKeyFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(FsError("stat key file", errno));
    if (!create) return Fail(kNoIdentity);
    std::vector<uint8_t> seed = cryptoutil::RandomBytes(kSeedSize);
    auto id = Identity::FromSeed(seed);
    std::string content = EncodeKeyFile(seed);
    // Wiped before the result is tested, so the failure return below passes through it too.
    sodium_memzero(seed.data(), seed.size());
    if (!id) return Fail(id.error());
    auto written = WriteKeyFile(dirfd.get(), content, fs);
    sodium_memzero(content.data(), content.size());
    if (!written) return Fail(written.error());
    return OpenedIdentity{std::move(*id), true};
  }
  // Looking before opening keeps a device or FIFO with this name from being opened at all.
  if (!S_ISREG(st.st_mode) || !PrivateMode(st.st_mode)) return Fail(kBadIdentityFile);

  // Opened without following a link and checked again on the descriptor, so
  // a swap between the look and the open is caught.
  fsutil::UniqueFd fd(openat(dirfd.get(), kKeyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // With O_NOFOLLOW, ELOOP means the name has become a symbolic link, which counts as a bad key
    // file and not as a system error.
    if (errno == ELOOP) return Fail(kBadIdentityFile);
    return Fail(FsError("open key file", errno));
  }
  if (fstat(fd.get(), &st) != 0) return Fail(FsError("stat key file", errno));
  if (!S_ISREG(st.st_mode) || !PrivateMode(st.st_mode)) return Fail(kBadIdentityFile);

  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FsError("read key file", errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each chunk of up to 512 bytes, so the text never grows past 4096 + 512 bytes,
    // however large the file is.
    if (text.size() > kMaxKeyFile) return Fail(kBadIdentityFile);
  }
  auto id = ParseKeyFile(text);
  sodium_memzero(text.data(), text.size());
  if (!id) return Fail(id.error());
  return OpenedIdentity{std::move(*id), false};
}

}  // namespace kivo::identity
