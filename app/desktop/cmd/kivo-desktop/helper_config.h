// The helper's configuration: the file as it is on disk now (nothing else
// refreshes it: each read loads it again, and a file that does not load
// keeps the last good one), its watch, and the queue of accepted changes
// for the reaction task, which takes the latest (a burst is applied once,
// with a Quick Panel pre-start any of them asked for kept).
//
// A directory that cannot be watched (or a file that never opened) leaves
// the file to be read again on each supervision tick instead: Unwatched
// says so.
//
// Thread-safety: every method from any thread after Open; Watch and
// TakeChange each on a thread of their own until the context ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop/cmd/kivo-desktop/config_reaction.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

class HelperConfig {
 public:
  explicit HelperConfig(std::string path) : path_(std::move(path)) {}
  HelperConfig(const HelperConfig&) = delete;
  HelperConfig& operator=(const HelperConfig&) = delete;

  void Open();
  std::optional<localconfig::Config> Current();
  bool Unwatched() const { return unwatched_.load(); }
  // Called with each change the manager accepts, on the thread of the
  // read that found it (which may hold the configuration's lock); null
  // stops the calls.
  void SetOnChange(localconfig::Manager::ChangeFn fn);
  // Reads the file after each settled write until `ctx` ends.
  void Watch(const runtime::Context& ctx);

  // Queues a reaction for TakeChange, keeping a pending pre-start.
  void PostChange(ConfigReaction r);
  // The latest queued reaction; none once `ctx` has ended.
  std::optional<ConfigReaction> TakeChange(const runtime::Context& ctx);

 private:
  const std::string path_;
  std::unique_ptr<localconfig::Manager> manager_;
  base::Mutex read_mu_;
  std::atomic<bool> unwatched_{false};
  base::Mutex change_mu_;
  base::CondVar change_cv_;
  std::optional<ConfigReaction> change_ GUARDED_BY(change_mu_);
};

}  // namespace kivo::desktop
