// The relay key rotation loop of the cloud relay controller: rotates the
// device credential before it is due, retries failed rotations with
// back-off, clears cloud credentials the configured relay does not need,
// switches the official relay off when nothing can authenticate to it, and
// pushes settings whenever what the engine's relay depends on changed.
#include <algorithm>

#include "app/service/internal/host/cloud_relay.h"

namespace kivo::host {
namespace {

using std::chrono::milliseconds;

constexpr auto kRotateTimeout = std::chrono::seconds(25);
constexpr auto kClearTimeout = std::chrono::seconds(3);
// Applies only to a credential that has an expiry but no rotate-after time: one that expires in an
// hour is then due in 59 minutes.
constexpr int64_t kRotateBeforeExpiryMs = 60'000;

// Empty both without a session and without a credential, so the comparison below needs no check
// for either.
std::string CredentialKey(const std::optional<CloudSession>& s) {
  return s && s->credential ? s->credential->credential : std::string();
}

}  // namespace

bool CredChanged(const std::optional<CloudSession>& before, const std::optional<CloudSession>& after) {
  if (before.has_value() != after.has_value()) return true;
  // Past the first test both are present or both are missing, so this one check makes the
  // dereferences below valid.
  if (!before) return false;
  return CredentialKey(before) != CredentialKey(after) || OfficialRelayOrigin(before) != OfficialRelayOrigin(after) ||
         before->EffectiveState() != after->EffectiveState();
}

// Returns the wait until the next pass, or nullopt when only a wake-up should run one. The retry
// time or the due time gives the first candidate, and the expiry can only shorten it.
std::optional<runtime::Duration> NextRotationDelay(const std::optional<CloudSession>& s, runtime::Duration backoff,
                                                   std::optional<runtime::TimePoint> retry_at, bool official,
                                                   const localconfig::Config& c, bool engine_relay_held,
                                                   runtime::TimePoint now) {
  const int64_t now_ms = runtime::ToUnixMs(now);
  std::optional<runtime::Duration> d;
  // The back-off replaces the due time: an overdue credential would otherwise ask for the minimum
  // delay after every failure.
  if (backoff > runtime::Duration::zero() && retry_at) {
    d = std::max<runtime::Duration>(*retry_at - now, kRotationMinDelay);
  } else if (s && s->EffectiveState() == "active" && s->credential && c.sync.enabled && c.sync.relay.enabled &&
             official) {
    const DeviceCredential& cred = *s->credential;
    int64_t due = cred.rotate_after_ms > 0   ? cred.rotate_after_ms
                  : cred.expires_at_ms > 0 ? cred.expires_at_ms - kRotateBeforeExpiryMs
                                           : 0;
    if (due > 0) d = std::max<runtime::Duration>(milliseconds(due - now_ms), kRotationMinDelay);
  }
  // Wake right after the credential expires: that pass finds it gone and
  // the push holds the engine's relay off.
  if (!engine_relay_held && official && c.sync.relay.enabled && s && s->HasActiveCredential(now_ms) &&
      s->credential->expires_at_ms > 0) {
    // Counted to one millisecond past the expiry, so 10,000 ms left gives 10,001 ms. The floor
    // here is zero, not kRotationMinDelay.
    runtime::Duration expiry =
        std::max<runtime::Duration>(milliseconds(s->credential->expires_at_ms + 1 - now_ms), runtime::Duration::zero());
    if (!d || expiry < *d) d = expiry;
  }
  return d;
}

CloudRelayController::LoopState CloudRelayController::NewLoopState() {
  LoopState st;
  st.last_official = OfficialMode(cfg_->Current());
  return st;
}

// Decides under op_mu_ and acts after releasing it: the config switch-off and the hooks run
// outside the locked block, steered by the two flags.
std::optional<runtime::Duration> CloudRelayController::RotationPass(const runtime::Context& ctx, LoopState& st) {
  bool push = false, switch_off = false;
  std::optional<CloudSession> session;
  {
    base::MutexLock l(op_mu_);
    const runtime::TimePoint now = clock_.Now();
    const int64_t now_ms = runtime::ToUnixMs(now);
    // Must be read before Reload, which may replace the manager's copy; CredChanged needs the
    // state from before.
    std::optional<CloudSession> old = mgr_->Current();
    auto reloaded = mgr_->Reload();
    const localconfig::Config c = cfg_->Current();
    if (!reloaded) {
      // Nothing is decided on a session that could not be read.
      session = std::move(old);
    } else {
      session = std::move(*reloaded);
      const bool official = OfficialMode(c);
      const bool cred = CredChanged(old, session);
      // A back-off belongs to the mode and credential it was earned with, so a change of either
      // drops it together with a pending retry. A mode change alone sets no push at this point.
      if (official != st.last_official || cred) {
        SetPendingRetryAt(std::nullopt);
        push = cred;
        st.backoff = runtime::Duration::zero();
        st.retry_at.reset();
      }
      st.last_official = official;
      // Taking the pending time consumes it, and it can only move the retry later. The back-off
      // must not stay zero, since NextRotationDelay ignores retry_at then.
      if (auto pending = TakePendingRetryAt(); pending && (!st.retry_at || *st.retry_at < *pending)) {
        st.retry_at = pending;
        if (st.backoff == runtime::Duration::zero()) st.backoff = kRotationFirstBackoff;
      }
      auto reset = [&st] {
        st.backoff = runtime::Duration::zero();
        st.retry_at.reset();
      };
      const bool no_fallback = c.sync.relay.enabled && StaticKey(c).empty();
      const std::string state = session ? session->EffectiveState() : std::string();
      if (official) {
        if (!session || state == "reauth_required") {
          switch_off = no_fallback;
          reset();
        } else if (state == "active") {
          if (!c.sync.enabled || !c.sync.relay.enabled || !session->NeedsRotation(now_ms)) {
            reset();
          } else if (st.retry_at && now < *st.retry_at) {
            // Waiting for the retry time.
          } else {
            auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, kRotateTimeout, &clock_);
            CloudSessionManager::Rotation r = mgr_->RotateIfDue(rctx);
            cancel();
            session = std::move(r.session);
            if (session && session->EffectiveState().empty()) session.reset();
            st.retry_at.reset();
            if (r.result) {
              push = push || r.rotated;
              st.backoff = runtime::Duration::zero();
            } else if (session && session->EffectiveState() == "reauth_required") {
              // Retrying ends here: retry_at is already reset, and a session that is not active
              // gets no rotation timer from NextRotationDelay.
              switch_off = no_fallback;
              st.backoff = runtime::Duration::zero();
            } else {
              // Grows from 500 ms to 1 s, 2 s and so on up to 256 s, then stays at 300 s.
              st.backoff = st.backoff == runtime::Duration::zero()
                               ? kRotationFirstBackoff
                               : std::min<runtime::Duration>(st.backoff * 2, kRotationMaxBackoff);
              // Counted from a fresh clock reading, because the attempt may have used much of its
              // 25 s since `now` was taken.
              st.retry_at = clock_.Now() + st.backoff;
            }
          }
        }
      } else {
        if (state == "active" && (session->credential || !session->relay_credentials.empty())) {
          auto [cctx, cancel] = runtime::Context::WithTimeout(ctx, kClearTimeout, &clock_);
          (void)mgr_->ClearDeviceCredential(cctx);  // the next pass tries again while they remain
          cancel();
          session = mgr_->Current();
          push = true;
        }
        reset();
      }
      const bool hold = ShouldHoldEngineOfficialRelay(c);
      const std::string want = DesiredOfficialEngineURL(session, now_ms, c);
      base::MutexLock s(state_mu_);
      // Catches what the branches above did not flag, such as a credential that expired without
      // being replaced. The locks nest op_mu_ before state_mu_; taking them the other way round
      // elsewhere could deadlock.
      if (hold != engine_relay_held_ || want != engine_relay_url_) push = true;
    }
  }
  // Comes before the push, so that settings built from the config already carry the switched-off
  // relay.
  if (switch_off) (void)DisableOfficialRelayIfNoFallback();
  if (push && hooks_.push_settings) {
    (void)hooks_.push_settings();
    if (!engine_relay_held() && hooks_.notify_relay_auth) hooks_.notify_relay_auth();
  }
  // Read again because the switch-off above may have rewritten the config.
  const localconfig::Config c = cfg_->Current();
  return NextRotationDelay(session, st.backoff, st.retry_at, OfficialMode(c), c, engine_relay_held(), clock_.Now());
}

