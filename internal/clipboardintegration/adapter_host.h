// AdapterHost: the service's side of the clipboard adapter session — the
// one live session, the gate that bounds adapter calls, the command queue
// through which the rest of the service asks the adapter to act on the
// system clipboard, and the observation, lease and apply bookkeeping that
// every adapter protocol method keeps (the service's adapterState).
//
// At most one session lives at a time; it lapses 10 s after registration,
// its last heartbeat or the end of its last "next", and never while a
// "next" of it waits: an adapter that long-polls for commands is there, so
// an idle one need not wake to say so. Every adapter call is admitted by a gate of 8
// slots (taken without waiting) and then runs, engine calls included,
// under the host's lock, which it gives up only while "next" waits for a
// command. Content reads do not use the gate: at most 4 readers are open,
// each closed at the latest 8 s after it opened.
//
// The same host keeps the one apply slot of the clipboard: an adapter
// apply (its outstanding ticket) or one panel apply transaction of the
// desktop program (adapter_panel.cc), never both. While a transaction is
// open the adapter's observing and applying methods wait for it.
//
// Every failure the host decides itself is an engine error whose message
// is "desktop adapter request failed"; the engine's own errors pass
// through unchanged.
//
// Owned by the service host, one per node; the engine must outlive it.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/capabilities.h"
#include <nlohmann/json_fwd.hpp>

#include "internal/base/mutex.h"
#include "internal/clipboardintegration/adapter_wire.h"
#include "internal/clipboardintegration/clipboard.h"
#include "internal/clipboardintegration/engine_port.h"
#include "internal/clipboardintegration/panel_apply.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/wake.h"

namespace kivo::clipboardintegration {

inline constexpr std::string_view kAdapterRequestFailed = "desktop adapter request failed";
inline constexpr runtime::Duration kAdapterSessionLife = std::chrono::seconds(10);
inline constexpr runtime::Duration kAdapterCallDeadline = std::chrono::seconds(8);
inline constexpr int kAdapterCallSlots = 8;
inline constexpr size_t kAdapterMaxLeases = 128;
inline constexpr size_t kAdapterMaxCommands = 16;
inline constexpr size_t kAdapterMaxReaders = 4;

struct AdapterHostOptions {
  // The engine operations the adapter methods forward to; the file-image
  // and directory operations are found with dynamic_cast, like the loop's.
  Engine* engine = nullptr;
  // The engine's record of what the host's clipboard can do.
  std::function<Status(const Ctx&, const engine::HostCapabilities&)> update_capabilities;
  runtime::Clock* clock = nullptr;  // none: the system clock
  // Turns an imported snapshot into engine content input (the JSON
  // "import"); none: "import" fails "unavailable".
  InputStager input;
  // Publishes a change of the system clipboard to the external clipboard
  // API for `content_id` (empty: content the engine does not hold), with
  // `origin` "local", "clipboard" or "external"; its event number (0 while
  // the external API is off). None: nothing is published.
  std::function<uint64_t(const Ctx&, const std::string& content_id, const std::string& origin,
                         const std::string& client_write_id)>
      publish;
  // A local API event ("capabilities" after a reset, "sent" for activity).
  std::function<void(const std::string& kind, const std::string& info)> emit;
  // The product event "app_started" of the desktop.
  std::function<void()> app_started;

  // --- panel apply transactions (adapter_panel.cc) ---
  // The service instance now; none: every transaction is refused as on a
  // service that is going away.
  std::function<PanelService()> service;
  // Refuses an item without a plain-text part (the refusal "plain").
  std::function<Status(const Ctx&, const std::string& history_id)> check_plain;
  // Makes the plain-text form of an item under `request_id`; the id of the
  // item to apply.
  std::function<Result<std::string>(const Ctx&, const std::string& request_id, const std::string& history_id)>
      prepare_plain;
  // A persistent file reference ("directory-source:", "desktop-received:")
  // as a path on this desktop; none: referenced files are "unavailable".
  std::function<Result<std::string>(const std::string& reference)> desktop_file_path;
  // Test seam: called once by an adapter call that starts to wait for an
  // open panel transaction, with the host's lock held (it must not call the
  // host); from then on the transaction's commit counts as seen by the call.
  std::function<void()> panel_wait_started;
};

class AdapterHost {
 public:
  explicit AdapterHost(AdapterHostOptions o);
  ~AdapterHost();
  AdapterHost(const AdapterHost&) = delete;
  AdapterHost& operator=(const AdapterHost&) = delete;

