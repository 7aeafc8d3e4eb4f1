// Node: the host node, the composition root of kivod.
//
// Exactly one per service process. Open builds it (diagnostics, the engine
// over the profile's data directory with the plug-in instances the
// configuration names, the event hub); Start pushes the settings, starts
// the engine and the node's own tasks (the event pump, the wake-up
// watcher); Close takes everything down in a fixed order and returns the
// engine's close result. The node is the backend of the local API: each
// route group's port (server::ServicePort, HistoryPort, DevicesPort,
// HeadlessPort, AuditPort, PluginsPort) is an object the node owns
// (ServiceApi, HistoryApi, DevicesApi, HeadlessApi, AuditApi, PluginsApi;
// node_*_port.cc) that turns the node's records into the port's forms.
// The node's work lies in its parts (pump.cc, node_history*.cc,
// node_devices.cc, node_channels.cc, node_received.cc, node_transfers.cc,
// node_audit*.cc, node_plugins*.cc, ...), so that a route's call reaches
// the engine from the node part. The records the ports pass on as they
// are carry the port's errors: engine failures with their HTTP status
// (server::ApiErr); the audit port passes the engine's errors as they are
// (its routes pick statuses from the codes) and the plug-in port keeps
// the node's own refusals. The node's other operations return engine
// errors unchanged.
//
// Neighbours that are not part of this tree yet are reached through ports
// (Neighbours) whose least forms answer "unavailable", never a made-up
// success: built-in plug-in objects, the installer of external plug-ins,
// the external API, the desktop bridge, the cloud relay controller, the
// peer session backend.
//
// Ownership: the service program owns the node; the node owns the engine,
// the diagnostics and the hub, and shares the configuration manager.
// Thread-safety: Open, Start and Close run on the service program's main
// flow, one after another; every other public method may be called from
// any thread once Open returned. Lock order: apply_mu_ (configuration
// application) -> run_mu_; neither is held while waiting for a task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/service/internal/host/clipboard_bridge.h"
#include "app/service/internal/host/desktop_cue.h"
#include "app/service/internal/host/diagnostics.h"
#include "app/service/internal/host/directory.h"
#include "app/service/internal/host/hub.h"
#include "app/service/internal/host/lua_watch.h"
#include "app/service/internal/host/neighbours.h"
#include "app/service/internal/host/node_audit.h"
#include "app/service/internal/host/node_history.h"
#include "app/service/internal/host/plugin_engine.h"
#include "app/service/internal/host/plugin_installer.h"
#include "app/service/internal/host/submissions.h"
#include "app/service/internal/host/transfers.h"
#include "app/service/internal/host/wake.h"
#include "app/service/internal/server/audit_port.h"
#include "app/service/internal/server/devices_port.h"
#include "app/service/internal/server/headless_port.h"
#include "app/service/internal/server/history_port.h"
#include "app/service/internal/server/plugins_port.h"
#include "app/service/internal/server/service_port.h"
#include "engine/engine.h"
#include "internal/base/mutex.h"
#include "internal/localapi/records_devices.h"
#include "internal/localapi/records_plugins.h"
#include "internal/localconfig/manager.h"
#include "internal/observability/startup_log.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wait_group.h"
#include "internal/servicelifecycle/service.h"

namespace kivo::engine::components {
class RealContentSlot;
}
// --- external api ---
namespace kivo::engine::content {
class ContentStore;
}

