#include "internal/fsutil/dir_watch.h"

#include <sys/inotify.h>

#include <filesystem>

#include "internal/fsutil/dir_events.h"
#include "internal/runtime/debounce.h"

namespace kivo::fsutil {
namespace {

// The file is followed on its own inode, and its directory only for what
// replaces or re-creates it. A directory such as the profile's has the
// databases, logs and audit segments written, created and removed many
// times a second; watching it for those (IN_CLOSE_WRITE, IN_CREATE, ...)
// woke this thread for every one of them only to find another name.
//
// A write in place is seen when its writer closes the file, never per
// write; IN_ATTRIB also carries a removal (the link count dropping).
constexpr uint32_t kFileMask = IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// While the file is there: a finished temporary file renamed over it.
constexpr uint32_t kReplacedMask = IN_MOVED_TO;
// While it is missing: its creation, or a rename into place.
constexpr uint32_t kAwaitedMask = IN_CREATE | IN_MOVED_TO;
// A file that is there but cannot be followed itself (the watch limit, a
// right): every change of its directory, filtered by name.
constexpr uint32_t kDirMask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;

// Brings the watches in step with what the name is now. The directory is
// widened first, so a file created between the steps is still seen.
Status Resync(DirEvents& events, const std::string& dir, const std::string& path) {
  if (auto st = events.Add(dir, kAwaitedMask); !st) return st;
  if (events.FollowFile(path, kFileMask)) return events.Add(dir, kReplacedMask);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return events.Add(dir, kDirMask);
  events.UnfollowFile();
  return Ok();
}

}  // namespace

Status RunDirWatch(const runtime::Context& ctx, const DirWatch& w, runtime::Clock& clock, std::string_view what,
                   const std::function<void()>& watching) {
  struct Announce {
    const std::function<void()>& f;
    bool done = false;
    void operator()() {
      if (!done && f) f();
      done = true;
    }
    ~Announce() { (*this)(); }
  } announce{watching};
  auto failed = [&](const Error& e) { return Fail(Error::New(std::string(what) + ": watch: " + e.Text())); };
  const std::filesystem::path path = std::filesystem::path(w.path).lexically_normal();
  const std::string dir = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  const std::string name = path.filename().string();
  auto events = DirEvents::Open();
  if (!events) return failed(events.error());
  if (auto st = Resync(**events, dir, path.string()); !st) return failed(st.error());
  announce();
  auto reg = ctx.OnDone([ev = events->get()] { ev->Wake(); });
  runtime::Debouncer debounce(clock, w.debounce, w.changed);
  while (!ctx.Done()) {
    auto got = (*events)->Wait(name);
    if (got == DirEvents::Got::kMatch) {
      debounce.Touch();
      // A failure here leaves the directory watched as before.
      (void)Resync(**events, dir, path.string());
    }
    if (got == DirEvents::Got::kWoken || got == DirEvents::Got::kFailed) break;
  }
  // The action may use what the caller frees once this returns.
  debounce.Stop();
  reg = {};
  return Ok();
}

}  // namespace kivo::fsutil
