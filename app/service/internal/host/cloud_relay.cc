/*
 * Decides which relay origin is in use, which key may be sent to it, and when the official relay
 * must be held back or switched off for lack of a credential. Origins are normalised first and
 * then compared as plain strings. Choices combine the configuration, the environment and the cloud
 * session, with an explicit relay URL going before the session's. Session work in OnUnauthorized
 * and the two reconcile methods is serialised by op_mu_, while state_mu_ guards the small values
 * left for other threads: the wake flag, the retry time and the engine's relay state. Config
 * writes happen after op_mu_ is released.
 */
#include "app/service/internal/host/cloud_relay.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/urlparse/urlparse.h"

namespace kivo::host {
namespace {

constexpr int kDisableAttempts = 5;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// An unset variable and a blank one both give an empty string, so callers need a single test.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? Trim(v) : std::string();
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool RelayOn(const localconfig::Config& c) { return c.sync.enabled && c.sync.relay.enabled; }

// An advertised relay must be https with a host.
std::string NormalizeAdvertised(std::string_view url) {
  // Failure is an empty string, which equals no normalised origin. An http origin therefore ends
  // up the same as unparsable text.
  auto o = NormalizeRelayOrigin(url);
  if (!o || !o->starts_with("https://")) return {};
  return *o;
}

class NoCloudSession final : public CloudSessionManager {
 public:
  std::optional<CloudSession> Current() override { return std::nullopt; }
  // Success with no session, not an error: ReconcileSync goes on and treats it as signed out,
  // where an error would make it stop.
  Result<std::optional<CloudSession>> Reload() override { return std::optional<CloudSession>(); }
  std::pair<std::optional<CloudSession>, bool> HandleRelayUnauthorized(const runtime::Context&,
                                                                        const std::string&) override {
    return {std::nullopt, false};
  }
  bool HandleFleetRelayUnauthorized(const runtime::Context&, const std::string&, const std::string&) override {
    return false;
  }
  bool EnsureRelayCredential(const runtime::Context&, const std::string&, bool) override { return false; }
  Directory RelayDirectory(const runtime::Context&, bool) override { return {}; }
  // Without a session nothing is ever active: the callers never get here.
  Status EnsureDeviceCredential(const runtime::Context&) override { return Fail(NoAccount()); }
  Rotation RotateIfDue(const runtime::Context&) override { return {std::nullopt, false, Fail(NoAccount())}; }
  Status ClearDeviceCredential(const runtime::Context&) override { return Fail(NoAccount()); }

 private:
  static Error NoAccount() { return Error::Coded("unavailable", "the cloud account is not part of this build"); }
};

// Both limits also bound how long ReconcileSync keeps op_mu_ during a cloud call.
constexpr auto kEnsureTimeout = std::chrono::seconds(10);
constexpr auto kClearTimeout = std::chrono::seconds(3);

}  // namespace

// Gives one spelling per origin so that string equality is enough elsewhere. Under https, host
// "Relay" with port 443 and path "/a//" becomes host "relay", no port and path "/a". User info, a
// query or a fragment is refused, not dropped.
Result<std::string> NormalizeRelayOrigin(std::string_view text) {
  auto bad = [] { return Fail(Error::New("relaycrypto: invalid relay origin")); };
  auto u = urlparse::Parse(Trim(text));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_userinfo || u->has_query ||
      u->has_fragment)
    return bad();
  std::string host = Lower(u->host);
  // An IPv6 host such as ::1 needs its brackets back, or its colons would run into the port.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string port = u->port;
  // The default port is dropped only for its own scheme: https with port 80 keeps ":80".
  if ((u->scheme == "https" && port == "443") || (u->scheme == "http" && port == "80")) port.clear();
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return u->scheme + "://" + host + (port.empty() ? "" : ":" + port) + path;
}

std::string CloudSession::EffectiveState() const {
  // Checked first because it wins even when a refresh token is still held. Other state texts do
  // not count; the refresh token then decides.
  if (state == "reauth_required") return "reauth_required";
  return has_refresh_token ? "active" : "";
}