namespace kivo::host {

struct Options {
  std::string dir;                              // the profile's data directory
  localconfig::Manager* settings = nullptr;     // required; not owned
  std::function<void(std::string_view)> logf;   // optional line sink for diagnostics output
  std::vector<engine::PluginInstance> plugins;  // appended after the built-ins
  std::optional<engine::AuditOptions> audit;
  std::string lua_dir;  // empty: no external plug-ins
  ReleaseOptions observability;
  // The service's start-up log, when it keeps one: the node records
  // "host_plugins_discover" and the engine its own opening phases in it.
  std::shared_ptr<observability::StartupLog> startup;
  std::function<servicelifecycle::Instance()> service_info;
  // Passed to the engine (engine::Options): the progress of the rebuild of
  // an older history file's search indexes, and its batch size (0: the
  // store's own).
  std::function<void(int64_t done, int64_t total)> search_rebuild_progress;
  int64_t search_rebuild_batch = 0;
  // For tests and the wiring at merge; empty members take their least forms.
  Neighbours neighbours;
  runtime::Clock* clock = nullptr;  // null: the system clock
  bool custom_net = false;          // true: no wake-up watcher (tests)
  engine::NewSeams engine_seams;    // for tests
  int64_t audit_export_limit = 0;   // bytes; 0: 64 MiB (tests give a smaller one)
  // --- plug-ins ---
  // The engine's live plug-in operations; null: the engine's own (tests
  // give a recording port).
  std::shared_ptr<PluginEngine> plugin_engine;
};

// toSettings: the engine settings for a configuration, with the three
// environment fallbacks (rendezvous URL as it is; relay URL and access key
// trimmed).
engine::Settings ToSettings(const localconfig::Config& c);

// The built-in plug-ins in their order, with the ones switched off left out.
struct BuiltinChoice {
  std::string id;
  std::string on_error;  // empty: none
  bool builtin_mark = false;
};
std::vector<BuiltinChoice> BuiltinPlugins(const localconfig::Config& c);

class Node;
struct ReceiveDestination;

// The plug-in records in the JSON the local API sends: optional keys left
// out when empty, PNG bytes as standard base64 (node_plugins_port.cc).
nlohmann::json PluginInfoJson(const api::PluginInfo& p);
nlohmann::json PluginMarketplaceJson(const api::PluginMarketplace& m);
nlohmann::json PluginSettingsJson(const api::PluginSettings& s);

// The node's diagnostics as the local API's telemetry controller
// (node_diagnostics_port.cc). Borrows the node.
std::unique_ptr<server::DiagnosticsPort> NewNodeDiagnostics(Node& node);
// The node's audit trail and plug-in management as the local API's audit
// and plug-in ports (node_audit_port.cc, node_plugins_port.cc): the node's
// records in their JSON form. Each borrows the node.
std::unique_ptr<server::AuditPort> NewNodeAuditPort(Node& node);
std::unique_ptr<server::PluginsPort> NewNodePluginsPort(Node& node);
// The node's submissions, operations, received content and temporary
// transfers as the local API's headless port (node_headless_port.cc).
// Borrows the node.
std::unique_ptr<server::HeadlessPort> NewNodeHeadlessPort(Node& node);
// The node's status, events, configuration, file cache and clipboard view
// as the local API's service port (node_service_port.cc). Borrows the node.
std::unique_ptr<server::ServicePort> NewNodeServicePort(Node& node);
// The node's history as the local API's history port, search requests,
// annotations and action runs in their JSON form (node_history_port.cc).
// Borrows the node.
std::unique_ptr<server::HistoryPort> NewNodeHistoryPort(Node& node);
// The node's pairing, devices, channels and bindings as the local API's
// devices port, the edits from their requests (node_devices_port.cc).
// Borrows the node.
std::unique_ptr<server::DevicesPort> NewNodeDevicesPort(Node& node);

class Node {
 public:
  static Result<std::unique_ptr<Node>> Open(const runtime::Context& ctx, Options opts);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  kivo::Status Start(const runtime::Context& ctx);
  kivo::Status Close(const runtime::Context& ctx);

  engine::Engine& Engine() { return *e_; }
  host::Diagnostics& HostDiagnostics() { return *diagnostics_; }

  // The optional sets of the node's ports that it serves.
  bool Offers(server::OptionalSet set) const;
  // The node's diagnostics as the telemetry controller
  // (node_diagnostics_port.cc).
  server::DiagnosticsPort* Diagnostics() { return diagnostics_port_.get(); }
  servicelifecycle::Instance ServiceInfo() const { return service_info_(); }

