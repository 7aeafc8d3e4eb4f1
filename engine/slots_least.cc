// The least implementations of the engine's slots: what can honestly be
// done before the owning component exists. See slots.h.
#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <nlohmann/json.hpp>

#include "engine/slots.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/store/store.h"

namespace kivo::engine {
namespace {

// Every item expired at `now_ms`, removed a bounded chunk per transaction.
// A chunk that fails after others committed ends the run with what they
// removed (those are gone and must be reported); the next sweep goes on.
Result<std::vector<std::string>> expireAll(store::Store& db, int64_t now_ms) {
  // Holds the ids of all rounds so far. Whether it is empty decides below if a failed round is
  // reported as an error or as an early end.
  std::vector<std::string> ids;
  for (;;) {
    // The same `now_ms` serves all rounds, so items that expire while the loop runs wait for a
    // later sweep.
    auto swept = db.history().ExpiredHistory(now_ms, store::kExpiryChunk);
    if (!swept && ids.empty()) return Fail(swept.error());
    if (!swept) return ids;
    const size_t n = swept->IDs.size();
    ids.insert(ids.end(), std::make_move_iterator(swept->IDs.begin()), std::make_move_iterator(swept->IDs.end()));
    // A short chunk means nothing expired is left. Were the chunk 100, then 250 expired items
    // would take rounds of 100, 100 and 50, while exactly 200 would take 100, 100 and a last empty
    // one.
    if (n < static_cast<size_t>(store::kExpiryChunk)) return ids;
  }
}

// Holds two independent pieces of state: `db_`, which lets the periodic sweep run, and `open_`,
// which answers HasFileCache. Each is set only when its own open call succeeds, so either can work
// without the other.
class LeastContent final : public ContentSlot {
 public:
  LeastContent() = default;

  // Sweeps once while opening and returns the removed ids, so the caller can report them. A
  // failure in the first chunk fails the open; one in a later chunk still opens, with the ids
  // removed up to then.
  Result<std::vector<std::string>> OpenHistory(const std::string& data_dir, store::Store& db, int64_t,
                                               const HistoryCleanupSettings&, int64_t now_ms) override {
    if (auto s = fsutil::EnsurePrivateDir(data_dir + "/history"); !s) return Fail(s.error());
    auto swept = expireAll(db, now_ms);
    if (!swept) return Fail(swept.error());
    // Set last, so that after a failed first open SweepExpired finds null and does nothing. The
    // pointer is borrowed: the store must outlive every later sweep.
    db_ = &db;
    return swept;
  }

  // An empty result has three possible meanings: nothing had expired, the history was never
  // opened, or the first chunk failed. The caller cannot tell them apart.
  std::vector<std::string> SweepExpired(int64_t now_ms) override {
    if (db_ == nullptr) return {};
    auto swept = expireAll(*db_, now_ms);
    if (!swept) return {};  // the next sweep tries again
    return std::move(*swept);
  }

  Status OpenFileCache(const std::string& dir, store::Store&) override {
    // A cache that is or passes through a symbolic link could be redirected
    // into another user's files; refuse it before creating anything.
    std::string prefix;
    // Checks each leading part of the path, with the end of the string counting as a separator
    // (hence `<=`). For "/a/b" the prefix at 0 is empty and skipped, then "/a" is checked at 2 and
    // "/a/b" at 4.
    for (size_t i = 0; i <= dir.size(); ++i) {
      if (i != dir.size() && dir[i] != '/') continue;
      prefix = dir.substr(0, i);
      if (prefix.empty()) continue;
      struct stat st{};
      // lstat looks at the link itself, where stat would follow it and never report one. A
      // component that does not exist yet makes lstat fail and is passed over; EnsurePrivateDir
      // comes after the whole walk.
      if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Fail(Error::New("default cache must not use symlinks"));
      }
    }
    if (auto s = fsutil::EnsurePrivateDir(dir); !s) return Fail(s.error());
    open_ = true;
    return Ok();
  }
  bool HasFileCache() const override { return open_; }
  // Without the content store there is no cached file to hold or reap and
  // no history clean-up to run; the hints have nothing to act on.
  void DeferStartupCleanup() override {}
  void StartupCleanup() override {}
  void SetCleanupSettingsLocked(const HistoryCleanupSettings&) override {}
  void CleanupHistory() override {}
  void EnforceStorageBudget() override {}
  void ReapFileCache() override {}
  void DropAll() override {}

