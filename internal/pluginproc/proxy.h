// Proxy: one external plug-in instance run as a supervised child process.
//
// Every spawn runs a checked private copy of the executable (stage.h) with
// posix_spawn (never a shell) in a process group of its own, standard
// input and output on close-on-exec pipes, standard error on /dev/null,
// and an allow-listed environment; then the handshake, then
// "plugin.init". A child that ends while running counts as a crash: the
// proxy restarts it after a back-off (1 s, 2 s, 4 s by default) until more
// than MaxRestarts crashes fall inside RestartWindow, and then stays
// unavailable until Restart. Close runs the ordered stop: "plugin.close"
// with half the stop time, close the pipes, wait for the exit until the
// stop deadline, then SIGKILL the whole group and wait a bounded time;
// then it ends and waits for the restarts in progress (bounded, on the
// options' clock), and only then fails the pending sync transfers.
//
// The capability bridges turn contract calls into RPC calls and serve the
// plug-in's calls back: processing, actions and events (action_bridge.cc),
// enrichment (enrich_bridge.cc), external-channel sync backends
// (backend_bridge.cc) and peer transports (peer_bridge.cc for binding,
// state and identity; peer_transfer.cc for sends and receives). Which
// contract interfaces an object offers is decided by its declaration
// (mixins.h: Compose).
//
// Processing, action and event calls pass one call gate (one in flight
// per plug-in); enrichment and sync calls do not.
//
// Locks: mu_ (lifecycle: state, session, crashes) is never held across a
// call to the plug-in; bmu_ (sync tables) only for table access and never
// together with mu_; notify_mu_ only for the notification window.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "internal/base/mutex.h"
#include "internal/pluginproc/options.h"
#include "internal/pluginproc/stage.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/signal.h"
#include "internal/runtime/wait_group.h"
#include "plugin/plugin.h"
#include "plugin/rpc/conn.h"
#include "plugin/rpc/sync_records.h"

namespace kivo::pluginproc {

struct ActionCollector;  // action_bridge.h
struct EnrichCollector;  // enrich_bridge.h
struct Transfer;         // backend_bridge.h
struct ActiveSend;       // peer_transfer.h
struct RecvGrant;
struct ActiveRecv;

// Running calls of one kind by request id: the plug-in's nested calls find
// theirs through their parent request id.
template <class T>
class RunMap {
 public:
  void Put(uint64_t id, std::shared_ptr<T> run) {
    base::MutexLock l(mu_);
    runs_[id] = std::move(run);
  }
  void Drop(uint64_t id) {
    base::MutexLock l(mu_);
    runs_.erase(id);
  }
  std::shared_ptr<T> Find(uint64_t id) const {
    base::MutexLock l(mu_);
    auto it = runs_.find(id);
    return it == runs_.end() ? nullptr : it->second;
  }

 private:
  mutable base::Mutex mu_;
  std::map<uint64_t, std::shared_ptr<T>> runs_ GUARDED_BY(mu_);
};

// One started process; replaced on every relaunch, never reused.
struct Session {
  pid_t pid = 0;
  Staged staged;
  std::shared_ptr<rpc::Duplex> duplex;
  std::unique_ptr<rpc::Conn> conn;
  runtime::Signal exited;  // reaped and its staged copy removed
  int exit_status = 0;

  RunMap<ActionCollector> actions;
  RunMap<EnrichCollector> enrichments;
};

class Proxy final : public plugin::Plugin {
 public:
  Proxy(ProcSpec spec, Options opts);
  ~Proxy() override;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  Status Init(const runtime::Context& ctx, plugin::Host& host, const plugin::Config& config) override;
  Status Start(const runtime::Context& ctx) override;
  // Always ends in state "stopped". Reports an error only when the process
  // group survived SIGKILL for longer than the kill wait, or a restart in
  // progress did not finish within RestartWait (it then ends on its own
  // and the destructor waits for it).
  Status Close(const runtime::Context& ctx) override;
  plugin::Spec GetSpec() const override { return spec_.expected; }

  // "running", "restarting", "unavailable" or "stopped".
  std::string RuntimeStatus() const;
  bool Unavailable() const;
  // Relaunches an unavailable plug-in; "invalid_state" otherwise.
  Status Restart(const runtime::Context& ctx);
  pid_t ProcessPID() const;
  const Options& options() const { return opts_; }
  const ProcSpec& spec() const { return spec_; }

  // The current session, or null when not running.
  std::shared_ptr<Session> Current() const;
  // The shared error of every operation that finds no live process.
  static Error UnavailableError();

