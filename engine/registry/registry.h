// Registry: turns the configured plug-in instances into started plug-ins and
// the tables the engine works from - processors (pipeline order), observers,
// actions and sync backends - and owns what lasts beyond loading: the host
// through which plug-ins post notices, the restart of an external plug-in,
// the Lua reloads, and closing everything at shutdown.
//
// Load runs once, before the registry is shared. Afterwards the tables are
// read under mu_ by the pipeline, the cue matcher and the observers; the
// processor and action tables are replaced whole (copy on write), never
// edited in place, so a reader keeps a consistent snapshot without a lock.
//
// Neighbours enter through Deps: the store's backend binding, the process
// host, the performance tracker, the diagnostic sink and the cue outlet.
//
// The registry is the engine's plug-in slot itself: the host makes it with
// NewPluginSlot and hands it to the engine in its Slots, so that an engine
// call reaches the registry in one step.
//
// Locks: start_mu_ (restart, shutdown, a start on reload) before mu_; no lock is held while a
// plug-in is called. Thread-safety: every public method may be called from
// any thread once Load has returned.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/data_dir_lock.h"
#include "engine/hooks.h"
#include "engine/plugin_instance.h"
#include "engine/settings.h"
#include "engine/slots.h"
#include "engine/registry/action_submit.h"
#include "engine/registry/cue.h"
#include "engine/registry/enrichment.h"
#include "engine/registry/enrichment_run.h"
#include "engine/registry/observer.h"
#include "engine/registry/pipeline.h"
#include "engine/registry/plugin_ref.h"
#include "engine/registry/records.h"
#include "internal/base/mutex.h"
#include "internal/luaplugin/luaplugin.h"
#include "internal/store/records.h"

namespace kivo::engine::registry {

struct Deps {
  std::string data_dir;
  std::string instance_id;  // the engine instance id (pipeline item ids)
  runtime::Clock* clock = nullptr;  // SystemClock when null
  int max_sync_backends = 8;
  std::function<void(std::string_view plugin_id, std::string_view text)> plugin_notify;
  // The store's BindBackendInstances; empty: binding is "unavailable".
  std::function<Status(const std::vector<store::BackendInstance>&)> bind_backend_instances;
  // The process host; empty: ProxyPlugin over pluginproc::Proxy. Objects
  // it makes offer ProcessControl (process_plugin.h).
  std::function<std::shared_ptr<plugin::Plugin>(pluginproc::ProcSpec, pluginproc::Options)> new_process;
  // The plug-in performance tracker (recordExec); may be empty.
  std::function<void(std::string_view plugin_id, runtime::Duration)> record_exec;
  std::function<void(const runtime::Context&, const DiagnosticRecord&)> diagnostic;
  std::function<bool()> cue_enabled;
  std::function<void(const CueMatch&)> on_cue_match;
  luavm::Limits lua_limits;
  // The history and content stores as enrichment runs and actions need
  // them; null: the scheduler takes tasks and runs nothing, and actions are
  // "unavailable".
  std::shared_ptr<EnrichmentPort> enrichment;
  // The clipboard road's action submissions (Engine::SubmitAction); empty:
  // running an action is "unavailable".
  SubmitActionFn submit_action;
  // The peer sync backend that takes over peer-session plug-ins
  // (Engine::StartPeerBackend); empty: "unsupported".
  std::function<Status(const runtime::Context&, const PeerSlot::PeerBackendStart&)> start_peer_backend;
  // The engine's audit trail, where action runs keep their records; null:
  // none are kept.
  audit::Recorder* audit_recorder = nullptr;
  // Queues an action run's audit write behind the road's records
  // (Engine::AuditAfterRoad); empty: written at once.
  std::function<void(std::function<void(audit::Recorder&)>)> audit_after;
  // The audit step of an enrichment run; may be empty.
  std::function<void(int64_t gen, const std::string& history_id, const std::string& plugin_id, int64_t ms,
                     const std::optional<Error>& err)>
      audit_enrichment;
  // Replaces the whole enrichment run (tests of the scheduler's wiring).
  std::function<void(const runtime::Context&, const EnrichTask&, const std::shared_ptr<PipelineEnricher>&)>
      run_enrichment;
  // Whether the engine runs (lifecycle "running", no stop asked); empty: true.
  std::function<bool()> engine_running;
  // Whether the host has suspended networking; empty: never.
  std::function<bool()> runtime_suspended;
  // The audit trail's current generation (0 without one); empty: 0.
  std::function<int64_t()> audit_generation;
  // Records (or, with nullopt, removes) a channel backend's sync policy and
  // raises the settings revision; may be empty.
  std::function<void(const std::string& id, const std::optional<BackendSyncPolicy>&)> set_backend_policy;
  // The receiver handed to a channel backend's plug-in (ReceiverAware)
  // before it starts, with the backend's changing-versions mark; empty:
  // the plug-in gets none.
  std::function<std::shared_ptr<plugin::Receiver>(const std::string& id,
                                                  const std::shared_ptr<std::atomic<bool>>& changing)>
      channel_receiver;
  // Publishes engine change events of these kinds; may be empty.
  std::function<void(const std::vector<std::string>& kinds)> publish;
  runtime::Duration observer_close_wait = kObserverCloseWait;
};

// A started sync-backend plug-in, until the sync dispatch and device
// components wrap it in their backend objects.
struct SyncBackendRecord {
  std::string id;    // instance id
  std::string kind;  // transport kind
  std::shared_ptr<plugin::Plugin> plugin;
  plugin::Spec spec;
  bool image_files_as_images = false;
  // Set while the backend changes versions: it refuses new submissions.
  std::shared_ptr<std::atomic<bool>> changing = std::make_shared<std::atomic<bool>>(false);
};

class Registry final : public PluginSlot {
 public:
  explicit Registry(Deps deps);
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Lua declarations as instances. A disabled declaration is never compiled;
  // an enabled one whose source does not load is kept, reported unavailable
  // (Unavailable) and neither started nor registered.
  Result<std::vector<PluginInstance>> FromLua(const std::vector<LuaPluginSpec>& specs) override;
  static std::string InstanceID(const PluginInstance& inst);
  std::vector<std::string> SyncBackendIDs(const std::vector<PluginInstance>& instances) override;

