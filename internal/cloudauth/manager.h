// Manager: the one owner of the cloud session within a process. Each
// program (service, command line, desktop) makes its own over the same
// profile directory; managers of different processes exclude each other
// with an exclusive whole-file lock on "cloud-session.lock" beside
// "cloud-session.json", so a refresh, a credential issue or a sign-out in
// one is seen by the others when they next take the lock, and one refresh
// token is never spent twice.
//
// Lock order: the file lock, then op_mu_. Cloud requests of a locked step
// run with both held (up to the client's time-out each). The published
// snapshot is an immutable shared value swapped atomically: Current() takes
// no lock and touches no file once loaded, and is what every relay
// access-key lookup reads. The revocation hook runs once after an
// operation that marked the session "reauth_required", with no lock held,
// so it may call back into the manager.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/cloudauth/api.h"
#include "internal/cloudauth/session.h"
#include "internal/cloudauth/session_file.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::cloudauth {

inline constexpr std::string_view kLockFileName = "cloud-session.lock";
// An access token is refreshed when it expires within this.
inline constexpr int64_t kRefreshAheadMs = 60'000;
// One refused credential leads to at most one new issue per this.
inline constexpr int64_t kUnauthorizedCooldownMs = 30'000;

class Manager {
 public:
  struct Options {
    std::string profile_dir;                   // trimmed; empty: in memory only
    std::shared_ptr<const HttpClient> http;    // null: 20 s libcurl client per call
    runtime::Clock* clock = nullptr;           // null: the system clock
    std::function<std::string()> device_name;  // null: ""
    std::function<void()> on_revoked;          // null: none
  };
  explicit Manager(Options opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The published snapshot: immutable, shared. Null before the first load.
  struct Snapshot {
    bool has = false;
    Session session;
  };
  // The snapshot, loading the file once when nothing was published yet.
  // Never refreshes, never takes the file lock.
  std::shared_ptr<const Snapshot> Shared();
  // A deep copy of the snapshot and whether it holds a session.
  std::pair<Session, bool> Current();
  // Calls `f` with the snapshot, valid only during the call; no copy, and
  // no shared reference count touched while the snapshot stays.
  template <class F>
  auto Read(F&& f) {
    return f(Cached());
  }

  Result<Loaded> Reload();
  Result<StatusSnapshot> Status();
  // Stores a new sign-in, replacing whatever was stored.
  Result<Session> SetSession(const Session& s);
  // How a sign-out went at the cloud. The local session is removed either
  // way; `revoke_error` says the cloud was not told (the session's tokens
  // or the relay credential may stay valid there until they expire).
  struct LogoutResult {
    std::optional<Error> revoke_error;
  };
  // Fails only when the local session could not be read or removed.
  Result<LogoutResult> Logout(const runtime::Context& ctx);
  kivo::Status DeleteAccount(const runtime::Context& ctx);
  struct UsageResult {
    RelayUsage usage;
    Session session;
    std::optional<Error> error;
  };
  UsageResult GetRelayUsage(const runtime::Context& ctx);

  // --- relay discovery and fleet credentials ---
  struct Directory {
    std::string recommended;
    std::optional<std::vector<std::string>> trusted;
    bool discovery_mode = false;
  };
  Directory RelayDirectory(const runtime::Context& ctx, bool refresh);
  struct DiscoveryResult {
    RelayDiscovery discovery;
    std::optional<Error> error;
  };
  DiscoveryResult EnsureRelayDiscovery(const runtime::Context& ctx);
  struct Usable {
    bool usable = false;
    std::optional<Error> error;
  };
  Usable EnsureRelayCredential(const runtime::Context& ctx, const std::string& origin, const std::string& refused);
  Usable EnsureDrainingRelayCredential(const runtime::Context& ctx, const std::string& origin,
                                       const std::string& refused);
  bool HandleFleetRelayUnauthorized(const runtime::Context& ctx, const std::string& origin, const std::string& refused);

  // --- the primary relay credential ---
  Result<std::pair<DeviceCredential, Session>> EnsureDeviceCredential(const runtime::Context& ctx);
  struct Outcome {
    bool done = false;  // rotated, or changed
    Session session;
    bool exists = false;
    std::optional<Error> error;
  };
  Outcome RotateIfDue(const runtime::Context& ctx);
  Outcome HandleRelayUnauthorized(const runtime::Context& ctx, const std::string& refused);
  kivo::Status ClearDeviceCredential(const runtime::Context& ctx);

  // The name sent to the cloud with a credential request.
  static std::string ResolveDeviceName(std::string_view name);

 private:
  // What a locked step hands on: the session after it, whether it marked
  // the session revoked, and its failure.
  struct Step {
    bool revoked = false;
    Session session;
    std::optional<CloudFailure> failure;
  };

  kivo::Status WithLock(const std::function<kivo::Status()>& step);
  void Hook(bool revoked);
  int64_t NowMs() const { return clock_.NowMs(); }
  const HttpClient* Client() const { return http_.get(); }

  Result<Loaded> LoadLocked() REQUIRES(op_mu_);
  kivo::Status SaveLocked(const Session& s) REQUIRES(op_mu_);
  kivo::Status DeleteLocked() REQUIRES(op_mu_);
  void Publish(bool has, const Session& s);
  Step EnsureAccessTokenLocked(const runtime::Context& ctx, bool force, const Session& s) REQUIRES(op_mu_);
  std::pair<Session, std::optional<Error>> MarkReauthRequiredLocked(const Session& s) REQUIRES(op_mu_);
  // A call made with the access token, refreshed once (forced) and made
  // again after a 401 that is not a revocation; an authoritative
  // revocation marks the session. `call` gets the session to use.
  template <class T>
  std::pair<Step, std::optional<T>> WithTokenRetry(const runtime::Context& ctx, const Session& s,
                                                   const std::function<CloudResult<T>(const Session&)>& call)
      REQUIRES(op_mu_);
  Step RefreshRelayDiscoveryLocked(const runtime::Context& ctx, const Session& s) REQUIRES(op_mu_);
  std::pair<Step, std::optional<DeviceCredential>> ProvisionLocked(const runtime::Context& ctx,
                                                                   const std::string& origin, bool drain,
                                                                   bool primary, const Session& s) REQUIRES(op_mu_);
  std::pair<Step, std::optional<DeviceCredential>> ProvisionPrimaryLocked(const runtime::Context& ctx,
                                                                          const Session& s) REQUIRES(op_mu_);
  std::pair<bool, Session> RevokeDeviceCredentialLocked(const runtime::Context& ctx, const Session& s)
      REQUIRES(op_mu_);
  bool AdmitUnauthorizedRetry(const std::string& refused, int64_t now_ms) REQUIRES(op_mu_);
  Usable EnsureRelayCredentialCommon(const runtime::Context& ctx, const std::string& origin, bool drain,
                                     const std::string& refused);

  const std::string dir_;
  const std::shared_ptr<const HttpClient> http_;
  runtime::Clock& clock_;
  const std::function<std::string()> device_name_;
  const std::function<void()> on_revoked_;

  base::Mutex op_mu_;
  std::map<std::string, int64_t> cooldowns_ GUARDED_BY(op_mu_);
  int64_t discovery_retry_at_ms_ GUARDED_BY(op_mu_) = 0;
  // The snapshot as this thread last read it, kept while `gen_` stays: a
  // hot reader then touches no shared reference count.
  const Snapshot& Cached();

  // Null until loaded; replaced whole, never changed in place. `gen_` moves
  // on after every replacement.
  std::atomic<std::shared_ptr<const Snapshot>> snap_;
  std::atomic<uint64_t> gen_{0};
  const uint64_t id_;
};

// NewManager of the programs: the profile directory, the client (may be
// null), the clock (null: system), the device-name source and the hook.
std::shared_ptr<Manager> NewManager(std::string profile_dir, std::shared_ptr<const HttpClient> http = nullptr,
                                    runtime::Clock* clock = nullptr, std::function<std::string()> device_name = {},
                                    std::function<void()> on_revoked = {});

}  // namespace kivo::cloudauth
