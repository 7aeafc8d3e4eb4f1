// DirWatch: follows one file by name through changes of its directory, and
// runs an action once a debounce delay after the last change of a burst.
//
// Every way other programs replace a file is seen: a write in place, a
// rename of a finished temporary file over it ("rename into place"), a
// removal and a re-creation. The file is followed on its inode, and its
// directory only for renames into it (and creations while the file is
// missing), so writes of other files there do not wake the watch; a rename
// of another name into the directory wakes it and is ignored. A queue
// overflow of the kernel counts as a change, since what was lost may have
// been ours.
//
// Time comes from the clock seam (the debounce is a runtime::Debouncer), so
// tests drive the delay with a FakeClock. The inotify part is DirEvents.
//
// Thread-safety: RunDirWatch blocks its caller's task until the context
// ends; the action runs on the clock's timer thread, never twice at once,
// and never after RunDirWatch has returned.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::fsutil {

struct DirWatch {
  std::string path;            // the file followed; its directory is watched
  runtime::Duration debounce;  // quiet time after the last change
  std::function<void()> changed;
};

// Fails at once, with `what` leading the message, when the directory cannot
// be watched. `watching`, when given, runs exactly once: when the watch is
// in place or has failed, so a caller can announce readiness only after
// changes will be seen.
Status RunDirWatch(const runtime::Context& ctx, const DirWatch& w, runtime::Clock& clock, std::string_view what,
                   const std::function<void()>& watching = {});

}  // namespace kivo::fsutil
