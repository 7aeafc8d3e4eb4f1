// The cloud relay controller's decisions: whether the official relay is in
// use, which access key the relay client sends to an origin, what a refused
// key leads to, whether the engine's relay is held off in the pushed
// settings, and when `sync.relay.enabled` is switched off in config.toml
// because nothing could authenticate to the official relay.
//
// Everything is recomputed on each call from the configuration, the
// environment (KIVO_RELAY_URL, KIVO_RELAY_ACCESS_KEY, KIVO_CLOUD_URL) and
// the cloud session, which belongs to the cloud account component and is
// reached through CloudSessionManager; its least form has no session.
//
// Thread-safety: op_mu_ serialises the reconcile passes and refused-key
// handling, disable_mu_ the rewriting of config.toml, state_mu_ the
// recorded engine relay state; AccessKey and the directory operations take
// no controller lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/service/internal/host/neighbours.h"
#include "internal/base/mutex.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::host {

// The official relay service's origin: a build setting.
inline constexpr std::string_view kDefaultOfficialRelayOrigin = "https://relay.kivo.app";

// "relaycrypto: invalid relay origin" unless http(s) with a host and no
// user, query or fragment; lower-cased scheme and host, default port
// dropped, trailing slashes of the path removed.
Result<std::string> NormalizeRelayOrigin(std::string_view url);

struct DeviceCredential {
  std::string credential;
  std::string relay_url;
  int64_t expires_at_ms = 0;
  int64_t rotate_after_ms = 0;
};

struct CloudSession {
  std::string state;  // "reauth_required" or empty
  bool has_refresh_token = false;
  std::optional<DeviceCredential> credential;
  std::map<std::string, DeviceCredential> relay_credentials;
  std::optional<std::vector<std::string>> trusted_origins;  // present: the session has discovery
  std::string recommended_origin;

  std::string EffectiveState() const;
  bool HasActiveCredential(int64_t now_ms) const;
  // The discovery recommends another relay than the credential's (or there
  // is no credential), no credential is active, or its rotate-after time
  // has come.
  bool NeedsRotation(int64_t now_ms) const;
  std::optional<DeviceCredential> RelayCredential(std::string_view origin, int64_t now_ms) const;
};

class CloudSessionManager {
 public:
  virtual ~CloudSessionManager() = default;
  virtual std::optional<CloudSession> Current() = 0;
  virtual Result<std::optional<CloudSession>> Reload() = 0;
  // The session after the attempt, and whether a new or different
  // credential is in place.
  virtual std::pair<std::optional<CloudSession>, bool> HandleRelayUnauthorized(const runtime::Context& ctx,
                                                                                const std::string& refused) = 0;
  virtual bool HandleFleetRelayUnauthorized(const runtime::Context& ctx, const std::string& origin,
                                            const std::string& refused) = 0;
  virtual bool EnsureRelayCredential(const runtime::Context& ctx, const std::string& origin, bool draining) = 0;
  struct Directory {
    std::string recommended;
    std::vector<std::string> trusted;
    bool ok = false;
  };
  virtual Directory RelayDirectory(const runtime::Context& ctx, bool refresh) = 0;
  // --- credential rotation and clean-up ---
  // The active session's primary device credential, provisioned or
  // rotated at the cloud when missing or due.
  virtual Status EnsureDeviceCredential(const runtime::Context& ctx) = 0;
  struct Rotation {
    std::optional<CloudSession> session;  // after the attempt
    bool rotated = false;
    Status result;
  };
  virtual Rotation RotateIfDue(const runtime::Context& ctx) = 0;
  // Revokes the device's relay credentials at the cloud and forgets them.
  virtual Status ClearDeviceCredential(const runtime::Context& ctx) = 0;
};
// No cloud account in this build: never a session.
std::shared_ptr<CloudSessionManager> NewNoCloudSession();

class CloudRelayController final : public CloudRelay {
 public:
  struct Hooks {
    std::function<Status()> push_settings;  // a settings push with a background context
    std::function<void(const std::string& info)> emit_config;
    std::function<void(std::string_view event)> warn;
    // Wakes the engine's relay loops after the credentials changed; empty
    // while the engine has no relay coordinator.
    std::function<void()> notify_relay_auth;
  };
  CloudRelayController(localconfig::Manager* cfg, std::shared_ptr<CloudSessionManager> mgr, Hooks hooks,
                       runtime::Clock& clock = runtime::SystemClock());

  // --- for the engine's relay client ---
  std::optional<std::string> AccessKey(const std::string& origin);
  bool OnUnauthorized(const runtime::Context& ctx, const std::string& origin, const std::string& refused);
  CloudSessionManager::Directory RelayDirectory(const runtime::Context& ctx, bool refresh);
  bool EnsureRelayOrigin(const runtime::Context& ctx, const std::string& origin);
  void EnsureDrainingRelayOrigin(const runtime::Context& ctx, const std::string& origin);