  // --- configuration (the manager's change hook and the config routes) ---
  void ConfigChanged(const std::optional<Error>& err);
  kivo::Status applyConfiguration();
  kivo::Status pushSettings(const runtime::Context& ctx);
  // The configuration state as the config routes show it: the manager's,
  // with what only the running service knows (config_apply.cc).
  Result<localconfig::State> ConfigState(const runtime::Context& ctx);

  // --- events ---
  Hub& hub() { return hub_; }

  // --- status and network --- (pump.cc; local API errors)
  Result<api::DeviceStatus> Status(const runtime::Context& ctx);
  // The engine hears of a network change from the wake-up watcher's task.
  void ScheduleNetworkChanged();
  Result<api::DeviceStatus> RefreshConnections(const runtime::Context& ctx, const std::string& device_id);

  // --- headless submissions and operations --- (submissions in node.cc,
  // operations in node_transfers.cc; their JSON forms are the headless
  // port's, node_headless_port.cc)
  // A headless submission under the node's run: "invalid_state" before
  // Start. `snapshot` is the request's; `in.snapshot` is not read.
  Result<SubmissionResult> SubmitRecord(const runtime::Context& ctx, const api::SubmitInput& in,
                                        clip::Snapshot snapshot);
  Submissions& HeadlessSubmissions() { return *submissions_; }
  // The engine's operations, filtered as listings show them
  // (FilterOperations); the records themselves with engine errors.
  Result<std::vector<engine::Operation>> Operations(const runtime::Context& ctx, bool active,
                                                    const std::string& history_id);
  Result<engine::Operation> OperationRecord(const runtime::Context& ctx, const std::string& id);

  // --- history --- (node_history.cc, the search in
  // node_history_search.cc; records in node_history.h, local API errors
  // unless said otherwise; the history port's JSON forms in
  // node_history_port.cc)
  Result<api::HistoryPage> ListHistory(const runtime::Context& ctx, const api::HistoryQuery& q);
  Result<api::HistoryItem> GetHistory(const runtime::Context& ctx, const std::string& id);
  // The part at `index` under a lease of its own, released when the reader
  // closes; "not_found" "no such part" past the last part. Engine errors.
  Result<HistoryPartContent> HistoryContent(const runtime::Context& ctx, const std::string& id, int index);
  Result<api::FolderListing> HistoryFolder(const runtime::Context& ctx, const std::string& id);
  // Puts the item back on the clipboard; keeps only the error.
  kivo::Status UseHistory(const runtime::Context& ctx, const std::string& id);
  // The engine's RestoreSyncResult as the clipboard bridge gives it.
  Result<nlohmann::json> RestoreHistory(const runtime::Context& ctx, const std::string& id,
                                        const std::string& request_id);
  Result<api::HistoryItem> UpdateHistory(const runtime::Context& ctx, const std::string& id,
                                         const api::HistoryUpdate& u);
  kivo::Status DeleteHistory(const runtime::Context& ctx, const std::string& id, uint64_t revision);
  Result<std::vector<std::string>> ListHistoryTags(const runtime::Context& ctx);
  Result<api::FileCacheState> FileCacheState(const runtime::Context& ctx);
  // The search page with the items in the local API's form; engine errors.
  Result<api::HistorySearchPage> SearchHistory(const runtime::Context& ctx, const engine::HistorySearchRequest& req);

