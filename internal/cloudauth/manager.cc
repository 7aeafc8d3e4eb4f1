/*
 * Keeps the cloud session of one profile, renews its tokens and obtains, rotates and revokes the
 * relay credentials stored in it. An operation that changes the session runs as a step inside
 * WithLock: it reloads the session, works on it through the Locked methods and publishes the
 * result as an immutable snapshot, which Current reads without the operation lock. With an empty
 * profile directory the session lives in memory only. Apart from the usage request, the cloud is
 * called with the locks held, so other callers and processes wait. When the cloud reports the
 * session revoked, the on_revoked callback runs after the locks are released.
 */
#include "internal/cloudauth/manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/fsutil/atomic_file.h"

namespace kivo::cloudauth {
namespace {

bool IsActive(const Loaded& l) { return l.exists && l.session.EffectiveState() == kStateActive; }

// A missing list gives the same answer as a list without the entry; callers that must tell the two
// apart test the optional themselves.
bool Contains(const std::optional<std::vector<std::string>>& v, const std::string& s) {
  return v && std::find(v->begin(), v->end(), s) != v->end();
}

Error NoActiveSession() { return Error::New("no active Kivo Cloud session"); }

// Ids start at 1 because Cached uses 0 for an empty cache entry. Only uniqueness matters, so
// relaxed ordering is enough.
uint64_t NextManagerId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// A null device_name is replaced by a function that returns "", so ProvisionLocked can call it
// without a check. on_revoked may stay null; Hook tests for that.
Manager::Manager(Options opts)
    : dir_(Trim(opts.profile_dir)),
      http_(std::move(opts.http)),
      clock_(opts.clock ? *opts.clock : runtime::SystemClock()),
      device_name_(opts.device_name ? std::move(opts.device_name) : [] { return std::string(); }),
      on_revoked_(std::move(opts.on_revoked)),
      id_(NextManagerId()) {}

std::shared_ptr<Manager> NewManager(std::string profile_dir, std::shared_ptr<const HttpClient> http,
                                    runtime::Clock* clock, std::function<std::string()> device_name,
                                    std::function<void()> on_revoked) {
  return std::make_shared<Manager>(Manager::Options{std::move(profile_dir), std::move(http), clock,
                                                    std::move(device_name), std::move(on_revoked)});
}

std::string Manager::ResolveDeviceName(std::string_view name) {
  std::string n = Trim(name);
  if (n.empty()) {
    // The buffer is zeroed and one byte is held back from gethostname, so the name is terminated
    // even when it fills the rest.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) n = Trim(host);
  }
  if (n.empty()) n = "Kivo device";
  if (n.size() > 120) n.resize(120);
  return n;
}

// --- locks and the snapshot ---

kivo::Status Manager::WithLock(const std::function<kivo::Status()>& step) {
  int fd = -1;
  // Without a directory there is no file to share, and op_mu_ alone orders the callers.
  if (!dir_.empty()) {
    if (auto st = fsutil::EnsurePrivateDir(dir_); !st) return st;
    // flock belongs to the open file description, so a second open of the
    // file in this same process waits too (POSIX record locks would not).
    // 0600: nothing but this user has reason to open it.
    const std::string path = dir_ + "/" + std::string(kLockFileName);
    // O_NOFOLLOW makes the open fail when the lock's name is a symbolic link, and O_CLOEXEC keeps
    // started programs from inheriting the descriptor and with it the lock.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(fsutil::ErrnoError("open cloud session lock", errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the value is kept first for the message.
      int e = errno;
      ::close(fd);
      return Fail(fsutil::ErrnoError("lock cloud session", e));
    }
  }
  kivo::Status st;
  {
    // The mutex is taken after the file lock and given back before it. A step must not call
    // WithLock again: its second open of the lock file would wait for the lock that its own thread
    // holds.
    base::MutexLock l(op_mu_);
    st = step();
  }
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return st;
}

// Must run after WithLock has returned, because the callback may use the manager again and would
// otherwise wait for its own caller's locks.
void Manager::Hook(bool revoked) {
  if (revoked && on_revoked_) on_revoked_();
}

// The snapshot is stored before the generation is raised. In the other order a thread could see
// the new generation, fetch the old snapshot and keep it as current until the next change.
void Manager::Publish(bool has, const Session& s) {
  snap_.store(std::make_shared<const Snapshot>(Snapshot{has, has ? s.Clone() : Session{}}), std::memory_order_release);
  gen_.fetch_add(1, std::memory_order_release);
}

// Gives this thread's copy of the snapshot pointer and fetches it again only when the generation
// has moved. The cache is shared by all managers used on the thread, so the returned reference
// holds only until the thread's next call, on whichever manager.
const Manager::Snapshot& Manager::Cached() {
  // Keyed by manager id, not address: a new manager at a freed address
  // must not read its predecessor's snapshot.
  thread_local struct {
    uint64_t id = 0;
    uint64_t gen = 0;
    std::shared_ptr<const Snapshot> snap;
  } cache;
  // Read before the snapshot: if a change lands in between, a newer snapshot is filed under the
  // older number, which merely causes one more fetch.
  const uint64_t gen = gen_.load(std::memory_order_acquire);
  if (cache.id != id_ || cache.gen != gen || !cache.snap) {
    auto p = Shared();
    // A snapshot that did not load is not kept: the next call tries again.
    if (!snap_.load(std::memory_order_acquire)) {
      // No manager has id 0, so the next call misses. The pointer is still stored, to keep the
      // returned reference alive.
      cache.id = 0;
      cache.snap = std::move(p);
      return *cache.snap;
    }
    cache = {id_, gen, std::move(p)};
  }
  return *cache.snap;
}

// Returns the published snapshot, or reads the session file on first use without taking the
// operation lock. That is why the result is published by compare-and-exchange and not by a plain
// store.
std::shared_ptr<const Manager::Snapshot> Manager::Shared() {
  if (auto p = snap_.load(std::memory_order_acquire)) return p;
  Loaded l;
  if (!dir_.empty()) {
    auto r = LoadSession(dir_);
    // After a failed first load there is no session; the next call tries
    // the file again.
    if (!r) return std::make_shared<const Snapshot>();
    l = std::move(*r);
  }
  auto fresh = std::make_shared<const Snapshot>(Snapshot{l.exists, std::move(l.session)});
  // The exchange expects null, so a session read here cannot overwrite one that a locked step has
  // published since. On failure, expected holds that other snapshot and is returned.
  std::shared_ptr<const Snapshot> expected;
  // Another task may have published first; its snapshot wins.
  if (snap_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    gen_.fetch_add(1, std::memory_order_release);
    return fresh;
  }
  return expected;
}

// Copies the session, since the cached reference may be replaced by the thread's next call.
std::pair<Session, bool> Manager::Current() {
  const Snapshot& p = Cached();
  return {p.session.Clone(), p.has};
}

// Reads the file on every call because another process may have changed it, and publishes what it
// found. A failed read leaves the last snapshot in place. Without a directory the snapshot itself
// is the session.
Result<Loaded> Manager::LoadLocked() {
  if (dir_.empty()) {
    auto p = snap_.load(std::memory_order_acquire);
    if (!p) return Loaded{};
    return Loaded{p->session.Clone(), p->has};
  }
  auto l = LoadSession(dir_);
  if (!l) return Fail(l.error());
  Publish(l->exists, l->session);
  return l;
}

// Writes the file first and publishes only on success, so readers never see a session that could
// not be stored. DeleteLocked keeps the same order.
kivo::Status Manager::SaveLocked(const Session& s) {
  if (!dir_.empty()) {
    if (auto st = SaveSession(dir_, s); !st) return st;
  }
  Publish(true, s);
  return Ok();
}

kivo::Status Manager::DeleteLocked() {
  if (!dir_.empty()) {
    if (auto st = DeleteSession(dir_); !st) return st;
  }
  Publish(false, Session{});
  return Ok();
}

// --- tokens ---

Manager::Step Manager::EnsureAccessTokenLocked(const runtime::Context& ctx, bool force, const Session& s) {
  Step out{false, s, std::nullopt};
  // An unforced call keeps a token that is not blank and has no known expiry (0 or less) or
  // expires more than kRefreshAheadMs from now. With now at 1,000,000 and an expiry of exactly
  // 1,000,000 + kRefreshAheadMs the comparison is false and the token is refreshed.
  if (!force && !Trim(s.access_token).empty() &&
      (s.access_expires_at_ms <= 0 || s.access_expires_at_ms > NowMs() + kRefreshAheadMs)) {
    return out;
  }
  // Under the file lock: a second process waits and then finds the new
  // token, so one refresh token is never spent twice.
  auto r = Refresh(ctx, Client(), s, NowMs());
  if (!r) {
    // A revoked session is stored as needing a new sign-in. If that save fails, out.session stays
    // the unmarked one, but revoked and failure are set all the same, so callers stop either way.
    if (r.error().Revoked()) {
      auto [marked, err] = MarkReauthRequiredLocked(s);
      out.revoked = true;
      if (!err) out.session = std::move(marked);
    }
    out.failure = r.error();
    return out;
  }
  out.session = std::move(*r);
  // A save that fails counts as a failure of the whole step, although out.session already carries
  // the new tokens.
  if (auto st = SaveLocked(out.session); !st) out.failure = CloudFailure{st.error(), std::nullopt};
  return out;
}

// Returns the marked session even when saving it failed; the error tells the caller whether the
// file and the snapshot agree with it.
std::pair<Session, std::optional<Error>> Manager::MarkReauthRequiredLocked(const Session& s) {
  Session m = s.ReauthRequired();
  auto st = SaveLocked(m);
  return {std::move(m), st ? std::nullopt : std::optional<Error>(st.error())};
}

// Runs call with a usable token, and once more after a forced refresh if the cloud answers 401
// without revoking the session. An empty second value always comes with failure set, and callers
// read step.failure without a test on the strength of that. They must go on with the returned
// session, which may hold newer tokens than the one passed in.
template <class T>
std::pair<Manager::Step, std::optional<T>> Manager::WithTokenRetry(
    const runtime::Context& ctx, const Session& s, const std::function<CloudResult<T>(const Session&)>& call) {
  Step t = EnsureAccessTokenLocked(ctx, false, s);
  if (t.failure) return {std::move(t), std::nullopt};
  auto r = call(t.session);
  // Without a refresh token a forced refresh has nothing to spend, so the 401 stands as the
  // result.
  if (!r && !r.error().Revoked() && r.error().Is401() && !Trim(t.session.refresh_token).empty()) {
    Step f = EnsureAccessTokenLocked(ctx, true, t.session);
    if (f.failure) return {std::move(f), std::nullopt};
    t = std::move(f);
    r = call(t.session);
  }
  // Covers a revocation reported by the first call as well as by the repeated one.
  if (!r && r.error().Revoked()) {
    auto [marked, err] = MarkReauthRequiredLocked(t.session);
    t.revoked = true;
    if (!err) t.session = std::move(marked);
  }
  if (!r) {
    t.failure = r.error();
    return {std::move(t), std::nullopt};
  }
  return {std::move(t), std::move(*r)};
}

// --- account operations ---

Result<Loaded> Manager::Reload() {
  Loaded out;
  auto st = WithLock([&]() -> kivo::Status {
    // The step runs inside WithLock's mutex scope; the assertion states that at the point where
    // the Locked methods rely on it.
    op_mu_.AssertHeld();
    auto l = LoadLocked();
    if (!l) return Fail(l.error());
    out = std::move(*l);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<StatusSnapshot> Manager::Status() {
  auto l = Reload();
  if (!l) return Fail(l.error());
  return l->session.Status(l->exists);
}

Result<Session> Manager::SetSession(const Session& s) {
  Session copy = s.Clone();
  // A session may count as active without saying so in its state field; the field is filled in so
  // that the file and the returned copy are explicit.
  if (copy.EffectiveState() == kStateActive) copy.state = std::string(kStateActive);
  auto st = WithLock([&]() -> kivo::Status {
    op_mu_.AssertHeld();
    return SaveLocked(copy);
  });
  if (!st) return Fail(st.error());
  return copy;
}

// A refusal by the cloud ends up in revoke_error while the call itself succeeds. Only a failure to
// lock, load or delete locally makes it an error. A session that is not active is deleted without
// asking the cloud.
Result<Manager::LogoutResult> Manager::Logout(const runtime::Context& ctx) {
  LogoutResult out;
  auto st = WithLock([&]() -> kivo::Status {
    op_mu_.AssertHeld();
    auto l = LoadLocked();
    if (!l) return Fail(l.error());
    if (IsActive(*l)) {
      // The local session goes whatever the cloud says; what it did not
      // take is reported, the session's own revocation first.
      auto credentials = RevokeDeviceCredentials(ctx, Client(), l->session, NowMs());
      auto session = cloudauth::Logout(ctx, Client(), l->session);
      if (!session) {
        out.revoke_error = session.error().error;
      } else if (!credentials) {
        out.revoke_error = credentials.error().error;
      }
    }
    return DeleteLocked();
  });
  if (!st) return Fail(st.error());
  return out;
}

kivo::Status Manager::DeleteAccount(const runtime::Context& ctx) {
  bool revoked = false;
  auto st = WithLock([&]() -> kivo::Status {
    op_mu_.AssertHeld();
    auto l = LoadLocked();
    if (!l) return Fail(l.error());
    if (!IsActive(*l)) return Fail(NoActiveSession());
    auto origin = ResolveCloudURL(l->session.cloud_url);
    if (!origin) return Fail(origin.error());
    auto [step, done] = WithTokenRetry<bool>(ctx, l->session, [&](const Session& s) -> CloudResult<bool> {
      auto r = cloudauth::DeleteAccount(ctx, Client(), *origin, Trim(s.access_token));
      if (!r) return std::unexpected(r.error());
      return true;
    });
    // Taken over before the failure return, so that Hook still hears of a revocation that made the
    // request fail.
    revoked = step.revoked;
    if (!done) return Fail(step.failure->error);
    // Reached only after the cloud has deleted the account; unlike in Logout, a refusal leaves the
    // local session in place.
    return DeleteLocked();
  });
  Hook(revoked);
  return st;
}

Manager::UsageResult Manager::GetRelayUsage(const runtime::Context& ctx) {
  UsageResult out;
  Session expected;
  // The locks are held around these short steps only, never during the
  // usage request itself.
  auto prepare = [&](bool mark, bool force) -> kivo::Status {
    bool revoked = false;
    auto st = WithLock([&]() -> kivo::Status {
      op_mu_.AssertHeld();
      auto l = LoadLocked();
      if (!l) return Fail(l.error());
      // On the first use expected is still empty and any active session will do. Later ones must
      // belong to the same sign-in, so a new login is neither refreshed nor marked on behalf of
      // the old one.
      if (!IsActive(*l) || (!expected.EffectiveState().empty() && !expected.SameSignIn(l->session))) {
        return Fail(Error::New("no matching active Kivo Cloud session"));
      }
      if (mark) {
        if (l->session.access_token != expected.access_token) return Ok();  // refreshed meanwhile
        auto [m, err] = MarkReauthRequiredLocked(l->session);
        expected = std::move(m);
        revoked = !err;
        return Ok();
      }
      // Forces a refresh only while the stored token is the refused one. If A was refused and
      // another process has stored B since, the force is dropped and B is used, unless B is itself
      // due.
      Step t = EnsureAccessTokenLocked(ctx, force && l->session.access_token == expected.access_token, l->session);
      expected = t.session;
      revoked = t.revoked;
      if (t.failure) return Fail(t.failure->error);
      return Ok();
    });
    Hook(revoked);
    return st;
  };
  auto fail = [&](Error e) {
    out.usage = {};
    out.session = expected;
    out.error = std::move(e);
    return out;
  };
  if (auto st = prepare(false, false); !st) return fail(st.error());
  auto fetch = [&]() -> CloudResult<RelayUsage> {
    auto origin = ResolveCloudURL(expected.cloud_url);
    if (!origin) return CloudFail(origin.error());
    return cloudauth::GetRelayUsage(ctx, Client(), *origin, Trim(expected.access_token));
  };
  auto u = fetch();
  if (!u && u.error().Is401() && !u.error().Revoked()) {
    if (auto st = prepare(false, true); !st) return fail(st.error());
    u = fetch();
  }
  if (!u) {
    Error e = u.error().error;
    // The result is dropped on purpose: the caller gets the cloud's own error and not one from the
    // marking.
    if (u.error().Revoked()) (void)prepare(true, false);
    return fail(std::move(e));
  }
  auto reloaded = Reload();
  if (!reloaded) return fail(reloaded.error());
  out.session = reloaded->session;
  // The request ran without locks, so the user may have signed out or in as someone else
  // meanwhile. The figures are then withheld, and out.session is the session found now.
  if (!IsActive(*reloaded) || !reloaded->session.SameSignIn(expected)) {
    out.error = Error::New("the Kivo Cloud session changed during the usage request");
    return out;
  }
  out.usage = std::move(*u);
  const auto& primary = reloaded->session.device_credential;
  // A positive limit on the primary credential replaces the one in the usage answer; zero or less
  // leaves that answer as it is.
  if (primary && primary->max_transfer_bytes > 0) out.usage.max_transfer_bytes = primary->max_transfer_bytes;
  out.usage.fetched_at_ms = NowMs();
  return out;
}

// --- relay discovery and fleet credentials ---

bool Manager::AdmitUnauthorizedRetry(const std::string& refused, int64_t now_ms) {
  // Lets one renewal per refused credential through in each cooldown. One admitted at 1,000 blocks
  // the same credential until 1,000 + kUnauthorizedCooldownMs and is admitted again at exactly
  // that moment. Both callers hold op_mu_, which protects the map.
  if (auto it = cooldowns_.find(refused); it != cooldowns_.end() && now_ms < it->second) return false;
  // Expired entries go whenever a new one is added, so the map holds only credentials refused
  // within the last cooldown.
  std::erase_if(cooldowns_, [&](const auto& e) { return e.second <= now_ms; });
  cooldowns_[refused] = now_ms + kUnauthorizedCooldownMs;
  return true;
}

std::pair<Manager::Step, std::optional<DeviceCredential>> Manager::ProvisionLocked(const runtime::Context& ctx,
                                                                                   const std::string& origin,
                                                                                   bool drain, bool primary,
                                                                                   const Session& s) {
  auto cloud = ResolveCloudURL(s.cloud_url);
  if (!cloud) return {Step{false, s, CloudFailure{cloud.error(), std::nullopt}}, std::nullopt};
  // The callback runs with the locks held, so it must not call a method that takes them. A blank
  // answer falls back to the session's name, then to the host name.
  std::string name = Trim(device_name_());
  if (name.empty()) name = Trim(s.device_name);
  name = ResolveDeviceName(name);
  auto [step, cred] = WithTokenRetry<DeviceCredential>(ctx, s, [&](const Session& cur) {
    return PostDeviceCredential(ctx, Client(), *cloud, Trim(cur.access_token), name, origin, drain);
  });
  if (!cred) return {std::move(step), std::nullopt};
  step.session.state = std::string(kStateActive);
  step.session.SetRelayCredential(primary, *cred);
  // A credential that cannot be saved is not handed out, so callers never use one that the stored
  // session does not know.
  if (auto st = SaveLocked(step.session); !st) {
    step.failure = CloudFailure{st.error(), std::nullopt};
    return {std::move(step), std::nullopt};
  }
  return {std::move(step), std::move(cred)};
}

Manager::Step Manager::RefreshRelayDiscoveryLocked(const runtime::Context& ctx, const Session& s) {
  Step t = EnsureAccessTokenLocked(ctx, false, s);
  if (t.failure) return t;
  // The token refresh may have brought a new directory with it, which makes a request of its own
  // unnecessary.
  if (t.session.discovery.Current(NowMs())) return t;
  auto r = GetRelayDiscovery(ctx, Client(), t.session);
  if (!r && r.error().Is401() && !r.error().Revoked()) {
    Step f = EnsureAccessTokenLocked(ctx, true, t.session);
    if (f.failure) return f;
    t = std::move(f);
    if (t.session.discovery.Current(NowMs())) return t;  // the token reply carried one
    r = GetRelayDiscovery(ctx, Client(), t.session);
  }
  if (!r && r.error().Revoked()) {
    auto [marked, err] = MarkReauthRequiredLocked(t.session);
    t.revoked = true;
    t.failure = r.error();
    if (err) {
      // When the marking fails as well, both texts are reported and the cloud's error stays the
      // cause.
      t.failure->error = Error::New(r.error().error.Text() + "; " + err->Text()).WithCause(r.error().error);
    } else {
      t.session = std::move(marked);
    }
    return t;
  }
  if (!r) {
    const int64_t now = NowMs();
    // The pause is honoured by EnsureRelayDiscovery; ProvisionPrimaryLocked asks regardless of it.
    // A 404 counts as a cloud without discovery only if the session never had a trusted list;
    // otherwise it is a failure like others.
    discovery_retry_at_ms_ = now + 1000;
    if (r.error().api && r.error().api->status == 404 && !t.session.discovery.trusted_origins) {
      // A cloud without discovery: the session stays legacy, and asking
      // again every second would be pointless.
      discovery_retry_at_ms_ = now + 5 * 60'000;
      return t;
    }
    t.failure = r.error();
    return t;
  }
  t.session.discovery = r->Validated(NowMs());
  if (auto st = SaveLocked(t.session); !st) t.failure = CloudFailure{st.error(), std::nullopt};
  return t;
}

Manager::DiscoveryResult Manager::EnsureRelayDiscovery(const runtime::Context& ctx) {
  DiscoveryResult out;
  bool revoked = false;
  auto st = WithLock([&]() -> kivo::Status {
    op_mu_.AssertHeld();
    auto l = LoadLocked();
    if (!l) return Fail(l.error());
    if (!IsActive(*l)) return Ok();
    out.discovery = l->session.discovery;
    const int64_t now = NowMs();
    // After a failure at 10,000 the next request is due at 11,000. A call at 10,500 sends nothing
    // and reports no error, and the expired lists are cleared below.
    if (!out.discovery.Current(now) && now >= discovery_retry_at_ms_) {
      Step t = RefreshRelayDiscoveryLocked(ctx, l->session);
      out.discovery = t.session.discovery;
      revoked = t.revoked;
      if (t.failure) out.error = t.failure->error;
    }
    return Ok();
  });
  if (!st) return {RelayDiscovery{}, st.error()};
  Hook(revoked);
  // An expired directory must not be taken as a current statement of which origins are trusted, so
  // its origins are removed before it is returned.
  if (!out.discovery.Current(NowMs())) {
    out.discovery.recommended_origin.clear();
    out.discovery.trusted_origins.reset();
  }
  return out;
}

// Without refresh this only reads the snapshot and never calls the cloud. With it, an expired
// directory is fetched first.
Manager::Directory Manager::RelayDirectory(const runtime::Context& ctx, bool refresh) {
  auto [s, has] = Current();
  if (!has || s.EffectiveState() != kStateActive) return {};
  RelayDiscovery d = s.discovery;
  if (!d.Current(NowMs()) && refresh) {
    auto r = EnsureRelayDiscovery(ctx);
    if (r.discovery.trusted_origins) {
      d = std::move(r.discovery);
    } else if (auto [again, has_again] = Current(); has_again) {
      // The refresh gave no list, perhaps because of the retry pause; the snapshot is read again
      // in case another task has stored a directory.
      d = again.discovery;
    }
  }
  if (d.Current(NowMs())) return {d.recommended_origin, d.trusted_origins, true};
  // Origins from an expired directory are withheld, but the last field still tells a session that
  // has a trusted list from one that never had any.
  return {"", std::nullopt, d.trusted_origins.has_value()};
}

Manager::Usable Manager::EnsureRelayCredentialCommon(const runtime::Context& ctx, const std::string& origin,
                                                     bool drain, const std::string& refused) {
  Usable out;
  bool revoked = false;
  auto st = WithLock([&]() -> kivo::Status {
    op_mu_.AssertHeld();
    auto l = LoadLocked();
    if (!l) return Fail(l.error());
    if (!IsActive(*l)) return Ok();
    const Session& s = l->session;
    const int64_t now = NowMs();
    auto existing = s.RelayCredential(origin, now);
    if (existing) {
      // Without a refused credential, the stored one stays until its rotation time; 0 or less
      // means none is set, and a time equal to now is already due. With one, it stays only if it
      // differs from the refused one.
      bool keep = refused.empty() ? (existing->rotate_after_ms <= 0 || existing->rotate_after_ms > now)
                                  : existing->credential != refused;  // someone already replaced it
      if (keep) {
        out.usable = true;
        return Ok();
      }
    }
    // Stays false unless the directory is current, so no credential is requested for an origin on
    // the word of an expired list.
    bool allowed = false;
    if (s.discovery.Current(now)) {
      const bool trusted = Contains(s.discovery.trusted_origins, origin);
      // A draining credential only for an origin this device already used.
      allowed = !drain ? trusted
                       : !trusted && (s.relay_credentials.contains(origin) ||
                                      (s.device_credential && CredentialOrigin(*s.device_credential) == origin));
    }
    if (!allowed) {
      // A credential that is merely due for rotation can still be used when no new one may be
      // requested; a refused one cannot.
      out.usable = existing.has_value() && refused.empty();
      return Ok();
    }
    if (!refused.empty() && !AdmitUnauthorizedRetry(refused, now)) return Ok();
    auto [step, cred] = ProvisionLocked(ctx, origin, drain, false, s);
    revoked = step.revoked;
    if (cred) {
      out.usable = true;
      return Ok();
    }
    // A failed rotation leaves the old credential usable, so usable and error can both be set.
    // After a revocation it is not, since marking the session drops its credentials.
    out.usable = existing.has_value() && refused.empty() && !step.revoked;
    out.error = step.failure->error;
    return Ok();
  });
  if (!st) out = {false, st.error()};
  Hook(revoked);
  return out;
}

Manager::Usable Manager::EnsureRelayCredential(const runtime::Context& ctx, const std::string& origin,
                                               const std::string& refused) {
  return EnsureRelayCredentialCommon(ctx, origin, false, refused);
}

Manager::Usable Manager::EnsureDrainingRelayCredential(const runtime::Context& ctx, const std::string& origin,
                                                       const std::string& refused) {
  return EnsureRelayCredentialCommon(ctx, origin, true, refused);
}

bool Manager::HandleFleetRelayUnauthorized(const runtime::Context& ctx, const std::string& origin,
                                           const std::string& refused) {
  // The directory call takes and releases the locks itself, so it has to come before the locked
  // step below and not inside it.
  Directory d = RelayDirectory(ctx, true);
  // An origin missing from a known list is treated as draining. Without a list it is not, and the
  // common step then decides by the stored directory.
  const bool draining = d.trusted && !Contains(d.trusted, origin);
  return EnsureRelayCredentialCommon(ctx, origin, draining, refused).usable;
}

// --- the primary credential ---

std::pair<Manager::Step, std::optional<DeviceCredential>> Manager::ProvisionPrimaryLocked(const runtime::Context& ctx,
                                                                                          const Session& s) {
  Session sess = s;
  // Without a trusted list the cloud is asked to choose the relay, which the empty origin stands
  // for. Only the answer relay_origin_unavailable leads on to the directory; any other failure is
  // returned at once.
  if (!sess.discovery.trusted_origins) {
    auto [step, cred] = ProvisionLocked(ctx, "", false, true, sess);
    const bool unavailable = step.failure && step.failure->api && step.failure->api->code == "relay_origin_unavailable";
    if (cred || !unavailable) return {std::move(step), std::move(cred)};
    // Goes on from the step's session and not from s, because the first attempt may have refreshed
    // the tokens and spent the old refresh token.
    sess = std::move(step.session);  // the cloud wants an origin: ask the directory
  }
  Step cur{false, sess, std::nullopt};
  if (!sess.discovery.Current(NowMs())) {
    cur = RefreshRelayDiscoveryLocked(ctx, sess);
    if (cur.failure) return {std::move(cur), std::nullopt};
  }
  if (!cur.session.discovery.recommended_origin.empty() && cur.session.discovery.Current(NowMs())) {
    return ProvisionLocked(ctx, cur.session.discovery.recommended_origin, false, true, cur.session);
  }
  // Sets a failure although no request failed, since callers read it whenever the credential is
  // missing.
  cur.failure = CloudFailure{Error::New("no available Cloud-recommended relay"), std::nullopt};
  return {std::move(cur), std::nullopt};
}

Result<std::pair<DeviceCredential, Session>> Manager::EnsureDeviceCredential(const runtime::Context& ctx) {
  std::pair<DeviceCredential, Session> out;
  bool revoked = false;
  auto st = WithLock([&]() -> kivo::Status {
    op_mu_.AssertHeld();
    auto l = LoadLocked();
    if (!l) return Fail(l.error());
    if (!IsActive(*l)) return Fail(NoActiveSession());
    // The stored credential is returned without asking the cloud as long as it is not due for
    // rotation.
    if (!l->session.NeedsRotation(NowMs()) && l->session.device_credential) {
      out = {*l->session.device_credential, l->session};
      return Ok();
    }
    auto [step, cred] = ProvisionPrimaryLocked(ctx, l->session);
    revoked = step.revoked;
    if (!cred) return Fail(step.failure->error);
    out = {std::move(*cred), std::move(step.session)};
    return Ok();
  });
  Hook(revoked);
  if (!st) return Fail(st.error());
  return out;
}

Manager::Outcome Manager::RotateIfDue(const runtime::Context& ctx) {
  Outcome out;
  bool revoked = false;
  auto st = WithLock([&]() -> kivo::Status {
    op_mu_.AssertHeld();
    auto l = LoadLocked();
    if (!l) return Fail(l.error());
    out.session = l->session;
    out.exists = l->exists;
    if (!IsActive(*l) || !l->session.NeedsRotation(NowMs())) return Ok();
    auto [step, cred] = ProvisionPrimaryLocked(ctx, l->session);
    revoked = step.revoked;
    out.done = cred.has_value();
    // The step's session is taken on failure too, as its tokens may have been renewed or it may
    // have been marked for a new sign-in.
    out.session = std::move(step.session);
    out.exists = true;
    if (step.failure) out.error = step.failure->error;
    return Ok();
  });
  if (!st) out.error = st.error();
  Hook(revoked);
  return out;
}

Manager::Outcome Manager::HandleRelayUnauthorized(const runtime::Context& ctx, const std::string& refused) {
  Outcome out;
  bool revoked = false;
  auto st = WithLock([&]() -> kivo::Status {
    op_mu_.AssertHeld();
    auto l = LoadLocked();
    if (!l) return Fail(l.error());
    out.session = l->session;
    out.exists = l->exists;
    if (!IsActive(*l)) return Ok();
    const int64_t now = NowMs();
    if (l->session.HasActiveCredential(now) && !refused.empty() &&
        l->session.device_credential->credential != refused) {
      out.done = true;  // replaced since the refused request was sent
      return Ok();
    }
    // Within the cooldown the outcome has done false and no error. The map is the one the fleet
    // credentials use, so a credential refused on both paths is renewed once.
    if (!AdmitUnauthorizedRetry(refused, now)) return Ok();
    // The cloud chooses the origin; the directory is not consulted.
    auto [step, cred] = ProvisionLocked(ctx, "", false, true, l->session);
    revoked = step.revoked;
    out.done = cred.has_value();
    out.session = std::move(step.session);
    if (step.failure) out.error = step.failure->error;
    return Ok();
  });
  if (!st) out.error = st.error();
  Hook(revoked);
  return out;
}

std::pair<bool, Session> Manager::RevokeDeviceCredentialLocked(const runtime::Context& ctx, const Session& s) {
  auto cloud = ResolveCloudURL(s.cloud_url);
  if (!cloud) return {false, s};
  auto [step, done] = WithTokenRetry<bool>(ctx, s, [&](const Session& cur) -> CloudResult<bool> {
    const std::string token = Trim(cur.access_token);
    // A blank token would only be refused, so the step fails here without a request.
    if (token.empty()) return CloudFail("cloud session has no access token");
    auto r = DeleteDeviceCredential(ctx, Client(), *cloud, token);
    if (!r) return std::unexpected(r.error());
    return true;
  });
  // Errors of the revocation itself are not reported: the caller clears
  // the local credentials all the same.
  return {step.revoked, std::move(step.session)};
}

// Revokes at the cloud first and then clears the primary and the fleet credentials locally,
// whether or not the cloud agreed. The session itself stays signed in unless the cloud reports it
// revoked.
kivo::Status Manager::ClearDeviceCredential(const runtime::Context& ctx) {
  bool revoked = false;
  auto st = WithLock([&]() -> kivo::Status {
    op_mu_.AssertHeld();
    auto l = LoadLocked();
    if (!l) return Fail(l.error());
    if (!IsActive(*l)) return Ok();  // a "reauth_required" session holds no credential
    if (!l->session.device_credential && l->session.relay_credentials.empty()) return Ok();
    auto [rev, sess] = RevokeDeviceCredentialLocked(ctx, l->session);
    revoked = rev;
    if (rev) return Ok();  // already marked, credentials gone
    sess.device_credential.reset();
    sess.relay_credentials.clear();
    // Saves the session that came back from the revocation, which may carry refreshed tokens;
    // saving the loaded one would bring the spent ones back.
    return SaveLocked(sess);
  });
  Hook(revoked);
  return st;
}

}  // namespace kivo::cloudauth