  // ---- capability bridges (offered through the mix-ins of mixins.h) ----
  Status Process(const runtime::Context& ctx, plugin::ProcessContext& pc);
  Status Run(const runtime::Context& ctx, plugin::ActionContext& ac);
  Status OnEvent(const runtime::Context& ctx, const plugin::Event& ev);
  Status Enrich(const runtime::Context& ctx, plugin::EnrichContext& ec);
  Result<bool> Submit(const runtime::Context& ctx, const plugin::SyncView& view,
                      std::shared_ptr<plugin::SyncHost> host);
  void SetReceiver(std::shared_ptr<plugin::Receiver> r);
  Result<plugin::PairedChannel> PairChannel(const runtime::Context& ctx, const std::string& code);
  Status LeaveChannel(const runtime::Context& ctx, const std::string& channel_id);

  // Peer transports: the binding and sync state the engine asks for are
  // remembered and replayed into every restarted process before it
  // starts (peer_bridge.cc); clips go out with Send and come in through
  // the plug-in's receive calls (peer_transfer.cc).
  Status Bind(const runtime::Context& ctx, const rpc::Bind& bind);
  Status ApplyState(const runtime::Context& ctx, const rpc::SyncState& state);
  Result<std::string> PairingAddress(const runtime::Context& ctx, const std::string& purpose);
  Result<rpc::ConnectResult> Connect(const runtime::Context& ctx, const rpc::Connect& c);
  void SetPeerAuthority(std::shared_ptr<plugin::PeerAuthority> a);
  Result<rpc::SendResult> Send(const runtime::Context& ctx, const rpc::Send& send, plugin::SendSource& source);
  void SetPeerReceiver(std::shared_ptr<plugin::PeerReceiver> r);

  // The duration, or the time left until the context's deadline when that
  // is shorter.
  static runtime::Duration CallTimeout(const runtime::Context& ctx, runtime::Duration d);
  // Sync transfers tracked right now (for tests).
  size_t TransfersForTest() const;

 private:
  enum State { kNew, kRunning, kRestarting, kUnavailable, kClosed };

  Result<std::shared_ptr<Session>> Spawn(const runtime::Context& ctx);
  Status CallInit(const runtime::Context& ctx, Session& s);
  // Relaunch: spawn, "plugin.init", replay the wanted binding and state,
  // then "plugin.start" and installing the session under mu_ once the
  // wants are stable, so no Bind or ApplyState slips between replay and
  // start. True when installed; false when a Close or a newer Restart
  // (`epoch`) overtook it (the session is then terminated). A session that
  // fails a step is terminated before the error returns.
  Result<bool> Launch(const runtime::Context& ctx, uint64_t epoch, bool manual);
  // What a replay sent: whether a bind was wanted and the state's revision.
  struct Noted {
    bool bind = false;
    uint64_t revision = 0;
    bool operator==(const Noted&) const = default;
  };
  Result<Noted> Replay(Session& s, const runtime::Context& ctx);
  Noted WantsLocked() const REQUIRES(mu_);
  Status SendState(Session& s, const rpc::SyncState& state, runtime::Duration timeout, const runtime::Context& ctx);
  Result<std::string> PeerCall(const std::shared_ptr<Session>& s, const runtime::Context& ctx, const rpc::Call& call);
  std::shared_ptr<ActiveSend> SendFor(uint64_t parent);
  Result<std::string> AuthorizeSend(const runtime::Context& ctx, const rpc::Call& call);
  Result<std::string> OpenSendPart(const std::shared_ptr<Session>& s, const runtime::Context& ctx,
                                   const rpc::Call& call);
  Result<std::string> SendProgress(const runtime::Context& ctx, const rpc::Call& call);
  Result<std::string> ReceiveOpen(const runtime::Context& ctx, const rpc::Call& call);
  Result<std::string> ReceiveRoot(const runtime::Context& ctx, const rpc::Call& call);
  Result<std::string> ReceivePart(const std::shared_ptr<Session>& s, const runtime::Context& ctx,
                                  const rpc::Call& call);
  // Kills the group, ends the connection, waits (bounded) for the reaper.
  Status Terminate(const std::shared_ptr<Session>& s);
  void OnExit(const std::shared_ptr<Session>& s);
  void RecordCrashLocked() REQUIRES(mu_);
  void Relaunch(uint64_t epoch);
  void RestartEnded();
  // How long Close waits for restarts in progress: what bounds one
  // relaunch (three start time-outs) plus the kill wait of the session it
  // may have to end.
  Duration RestartWait() const { return opts_.start_timeout * 3 + opts_.kill_wait; }
  // Waits until no restart is in progress, at most RestartWait on the
  // options' clock; false when the bound passed first.
  bool WaitRestarts();
  Result<std::string> Handle(const std::weak_ptr<Session>& s, const runtime::Context& ctx, const rpc::Call& call);
  void Notify(const std::string& message);