  // --- audit --- (node_audit.cc; JSON forms in node_audit.h; the audit
  // port's forms in node_audit_port.cc). Errors are the engine's on both:
  // the audit routes choose their statuses from the reason codes.
  // The engine's audit trail; "unavailable" without one.
  Result<audit::ListResult> ListAuditTraces(const runtime::Context& ctx, const audit::ListQuery& q);
  // Nothing for an unknown trace or while collection is off.
  Result<std::optional<audit::TraceDetail>> AuditTrace(const runtime::Context& ctx, const std::string& id);
  Result<audit::TraceDetail> ClearAuditTrail(const runtime::Context& ctx);
  kivo::Status SetAuditRetention(const runtime::Context& ctx, int64_t days);
  // "jsonl" or "csv" through `sink`, one write per page (node_audit_export.cc).
  // Without `part` an export past the size limit fails; with it, it ends
  // after the last page that fits and part->next says where to go on (the
  // next call's part->from; "" for the start).
  struct AuditExportPart {
    std::string from, next;
  };
  kivo::Status ExportAudit(const runtime::Context& ctx, const std::string& format, const audit::ListQuery& q,
                           const std::function<kivo::Status(std::string_view)>& sink,
                           AuditExportPart* part = nullptr);
  // --- devices --- (node_devices.cc, node_channels.cc; the devices
  // port: node_devices_port.cc)
  // Pairing, codes, tickets, pending devices and candidates; channels,
  // bindings and sync backends, with local API errors. The engine does the
  // work. The channel and binding edits by their parts return the
  // engine's errors unchanged. A pairing starts an engine
  // operation under a fresh request id and waits for it as long as `ctx`
  // lasts: when `ctx` ends first the answer is "timeout" "the operation
  // timed out" and the pairing goes on in the engine.
  Result<api::PairResult> Pair(const runtime::Context& ctx, const std::string& ticket);
  Result<api::PairResult> PairVia(const runtime::Context& ctx, const std::string& ticket,
                                  const std::string& backend_id);
  Result<api::PairResult> Join(const runtime::Context& ctx, const std::string& code);
  Result<api::PairResult> JoinVia(const runtime::Context& ctx, const std::string& code,
                                  const std::string& backend_id);
  Result<api::PairResult> PairCandidate(const runtime::Context& ctx, const std::string& device_id,
                                        const std::string& backend_id);
  // The code being shown; not shown when none is (or it expired).
  Result<server::ShownCode> Code(const runtime::Context& ctx);
  Result<api::Code> NewCode(const runtime::Context& ctx);
  Result<api::Code> NewCodeVia(const runtime::Context& ctx, const std::string& backend_id);
  kivo::Status CancelCode(const runtime::Context& ctx);
  Result<std::string> ExportTicket(const runtime::Context& ctx);
  Result<std::string> ExportTicketVia(const runtime::Context& ctx, const std::string& backend_id);
  Result<std::vector<api::PendingPeer>> Pending(const runtime::Context& ctx);
  Result<api::PeerStatus> Approve(const runtime::Context& ctx, const std::string& id, const api::Approval& approval);
  kivo::Status Reject(const runtime::Context& ctx, const std::string& id);
  Result<std::vector<api::Candidate>> Candidates(const runtime::Context& ctx);
  kivo::Status IgnoreCandidate(const runtime::Context& ctx, const std::string& id, bool ignored);
  Result<api::PeerStatus> RenamePeer(const runtime::Context& ctx, const std::string& id,
                                     const api::PeerRename& rename);
  // Unpair reads the device and unpairs it at its current revision;
  // UnpairAt only at the caller's.
  kivo::Status Unpair(const runtime::Context& ctx, const std::string& id);
  kivo::Status UnpairAt(const runtime::Context& ctx, const std::string& id, int64_t revision);
  // The user-given name, else the reported one; empty when unreadable.
  std::string peerName(const runtime::Context& ctx, const std::string& id);
  Result<api::PairResult> awaitPairing(const runtime::Context& ctx, const std::string& operation_id);
  // An empty code resumes the backend's earlier pairing (`resume` itself
  // is not consulted).
  Result<api::PeerStatus> PairChannel(const runtime::Context& ctx, const std::string& backend_id,
                                      const std::string& code, bool resume);
  Result<api::PeerStatus> AddChannel(const runtime::Context& ctx, const std::string& backend_id,
                                     const std::string& name);
  // Rename, enable, auto-apply in turn, each at the revision the previous
  // step returned; a later failure leaves the earlier steps applied.
  Result<api::PeerStatus> UpdateChannel(const runtime::Context& ctx, const std::string& id, int64_t revision,
                                        const std::optional<std::string>& name, std::optional<bool> enabled,
                                        std::optional<bool> auto_apply);
  kivo::Status RemoveChannel(const runtime::Context& ctx, const std::string& id, int64_t revision);
  std::string channelName(const runtime::Context& ctx, const std::string& id);
  Result<engine::DeviceBinding> SetBindingSync(const runtime::Context& ctx, const std::string& id, int64_t revision,
                                               std::optional<bool> enabled,
                                               std::optional<engine::BindingSyncPolicy> policy);
  kivo::Status RemoveBinding(const runtime::Context& ctx, const std::string& id, int64_t revision);
  Result<std::vector<api::SyncBackendInfo>> SyncBackends(const runtime::Context& ctx);
  // --- received content, actions and clipboard --- (node_received.cc)
  // The live received entries, newest first ([] when none); engine errors.
  Result<std::vector<engine::ReceivedContent>> ReceivedEntries(const runtime::Context& ctx);
  // One part of a received entry, read under a content lease that the
  // reader releases when it is destroyed; every failure after the lease
  // was taken releases it at once.
  struct ContentPart {
    std::string mime, name;
    int64_t size = -1;
    std::unique_ptr<engine::PartByteReader> reader;
  };
  Result<ContentPart> OpenReceivedPart(const runtime::Context& ctx, const std::string& receipt_id, int index);
  Result<std::vector<api::Action>> Actions(const runtime::Context& ctx);
  // What ExecuteAction did: the engine's item for the action's result
  // (absent when it names none), or the quick-open output as it came.
  struct ActionRun {
    std::optional<engine::HistoryItem> item;
    engine::SubmissionResult submission;
    std::optional<nlohmann::json> effect;
    bool applied = false;
    std::optional<Error> apply_error;
    std::optional<nlohmann::json> quick_open;
  };
  Result<ActionRun> ExecuteActionRun(const runtime::Context& ctx, const std::string& history_id,
                                     const std::string& key, const api::ActionInput& in);
  kivo::Status UseHistoryLocal(const runtime::Context& ctx, const std::string& history_id);
  kivo::Status ApplyPlainTextHistory(const runtime::Context& ctx, const std::string& request_id,
                                     const std::string& history_id);
  // --- Action Cue and quick open --- (node_cue.cc)
  CueSlot& Cues() { return *cue_; }
  // A "host.open/" action's output: only its host-open effect.
  Result<nlohmann::json> executeHostQuickOpen(const runtime::Context& ctx, const std::string& history_id,
                                              const std::string& key);
  Result<std::string> readHistoryPlainText(const runtime::Context& ctx, const std::string& id);
  // Where the item's file or tree lies on this disk.
  Result<std::string> historySourcePath(const runtime::Context& ctx, const std::string& id);
  // The desktop clipboard bridge (the external API reads the system
  // clipboard through it).
  ClipboardBridge& SystemClipboard() { return *nb_.clipboard; }
  // --- temporary transfers --- (transfers.h; the headless port's)
  Transfers& TemporaryTransfers() { return *transfers_; }
  // The system clipboard as the service port shows and sets it (local API
  // errors).
  Result<api::ClipboardView> Clipboard(const runtime::Context& ctx);
  kivo::Status SetClipboard(const runtime::Context& ctx, const api::SetClipboardRequest& req);
  // The host's own apply ability must be "available".
  kivo::Status checkActionApply(const runtime::Context& ctx);
  kivo::Status checkPlainTextHistory(const runtime::Context& ctx, const std::string& history_id);
  // --- plug-ins ---
  // Management of installable plug-ins (node_plugins*.cc). Every operation
  // but the marketplace holds plugin_mu_ for its whole run. Failures the
  // node makes are local API refusals (message, reason, status); engine
  // refusals keep their engine code (the server maps it to a status).
  std::vector<api::PluginInfo> PluginRecords(const runtime::Context& ctx);
  api::PluginMarketplace MarketplaceRecord(const runtime::Context& ctx, bool refresh);
  Result<api::PluginInfo> InstallPlugin(const runtime::Context& ctx, std::string repository, std::string ref,
                                        std::string path, bool build, bool replace, bool enable);
  kivo::Status UninstallPluginRecord(const runtime::Context& ctx, const std::string& id);
  Result<api::PluginInfo> RollbackPluginRecord(const runtime::Context& ctx, const std::string& id);
  Result<api::PluginInfo> CreatePluginInstance(const runtime::Context& ctx, const std::string& id,
                                               const std::string& implementation, const std::string& revision);
  Result<api::PluginSettings> PluginSettingsRecord(const runtime::Context& ctx, const std::string& id);
  Result<api::PluginSettings> SavePluginSettings(const runtime::Context& ctx, const std::string& id,
                                                 const std::string& revision, const nlohmann::json& values);
  Result<api::PluginInfo> StartPluginRecord(const runtime::Context& ctx, const std::string& id);
  Result<api::PluginInfo> StopPluginRecord(const runtime::Context& ctx, const std::string& id);
  // The local API's audit and plug-in ports, owned by the node
  // (node_audit_port.cc, node_plugins_port.cc).
  server::AuditPort& AuditApi() { return *audit_port_; }
  server::PluginsPort& PluginsApi() { return *plugins_port_; }
  // The local API's headless, service and history ports, owned by the
  // node (node_headless_port.cc, node_service_port.cc,
  // node_history_port.cc).
  server::HeadlessPort& HeadlessApi() { return *headless_port_; }
  server::ServicePort& ServiceApi() { return *service_port_; }
  server::HistoryPort& HistoryApi() { return *history_port_; }
  server::DevicesPort& DevicesApi() { return *devices_port_; }

