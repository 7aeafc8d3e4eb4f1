// Coordinator: the engine's one relay coordinator, its single point of
// contact with the cloud relay.
//
// It decides from the settings whether the relay is in use (config.h),
// owns the relay clients per origin and the listened mailboxes with their
// loops (mailbox.cc), registers the delivery tokens peers send with,
// builds and accepts relay profiles, checks stored peer routes, and keeps
// the running receive assemblies and the outcomes of finished ones
// (assembly.h). It is the engine's relay slot and the send side's port.
//
// A relay client the host injected is the primary client whenever the
// relay's origin is its own; with no relay URL set its origin is the
// relay's, and fleet mode is off.
//
// Fleet mode (fleet.cc): with no relay URL set, no injected client and an
// official relay authorisation provider from the host, the primary client is the maker's
// default origin, and the fleet runner keeps one mailbox on every trusted
// official origin of the provider's directory that it has a key for. An
// origin that leaves the directory keeps its mailbox for 30 minutes
// (draining: peers that still hold the old profile may deposit there) and
// is then dropped; the stop time is kept in the store, so a restart does
// not lengthen it.
//
// Lifecycle: Reconcile (run start and every settings update) starts,
// restarts or keeps the machinery; Stop ends it. Overlapping Reconcile and
// Stop calls are serialised by run_mu_ for the whole call, so a settings
// update during the start of a run cannot leave two loops of one
// configuration running. Every restart cancels all mailbox loops and
// assemblies and waits for them (wg_) before the new ones start.
//
// Locks, in order: run_mu_ (whole Reconcile/Stop), mu_ (the maps and the
// primary fields), an assembly's mu. mu_ is never held while calling the
// relay, the store or the engine, nor while waiting for wg_.
//
// Ownership: the engine owns it (its relay slot); the host bound by
// BindHost outlives it. Thread-safety: every public method may be called
// from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/relay/assembly.h"
#include "engine/relay/config.h"
#include "engine/relay/fallback.h"
#include "engine/relay/host.h"
#include "engine/relay/send_port.h"
#include "internal/runtime/wake.h"
#include "engine/relay_auth.h"
#include "engine/slots.h"
#include "internal/base/mutex.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/relaycrypto/signer.h"
#include "internal/relayclient/events.h"
#include "internal/runtime/wait_group.h"

