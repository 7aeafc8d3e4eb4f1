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
};
// No cloud account in this build: never a session.
std::shared_ptr<CloudSessionManager> NewNoCloudSession();

class CloudRelayController final : public CloudRelay {
 public:
  struct Hooks {
    std::function<Status()> push_settings;  // a settings push with a background context
    std::function<void(const std::string& info)> emit_config;
    std::function<void(std::string_view event)> warn;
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
  // Whether a wake-up signal is pending (the rotation loop takes it).
  bool TakeWake();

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
};

std::string OfficialRelayOrigin(const std::optional<CloudSession>& s);

}  // namespace kivo::host