  // --- neighbours (neighbours.h) ---
  Neighbours& neighbours() { return nb_; }

  // --- external api --- (node_external.cc)
  // The engine's content store, into which the external API imports what
  // clients write; null while the engine runs without its real content
  // component (the writes then answer "unavailable").
  engine::content::ContentStore* ExternalImportStore();

  void logf(std::string_view text);

  // The pump's device comparison, exposed for tests.
  struct PumpSets {
    std::map<std::string, bool> connected;
    std::map<std::string, bool> pending;
    std::set<std::string> received;
  };
  void diffDevices(const std::vector<DeviceView>& devices, PumpSets& sets, bool emitting);
  void emitReceived(const runtime::Context& ctx, const std::vector<engine::ReceivedContent>& entries,
                    PumpSets& sets);

 private:
  explicit Node(Options opts);
  void pumpEvents(const runtime::Context& ctx);
  void pumpListening(bool listening);
  void watchHostWake(const runtime::Context& ctx);
  void runNetworkChanged();
  void startTask(std::function<void(const runtime::Context&)> fn);

  // --- opening (node.cc) ---
  // What the open learns of the plug-ins it starts with.
  struct PluginsAtOpen {
    // Built-in plug-ins built for the engine, by id.
    std::set<std::string> loaded;
    // Enabled plug-ins the catalog could not start, by implementation id.
    std::set<std::string> not_started;
    // Why each enabled plug-in that is not started is unavailable, by id.
    std::map<std::string, std::string> unavailable;
    // Installed process plug-ins started after the open, by implementation id.
    std::set<std::string> deferred;
  };
  void openDiagnostics(const localconfig::Config& c);
  engine::Options engineOptions(const localconfig::Config& c, const ReceiveDestination& destination);
  kivo::Status addBuiltinPlugins(const localconfig::Config& c, engine::Options& eo, PluginsAtOpen& opened);
  kivo::Status discoverExternalPlugins(const localconfig::Config& c, engine::Options& eo, PluginsAtOpen& opened);
  void watchLuaScripts(const std::map<std::string, LuaScript>& scripts);
  engine::NewSeams realSlots(const engine::Options& eo, const ReceiveDestination& destination);
  kivo::Status openEngine(const runtime::Context& ctx, engine::Options eo, engine::NewSeams seams);
  void adoptPluginsAtOpen(const localconfig::Config& c, PluginsAtOpen opened);

