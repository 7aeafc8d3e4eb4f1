/*
 * Runs a blocking find function on threads of its own and publishes the answer as one status under
 * the lock. Resolve goes through Take, which joins or starts a probe, and Wait, which sleeps until
 * that probe is done or the context ends. Run writes the status, sets the flag and wakes the
 * waiters; once a non-empty owner is stored, Take starts nothing more.
 */
#include "app/desktop/internal/appupdates/owner_probe.h"

namespace kivo::appupdates {

struct OwnerProbe::Probe {
  bool background = false;
  bool done = false;             // under the owner's mu_
  std::shared_ptr<Probe> retry;  // under the owner's mu_
};

OwnerProbe::OwnerProbe(std::function<Found()> find, std::function<void()> owner_changed)
    : find_(std::move(find)), owner_changed_(std::move(owner_changed)) {}

OwnerProbe::~OwnerProbe() {
  std::vector<std::thread> threads;
  {
    base::MutexLock l(mu_);
    // Run needs mu_ to finish, so the threads are moved out and joined without it; joining under
    // the lock would deadlock.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

UpdateStatus OwnerProbe::Current() const {
  base::MutexLock l(mu_);
  return status_;
}

void OwnerProbe::Store(const UpdateStatus& got) {
  base::MutexLock l(mu_);
  if (got.owner != status_.owner || got.supported != status_.supported) return;
  status_.auto_check_update = got.auto_check_update;
  status_.auto_download_update = got.auto_download_update;
  status_.available_version = got.available_version;
}

int OwnerProbe::Probes() const {
  base::MutexLock l(mu_);
  return probes_;
}

std::shared_ptr<OwnerProbe::Probe> OwnerProbe::Take(bool background, const std::shared_ptr<Probe>& previous) {
  base::MutexLock l(mu_);
  if (!status_.owner.empty()) return nullptr;
  // Tested before running_, so a caller that comes late gets the retry even when it has already
  // ended, and starts no third probe.
  if (previous && previous->retry) return previous->retry;
  std::shared_ptr<Probe> p = running_;
  if (!p) {
    p = std::make_shared<Probe>();
    p->background = background;
    running_ = p;
    ++probes_;
    threads_.emplace_back([this, p] { Run(p); });
  }
  if (previous) previous->retry = p;
  return p;
}

void OwnerProbe::Run(std::shared_ptr<Probe> p) {
  Found f = find_();
  {
    base::MutexLock l(mu_);
    status_.owner = f.owner;
    status_.supported = f.supported;
    if (running_ == p) running_.reset();
    p->done = true;
    cv_.SignalAll();
  }
  if (f.supported && owner_changed_) owner_changed_();
}

Status OwnerProbe::Wait(const runtime::Context& ctx, const std::shared_ptr<Probe>& p) {
  if (p) {
    // The callback takes mu_ so that its signal cannot fall between a waiter's test of ctx.Done()
    // and its sleep.
    auto woken = ctx.OnDone([this] {
      base::MutexLock l(mu_);
      cv_.SignalAll();
    });
    base::MutexLock l(mu_);
    while (!p->done && !ctx.Done()) cv_.Wait(mu_);
  }
  if (auto e = ctx.Err()) return Fail(*e);
  return Ok();
}

void OwnerProbe::StartBackground() { (void)Take(true, nullptr); }

Result<UpdateStatus> OwnerProbe::Resolve(const runtime::Context& ctx) {
  // Null when the owner is already known; Wait then checks only the context.
  std::shared_ptr<Probe> first = Take(false, nullptr);
  Status st = Wait(ctx, first);
  // A start-up probe that ended without an owner gets one shared retry.
  if (st && first && first->background) st = Wait(ctx, Take(false, first));
  if (!st) return Fail(st.error());
  return Current();
}

}  // namespace kivo::appupdates