  Status Load(const runtime::Context& ctx, const std::vector<PluginInstance>& instances) override;
  void Close(const runtime::Context& ctx) override;

  Status RestartPlugin(const runtime::Context& ctx, const std::string& id) override;
  Status ReloadLuaPlugin(const runtime::Context& ctx, const std::string& id, const std::string& source) override;
  Status ConfigureLuaPlugin(const runtime::Context& ctx, const std::string& id, const plugin::Config& config,
                            const std::function<Status()>& commit) override;

  // Live changes of external plug-ins (actions and enrichers, object-store
  // channel backends). `commit` records the change in the host's own
  // configuration at the right step; it is required.
  Status StartExternalPlugin(const runtime::Context& ctx, const BackendSyncPolicy& policy,
                             const std::function<Status()>& commit, const PluginInstance& inst) override;
  Status StopExternalPlugin(const runtime::Context& ctx, const std::string& id,
                            const std::function<Status()>& commit) override;
  Status ReplaceExternalPlugins(const runtime::Context& ctx, const std::vector<PluginInstance>& instances,
                                const std::function<Status()>& commit) override;

  void StartEnrichment(const runtime::Context& run_ctx) override { sched_.Start(run_ctx); }
  void StopEnrichment() override { sched_.Stop(); }
  // Queues the on-commit enrichment of a new history item with every
  // enricher that matches it, in registry order.
  void EnqueueCommitEnrichment(int64_t audit_gen, const std::string& history_id, const std::string& item_type,
                               const std::vector<std::string>& tags);
  std::shared_ptr<PipelineEnricher> FindEnricher(const std::string& id) const;
  // Asks for a new enrichment of an item: by `plugin_id`'s enricher, or by
  // every enricher that applies when it is empty; "manual" and forced with
  // `force`, else "on_demand". Priority queue.
  Status EnrichHistory(const std::string& history_id, const std::string& plugin_id, bool force) override;
  // The order in which an item's annotations are listed: by the position
  // of their enricher in the registry, unregistered plug-ins last (by id),
  // then by type. Returns the permutation of `keys` (plug-in id, type).
  std::vector<size_t> AnnotationOrder(const std::vector<std::pair<std::string, std::string>>& keys) override;
  // The live instances for the performance tracker (perf_processes.cc).
  std::vector<procmetrics::PerfProcessDesc> PerfProcesses() override EXCLUDES(mu_);
  EnrichmentScheduler& scheduler() { return sched_; }

  // The engine instance id once the engine exists (the registry is made
  // before it); called once, before the first ProcessContent.
  void BindInstance(std::string instance_id) { deps_.instance_id = std::move(instance_id); }
  // Fills the hooks the engine offers that the host left empty
  // (engine_bind.cc); called once by the engine's constructor, before Load,
  // while nothing else uses the registry.
  void BindEngine(Engine& e) override;

  // Actions (action_submit.cc): every registered action sorted by key; one
  // run of the action `req.key` as a road submission; and the plain-text
  // copy of a text item, returning the new item's id.
  Result<std::vector<ActionSummary>> ListActions() override;
  Result<RunActionResult> RunAction(const runtime::Context& ctx, const RunActionRequest& req) override;
  Result<std::string> PreparePlainTextHistory(const runtime::Context& ctx, std::string_view request_id,
                                              std::string_view history_id) override;

  // Offers `kind` for each item id to the observers that want it; an
  // application event ("app.started") is offered once, with no item.
  void NotifyItems(std::string_view kind, const std::vector<std::string>& item_ids) override;
  void NotifyObservers(std::string_view event) override { NotifyItems(event, {""}); }
  Result<ProcessedContent> ProcessContent(const runtime::Context& ctx, const std::string& event,
                                          ContentObject* content, const PipelineOrigin& origin);
  std::vector<CueAction> MatchCueActions(const CueMatchInput& in) override;
  void PublishCue(const std::string& history_id, const ProcessedContent& pc);