  // The call gate of processing, actions and events.
  Status Enter(const runtime::Context& ctx);
  void Leave();

  // Plug-in calls served by the bridges.
  Result<std::string> StreamOpen(const std::shared_ptr<Session>& s, const rpc::Call& call);
  Result<std::string> ActionStream(const std::shared_ptr<Session>& s, const rpc::Call& call,
                                   const rpc::StreamDesc& d);
  Result<std::string> EnrichAsset(const std::shared_ptr<Session>& s, const rpc::Call& call,
                                  const rpc::StreamDesc& d);
  // Sync methods; nullopt when the method is not one of them.
  std::optional<Result<std::string>> HandleBackend(const std::shared_ptr<Session>& s, const runtime::Context& ctx,
                                                   const rpc::Call& call);
  Result<std::string> Register(const rpc::Call& call);
  Result<std::string> Report(const rpc::Call& call);
  Result<std::string> Receive(const std::shared_ptr<Session>& s, const runtime::Context& ctx, const rpc::Call& call);
  Result<std::string> ResolveChannel(const runtime::Context& ctx, const rpc::Call& call);
  Result<std::string> AuthorizeChannel(const runtime::Context& ctx, const rpc::Call& call);
  void DropTransfer(const std::string& id, const std::shared_ptr<Transfer>& t);
  // Every tracked transfer fails: its pending targets are reported
  // "failed" with "unavailable".
  void FailPendingTransfers();

  const ProcSpec spec_;
  const Options opts_;

  mutable base::Mutex mu_;
  State state_ GUARDED_BY(mu_) = kNew;
  std::shared_ptr<Session> sess_ GUARDED_BY(mu_);
  std::deque<runtime::TimePoint> crashes_ GUARDED_BY(mu_);
  // Read by notifications without mu_: a relaunch holds mu_ across
  // "plugin.start", during which the plug-in may notify.
  std::atomic<plugin::Host*> host_{nullptr};
  plugin::Config cfg_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Timer> restart_timer_ GUARDED_BY(mu_);
  // Bumped by Close and Restart so a pending automatic relaunch knows it
  // was overtaken.
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  // What a peer transport must have been told; a stored state is never
  // changed in place.
  std::optional<rpc::Bind> want_bind_ GUARDED_BY(mu_);
  std::shared_ptr<const rpc::SyncState> want_state_ GUARDED_BY(mu_);
  runtime::BoundedQueue<char> apply_gate_{1};

  base::Mutex notify_mu_;
  std::deque<runtime::TimePoint> notify_times_ GUARDED_BY(notify_mu_);

  runtime::BoundedQueue<char> gate_{1};
  std::atomic<uint64_t> gen_{0};

  mutable base::Mutex bmu_;
  std::shared_ptr<plugin::Receiver> receiver_ GUARDED_BY(bmu_);
  std::map<std::string, std::shared_ptr<Transfer>> transfers_ GUARDED_BY(bmu_);
  std::shared_ptr<plugin::PeerAuthority> pauth_ GUARDED_BY(bmu_);
  std::shared_ptr<plugin::PeerReceiver> precv_ GUARDED_BY(bmu_);
  std::map<uint64_t, std::shared_ptr<ActiveSend>> sends_ GUARDED_BY(bmu_);
  std::map<std::string, std::shared_ptr<RecvGrant>> rgrants_ GUARDED_BY(bmu_);
  std::map<uint64_t, std::shared_ptr<ActiveRecv>> recvs_ GUARDED_BY(bmu_);

  // Restart tasks (from arming the back-off to the end of the relaunch)
  // and manual restarts in progress; Close waits for them.
  int restarts_ GUARDED_BY(mu_) = 0;
  base::CondVar restarts_cv_;

  runtime::Signal stop_;
  // Ended by Close: a relaunch or manual restart in progress gives up.
  runtime::Context stop_ctx_ = runtime::Context::Background();
  runtime::CancelFunc stop_cancel_;
  runtime::WaitGroup tasks_;  // watchers, restart tasks
};

}  // namespace kivo::pluginproc