 private:
  bool open_ = false;
  store::Store* db_ = nullptr;  // the engine's database, set by OpenHistory
};

// Answers the state queries as a road with no work: no operations, no received entries, no held
// ticket. The calls that would start work are not overridden here and end in the RoadSlot bodies
// further down, which mostly refuse.
class LeastRoad final : public RoadSlot {
 public:
  std::vector<Operation> OperationsLocked(int64_t, runtime::Duration) override { return {}; }
  std::vector<ReceivedContent> ReceivedLocked(int64_t) override { return {}; }
  std::optional<ActiveApply> ActiveApplyLocked() override { return std::nullopt; }
  // False agrees with ActiveApplyLocked: no ticket is ever held, so none can be killed.
  bool KillApplyTicketLocked(bool) override { return false; }
  void ReportKilledApply(const runtime::Context&) override {}
  void ResetObservationLocked() override {}
  void DropReceivedLocked() override {}
  void StopTimersLocked() override {}
};

// Accepts an empty plug-in list and refuses any other, so a set-up without plug-ins loads without
// error while a configured plug-in is reported rather than silently dropped.
class LeastPlugins final : public PluginSlot {
 public:
  std::vector<std::string> SyncBackendIDs(const std::vector<PluginInstance>&) override { return {}; }
  Result<std::vector<PluginInstance>> FromLua(const std::vector<LuaPluginSpec>& specs) override {
    if (specs.empty()) return std::vector<PluginInstance>{};
    return Fail(NewErr(kUnavailable, "the plug-in registry is not installed"));
  }
  // Checks only whether the list is empty; a single instance is enough for the whole load to be
  // refused.
  Status Load(const runtime::Context&, const std::vector<PluginInstance>& instances) override {
    if (instances.empty()) return Ok();
    return Fail(NewErr(kUnavailable, "the plug-in registry is not installed"));
  }
  void StartEnrichment(const runtime::Context&) override {}
  void StopEnrichment() override {}
  void NotifyObservers(std::string_view) override {}
  void Close(const runtime::Context&) override {}
};

}  // namespace

// These bodies belong to the slot base classes, so they must stand outside the unnamed namespace,
// which is closed above and opened again below. A derived slot that does not override one inherits
// its answer. Here that is kNotFound: with no registry, no id can match a plug-in.
Status PluginSlot::RestartPlugin(const runtime::Context&, const std::string&) {
  return Fail(NewErr(kNotFound, "no such plugin"));
}
Status PluginSlot::ReloadLuaPlugin(const runtime::Context&, const std::string&, const std::string&) {
  return Fail(NewErr(kNotFound, "no such plugin"));
}
Status PluginSlot::ConfigureLuaPlugin(const runtime::Context&, const std::string&, const nlohmann::json&,
                                      const std::function<Status()>& commit) {
  // The missing callback is tested first, so a caller that forgot it gets kInvalidArgument
  // whatever the plug-in id. With a callback the answer is kNotFound and `commit` is not run, so
  // nothing it would store is stored.
  if (!commit) return Fail(NewErr(kInvalidArgument, "configuration commit is required"));
  return Fail(NewErr(kNotFound, "no such plugin"));
}
std::vector<CueAction> PluginSlot::MatchCueActions(const CueMatchQuery&) { return {}; }
std::map<std::string, Error> PluginSlot::UnavailablePlugins() { return {}; }
// --- plug-ins (live changes) ---
Status PluginSlot::StartExternalPlugin(const runtime::Context&, const BackendSyncPolicy&, const std::function<Status()>&,
                                       const PluginInstance&) {
  // The std::function argument is not run here, nor in the stop and replace calls below, so a
  // refused change leaves none of its effects.
  return Fail(NewErr(kUnavailable, "the plug-in registry is not installed"));
}
Status PluginSlot::StopExternalPlugin(const runtime::Context&, const std::string&, const std::function<Status()>&) {
  return Fail(NewErr(kUnavailable, "the plug-in registry is not installed"));
}
// Refuses even an empty list, unlike LeastPlugins::Load, which takes one as success.
Status PluginSlot::ReplaceExternalPlugins(const runtime::Context&, const std::vector<PluginInstance>&,
                                          const std::function<Status()>&) {
  return Fail(NewErr(kUnavailable, "the plug-in registry is not installed"));
}
// --- plug-in registry: engine binding ---
void PluginSlot::BindEngine(Engine&) {}
void PeerSlot::BindHost(PeerHost&) {}
// The code is kUnsupported, whereas NewPairingAttempt below returns kUnavailable; callers that
// branch on the code see two different cases.
Status PeerSlot::StartPeerBackend(const runtime::Context&, const PeerBackendStart&) {
  return Fail(NewErr(kUnsupported, "the peer sync backend is not installed"));
}
// --- engine: sweeps ---
void PeerSlot::SweepLANResume(const std::string&) {}
void PeerSlot::StopPeerLAN(std::string_view, std::string_view, bool) {}
// --- pairing --- The dial and the pairing proof run over a peer session,
// which the peer sync backend provides: without it nothing can pair.
std::vector<PeerSlot::PairingBackend> PeerSlot::PairingBackends() { return {}; }
Result<std::string> PeerSlot::NewPairingAttempt(std::string_view, std::string_view, std::string_view,
                                                std::span<const uint8_t>) {
  return Fail(NewErr(kUnavailable, "pairing over a peer session is not installed"));
}
// No attempt can have begun, since NewPairingAttempt hands out no id, so there is nothing to end.
void PeerSlot::EndPairingAttempt(std::string_view, std::string_view) {}
bool PeerSlot::AnyConnected(std::string_view) { return false; }
PeerLinkSnapshots PeerSlot::LinkSnapshots() { return {}; }
void DeviceSlot::RetryCandidates(const runtime::Context&) {}
void PluginSlot::NotifyItems(std::string_view, const std::vector<std::string>&) {}