namespace kivo::engine::relay {

// One listened mailbox.
struct Mailbox {
  std::shared_ptr<relayclient::Client> client;
  std::string id;
  std::string origin;
  runtime::Context ctx = runtime::Context::Background();
  runtime::CancelFunc cancel;
  runtime::Wake wake;       // the scanner's: "startup", "reconnect", "manual", "periodic"
  runtime::Wake loop_wake;  // ends the loop's reconnect wait (credentials changed, manual refresh)
  bool waiting_reconnect = false;  // guarded by the coordinator's mu_
};

struct Options {
  // Adjusts every relay client configuration last (tests: a loopback
  // relay's storage, a short heartbeat).
  std::function<void(relayclient::Config&)> configure_client;
  // While the event stream stays open the mailbox is listed this often
  // anyway, so a transfer whose event was lost is not left waiting for the
  // next reconnect.
  runtime::Duration periodic_poll = std::chrono::seconds(60);
  // The fleet runner's ticker: it reads the directory and reconciles the
  // fleet's mailboxes this often, and on every fleet wake.
  runtime::Duration fleet_tick = std::chrono::seconds(30);
  // Makes the Host from the engine's peer host when the engine binds the
  // slot (engine_host.h); tests bind a Host of their own instead.
  std::function<std::unique_ptr<Host>(PeerHost&)> make_host;
  // The peer backends' relay fallback this coordinator serves while it
  // lives (fallback.h); null: none.
  std::shared_ptr<Fallback> fallback;
};

class Coordinator final : public RelaySlot, public SendPort {
 public:
  explicit Coordinator(Options opts = {});
  // Stops the relay and waits for every task it started.
  ~Coordinator() override;
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Once, before any other call (the engine's constructor).
  void BindRelayHost(std::unique_ptr<Host> host);

  // --- RelaySlot ---
  void BindHost(PeerHost& host) override;
  void Reconcile() override;
  void Stop() override;
  void NotifyAuthChanged() override;
  // A manual refresh: every mailbox polls now and a reconnect wait ends.
  void Refresh() override;

  // --- SendPort ---
  std::optional<ClientSnapshot> Snapshot() override;
  Directory ReadDirectory(const runtime::Context& ctx, bool refresh) override;
  bool RouteAllowed(const relayclient::Client& client, const Directory& dir,
                    const store::RelayRoute& route) override;
  std::optional<OutboundClient> Outbound(const runtime::Context& ctx, bool strict,
                                         const store::RelayRoute& route) override;
  bool RouteReady(std::string_view peer) override;
  std::pair<plugin::RelayProfile, bool> ProvideProfile(std::string_view peer, bool multi_origin) override;
  void AcceptProfile(std::string_view peer, bool multi_origin, const plugin::RelayProfile& profile) override;
  std::pair<std::shared_ptr<runtime::Wake>, std::function<void()>> WatchPeerUp(std::string_view peer) override;
  void RetryDeleteAsSender(std::shared_ptr<relayclient::Client> client, std::string mailbox, std::string token,
                           std::string transfer_id) override;
  const relaycrypto::Signer& Signer() override { return *signer_; }

  // --- fleet clients and mailboxes (fleet.cc) ---
  // The shared client of `origin` (in normal form), made on first use with
  // keys from the provider; null while inactive or when it cannot be made.
  std::shared_ptr<relayclient::Client> ClientForOrigin(const std::string& origin) EXCLUDES(mu_);
  // The listened mailbox of `client`'s origin, started on first use; null
  // while inactive or when `client` is not the registered client of its
  // origin.
  std::shared_ptr<Mailbox> EnsureMailbox(const std::shared_ptr<relayclient::Client>& client) EXCLUDES(mu_);

  // --- profiles and peers ---
  // This device's (unsigned) profile for `peer` at `client`'s origin: its
  // delivery token, registered as a sender on the mailbox.
  std::optional<plugin::RelayProfile> RegisterProfile(const runtime::Context& ctx, std::string_view peer,
                                                      const std::shared_ptr<relayclient::Client>& client,
                                                      std::string_view mailbox_id, int64_t max_bytes);
  // A peer's profile, already checked for trust (and signature).
  void StoreProfile(std::string_view peer, std::span<const uint8_t> peer_public_key, bool multi_origin,
                    const plugin::RelayProfile& p);
  // Cancels the peer's assemblies; with `forget` also deletes its route
  // and tokens and revokes its senders (best effort, 2 s).
  void RevokePeer(std::string_view peer, bool forget) override;
  // The peer connected (relay hand-off support): fire its watches.
  void PeerConnected(std::string_view peer, bool handoff);

  // --- the receiving side of a hand-off over a peer session (handoff.cc) ---
  // An offer joins or admits the transfer's assembly: accepted with the
  // chunks held and those wanted over the session (neither held nor on the
  // relay), every chunk held when it was received before (the sender also
  // gets "received"), or refused with the admission's reason.
  plugin::RelayHandoffAck OnHandoffOffer(const std::string& peer, const plugin::RelayHandoffOffer& offer);
  // A chunk handed over goes into the running assembly: "recorded",
  // "duplicate", "completed", "discarded" or "rejected" (never an error's
  // text). A negative `took` is unknown.
  plugin::RelayChunkAck OnHandoffChunk(const std::string& peer, const std::string& transfer, int64_t index,
                                       std::span<const uint8_t> chunk, runtime::Duration took);

  // --- receive (assembly.cc) ---
  struct Admission {
    std::shared_ptr<Assembly> assembly;
    bool complete = false;
    std::string reason;  // "" when admitted or joined
  };
  Admission AdmitOrGet(const runtime::Context& ctx, const std::shared_ptr<relayclient::Client>& client,
                       std::string_view mailbox_id, std::string_view origin, bool handoff,
                       const relaycrypto::Envelope& env, const relaycrypto::Bitmap& available,
                       std::span<const uint8_t> inline_chunk, std::string_view mode);
  // As AdmitOrGet without hand-off, logged as "assembly_admit".
  void Admit(const runtime::Context& ctx, const std::shared_ptr<relayclient::Client>& client,
             std::string_view mailbox_id, std::string_view origin, const relaycrypto::Envelope& env,
             const relaycrypto::Bitmap& available, std::span<const uint8_t> inline_chunk, std::string_view mode);
  AssemblyResult OutcomeOf(std::string_view sender, std::string_view transfer);

  // For tests: the state as it stands.
  bool active();
  bool fleet_enabled();
  std::string primary_origin();
  bool has_client(std::string_view origin);
  bool has_mailbox(std::string_view origin);
  size_t pending_profiles();
  std::string mailbox_id();
  int64_t max_bytes();
  size_t registered_count();
  size_t running_assemblies();
  size_t mailbox_count();
  bool unhealthy(std::string_view origin);
  size_t pending_deletes();
  // Waits (tests) until no background delete retry is left.
  void WaitDeletesIdle();

 private:
  friend class Assembly;
  friend class MailboxLoop;
  friend class Fallback;

  // A transfer copy to delete (as its mailbox's owner or as its sender),
  // or, with `sender` set, a sender registration on the mailbox to revoke.
  struct Pending {
    std::shared_ptr<relayclient::Client> client;
    std::string mailbox, token, transfer;
    bool owner = false;
    int attempt = 0;
    std::string sender;
  };

  // coordinator.cc
  void stopHeld() REQUIRES(run_mu_);
  void teardown(std::vector<runtime::CancelFunc> cancels) EXCLUDES(mu_);
  std::vector<runtime::CancelFunc> assemblyCancelsLocked() REQUIRES(mu_);
  // With a provider the client asks it for each request's key (and on a
  // refusal) instead of presenting `key`. The options' and then the
  // host's hook adjust the configuration last.
  Result<std::shared_ptr<relayclient::Client>> makeClient(const std::string& origin, const std::string& key,
                                                          const std::shared_ptr<RelayAuthProvider>& auth);
  std::shared_ptr<OfficialRelayAuthProvider> fleetAuth() EXCLUDES(mu_);
  std::shared_ptr<Mailbox> startMailboxLocked(const std::shared_ptr<relayclient::Client>& client,
                                              const std::string& mailbox_id) REQUIRES(mu_);
  // Hands a peer plug-in the profile callbacks of its relay bridges, once.
  void bindBridges(const std::shared_ptr<plugin::Plugin>& p) EXCLUDES(mu_);
  void pushProfiles();
  void wakeMailboxes(const std::string& reason) EXCLUDES(mu_);
  void go(std::function<void()> fn);
  void logf(LogLevel level, std::string_view message, std::vector<LogAttr> attrs = {});
  relayclient::Logger* relayLogger() { return relay_logger_.get(); }
  // Background deletes: a failed ack-less delete is tried again up to
  // kDeleteAttempts times with a growing pause, and each give-up is logged.
  void deleteLater(Pending p);
  void bestEffortDeleteOwner(const std::shared_ptr<relayclient::Client>& client, const std::string& mailbox,
                             const std::string& transfer);
  void bestEffortAck(const std::shared_ptr<relayclient::Client>& client, const std::string& mailbox,
                     const std::string& transfer);
  void deleteRunner();
  void endDeletes() EXCLUDES(del_mu_);
  // Whether the owner's delete of this transfer is queued or being tried:
  // a poll that lists it again has nothing new to decide about it.
  bool ownerDeletePending(std::string_view mailbox, std::string_view transfer) EXCLUDES(del_mu_);
  void settleDeleteLocked(const Pending& p) REQUIRES(del_mu_);

  // fleet.cc
  void runRelayFleet(const runtime::Context& ctx);
  void reconcileFleetMailboxes(const runtime::Context& ctx, const std::string& preferred,
                               const std::vector<std::string>& trusted);
  void reconcileFleetMailbox(const runtime::Context& ctx, const std::string& origin, int64_t stop_after_ms,
                             const std::vector<std::string>& trusted);
  uint64_t parkedSeq() EXCLUDES(mu_);
  void applyPendingProfiles(const std::vector<std::string>& trusted, uint64_t parked_before);
  // Stores a peer's route while the peer is still trusted, and tells the
  // device list.
  void savePeerRoute(const store::RelayRoute& route);

  // mailbox.cc
  void runLoop(std::shared_ptr<Mailbox> mb);
  void runScan(const runtime::Context& ctx, std::shared_ptr<Mailbox> mb, bool startup_failed);
  void ensureRegisteredTokens(const runtime::Context& ctx, const std::shared_ptr<relayclient::Client>& client,
                              const std::string& mailbox_id);
  Status pollPending(const runtime::Context& ctx, const std::shared_ptr<relayclient::Client>& client,
                     const std::string& mailbox_id, const std::string& reason);
  void handleEvent(const runtime::Context& ctx, const std::shared_ptr<relayclient::Client>& client,
                   const std::string& mailbox_id, const relayclient::SSEEvent& ev);

  // handoff.cc
  // The listened mailbox an offered envelope is addressed to: the only
  // one, or the first whose origin verifies it for a trusted sender.
  std::shared_ptr<Mailbox> mailboxForEnvelope(const relaycrypto::Envelope& env) EXCLUDES(mu_);
  void sendClipAck(std::string_view backend, const std::string& peer, const std::string& transfer,
                   const std::string& status);
  // An assembly the sender also fed over its peer session has ended: the
  // sender hears how ("received", "discarded", "failed") over the session.
  void handoffEnded(Assembly& a, AssemblyResult result);

  // assembly.cc
  // The steps of AdmitOrGet. Each that may end the admission gives its
  // answer, or nothing when the admission goes on.
  struct Admitting;
  std::optional<Admission> checkAdmission(Admitting& in, store::Store& db);
  // `a` is set when a new assembly was made, `clean` when a finished
  // transfer's relay copies are still to be cleaned.
  std::optional<Admission> admitLocked(Admitting& in, std::shared_ptr<Assembly>& a,
                                       std::optional<AssemblyResult>& clean) REQUIRES(mu_);
  // False when the store could not be read. Lets go of mu_ while it reads.
  bool findTransferLocked(const Admitting& in, std::shared_ptr<Assembly>& running, std::optional<Outcome>& known)
      REQUIRES(mu_);
  std::optional<Admission> admitKnownLocked(const Admitting& in, const Outcome& known, bool running,
                                            std::optional<AssemblyResult>& clean) REQUIRES(mu_);
  Admission joinAssemblyLocked(const Admitting& in, const std::shared_ptr<Assembly>& running) REQUIRES(mu_);
  std::optional<Admission> newAssemblyLocked(Admitting& in, std::shared_ptr<Assembly>& a) REQUIRES(mu_);
  void setUpAssembly(const Admitting& in, Assembly& a, fsutil::UniqueFd fd, const std::string& path);
  Admission startAssembly(const Admitting& in, const std::shared_ptr<Assembly>& a);
  // The outcome the store's de-duplication entries give (none: nothing).
  Result<std::optional<Outcome>> loadOutcome(const relaycrypto::Envelope& env);
  void recordOutcomeLocked(AssemblyResult result, const relaycrypto::Envelope& env) REQUIRES(mu_);
  // Stores the user's discard among the de-duplication entries, so that
  // the transfer is answered "duplicate" after a restart too.
  void rememberDiscard(const relaycrypto::Envelope& env) EXCLUDES(mu_);
  void deferLocked(const std::string& key, runtime::TimePoint until) REQUIRES(mu_);
  void cleanRelay(const std::shared_ptr<relayclient::Client>& client, const std::string& mailbox,
                  const std::string& transfer, AssemblyResult result);
  bool releaseAssembly(const std::string& key, const std::shared_ptr<Assembly>& a, AssemblyResult result);
  void refuseOnTrail(const relaycrypto::Envelope& env, std::string_view reason, std::string_view backend);

  const Options opts_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<relaycrypto::Signer> signer_;
  std::shared_ptr<relayclient::Logger> relay_logger_;

  base::Mutex run_mu_;  // serialises Reconcile and Stop
  base::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
  std::string origin_ GUARDED_BY(mu_);
  std::string access_key_ GUARDED_BY(mu_);
  int64_t max_bytes_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<relayclient::Client> client_ GUARDED_BY(mu_);
  std::string mailbox_id_ GUARDED_BY(mu_);
  bool fleet_ GUARDED_BY(mu_) = false;
  // The host's provider as Reconcile last read it; fleet_auth_ is it seen
  // as an official one, only while no client was injected.
  std::shared_ptr<RelayAuthProvider> auth_ GUARDED_BY(mu_);
  std::shared_ptr<OfficialRelayAuthProvider> fleet_auth_ GUARDED_BY(mu_);
  // Accepted fleet routes waiting for the trusted list, by peer, each with
  // the number it was parked under: a fleet pass applies only the routes
  // parked before it read the list, so a route is never checked against a
  // list older than itself (one read before the list was emptied, say).
  struct ParkedRoute {
    store::RelayRoute route;
    uint64_t seq = 0;
  };
  std::map<std::string, ParkedRoute, std::less<>> pending_profiles_ GUARDED_BY(mu_);
  uint64_t parked_seq_ GUARDED_BY(mu_) = 0;
  runtime::CancelFunc cancel_ GUARDED_BY(mu_);
  std::optional<runtime::Context> run_ctx_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<relayclient::Client>, std::less<>> clients_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Mailbox>, std::less<>> mailboxes_ GUARDED_BY(mu_);
  std::map<std::string, runtime::TimePoint, std::less<>> unhealthy_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> registered_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Assembly>, std::less<>> assemblies_ GUARDED_BY(mu_);
  std::map<std::string, Outcome, std::less<>> completed_ GUARDED_BY(mu_);
  std::map<std::string, std::set<std::shared_ptr<runtime::Wake>>, std::less<>> peer_up_ GUARDED_BY(mu_);
  bool scan_after_assembly_ GUARDED_BY(mu_) = false;
  std::map<std::string, runtime::TimePoint, std::less<>> deferred_ GUARDED_BY(mu_);
  std::set<std::weak_ptr<plugin::Plugin>, std::owner_less<std::weak_ptr<plugin::Plugin>>> bound_ GUARDED_BY(mu_);
  struct Life {
    base::Mutex mu;
    Coordinator* c GUARDED_BY(mu) = nullptr;
  };
  const std::shared_ptr<Life> life_ = std::make_shared<Life>();
  runtime::Wake fleet_wake_;
  runtime::WaitGroup wg_;

  // Background deletes; their runner is counted in del_wg_, not wg_, so a
  // relay restart does not drop them.
  base::Mutex del_mu_;
  std::deque<Pending> deletes_ GUARDED_BY(del_mu_);
  // "<mailbox>/<transfer>" of every owner delete from its first failure
  // until it succeeds or is given up, the attempt in flight included.
  std::set<std::string, std::less<>> owner_deletes_ GUARDED_BY(del_mu_);
  bool del_running_ GUARDED_BY(del_mu_) = false;
  bool closing_ GUARDED_BY(del_mu_) = false;
  runtime::Wake del_wake_;
  runtime::WaitGroup del_wg_;
  runtime::Context del_ctx_ GUARDED_BY(del_mu_) = runtime::Context::Background();
  runtime::CancelFunc del_cancel_ GUARDED_BY(del_mu_);
};

inline constexpr int kDeleteAttempts = 5;
// How long a mailbox on an origin that left the trusted directory is
// still listened to.
inline constexpr auto kFleetDrain = std::chrono::minutes(30);
inline constexpr size_t kMaxPendingDeletes = 256;

}  // namespace kivo::engine::relay