  // One adapter protocol call: the reply value (null when the method has
  // none) or the failure to put in the reply's "error".
  Result<nlohmann::json> AdapterCall(const Ctx& ctx, const std::string& session, const std::string& method,
                                     const nlohmann::json& value);

  // The bytes of one part of content the session holds a lease on; the
  // stream ends early once 8 s have passed or the session is reset.
  Result<std::unique_ptr<wire::Reader>> AdapterContent(const Ctx& ctx, const std::string& session,
                                                       const std::string& lease, const std::string& part);

  // The in-process shortcuts of the service's own adapter.
  // Its "next": waits for a command, the session's reset or the end of
  // `ctx`, with no deadline of its own. The 8 s of a "next" over the socket
  // tell a vanished adapter; one in this process cannot vanish apart from
  // the service, so its idle wait need not end and start again every 8 s.
  Result<nlohmann::json> AdapterNext(const Ctx& ctx, const std::string& session);
  Result<engine::content::ContentHandle> ImportAdapterContent(const Ctx& ctx, const std::string& session,
                                                              const engine::content::ContentInput& in);
  Status CompleteAdapterRead(const Ctx& ctx, const std::string& session, const adapterwire::DesktopResult& r);

  // One desktop command carried out by the adapter: queued, fetched with
  // "next", answered with "result" within 8 s. A command whose caller gave
  // up is never handed to the adapter.
  Result<adapterwire::DesktopResult> Command(const Ctx& ctx, adapterwire::DesktopCommand c);

  // Panel apply transactions of the desktop program (adapter_panel.cc). The
  // refusals are local API refusals with their status; the engine's
  // errors pass through unchanged. A request whose caller has given up by
  // the time it reaches the lock is not carried out.
  Result<PanelGrant> PanelApplyBegin(const Ctx& ctx, const PanelBeginRequest& req);
  Result<PanelCompleteReply> PanelApplyComplete(const Ctx& ctx, const PanelCompleteRequest& req);
  Status PanelApplyRelease(const Ctx& ctx, const PanelReleaseRequest& req);

  // Resets a lapsed session and aborts a lapsed panel transaction as each
  // falls due, until `ctx` ends; sleeps while neither exists.
  void Watch(const Ctx& ctx);
  // One watch tick.
  void ExpireNow();
  // Resets the session; the node's close.
  void Close();

  // For tests and status.
  bool SessionReady();
  size_t Leases();
  size_t Readers();
  bool PanelOpen();
  bool PanelHeld();
  int CallsInProgress() const { return slots_.load(); }
  // The "next" calls of the live session waiting for a command.
  int NextsWaiting();
  // How many times the watch has woken (a post, a due moment).
  uint64_t WatchWakes() const { return watch_wakes_.load(); }

 private:
  // The open panel transaction.
  struct PanelTx {
    std::string service_id, request_id, history_id, content_id, token, lease, sync_lease, epoch;
    bool user_restore = false, has_files = false;
    // A live adapter session with a baseline watches the clipboard.
    bool with_observer = false;
    std::vector<std::string> file_paths;
    std::string observer_session;
    runtime::TimePoint expires_at;
  };
  struct PanelHold {
    std::string lease, token, epoch;
    std::vector<std::string> paths;
    uint64_t seq = 0;
    bool seen = false;
  };
  struct PanelRestore;
  struct Waiter;
  struct ReaderEntry;
  class ContentStream;

