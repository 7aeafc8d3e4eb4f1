// LANCoordinator: LAN direct transfers of one peer backend, both ways.
//
// The two engines agree on each transfer with small control messages the
// peer session carries ("lan_offer", "lan_accept", "lan_cancel",
// "lan_complete", "lan_dial_fallback"); the bytes then move over the local
// network through the LAN direct transport (internal/landirect): the sender
// serves its catalogue from a short-lived pinned endpoint, the receiver
// pulls it into staging inside its destination and publishes it without
// overwriting anything, resuming what an earlier attempt staged.
//
// Sender: Submit registers one device target per device on the dispatch
// host, reports the route "lan_direct" and starts a send job per admitted
// target: endpoint, token, offer, the answer within 20 s, then serving
// until the receiver reports completion (direct, restarted once; reverse
// at most twice on "lan_dial_fallback"; 60 s without activity gives up).
// Receiver: Handle admits an offer whose expiry lies within now - 30 s ...
// now + 50 s, checks readiness and the destination, answers, dials the
// sender (or asks for the reverse direction), pulls, commits and reports.
//
// Refusals are answered at once: an offer that cannot be admitted is
// answered "busy" and one whose expiry lies outside the window
// "clock_skew", from one reply task that works through a short queue, so
// the sender learns why instead of waiting out its answer time.
//
// Admission: at most 5 transfers at once, at most 4 outbound and 1
// inbound; each counts as one engine operation from admission to its end.
//
// Resume: a send whose session ended under it (the receiver restarted or
// stopped, the link dropped), or whose receiver fell silent until the
// serve's idle limit after taking at least one chunk (killed outright, its
// session still looking alive), is not given up: its target goes back to
// "queued" and the job waits for that peer's next LAN-capable session,
// then offers the same transfer again (same transfer id, so a receiver
// that committed it answers "lan_complete"; its staged part is taken up,
// not pulled again). At most kLANResumes times, each within kLANResumeWait
// of the loss, and only while the operation, its history item and the
// peer's binding remain; a cancelled operation, a stop or an engine stop
// ends the wait as failed, each with its own reason. The wait lives in
// memory only: a send still waiting when the engine stops fails as "the
// engine stopped before the LAN Direct transfer could resume", and one the
// process took down with it is marked interrupted on the history item at
// the next start. A receive cut short by the end of the receiver's engine
// run (a stop for a restart or a shutdown, a suspension) sends no last
// word: its session's end tells the sender, where a "user_cancelled"
// heard first would end the send as the user's cancel.
//
// Ownership: the peer backend owns the coordinator (shared, since its
// tasks hold it); Close cancels every transfer and waits for every task.
// Thread-safety: every public method may be called from any thread. mu_
// guards the active map only; no other lock is taken under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/peer/lan_catalog.h"
#include "engine/peer/lan_destination.h"
#include "engine/peer/receive_road.h"
#include "engine/road/sync_backend.h"
#include "internal/base/mutex.h"
#include "internal/landirect/endpoint.h"
#include "internal/landirect/pull.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wait_group.h"
#include "internal/wire/control_records.h"