bool CloudSession::HasActiveCredential(int64_t now_ms) const {
  if (EffectiveState() != "active" || !credential || Trim(credential->credential).empty()) return false;
  if (!credential->relay_url.empty() && NormalizeAdvertised(credential->relay_url).empty()) return false;
  // An expiry of 0 means none. The limit is exclusive: with expires_at_ms 1000 the credential is
  // good at 999 and gone at 1000.
  return credential->expires_at_ms == 0 || credential->expires_at_ms > now_ms;
}

// Also true for a session that is not active, through HasActiveCredential, so callers check the
// state first. A rotate_after_ms of 0 sets no time; with 1000, rotation is due from 1000 on.
bool CloudSession::NeedsRotation(int64_t now_ms) const {
  // A credential for a relay other than the recommended one is replaced even if it has not
  // expired.
  if (trusted_origins && !recommended_origin.empty()) {
    if (!credential) return true;
    std::string relay =
        credential->relay_url.empty() ? std::string(kDefaultOfficialRelayOrigin) : NormalizeAdvertised(credential->relay_url);
    if (relay != recommended_origin) return true;
  }
  if (!HasActiveCredential(now_ms)) return true;
  return credential->rotate_after_ms > 0 && now_ms >= credential->rotate_after_ms;
}

// Expects an origin that is already normalised, since it is compared as it stands.
std::optional<DeviceCredential> CloudSession::RelayCredential(std::string_view origin, int64_t now_ms) const {
  if (EffectiveState() != "active") return std::nullopt;
  auto fits = [&](const DeviceCredential& d) {
    std::string relay = d.relay_url.empty() ? std::string(kDefaultOfficialRelayOrigin) : NormalizeAdvertised(d.relay_url);
    return relay == origin && (d.expires_at_ms == 0 || d.expires_at_ms > now_ms);
  };
  // The per-origin entry goes first, but an expired or mismatched one does not end the search: the
  // main credential may still fit.
  if (auto it = relay_credentials.find(std::string(origin)); it != relay_credentials.end() && fits(it->second))
    return it->second;
  if (credential && fits(*credential)) return credential;
  return std::nullopt;
}

std::string OfficialRelayOrigin(const std::optional<CloudSession>& s) {
  // A relay URL that is set but unusable gives an empty string, not the default origin, so callers
  // test for empty before using the result.
  if (s && s->credential && !Trim(s->credential->relay_url).empty()) return NormalizeAdvertised(s->credential->relay_url);
  return std::string(kDefaultOfficialRelayOrigin);
}

std::shared_ptr<CloudSessionManager> NewNoCloudSession() { return std::make_shared<NoCloudSession>(); }

CloudRelayController::CloudRelayController(localconfig::Manager* cfg, std::shared_ptr<CloudSessionManager> mgr,
                                           Hooks hooks, runtime::Clock& clock)
    : cfg_(cfg), mgr_(mgr ? std::move(mgr) : NewNoCloudSession()), hooks_(std::move(hooks)), clock_(clock) {}

std::string CloudRelayController::StaticKey(const localconfig::Config& c) const {
  std::string k = Trim(c.sync.relay.access_key);
  return k.empty() ? Env("KIVO_RELAY_ACCESS_KEY") : k;
}

std::string CloudRelayController::StaticFallbackOrigin(const localconfig::Config& c) const {
  // A configured URL that cannot be parsed gives an empty string and does not fall through to the
  // environment or the default. The static key is then offered to no origin, instead of to a relay
  // the user did not choose.
  if (!Trim(c.sync.relay.url).empty()) return NormalizeRelayOrigin(c.sync.relay.url).value_or("");
  if (std::string env = Env("KIVO_RELAY_URL"); !env.empty()) return NormalizeRelayOrigin(env).value_or("");
  return std::string(kDefaultOfficialRelayOrigin);
}

