// Follows the profile's cloud session file without looking at it on a
// timer: an inotify watch on the profile folder tells the window when
// another program (`kivo cloud login`, the service's token refresh, a
// sign-out elsewhere) writes, replaces or removes the file, so an idle
// cloud page draws nothing while nothing changes and shows a change at
// once. Where the folder cannot be watched the page keeps looking at the
// file every 400 ms while it shows (cloud_settings.cc).
//
// Thread-safety: the watch runs one thread of its own, which calls the
// change hook; Changed, alive and the destructor may be called from any
// other thread (the window's UI thread).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/fsutil/confined_root.h"

namespace kivo::desktopui {

class cloudSessionWatch {
 public:
  // Watches the file `name` in the folder `dir`; `changed` runs on the
  // watch's thread after each change (it must return at once). Null when
  // the folder cannot be watched.
  static std::shared_ptr<cloudSessionWatch> Start(const std::string& dir, const std::string& name,
                                                  std::function<void()> changed);
  ~cloudSessionWatch();
  cloudSessionWatch(const cloudSessionWatch&) = delete;
  cloudSessionWatch& operator=(const cloudSessionWatch&) = delete;

  // True once after each change (or after the watch was lost) since the
  // last call.
  bool Changed() { return changed_.exchange(false, std::memory_order_acq_rel); }
  // False once the watch is gone (its folder removed or moved, the event
  // queue overflowed): the page then looks at the file on its timer.
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  const std::string& dir() const { return dir_; }

 private:
  cloudSessionWatch(std::string dir, std::string name, std::function<void()> changed);
  void Run();

  const std::string dir_, name_;
  const std::function<void()> notify_;
  fsutil::UniqueFd inotify_, stop_r_, stop_w_;
  std::atomic<bool> changed_{false}, alive_{true};
  std::thread thread_;
};

}  // namespace kivo::desktopui
