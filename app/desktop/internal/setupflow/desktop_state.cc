/*
 * Turns the desktop's setup record into one line of JSON and back, and carries out changes to it
 * on disk. UpdateDesktopState takes the lock, calls ReadDesktopState, hands the decoded record to
 * the caller's change and, when that returns true, puts the encoded result in place of the file.
 * Plain reads take no lock: the file is replaced by a rename, so a reader sees the old record or
 * the new one, not a mix.
 */
#include "app/desktop/internal/setupflow/desktop_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::setupflow {
namespace {

// The record is a few kilobytes at most (200 short ids); anything far
// larger is not ours.
constexpr size_t kMaxStateBytes = 1 << 20;

std::string Join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Owns the lock file's descriptor; the flock ends with it.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Waits until the lock is free, with no time limit. The caller owns the returned descriptor, and
// closing it lets the lock go.
Result<int> LockFile(const std::string& dir) {
  const std::string path = Join(dir, kDesktopSetupLockFile);
  // Never a link: the profile's files stay inside the profile.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fsutil::ErrnoError("open " + path, errno));
  // A signal that interrupts the wait is not a failure; flock is simply called again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Kept first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(fsutil::ErrnoError("lock " + path, err));
  }
  return fd;
}

}  // namespace

std::string EncodeState(const State& s) {
  jsonutil::OrderedJson j = jsonutil::OrderedJson::object();
  jsonutil::PutIfTrue(j, "complete", s.Complete);
  jsonutil::PutIfNotEmpty(j, "source", s.Source);
  if (!s.DismissedAnnouncements.empty()) j["dismissed_announcements"] = s.DismissedAnnouncements;
  jsonutil::PutIfTrue(j, "dismissed_lightweight_close_prompt", s.DismissedLightweightClosePrompt);
  return j.dump() + "\n";
}

Result<State> DecodeState(std::string_view text) {
  auto invalid = [] { return Fail(kErrInvalidDesktopState); };
  jsonutil::ParseLimits limits;
  limits.max_bytes = kMaxStateBytes;
  auto j = jsonutil::ParseStrict(text, limits);
  if (!j || !j->is_object()) return invalid();
  State s;
  if (!jsonutil::OptionalBool(*j, "complete", s.Complete) || !jsonutil::OptionalString(*j, "source", s.Source) ||
      !jsonutil::OptionalBool(*j, "dismissed_lightweight_close_prompt", s.DismissedLightweightClosePrompt)) {
    return invalid();
  }
  if (auto it = j->find("dismissed_announcements"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return invalid();
    for (const auto& id : *it) {
      if (!id.is_string()) return invalid();
      s.DismissedAnnouncements.push_back(id.get<std::string>());
    }
  }
  return s;
}

Result<DesktopRead> ReadDesktopState(const std::string& dir) {
  auto bytes = fsutil::ReadFileNoFollow(Join(dir, kDesktopSetupFile), kMaxStateBytes);
  if (!bytes) {
    // found stays false here, the one thing that tells a missing file from one holding "{}": both
    // give the same empty State.
    if (fsutil::ErrnoOf(bytes.error()) == ENOENT) return DesktopRead{};
    return Fail(bytes.error());
  }
  auto s = DecodeState(*bytes);
  if (!s) return Fail(s.error());
  return DesktopRead{std::move(*s), true};
}

Result<State> UpdateDesktopState(const std::string& dir, const StateChange& change, fsutil::Fs& fs) {
  // The lock file lies in this directory, so the directory has to exist before LockFile can open
  // it.
  if (auto st = fsutil::EnsurePrivateDir(dir); !st) return Fail(st.error());
  auto fd = LockFile(dir);
  if (!fd) return Fail(fd.error());
  // From here on every return, failed or not, releases the lock.
  FileLock held(*fd);
  auto now = ReadDesktopState(dir);
  if (!now) return Fail(now.error());
  // A copy, so that now->state is still the record on disk when change edits next and then returns
  // false.
  State next = now->state;
  if (!change(next, now->found)) return now->state;
  fsutil::WriteOptions wo;
  wo.mode = 0600;
  // Flushes the file, renames it over the record and flushes the directory,
  // all before the lock is released: the next writer reads this record.
  if (auto st = fsutil::WriteFileAtomic(Join(dir, kDesktopSetupFile), EncodeState(next), wo, fs); !st) {
    return Fail(st.error());
  }
  return next;
}

}  // namespace kivo::setupflow
