/*
 * Keeps a configuration manager for one path and re-reads it on each request and on watched
 * changes. Separately, a one-slot mailbox hands reactions from PostChange to a waiter in
 * TakeChange. Open must come first: without a manager, reads return nullopt and watching does
 * nothing.
 */
#include "app/desktop/cmd/kivo-desktop/helper_config.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "internal/fsutil/dir_watch.h"

namespace kivo::desktop {

using namespace std::chrono_literals;

// Quiet time after the last write of the configuration file before it is
// read again: an editor's save is a burst of events.
constexpr auto kConfigDebounce = 150ms;

void HelperConfig::Open() {
  if (auto m = localconfig::Manager::Open(path_, localconfig::ManagerOptions{}); m) {
    manager_ = std::move(*m);
  } else {
    std::fprintf(stderr, "helper: configuration: %s\n", m.error().Text().c_str());
  }
  unwatched_.store(!manager_);
}

std::optional<localconfig::Config> HelperConfig::Current() {
  if (!manager_) return std::nullopt;
  // Held across reload and read, so the watch callback and other callers cannot interleave; a
  // reload error is ignored.
  base::MutexLock l(read_mu_);
  (void)manager_->Reload();
  return manager_->Current();
}

void HelperConfig::SetOnChange(localconfig::Manager::ChangeFn fn) {
  if (manager_) manager_->SetOnChange(std::move(fn));
}

void HelperConfig::Watch(const runtime::Context& ctx) {
  if (!manager_) return;
  Status st = fsutil::RunDirWatch(ctx, fsutil::DirWatch{path_, kConfigDebounce, [this] { (void)Current(); }},
                                  runtime::SystemClock(), "configuration watch");
  if (!st) {
    std::fprintf(stderr, "helper: %s\n", st.error().Text().c_str());
    unwatched_.store(true);
  }
}

void HelperConfig::PostChange(ConfigReaction r) {
  base::MutexLock l(change_mu_);
  // An untaken reaction is overwritten, but its prewarm request survives: true then false is taken
  // as true.
  if (change_ && change_->prewarm_panel) r.prewarm_panel = true;
  change_ = r;
  change_cv_.Signal();
}

std::optional<ConfigReaction> HelperConfig::TakeChange(const runtime::Context& ctx) {
  // Locking here keeps a cancellation from slipping between the loop's check and its wait.
  auto woken = ctx.OnDone([this] {
    base::MutexLock l(change_mu_);
    change_cv_.SignalAll();
  });
  base::MutexLock l(change_mu_);
  while (!change_ && !ctx.Done()) change_cv_.Wait(change_mu_);
  // Cancellation wins over a pending change, which stays in the slot.
  if (ctx.Done()) return std::nullopt;
  return std::exchange(change_, std::nullopt);
}

}  // namespace kivo::desktop