bool CloudRelayController::OfficialMode(const localconfig::Config& c) const {
  // Any configured URL ends official mode, even one that spells out the default origin.
  if (!Trim(c.sync.relay.url).empty()) return false;
  std::string env = Env("KIVO_RELAY_URL");
  if (env.empty()) return true;
  auto origin = NormalizeRelayOrigin(env);
  if (!origin) return false;
  if (*origin == kDefaultOfficialRelayOrigin) return true;
  if (Env("KIVO_CLOUD_URL").empty()) return false;
  auto s = mgr_->Current();
  // With a cloud URL set, a relay from the environment counts as official until the credential
  // names a relay; after that the two must match.
  if (!s || !s->credential || Trim(s->credential->relay_url).empty()) return true;
  return *origin == OfficialRelayOrigin(s);
}

bool CloudRelayController::DiscoveryEnabled(const localconfig::Config& c) const {
  // Stricter than OfficialMode: any relay URL in the environment turns discovery off, even the
  // default origin.
  return Env("KIVO_RELAY_URL").empty() && RelayOn(c) && Trim(c.sync.relay.url).empty();
}

std::optional<std::string> CloudRelayController::AccessKey(const std::string& origin_text) {
  const localconfig::Config c = cfg_->Current();
  auto origin = NormalizeRelayOrigin(origin_text);
  if (!RelayOn(c) || !origin) return std::nullopt;
  std::string key = StaticKey(c);
  if (!OfficialMode(c)) {
    // The key may be empty here. That still differs from nullopt: the origin is the configured
    // relay, but no key is set for it.
    if (*origin == StaticFallbackOrigin(c)) return key;
    return std::nullopt;
  }
  int64_t now = clock_.NowMs();
  auto s = mgr_->Current();
  if (s && DiscoveryEnabled(c)) {
    if (auto cred = s->RelayCredential(*origin, now)) return cred->credential;
    if (s->trusted_origins && *origin == kDefaultOfficialRelayOrigin && !key.empty()) return key;
  }
  // While the session has an active credential, the static key is not used as a fallback; an
  // origin other than the credential's gets nothing.
  if (s && s->HasActiveCredential(now)) {
    std::string official = OfficialRelayOrigin(s);
    if (!official.empty() && official == *origin) return Trim(s->credential->credential);
    return std::nullopt;
  }
  if (!key.empty() && *origin == StaticFallbackOrigin(c)) return key;
  return std::nullopt;
}

bool CloudRelayController::OnUnauthorized(const runtime::Context& ctx, const std::string& origin_text,
                                          const std::string& refused) {
  base::MutexLock l(op_mu_);
  const localconfig::Config c = cfg_->Current();
  if (!RelayOn(c) || !OfficialMode(c)) return false;
  auto s = mgr_->Current();
  if (!s || s->EffectiveState() != "active") return false;
  auto origin = NormalizeRelayOrigin(origin_text);
  if (!origin) return false;
  if (DiscoveryEnabled(c) && s->trusted_origins) {
    bool ok = mgr_->HandleFleetRelayUnauthorized(ctx, *origin, refused);
    if (ok) Nudge();
    return ok;
  }
  if (s->credential && !Trim(s->credential->relay_url).empty()) {
    // A refusal from another relay says nothing about this credential, so it must not cost the
    // session its credential.
    if (*origin != OfficialRelayOrigin(s)) return false;
  } else if (*origin != kDefaultOfficialRelayOrigin && Env("KIVO_CLOUD_URL").empty()) {
    return false;
  }
  auto [after, handled] = mgr_->HandleRelayUnauthorized(ctx, refused);
  if (handled) {
    Nudge();
    // The credential was dealt with, but true is returned only if the new one is for the same
    // origin. If the relay moved, the nudge above still wakes the loop.
    return after && after->credential && OfficialRelayOrigin(after) == *origin;
  }
  if (!after || !after->HasActiveCredential(clock_.NowMs())) Nudge();
  return false;
}

CloudSessionManager::Directory CloudRelayController::RelayDirectory(const runtime::Context& ctx, bool refresh) {
  if (!DiscoveryEnabled(cfg_->Current())) return {};
  return mgr_->RelayDirectory(ctx, refresh);
}

bool CloudRelayController::EnsureRelayOrigin(const runtime::Context& ctx, const std::string& origin) {
  if (!DiscoveryEnabled(cfg_->Current())) return false;
  // False marks an ordinary relay; EnsureDrainingRelayOrigin passes true for one that is draining.
  if (mgr_->EnsureRelayCredential(ctx, origin, false)) return true;
  // Without a cloud credential the default origin can still be usable, for example through a
  // static key.
  if (origin == kDefaultOfficialRelayOrigin) return AccessKey(origin).has_value();
  return false;
}