  // Snapshots of the tables.
  std::vector<std::shared_ptr<const PipelineProcessor>> Processors() const;
  std::shared_ptr<const std::vector<PipelineAction>> Actions() const;
  std::vector<std::string> ObserverIDs() const;
  std::vector<std::string> EnricherIDs() const;
  std::vector<SyncBackendRecord> SyncBackends() const;
  std::vector<std::string> StartedIDs() const;
  // Plug-ins reported unavailable, with why: Lua plug-ins whose script
  // could not be loaded, initialised or started, and external plug-ins whose update failed and whose
  // previous version could not restart.
  std::map<std::string, Error> Unavailable() const;
  std::map<std::string, Error> UnavailablePlugins() override { return Unavailable(); }

 private:
  struct LoadState;
  Status LoadOne(const runtime::Context& ctx, const PluginInstance& inst, LoadState& ls);
  // Reports a Lua plug-in whose declaration `why` refused unavailable.
  Status LuaRefused(const PluginInstance& inst, const std::string& iid, const Error& why);
  // Closes a Lua plug-in whose init or start failed and reports it unavailable.
  Status LuaUnavailable(const runtime::Context& ctx, const PluginInstance& inst, const std::string& iid,
                        const std::shared_ptr<plugin::Plugin>& p, const Error& why);
  // Reload of a Lua plug-in reported unavailable at load: starts it and puts
  // its processor, observer, actions and enricher in the running tables.
  Status StartPendingLua(const runtime::Context& ctx, const std::string& id, const PluginInstance& inst,
                         const std::string& source, const plugin::Config& config,
                         const std::function<Status()>& commit) REQUIRES(start_mu_);
  Status StartSyncBackend(const runtime::Context& ctx, const PluginInstance& inst, const std::string& iid,
                          const std::shared_ptr<plugin::Plugin>& p, const plugin::Spec& spec, LoadState& ls);
  void RegisterPlugin(const PluginInstance& inst, const std::shared_ptr<plugin::Plugin>& p, const plugin::Spec& spec,
                      LoadState& ls);
  Result<std::string> BackendDir(const std::string& id);
  Result<store::BackendInstance> BackendInstanceBinding(const std::string& id, const std::string& impl,
                                                        const plugin::Config& config) const;
  Status BindBackendInstances(const std::vector<store::BackendInstance>& recs);
  Status ReloadLua(const runtime::Context& ctx, const std::string& id, const std::string& source,
                   const plugin::Config& config, const std::function<Status()>& commit);
  std::unique_ptr<plugin::Host> NewHost(std::string id);
  Result<RunActionResult> SubmitRun(const runtime::Context& ctx, const PipelineAction& act, bool cancel_on_context,
                                    const std::string& request_id, const std::string& history_id, bool host_owned);
  bool Running() const { return !deps_.engine_running || deps_.engine_running(); }
  void Publish(std::vector<std::string> kinds) {
    if (deps_.publish) deps_.publish(kinds);
  }
  // Live changes (live.cc).
  struct Replacement;
  Result<std::optional<SyncBackendRecord>> StartExternalProcess(const runtime::Context& ctx, const std::string& id,
                                                                const std::shared_ptr<plugin::Plugin>& p,
                                                                const plugin::Config& config, bool image_files);
  void PublishReplacements(std::vector<Replacement>& entries);
  std::vector<PipelineAction> ActionsOf(const std::shared_ptr<plugin::Plugin>& p, const plugin::Spec& spec,
                                        int order) const;
  void RemovePluginLocked(const std::string& id, const std::shared_ptr<plugin::Plugin>& p) REQUIRES(mu_);
  std::shared_ptr<plugin::Plugin> NewProcess(pluginproc::ProcSpec spec, const pluginproc::Options& opts);

  Deps deps_;
  runtime::Clock& clock_;

  base::Mutex start_mu_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<plugin::Plugin>> instances_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<plugin::Plugin>> plugins_ GUARDED_BY(mu_);  // Init order
  std::vector<std::unique_ptr<plugin::Host>> hosts_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<std::shared_ptr<const PipelineProcessor>>> processors_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<PipelineAction>> actions_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<PipelineObserver>> observers_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<PipelineEnricher>> enrichers_ GUARDED_BY(mu_);
  std::vector<SyncBackendRecord> sync_backends_ GUARDED_BY(mu_);
  std::map<std::string, DirLock> inst_locks_ GUARDED_BY(mu_);
  std::map<std::string, Error> unavailable_ GUARDED_BY(mu_);
  // The Lua instances behind unavailable_, kept so that a reload can start
  // them; and every loaded instance's place in the load order, which a
  // processor started later takes in the pipeline.
  std::map<std::string, PluginInstance> pending_lua_ GUARDED_BY(mu_);
  std::map<std::string, size_t> load_order_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  EnrichmentScheduler sched_;
};

// The engine's plug-in slot, filled by the registry.
std::unique_ptr<Registry> NewPluginSlot(Deps deps);

}  // namespace kivo::engine::registry