namespace kivo::engine::peer {

inline constexpr std::string_view kRouteLANDirect = "lan_direct";
inline constexpr std::string_view kLANResumeDir = "lan-resume";
inline constexpr std::string_view kMimeLANDirectoryReference = "application/vnd.kivo.directory-reference";
inline constexpr runtime::Duration kLANOfferLifetime = std::chrono::seconds(20);
inline constexpr runtime::Duration kLANOfferPast = std::chrono::seconds(30);
inline constexpr runtime::Duration kLANOfferFuture = std::chrono::seconds(50);
inline constexpr runtime::Duration kLANAnswerWait = std::chrono::seconds(20);
inline constexpr runtime::Duration kLANControlLimit = std::chrono::seconds(3);
inline constexpr runtime::Duration kLANServeIdle = std::chrono::seconds(60);
inline constexpr size_t kLANFrames = 5;
inline constexpr size_t kLANMaxActive = 5;
inline constexpr size_t kLANMaxOutbound = 4;
inline constexpr size_t kLANMaxInbound = 1;
inline constexpr int kLANReverseServes = 2;
inline constexpr int kLANPullAttempts = 2;
// Resumes of one send after its session ended, and how long each waits for
// the peer's next session. Bounded so a device that never returns ends the
// operation with a reason instead of keeping it (and its files) forever.
inline constexpr int kLANResumes = 3;
inline constexpr runtime::Duration kLANResumeWait = std::chrono::minutes(5);
// While waiting, the peer's session is looked at again this often besides
// on each "connected" event, in case the session's LAN capability is
// published after the event.
inline constexpr runtime::Duration kLANResumeRecheck = std::chrono::seconds(2);
// A resumed offer answered "busy" (the receiver still ends its side of the
// lost transfer) is made again after a pause, this many times at most.
inline constexpr int kLANBusyRetries = 10;
inline constexpr runtime::Duration kLANBusyRetry = std::chrono::milliseconds(500);
// Refusals waiting for the reply task; more are dropped.
inline constexpr size_t kLANRefusalQueue = 16;

// The session side of LAN control, as the built-in peer plug-in offers it.
class LANPeerBridge {
 public:
  virtual ~LANPeerBridge() = default;
  struct SessionInfo {
    std::string session;  // empty: no current authorised session
    bool capable = false;  // both ends announced LAN direct
  };
  virtual SessionInfo LANDirectSession(std::string_view peer) = 0;
  // Ends when that session ends; already ended when it is not the peer's
  // current LAN-capable session.
  virtual runtime::Context LANDirectSessionDone(std::string_view peer, std::string_view session) = 0;
  virtual Status SendLANDirectControl(const runtime::Context& ctx, std::string_view peer, std::string_view session,
                                      wire::LANControl msg) = 0;
  using Handler = std::function<void(const std::string& peer, const std::string& session, const wire::LANControl&)>;
  virtual void SetLANDirectHandler(Handler h) = 0;
};

// Where the host receives LAN direct files; an absent `adopt` refuses.
using LANReceiveDestination = engine::LANDirectDestination;

struct LANCoordinatorDeps {
  std::string backend_id;
  LANPeerBridge* bridge = nullptr;  // outlives the coordinator, or is held by:
  std::shared_ptr<void> bridge_owner;
  runtime::Clock* clock = nullptr;  // null: the system clock
  // The reason word that forbids a transfer with the peer now ("" allows):
  // engine state, settings, the binding and its file direction.
  std::function<std::string(std::string_view peer, bool inbound)> policy;
  // Counts one engine operation and gives the engine's send context; none
  // when the engine does not run. end_work gives the operation back.
  std::function<std::optional<runtime::Context>()> start_work;
  std::function<void()> end_work;
  // Whether the engine's run has ended (it stops or suspends; null: never).
  // Its sessions end with it, so a receive that run cut short is this
  // device going away, not a cancel: the sender hears of it from the
  // session's end, and resumes once the device is back.
  std::function<bool()> run_ended;
  // How endpoints find their LAN (tests: loopback prefixes).
  std::function<landirect::EndpointOptions()> endpoint_options;
  // Receiving; null destination: this device does not receive.
  std::function<Result<LANReceiveDestination>()> destination;
  std::string state_dir;  // "lan-resume" of the data directory
  // Receive operations and their progress (null: none recorded).
  std::shared_ptr<ReceiveRoad> operations;
  // Whether (peer, transfer) was committed before (de-duplication).
  std::function<Result<bool>(std::string_view peer, std::string_view transfer)> committed_before;
  // Takes the published roots into history as one received item; null:
  // "unavailable" (the roots stay in the destination).
  std::function<Status(const runtime::Context& ctx, const std::string& peer, const std::string& session,
                       const std::string& transfer, const LANReceiveDestination& where,
                       const std::vector<landirect::ReceivedRoot>& roots)>
      commit;
  // How long a send waits for its peer's next session (tests shorten it).
  runtime::Duration resume_wait = kLANResumeWait;
  // How long a serve waits for its receiver's next request (tests shorten it).
  runtime::Duration serve_idle = kLANServeIdle;
};

class LANCoordinator : public std::enable_shared_from_this<LANCoordinator> {
 public:
  static std::shared_ptr<LANCoordinator> New(LANCoordinatorDeps deps);
  ~LANCoordinator();
  LANCoordinator(const LANCoordinator&) = delete;
  LANCoordinator& operator=(const LANCoordinator&) = delete;

  // The engine error a reason word stands for.
  static Error LANReason(std::string_view reason);

  // Registers this coordinator's Handle with the bridge.
  void Register();
  // A control message that arrived on (peer, session); never waits.
  void Handle(const std::string& peer, const std::string& session, const wire::LANControl& msg) EXCLUDES(mu_);
  // Sends `catalog` to each of `devices` as targets of `host`.
  Status Submit(const runtime::Context& ctx, const std::vector<std::string>& devices,
                const std::shared_ptr<road::BackendHost>& host, std::shared_ptr<const LANCatalog> catalog)
      EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);
  void StopPeer(std::string_view peer, bool inbound_only) EXCLUDES(mu_);
  // A session with `peer` became connected: sends waiting for it resume.
  void SessionUp(std::string_view peer) EXCLUDES(mu_);
  // Stop, then wait for every task.
  void Close() EXCLUDES(mu_);
  // The reason word that forbids a transfer on (peer, session) now ("" allows).
  std::string Ready(const std::string& peer, const std::string& session, bool inbound) {
    return ready(peer, session, inbound);
  }
  // Transfers admitted right now (tests).
  size_t Active() EXCLUDES(mu_);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // peer, session, transfer
  struct Inbox;
  struct Work {
    bool inbound = false;
    runtime::CancelFunc cancel;
    std::shared_ptr<Inbox> inbox;
    // Set by Stop and StopPeer before they cancel: a stopped send never resumes.
    std::atomic<bool> stopped{false};
  };
  // A send waiting for its peer's next session.
  struct Waiter {
    Waiter(std::string p, runtime::Context c, runtime::CancelFunc cf, runtime::Context s)
        : peer(std::move(p)), ctx(std::move(c)), send(std::move(s)), cancel(std::move(cf)) {}
    std::string peer;
    runtime::Context ctx;  // ends with the engine's send context, the operation, or a stop
    runtime::Context send;  // the engine's send context alone (its end: the engine stopped)
    runtime::CancelFunc cancel;
    runtime::Context::Registration reg;
    std::shared_ptr<Inbox> inbox;
  };
  struct Refusal {
    std::string peer, session, transfer, reason;
  };