  // --- CloudRelay ---
  void ReconcileSync(bool direct) override;
  void ApplyRelayGuard(engine::Settings& s) override;
  bool OfficialMode(const localconfig::Config& c) const override;
  void Nudge() override;

  bool ReconcileAfterSave() override;
  bool DisableOfficialRelayIfNoFallback();
  void HandleAuthoritativeRevocation();
  bool ShouldHoldEngineOfficialRelay(const localconfig::Config& c);
  bool ShouldDisableOfficialRelayInConfig(const localconfig::Config& c);
  bool engine_relay_held();
  std::string engine_relay_url();
  // Whether a wake-up signal is pending (the rotation loop takes it).
  bool TakeWake();
  // The relay URL a settings push would give the engine now.
  std::string DesiredOfficialEngineURL(const std::optional<CloudSession>& s, int64_t now_ms,
                                       const localconfig::Config& c);
  // A retry time that a reconcile pass asks of the rotation loop (taking
  // clears it).
  void SetPendingRetryAt(std::optional<runtime::TimePoint> t);
  std::optional<runtime::TimePoint> TakePendingRetryAt();

  // --- the rotation loop and the session-file watch (relay_rotation.cc) ---
  // What the loop keeps between passes.
  struct LoopState {
    bool last_official = false;
    runtime::Duration backoff{0};
    std::optional<runtime::TimePoint> retry_at;
  };
  LoopState NewLoopState();
  // One pass; returns the delay until the next one, if any.
  std::optional<runtime::Duration> RotationPass(const runtime::Context& ctx, LoopState& st);
  // Runs passes until the context ends: one at start, then one per timer
  // expiry or wake-up signal.
  void RunRotationLoop(const runtime::Context& ctx);
  // Whether the loop sleeps with nothing to wake it yet: its pass is done
  // and its timer armed. A test on a fake clock moves time only then, as a
  // step taken during a pass would shift the timer the pass then arms.
  bool RotationLoopAsleep();
  // Follows `dir`/cloud-session.json until the context ends; returns at
  // once when no watch can be set up.
  // `watching`, when given, runs once the watch is in place (or failed).
  void WatchSessionFile(const runtime::Context& ctx, const std::string& dir,
                        const std::function<void()>& watching = {});
  // The debounced reaction to a change of the session file.
  void SessionFileChanged(const runtime::Context& ctx);

 private:
  std::string StaticKey(const localconfig::Config& c) const;
  std::string StaticFallbackOrigin(const localconfig::Config& c) const;
  bool DiscoveryEnabled(const localconfig::Config& c) const;

  localconfig::Manager* const cfg_;
  const std::shared_ptr<CloudSessionManager> mgr_;
  const Hooks hooks_;
  runtime::Clock& clock_;
  base::Mutex op_mu_;
  base::Mutex disable_mu_;
  base::Mutex state_mu_;
  bool engine_relay_held_ GUARDED_BY(state_mu_) = false;
  std::string engine_relay_url_ GUARDED_BY(state_mu_);
  bool wake_ GUARDED_BY(state_mu_) = false;
  std::optional<runtime::TimePoint> pending_retry_at_ GUARDED_BY(state_mu_);
  bool timer_fired_ GUARDED_BY(state_mu_) = false;
  bool loop_waiting_ GUARDED_BY(state_mu_) = false;
  // The rotation loop sleeps on this; Nudge and its timer wake it.
  base::CondVar wake_cv_;
};

// Whether anything the engine's relay depends on changed between two
// readings of the session: its presence, the credential key, the official
// relay origin or the effective state.
bool CredChanged(const std::optional<CloudSession>& before, const std::optional<CloudSession>& after);
// The delay until the next rotation-loop pass (none: only a wake-up).
std::optional<runtime::Duration> NextRotationDelay(const std::optional<CloudSession>& s, runtime::Duration backoff,
                                                   std::optional<runtime::TimePoint> retry_at, bool official,
                                                   const localconfig::Config& c, bool engine_relay_held,
                                                   runtime::TimePoint now);

inline constexpr runtime::Duration kRotationFirstBackoff = std::chrono::milliseconds(500);
inline constexpr runtime::Duration kRotationMaxBackoff = std::chrono::seconds(300);
inline constexpr runtime::Duration kRotationMinDelay = std::chrono::milliseconds(100);
inline constexpr runtime::Duration kSessionFileDebounce = std::chrono::milliseconds(100);

std::string OfficialRelayOrigin(const std::optional<CloudSession>& s);

}  // namespace kivo::host