void CloudRelayController::RunRotationLoop(const runtime::Context& ctx) {
  LoopState st = NewLoopState();
  auto done = ctx.OnDone([this] {
    base::MutexLock l(state_mu_);
    wake_cv_.SignalAll();
  });
  std::shared_ptr<runtime::Timer> timer;
  while (!ctx.Done()) {
    std::optional<runtime::Duration> delay = RotationPass(ctx, st);
    // The old timer is stopped before the flag is cleared and armed again only afterwards, so a
    // stale tick is dropped and a new one is kept. wake_ is left alone: a wake-up set during the
    // pass skips the wait below.
    if (timer) timer->Stop();
    {
      base::MutexLock l(state_mu_);
      timer_fired_ = false;  // a tick that already fired is discarded
    }
    if (delay) {
      if (!timer) {
        timer = clock_.AfterFunc(*delay, [this] {
          base::MutexLock l(state_mu_);
          timer_fired_ = true;
          wake_cv_.SignalAll();
        });
      } else {
        timer->Reset(*delay);
      }
    }
    base::MutexLock l(state_mu_);
    loop_waiting_ = true;
    while (!wake_ && !timer_fired_ && !ctx.Done()) wake_cv_.Wait(state_mu_);
    loop_waiting_ = false;
    wake_ = false;
    timer_fired_ = false;
  }
  if (timer) timer->Stop();
}

bool CloudRelayController::RotationLoopAsleep() {
  base::MutexLock l(state_mu_);
  // loop_waiting_ alone is not enough: between a signal and the thread's return from Wait it is
  // still true, although a pass is about to run.
  return loop_waiting_ && !wake_ && !timer_fired_;
}

}  // namespace kivo::host
