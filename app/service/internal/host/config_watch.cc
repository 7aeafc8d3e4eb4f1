/*
 * Runs a debounced directory watch on the manager's path; the callback holds the manager by
 * reference and drops the status of Reload.
 */
#include "app/service/internal/host/config_watch.h"

#include "internal/fsutil/dir_watch.h"

namespace kivo::host {

Status WatchConfig(const runtime::Context& ctx, localconfig::Manager& m, runtime::Clock& clock,
                   const std::function<void()>& watching) {
  return fsutil::RunDirWatch(ctx, fsutil::DirWatch{m.path(), kConfigDebounce, [&m] { (void)m.Reload(); }}, clock,
                             "config", watching);
}

}  // namespace kivo::host
