#include "internal/fsutil/dir_watch.h"

#include <sys/inotify.h>

#include <filesystem>

#include "internal/fsutil/dir_events.h"
#include "internal/runtime/debounce.h"

namespace kivo::fsutil {
namespace {

// A write in place is seen when its writer closes the file (IN_CLOSE_WRITE),
// never per write: the watched directory is the profile's, where the
// databases and the audit segments are written many times a second, and an
// IN_MODIFY for each of those writes kept this thread waking for nothing
// (a sixth of the service's CPU time under a stream of submissions).
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;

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
  if (auto st = (*events)->Add(dir, kMask); !st) return failed(st.error());
  announce();
  auto reg = ctx.OnDone([ev = events->get()] { ev->Wake(); });
  runtime::Debouncer debounce(clock, w.debounce, w.changed);
  while (!ctx.Done()) {
    auto got = (*events)->Wait(name);
    if (got == DirEvents::Got::kMatch) debounce.Touch();
    if (got == DirEvents::Got::kWoken || got == DirEvents::Got::kFailed) break;
  }
  // The action may use what the caller frees once this returns.
  debounce.Stop();
  reg = {};
  return Ok();
}

}  // namespace kivo::fsutil
