/*
 * Adapts cloudauth::Manager to the CloudSessionManager port: calls go on to the manager, and the
 * sessions that come back are turned into CloudSession by ToCloudSession. The adapter keeps no
 * session itself, so each view is a separate copy, judged by the clock at the time of the call and
 * not updated afterwards. The manager is shared, but the clock is held by reference and must
 * outlive the adapter.
 */
#include "app/service/internal/host/cloud_session.h"

namespace kivo::host {
namespace {

DeviceCredential ToCredential(const cloudauth::DeviceCredential& c) {
  return DeviceCredential{c.credential, c.relay_url, c.expires_at_ms, c.rotate_after_ms};
}

class ManagedCloudSession final : public CloudSessionManager {
 public:
  ManagedCloudSession(std::shared_ptr<cloudauth::Manager> m, runtime::Clock& clock) : m_(std::move(m)), clock_(clock) {}

  std::optional<CloudSession> Current() override {
    const int64_t now = clock_.NowMs();
    // The conversion runs inside the callback, so the snapshot reference is not used after Read
    // returns.
    return m_->Read([now](const cloudauth::Manager::Snapshot& snap) -> std::optional<CloudSession> {
      if (!snap.has) return std::nullopt;
      return ToCloudSession(snap.session, now);
    });
  }
  Result<std::optional<CloudSession>> Reload() override {
    auto l = m_->Reload();
    if (!l) return Fail(l.error());
    // Having no session is a success holding nullopt; only a failed reload is an error.
    return View(l->exists, l->session);
  }
  std::pair<std::optional<CloudSession>, bool> HandleRelayUnauthorized(const runtime::Context& ctx,
                                                                        const std::string& refused) override {
    auto o = m_->HandleRelayUnauthorized(ctx, refused);
    return {View(o.exists, o.session), o.done};
  }
  bool HandleFleetRelayUnauthorized(const runtime::Context& ctx, const std::string& origin,
                                    const std::string& refused) override {
    return m_->HandleFleetRelayUnauthorized(ctx, origin, refused);
  }
  bool EnsureRelayCredential(const runtime::Context& ctx, const std::string& origin, bool draining) override {
    auto u = draining ? m_->EnsureDrainingRelayCredential(ctx, origin, "") : m_->EnsureRelayCredential(ctx, origin, "");
    return u.usable;
  }
  Directory RelayDirectory(const runtime::Context& ctx, bool refresh) override {
    auto d = m_->RelayDirectory(ctx, refresh);
    // A missing trusted list becomes an empty one here, so ok is what tells a caller whether
    // discovery is in use.
    return Directory{d.recommended, d.trusted.value_or(std::vector<std::string>{}), d.discovery_mode};
  }
  Status EnsureDeviceCredential(const runtime::Context& ctx) override {
    auto c = m_->EnsureDeviceCredential(ctx);
    if (!c) return Fail(c.error());
    return Ok();
  }
  Rotation RotateIfDue(const runtime::Context& ctx) override {
    auto o = m_->RotateIfDue(ctx);
    // The session view is filled in even when the attempt failed, so a caller can act on the state
    // the failure left behind.
    Rotation r{View(o.exists, o.session), o.done, Ok()};
    if (o.error) r.result = Fail(*o.error);
    return r;
  }
  Status ClearDeviceCredential(const runtime::Context& ctx) override { return m_->ClearDeviceCredential(ctx); }

 private:
  std::optional<CloudSession> View(bool exists, const cloudauth::Session& s) {
    if (!exists) return std::nullopt;
    return ToCloudSession(s, clock_.NowMs());
  }

  const std::shared_ptr<cloudauth::Manager> m_;
  runtime::Clock& clock_;
};

}  // namespace

CloudSession ToCloudSession(const cloudauth::Session& s, int64_t now_ms) {
  CloudSession out;
  const std::string state = s.EffectiveState();
  // Three outcomes: active gives an empty state with the flag set, reauth_required keeps its name
  // with the flag clear, and any other state gives an empty state with the flag clear.
  out.state = state == cloudauth::kStateReauthRequired ? state : std::string();
  // The controller reads "active" from this flag.
  out.has_refresh_token = state == cloudauth::kStateActive;
  if (s.device_credential) out.credential = ToCredential(*s.device_credential);
  for (const auto& [origin, c] : s.relay_credentials) out.relay_credentials[origin] = ToCredential(c);
  out.trusted_origins = s.discovery.trusted_origins;
  // For a list that expired 1 ms ago the recommendation stays empty while trusted_origins is still
  // filled, so an outdated recommendation cannot ask for a rotation.
  if (s.discovery.Current(now_ms)) out.recommended_origin = s.discovery.recommended_origin;
  return out;
}

std::shared_ptr<CloudSessionManager> NewCloudSession(std::shared_ptr<cloudauth::Manager> m, runtime::Clock& clock) {
  return std::make_shared<ManagedCloudSession>(std::move(m), clock);
}

}  // namespace kivo::host