  Result<nlohmann::json> Run(const Ctx& call, const std::string& session, const std::string& method,
                             const nlohmann::json& value) REQUIRES(mu_);
  // Run's steps: a registration, and the three groups of a session's methods.
  Result<nlohmann::json> RegisterLocked(const nlohmann::json& value) REQUIRES(mu_);
  Result<nlohmann::json> SessionCallLocked(const Ctx& call, const std::string& session, const std::string& method,
                                           const nlohmann::json& value, bool saw_commit) REQUIRES(mu_);
  Result<nlohmann::json> LeaseCallLocked(const Ctx& call, const std::string& method, const nlohmann::json& value)
      REQUIRES(mu_);
  Result<nlohmann::json> ApplyCallLocked(const Ctx& call, const std::string& method, const nlohmann::json& value)
      REQUIRES(mu_);
  Result<nlohmann::json> Observe(const Ctx& call, const nlohmann::json& value, bool external, bool saw_commit)
      REQUIRES(mu_);
  // `open`: a wait with no deadline of its own (AdapterNext).
  Result<nlohmann::json> Next(const Ctx& call, const std::string& session, bool open) REQUIRES(mu_);
  Result<engine::content::ContentHandle> ImportLocked(
      const Ctx& call, const std::function<Result<const engine::content::ContentInput*>()>& produce) REQUIRES(mu_);
  Status Deliver(const adapterwire::DesktopResult& r) REQUIRES(mu_);
  bool ValidLocked(const std::string& session) REQUIRES(mu_);
  // Whether the live session has lapsed: past `until_` with no "next" of it
  // waiting.
  bool LapsedLocked() const REQUIRES(mu_);
  void ResetLocked() REQUIRES(mu_);
  bool Holds(const std::string& lease) REQUIRES(mu_) { return leases_.count(lease) != 0; }
  std::string ContentOf(const std::string& lease) REQUIRES(mu_);
  void Hold(const std::string& lease, const std::string& content) REQUIRES(mu_);
  uint64_t Publish(const Ctx& ctx, const std::string& origin, const std::string& client_write_id) REQUIRES(mu_);
  runtime::TimePoint Now() const;

  // --- panel apply (adapter_panel.cc)
  Result<PanelService> CheckPanelService(const std::string& profile, const std::string& service_id, bool required);
  Result<std::pair<std::string, std::string>> ImportPanelSnap(const Ctx& ctx,
                                                              const std::optional<clip::Snapshot>& s) REQUIRES(mu_);
  Result<std::pair<clip::Snapshot, bool>> SnapshotOfTicket(const Ctx& ctx, const engine::ApplyTicket& t)
      REQUIRES(mu_);
  Result<std::optional<PanelGrant>> ReservePanelRestoreLocked(const Ctx& ctx, const PanelBeginRequest& req,
                                                              const PanelService& svc) REQUIRES(mu_);
  void PrunePanelRestoresLocked() REQUIRES(mu_);
  void GiveUpRestoreLocked(const std::string& request_id) REQUIRES(mu_);
  void RetainPanelHeldLocked(const PanelTx& tx) REQUIRES(mu_);
  void ReleasePanelHeldLocked() REQUIRES(mu_);
  void ExpirePanelTxLocked() REQUIRES(mu_);
  // The earliest moment the watch has work; absent when it has none.
  std::optional<runtime::TimePoint> NextExpiryLocked() const REQUIRES(mu_);
  void AbortPanelTxLocked(std::string_view code) REQUIRES(mu_);
  // The end of a transaction's leases: files stay held, others go.
  void EndPanelLeasesLocked(const PanelTx& tx, bool hold) REQUIRES(mu_);
  void RestoreUnavailableCapsLocked() REQUIRES(mu_);
  Status WaitPanelClearLocked(const Ctx& call) REQUIRES(mu_);
  Status WaitApplySlotLocked(const Ctx& ctx) REQUIRES(mu_);
  // The adapter's "reconcile" against the panel hold.
  void PanelHoldRuleLocked(const std::vector<std::string>& paths) REQUIRES(mu_);
  void SlotChangedLocked() REQUIRES(mu_) { slot_changed_.SignalAll(); }

  // Admission: a gate slot taken without waiting, released by the guard.
  bool TakeSlot();
  void FreeSlot() { slots_.fetch_sub(1); }