  explicit LANCoordinator(LANCoordinatorDeps deps);
  runtime::Clock& clock() const;
  void Go(std::function<void()> fn);

  std::string ready(const std::string& peer, const std::string& session, bool inbound);
  std::optional<std::pair<runtime::Context, std::shared_ptr<Work>>> begin(const runtime::Context& ctx,
                                                                          const std::string& peer,
                                                                          const std::string& session,
                                                                          const std::string& transfer, bool inbound)
      EXCLUDES(mu_);
  // `then`: the send waits to resume and joins waiting_.
  void finish(const std::string& peer, const std::string& session, const std::string& transfer,
              const std::shared_ptr<Work>& work, const std::shared_ptr<Waiter>& then = nullptr) EXCLUDES(mu_);
  Status control(const runtime::Context& ctx, const std::string& peer, const std::string& session,
                 const std::string& transfer, wire::LANControl msg);
  void refuse(Refusal r) EXCLUDES(refuse_mu_);

  // Sender.
  // One target's job: send, and resume after a lost session (see above).
  void sendJob(const runtime::Context& ctx, const road::TargetKey& k, const std::shared_ptr<road::BackendHost>& host,
               const std::shared_ptr<const LANCatalog>& catalog, std::string session, const std::string& transfer,
               runtime::Context tctx, std::shared_ptr<Work> work) EXCLUDES(mu_);
  // A wait for `peer`'s next session, holding an engine operation; none
  // when the engine does not run.
  std::shared_ptr<Waiter> newWaiter(const runtime::Context& ctx, const std::string& peer);
  // The peer's LAN-capable session other than `lost` from `pause` on, or
  // why none came; leaves waiting_ and gives the engine operation back.
  Result<std::string> awaitSession(const runtime::Context& ctx, Waiter& w, const std::string& lost,
                                   runtime::Duration pause) EXCLUDES(mu_);
  std::optional<Error> sendLAN(const runtime::Context& ctx, const std::string& peer, const std::string& session,
                               const std::string& transfer, const std::shared_ptr<Inbox>& inbox,
                               const std::shared_ptr<const LANCatalog>& catalog,
                               const std::function<void(int64_t)>& progress, const std::function<void()>& took);
  Result<wire::LANControl> waitAnswer(const runtime::Context& ctx, Inbox& inbox);
  std::optional<Error> serveLAN(const runtime::Context& ctx, const std::string& peer, const std::string& session,
                                const std::string& transfer, const std::shared_ptr<Inbox>& inbox,
                                landirect::Endpoint& ep, const std::string& token, const wire::LANControl& answer,
                                landirect::Handler* handler);
  // Receiver. Returns the transfer's last word to the sender (a refusal,
  // a cancel or "lan_complete"), sent once its slot is given back; none
  // when the session could not carry the acceptance.
  std::optional<wire::LANControl> receiveLAN(const runtime::Context& ctx, const std::string& peer,
                                             const std::string& session, const std::string& transfer,
                                             const wire::LANControl& offer, const runtime::CancelFunc& cancel);
  std::string pullLAN(const runtime::Context& ctx, const std::string& peer, const std::string& session,
                      const std::string& transfer, const wire::LANControl& offer, landirect::Endpoint& ep,
                      const landirect::Destination& dest, const LANReceiveDestination& where, const std::string& op,
                      std::optional<Error>* failure);

  const LANCoordinatorDeps d_;
  runtime::WaitGroup tasks_;
  base::Mutex mu_;
  std::map<Key, std::shared_ptr<Work>> active_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Waiter>> waiting_ GUARDED_BY(mu_);
  base::Mutex refuse_mu_;
  std::deque<Refusal> refusals_ GUARDED_BY(refuse_mu_);
  bool replying_ GUARDED_BY(refuse_mu_) = false;
};

}  // namespace kivo::engine::peer
