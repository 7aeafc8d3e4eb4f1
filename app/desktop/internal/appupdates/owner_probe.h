// The helper's knowledge of who owns updates: empty until the first probe
// has finished, then fixed for the helper's life. A probe runs on a thread
// of this object; every caller that asks while one runs waits for that one.
// A caller that found the helper's own start-up (background) probe running
// and still sees no owner afterwards starts one retry, shared by all such
// callers.
//
// Thread-safety: every method may be called from any thread; the state is
// under `mu_`, the probe's work (files, environment) runs without it. The
// owner-changed hook is called from the probe's thread after the lock is
// released. The destructor waits for a running probe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"

namespace kivo::appupdates {

struct UpdateStatus {
  bool supported = false;
  std::string owner;
  bool auto_check_update = false, auto_download_update = false;
  std::string available_version;
  bool operator==(const UpdateStatus&) const = default;
};

class OwnerProbe {
 public:
  struct Found {
    std::string owner;
    bool supported = false;  // an identity could be built
  };
  OwnerProbe(std::function<Found()> find, std::function<void()> owner_changed);
  ~OwnerProbe();
  OwnerProbe(const OwnerProbe&) = delete;
  OwnerProbe& operator=(const OwnerProbe&) = delete;

  UpdateStatus Current() const;
  // Takes the service's preferences and available version from `got` when
  // it speaks of the owner known now: a status read before the owner was
  // decided must not undo the probe's result.
  void Store(const UpdateStatus& got);
  // The helper's start-up probe; returns at once.
  void StartBackground();
  // Waits for the owner as the helper's "resolve-update-owner" does: the
  // status, with the context's error when it ended first.
  Result<UpdateStatus> Resolve(const runtime::Context& ctx);
  // How many probes have run (for tests).
  int Probes() const;

  struct Probe;

 private:
  std::shared_ptr<Probe> Take(bool background, const std::shared_ptr<Probe>& previous);
  void Run(std::shared_ptr<Probe> p);
  Status Wait(const runtime::Context& ctx, const std::shared_ptr<Probe>& p);

  std::function<Found()> find_;
  std::function<void()> owner_changed_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  UpdateStatus status_ GUARDED_BY(mu_);
  std::shared_ptr<Probe> running_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  int probes_ GUARDED_BY(mu_) = 0;
};

}  // namespace kivo::appupdates