  Options opts_;
  runtime::Clock& clock_;
  localconfig::Manager* cfg_;
  std::function<servicelifecycle::Instance()> service_info_;
  Neighbours nb_;
  // The engine events the pump is handed: those it acts on always, and
  // those it only passes to the local streams while one is open, so that
  // a commit wakes the pump only when someone hears of it (pump.cc).
  const std::shared_ptr<engine::EventFilter> pump_events_;
  Hub hub_;
  std::unique_ptr<host::Diagnostics> diagnostics_;
  std::unique_ptr<server::DiagnosticsPort> diagnostics_port_ = NewNodeDiagnostics(*this);
  std::unique_ptr<server::AuditPort> audit_port_ = NewNodeAuditPort(*this);
  std::unique_ptr<server::PluginsPort> plugins_port_ = NewNodePluginsPort(*this);
  std::unique_ptr<server::HeadlessPort> headless_port_ = NewNodeHeadlessPort(*this);
  std::unique_ptr<server::ServicePort> service_port_ = NewNodeServicePort(*this);
  std::unique_ptr<server::HistoryPort> history_port_ = NewNodeHistoryPort(*this);
  std::unique_ptr<server::DevicesPort> devices_port_ = NewNodeDevicesPort(*this);
  std::unique_ptr<engine::Engine> e_;
  // --- history ---
  // The engine's content slot when it is the real one (for part readers).
  engine::components::RealContentSlot* content_slot_ = nullptr;
  DeviceNames deviceNames(const runtime::Context& ctx);
  // A restore's refusal while no clipboard is attached (node_history.cc).
  Error refuseRestore(const runtime::Context& ctx, const std::string& id);
  // Headless submissions go through this node's engine unless a test gave
  // its own (node_history.cc).
  Neighbours withEngineSubmissions(Neighbours n);
  // The engine, settings and event hub as temporary transfers reach them.
  TransferHooks transferHooks();
  std::unique_ptr<Directory> dir_;
  std::unique_ptr<CueSlot> cue_ = newCueSlot();
  std::unique_ptr<CueSlot> newCueSlot();
  Result<std::string> commitText(const runtime::Context& ctx, const std::string& text);
  std::string receive_inbox_;
  WakeScheduler wake_;
  std::unique_ptr<Submissions> submissions_;
  std::unique_ptr<Transfers> transfers_;
  // The lock of plug-in management and of the Lua file watch.
  base::Mutex plugin_mu_;
  std::unique_ptr<LuaWatch> lua_watch_;

