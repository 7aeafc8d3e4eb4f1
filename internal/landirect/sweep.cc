// CheckDestination and Sweep: the parts of the receive stage that run
// outside a pull.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/landirect/errors.h"
#include "internal/landirect/pull.h"
#include "internal/landirect/resume_state.h"
#include "internal/landirect/stage_fs.h"
#include "internal/landirect/staging.h"

namespace kivo::landirect {

using fsutil::UniqueFd;

namespace {

// The identity is compared on the opened descriptor, not on the path, so whatever is later done
// through the returned handle happens in the directory that was checked.
Result<UniqueFd> OpenDestination(const Destination& dest) {
  UniqueFd fd(::open(dest.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(kErrPayloadUnavailable);
  if (dest.identity) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != dest.identity->dev || st.st_ino != dest.identity->ino) {
      return Fail(kErrPayloadUnavailable);
    }
  }
  return fd;
}

// Runs under the destination lock taken by Sweep. The listing was read before that lock, so the
// state is read again here and only the fresh copy decides whether it has expired.
Status SweepOne(const std::string& state_dir, const ResumeState& listed, runtime::TimePoint now) {
  std::string file = state_dir + "/" + listed.transfer_id + ".json";
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A state file that has vanished since the listing leaves nothing to do.
  if (fd < 0) return errno == ENOENT ? Ok() : Status(Fail(kErrPayloadUnavailable));
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A read error must not let a partly read state decide about a deletion.
  if (n < 0) return Fail(kErrPayloadUnavailable);
  auto again = DecodeResumeState(text);
  // Saved again, or taken over by another stage, since the listing: stays.
  if (!again || again->stage != listed.stage || again->expires >= now) return Ok();
  UniqueFd dir(::open(listed.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Fail(kErrPayloadUnavailable);
  struct stat st {};
  // Only ENOENT skips the removal, which lets a sweep that stopped after deleting the stage finish
  // with the state file. Any other stat error goes on to the ownership check.
  if (::fstatat(dir.get(), listed.stage.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    UniqueFd owned = OpenOwnedStage(dir.get(), listed.stage);
    if (!owned) return Fail(kErrPayloadUnavailable);
    owned = {};
    if (!RemoveTree(dir.get(), listed.stage)) return Fail(kErrPayloadUnavailable);
  }
  // The state file goes last: it is what leads a sweep to the stage, so a failed removal above can
  // be tried again.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Fail(kErrPayloadUnavailable);
  return Ok();
}

}  // namespace

// Asks for less space when an earlier transfer can be resumed, because its verified bytes are
// already on the disk.
Status CheckDestination(const Destination& dest, runtime::Clock& clock) {
  if (auto st = ValidDestination(dest); !st) return st;
  auto fd = OpenDestination(dest);
  if (!fd) return Fail(fd.error());
  int64_t need = dest.total_bytes;
  // States are matched by comparing path text, so the directory is cleaned first.
  std::string dir = CleanPath(dest.directory);
  auto now = clock.Now();
  for (const auto& s : ReadResumeStates(dest.state_dir)) {
    if (s.expires < now || s.directory != dir || s.peer_id != dest.peer_id) continue;
    if (!OpenOwnedStage(fd->get(), s.stage)) continue;
    // With 10 GiB in total and 4 GiB verified, 6 GiB are needed. Among several matching states the
    // one with the most verified bytes wins, and a count above the total gives 0.
    need = std::min(need, std::max<int64_t>(0, dest.total_bytes - s.verified));
  }
  return CheckSpace(fd->get(), need);
}

// One failure does not stop the rest. A destination that is locked elsewhere is skipped without an
// error and stays for a later sweep.
Status Sweep(const std::string& state_dir, runtime::Clock& clock) {
  auto now = clock.Now();
  std::vector<Error> failures;
  for (const auto& s : ReadResumeStates(state_dir)) {
    if (s.expires >= now) continue;
    // Held until the end of this iteration, so it covers both the second read of the state and the
    // removal.
    auto lock = DestinationLock::Take(s.directory);
    if (!lock) continue;
    if (auto st = SweepOne(state_dir, s, now); !st) failures.push_back(st.error().Wrap("sweep " + s.transfer_id));
  }
  if (failures.empty()) return Ok();
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f.Text();
  // The text names every failure, but only the first is attached as the cause.
  return Fail(Error::New(text).WithCause(failures.front()));
}

}  // namespace kivo::landirect