  const AdapterHostOptions o_;
  std::atomic<int> slots_{0};
  base::Mutex mu_;
  // Waking "next": the count moves (under next_mu_, taken after mu_ or
  // alone, never before it) whenever a command is queued, the queue is
  // replaced or a waiting call's context ends.
  base::Mutex next_mu_;
  base::CondVar next_cv_;
  uint64_t next_pokes_ GUARDED_BY(next_mu_) = 0;
  void PokeNext();
  std::string session_ GUARDED_BY(mu_);
  std::string launch_id_ GUARDED_BY(mu_);
  std::string last_startup_ GUARDED_BY(mu_);
  runtime::TimePoint until_ GUARDED_BY(mu_);
  // The "next" calls of the live session now waiting, and the session's
  // number, so a call that outlives a reset does not count for the next.
  int nexts_waiting_ GUARDED_BY(mu_) = 0;
  // Of those, the ones without a deadline: while only such waits hold the
  // session it has no end for the watch to wait for.
  int open_nexts_waiting_ GUARDED_BY(mu_) = 0;
  uint64_t session_number_ GUARDED_BY(mu_) = 0;
  // Posted when a session or a panel transaction begins, so a sleeping
  // watch looks at its new end.
  runtime::Wake watch_wake_;
  std::atomic<uint64_t> watch_wakes_{0};
  std::map<std::string, std::string> lease_content_ GUARDED_BY(mu_);  // lease -> content id
  std::map<std::string, bool> leases_ GUARDED_BY(mu_);
  std::string ticket_ GUARDED_BY(mu_);
  std::deque<adapterwire::DesktopCommand> commands_ GUARDED_BY(mu_);
  uint64_t queue_generation_ GUARDED_BY(mu_) = 0;  // moves when the queue is replaced
  std::map<std::string, std::shared_ptr<Waiter>> waiting_ GUARDED_BY(mu_);
  bool ready_ GUARDED_BY(mu_) = false;
  bool baseline_ GUARDED_BY(mu_) = false;
  std::string obs_epoch_ GUARDED_BY(mu_);
  uint64_t last_engine_seq_ GUARDED_BY(mu_) = 0;
  uint64_t seq_offset_ GUARDED_BY(mu_) = 0;
  std::string last_observed_content_ GUARDED_BY(mu_);
  std::map<ReaderEntry*, std::shared_ptr<ReaderEntry>> readers_ GUARDED_BY(mu_);

  // The apply slot: an adapter apply (ticket_) or one panel transaction.
  // slot_changed_ wakes every waiter whenever the slot may have become
  // free, a transaction ended or a restore record changed.
  base::CondVar slot_changed_;
  std::shared_ptr<PanelTx> panel_tx_ GUARDED_BY(mu_);
  std::optional<PanelHold> panel_hold_ GUARDED_BY(mu_);
  std::string last_panel_pre_ GUARDED_BY(mu_), last_panel_post_ GUARDED_BY(mu_);
  uint64_t panel_commit_seq_ GUARDED_BY(mu_) = 0;
  // Panel writes in the observer's epoch that the adapter has not been seen
  // observing yet: its next change observations may be those writes, also
  // when they arrive after the commit instead of waiting for it. Any other
  // change observation in the epoch ends them.
  uint64_t panel_echoes_due_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<PanelRestore>> panel_restores_ GUARDED_BY(mu_);
};

// The service's clipboard as the adapter session reaches it: each
// operation is one desktop command, answered within 8 s ("unavailable"
// while no adapter is ready). The host must outlive it.
class RemoteDesktop {
 public:
  explicit RemoteDesktop(AdapterHost& host) : host_(host) {}
  Result<clip::Snapshot> Read(const Ctx& ctx);
  Result<engine::RestoreSyncResult> RestoreHistory(const Ctx& ctx, const std::string& history_id,
                                                   const std::string& request_id);
  // The snapshot's file image does not travel.
  Status Send(const Ctx& ctx, const clip::Snapshot& s);
  Status UseHistory(const Ctx& ctx, const std::string& history_id);
  // An external clipboard client's write of `content_id`; the sequence
  // number the service gives it.
  Result<uint64_t> CopyExternal(const Ctx& ctx, const std::string& content_id, const std::string& request_id);

 private:
  AdapterHost& host_;
};

}  // namespace kivo::clipboardintegration