  // --- plug-ins ---
  struct SettingsEdit {
    std::string revision;
    nlohmann::json values;
  };
  std::vector<api::PluginInfo> pluginsLocked() REQUIRES(plugin_mu_);
  host::DisplayIcon pluginDisplayIcon(const PluginScript& s) REQUIRES(plugin_mu_);
  kivo::Status setPluginEnabledLocked(const std::string& id, bool enabled) REQUIRES(plugin_mu_);
  Result<api::PluginSettings> pluginSettings(const runtime::Context& ctx, const std::string& id,
                                             const SettingsEdit* edit) EXCLUDES(plugin_mu_);
  kivo::Status startInstalledPluginLocked(const runtime::Context& ctx, const std::string& id) REQUIRES(plugin_mu_);
  // Starts each enabled instance of the installed process plug-ins named
  // (by implementation id) through the live start; one that cannot start
  // is logged as unavailable and the rest go on.
  void startDeferredPlugins(const runtime::Context& ctx, const localconfig::Config& c,
                            const std::set<std::string>& impls);
  kivo::Status stopInstalledPluginLocked(const runtime::Context& ctx, const std::string& id) REQUIRES(plugin_mu_);
  kivo::Status activatePluginLocked(const runtime::Context& ctx, const std::string& id, const std::string& on_error,
                                    const nlohmann::json& config, const std::string& revision,
                                    const PluginScript& script, const std::function<kivo::Status()>& commit)
      REQUIRES(plugin_mu_);
  void ensureDefaultChannel(const runtime::Context& ctx, const std::string& backend_id, const PluginScript& s);
  // For every running plug-in, at start.
  void ensureDefaultChannels(const runtime::Context& ctx);
  kivo::Status replaceInstalledPluginLocked(const runtime::Context& ctx, const std::function<kivo::Status()>& select,
                                            const PluginScript& next) REQUIRES(plugin_mu_);
  // A plug-in's record from a fresh listing, or "plugin not found".
  Result<api::PluginInfo> listedLocked(const std::string& id) REQUIRES(plugin_mu_);
  std::map<std::string, PluginScript> runningSnapshot() EXCLUDES(running_plugins_mu_);
  // Records the external plug-ins the engine was opened with as running,
  // and why the ones in `unavailable` (by id) are not.
  void adoptOpenedPlugins(const localconfig::Config& c, const std::set<std::string>& not_started,
                          std::map<std::string, std::string> unavailable) EXCLUDES(plugin_mu_);
  // After a watched Lua script was reloaded: one that was unavailable runs now.
  void adoptRevivedLuaLocked(const std::string& id) REQUIRES(plugin_mu_);
  PluginEngine& pluginEngine();