namespace {

// Listing succeeds with an empty roster, while looking up one device fails with kNotFound. A
// caller building a whole state therefore needs no special case for the missing roster.
class LeastDevices final : public DeviceSlot {
 public:
  Result<std::vector<Device>> ListLocked() override { return std::vector<Device>{}; }
  Result<Device> Get(std::string_view) override { return Fail(NewErr(kNotFound, "no such device")); }
  void AnnounceChanged(const std::vector<std::string>&) override {}
  PairingCode PairingCodeLocked(int64_t) override { return {}; }
  void StopPairingTimerLocked() override {}
};

// Each query gives the negative answer, in line with the PeerSlot bodies above, where no backend
// starts and no link is ever connected.
class LeastPeers final : public PeerSlot {
 public:
  bool HasPeerProcessBackend() const override { return false; }
  bool SupportsRuntimeGenerations() const override { return false; }
  void PushState() override {}
  bool Probe(const runtime::Context&, std::string_view) override { return false; }
  void StopLANTransfersLocked(std::string_view) override {}
};

class LeastRelay final : public RelaySlot {
 public:
  void Reconcile() override {}
  void Stop() override {}
};

Error HistoryMissing() { return NewErr(kUnavailable, "the history store is not installed"); }
// Refuses every search instead of returning an empty page or zero counts, which a client would
// read as "no matches".
class LeastSearch final : public SearchSlot {
 public:
  Result<HistorySearchPage> SearchHistory(const runtime::Context&, const Env&,
                                          const HistorySearchRequest&) override {
    return Fail(missing());
  }
  Result<HistorySearchCounts> CountHistorySearches(const runtime::Context&, const Env&,
                                                   const std::vector<HistorySearchQuery>&) override {
    return Fail(missing());
  }
  Result<HistorySearchCandidatesPage> ListHistorySearchCandidates(const runtime::Context&, const Env&,
                                                                  const HistorySearchCandidatesRequest&) override {
    return Fail(missing());
  }

 private:
  // One source for the error, so all three searches fail with the same code and text.
  static Error missing() { return NewErr(kUnavailable, "history search is not installed"); }
};

// A free function because its callers are RoadSlot members defined outside any class here; it
// keeps their refusals identical.
Error RoadNotInstalled() { return NewErr(kUnavailable, "the clipboard road is not installed"); }

}  // namespace

// Without the history component only the expiry sweep runs; every history
// operation is refused rather than answered from a partial store.
void ContentSlot::BindHost(HistoryHost&) {}
// The static is built on the first call, which C++ makes safe between threads, and then shared by
// every content slot that inherits this body. The returned reference therefore stays valid after
// the slot itself is gone.
HistoryOps& ContentSlot::history_ops() {
  static RefusedHistory missing(HistoryMissing());
  return missing;
}