void CloudRelayController::EnsureDrainingRelayOrigin(const runtime::Context& ctx, const std::string& origin) {
  if (DiscoveryEnabled(cfg_->Current())) (void)mgr_->EnsureRelayCredential(ctx, origin, true);
}

bool CloudRelayController::ShouldHoldEngineOfficialRelay(const localconfig::Config& c) {
  if (!OfficialMode(c) || !c.sync.relay.enabled || !StaticKey(c).empty()) return false;
  auto s = mgr_->Current();
  // A session with trusted origins gets its credentials per relay, so lacking the main one is no
  // reason to hold the engine back.
  if (s && s->trusted_origins && s->EffectiveState() == "active" && Env("KIVO_RELAY_URL").empty()) return false;
  if (!s) return true;
  return !s->HasActiveCredential(clock_.NowMs());
}

// Changes only the settings handed to the engine; the user's configuration stays as it is. A held
// relay is switched off, and otherwise an empty URL may be filled with the credential's relay if
// that is not the default.
void CloudRelayController::ApplyRelayGuard(engine::Settings& settings) {
  const localconfig::Config c = cfg_->Current();
  bool held = ShouldHoldEngineOfficialRelay(c);
  if (held) settings.sync.relay.enabled = false;
  if (!held && OfficialMode(c) && Trim(settings.sync.relay.url).empty()) {
    auto s = mgr_->Current();
    if (s && !s->trusted_origins && s->HasActiveCredential(clock_.NowMs())) {
      std::string official = OfficialRelayOrigin(s);
      if (!official.empty() && official != kDefaultOfficialRelayOrigin) settings.sync.relay.url = official;
    }
  }
  // Taken only now, so that the calls to the session manager above run without state_mu_.
  base::MutexLock l(state_mu_);
  engine_relay_held_ = held;
  engine_relay_url_ = Trim(settings.sync.relay.url);
}

bool CloudRelayController::engine_relay_held() {
  base::MutexLock l(state_mu_);
  return engine_relay_held_;
}

// Looks at the session's state, not the credential's expiry: an expired credential in an active
// session holds the engine's relay back but does not lead to a config write.
bool CloudRelayController::ShouldDisableOfficialRelayInConfig(const localconfig::Config& c) {
  if (!OfficialMode(c) || !c.sync.relay.enabled || !StaticKey(c).empty()) return false;
  auto s = mgr_->Current();
  return !s || s->EffectiveState() != "active";
}

bool CloudRelayController::DisableOfficialRelayIfNoFallback() {
  if (!Env("KIVO_RELAY_ACCESS_KEY").empty()) return false;
  base::MutexLock l(disable_mu_);
  for (int attempt = 0; attempt < kDisableAttempts; attempt++) {
    // The revision has to be read before the configuration. If the file changes in between,
    // Replace sees an old revision and the loop tries again; the other order could pair a new
    // revision with old text and overwrite that change.
    auto state = cfg_->State();
    const localconfig::Config c = cfg_->Current();
    if (!OfficialMode(c) || !Trim(c.sync.relay.access_key).empty() || !c.sync.relay.enabled) return false;
    auto text = localconfig::Set("sync.relay.enabled", "false", c);
    if (!text) return false;
    auto replaced = cfg_->Replace(state.revision, *text);
    if (replaced) {
      // The manager's change hook applies the new file; without one, push.
      if (hooks_.push_settings) (void)hooks_.push_settings();
      return true;
    }
    // Only a concurrent change is worth another attempt. After kDisableAttempts conflicts the
    // method gives up and reports false.
    if (!replaced.error().Is(localconfig::kErrConfigChanged)) return false;
  }
  return false;
}