  std::shared_ptr<PluginEngine> plugin_engine_;  // set by Open
  // Installed plug-in directory -> icon PNG bytes; emptied as a whole.
  std::optional<std::map<std::string, std::string>> plugin_icons_ GUARDED_BY(plugin_mu_);
  // Writers hold plugin_mu_ and this lock; readers take either.
  base::SharedMutex running_plugins_mu_ ACQUIRED_AFTER(plugin_mu_);
  std::map<std::string, PluginScript> running_plugins_ GUARDED_BY(running_plugins_mu_);
  // The settings revision each running instance started with.
  // Installed process plug-ins (implementation ids) Start brings up; set by Open.
  std::set<std::string> deferred_plugins_;
  std::map<std::string, std::string> plugin_revisions_ GUARDED_BY(plugin_mu_);
  // Why an enabled plug-in is not running, by id: what its start reported
  // (unusable files, a script that did not load, a refused declaration, a
  // process that did not start). The listing shows it while it does not run.
  std::map<std::string, std::string> plugin_unavailable_ GUARDED_BY(plugin_mu_);
  // Installations being prepared now (downloads, builds); at most
  // kMaxConcurrentInstalls (node_plugins_install.cc).
  std::atomic<int> installs_running_{0};

  base::Mutex apply_mu_;
  // The configuration revision last applied with success: a reload of the
  // same bytes (the file watch seeing a replacement the route already
  // applied) changes nothing and says nothing.
  std::string applied_revision_ GUARDED_BY(apply_mu_);
  // The last reload was refused: the next good one is announced even when
  // it brings back the bytes applied before.
  bool rejected_ GUARDED_BY(apply_mu_) = false;

  base::Mutex run_mu_ ACQUIRED_AFTER(apply_mu_);
  std::optional<runtime::Context> run_ctx_ GUARDED_BY(run_mu_);
  runtime::CancelFunc cancel_ GUARDED_BY(run_mu_);
  std::vector<std::thread> tasks_ GUARDED_BY(run_mu_);
  runtime::WaitGroup wg_;
};

}  // namespace kivo::host