Result<ObservationResult> RoadSlot::ObserveClipboard(Engine&, const runtime::Context&, const Observation&) {
  return Fail(RoadNotInstalled());
}
Result<ApplyTicket> RoadSlot::BeginApply(Engine&, const runtime::Context&, const ApplyRequest&) {
  return Fail(RoadNotInstalled());
}
Status RoadSlot::ReportApplyResult(Engine&, const runtime::Context&, const ApplyResult&) {
  return Fail(RoadNotInstalled());
}
// False matches ObserveClipboard, which would refuse the observation: there is no use in fetching
// an image for it.
bool RoadSlot::WantsClipboardFileImage(Engine&) { return false; }
Result<SubmissionResult> RoadSlot::CommitContent(Engine&, const runtime::Context&, const CommitRequest&) {
  return Fail(RoadNotInstalled());
}
Result<SubmissionResult> RoadSlot::SendHistory(Engine&, const runtime::Context&, const SendHistoryRequest&) {
  return Fail(RoadNotInstalled());
}
Result<std::string> RoadSlot::SubmitContent(Engine&, const runtime::Context&, const SubmitContentRequest&) {
  return Fail(RoadNotInstalled());
}
Result<SubmissionResult> RoadSlot::GetSubmission(Engine&, const runtime::Context&, std::string_view) {
  return Fail(RoadNotInstalled());
}
Status RoadSlot::CancelSubmission(Engine&, const runtime::Context&, std::string_view) {
  return Fail(RoadNotInstalled());
}

Status RoadSlot::DismissReceived(Engine&, std::string_view) { return Fail(RoadNotInstalled()); }
Result<SubmissionResult> RoadSlot::CommitAutomaticText(Engine&, const runtime::Context&, std::string_view,
                                                       std::string_view) {
  return Fail(RoadNotInstalled());
}
// The message names this one step, so it stays true for a road that implements the others but
// inherits this body.
Result<ApplyTicket> RoadSlot::BeginApplyHistory(Engine&, const runtime::Context&, const ApplyHistoryRequest&,
                                                std::string_view) {
  return Fail(NewErr(kUnavailable, "the clipboard road cannot apply history content yet"));
}
// Answers kNotFound rather than RoadNotInstalled, in line with the empty operation list of
// LeastRoad: no id can name a receive in progress.
Status RoadSlot::DiscardReceive(Engine&, std::string_view) {
  return Fail(NewErr(kNotFound, "no such operation (it may have expired)"));
}
std::vector<SyncBackendInfo> RoadSlot::ListSyncBackends(Engine&) { return {}; }
Result<RestoreSyncResult> RoadSlot::SyncRestoredHistory(Engine&, const runtime::Context&, std::string_view,
                                                        std::string_view) {
  return Fail(RoadNotInstalled());
}

// The clock goes unused because LeastContent takes the time from its callers as `now_ms`.
std::unique_ptr<ContentSlot> NewLeastContent(runtime::Clock&) { return std::make_unique<LeastContent>(); }
std::unique_ptr<RoadSlot> NewLeastRoad() { return std::make_unique<LeastRoad>(); }
std::unique_ptr<PluginSlot> NewLeastPlugins() { return std::make_unique<LeastPlugins>(); }
std::unique_ptr<DeviceSlot> NewLeastDevices() { return std::make_unique<LeastDevices>(); }
std::unique_ptr<PeerSlot> NewLeastPeers() { return std::make_unique<LeastPeers>(); }
std::unique_ptr<RelaySlot> NewLeastRelay() { return std::make_unique<LeastRelay>(); }
std::unique_ptr<SearchSlot> NewLeastSearch() { return std::make_unique<LeastSearch>(); }

// Fills only the slots that are still null, so real components must be put in before this call.
// With just `road` set, that one is kept and the other six get their least forms. A second call
// changes nothing, and afterwards none of the seven is null.
void FillLeastSlots(Slots& s, runtime::Clock& clock) {
  if (!s.content) s.content = NewLeastContent(clock);
  if (!s.road) s.road = NewLeastRoad();
  if (!s.plugins) s.plugins = NewLeastPlugins();
  if (!s.devices) s.devices = NewLeastDevices();
  if (!s.peers) s.peers = NewLeastPeers();
  if (!s.relay) s.relay = NewLeastRelay();
  if (!s.search) s.search = NewLeastSearch();
}

}  // namespace kivo::engine