void CloudRelayController::ReconcileSync(bool direct) {
  bool disable = false;
  {
    base::MutexLock l(op_mu_);
    const localconfig::Config c = cfg_->Current();
    auto reloaded = mgr_->Reload();
    // A failed reload ends the pass with nothing changed; going on would mistake an unreadable
    // session for a signed-out user and switch the relay off.
    if (!reloaded) return;
    const std::optional<CloudSession>& s = *reloaded;
    const bool active = s && s->EffectiveState() == "active";
    if (OfficialMode(c)) {
      std::optional<runtime::TimePoint> retry;
      // `active` comes first for two reasons: it guarantees that s holds a session, and
      // NeedsRotation is also true for inactive ones.
      if (active && RelayOn(c) && s->NeedsRotation(clock_.NowMs())) {
        auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::BackgroundWithClock(clock_),
                                                           kEnsureTimeout, &clock_);
        // A failure is retried soon by the rotation loop.
        if (!mgr_->EnsureDeviceCredential(ctx)) retry = clock_.Now() + kRotationFirstBackoff;
        cancel();
      }
      // Stored after success as well, when retry is empty, which clears a retry time left by an
      // earlier failure.
      SetPendingRetryAt(retry);
      disable = c.sync.relay.enabled && StaticKey(c).empty() && !active;
    } else {
      SetPendingRetryAt(std::nullopt);
      if (active && (s->credential || !s->relay_credentials.empty())) {
        // A configured relay needs no cloud credential: revoke it.
        auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::BackgroundWithClock(clock_),
                                                           kClearTimeout, &clock_);
        (void)mgr_->ClearDeviceCredential(ctx);
        cancel();
      }
    }
  }
  // op_mu_ is free again here, so hooks set off by the config write can call methods that take it.
  // With direct false, the work is left to whoever takes the wake.
  if (!disable) return;
  if (direct) (void)DisableOfficialRelayIfNoFallback();
  else Nudge();
}

bool CloudRelayController::ReconcileAfterSave() {
  bool disable;
  {
    base::MutexLock l(op_mu_);
    (void)mgr_->Reload();
    disable = ShouldDisableOfficialRelayInConfig(cfg_->Current());
  }
  return disable && DisableOfficialRelayIfNoFallback();
}

void CloudRelayController::HandleAuthoritativeRevocation() {
  if (hooks_.warn) hooks_.warn("cloud.session.reauth_required");
  if (hooks_.emit_config) hooks_.emit_config("cloud session requires re-authentication");
  Nudge();
}

void CloudRelayController::Nudge() {
  // The flag is set under the lock before the signal and stays set until TakeWake. A nudge with
  // nobody waiting is therefore kept, and several in a row merge into one.
  base::MutexLock l(state_mu_);
  wake_ = true;
  wake_cv_.SignalAll();
}

std::string CloudRelayController::engine_relay_url() {
  base::MutexLock l(state_mu_);
  return engine_relay_url_;
}

void CloudRelayController::SetPendingRetryAt(std::optional<runtime::TimePoint> t) {
  base::MutexLock l(state_mu_);
  pending_retry_at_ = t;
}

std::optional<runtime::TimePoint> CloudRelayController::TakePendingRetryAt() {
  base::MutexLock l(state_mu_);
  // Reading and clearing under one lock hands a stored retry time to a single caller.
  return std::exchange(pending_retry_at_, std::nullopt);
}

// Follows the order config, environment, credential. An empty result means no special URL, which
// includes a credential for the default origin, just as ApplyRelayGuard leaves the URL empty then.
std::string CloudRelayController::DesiredOfficialEngineURL(const std::optional<CloudSession>& s, int64_t now_ms,
                                                           const localconfig::Config& c) {
  if (std::string url = Trim(c.sync.relay.url); !url.empty()) return url;
  if (std::string env = Env("KIVO_RELAY_URL"); !env.empty()) return env;
  if (OfficialMode(c) && s && !s->trusted_origins && s->HasActiveCredential(now_ms)) {
    std::string official = OfficialRelayOrigin(s);
    if (!official.empty() && official != kDefaultOfficialRelayOrigin) return official;
  }
  return {};
}

bool CloudRelayController::TakeWake() {
  base::MutexLock l(state_mu_);
  bool w = wake_;
  wake_ = false;
  return w;
}

}  // namespace kivo::host
