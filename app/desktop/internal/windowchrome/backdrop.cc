/*
 * Makes the backdrop windows on demand, shows and hides them as a set and tears them down once,
 * beside a process-wide map from id to controller. Methods decide under the mutex, copy or swap
 * the handles out, and call the ops after releasing it, so an op may call back into the
 * controller. RegisterBackdrop hands the controller its id, which Cleanup later uses to leave the
 * map.
 */
#include "app/desktop/internal/windowchrome/backdrop.h"

#include <unordered_map>

namespace kivo::windowchrome {
namespace {

struct Registry {
  base::Mutex mu;
  uint64_t next GUARDED_BY(mu) = 1;
  std::unordered_map<uint64_t, std::shared_ptr<BackdropController>> map GUARDED_BY(mu);
};
Registry& Backdrops() {
  // Allocated once and never freed, so a handler that runs during process exit still finds a live
  // mutex and map.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

BackdropController::BackdropController(Handle panel, std::vector<uint64_t> panel_handlers, BackdropOps ops,
                                       std::function<void()> on_dismiss)
    : panel_(panel), handlers_(std::move(panel_handlers)), ops_(std::move(ops)), on_dismiss_(std::move(on_dismiss)) {}

void BackdropController::SetHandlers(std::vector<uint64_t> ids) {
  base::MutexLock lock(mu_);
  handlers_ = std::move(ids);
}

void BackdropController::SetId(uint64_t id) {
  base::MutexLock lock(mu_);
  id_ = id;
}

void BackdropController::Show() {
  bool need_windows;
  {
    base::MutexLock lock(mu_);
    if (destroyed_ || shown_) return;
    need_windows = windows_.empty();
  }
  std::vector<Handle> made;
  if (need_windows && ops_.monitors && ops_.create) {
    std::vector<Handle> monitors = ops_.monitors();
    if (monitors.empty()) monitors.push_back(nullptr);
    for (Handle m : monitors) {
      if (Handle w = ops_.create(m)) made.push_back(w);
    }
  }
  std::vector<Handle> windows;
  bool ended = false;
  {
    base::MutexLock lock(mu_);
    // The mutex was free while the windows were made, so the state has to be read again before
    // they are kept.
    if (destroyed_) {
      ended = true;  // ended while the windows were made: drop them
      windows.swap(made);
    } else {
      if (windows_.empty()) windows_ = std::move(made);
      // When no window could be made this stays false, and the next Show tries again.
      shown_ = !windows_.empty();
      windows = windows_;
    }
  }
  for (Handle w : windows) {
    if (ended && ops_.destroy) ops_.destroy(w);
    if (!ended && ops_.show) ops_.show(w);
  }
}

bool BackdropController::HideShown() {
  std::vector<Handle> windows;
  {
    base::MutexLock lock(mu_);
    if (destroyed_ || !shown_) return false;
    // The flag falls before any window is hidden, so of several presses in a row only the first
    // gets true and reaches on_dismiss_.
    shown_ = false;
    windows = windows_;
  }
  for (Handle w : windows) {
    if (ops_.hide) ops_.hide(w);
  }
  return true;
}

void BackdropController::Hide() { HideShown(); }

void BackdropController::HandleOutsideClick() {
  if (HideShown() && on_dismiss_) on_dismiss_();
}

void BackdropController::Cleanup(bool disconnect) {
  std::vector<uint64_t> handlers;
  std::vector<Handle> windows;
  uint64_t id;
  {
    base::MutexLock lock(mu_);
    if (destroyed_) return;
    destroyed_ = true;
    shown_ = false;
    handlers.swap(handlers_);
    windows.swap(windows_);
    id = id_;
  }
  // A controller that was never registered still has id 0, which is ignored.
  UnregisterBackdrop(id);
  if (disconnect && panel_ && !handlers.empty() && ops_.disconnect) ops_.disconnect(panel_, handlers);
  for (Handle w : windows) {
    if (ops_.destroy) ops_.destroy(w);
  }
}

uint64_t RegisterBackdrop(std::shared_ptr<BackdropController> c) {
  Registry& r = Backdrops();
  uint64_t id;
  {
    base::MutexLock lock(r.mu);
    id = r.next++;
    r.map[id] = c;
  }
  c->SetId(id);
  return id;
}

// The returned shared_ptr keeps the controller alive through the caller's use of it, even if a
// dismiss call unregisters it meanwhile.
std::shared_ptr<BackdropController> LookupBackdrop(uint64_t id) {
  if (id == 0) return nullptr;
  Registry& r = Backdrops();
  base::MutexLock lock(r.mu);
  auto it = r.map.find(id);
  return it == r.map.end() ? nullptr : it->second;
}

void UnregisterBackdrop(uint64_t id) {
  if (id == 0) return;
  Registry& r = Backdrops();
  base::MutexLock lock(r.mu);
  r.map.erase(id);
}

}  // namespace kivo::windowchrome
